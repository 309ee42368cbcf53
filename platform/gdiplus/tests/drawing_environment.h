// Starts the drawing layer before a test program's first test and shuts it down after the
// last, so the font caches are released before the leak check at exit.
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
#define TOLVAN_DRAWING_TEST_ENVIRONMENT() \
    static ::testing::Environment* const kDrawingEnvironment = \
        ::testing::AddGlobalTestEnvironment(new testimg::DrawingEnvironment)
