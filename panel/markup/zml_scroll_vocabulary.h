// The scroll-bar vocabulary that every scrolling list element shares (the list box, the combo
// box's drop list, the item-panel and group lists): the bar's background, its thumb in three
// states and the two arrow buttons in four. Each list control offers the same three setters.
#pragma once

#include <string>

#include "panel/markup/zml_values.h"

namespace zml {

#define ZML_SCROLL_THUMB(attribute, state)                                                      \
    {                                                                                           \
        attribute, [](Control& c, const std::u16string& n, const std::u16string& v) {           \
            WithImage(n, v,                                                                     \
                      [&](const std::u16string& path) { c.SetScrollThumbImage(path, state); }); \
        }                                                                                       \
    }
#define ZML_SCROLL_BUTTON(attribute, top, state)                                      \
    {                                                                                 \
        attribute, [](Control& c, const std::u16string& n, const std::u16string& v) { \
            WithImage(n, v, [&](const std::u16string& path) {                         \
                c.SetScrollButtonImage(path, top, state);                             \
            });                                                                       \
        }                                                                             \
    }

template <class Control>
struct ScrollVocabulary {
    static inline const Attribute<Control> table[] = {
        ZML_IMAGE(u"Scroll.Image.Background", Control, SetScrollBackgroundImage),
        ZML_SCROLL_THUMB(u"Scroll.Image.Thumb.Normal", 0),
        ZML_SCROLL_THUMB(u"Scroll.Image.Thumb.MouseOver", 1),
        ZML_SCROLL_THUMB(u"Scroll.Image.Thumb.Selected", 2),
        ZML_SCROLL_BUTTON(u"ScrollButton.Top.Image.Normal", 1, 0),
        ZML_SCROLL_BUTTON(u"ScrollButton.Top.Image.MouseOver", 1, 1),
        ZML_SCROLL_BUTTON(u"ScrollButton.Top.Image.Selected", 1, 2),
        ZML_SCROLL_BUTTON(u"ScrollButton.Top.Image.Disable", 1, 3),
        ZML_SCROLL_BUTTON(u"ScrollButton.Bottom.Image.Normal", 0, 0),
        ZML_SCROLL_BUTTON(u"ScrollButton.Bottom.Image.MouseOver", 0, 1),
        ZML_SCROLL_BUTTON(u"ScrollButton.Bottom.Image.Selected", 0, 2),
        ZML_SCROLL_BUTTON(u"ScrollButton.Bottom.Image.Disable", 0, 3),
    };
};

#undef ZML_SCROLL_THUMB
#undef ZML_SCROLL_BUTTON

// Applies the first of the tables that has the name (it counts as taken); -1 when none has it.
template <class Control, class Table, class... Tables>
int ApplyFirst(Control& control, const std::u16string& name, const std::u16string& value,
               const Table& table, const Tables&... others) {
    const int taken = Apply(table, control, name, value);
    if constexpr (sizeof...(Tables) == 0)
        return taken;
    else
        return taken >= 0 ? taken : ApplyFirst(control, name, value, others...);
}

}  // namespace zml
