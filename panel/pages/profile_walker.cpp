/*
 * Carries settings between profile trees and the audio driver in both directions, and tells
 * whether a stored profile equals what the device holds now. Walk keeps the attributes of the
 * current Endpoint and hands each Property either to the driver or to a record's entries.
 * BuildPropertyMap has to run before it, because integer or float is looked up there. After a
 * Collect walk, AddMissingSwitches completes the record, which EntriesMatchDevice then compares
 * with driver reads. CreateProfileRoot goes the other way, from driver reads to a saved tree.
 * CheckProfileTree belongs before CheckProfileFitsDevice, which looks at neither values nor
 * unknown property names.
 */
#include "panel/pages/profile_walker.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "panel/markup/profile_control.h"
#include "panel/pages/main_dialog.h"
#include "panel/shell/driver_instance.h"
#include "panel/shell/shared_name_tables.h"
#include "panel/skin/skin_utilities.h"
#include "platform/common/printf_engine.h"
#include "platform/common/utf.h"
#include "platform/win32/wide_string.h"
#include "platform/win32user/winuser.h"

namespace {

// A record filed under this same key could not be told apart from "nothing matches" in the result
// of FindMatchingProfile.
const char16_t kNoProfile[] = u"P_UD";

// The rows a written profile never holds: the volumes, mutes and balances belong to the moment,
// not to a profile.
const char16_t* const kNeverWritten[] = {u"VolumeControl", u"AAVolumeControl", u"MuteControl",
                                         u"AAMuteControl", u"__Balance",       u"__FrontBalance",
                                         u"__RearBalance", u"__CWBalance",     u"__SideBalance"};

// True when the driver returns 0. The value is zeroed first, so the caller never sees an
// uninitialised number after a failed read. Callers pass store 1 when applying or writing a
// profile and 0 when matching one.
bool ReadInteger(IDriverInstance* driver, int32_t type, const std::u16string& name, int store,
                 int32_t* value) {
    *value = 0;
    // The driver takes the address of a pointer to the buffer, not the buffer itself, hence the
    // extra local.
    void* place = value;
    return driver->GetProperty(type, name, &place, PropertyValue_Integer0, 4, nullptr, 0, 0, store,
                               0) == 0;
}

// A null channel means a read without a parameter: pointer, kind and size then all go out as null
// or 0 together. With a channel, the driver gets its number as a 4-byte integer.
bool ReadFloat(IDriverInstance* driver, int32_t type, const std::u16string& name,
               const int32_t* channel, int store, float* value) {
    *value = 0;
    void* place = value;
    int32_t parameter = channel ? *channel : 0;
    void* parameterPlace = &parameter;
    return driver->GetProperty(type, name, &place, PropertyValue_Float, 4,
                               channel ? &parameterPlace : nullptr,
                               channel ? PropertyValue_Integer : 0, channel ? 4 : 0, store, 0) == 0;
}

// Narrowed to float so that the stored text and the device's value are compared at the same
// precision.
float FloatOf(const std::u16string& text) {
    return static_cast<float>(ParseDouble(text));
}

// The endpoint type of a key "<endpoint>.<property>" and the property after the first ".".
void SplitKey(IDriverInstance* driver, const std::u16string& key, int32_t* type,
              std::u16string* property) {
    *type = driver->EndpointTypeFromPrefix(key);
    // "Speakers.Enable_EQ_GFX" gives "Enable_EQ_GFX". The first "." decides, so an endpoint name
    // must not hold one itself. A key without a ".", or beginning with one, comes back whole.
    const size_t dot = key.find(u'.');
    *property = dot == std::u16string::npos || dot == 0 ? key : key.substr(dot + 1);
}

// A whole decimal number, an optional sign and digits only (as a profile writes them).
bool ParseWholeInteger(const std::u16string& text, double* value) {
    // At most 12 characters, so _wtoi64 below cannot overflow and the double holds the number
    // exactly.
    if (text.empty() || text.size() > 12)
        return false;
    size_t i = text[0] == u'-' || text[0] == u'+' ? 1 : 0;
    // A sign alone, "-" or "+", is no number.
    if (i == text.size())
        return false;
    for (size_t j = i; j < text.size(); ++j)
        if (text[j] < u'0' || text[j] > u'9')
            return false;
    *value = double(_wtoi64(text.c_str()));
    return true;
}

// The text must be used up to its last character: "1.5" passes, "1.5x" stops at the x and fails.
// "inf" and "nan" are read by strtod but turned away by isfinite.
bool ParseWholeFloat(const std::u16string& text, double* value) {
    if (text.empty() || text.size() > 40)
        return false;
    const std::string bytes = plat::Utf16ToUtf8(text);
    char* end = nullptr;
    // strtod sets errno on a range error such as "1e999" but never clears it, so an older error
    // would otherwise fail a good number.
    errno = 0;
    const double parsed = std::strtod(bytes.c_str(), &end);
    if (end != bytes.c_str() + bytes.size() || errno != 0 || !std::isfinite(parsed))
        return false;
    *value = parsed;
    return true;
}

ProfileCheck Fault(ProfileFault fault, const std::u16string& detail) {
    return ProfileCheck{fault, detail};
}

// The text starts empty, so an attribute that the call leaves untouched reads as empty; the
// callers rely on this instead of a return code.
std::u16string Attribute(IXmlObject* element, const char16_t* name) {
    std::u16string value;
    element->GetAttributeValue(name, value);
    return value;
}

// Name, else UIName, of a Property element.
std::u16string PropertyNameOf(IXmlObject* property) {
    // Written files carry both attributes with one of them empty, so an empty Name has to count as
    // an absent one.
    const std::u16string name = Attribute(property, u"Name");
    return name.empty() ? Attribute(property, u"UIName") : name;
}

}  // namespace

