/*
 * Turns the attributes of a speaker room element into calls on the room control. A name goes first
 * to the common attributes, then to a table with the two background pictures, and last to a parser
 * that splits names such as "Image.Lb.Disable" into a kind, an object and a state. The object part
 * becomes an index that the room's setters take. The room pointer is null until CreateControl has
 * run, and the object attributes are not taken before that.
 */
#include "panel/markup/zml_panel_vs.h"

#include "panel/markup/zml_values.h"
#include "panel/skin/virtual_speaker.h"

namespace {

using zml::Attribute;
using Name = const std::u16string&;
using Value = const std::u16string&;

// The objects' names in attribute names, by object number: the eight speakers, then the head.
constexpr const char16_t* kObjects[CPanelVirtualSpeaker::kObjectCount] = {
    u"C", u"L", u"Lb", u"Ls", u"R", u"Rb", u"Rs", u"Sw", u"Head"};

// The index into kObjects doubles as the object number handed to the room, so the order of that
// table must match the room's numbering. The match is exact and case-sensitive: "Lb" gives 2, "lb"
// gives -1.
int ObjectNumber(const std::u16string& abbreviation) {
    for (int i = 0; i < CPanelVirtualSpeaker::kObjectCount; ++i) {
        if (abbreviation == kObjects[i])
            return i;
    }
    return -1;
}

bool StartsWith(const std::u16string& text, const std::u16string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

const Attribute<CPanelVirtualSpeaker> kRoom[] = {
    ZML_IMAGE(u"Image.Bg", CPanelVirtualSpeaker, SetBarNormalSkin),
    ZML_IMAGE(u"Image.Bg.Disable", CPanelVirtualSpeaker, SetBarDisableSkin),
};

// "Image.<object>", "Image.<object>.Disable" and "Tooltip.<object>"; false for other names.
bool SetObjectAttribute(CPanelVirtualSpeaker& room, Name name, Value value) {
    static const std::u16string kImage = u"Image.";
    static const std::u16string kTooltip = u"Tooltip.";
    static const std::u16string kDisable = u".Disable";
    if (StartsWith(name, kTooltip)) {
        const int object = ObjectNumber(name.substr(kTooltip.size()));
        if (object < 0)
            return false;
        room.SetSpeakerTooltip(object, zml::Localize(value));
        return true;
    }
    if (!StartsWith(name, kImage))
        return false;
    std::u16string rest = name.substr(kImage.size());
    // The size test comes first because the subtraction is unsigned and would wrap on a shorter
    // name. For "Image.Lb.Disable" the rest is "Lb.Disable"; cutting the 8 characters of
    // ".Disable" leaves "Lb".
    const bool disabled =
        rest.size() > kDisable.size() &&
        rest.compare(rest.size() - kDisable.size(), kDisable.size(), kDisable) == 0;
    if (disabled)
        rest.resize(rest.size() - kDisable.size());
    const int object = ObjectNumber(rest);
    if (object < 0)
        return false;
    // The room loads the pictures only when it is made, and then leaves out what fails
    // without a word; the skin's author hears of it here.
    zml::WithImage(name, value, [&](const std::u16string& path) {
        zml::ImageLoads(name, value, path);
        if (disabled)
            room.SetSpeakerDisableImage(object, path);
        else
            room.SetSpeakerImage(object, path);
    });
    // The answer says that the name was recognised, whatever became of the picture.
    return true;
}

}  // namespace

int CZmlPanelVS::SetAttribute(const std::u16string& name, const std::u16string& value) {
    const int taken =
        zml::ApplyAfter(CZmlObject::SetAttribute(name, value), kRoom, room, name, value);
    // An object attribute with an empty value is left untaken and keeps the answer 0.
    if (taken != 0 || room == nullptr || value.empty())
        return taken;
    return SetObjectAttribute(*room, name, value) ? 1 : 0;
}

void CZmlPanelVS::CreateControl() {
    room = new CPanelVirtualSpeaker;
    Wrap(room, true);
}
