/*
 * Checks the base skin control through what its host sees. Tests that need a dialog build a Page,
 * which ties a dialog object to a root layer and attaches an event handler, then add controls with
 * Page::Add, which sets place and parent before creation. Mouse input enters at the root and
 * travels down to the control under the point, and the outcome is read from what the doubles
 * record: handler events, focus, capture and redraw requests. Those records pile up, so tests that
 * count redraws clear them after setup. Defaults, font size limits and clip shapes are checked on
 * bare controls.
 */
#include "panel/skin/skin_ctrl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "panel/skin/skin_exception.h"
#include "panel/skin/tests/layer_doubles.h"
#include "panel/skin/tests/shell_doubles.h"
#include "platform/gdiplus/gdiplus.h"
#include "platform/win32user/winuser.h"

using skin_test::HostRootDouble;
using skin_test::PageHandlerDouble;
using skin_test::Rc;
using skin_test::ShellServicesDouble;

namespace {

// The dialog's skin object double: answers "Dialog" and owns the root layer's place.
class DialogObjectDouble : public CxSkinObject {
public:
    std::u16string GetTypeName() override { return u"Dialog"; }
};

// Links the two halves of a dialog both ways: the object finds its layer through ownerLayer, the
// layer finds its object through GetOwnerObject. The object is held, not owned, and must already
// be constructed, because the constructor writes into it.
class DialogRootDouble : public HostRootDouble {
public:
    explicit DialogRootDouble(DialogObjectDouble* dialog) : dialog_(dialog) {
        dialog->ownerLayer = this;
    }
    CxSkinObject* GetOwnerObject() override { return dialog_; }

private:
    DialogObjectDouble* dialog_;
};

// A control kind double that binds a button listener at Create and reports clicks by name.
class ClickControlDouble : public CxSkinCtrl {
public:
    // Looks up the listener once, during creation, starting from the parent object. The parent
    // must therefore be set before Create, and a handler attached later does not change an
    // existing control's binding.
    int Create(const RECT* r, CLayerWnd* parentLayer, int newId) override {
        int result = CxSkinCtrl::Create(r, parentLayer, newId);
        listener = static_cast<IxSkinButtonListener*>(
            GetEventListener(dynamic_cast<CxSkinObject*>(parentObject)));
        return result;
    }
    void OnLButtonUp(UINT, POINT) override {
        // A control created outside any handler's reach has a null listener, so its clicks are
        // dropped here.
        if (listener != nullptr)
            listener->OnButtonClick(GetName());
    }
    IxSkinButtonListener* listener = nullptr;
};

// A panel-like container control.
class PanelControlDouble : public CxSkinCtrl {
public:
    // The base control answers 0. Answering 1 lets this double stand between the dialog and other
    // controls.
    int IsContainer() override { return 1; }
};

// Member order matters: root's initializer takes the address of dialog and its constructor writes
// to it, so dialog has to be declared first.
struct Page {
    ShellServicesDouble shell;
    DialogObjectDouble dialog;
    DialogRootDouble root{&dialog};
    int released = 0;
    // The plain pointer is kept only to read the recorded events. The object holding the handler
    // releases it, so Page has no delete of its own.
    PageHandlerDouble* handler = new PageHandlerDouble(&released);

    // Attached before any control can be added, since controls bind to a handler at creation.
    Page() { dialog.attachedHandler = handler->AsHandler(); }