// The record holds one reference to its tree and gives it up here. Copying is deleted because two
// records would release the same reference twice.
ProfileRecord::~ProfileRecord() {
    if (root != nullptr)
        root->Release();
}

// emplace does not replace an existing key, so for a repeated name the first row stands, the same
// choice FindPropertyRow makes. The map holds copies of the rows.
void CProfileWalker::BuildPropertyMap() {
    propertyMap.clear();
    for (const ProfilePropertyRow& row : ProfilePropertyTable())
        propertyMap.emplace(row.name, row);
}

// Looks in propertyMap and not in the table, so with the map empty every name counts as an
// integer: ApplyProperty would then send a float stored as "2.5" as 2.
int32_t CProfileWalker::GetPropertyValueKind(const std::u16string& name) const {
    const auto found = propertyMap.find(name);
    return found == propertyMap.end() ? 0 : found->second.valueKind;
}

// Walk leaves the last endpoint's attributes in place when it ends. Clear them before reusing the
// walker, or a Property outside any Endpoint would go to the endpoint of the previous walk.
void CProfileWalker::ClearAttributes() {
    for (std::u16string& s : propertyAttributes)
        s.clear();
    for (std::u16string& s : endpointAttributes)
        s.clear();
}

int32_t CProfileWalker::CurrentEndpointType() const {
    const int32_t type = ProfileEndpointType(endpointAttributes[EndpointName].c_str(),
                                             endpointAttributes[DataFlow].c_str());
    // An unknown pair lands on type 0 instead of being skipped. CheckProfileTree rejects such a
    // pair, so a tree that passed it does not get here with one.
    return type < 0 ? 0 : type;
}

std::u16string CProfileWalker::PropertyName() const {
    return propertyAttributes[Name].empty() ? propertyAttributes[UIName] : propertyAttributes[Name];
}

