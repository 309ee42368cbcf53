// Test images written on the fly into a temporary machine root: solid colours with a marked
// key pixel, in the formats the decoder reads.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/scratch_root.h"
#include "platform/win32/windows_path.h"

namespace testimg {

// Points the machine's disk at a fresh scratch folder for the test's lifetime.
class TempMachine : public ptest::ScratchMachineRoot {
public:
    TempMachine() : ScratchMachineRoot("images") {}
    // The host file of a Windows path, with its folders created.
    std::string HostFile(const std::u16string& windowsPath) const {
        std::string host;
        plat::HostPathOf(windowsPath.c_str(), &host);
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        return host;
    }
};

// A width x height image of one straight ARGB colour with pixel (0, 0) set to key.
inline GdkPixbuf* SolidPixbuf(int width, int height, uint32_t argb, uint32_t key) {
    GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
    guchar* px = gdk_pixbuf_get_pixels(p);
    const int stride = gdk_pixbuf_get_rowstride(p);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint32_t c = (x == 0 && y == 0) ? key : argb;
            guchar* d = px + y * stride + x * 4;
            d[0] = guchar(c >> 16), d[1] = guchar(c >> 8), d[2] = guchar(c), d[3] = guchar(c >> 24);
        }
    return p;
}

// Saves as "png", "bmp" or "jpeg" (the last two without alpha).
inline bool Save(GdkPixbuf* p, const std::string& host, const char* type) {
    GdkPixbuf* out = p;
    if (std::string(type) != "png") {
        out = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, gdk_pixbuf_get_width(p),
                             gdk_pixbuf_get_height(p));
        gdk_pixbuf_fill(out, 0);
        gdk_pixbuf_composite(p, out, 0, 0, gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p), 0, 0,
                             1, 1, GDK_INTERP_NEAREST, 255);
    }
    GError* error = nullptr;
    const gboolean ok = gdk_pixbuf_save(out, host.c_str(), type, &error, nullptr);
    if (error)
        g_error_free(error);
    if (out != p)
        g_object_unref(out);
    return ok;
}

inline bool WriteSolidPng(const std::string& host, int w, int h, uint32_t argb, uint32_t key) {
    GdkPixbuf* p = SolidPixbuf(w, h, argb, key);
    const bool ok = Save(p, host, "png");
    g_object_unref(p);
    return ok;
}

// A GIF of several frames of one palette colour each (RGB), 4 x 4 pixels, 0.1 s apart. The LZW
// stream sends a clear code after every second pixel so the code size stays at three bits.
inline void WriteGif(const std::string& host, const std::vector<uint32_t>& frameColours) {
    std::vector<uint8_t> b = {'G', 'I', 'F', '8', '9', 'a', 4, 0, 4, 0, 0xF1, 0, 0};
    for (int i = 0; i < 4; ++i) {
        const uint32_t c = i < int(frameColours.size()) ? frameColours[i] : 0;
        b.push_back(uint8_t(c >> 16)), b.push_back(uint8_t(c >> 8)), b.push_back(uint8_t(c));
    }
    const uint8_t loop[] = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P',
                            'E',  '2',  '.',  '0', 3,   1,   0,   0,   0};
    b.insert(b.end(), std::begin(loop), std::end(loop));
    for (size_t f = 0; f < frameColours.size() && f < 4; ++f) {
        const uint8_t gce[] = {0x21, 0xF9, 4, 0x04, 10, 0, 0, 0};
        b.insert(b.end(), std::begin(gce), std::end(gce));
        const uint8_t desc[] = {0x2C, 0, 0, 0, 0, 4, 0, 4, 0, 0};
        b.insert(b.end(), std::begin(desc), std::end(desc));
        b.push_back(2);  // minimum code size
        std::vector<uint8_t> data;
        uint32_t acc = 0;
        int bits = 0;
        auto put = [&](uint32_t code) {
            acc |= code << bits;
            bits += 3;
            while (bits >= 8)
                data.push_back(uint8_t(acc)), acc >>= 8, bits -= 8;
        };
        for (int px = 0; px < 16; ++px) {
            if (px % 2 == 0)
                put(4);
            put(uint32_t(f));
        }
        put(5);
        if (bits)
            data.push_back(uint8_t(acc));
        b.push_back(uint8_t(data.size()));
        b.insert(b.end(), data.begin(), data.end());
        b.push_back(0);
    }
    b.push_back(0x3B);
    std::ofstream(host, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// A BMP header that claims an enormous image and carries no pixels.
inline void WriteHugeBmpHeader(const std::string& host) {
    std::vector<uint8_t> b(54, 0);
    b[0] = 'B', b[1] = 'M';
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = uint8_t(v >> (8 * i));
    };
    put32(2, 54), put32(10, 54), put32(14, 40), put32(18, 60000), put32(22, 60000);
    b[26] = 1, b[28] = 24;
    std::ofstream(host, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// A PNG whose header declares width x height pixels, followed by a few bytes of image data that
// do not hold the picture: a decoder learns the size from it, and decoding it fails.
inline void WritePngHeader(const std::string& host, uint32_t width, uint32_t height) {
    std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto put32 = [&](uint32_t v) {
        for (int i = 3; i >= 0; --i)
            b.push_back(uint8_t(v >> (8 * i)));
    };
    auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
        put32(uint32_t(data.size()));
        const size_t from = b.size();
        b.insert(b.end(), type, type + 4);
        b.insert(b.end(), data.begin(), data.end());
        uint32_t crc = 0xFFFFFFFFu;
        for (size_t i = from; i < b.size(); ++i) {
            crc ^= b[i];
            for (int k = 0; k < 8; ++k)
                crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
        }
        put32(~crc);
    };
    const std::vector<uint8_t> header = {uint8_t(width >> 24),
                                         uint8_t(width >> 16),
                                         uint8_t(width >> 8),
                                         uint8_t(width),
                                         uint8_t(height >> 24),
                                         uint8_t(height >> 16),
                                         uint8_t(height >> 8),
                                         uint8_t(height),
                                         8,
                                         6,
                                         0,
                                         0,
                                         0};  // 8 bits per channel, RGBA
    chunk("IHDR", header);
    chunk("IDAT", {0x78, 0x9C, 0x63, 0x00, 0x00});
    chunk("IEND", {});
    std::ofstream(host, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

}  // namespace testimg