    // Turns the edges of r into place and size, so {10, 10, 60, 30} becomes left 10, top 10, width
    // 50, height 20. The place and parent must be set before the parameterless Create, which
    // receives nothing else to work from.
    template <class T>
    T* Add(IxSkinObject* parent, const char16_t* name, RECT r) {
        auto* control = new T;
        control->SetName(name);
        control->SetLeft(r.left);
        control->SetTop(r.top);
        control->SetWidth(r.right - r.left);
        control->SetHeight(r.bottom - r.top);
        control->SetParent(parent);
        // Goes through the interface because a kind that declares its own three-argument Create,
        // as ClickControlDouble does, hides the parameterless one by name.
        EXPECT_EQ(static_cast<IxSkinObject*>(control)->Create(), 1);
        return control;
    }
};

TEST(CxSkinCtrl, NewControlDefaults) {
    ShellServicesDouble shell;
    CxSkinCtrl control;
    EXPECT_TRUE(control.GetName().empty());
    EXPECT_TRUE(control.GetTag().empty());
    EXPECT_EQ(control.GetPendingId(), 1);
    EXPECT_EQ(control.GetFontFamily(), u"Arial");
    EXPECT_EQ(control.GetFontSize(), 12.0);
    EXPECT_EQ(control.fontUnit, 2);
    EXPECT_EQ(control.GetForeColor(), 0xFFD3D3D3u);
    EXPECT_EQ(control.GetBackColor(), 0xFF000000u);
    EXPECT_EQ(control.GetDisabledForeColor(), 0xFF808080u);
    EXPECT_EQ(control.GetTextHAlign(), 1);
    EXPECT_EQ(control.GetTextVAlign(), 1);
    EXPECT_EQ(control.GetTextTrimming(), 3);
    EXPECT_EQ(control.GetFormatFlags(), 0x1000);
    EXPECT_EQ(control.GetClipAngle(), 361);
    EXPECT_EQ(control.IsContainer(), 0);
    EXPECT_EQ(control.GetTypeName(), u"control");
    // A control is its own layer, unlike the dialog object, whose ownerLayer points at a separate
    // root.
    EXPECT_EQ(control.ownerLayer, &control);
    EXPECT_EQ(control.GetCursorHandle(), CxSkinCtrl::SharedArrowCursor());
    EXPECT_FALSE(control.HasTransform());
    POINT unplaced = control.GetPosition();
    EXPECT_EQ(unplaced.x, 0);
}

TEST(CxSkinCtrl, FontSizeOutsideZeroTo200Throws) {
    struct Case {
        double size;
        bool accepted;
        const char16_t* message;
    };
    // Both limits are inclusive. The message shows the size cut to a whole number, so 200.5 is
    // reported as 200. NaN must be refused too, although it fails every ordered comparison: a test
    // of the form "below 0 or above 200" would let it through. Its row has no message, which skips
    // the text checks.
    const Case cases[] = {
        {200, true, nullptr},
        {0, true, nullptr},
        {9.5, true, nullptr},
        {200.5, false, u"CxSkinCtrl::SetFontSize: font size is invalid (nFontSize=200)!"},
        {-1, false, u"CxSkinCtrl::SetFontSize: font size is invalid (nFontSize=-1)!"},
        {1000, false, u"CxSkinCtrl::SetFontSize: font size is invalid (nFontSize=1000)!"},
        {NAN, false, nullptr},
    };
    for (const auto& c : cases) {
        CxSkinCtrl control;
        // A known earlier value, so the catch branch can show that a refused size leaves the
        // stored one at 30.
        control.SetFontSize(30);
        try {
            control.SetFontSize(c.size);
            // Reached only when nothing was thrown, so a size that should be refused but is taken
            // fails here.
            EXPECT_TRUE(c.accepted) << c.size;
            EXPECT_EQ(control.GetFontSize(), c.size);
        } catch (CxSkinControlsException* e) {
            // The exception is thrown as a pointer, and the catcher has to delete it.
            std::unique_ptr<CxSkinControlsException> owned(e);
            EXPECT_FALSE(c.accepted) << c.size;
            if (c.message != nullptr) {
                EXPECT_EQ(e->message, c.message);
                std::u16string text(c.message);
                // One place more than the text, for the terminator, and filled with a marker.
                // Offered a size one short, GetErrorMessage must return false and leave the marker
                // in place; offered the full size, it must deliver the whole text.
                std::vector<char16_t> buffer(text.size() + 1, u'x');
                EXPECT_FALSE(e->GetErrorMessage(buffer.data(), static_cast<unsigned>(text.size())));
                EXPECT_EQ(buffer[0], u'x');
                EXPECT_TRUE(
                    e->GetErrorMessage(buffer.data(), static_cast<unsigned>(buffer.size())));
                EXPECT_EQ(std::u16string(buffer.data()), text);
            }
            EXPECT_EQ(control.GetFontSize(), 30);
        }
    }
}

TEST(CxSkinCtrl, ClipAngleShapes) {
    struct Case {
        int width, height, angle;
        std::vector<POINT> expected;
    };
    // The clip is a downward point at the middle of the bottom edge. At 90 degrees in 100 x 40 its
    // sides rise at 45 degrees from (50, 40) and meet the top 40 to either side, at 10 and 90:
    // three corners. At 170 they are so flat that they meet the side edges at 91 first, so the two
    // top corners join in and make five. A flat 180 clips nothing.
    const Case cases[] = {
        {100, 100, 170, {{0, 0}, {0, 91}, {50, 100}, {100, 91}, {100, 0}}},
        {100, 40, 90, {{10, 0}, {50, 40}, {90, 0}}},
        {100, 40, 180, {}},
    };
    for (const auto& c : cases) {
        CxSkinCtrl control;
        RECT r = Rc(0, 0, c.width, c.height);
        // The qualified call runs just the layer's part of creation, so neither a dialog nor a
        // parent is needed.
        control.CLayerWnd::Create(&r, nullptr, 1);
        control.SetWidth(c.width);
        control.SetHeight(c.height);
        control.SetClipAngle(c.angle, 0);
        const auto& polygon = control.GetClipPolygon();
        // Stops the test on a wrong count, because the loop below indexes both lists together.
        ASSERT_EQ(polygon.size(), c.expected.size()) << c.angle;
        for (size_t i = 0; i < polygon.size(); ++i) {
            EXPECT_EQ(polygon[i].x, c.expected[i].x) << c.angle << " corner " << i;
            EXPECT_EQ(polygon[i].y, c.expected[i].y) << c.angle << " corner " << i;
        }
    }
    // 180 after a clip removes it; a negative angle changes only the stored angle.
    CxSkinCtrl control;
    RECT r = Rc(0, 0, 100, 40);
    control.CLayerWnd::Create(&r, nullptr, 1);
    control.SetClipAngle(90, 0);
    control.SetClipAngle(180, 0);
    EXPECT_TRUE(control.GetClipPolygon().empty());
    // Puts a clip back so that the negative angle has a polygon to leave alone: the three corners
    // of 90 stay while -5 is stored.
    control.SetClipAngle(90, 0);
    control.SetClipAngle(-5, 0);
    EXPECT_EQ(control.GetClipAngle(), -5);
    EXPECT_EQ(control.GetClipPolygon().size(), 3u);
}

TEST(CxSkinCtrl, TransformsRecomputeBoundsOnlyOnChangeAndDoNotGrow) {
    Page page;
    auto* control = page.Add<CxSkinCtrl>(&page.dialog, u"knob", Rc(50, 30, 150, 70));
    // Drops the requests made during creation, so the counts below start from zero.
    page.root.invalidations.clear();

    // The control is 100 x 40 around (100, 50); a quarter turn swaps the sides to 40 x 100 around
    // the same centre. The second argument asks for a redraw, which accounts for the single
    // invalidation.
    control->SetRotateAngle(90, true);
    RECT r;
    control->GetRect(&r);
    EXPECT_EQ(r.right - r.left, 40);
    EXPECT_EQ(r.bottom - r.top, 100);
    EXPECT_EQ((r.left + r.right) / 2, 100);  // centre kept
    EXPECT_EQ((r.top + r.bottom) / 2, 50);
    EXPECT_EQ(page.root.invalidations.size(), 1u);
    RECT untransformed;
    // GetRect gives the bounds after the transform, while GetWindowRect still gives the placed
    // rectangle.
    control->GetWindowRect(&untransformed);
    EXPECT_EQ(untransformed.right - untransformed.left, 100);

    control->SetRotateAngle(90, true);  // unchanged: no recompute, no redraw
    EXPECT_EQ(page.root.invalidations.size(), 1u);
    control->Update();
    control->Update();
    control->GetRect(&r);
    EXPECT_EQ(r.right - r.left, 40);  // repeated recomputation keeps the bounds

    // Scaling works along the control's own axes and the turn comes after: 100 x 40 grows to 200 x
    // 120, which turned is 120 wide and 200 high. With false no redraw is requested, so the count
    // further down is still 1.
    control->SetScale(2, 3, false);
    EXPECT_EQ(control->GetScaleX(), 2);
    EXPECT_EQ(control->GetScaleY(), 3);
    control->GetRect(&r);
    EXPECT_EQ(r.right - r.left, 120);  // 40 x 3 after rotation
    EXPECT_EQ(r.bottom - r.top, 200);
    // The differences are 0.0005 and 0.0009. The stored scale keeps its old value, and even the
    // redraw flag has no effect.
    control->SetScale(2.0005, 3.0009, true);  // within 0.001: nothing
    EXPECT_EQ(control->GetScaleX(), 2);
    EXPECT_EQ(page.root.invalidations.size(), 1u);

    // Undoing both transforms brings back exactly 100 x 40, since the bounds come from the placed
    // rectangle and not from earlier bounds.
    control->SetScale(1, 1, false);
    control->SetRotateAngle(0, false);
    control->GetRect(&r);
    EXPECT_EQ(r.right - r.left, 100);
    EXPECT_EQ(r.bottom - r.top, 40);
}

TEST(CxSkinCtrl, PrepareGraphicsTurnsTheDrawingAboutTheTransformOrigin) {
    Page page;
    auto* control = page.Add<CxSkinCtrl>(&page.dialog, u"knob", Rc(50, 30, 150, 70));
    control->SetText(u"x");
    control->SetRotateAngle(90, false);  // bounds 40 x 100, pivot (20, 50)
    HDC dc = CreateCompatibleDC(nullptr);
    {
        // Scoped so that the Graphics object is gone before its device context is deleted.
        Gdiplus::Graphics graphics(dc);
        control->PrepareGraphics(&graphics);
        EXPECT_EQ(graphics.GetInterpolationMode(), Gdiplus::InterpolationModeHighQualityBicubic);
        EXPECT_EQ(graphics.GetSmoothingMode(), Gdiplus::SmoothingModeAntiAlias);
        EXPECT_EQ(graphics.GetTextRenderingHint(), Gdiplus::TextRenderingHintAntiAlias);
        Gdiplus::Matrix world;
        graphics.GetTransform(&world);
        Gdiplus::REAL m[6];
        world.GetElements(m);
        // Elements are in GDI+ order, with the offsets last, so (x, y) goes to (70 - y, 30 + x).
        // The pivot (20, 50) lands on itself: 70 - 50 = 20 and 30 + 20 = 50.
        const Gdiplus::REAL expected[6] = {0, 1, -1, 0, 70, 30};
        for (int i = 0; i < 6; ++i)
            EXPECT_NEAR(m[i], expected[i], 1e-4) << i;
        control->ResetGraphicsTransform(&graphics);
        graphics.GetTransform(&world);
        world.GetElements(m);
        EXPECT_NEAR(m[0], 1, 1e-6);
        EXPECT_NEAR(m[4], 0, 1e-6);
    }
    DeleteDC(dc);
}

TEST(CxSkinCtrl, SaveBackgroundKeepsThePixelsUnderTheControl) {
    Page page;
    auto* control = page.Add<CxSkinCtrl>(&page.dialog, u"c", Rc(10, 10, 60, 40));
    HDC memory = CreateCompatibleDC(nullptr);
    HBITMAP bitmap = CreateCompatibleBitmap(memory, 200, 100);
    HGDIOBJ previous = SelectObject(memory, bitmap);
    HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    // Red fills precisely the control's rectangle on white, so a copy taken from a wrong offset
    // would show white at one of the corners read below. Pixel (49, 29) is the last one of the 50
    // x 30 area.
    RECT all = Rc(0, 0, 200, 100), under = Rc(10, 10, 60, 40);
    FillRect(memory, &all, white);
    FillRect(memory, &under, red);
    {
        CDC dc;
        dc.Attach(memory);
        EXPECT_EQ(control->GetBackgroundDC(), nullptr);
        EXPECT_EQ(control->SaveBackground(&dc), 1);
        // Takes the handle back, because CDC's destructor would otherwise delete a device context
        // that is still needed.
        dc.Detach();
    }
    ASSERT_NE(control->GetBackgroundDC(), nullptr);
    EXPECT_EQ(control->GetBackgroundDC()->GetPixel(0, 0), RGB(255, 0, 0));
    EXPECT_EQ(control->GetBackgroundDC()->GetPixel(49, 29), RGB(255, 0, 0));
    EXPECT_EQ(control->SaveBackground(nullptr), 0);
    // A bitmap must be out of the device context before it can be deleted.
    SelectObject(memory, previous);
    DeleteObject(bitmap);
    DeleteObject(white);
    DeleteObject(red);
    DeleteDC(memory);
}

TEST(CxSkinCtrl, ControlsBindToTheNearestHandlerAndReportByName) {
    Page page;
    // A panel without a handler inside the dialog with one.
    auto* panel = page.Add<PanelControlDouble>(&page.dialog, u"panel", Rc(0, 0, 200, 100));
    auto* button = page.Add<ClickControlDouble>(panel, u"OkButton", Rc(10, 10, 60, 30));
    EXPECT_EQ(button->parent, panel);
    // The search climbs past the panel, which holds no handler, to the dialog, and the layer
    // reported is the dialog's root.
    EXPECT_EQ(GetEventHandler(button), page.handler->AsHandler());
    EXPECT_EQ(GetHandlerLayer(button), &page.root);
    page.root.OnLButtonUp(0, POINT{20, 20});
    EXPECT_EQ(page.handler->events, std::vector<std::string>{"click:OkButton"});

    // A handler on the panel takes over for controls created after it.
    int panelReleased = 0;
    auto* panelHandler = new PageHandlerDouble(&panelReleased);
    panel->attachedHandler = panelHandler->AsHandler();
    auto* second = page.Add<ClickControlDouble>(panel, u"Apply", Rc(70, 10, 120, 30));
    EXPECT_EQ(GetHandlerLayer(second), panel);
    page.root.OnLButtonUp(0, POINT{80, 20});
    page.root.OnLButtonUp(0, POINT{20, 20});  // bound once, at creation
    EXPECT_EQ(panelHandler->events, std::vector<std::string>{"click:Apply"});
    EXPECT_EQ(page.handler->events.back(), "click:OkButton");

    // The handler goes with the object that holds it.
    page.root.RemoveChild(panel);
    panel->DestroyChildren();
    delete panel;
    EXPECT_EQ(panelReleased, 1);
}

TEST(CxSkinCtrl, UnboundControlsRaiseNothing) {
    ShellServicesDouble shell;
    HostRootDouble root;
    auto* button = new ClickControlDouble;
    RECT r = Rc(0, 0, 10, 10);
    // Only a parent layer is given and no parent object, so there is nothing to climb in search of
    // a handler.
    button->Create(&r, &root, 1);
    EXPECT_EQ(button->listener, nullptr);
    root.OnLButtonUp(0, POINT{5, 5});  // no crash, nothing raised
    EXPECT_EQ(GetEventHandler(button), nullptr);
    EXPECT_EQ(GetHandlerLayer(button), nullptr);
}

TEST(CxSkinCtrl, ButtonDownTakesFocusAndCaptureFrozenControlsAreNeverHit) {
    Page page;
    auto* a = page.Add<CxSkinCtrl>(&page.dialog, u"a", Rc(0, 0, 50, 50));
    auto* b = page.Add<CxSkinCtrl>(&page.dialog, u"b", Rc(60, 0, 110, 50));
    page.root.OnLButtonDown(0, POINT{10, 10});
    EXPECT_EQ(page.root.focus, a);
    EXPECT_EQ(page.root.capture, a);
    // Cleared by hand so that the right press starts without capture. It then moves the focus to b
    // but takes no capture, unlike the left press.
    page.root.capture = nullptr;
    page.root.OnRButtonDown(0, POINT{70, 10});
    EXPECT_EQ(page.root.focus, b);
    EXPECT_EQ(page.root.capture, nullptr);

    b->SetFreeze(1);
    // The focus was on b already, so the capture staying null is what shows that the press never
    // arrived.
    page.root.OnLButtonDown(0, POINT{70, 10});
    EXPECT_EQ(page.root.focus, b);
    EXPECT_EQ(page.root.capture, nullptr);
    page.root.OnMouseMove(0, POINT{70, 10});
    EXPECT_FALSE(b->IsHovered());
    POINT p{70, 10};
    EXPECT_EQ(page.root.ChildFromPoint(&p), nullptr);
}

TEST(CxSkinCtrl, DestroyingAControlClearsOnlyItsOwnFocusAndCapture) {
    Page page;
    auto* editing = page.Add<CxSkinCtrl>(&page.dialog, u"edit", Rc(0, 0, 50, 50));
    auto* other = page.Add<CxSkinCtrl>(&page.dialog, u"other", Rc(60, 0, 110, 50));
    editing->SetFocus();
    editing->SetCapture();
    // The bystander goes first, while the other control holds both focus and capture, to prove its
    // destruction disturbs neither.
    page.root.RemoveChild(other);
    delete other;
    EXPECT_EQ(page.root.focus, editing);
    EXPECT_EQ(page.root.capture, editing);
    page.root.RemoveChild(editing);
    delete editing;
    EXPECT_EQ(page.root.focus, nullptr);
    EXPECT_EQ(page.root.capture, nullptr);
}

TEST(CxSkinCtrl, DisablingRestoresTheArrowAndRedrawsFully) {
    Page page;
    auto* control = page.Add<CxSkinCtrl>(&page.dialog, u"link", Rc(0, 0, 50, 50));
    control->SetCursor(IDC_HAND, 1);
    // Without a cursor that differs from the arrow, the return to the arrow below would prove
    // nothing.
    ASSERT_NE(control->GetCursorHandle(), CxSkinCtrl::SharedArrowCursor());
    control->ApplyCursor(1);
    EXPECT_EQ(GetCursor(), control->GetCursorHandle());
    EXPECT_EQ(control->IsCursorApplied(), 1);
    page.root.invalidations.clear();
    page.root.fullFlags.clear();
    control->Enable(0, 1);
    EXPECT_EQ(GetCursor(), CxSkinCtrl::SharedArrowCursor());
    EXPECT_EQ(control->IsCursorApplied(), 0);
    ASSERT_EQ(page.root.fullFlags.size(), 1u);
    EXPECT_EQ(page.root.fullFlags[0], 1);
    control->Enable(0, 1);  // unchanged: nothing
    EXPECT_EQ(page.root.fullFlags.size(), 1u);
    control->SetCursor(IDC_ARROW, 1);
    EXPECT_EQ(control->GetCursorHandle(), CxSkinCtrl::SharedArrowCursor());
}

TEST(CxSkinCtrl, LocalizeTurnsTextsIntoKeysAndBackChildrenFirst) {
    Page page;
    // Maps keys to texts. Localize(0) looks up a text and stores its key, Localize(1) looks up the
    // key and stores the text.
    page.shell.table = {{u"ml_ok", u"OK"}, {u"ml_tip", u"Press it"}};
    auto* panel = page.Add<PanelControlDouble>(&page.dialog, u"panel", Rc(0, 0, 200, 100));
    auto* button = page.Add<CxSkinCtrl>(panel, u"b", Rc(0, 0, 20, 20));
    auto* fixed = page.Add<CxSkinCtrl>(panel, u"f", Rc(30, 0, 50, 20));
    button->SetText(u"OK");
    button->SetTooltip(u"Press it");
    fixed->SetText(u"OK");
    // Opts this control out, so it keeps its text although the same text has a key in the table.
    fixed->localize = 0;

    panel->Localize(0);
    EXPECT_EQ(button->GetText(), u"ml_ok");
    EXPECT_EQ(button->GetTooltip(), u"ml_tip");
    EXPECT_EQ(fixed->GetText(), u"OK");

    // The language changes while the controls hold keys. Had they still held "OK", the new table
    // would have no entry to match it.
    page.shell.table = {{u"ml_ok", u"Bien"}, {u"ml_tip", u"Appuyez"}};
    panel->Localize(1);
    EXPECT_EQ(button->GetText(), u"Bien");
    EXPECT_EQ(button->GetTooltip(), u"Appuyez");

    // A text that is no language text stays.
    button->SetText(u"Free text");
    panel->Localize(0);
    EXPECT_EQ(button->GetText(), u"Free text");
}

TEST(CxSkinCtrl, CopyStyleToSharesTheLookButNotTheIdentity) {
    Page page;
    auto* source = page.Add<CxSkinCtrl>(&page.dialog, u"src", Rc(5, 6, 45, 26));
    source->SetText(u"T");
    source->SetForeColor(0xFF112233);
    source->SetFontSize(20);
    source->SetFontStyle(1);
    source->SetTextHAlign(0);
    source->SetTooltip(u"tip");
    // A null target must be tolerated without effect.
    source->CopyStyleTo(nullptr);
    auto* copy = new CxSkinCtrl;
    source->CopyStyleTo(copy);
    EXPECT_EQ(copy->parent, &page.root);
    EXPECT_EQ(copy->id, 1);
    // The name comes along with the look, so source and copy answer to the same name until one is
    // renamed.
    EXPECT_EQ(copy->GetName(), u"src");
    EXPECT_EQ(copy->GetText(), u"T");
    EXPECT_EQ(copy->GetForeColor(), 0xFF112233u);
    EXPECT_EQ(copy->GetFontSize(), 20);
    EXPECT_EQ(copy->fontStyle, 1);
    EXPECT_EQ(copy->GetTextHAlign(), 0);
    EXPECT_EQ(copy->GetTooltip(), u"tip");
    EXPECT_EQ(copy->GetLeft(), 5);
    EXPECT_EQ(copy->GetWidth(), 40);
    EXPECT_EQ(source->Clone(), nullptr);
}

// Both Chinese tags share one face, and the other languages tried get Arial, the face a new
// control starts with.
TEST(CxSkinCtrl, DefaultFaceFollowsTheUserInterfaceLanguage) {
    EXPECT_EQ(CxSkinCtrl::DefaultFontFamilyFor(u"zh-CN"), u"\u9ED1\u4F53");
    EXPECT_EQ(CxSkinCtrl::DefaultFontFamilyFor(u"zh-TW"), u"\u9ED1\u4F53");
    EXPECT_EQ(CxSkinCtrl::DefaultFontFamilyFor(u"en-US"), u"Arial");
    EXPECT_EQ(CxSkinCtrl::DefaultFontFamilyFor(u"de-DE"), u"Arial");
}

}  // namespace
