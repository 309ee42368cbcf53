// A skin folder with plain images and a design dictionary, the shell double, a controller and a
// root panel to build pages into.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "panel/markup/zml_window.h"
#include "panel/skin/skin_dialog.h"
#include "panel/skin/skin_panel.h"
#include "panel/testing/skin_test_support.h"
#include "panel/testing/temp_folder.h"
#include "panel/testing/zml_shell_double.h"
#include "platform/win32/windows_path.h"

namespace zml_test {

// A modeless skinned dialog for a markup file to be loaded into, as the dialog hosts make one.
class CMarkupDialog : public CxSkinDialog {
public:
    CMarkupDialog() : CxSkinDialog(201, nullptr) {
        // The flag is set before the window is created, so creation already sees a modeless
        // dialog.
        modeless = 1;
        CDialog::Create(201, nullptr);
    }
    ~CMarkupDialog() override {
        if (m_hWnd)
            CDialog::DestroyWindow();
    }
};

// The control of that name below the layer.
template <class T = CxSkinCtrl>
T* FindControl(CLayerWnd* layer, const std::u16string& name) {
    // The walk is depth first in child order: a child is tested before anything below it, and its
    // subtree before the next sibling. With duplicate names the first one in that order wins.
    for (CLayerWnd* child : layer->children) {
        auto* control = dynamic_cast<CxSkinCtrl*>(child);
        // A name match of another type makes the cast give null, which ends the search at this
        // level without looking at later siblings or below the match. The callers above then go on
        // with their own next child.
        if (control != nullptr && control->GetName() == name)
            return dynamic_cast<T*>(control);
        if (T* found = FindControl<T>(child, name))
            return found;
    }
    return nullptr;
}

class MarkupFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const std::u16string image =
            skin_support::SolidSkinPng(u"Markup", "a.png", 16, 16, 0xFFC03030);
        // Cuts the file name off and keeps the last backslash, so "...\Markup\a.png" leaves
        // "...\Markup\" and a file name can be appended directly.
        skin = image.substr(0, image.rfind(u'\\') + 1);
        skin_support::SolidSkinPng(u"Markup", "bar.png", 8, 6, 0xFF505050);
        skin_support::SolidSkinPng(u"Markup", "thumb.png", 12, 20, 0xFFF0F0F0);
        shell = std::make_unique<ShellDouble>(skin);
        Write("DesignDictResource.zml",
              "<ResourceDictionary.MergedDictionaries>"
              "<ResourceDictionary Source=\"Control.zml\"/>"
              "<ResourceDictionary Source=\"Button.zml\"/>"
              "</ResourceDictionary.MergedDictionaries>");
        // NotAnAttribute stays in the style while the tests run, including those that expect no
        // problems at all.
        Write("Control.zml",
              "<Control><Setter Property=\"FontFamily\" Value=\"Arial\"/>"
              "<Setter Property=\"NotAnAttribute\" Value=\"1\"/></Control>");
        Write("Button.zml",
              "<Button><Setter Property=\"Foreground\" Value=\"White\"/>"
              "<Style Key=\"Wide\"><Setter Property=\"Width\" Value=\"90\"/>"
              "</Style></Button>");
        controller = CreateZmlController();
        shell->controller = controller;
        root = new CxSkinPanel;
        const RECT r = {0, 0, 400, 300};
        root->Create(&r, nullptr, 1);
        host = CreateZmlCanvas(root);
    }
    // Order matters here: the host object is released while the panel it was made for still
    // exists, the children go before their root, and the shell, which holds a plain pointer to the
    // controller, goes last.
    void TearDown() override {
        host->Release();
        root->DestroyChildren();
        delete root;
        controller->Release();
        shell.reset();
    }

    // The assertion leaves this function only; a caller carries on without the file. Binary mode
    // keeps line ends as written. An existing file of that name is replaced.
    void Write(const std::string& name, const std::string& text) {
        std::string host;
        ASSERT_TRUE(plat::HostPathOf((skin + plat::U16(name)).c_str(), &host));
        std::ofstream(host, std::ios::binary) << text;
    }
    // Builds the markup as a page under the root panel at (0, 0, 400, 300).
    CxSkinCtrl* Build(const std::string& markup, const std::string& name = "Page.zml") {
        // With the default name a second call overwrites the first page's file. The result is null
        // when nothing was built or the built object is no CxSkinCtrl, so tests assert on it
        // first.
        Write(name, markup);
        const ZmlRect rect{0, 0, 400, 300};
        return dynamic_cast<CxSkinCtrl*>(
            controller->CreateFromFile(skin + plat::U16(name), host, &rect));
    }
    template <class T = CxSkinCtrl>
    static T* Find(CLayerWnd* layer, const std::u16string& name) {
        return FindControl<T>(layer, name);
    }
    // The problems reported so far, as "line: element: message" without the file.
    std::vector<std::string> Problems() {
        std::vector<std::string> texts;
        // An entry reads like "6: ComboBoxItem "Static": ...", where the element part already
        // carries the control's name if it has one.
        for (const ZmlDiagnostic& d : controller->GetDiagnostics())
            texts.push_back(std::to_string(d.place.line) + ": " + U8(d.place.element) + ": " +
                            U8(d.message));
        return texts;
    }

    std::u16string skin;
    std::unique_ptr<ShellDouble> shell;
    // The controller, root and host are plain pointers owned by the fixture and freed by hand in
    // TearDown.
    CZmlController* controller = nullptr;
    CxSkinPanel* root = nullptr;
    CZmlObject* host = nullptr;
};

}  // namespace zml_test