// The endpoint attributes are members and outlive the recursion: set at an Endpoint, they still
// hold when the walk reaches the Property elements two levels down, until the next Endpoint
// replaces them.
void CProfileWalker::Walk(IXmlObject* element, Mode mode, ProfileRecord* record) {
    if (element == nullptr)
        return;
    const int32_t count = element->GetChildCount();
    for (int32_t i = 0; i < count; ++i) {
        IXmlObject* child = element->GetChild(i);
        const std::u16string childName = child->GetName();
        const bool endpoint = childName == u"Endpoint";
        const bool property = childName == u"Property";
        // Without this an Endpoint lacking DataFlow would inherit the one of the Endpoint before
        // it and resolve to the wrong type.
        if (endpoint) {
            for (std::u16string& s : endpointAttributes)
                s.clear();
            for (std::u16string& s : propertyAttributes)
                s.clear();
        }
        const int32_t attributes = child->GetAttributeCount();
        std::u16string name, value;
        for (int32_t a = 0; a < attributes; ++a) {
            child->GetAttribute(a, name, value);
            if (endpoint) {
                // Matched by name, so the order in the file does not matter and unknown attributes
                // are ignored. The index found is also the enum value, so name arrays and enums
                // must keep the same order.
                for (int e = 0; e < 2; ++e)
                    if (name == EndpointAttributeNames[e])
                        endpointAttributes[e] = value;
            } else if (property) {
                for (int p = 0; p < 6; ++p)
                    if (name == PropertyAttributeNames[p])
                        propertyAttributes[p] = value;
            }
        }
        // Only after the attribute loop, since the name, value and channel may come in any order.
        if (property) {
            if (mode == Collect && record != nullptr)
                CollectProperty(*record);
            else if (mode == Apply)
                ApplyProperty();
        }
        // Cleared once the Property has been used, so that a following one without a Value or Args
        // does not take over this one's.
        for (std::u16string& s : propertyAttributes)
            s.clear();
        // ApoEffect elements get no handling of their own; they are only passed through here to
        // reach their Property children.
        if (child->GetChildCount() > 0)
            Walk(child, mode, record);
    }
}

void CProfileWalker::CollectProperty(ProfileRecord& record) {
    // Keyed by the name the property goes by (Name, else UIName), so that a value written
    // under UIName alone is not stored under an empty name.
    const std::u16string name = PropertyName();
    // Rows without RowFlag_Compared leave no entry at all; they are applied to the device but
    // never matched against it.
    const int row = FindPropertyRow(name);
    if (row < 0 || !(ProfilePropertyTable()[size_t(row)].flags & RowFlag_Compared))
        return;
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr)
        return;
    const int32_t type = CurrentEndpointType();
    const std::u16string endpointName = driver->EndpointNameFromType(type);
    const std::u16string key = endpointName + u"." + name;
    // emplace keeps an existing entry, so the old one is removed first: when a file names a
    // property twice on one endpoint, the last value wins.
    record.entries.erase(key);
    ProfileEntry entry;
    entry.valueKind = GetPropertyValueKind(name);
    entry.valueText = propertyAttributes[Value];
    entry.endpointType = type;
    // Decided from the entries collected so far. A switch has to come before the properties it
    // governs; if it is met later, this entry stays marked as compared.
    entry.compared = IsEntryCompared(record, endpointName, name);
    record.entries.emplace(key, entry);
}

