// Starts the drawing layer before a test program's first test and shuts it down after the
// last.
//
// Leaks: pango's font map keeps the fontconfig patterns it matched until exit, and fontconfig
// links a pattern's values by offsets rather than pointers, so the leak checker cannot follow
// them and reports them. Only blocks that fontconfig itself allocated are excused. The stack
// the checker keeps ends in fontconfig (it is built without frame pointers, and the functions
// that allocate are not exported), so the library is named rather than its functions. A
// surface, layout, pixbuf or string of ours leaked through cairo, pango or glib is reported;
// glib's objects are seen once G_SLICE=always-malloc (set for every test program) has them
// allocated with malloc.
#pragma once

#include <gtest/gtest.h>

#include "platform/gdiplus/gdiplus_types.h"

namespace testimg {

class DrawingEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        Gdiplus::GdiplusStartupInput input;
        Gdiplus::GdiplusStartup(&token_, &input, nullptr);
    }
    void TearDown() override { Gdiplus::GdiplusShutdown(token_); }

private:
    ULONG_PTR token_ = 0;
};

}  // namespace testimg

// One per test program.
#define TOLVAN_DRAWING_TEST_ENVIRONMENT()                      \
    extern "C" const char* __lsan_default_suppressions() {     \
        return "leak:libfontconfig.so\n";                      \
    }                                                          \
    static ::testing::Environment* const kDrawingEnvironment = \
        ::testing::AddGlobalTestEnvironment(new testimg::DrawingEnvironment)
