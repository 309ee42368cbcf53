// The umbrella header compiles on its own and carries the whole layer.
#include "platform/win32user/windows.h"

#include <gtest/gtest.h>

namespace {

TEST(WindowsHeader, TypesHaveTheirWindowsSizes) {
    EXPECT_EQ(sizeof(WPARAM), sizeof(void*));
    EXPECT_EQ(sizeof(LONG), 4u);
    EXPECT_EQ(sizeof(WCHAR), 2u);
    EXPECT_EQ(MAKELONG(1, 2), 0x00020001);
    EXPECT_EQ(RGB(1, 2, 3), 0x00030201u);
    EXPECT_EQ(LOWORD(0x12345678), 0x5678);
    EXPECT_EQ(HIWORD(0x12345678), 0x1234);
}

}  // namespace