void CProfileWalker::ApplyProperty() {
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr)
        return;
    const int32_t type = CurrentEndpointType();
    const std::u16string name = PropertyName();
    // Each setting is read first and written only when it differs, and a failed read leads to a
    // write. Short values take the integer path too.
    if (GetPropertyValueKind(name) != ProfileValue_Float) {
        const int32_t v = _wtoi(propertyAttributes[Value].c_str());
        int32_t current = 0;
        if (ReadInteger(driver, type, name, 1, &current) && current == v)
            return;
        // This property needs a parameter with the write: 0 for a capture endpoint, 1 for any
        // other.
        if (name == u"DefaultDeviceControl") {
            // A capture endpoint is made the default of recording, any other of playback.
            const bool capture = type == 2 || type == 3 || type == 8 || type == 10 || type == 1004;
            const int32_t parameter = capture ? 0 : 1;
            driver->SetProperty(type, name, &v, PropertyValue_Integer0, 4, &parameter,
                                PropertyValue_Integer, 4, 0);
            // Posted, not sent, so the walk goes on without waiting for the window to handle it.
            if (defaultDeviceWindow != nullptr)
                PostMessageW(defaultDeviceWindow, kMsgDefaultDeviceChanged, 0, 0);
        } else {
            driver->SetProperty(type, name, &v, PropertyValue_Integer0, 4, nullptr, 0, 0, 0);
        }
        return;
    }
    const float f = FloatOf(propertyAttributes[Value]);
    float current = 0;
    if (name == u"VolumeControl" || name == u"AAVolumeControl") {
        // Volumes are kept per channel, with the channel number in Args; an empty Args gives
        // channel 0.
        const int32_t channel = _wtoi(propertyAttributes[Args].c_str());
        if (!ReadFloat(driver, type, name, &channel, 1, &current) ||
            !IsNearlyEqual(current, f, 0.05f))
            driver->SetProperty(type, name, &f, PropertyValue_Float, 4, &channel,
                                PropertyValue_Integer, 4, 0);
        return;
    }
    // The 0.05 tolerance keeps small rounding differences between the stored text and the device's
    // float from causing a write.
    if (ReadFloat(driver, type, name, nullptr, 1, &current) && IsNearlyEqual(current, f, 0.05f))
        return;
    driver->SetProperty(type, name, &f, PropertyValue_Float, 4, nullptr, 0, 0, 0);
}

bool IsEntryCompared(const ProfileRecord& record, const std::u16string& endpointName,
                     const std::u16string& propertyName) {
    const int row = FindPropertyRow(propertyName);
    // A name without a row, or a row without a parent switch, depends on nothing and is therefore
    // compared.
    if (row < 0)
        return true;
    const ProfilePropertyRow& r = ProfilePropertyTable()[size_t(row)];
    if (r.parentSwitch.empty())
        return true;
    if (!(r.flags & RowFlag_Compared))
        return false;
    // For a row governed by Enable_EQ_GFX on Speakers, the key is "Speakers.Enable_EQ_GFX": the
    // stored text "0" leaves the row out, "1" or no entry keeps it in. The text is tested, not a
    // parsed number.
    const auto found = record.entries.find(endpointName + u"." + r.parentSwitch);
    return found == record.entries.end() || found->second.valueText != u"0";
}

void AddMissingSwitches(const CProfileWalker& walker, ProfileRecord& record) {
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr)
        return;
    // Counted before the loop adds anything. With record.entries.size() tested inside, the first
    // added entry would end the "no entries at all" case for the remaining switches.
    const size_t collected = record.entries.size();
    for (const ProfilePropertyRow& row : ProfilePropertyTable()) {
        if (!(row.flags & RowFlag_Switch))
            continue;
        ForEachEndpointKind(row, [&](int32_t type) {
            const std::u16string endpoint = driver->EndpointNameFromType(type);
            const std::u16string key = endpoint + u"." + row.name;
            // Switches already collected keep their value. Entries collected earlier also keep
            // their compared mark, even when their switch is only added here as "0".
            if ((driver->IsFeatureSupported(endpoint + row.feature) || collected == 0) &&
                record.entries.count(key) == 0) {
                ProfileEntry entry;
                entry.valueKind = walker.GetPropertyValueKind(row.name);
                entry.valueText = u"0";
                entry.endpointType = type;
                entry.compared = true;
                record.entries.emplace(key, entry);
            }
        });
    }
}

