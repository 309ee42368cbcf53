// How markup elements read attribute values. Skins are user-editable, so every value is read
// defensively: numbers that would reach the controls' geometry arithmetic are bounded, numbers
// that are not finite are refused, image paths stay inside the skin folder, and an exception a
// control raises for a value becomes a reported problem. Each refusal is reported with the
// element's place (zml_diagnostics.h) and changes nothing.
#pragma once

#include <cstddef>
#include <string>

#include "panel/markup/zml_diagnostics.h"
#include "panel/skin/skin_exception.h"
#include "panel/skin/skin_types.h"
#include "platform/win32/windef.h"

namespace zml {

// Coordinates and sizes beyond this are refused: controls add and scale them in 32 bits.
constexpr int kMaxCoordinate = 32767;

// Decimal text: leading blanks and one sign, up to the first other character; no digits give 0.
int ReadInt(const std::u16string& value);
// ReadInt held to +-kMaxCoordinate; false, reported, outside it.
bool ReadCoordinate(const std::u16string& name, const std::u16string& value, int& out);
// ParseDouble; false, reported, when the number is not finite.
bool ReadFinite(const std::u16string& name, const std::u16string& value, double& out);
// Four coordinates as ParseRect reads them; false, reported, when one is out of range.
bool ReadRect(const std::u16string& name, const std::u16string& value, RECT& out);
ARGB ReadColor(const std::u16string& value);
// The value through the language table when it is an "ml_" key.
std::u16string Localize(const std::u16string& value);
// The image path in the skin folder; "Null" names no image (empty). False, reported, for a
// path that leads out of the skin folder.
bool ResolveImage(const std::u16string& name, const std::u16string& value, std::u16string& out);
// Whether the resolved image loads (through the image cache); an empty path names no image and
// counts as loading. Reported when it does not.
bool ImageLoads(const std::u16string& name, const std::u16string& value,
                const std::u16string& path);
// A button text position: 1 "IN", 2 "LEFT", 3 "RIGHT"; 0 for any other word.
int TextPosition(const std::u16string& value);
// 100 - 100 x opacity, the opacity held to 0..1 (not a number counts as 0), truncated.
int TransparencyFromOpacity(double opacity);
// Truncated toward zero and held to 1..100 (not a number gives 1).
int FontHeight(double value);

void ReportBadValue(const std::u16string& name, const std::u16string& value, const char16_t* why);

// Runs a control operation; an exception the control raises for the value is reported and the
// attribute still counts as taken.
template <class Operation>
int Guarded(const std::u16string& name, Operation operation) {
    try {
        operation();
    } catch (CxSkinControlsException* e) {
        ReportZmlProblem(u"\"" + name + u"\": " + e->message);
        delete e;
    }
    return 1;
}

// One attribute of an element class's own table, applied to its control.
template <class Control>
struct Attribute {
    const char16_t* name;
    void (*apply)(Control& control, const std::u16string& name, const std::u16string& value);
};

// Applies the table's attribute of that name (it counts as taken); -1 when the table has none.
template <class Table, class Control>
int Apply(const Table& table, Control& control, const std::u16string& name,
          const std::u16string& value) {
    for (const Attribute<Control>& attribute : table) {
        if (name == attribute.name)
            return Guarded(name, [&] { attribute.apply(control, name, value); });
    }
    return -1;
}

// How the element classes that offer a name to the class above them first answer: what that
// class took, else 0 without a control or a value, else their own table's answer (0 when the
// table has no such name).
template <class Table, class Control>
int ApplyAfter(int takenAbove, const Table& table, Control* control, const std::u16string& name,
               const std::u16string& value) {
    if (takenAbove != 0)
        return takenAbove;
    if (control == nullptr || value.empty())
        return 0;
    const int taken = Apply(table, *control, name, value);
    return taken < 0 ? 0 : taken;
}

// The setter with the resolved image path, unless the path leads out of the skin folder.
template <class Setter>
void WithImage(const std::u16string& name, const std::u16string& value, Setter set) {
    std::u16string path;
    if (ResolveImage(name, value, path))
        set(path);
}

// The setter with the coordinate, unless it is out of range.
template <class Setter>
void WithCoordinate(const std::u16string& name, const std::u16string& value, Setter set) {
    int v;
    if (ReadCoordinate(name, value, v))
        set(v);
}

}  // namespace zml

// A table entry whose value is an image path handed to the control's setter.
#define ZML_IMAGE(attribute, Control, call)                                           \
    {                                                                                 \
        attribute, [](Control& c, const std::u16string& n, const std::u16string& v) { \
            zml::WithImage(n, v, [&](const std::u16string& path) { c.call(path); });  \
        }                                                                             \
    }

// A table entry for an image that the control keeps by its path and loads only later, where a
// failure would go unnoticed or leave something half made: one that cannot be loaded is
// reported now and not handed over.
#define ZML_LOADED_IMAGE(attribute, Control, call)                                    \
    {                                                                                 \
        attribute, [](Control& c, const std::u16string& n, const std::u16string& v) { \
            zml::WithImage(n, v, [&](const std::u16string& path) {                    \
                if (zml::ImageLoads(n, v, path))                                      \
                    c.call(path);                                                     \
            });                                                                       \
        }                                                                             \
    }

// A table entry whose value is a coordinate or size handed to the control's setter.
#define ZML_COORDINATE(attribute, Control, call)                                      \
    {                                                                                 \
        attribute, [](Control& c, const std::u16string& n, const std::u16string& v) { \
            zml::WithCoordinate(n, v, [&](int x) { c.call(x); });                     \
        }                                                                             \
    }
