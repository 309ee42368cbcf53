// The skin library's gallery dialog, built once in code and once from a markup file, must look
// the same to the pixel: the markup layer gives every control what the code gives it, and a
// page gives the multi-column lists the markup made their rows, columns and pictures as the code
// does. On a virtual X server when one can be had, else on the headless back end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "panel/markup/tests/zml_fixture.h"
#include "panel/markup/zml_controller.h"
#include "panel/testing/skin_gallery.h"
#include "panel/testing/temp_folder.h"
#include "platform/testing/xvfb_server.h"
#include "platform/win32/windows_path.h"
#include "platform/win32user/windows.h"

namespace {

using zml_test::CMarkupDialog;
using zml_test::FindControl;

std::vector<uint32_t> Frame(HWND window, int& width, int& height) {
    std::vector<uint32_t> pixels;
    plat::ReadWindowFrame(window, &pixels, &width, &height);
    return pixels;
}

void Copy(const std::string& from, const std::u16string& to) {
    std::string host;
    ASSERT_TRUE(plat::HostPathOf(to.c_str(), &host));
    std::filesystem::copy_file(from, host, std::filesystem::copy_options::overwrite_existing);
}

TEST(ZmlGallery, MarkupBuiltGalleryLooksLikeTheCodeBuiltOne) {
    const bool onX = plat_test::CXvfbServer::Ensure().empty() && plat::SelectWindowBackend("x11");
    SCOPED_TRACE(onX ? "on the X server" : "headless");
    TempFolder machine;
    {
        const std::u16string image =
            skin_gallery::Image("background.png", 8, 8, skin_gallery::colour::kBackground);
        const std::u16string skin = image.substr(0, image.rfind(u'\\') + 1);
        zml_test::ShellDouble shell(skin);
        shell.pages["Gallery"] = 1;
        // Both dialogs are pages with a handler, as the markup one gets by its name, so their
        // tabs and radio buttons find their groups.
        skin_gallery::CGalleryDialog code(
            (new zml_test::HandlerDouble("Gallery", &shell.log))->AsHandler(), true);
        const std::string data =
            std::string(getenv("TOLVAN_SOURCE_DIR")) + "/panel/markup/tests/data/markup/";
        Copy(data + "gallery.zml", skin + u"gallery.zml");
        Copy(data + "gallery_styles.zml", skin + u"gallery_styles.zml");
        std::string host;
        ASSERT_TRUE(plat::HostPathOf((skin + u"DesignDictResource.zml").c_str(), &host));
        std::ofstream(host) << "<ResourceDictionary.MergedDictionaries>"
                               "<ResourceDictionary Source=\"gallery_styles.zml\"/>"
                               "</ResourceDictionary.MergedDictionaries>";
        CZmlController* controller = CreateZmlController();

        // The rows outlive the dialog whose lists show them.
        skin_gallery::GalleryRows rows;
        CMarkupDialog markup;
        ASSERT_TRUE(controller->LoadInto(skin + u"gallery.zml", &markup, nullptr));
        for (const ZmlDiagnostic& d : controller->GetDiagnostics())
            ADD_FAILURE() << zml_test::U8(d.Text());
        // What the page's handler does once its markup is loaded, and the control that has
        // no tag, added in code as a page would.
        CLayerWnd* page = &static_cast<CLayerDialog&>(markup);
        FindControl<CxSkinButton2>(page, u"BtnOff")->Enable(0, 0);
        FindControl<CxSkinButton2>(page, u"RadA")->SetCheck(1, 0);
        FindControl<CxSkinComboBox>(page, u"ComboPreset")->SetCurSel(0, false);
        FindControl<CxSkinListBox>(page, u"ListPresets")->SetCurSel(1);
        FindControl<CxSkinTab>(page, u"Tabs")->SelectItem(u"Tab1");
        auto* room = FindControl<CPanelVirtualSpeaker>(page, u"Room");
        for (int i = 0; i < CPanelVirtualSpeaker::kSpeakerCount; ++i)
            room->SetSpeakerPosition(i, code.room->GetAngle(i), code.room->GetDistance(i));
        room->SetSpeakerFixed(CPanelVirtualSpeaker::kHead, 1);
        skin_gallery::FillGalleryRows(rows);
        skin_gallery::FillGalleryLists(FindControl<CxSkinListCtrl>(page, u"ListTiles"),
                                       FindControl<CxSkinListCtrl>(page, u"ListReport"), rows);
        auto* scroll = new CxSkinScrollbar;
        scroll->SetName(u"ListScroll");
        scroll->SetLeft(skin_gallery::place::kScroll.left);
        scroll->SetTop(skin_gallery::place::kScroll.top);
        scroll->SetWidth(12);
        scroll->SetHeight(260);
        scroll->SetParent(&markup);
        scroll->SetOrientation(0);
        scroll->SetBackgroundImage(skin + u"scroll_back.png");
        scroll->SetThumbImage(skin + u"scroll_thumb.png");
        scroll->SetThumbOverImage(skin + u"scroll_thumb_over.png");
        scroll->SetThumbDownImage(skin + u"scroll_thumb_down.png");
        static_cast<IxSkinObject*>(scroll)->Create();
        scroll->SetRange(0, 4000);
        markup.CWnd::ShowWindow(SW_SHOW);
        markup.CLayerWnd::Invalidate(1);
        skin_support::PumpMessages();

        int cw = 0, ch = 0, mw = 0, mh = 0;
        const std::vector<uint32_t> expected = Frame(code.m_hWnd, cw, ch);
        const std::vector<uint32_t> built = Frame(markup.m_hWnd, mw, mh);
        ASSERT_EQ(mw, cw);
        ASSERT_EQ(mh, ch);
        ASSERT_FALSE(expected.empty());
        int differing = 0, firstX = -1, firstY = -1;
        for (size_t i = 0; i < expected.size(); ++i) {
            if (expected[i] != built[i] && differing++ == 0) {
                firstX = int(i % cw);
                firstY = int(i / cw);
            }
        }
        EXPECT_EQ(differing, 0) << "first at " << firstX << "," << firstY << std::hex << " "
                                << expected[size_t(firstY * cw + firstX)] << " "
                                << built[size_t(firstY * cw + firstX)];
        controller->Release();
    }
    plat::SelectWindowBackend("headless");
}

}  // namespace
