// Builds the panel's skin folder from its sources: every SVG drawing below the source folder is
// rendered to a PNG of the drawing's own size at the same place below the output folder, and
// beside it drawn anew for displays of more pixels, "Name@1.5x.png" and "Name@2x.png" (a
// drawing named "*.ico.svg" to an icon file "*.ico" instead, at its own size only); every other
// file (the markup) is copied as it is. The drawings are the skin's only images, so
// the look stays one design that is edited as text.
//
// Usage: skin-images <source folder> <output folder>
// Exit status 0 when every file was written; otherwise each failure is named on stderr.
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "panel/skin/skin_picture_sets.h"

namespace fs = std::filesystem;

// In the sanitizer build: the text of a drawing goes through fontconfig, which keeps the fonts it
// matched until the process ends, linked in a way the leak checker cannot follow; only
// fontconfig's own blocks are excused.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

// The largest drawing the panel uses is its main window; anything far beyond is a broken source.
constexpr double kMaxSide = 4096;

void Put16(std::ofstream& out, uint32_t v) {
    const char b[2] = {char(v), char(v >> 8)};
    out.write(b, 2);
}
void Put32(std::ofstream& out, uint32_t v) {
    const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    out.write(b, 4);
}

// One 32-bit image in the icon format: the directory, then a bitmap of the rows bottom-up with
// their alpha (premultiplied colours made straight again) and the all-clear AND mask.
bool WriteIcon(cairo_surface_t* surface, const fs::path& target) {
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    if (width > 256 || height > 256)
        return false;
    cairo_surface_flush(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const uint32_t maskRow = uint32_t((width + 31) / 32 * 4);
    const uint32_t bytes = 40 + uint32_t(width * height * 4) + maskRow * uint32_t(height);
    std::ofstream out(target, std::ios::binary);
    Put16(out, 0);
    Put16(out, 1);
    Put16(out, 1);
    out.put(char(width & 0xFF));
    out.put(char(height & 0xFF));
    out.put(0);
    out.put(0);
    Put16(out, 1);
    Put16(out, 32);
    Put32(out, bytes);
    Put32(out, 6 + 16);
    Put32(out, 40);
    Put32(out, uint32_t(width));
    Put32(out, uint32_t(height * 2));
    Put16(out, 1);
    Put16(out, 32);
    for (int i = 0; i < 6; ++i)
        Put32(out, 0);
    for (int y = height - 1; y >= 0; --y) {
        const auto* row = reinterpret_cast<const uint32_t*>(data + ptrdiff_t(y) * stride);
        for (int x = 0; x < width; ++x) {
            const uint32_t p = row[x], a = p >> 24;
            uint32_t straight = p & 0xFF000000u;
            for (int shift : {0, 8, 16}) {
                const uint32_t c = (p >> shift) & 0xFF;
                straight |= (a ? std::min<uint32_t>(255, (c * 255 + a / 2) / a) : 0) << shift;
            }
            Put32(out, straight);
        }
    }
    for (uint32_t i = 0; i < maskRow * uint32_t(height); ++i)
        out.put(0);
    return bool(out);
}

// One drawing at a scale: its own size times the scale, rounded up, the drawing scaled to it.
bool RenderAt(RsvgHandle* handle, double width, double height, double scale, const fs::path& source,
              const fs::path& target) {
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(std::ceil(width * scale - 1e-9)),
                                   int(std::ceil(height * scale - 1e-9)));
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, scale, scale);
    const RsvgRectangle viewport = {0, 0, width, height};
    GError* error = nullptr;
    bool ok = rsvg_handle_render_document(handle, cr, &viewport, &error) != FALSE;
    if (!ok) {
        std::fprintf(stderr, "skin-images: %s: %s\n", source.c_str(),
                     error ? error->message : "cannot be drawn");
        if (error)
            g_error_free(error);
    }
    cairo_destroy(cr);
    const bool icon = target.extension() == ".ico";
    if (ok && icon && !WriteIcon(surface, target)) {
        std::fprintf(stderr, "skin-images: %s: cannot be written as an icon (256 pixels at most)\n",
                     target.c_str());
        ok = false;
    }
    if (ok && !icon &&
        cairo_surface_write_to_png(surface, target.c_str()) != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "skin-images: %s: cannot be written\n", target.c_str());
        ok = false;
    }
    cairo_surface_destroy(surface);
    return ok;
}

// The drawing at its own size and, for a picture (not an icon), drawn anew for each set of the
// displays of more pixels beside it.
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
    bool ok = RenderAt(handle, width, height, 1.0, source, target);
    if (target.extension() == ".png")
        for (const SkinPictureSet& set : kSkinPictureSets) {
            fs::path scaled = target;
            scaled.replace_filename(target.stem().string() + set.suffix + ".png");
            ok = RenderAt(handle, width, height, set.scale, source, scaled) && ok;
        }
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
            // "Name.ico.svg" becomes "Name.ico", any other drawing "Name.png".
            target.replace_extension(fs::path(target.stem()).extension() == ".ico" ? "" : ".png");
            failures += Render(entry.path(), target) ? 0 : 1;
        } else if (!fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing,
                                  error)) {
            std::fprintf(stderr, "skin-images: %s: %s\n", target.c_str(), error.message().c_str());
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