// Features are not checked and results are ignored, so switches the device lacks are tried as
// well. An Apply walk touches only what the profile mentions, so a switch missing there stays on
// unless this has run.
void ResetAllSwitches() {
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr)
        return;
    const int32_t off = 0;
    for (const ProfilePropertyRow& row : ProfilePropertyTable()) {
        if (!(row.flags & RowFlag_Switch))
            continue;
        ForEachEndpointKind(row, [&](int32_t type) {
            driver->SetProperty(type, row.name, &off, PropertyValue_Integer0, 4, nullptr, 0, 0, 0);
        });
    }
}

// Stops at the first difference. Without a driver, or with no compared entry, there is nothing to
// differ and the answer is true.
bool EntriesMatchDevice(const ProfileRecord& record) {
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr)
        return true;
    for (const auto& [key, entry] : record.entries) {
        if (!entry.compared)
            continue;
        int32_t type = 0;
        std::u16string property;
        SplitKey(driver, key, &type, &property);
        if (entry.valueKind == ProfileValue_Float) {
            float value = 0;
            // Floats use the same 0.05 tolerance as ApplyProperty, so a value it left unwritten as
            // near enough is judged alike here.
            if (ReadFloat(driver, type, property, nullptr, 0, &value) &&
                !IsNearlyEqual(value, FloatOf(entry.valueText), 0.05f))
                return false;
            continue;
        }
        int32_t value = 0;
        const int32_t stored = _wtoi(entry.valueText.c_str());
        if (ReadInteger(driver, type, property, 0, &value)) {
            if (value != stored)
                return false;
        } else {
            // A switch that cannot be read is taken as off: stored 1 breaks the match, stored 0
            // does not. Other properties that cannot be read are passed over.
            const int row = FindPropertyRow(property);
            if (row >= 0 && (ProfilePropertyTable()[size_t(row)].flags & RowFlag_Switch) &&
                stored == 1)
                return false;
        }
    }
    return true;
}

bool ProfileMatchesDevice(const ProfileRecord* record) {
    if (record == nullptr || !record->shown || !record->applicable)
        return false;
    return EntriesMatchDevice(*record);
}

std::u16string FindMatchingProfile(const ProfileRecords& records) {
    for (const auto& [name, record] : records)
        if (ProfileMatchesDevice(record.get()))
            return name;
    return kNoProfile;
}

// True for an empty set. Without a driver every shown, applicable record matches, so one such
// record is enough for false.
bool NoListedProfileMatches(const ProfileRecords& records) {
    for (const auto& [name, record] : records)
        if (ProfileMatchesDevice(record.get()))
            return false;
    return true;
}

