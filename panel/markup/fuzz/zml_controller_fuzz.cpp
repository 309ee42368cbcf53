// Feeds arbitrary bytes as a markup page through the markup controller to a built control tree:
// built under an element at a rectangle, loaded into an existing panel and into a menu, with a skin
// whose styles, page handlers and embeddable pages the page can name. Every kind of element is
// among the seeds (tests/data/markup/every_tag.zml). Then the tree is taken
// down. Whatever the page says, nothing may throw, crash, leak or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "panel/markup/zml_controller.h"
#include "panel/markup/zml_window.h"
#include "panel/skin/skin_menu.h"
#include "panel/skin/skin_panel.h"
#include "panel/testing/skin_test_support.h"
#include "panel/testing/zml_shell_double.h"
#include "platform/gdiplus/gdiplus_types.h"
#include "platform/testing/scratch_root.h"
#include "platform/win32/windows_path.h"

// pango's font map keeps the fontconfig patterns it matched until exit, linked by offsets the
// leak checker cannot follow.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

struct Skin {
    Skin() {
        Gdiplus::GdiplusStartupInput input;
        Gdiplus::GdiplusStartup(&token, &input, nullptr);
        const std::u16string image = skin_support::SolidSkinPng(u"Fuzz", "a.png", 8, 8, 0xFF808080);
        folder = image.substr(0, image.rfind(u'\\') + 1);
        shell = new zml_test::ShellDouble(folder);
        shell->pages["Page"] = 1;
        shell->pages["Sub"] = 1;
        Write("DesignDictResource.zml",
              "<ResourceDictionary.MergedDictionaries>"
              "<ResourceDictionary Source=\"Control.zml\"/>"
              "<ResourceDictionary Source=\"Button.zml\"/>"
              "</ResourceDictionary.MergedDictionaries>");
        Write("Control.zml", "<Control><Setter Property=\"FontSize\" Value=\"12\"/></Control>");
        Write("Button.zml",
              "<Button><Setter Property=\"Image.Normal\" Value=\"a.png\"/>"
              "<Style Key=\"Big\"><Setter Property=\"Width\" Value=\"300\"/>"
              "</Style></Button>");
        Write("Sub.zml", "<Canvas Name=\"Sub\"><Embed Name=\"Page\"/><Button/></Canvas>");
        controller = CreateZmlController();
        shell->controller = controller;
    }
    void Write(const std::string& name, const std::string& bytes) {
        std::string host;
        plat::HostPathOf((folder + plat::U16(name)).c_str(), &host);
        std::ofstream(host, std::ios::binary) << bytes;
    }

    ptest::ScratchMachineRoot root{"zmlfuzz"};
    ULONG_PTR token = 0;
    std::u16string folder;
    zml_test::ShellDouble* shell = nullptr;
    CZmlController* controller = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Skin* skin = new Skin;
    skin->Write("Page.zml", std::string(reinterpret_cast<const char*>(data), size));
    const std::u16string page = skin->folder + u"Page.zml";

    auto* host = new CxSkinPanel;
    const RECT r = {0, 0, 640, 480};
    host->Create(&r, nullptr, 1);
    IZmlObject* element = CreateZmlCanvas(host);
    const ZmlRect rect{0, 0, 640, 480};
    // A root that is no control in the host (a menu) is the caller's to free.
    IxSkinObject* built = skin->controller->CreateFromFile(page, element, &rect);
    if (built != nullptr && dynamic_cast<CxSkinCtrl*>(built) == nullptr)
        delete dynamic_cast<CxSkinObject*>(built);
    element->Release();
    skin->controller->LoadInto(page, host, nullptr);
    auto* menu = new CxSkinMenu;
    skin->controller->LoadInto(page, menu, nullptr);
    delete menu;
    skin->controller->ClearDiagnostics();
    host->DestroyChildren();
    delete host;
    skin->shell->log.clear();
    return 0;
}
