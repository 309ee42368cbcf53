// Tab strips on a page: tabs share the strip's look and form one radio group, a click reports
// the tab without selecting it, and SelectItem checks exactly one tab and, in the overlapped
// style, reorders the tabs so the selected one lies on top and alone shows its text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panel/skin/skin_exception.h"
#include "panel/skin/skin_tab.h"
#include "panel/skin/tests/control_page.h"

namespace {

using skin_test::ControlPage;

constexpr ARGB kOff = 0xFF303030, kOn = 0xFFE0E0E0;

// A strip of four 40 x 20 tabs side by side, named T0 .. T3 with texts ml_t0 .. ml_t3.
CxSkinTab* AddStrip(ControlPage& page, int type) {
    const std::u16string off = skin_test::SolidPng("tab_off.png", 40, 20, kOff);
    const std::u16string on = skin_test::SolidPng("tab_on.png", 40, 20, kOn);
    auto* strip = page.Add<CxSkinTab>(u"Tabs", RECT{10, 10, 210, 40}, [&](CxSkinTab* t) {
        t->tabType = type;
        t->SetItemUncheckNormalImage(off);
        t->SetItemCheckNormalImage(on);
    });
    for (int i = 0; i < 4; ++i) {
        const std::u16string n = u"T" + std::u16string(1, char16_t(u'0' + i));
        strip->AddTabItem(n, u"ml_t" + std::u16string(1, char16_t(u'0' + i)), u"",
                          POINT{i * 40, 0});
    }
    page.dialog->CLayerWnd::Invalidate(1);
    return strip;
}

std::string Order(CxSkinTab* strip) {
    std::string order;
    for (int i = 0; i < strip->GetChildCount(); ++i)
        order += char('0' + static_cast<CxSkinTabItem*>(strip->GetChild(i))->index);
    return order;
}

std::string Checked(CxSkinTab* strip) {
    std::string checked;
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < strip->GetChildCount(); ++k) {
            auto* item = static_cast<CxSkinTabItem*>(strip->GetChild(k));
            if (item->index == i)
                checked += item->GetCheck() ? '1' : '0';
        }
    }
    return checked;
}

TEST(SkinTab, TabsShareTheLookAndAClickOnlyReports) {
    ControlPage page;
    page.shell.table[u"ml_t1"] = u"Bass";
    CxSkinTab* strip = AddStrip(page, 0);
    EXPECT_EQ(strip->GetItemCount(), 4);
    auto* second = static_cast<CxSkinTabItem*>(strip->GetChild(1));
    EXPECT_EQ(second->CxSkinCtrl::GetText(), u"Bass");
    EXPECT_EQ(second->GetGroupName(), u"Tabs");
    RECT r;
    second->GetRect(&r);
    EXPECT_EQ((std::vector<LONG>{r.left, r.top, r.right, r.bottom}),
              (std::vector<LONG>{40, 0, 80, 20}));
    page.Click(10 + 60, 10 + 10);
    EXPECT_EQ(page.Events(), (std::vector<std::string>{"tab:Tabs"}));
    EXPECT_EQ(strip->GetSelectedName(), u"");
    EXPECT_EQ(page.Pixel(10 + 60, 10 + 4), kOn);
}

TEST(SkinTab, SelectItemChecksOneTabAndAnswersItsIndex) {
    ControlPage page;
    CxSkinTab* strip = AddStrip(page, 0);
    EXPECT_EQ(strip->SelectItem(u"T2"), 2);
    EXPECT_EQ(Checked(strip), "0010");
    EXPECT_EQ(strip->SelectItem(u"T1"), 1);
    EXPECT_EQ(Checked(strip), "0100");
    // The name already selected: nothing happens.
    EXPECT_EQ(strip->SelectItem(u"T1"), -1);
    // No such tab: -1, nothing checked anew, and the name is kept.
    EXPECT_EQ(strip->SelectItem(u"Nope"), -1);
    EXPECT_EQ(strip->GetSelectedName(), u"Nope");
    EXPECT_EQ(Checked(strip), "0100");
    EXPECT_EQ(Order(strip), "0123");
    EXPECT_TRUE(page.Events().empty());
}

TEST(SkinTab, OverlappedTabsPutTheSelectedOneOnTopWithItsText) {
    ControlPage page;
    page.shell.table[u"ml_t0"] = u"Zero";
    page.shell.table[u"ml_t2"] = u"Two";
    CxSkinTab* strip = AddStrip(page, 1);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(static_cast<CxSkinTabItem*>(strip->GetChild(i))->CxSkinCtrl::GetText(), u"");
    EXPECT_EQ(strip->SelectItem(u"T2"), 2);
    EXPECT_EQ(Order(strip), "0132");
    EXPECT_EQ(static_cast<CxSkinTabItem*>(strip->GetChild(3))->CxSkinCtrl::GetText(), u"Two");
    EXPECT_EQ(strip->SelectItem(u"T0"), 0);
    EXPECT_EQ(Order(strip), "3210");
    EXPECT_EQ(Checked(strip), "1000");
    std::u16string texts;
    for (int i = 0; i < 4; ++i)
        texts += static_cast<CxSkinTabItem*>(strip->GetChild(i))->CxSkinCtrl::GetText() + u"|";
    EXPECT_EQ(texts, u"|||Zero|");
    EXPECT_EQ(strip->SelectItem(u"T0"), -1);
    EXPECT_EQ(Order(strip), "3210");
}

TEST(SkinTab, MissingBackgroundThrows) {
    CxSkinTab strip;
    const std::u16string missing = u"C:\\TolvanTest\\Skin\\nowhere.png";
    try {
        strip.SetBkImage(missing);
        ADD_FAILURE() << "no exception";
    } catch (CxSkinControlsException* e) {
        EXPECT_EQ(e->message, u"SetBkImage: failed to load " + missing);
        delete e;
    }
}

}  // namespace
