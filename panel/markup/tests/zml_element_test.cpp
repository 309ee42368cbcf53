// The markup elements' attributes, applied to their controls.
#include <gtest/gtest.h>

#include <functional>

#include "panel/markup/tests/zml_fixture.h"
#include "panel/markup/zml_button.h"
#include "panel/markup/zml_controls.h"
#include "panel/markup/zml_panel_vs.h"
#include "panel/markup/zml_tab.h"
#include "panel/skin/skin_radio_button.h"
#include "panel/skin/skin_shape.h"
#include "panel/skin/skin_slider.h"
#include "panel/skin/skin_static.h"
#include "panel/skin/skin_text_box.h"
#include "platform/win32user/winuser.h"

namespace {

using zml_test::MarkupFixture;
using ZmlElements = MarkupFixture;

// An element as the controller's factory makes it, released at the end of the test.
template <class Element>
struct Made {
    // The control has to exist before attributes are set, since they are applied to it and As
    // hands it out.
    Made() : element(new Element) { element->CreateControl(); }
    // The element is ended through Release, as its owner would do it, and not by delete.
    ~Made() { element->Release(); }
    // Gives null if the control is of another kind. Callers use the result at once, so the type
    // asked for must fit the element, as CxSkinStatic2 fits CZmlStatic.
    template <class Control>
    Control* As() {
        return dynamic_cast<Control*>(element->GetControl());
    }
    // Returns 1 if the element knows the name and 0 if not. An unusable value still gives 1, so
    // the return value says nothing about whether the control changed.
    int Set(const char16_t* name, const char16_t* value) {
        return element->SetAttribute(name, value);
    }
    Element* element;
};

// Makes an element with its control and hands it to the caller, who must Release it. The plain
// interface as return type lets makers of different elements share one function pointer type in
// the table below.
template <class Element>
IZmlObject* MakeElement() {
    auto* element = new Element;
    element->CreateControl();
    return element;
}

// Holds bare pointers to string literals, which live as long as the program; a temporary string
// must not be put here.
struct Setting {
    const char16_t* name;
    const char16_t* value;
};

// Uses a static control to stand for the others and runs each case on a fresh element. The
// settings of a case are applied in order, so a good value followed by a bad one shows whether the
// bad one is ignored or resets the property.
TEST_F(ZmlElements, CommonAttributesReachEveryControlWithTheirLimits) {
    // Gives the shell a translation for ml_Play, which the text and tooltip cases look up.
    shell->language[u"ml_Play"] = u"Play";
    struct Case {
        std::vector<Setting> settings;
        std::function<void(CxSkinStatic2&)> check;
    };
    // Opacity turns into transparency in percent: 0.25 gives 75, and 0.55 gives 44 because the
    // floating-point result falls just short of 45 and is cut. Values beyond 0 to 1 are clamped,
    // and nan counts as 0. Skew angles are cut to whole degrees and divided by 45, with 1.0 as the
    // largest shear: 12.9 becomes 12 / 45. Rotation stops at 360, font size stays within 1 to 100,
    // and a scale of 25 is lowered to 10, while 0.05 yields 1.0.
    const Case cases[] = {
        {{{u"Opacity", u"0.25"}}, [](CxSkinStatic2& c) { EXPECT_EQ(c.GetTransparency(), 75); }},
        {{{u"Opacity", u"0.55"}}, [](CxSkinStatic2& c) { EXPECT_EQ(c.GetTransparency(), 44); }},
        {{{u"Opacity", u"1.7"}}, [](CxSkinStatic2& c) { EXPECT_EQ(c.GetTransparency(), 0); }},
        {{{u"Opacity", u"-1"}}, [](CxSkinStatic2& c) { EXPECT_EQ(c.GetTransparency(), 100); }},
        {{{u"Opacity", u"nan"}}, [](CxSkinStatic2& c) { EXPECT_EQ(c.GetTransparency(), 100); }},
        {{{u"ScaleX", u"0.05"}}, [](CxSkinStatic2& c) { EXPECT_EQ(c.GetScaleX(), 1.0); }},
        {{{u"ScaleY", u"25"}}, [](CxSkinStatic2& c) { EXPECT_EQ(c.GetScaleY(), 10.0); }},
        {{{u"SkewAngleX", u"90"}}, [](CxSkinStatic2& c) { EXPECT_EQ(c.shearX, 1.0); }},
        {{{u"SkewAngleY", u"-30"}},
         [](CxSkinStatic2& c) { EXPECT_DOUBLE_EQ(c.shearY, -30.0 / 45); }},
        {{{u"SkewAngleX", u"12.9"}},
         [](CxSkinStatic2& c) { EXPECT_DOUBLE_EQ(c.shearX, 12.0 / 45); }},
        {{{u"RotateAngle", u"400"}},
         [](CxSkinStatic2& c) { EXPECT_EQ(c.GetRotateAngle(), 360.0); }},
        {{{u"FontSize", u"0.5"}}, [](CxSkinStatic2& c) { EXPECT_EQ(c.GetFontSize(), 1.0); }},
        {{{u"FontSize", u"250"}}, [](CxSkinStatic2& c) { EXPECT_EQ(c.GetFontSize(), 100.0); }},
        {{{u"FontWeight", u"Bold"}, {u"FontItalic", u"True"}},
         [](CxSkinStatic2& c) { EXPECT_EQ(c.fontStyle, 3); }},
        {{{u"FontWeight", u"Bold"}, {u"FontItalic", u"True"}, {u"FontWeight", u"Heavy"}},
         [](CxSkinStatic2& c) { EXPECT_EQ(c.fontStyle, 2); }},
        {{{u"FontUnderline", u"True"}, {u"FontUnit", u"point"}, {u"FontUnit", u"em"}},
         [](CxSkinStatic2& c) {
             // The style is a set of bits: bold 1, italic 2, underline 4. Bold with italic above
             // gives 3, and an unknown weight takes the bold bit away again, leaving 2.
             EXPECT_EQ(c.fontStyle, 4);
             EXPECT_EQ(c.fontUnit, 3);
         }},
        {{{u"Text.HorizontalAlignment", u"Right"},
          {u"Text.HorizontalAlignment", u"Center"},
          {u"Text.VerticalAlignment", u"Top"}},
         [](CxSkinStatic2& c) {
             EXPECT_EQ(c.GetTextHAlign(), 2);
             EXPECT_EQ(c.GetTextVAlign(), 0);
         }},
        {{{u"Width", u"40"}, {u"Width", u"-5"}, {u"Height", u"abc"}},
         [](CxSkinStatic2& c) {
             // A negative width does not replace the 40 set before it, and text that is no number
             // leaves the height at 0.
             EXPECT_EQ(c.GetWidth(), 40);
             EXPECT_EQ(c.GetHeight(), 0);
         }},
        {{{u"Text", u"ml_Play"}},
         [](CxSkinStatic2& c) {
             // A text found in the shell's language table is replaced by its translation and the
             // control is marked as localized; a plain text like Pause is kept and leaves the mark
             // at 0.
             EXPECT_EQ(c.GetText(), u"Play");
             EXPECT_EQ(c.localize, 1);
         }},
        {{{u"Text", u"Pause"}},
         [](CxSkinStatic2& c) {
             EXPECT_EQ(c.GetText(), u"Pause");
             EXPECT_EQ(c.localize, 0);
         }},
        {{{u"Tooltip", u"ml_Play"}, {u"Tag", u"-1"}},
         [](CxSkinStatic2& c) {
             EXPECT_EQ(c.GetTooltip(), u"Play");
             EXPECT_EQ(c.GetTag(), u"-1");
         }},
        {{{u"TransformOrigin", u"0.2,2"}, {u"TransformOrigin", u"0.7"}},
         [](CxSkinStatic2& c) {
             // The first value sets both coordinates, with the 2 clamped to 1.0. The second has
             // one number instead of two and is ignored as a whole, so 0.2 stays.
             EXPECT_EQ(c.transformOriginX, 0.2);
             EXPECT_EQ(c.transformOriginY, 1.0);
         }},
        {{{u"Background", u"#80FF0000"}},
         [](CxSkinStatic2& c) {
             // The eight digits are read with alpha first, so 80 is the opacity and FF the red
             // part.
             EXPECT_EQ(c.GetBackColor(), 0x80FF0000u);
             EXPECT_EQ(c.hasBackColor, 1);
         }},
        {{{u"Background", u"Red"}, {u"Background", u"Transparent"}, {u"Foreground", u"red"}},
         [](CxSkinStatic2& c) {
             // Transparent takes away the background colour set just before it. Colour names
             // depend on case: after the lower-case word the foreground is opaque white, not red.
             EXPECT_EQ(c.hasBackColor, 0);
             EXPECT_EQ(c.GetForeColor(), 0xFFFFFFFFu);
         }},
        {{{u"Visibility", u"Hidden"}, {u"Freeze", u"True"}},
         [](CxSkinStatic2& c) {
             EXPECT_EQ(c.visible, 0);
             EXPECT_EQ(c.IsFrozen(), 1);
         }},
        {{{u"Cursor", u"Hand"}, {u"Cursor", u"Hnad"}},
         [](CxSkinStatic2& c) { EXPECT_EQ(c.GetCursorHandle(), CxSkinCtrl::SharedArrowCursor()); }},
    };
    // A new element for each case keeps settings from leaking into the next. Each Set must return
    // 1, bad values included, because the names are known.
    for (const Case& c : cases) {
        Made<CZmlStatic> made;
        for (const Setting& s : c.settings)
            EXPECT_EQ(made.Set(s.name, s.value), 1) << zml_test::U8(s.name);
        c.check(*made.As<CxSkinStatic2>());
    }
    // An empty value is not applied.
    Made<CZmlStatic> made;
    // An empty value gives 0 even though the name is known, which sets it apart from a bad value.
    EXPECT_EQ(made.Set(u"Text", u""), 0);
    // Starts from 7 so that a size left unwritten by GetSize would show. The element's own record
    // of its width must ignore the -5 as the control does, and stay at 30.
    int32_t w = 7, h = 7;
    made.Set(u"Width", u"30");
    made.Set(u"Width", u"-5");
    made.element->GetSize(w, h);
    EXPECT_EQ(w, 30);
}

// Every name of an element's vocabulary is taken (a misspelt table entry would not be), and
// a name of another element's vocabulary is not.
TEST_F(ZmlElements, EachElementTakesItsWholeVocabularyAndNoOther) {
    // Both spellings of the tooltip name, with a small and a capital t, are part of the
    // vocabulary.
    const std::vector<const char16_t*> common = {u"Name",
                                                 u"Left",
                                                 u"Top",
                                                 u"Width",
                                                 u"Height",
                                                 u"Text",
                                                 u"Cursor",
                                                 u"Foreground",
                                                 u"Foreground.Disabled",
                                                 u"FontFamily",
                                                 u"FontSize",
                                                 u"FontWeight",
                                                 u"FontItalic",
                                                 u"FontUnderline",
                                                 u"FontUnit",
                                                 u"Text.HorizontalAlignment",
                                                 u"Text.VerticalAlignment",
                                                 u"Tooltip",
                                                 u"ToolTip",
                                                 u"Tag",
                                                 u"Visibility",
                                                 u"Opacity",
                                                 u"TransformOrigin",
                                                 u"RotateAngle",
                                                 u"ScaleX",
                                                 u"ScaleY",
                                                 u"SkewAngleX",
                                                 u"SkewAngleY",
                                                 u"Background",
                                                 u"Freeze"};
    // Shared by the four button kinds. The names are matched whole: Image.Normal is known to them,
    // while Image.Uncheck.Normal needs a check box or radio button.
    const std::vector<const char16_t*> button = {u"Image.Normal",
                                                 u"Image.MouseOver",
                                                 u"Image.Selected",
                                                 u"Image.MouseDown",
                                                 u"Image.Disable",
                                                 u"Image.Content.Normal",
                                                 u"Image.Content.MouseDown",
                                                 u"Image.Content.MouseOver",
                                                 u"Image.Content.Selected",
                                                 u"Tooltip.Check",
                                                 u"Foreground.Selected",
                                                 u"Foreground.MouseOver",
                                                 u"Foreground.MouseDown",
                                                 u"TextPosition",
                                                 u"TextLighting.MouseOver",
                                                 u"TextLighting.MouseDown",
                                                 u"TextOffsetX",
                                                 u"TextOffsetY"};
    // Added to the button names for check boxes and radio buttons; plain and repeat buttons must
    // refuse these.
    const std::vector<const char16_t*> check = {u"Image.Uncheck.Normal", u"Image.Uncheck.MouseOver",
                                                u"Image.Check.Normal", u"Image.Check.MouseOver"};
    const std::vector<const char16_t*> radio = {u"GroupName", u"RepeatClick"};
    const std::vector<const char16_t*> slider = {u"Orientation",
                                                 u"Type",
                                                 u"Image.Bar.Normal",
                                                 u"Image.Bar.Disable",
                                                 u"Image.Bar.Color",
                                                 u"Image.Bar.Color.Disable",
                                                 u"Image.Thumb.Normal",
                                                 u"Image.Thumb.MouseDown",
                                                 u"Image.Thumb.MouseOver",
                                                 u"Image.Thumb.Disable",
                                                 u"Minimum",
                                                 u"Maximum",
                                                 u"SmallChange",
                                                 u"Pos",
                                                 u"Tooltip.Show",
                                                 u"Ticks",
                                                 u"ThumbOffsetX",
                                                 u"ThumbOffsetY"};
    // Besides its text settings the box has its own background image names, which differ from the
    // Image names of the buttons.
    const std::vector<const char16_t*> text = {u"BackgroundImage.Disable",
                                               u"BackgroundImage",
                                               u"ClearText",
                                               u"Password",
                                               u"IsNumberOnly",
                                               u"IsNatural",
                                               u"IsReadOnly",
                                               u"MaxLength",
                                               u"InputHintText",
                                               u"SelectedBackColor",
                                               u"CaretColor",
                                               u"Margin"};
    // TextLighting here and TextLighting.MouseOver among the button names are different
    // attributes, so the image element takes the first and must refuse the second.
    const std::vector<const char16_t*> image = {u"Source",     u"Stretch",          u"TextWrapping",
                                                u"BorderLine", u"BorderLineColor",  u"TextLighting",
                                                u"TextHtml",   u"AntiAliasDrawing", u"MouseMove"};
    // Type is also a slider name, so the slider list cannot serve as a list of names that a shape
    // refuses.
    const std::vector<const char16_t*> shape = {
        u"Type",          u"Fill", u"Solid.Color", u"Gradient.StartPoint", u"Gradient.EndPoint",
        u"Gradient.Stops"};
    // TextOffsetX and TextOffsetY are shared with the buttons and carry no Item prefix here. The
    // Tab row therefore cannot list the button names among those it refuses.
    const std::vector<const char16_t*> tab = {u"TabType",
                                              u"Image.Background",
                                              u"Item.Image.Uncheck.Normal",
                                              u"Item.Image.Uncheck.MouseOver",
                                              u"Item.Image.Check.Normal",
                                              u"Item.Image.Check.MouseOver",
                                              u"Item.Foreground.Selected",
                                              u"Item.Foreground.MouseOver",
                                              u"Item.Foreground.MouseDown",
                                              u"Item.TextPosition",
                                              u"TextOffsetX",
                                              u"TextOffsetY"};
    // Not const, because the object names built below are added to the two written out here.
    std::vector<const char16_t*> room = {u"Image.Bg", u"Image.Bg.Disable"};
    // Static, because room stores bare pointers into these strings: they must outlive the loop
    // that uses them, and the vector must not change after the pointers are taken.
    static const std::vector<std::u16string> kObjectNames = [] {
        std::vector<std::u16string> names;
        for (const char16_t* object :
             {u"Head", u"C", u"L", u"Lb", u"Ls", u"R", u"Rb", u"Rs", u"Sw"}) {
            // Three names for each of the nine objects make 27, which with the two background
            // names gives room 29 entries.
            names.push_back(u"Image." + std::u16string(object));
            names.push_back(u"Image." + std::u16string(object) + u".Disable");
            names.push_back(u"Tooltip." + std::u16string(object));
        }
        return names;
    }();
    for (const std::u16string& name : kObjectNames)
        room.push_back(name.c_str());
    using Names = std::vector<std::vector<const char16_t*>>;
    // One element kind with the lists it must take and the lists it must refuse. A list may stand
    // under notTaken only if it shares no name with those under taken, or the row contradicts
    // itself.
    struct Row {
        const char* tag;
        IZmlObject* (*make)();
        Names taken;
        Names notTaken;
    };
    const Row rows[] = {
        {"Button", MakeElement<CZmlButton>, {common, button}, {check, radio, text}},
        {"CheckBox", MakeElement<CZmlCheckbox>, {common, button, check}, {radio}},
        {"RadioButton", MakeElement<CZmlRadioButton>, {common, button, check, radio}, {slider}},
        {"RepeatButton", MakeElement<CZmlRepeatButton>, {common, button}, {check, radio}},
        {"Slider", MakeElement<CZmlSlider>, {common, slider}, {button, text}},
        {"TextBox", MakeElement<CZmlTextbox>, {common, text}, {button, image}},
        {"Image", MakeElement<CZmlStatic>, {common, image}, {button, shape}},
        {"Shape", MakeElement<CZmlShape>, {common, shape}, {button, image}},
        {"Tab", MakeElement<CZmlTab>, {common, tab}, {check, radio, room}},
        {"PanelVS", MakeElement<CZmlPanelVS>, {common, room}, {button, tab}},
    };
    // One element per row takes its whole vocabulary in turn, so the settings pile up on the same
    // control; only the return values are checked.
    for (const Row& row : rows) {
        IZmlObject* element = row.make();
        for (const auto& names : row.taken)
            for (const char16_t* name : names)
                EXPECT_EQ(element->SetAttribute(name, u"0"), 1)
                    << row.tag << " " << zml_test::U8(name);
        for (const auto& names : row.notTaken) {
            for (const char16_t* name : names) {
                EXPECT_EQ(element->SetAttribute(name, u"0"), 0)
                    << row.tag << " " << zml_test::U8(name);
            }
        }
        element->Release();
    }
}

TEST_F(ZmlElements, ButtonFamilyWordsAndImages) {
    Made<CZmlCheckbox> box;
    EXPECT_EQ(box.Set(u"Image.Normal", u"a.png"), 1);
    // The image width read back from the control shows that the file was really loaded, not just
    // that the name was known.
    EXPECT_EQ(box.As<CxSkinCheckbox>()->GetNormalImageSize().cx, 16);
    // A missing image is reported, and the attribute still counts as taken.
    EXPECT_EQ(box.Set(u"Image.Check.Normal", u"absent.png"), 1);
    // A path that climbs out of the skin folder behaves like the missing file above: the attribute
    // is still taken.
    EXPECT_EQ(box.Set(u"Image.Uncheck.MouseOver", u"..\\a.png"), 1);

    Made<CZmlRadioButton> radio;
    radio.Set(u"GroupName", u"Mode");
    radio.Set(u"RepeatClick", u"true");
    EXPECT_EQ(radio.As<CxSkinRadioButton>()->GetGroupName(), u"Mode");
    // The word must be True with a capital; the lower-case form is accepted as an attribute but
    // leaves the flag at 0.
    EXPECT_EQ(radio.As<CxSkinRadioButton>()->repeatClick, 0);
    radio.Set(u"RepeatClick", u"True");
    EXPECT_EQ(radio.As<CxSkinRadioButton>()->repeatClick, 1);
    // Problems outside a build go nowhere; inside one they are reported (controller tests).
    EXPECT_TRUE(controller->GetDiagnostics().empty());
}

TEST_F(ZmlElements, SliderScalesRangeAndPositionByTheStepsDecimalsWhenCreated) {
    // The expected numbers are those the control holds after scaling; dividing by scale gives back
    // the values of the markup.
    struct Case {
        std::vector<Setting> settings;
        int min, max, step;
        float pos;
        unsigned scale;
    };
    // The decimals of SmallChange set the scale. With 0.1 it is 10, so the maximum 10 becomes 100
    // and the position 2.5 becomes 25. With 1.25 it is 100, and the position 9 becomes 900 and is
    // clamped to the maximum of 100. The position -3 is raised to the minimum of 0. SmallChange
    // comes after the range in the first case and before it in the second, so the order of the
    // attributes must not matter.
    const Case cases[] = {
        {{{u"Minimum", u"0"}, {u"Maximum", u"10"}, {u"SmallChange", u"0.1"}, {u"Pos", u"2.5"}},
         0,
         100,
         1,
         25.0f,
         10},
        {{{u"SmallChange", u"1.25"}, {u"Minimum", u"-1"}, {u"Maximum", u"1"}, {u"Pos", u"9"}},
         -100,
         100,
         125,
         100.0f,
         100},
        {{{u"SmallChange", u"2"}, {u"Maximum", u"50"}, {u"Pos", u"-3"}}, 0, 50, 2, 0.0f, 1},
        // Too many decimals, or a range the decimals would carry past 32 bits: whole numbers.
        {{{u"SmallChange", u"0.0000001"}, {u"Maximum", u"5"}}, 0, 5, 0, 0.0f, 1},
        {{{u"SmallChange", u"0.01"}, {u"Maximum", u"2000000000"}}, 0, 2000000000, 1, 0.0f, 1},
    };
    for (const Case& c : cases) {
        const std::string page =
            "<Canvas><Slider Name=\"S\" Width=\"100\" Height=\"20\" Image.Bar.Normal=\"bar.png\" "
            "Image.Thumb.Normal=\"thumb.png\"/></Canvas>";
        CxSkinCtrl* built = Build(page);
        ASSERT_NE(built, nullptr);
        // Takes the page out of the root before deleting it, so that the root keeps no pointer to
        // a dead child and the next Build starts from an empty root.
        root->RemoveChild(built);
        // The children are destroyed as a separate step before the page itself is deleted.
        built->DestroyChildren();
        delete built;
        // The same slider again, with the case's attributes after its images.
        std::string attributes;
        for (const Setting& s : c.settings)
            attributes += " " + zml_test::U8(s.name) + "=\"" + zml_test::U8(s.value) + "\"";
        // The whole page is built and not just the element, because the scaling waits until the
        // slider is created with its attributes complete.
        CxSkinCtrl* again = Build(
            "<Canvas><Slider Name=\"S\" Width=\"100\" Height=\"20\" Image.Bar.Normal=\"bar.png\" "
            "Image.Thumb.Normal=\"thumb.png\"" +
            attributes + "/></Canvas>");
        auto* slider = Find<CxSkinSlider>(again, u"S");
        ASSERT_NE(slider, nullptr);
        EXPECT_EQ(slider->GetMin(), c.min) << attributes;
        EXPECT_EQ(slider->GetMax(), c.max) << attributes;
        EXPECT_EQ(slider->GetSmallChange(), c.step) << attributes;
        EXPECT_EQ(slider->GetPos(), c.pos) << attributes;
        EXPECT_EQ(slider->GetValueScale(), c.scale) << attributes;
        root->RemoveChild(again);
        again->DestroyChildren();
        delete again;
    }
    // Counts over ten builds, two for each of the five cases. Four cases had a position clamped or
    // lost their scale, so not each correction is reported.
    EXPECT_EQ(controller->GetDiagnostics().size(), 2u);
}

TEST_F(ZmlElements, TextBoxStaticAndShapeAttributes) {
    Made<CZmlTextbox> box;
    auto* t = box.As<CxSkinTextBox>();
    box.Set(u"IsNumberOnly", u"True");
    box.Set(u"MaxLength", u"4");
    // A text with one bad character is refused as a whole, not cut down to 12, so the box stays
    // empty.
    t->SetText(u"12a", false);
    EXPECT_EQ(t->GetText(), u"");
    // The decimal point counts as part of a number.
    t->SetText(u"1.5", false);
    EXPECT_EQ(t->GetText(), u"1.5");
    box.Set(u"IsNumberOnly", u"yes");  // taken, changes nothing
    t->SetText(u"x", false);
    // The letter is still refused, which proves that the word yes did not switch the number check
    // off.
    EXPECT_EQ(t->GetText(), u"1.5");
    EXPECT_EQ(t->GetMaxLength(), 4);

    Made<CZmlStatic> image;
    auto* s = image.As<CxSkinStatic2>();
    // The word is matched by case: the capital form leaves the flags at 0 and only the lower-case
    // one sets them.
    image.Set(u"TextWrapping", u"Wrap");
    EXPECT_EQ(s->GetFormatFlags(), 0);
    image.Set(u"TextWrapping", u"wrap");
    EXPECT_EQ(s->GetFormatFlags(), 0x1000);
    image.Set(u"BorderLine", u"1,2,3,4");
    // Three widths instead of four make the value unusable. Nothing of it is applied, so the first
    // side stays 1 and the last stays 4.
    image.Set(u"BorderLine", u"1,1,1");
    EXPECT_EQ(s->GetBorderLines()[0], 1);
    EXPECT_EQ(s->GetBorderLines()[3], 4);
    image.Set(u"Stretch", u"UniformToFill");
    image.Set(u"Stretch", u"Fill");
    EXPECT_EQ(s->imageStretchMode, 3);
    image.Set(u"TextHtml", u"True");
    image.Set(u"AntiAliasDrawing", u"no");
    image.Set(u"TextLighting", u"2");
    EXPECT_EQ(s->markupText, 1);
    EXPECT_EQ(s->antialias, 0);
    EXPECT_EQ(s->textLighting, 2);
    image.Set(u"Source", u"a.png");
    // The image is loaded while the attribute is set, so it can be read back without building a
    // page.
    EXPECT_NE(s->GetContentImage(), nullptr);

    Made<CZmlShape> shape;
    auto* sh = shape.As<CxSkinShape>();
    shape.Set(u"Width", u"100");
    shape.Set(u"Height", u"50");
    // The points are fractions of the shape's size: 0.5 of the width 100 gives 50, and 1 of the
    // height 50 gives 50 as well.
    shape.Set(u"Gradient.StartPoint", u"0.5,1");
    // Neither end point is usable: the first lacks its second number and the other is not finite.
    // The end therefore stays at 0.
    shape.Set(u"Gradient.EndPoint", u"0.25");
    shape.Set(u"Gradient.EndPoint", u"inf,1");
    EXPECT_EQ(sh->GetGradientStart().x, 50);
    EXPECT_EQ(sh->GetGradientStart().y, 50);
    EXPECT_EQ(sh->GetGradientEnd().x, 0);
    // Of five stops two remain. The second one at 0.5 is dropped because that offset is taken, 1
    // has no colour, and nan is no offset. Index 1 being blue shows that the first of two equal
    // offsets wins.
    shape.Set(u"Gradient.Stops", u"0,Red;0.5,Blue;0.5,Lime;1;nan,Red");
    ASSERT_EQ(sh->GetStops().size(), 2u);
    EXPECT_EQ(sh->GetStops()[1].color, 0xFF0000FFu);
}

TEST_F(ZmlElements, ControlsReportToTheHandlerOfThePageByName) {
    // Registers a handler for the page named Volume; the Canvas below has to carry the same name
    // to get it.
    shell->pages["Volume"] = 1;
    CxSkinCtrl* page = Build(
        "<Canvas Name=\"Volume\"><Panel>"
        "<Button Name=\"BtnMute\"/><CheckBox Name=\"ChkLoud\"/>"
        "</Panel></Canvas>");
    ASSERT_NE(page, nullptr);
    // Both buttons sit in a panel without a name or handler of its own, so their clicks have to
    // reach the handler of the page around it.
    Find<CxSkinButton2>(page, u"BtnMute")->FireClick();
    Find<CxSkinButton2>(page, u"ChkLoud")->FireClick();
    // Looks at the end of the log because building the page has already written entries; the click
    // fired last is at the back and the earlier one just before it.
    EXPECT_EQ(shell->log.back(), "Volume.click:ChkLoud");
    EXPECT_EQ(shell->log[shell->log.size() - 2], "Volume.click:BtnMute");
}

}  // namespace
