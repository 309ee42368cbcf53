// Starts the drawing layer before a test program's first test and shuts it down after the
// last. The font libraries underneath keep process-wide caches until exit, which the leak
// checker would report; they are named here as expected.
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
#define TOLVAN_DRAWING_TEST_ENVIRONMENT()                                               \
    extern "C" const char* __lsan_default_suppressions() {                              \
        return "leak:libfontconfig.so\nleak:libpango-1.0.so\nleak:libpangoft2-1.0.so\n" \
               "leak:libpangocairo-1.0.so\nleak:libharfbuzz.so\nleak:libcairo.so\n"     \
               "leak:libgobject-2.0.so\nleak:libglib-2.0.so\n";                         \
    }                                                                                   \
    static ::testing::Environment* const kDrawingEnvironment =                          \
        ::testing::AddGlobalTestEnvironment(new testimg::DrawingEnvironment)
