// Profiles against the device: a loaded profile's stored entries, the walk over a profile tree
// that either applies each Property to the device or collects it into entries, the rules by which
// a profile is compared with the device, and the writer that makes a profile of the device's
// present settings. Also the checks that keep a damaged profile file, or one made for another
// headset, out of the list.
//
// Profile files (UTF-8 XML through the profile controller):
//   <Profile Name="UserDefine">
//     <Endpoint Name="Speakers" DataFlow="Out">            one per active endpoint
//       <ApoEffect Name="SpeakerEQ">                        one per supported feature
//         <Property Name="Enable_EQ_GFX" Value="1" UIName="" ValueType="" Args="" ArgsType="" />
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "panel/pages/profile_table.h"
#include "platform/win32/windef.h"

struct IXmlObject;
struct IProfileControllerListener;

// One stored property of a loaded profile, keyed "<endpoint name>.<property name>".
struct ProfileEntry {
    int32_t valueKind = ProfileValue_Integer;
    std::u16string valueText;
    int32_t endpointType = 0;
    // Takes part in matching.
    bool compared = true;
};

// One loaded profile.
struct ProfileRecord {
    ProfileRecord() = default;
    explicit ProfileRecord(IXmlObject* tree) : root(tree) {}
    ~ProfileRecord();
    ProfileRecord(const ProfileRecord&) = delete;
    ProfileRecord& operator=(const ProfileRecord&) = delete;

    // The parsed tree; owned.
    IXmlObject* root = nullptr;
    std::map<std::u16string, ProfileEntry> entries;
    // Usable on the present device.
    int32_t applicable = 1;
    // Its list item is visible.
    int32_t shown = 1;
    // The file it was read from, for telling the user about it.
    std::u16string path;
};

using ProfileRecords = std::map<std::u16string, std::unique_ptr<ProfileRecord>>;

// The state of one walk over a profile tree: the attributes of the Endpoint and the Property
// being visited, and the table's rows by name.
class CProfileWalker {
public:
    enum Mode { Apply = 0, Collect = 2 };
    // Indexes of propertyAttributes and endpointAttributes.
    enum PropertyAttribute { Name, Value, UIName, ValueType, Args, ArgsType };
    enum EndpointAttribute { EndpointName, DataFlow };

    // Every row of the table by name; the unnamed rows share the empty key.
    void BuildPropertyMap();
    void ClearPropertyMap() { propertyMap.clear(); }
    // The row's value kind, 0 (integer) for a name without a row.
    int32_t GetPropertyValueKind(const std::u16string& name) const;
    void ClearAttributes();

    // Depth first over the element's children: each Property is applied to the device (Apply)
    // or stored in the record (Collect).
    void Walk(IXmlObject* element, Mode mode, ProfileRecord* record);
    // The EndpointType of the Endpoint being walked; 0 for a pair the table does not know.
    int32_t CurrentEndpointType() const;

    std::u16string propertyAttributes[6];
    std::u16string endpointAttributes[2];
    std::map<std::u16string, ProfilePropertyRow> propertyMap;
    // Told with the default-device message when a profile makes an endpoint the default; none
    // when null.
    HWND defaultDeviceWindow = nullptr;

private:
    void CollectProperty(ProfileRecord& record);
    void ApplyProperty();
    // The property's name: Name, else UIName.
    std::u16string PropertyName() const;
};

// Whether the entry of the property on that endpoint takes part in matching: a value whose
// switch the record stores as "0" does not.
bool IsEntryCompared(const ProfileRecord& record, const std::u16string& endpointName,
                     const std::u16string& propertyName);
// Adds a "0" entry for every switch of a supported feature the record does not mention (for
// every switch of every endpoint kind when it has no entries at all): a profile that does not
// mention a switch requires it off.
void AddMissingSwitches(const CProfileWalker& walker, ProfileRecord& record);
// Writes every switch of the table 0 on every endpoint kind of its row.
void ResetAllSwitches();

// The record's compared entries against the device: a value the device reads differently
// breaks the match; a failed read counts as a match, except for a switch stored as 1.
bool EntriesMatchDevice(const ProfileRecord& record);
// False for a missing record or one not shown or not applicable; else EntriesMatchDevice.
bool ProfileMatchesDevice(const ProfileRecord* record);
// The first record in name order that is shown, applicable and equal to the device; "P_UD"
// when none is.
std::u16string FindMatchingProfile(const ProfileRecords& records);
// No shown, applicable record equals the device.
bool NoListedProfileMatches(const ProfileRecords& records);

// Writes a profile of the device's present settings to the path (one Endpoint per active
// endpoint, one ApoEffect per supported feature, one Property per readable row; volumes, mutes
// and balances never). The listener is set on the profile controller first. False when the
// file could not be written.
bool CreateProfileRoot(IProfileControllerListener* listener, const std::u16string& path);

// What keeps a profile file out of the list.
enum class ProfileFault {
    None,
    // Not a profile: the file cannot be read as XML, or its root is not a Profile.
    Unreadable,
    // An element, an endpoint or a property the profile vocabulary does not have.
    UnknownVocabulary,
    // A value that is not a number of the property's kind, or outside what the device takes.
    OutOfRange,
    // An endpoint the present headset does not have, or a feature it does not offer.
    OtherDevice,
};
struct ProfileCheck {
    ProfileFault fault = ProfileFault::None;
    // What was found, e.g. "EQ_Slider3=99"; empty when nothing was.
    std::u16string detail;
};
// The tree against the profile vocabulary and the table's ranges.
ProfileCheck CheckProfileTree(IXmlObject* root);
// The tree against the present device (its endpoints and their features).
ProfileCheck CheckProfileFitsDevice(IXmlObject* root);