namespace {

// The ApoEffect of the row's feature under the endpoint element, made on first use; null when
// the row does not exist on that endpoint kind or the feature is not supported there.
IXmlObject* GetApoEffectElement(IDriverInstance* driver, IXmlObject* endpoint, int32_t type,
                                const ProfilePropertyRow& row,
                                std::map<std::u16string, IXmlObject*>& created) {
    if (!(row.endpointMask & MaskBitFromEndpointType(type)))
        return nullptr;
    const std::u16string apoName = ApoEndpointNameOfType(type) + row.feature;
    if (!driver->IsFeatureSupported(apoName))
        return nullptr;
    // Rows of the same feature share one ApoEffect. The key begins with the endpoint name, which
    // lets one map serve all endpoints.
    if (const auto found = created.find(apoName); found != created.end())
        return found->second;
    IXmlObject* apo = CreateProfileObject(u"ApoEffect");
    if (apo == nullptr)
        return nullptr;
    apo->Init(u"ApoEffect", endpoint);
    apo->SetAttribute(u"Name", apoName);
    // From here the element is reached through the tree; the map only borrows the pointer and
    // releases nothing.
    endpoint->AddChild(apo);
    created[apoName] = apo;
    return apo;
}

void WriteProfileProperties(IDriverInstance* driver, int32_t type, IXmlObject* apo,
                            const ProfilePropertyRow& row) {
    IXmlObject* property = CreateProfileObject(u"Property");
    if (property == nullptr)
        return;
    property->Init(u"Property", apo);
    std::u16string values[6];
    int32_t value = 0;
    const bool read = ReadInteger(driver, type, row.name, 1, &value);
    // The flag picks the attribute, and the other one stays empty, which is what the Name, else
    // UIName lookup expects on reading.
    values[(row.flags & RowFlag_NamedAttribute) ? CProfileWalker::Name : CProfileWalker::UIName] =
        row.name;
    values[CProfileWalker::Value] = plat::FormatWide(u"%ld", long(value));
    // The element has not joined the tree yet, so releasing the root would not reach it; it has to
    // be released here.
    if (!read) {
        property->Release();
        return;
    }
    // All six are written, including the empty ones, so every Property has the same set of
    // attributes.
    for (int i = 0; i < 6; ++i)
        property->SetAttribute(PropertyAttributeNames[i], values[i]);
    apo->AddChild(property);
}

void WriteProfileEndpoints(IDriverInstance* driver, IXmlObject* root) {
    std::map<std::u16string, IXmlObject*> created;
    std::vector<int32_t> types;
    driver->GetEndpointTypes(types);
    for (int32_t type : types) {
        std::u16string name, flow;
        for (const ProfileEndpointRow& row : ProfileEndpointTable)
            if (row.endpointType == type) {
                name = row.name;
                flow = row.dataFlow;
                break;
            }
        // Only state 1 is written, while CheckProfileFitsDevice turns away only state 0. A profile
        // may thus name an endpoint that is present but would not be written now.
        if (driver->GetEndpointState(driver->EndpointNameFromType(type)) != 1)
            continue;
        IXmlObject* endpoint = CreateProfileObject(u"Endpoint");
        if (endpoint == nullptr)
            continue;
        endpoint->Init(u"Endpoint", root);
        endpoint->SetAttribute(EndpointAttributeNames[0], name);
        endpoint->SetAttribute(EndpointAttributeNames[1], flow);
        root->AddChild(endpoint);
        for (const ProfilePropertyRow& row : ProfilePropertyTable()) {
            bool skipped = false;
            for (const char16_t* never : kNeverWritten)
                skipped = skipped || row.name == never;
            // Called for the skipped rows too, so a supported feature whose rows are all in
            // kNeverWritten still gets an empty ApoEffect.
            IXmlObject* apo = GetApoEffectElement(driver, endpoint, type, row, created);
            if (apo != nullptr && !skipped)
                WriteProfileProperties(driver, type, apo, row);
        }
    }
}

}  // namespace

bool CreateProfileRoot(IProfileControllerListener* listener, const std::u16string& path) {
    IDriverInstance* driver = GetDriverInstance();
    CProfileControl* control = GetProfileControl();
    if (driver == nullptr || control == nullptr)
        return false;
    // The listener must be in place before Save. It stays set on the control afterwards, also when
    // a later step fails.
    control->SetListener(listener);
    IXmlObject* root = CreateProfileObject(u"Profile");
    if (root == nullptr)
        return false;
    root->Init(u"Profile", nullptr);
    root->SetAttribute(u"Name", u"UserDefine");
    WriteProfileEndpoints(driver, root);
    const bool saved = control->Save(path, root);
    // Drops the reference taken at creation, whether or not the save worked; root must not be used
    // after this.
    root->Release();
    return saved;
}

