// The built skin's pictures on displays of more pixels: every picture has its sets drawn anew at
// 1.5 and 2 times its size, and on a display at 192 dpi the panel shows them, so an edge of the
// skin is as sharp there as on a display at 96 dpi, two display pixels for each of the picture's,
// where the picture only enlarged (its sets taken away) softens it. Headless, against the
// binding's double.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "panel/pages/main_dialog.h"
#include "panel/pages/system_tray.h"
#include "panel/skin/skin_dialog.h"
#include "panel/skin/skin_image_cache.h"
#include "panel/skin/skin_picture_sets.h"
#include "panel/testing/driver_instance_double.h"
#include "panel/testing/skin_test_support.h"
#include "platform/gdiplus/device_scale.h"
#include "platform/win32/windows_path.h"
#include "platform/win32user/shellapi.h"
#include "platform/win32user/winuser.h"
#include "tools/tolvan-panel/panel_install.h"
#include "tools/tolvan-panel/tests/served_panel.h"

namespace fs = std::filesystem;

namespace {

// A PNG's size from its header; 0 x 0 for no PNG.
struct Size {
    int width = 0, height = 0;
};
Size PngSize(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    unsigned char header[24] = {};
    if (!in.read(reinterpret_cast<char*>(header), sizeof header) || header[1] != 'P')
        return {};
    auto be32 = [&](int at) {
        return int(uint32_t(header[at]) << 24 | uint32_t(header[at + 1]) << 16 |
                   uint32_t(header[at + 2]) << 8 | uint32_t(header[at + 3]));
    };
    return {be32(16), be32(20)};
}

TEST(BuiltSkinPictures, EveryPictureHasItsSetsDrawnAnewAtTheirSizes) {
    size_t pictures = 0;
    for (const auto& entry :
         fs::recursive_directory_iterator(fs::path(TOLVAN_PANEL_IMAGE) / "Skin")) {
        const fs::path& file = entry.path();
        if (file.extension() != ".png" || file.stem().string().find('@') != std::string::npos)
            continue;
        ++pictures;
        const Size own = PngSize(file);
        ASSERT_GT(own.width, 0) << file;
        for (const SkinPictureSet& set : kSkinPictureSets) {
            const fs::path drawn =
                file.parent_path() / (file.stem().string() + set.suffix + ".png");
            const Size size = PngSize(drawn);
            EXPECT_EQ(size.width, plat::DeviceLength(own.width, set.scale)) << drawn;
            EXPECT_EQ(size.height, plat::DeviceLength(own.height, set.scale)) << drawn;
        }
    }
    EXPECT_GT(pictures, 100u);
}

// The tray popup of the built skin on a display of the dpi, as its window shows it.
class TrayPopupPictures : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(machine.Install(), "");
        driver.listed = 1;
    }
    void TearDown() override {
        plat::SetHeadlessDpi(96);
        plat::SetHeadlessTray(false);
    }

    struct Frame {
        std::vector<uint32_t> pixels;
        int width = 0, height = 0;
        uint32_t At(int x, int y) const { return pixels[size_t(y) * size_t(width) + x] & 0xFFFFFF; }
    };
    Frame ShowPopup(UINT dpi) {
        plat::SetHeadlessDpi(dpi);
        plat::SetHeadlessTray(true);
        Frame frame;
        {
            served_panel::CRunningPanel panel(1);
            EXPECT_TRUE(panel.Open());
            skin_support::PumpMessages();
            CSystemTray* tray = panel.dialog.tray;
            if (tray != nullptr) {
                tray->ShowPopup();
                skin_support::PumpMessages();
            }
            if (tray != nullptr && tray->popup != nullptr) {
                EXPECT_TRUE(plat::ReadWindowFrame(tray->popup->m_hWnd, &frame.pixels, &frame.width,
                                                  &frame.height));
            }
            EXPECT_FALSE(frame.pixels.empty()) << "the popup showed nothing";
        }
        // The next display's pictures are loaded for it.
        DestroySkinImageCache();
        return frame;
    }

    served_panel::CInstalledMachine machine;
    panel_test::DriverInstanceDouble driver;
};

// The popup's background: a one-pixel rule of its own colour across its dark fill, under the
// title.
constexpr uint32_t kRule = 0x2A3540, kFill = 0x12171D;
constexpr int kRuleTop = 34;

bool Near(uint32_t pixel, uint32_t rgb) {
    for (int shift : {0, 8, 16})
        if (std::abs(int((pixel >> shift) & 0xFF) - int((rgb >> shift) & 0xFF)) > 2)
            return false;
    return true;
}

TEST_F(TrayPopupPictures, At192DpiTheRuleIsDrawnAnewTwoWholePixelsThickNotEnlarged) {
    // Down across the rule, near the left edge: its thickness in display pixels, and how many
    // pixels are neither rule nor fill (an enlargement's softening).
    struct Edge {
        int rule = 0, between = 0;
    };
    auto edge = [](const Frame& f) {
        Edge e;
        const int scale = f.width / 240;
        for (int y = (kRuleTop - 4) * scale; y < (kRuleTop + 5) * scale; ++y) {
            const uint32_t p = f.At(6 * scale, y);
            e.rule += Near(p, kRule) ? 1 : 0;
            e.between += !Near(p, kRule) && !Near(p, kFill) ? 1 : 0;
        }
        return e;
    };
    const Frame at96 = ShowPopup(96);
    ASSERT_EQ(at96.width, 240);
    const Edge small = edge(at96);
    EXPECT_EQ(small.rule, 1);
    EXPECT_EQ(small.between, 0);

    // The same proportions at twice the pixels, the edge as sharp.
    const Frame at192 = ShowPopup(192);
    ASSERT_EQ(at192.width, 480);
    EXPECT_EQ(at192.height, 2 * at96.height);
    const Edge large = edge(at192);
    EXPECT_EQ(large.rule, 2);
    EXPECT_EQ(large.between, 0);

    // The picture's sets taken away, it is only enlarged: the edge goes soft.
    std::string tray;
    ASSERT_TRUE(plat::HostPathOf(
        (std::u16string(panel_install::kProgramFolder) + u"Skin\\Tolvan2\\Tray").c_str(), &tray));
    for (const SkinPictureSet& set : kSkinPictureSets)
        ASSERT_TRUE(fs::remove(fs::path(tray) / (std::string("Background") + set.suffix + ".png")));
    const Edge enlarged = edge(ShowPopup(192));
    EXPECT_GT(enlarged.between, 0);
    EXPECT_LT(enlarged.rule, 2);
}

}  // namespace
