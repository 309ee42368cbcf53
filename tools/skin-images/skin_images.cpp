// Builds the panel's skin folder from its sources: every SVG drawing below the source folder is
// rendered to a PNG of the drawing's own size at the same place below the output folder, and
// every other file (the markup) is copied as it is. The drawings are the skin's only images, so
// the look stays one design that is edited as text.
//
// Usage: skin-images <source folder> <output folder>
// Exit status 0 when every file was written; otherwise each failure is named on stderr.
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// The largest drawing the panel uses is its main window; anything far beyond is a broken source.
constexpr double kMaxSide = 4096;

bool Render(const fs::path& source, const fs::path& target) {
    GError* error = nullptr;
    RsvgHandle* handle = rsvg_handle_new_from_file(source.c_str(), &error);
    if (handle == nullptr) {
        std::fprintf(stderr, "skin-images: %s: %s\n", source.c_str(),
                     error ? error->message : "cannot be read");
        if (error)
            g_error_free(error);
        return false;
    }
    double width = 0, height = 0;
    if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height) || width <= 0 ||
        height <= 0 || width > kMaxSide || height > kMaxSide) {
        std::fprintf(stderr, "skin-images: %s: needs a width and height in pixels (1 to %g)\n",
                     source.c_str(), kMaxSide);
        g_object_unref(handle);
        return false;
    }
    cairo_surface_t* surface = cairo_image_surface_create(
        CAIRO_FORMAT_ARGB32, int(std::ceil(width)), int(std::ceil(height)));
    cairo_t* cr = cairo_create(surface);
    const RsvgRectangle viewport = {0, 0, width, height};
    bool ok = rsvg_handle_render_document(handle, cr, &viewport, &error) != FALSE;
    if (!ok) {
        std::fprintf(stderr, "skin-images: %s: %s\n", source.c_str(),
                     error ? error->message : "cannot be drawn");
        if (error)
            g_error_free(error);
    }
    cairo_destroy(cr);
    if (ok && cairo_surface_write_to_png(surface, target.c_str()) != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "skin-images: %s: cannot be written\n", target.c_str());
        ok = false;
    }
    cairo_surface_destroy(surface);
    g_object_unref(handle);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: skin-images <source folder> <output folder>\n");
        return 2;
    }
    const fs::path source = argv[1];
    const fs::path output = argv[2];
    std::error_code error;
    if (!fs::is_directory(source, error)) {
        std::fprintf(stderr, "skin-images: %s is not a folder\n", source.c_str());
        return 2;
    }
    int failures = 0;
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
        if (!entry.is_regular_file())
            continue;
        const fs::path relative = fs::relative(entry.path(), source);
        fs::path target = output / relative;
        fs::create_directories(target.parent_path(), error);
        if (entry.path().extension() == ".svg") {
            target.replace_extension(".png");
            failures += Render(entry.path(), target) ? 0 : 1;
        } else if (!fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing,
                                  error)) {
            std::fprintf(stderr, "skin-images: %s: %s\n", target.c_str(), error.message().c_str());
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