// Returns the first fault in document order. The levels are strict, Profile, Endpoint, ApoEffect,
// Property, whereas Walk would act on a Property at any depth.
ProfileCheck CheckProfileTree(IXmlObject* root) {
    if (root == nullptr || root->GetName() != u"Profile")
        return Fault(ProfileFault::Unreadable, root ? root->GetName() : u"");
    for (int32_t e = 0; e < root->GetChildCount(); ++e) {
        IXmlObject* endpoint = root->GetChild(e);
        if (endpoint->GetName() != u"Endpoint")
            return Fault(ProfileFault::UnknownVocabulary, endpoint->GetName());
        const std::u16string endpointName = Attribute(endpoint, u"Name");
        const int32_t type =
            ProfileEndpointType(endpointName.c_str(), Attribute(endpoint, u"DataFlow").c_str());
        if (type < 0)
            return Fault(ProfileFault::UnknownVocabulary,
                         endpointName + u" " + Attribute(endpoint, u"DataFlow"));
        for (int32_t a = 0; a < endpoint->GetChildCount(); ++a) {
            IXmlObject* apo = endpoint->GetChild(a);
            if (apo->GetName() != u"ApoEffect")
                return Fault(ProfileFault::UnknownVocabulary, apo->GetName());
            for (int32_t p = 0; p < apo->GetChildCount(); ++p) {
                IXmlObject* property = apo->GetChild(p);
                // A Property must be a leaf, because Walk descends into the children of any
                // element and would apply a nested Property as well.
                if (property->GetName() != u"Property" || property->GetChildCount() != 0)
                    return Fault(ProfileFault::UnknownVocabulary, property->GetName());
                const std::u16string name = PropertyNameOf(property);
                const int row = FindPropertyRow(name);
                // The row must exist on this kind of endpoint, not just in the table. A Property
                // with neither Name nor UIName fails here too, since an empty name is never found.
                if (row < 0 || !(ProfilePropertyTable()[size_t(row)].endpointMask &
                                 MaskBitFromEndpointType(type)))
                    return Fault(ProfileFault::UnknownVocabulary, endpointName + u": " + name);
                const ProfilePropertyRow& r = ProfilePropertyTable()[size_t(row)];
                const std::u16string text = Attribute(property, u"Value");
                double value = 0;
                const bool parsed = r.valueKind == ProfileValue_Float
                                        ? ParseWholeFloat(text, &value)
                                        : ParseWholeInteger(text, &value);
                // Both limits are allowed values. With a range of 0 to 1, "1" passes, "2" parses
                // but is above the maximum, and "on" does not parse; the last two give the same
                // fault.
                if (!parsed || value < r.minimum || value > r.maximum)
                    return Fault(ProfileFault::OutOfRange, name + u"=" + text);
            }
        }
    }
    return {};
}

ProfileCheck CheckProfileFitsDevice(IXmlObject* root) {
    IDriverInstance* driver = GetDriverInstance();
    // Without a driver nothing can be confirmed, so the profile counts as made for another device.
    if (driver == nullptr || root == nullptr)
        return Fault(ProfileFault::OtherDevice, u"");
    for (int32_t e = 0; e < root->GetChildCount(); ++e) {
        IXmlObject* endpoint = root->GetChild(e);
        const int32_t type = ProfileEndpointType(Attribute(endpoint, u"Name").c_str(),
                                                 Attribute(endpoint, u"DataFlow").c_str());
        const std::u16string endpointName = driver->EndpointNameFromType(type);
        if (type < 0 || driver->GetEndpointState(endpointName) == 0)
            return Fault(ProfileFault::OtherDevice, Attribute(endpoint, u"Name"));
        for (int32_t a = 0; a < endpoint->GetChildCount(); ++a) {
            IXmlObject* apo = endpoint->GetChild(a);
            for (int32_t p = 0; p < apo->GetChildCount(); ++p) {
                const std::u16string name = PropertyNameOf(apo->GetChild(p));
                const int row = FindPropertyRow(name);
                // Unknown names are left to CheckProfileTree, which reports them as a vocabulary
                // fault.
                if (row < 0)
                    continue;
                // The feature comes from the property's row, not from the ApoEffect's Name
                // attribute, so a wrong Name there does not affect the result.
                const std::u16string feature =
                    ApoEndpointNameOfType(type) + ProfilePropertyTable()[size_t(row)].feature;
                if (!driver->IsFeatureSupported(feature))
                    return Fault(ProfileFault::OtherDevice, feature);
            }
        }
    }
    return {};
}
