/*
 * Keeps a fixed set of named switches per endpoint type in memory and mirrors them to an XML file.
 * `groups` is the working copy: AccessVirtualProperty finds a record there, and a write changes
 * its text, copies everything into `backup` and saves at once. Saving reads `backup`, not
 * `groups`, so BuildBackupProfile has to run after a change and before SaveProfileXml. Loading
 * goes through a listener: LoadProfileXml registers this object and starts the load,
 * OnProfileLoaded merges what it accepts into `groups`, and `loadedValidBackup` carries its
 * verdict back.
 */
#include "panel/shell/device_info_setting.h"

#include <cstring>

#include "panel/shell/shared_name_tables.h"
#include "panel/skin/skin_utilities.h"
#include "platform/win32/debug_output.h"
#include "platform/win32/file_api.h"

namespace {

// The record is filled by position, so the value goes in before the UI name although the
// parameters come the other way round. Both are text, so a swap would compile unnoticed.
PropertyRecord MakeRecord(const char16_t* uiName, const char16_t* value) {
    return PropertyRecord{u"", value, uiName, u"System.Boolean", u"", u""};
}

std::vector<PropertyRecord> Records(std::initializer_list<const char16_t*> names,
                                    const char16_t* value) {
    std::vector<PropertyRecord> records;
    for (const char16_t* name : names)
        records.push_back(MakeRecord(name, value));
    return records;
}

// All four modes start at "0", so none of them is set until a backup or a write says otherwise.
std::vector<PropertyRecord> RotationRecords() {
    return Records(
        {RotationModeNames[0], RotationModeNames[1], RotationModeNames[2], RotationModeNames[3]},
        u"0");
}

std::vector<PropertyRecord> OnePair() {
    return Records({u"__Balance"}, u"1");
}

// The order matters: FindRecord takes the first record for "__Balance" and the second for
// "__AABalance" without looking at the stored names.
std::vector<PropertyRecord> TwoPairs() {
    return Records({u"__Balance", u"__AABalance"}, u"1");
}

// The number of records in a group decides how FindRecord searches it, and it knows only one, two
// and four; a group of three would never be found. A type may own two groups, as 1, 4 and 7 do.
// The group names are the keys by which OnProfileLoaded matches a saved file, so renaming one
// makes its earlier saved values go unread.
std::vector<PropertyGroup> DefaultGroups() {
    return {
        {1, u"SpeakerVolume",
         Records({SpeakerBalanceNames[0], SpeakerBalanceNames[1], SpeakerBalanceNames[2],
                  SpeakerBalanceNames[3]},
                 u"1")},
        {1, u"VirtualSpeaker", RotationRecords()},
        {4, u"SPDIFOutVolume", OnePair()},
        {4, u"SPDIFOutVirtual", RotationRecords()},
        {2, u"MicInVolume", TwoPairs()},
        {3, u"LineInVolume", TwoPairs()},
        {1004, u"SPDIFInVolume", OnePair()},
        {7, u"HeadphoneVolume", OnePair()},
        {7, u"HeadphoneVirtual", RotationRecords()},
        {8, u"StereoMixVolume", OnePair()},
        {9, u"HDMIVolume", OnePair()},
        {10, u"DesktopMicVolume", TwoPairs()},
    };
}

// The switches hold numbers ("1", or "0.000000" after a float write); anything else in a backup
// file is not a value we wrote and is left out.
bool IsNumberText(const std::u16string& value) {
    // Accepts an optional leading minus, digits and at most one point. "-1" and "0.000000" pass;
    // "1e5", "1.2.3" and a lone "-" do not, the last because at least one digit is required.
    if (value.empty() || value.size() > 24)
        return false;
    size_t i = value[0] == u'-' ? 1 : 0;
    bool digits = false, point = false;
    for (; i < value.size(); ++i) {
        if (value[i] >= u'0' && value[i] <= u'9')
            digits = true;
        else if (value[i] == u'.' && !point)
            point = true;
        else
            return false;
    }
    return digits;
}

void Trace(const std::u16string& text) {
    OutputDebugStringW((u"Profile.xml: " + text + u"\n").c_str());
}

}  // namespace

CDeviceInfoSetting::CDeviceInfoSetting(const std::u16string& dataFolder)
    : dataFolder(dataFolder), groups(DefaultGroups()) {
    // Needed before the first save: when no file can be loaded, LoadOrCreateBackup saves `backup`
    // without building it again.
    BuildBackupProfile();
}

CDeviceInfoSetting::~CDeviceInfoSetting() = default;

void CDeviceInfoSetting::LoadOrCreateBackup() {
    // A first start finds no backup yet, which is normal and needs no word; a file that is there
    // but cannot be used is worth one.
    const bool present = PathFileExistsW(BackupPath().c_str()) != FALSE;
    if (!LoadProfileXml()) {
        if (present)
            Trace(u"unreadable; written again from the current values");
        // This may write a mix of defaults and values just read, because a single bad value makes
        // the load count as failed while the good ones stay in `groups` and `backup`.
        SaveProfileXml();
    }
}

std::u16string CDeviceInfoSetting::BackupPath() const {
    // The two parts are joined as they are, so the data folder must end with a separator.
    return FormatString(u"%s%s", dataFolder.c_str(), u"Profile.xml");
}

// Searches every group of the type, going on to the next when one has no match: for type 7,
// "__Balance" is found in the first group and a rotation mode name in the second. The pointer
// leads into `groups`, whose vectors keep their size after construction, so a write through it
// changes the working copy.
PropertyRecord* CDeviceInfoSetting::FindRecord(int32_t endpointType, const std::u16string& name) {
    for (PropertyGroup& group : groups) {
        if (group.endpointType != endpointType)
            continue;
        std::vector<PropertyRecord>& records = group.records;
        if (records.size() == 1 && name == u"__Balance")
            return &records[0];
        if (records.size() == 2 && (name == u"__Balance" || name == u"__AABalance"))
            return &records[name == u"__Balance" ? 0 : 1];
        if (records.size() == 4)
            for (PropertyRecord& record : records)
                if (record.UIName == name)
                    return &record;
    }
    return nullptr;
}

int CDeviceInfoSetting::AccessVirtualProperty(int32_t endpointType, const std::u16string& name,
                                              void* buffer, int valueType, int valueSize, int write,
                                              size_t bufferBytes) {
    if (buffer == nullptr)
        return -1;
    PropertyRecord* record = FindRecord(endpointType, name);
    if (record == nullptr)
        return -1;
    // Types 0 and 1 are read as a 32-bit integer and type 2 as a float, so for these the buffer
    // must hold at least four bytes. Anything else is taken as UTF-16 text.
    if (write) {
        std::u16string text;
        if (valueType == 0 || valueType == 1) {
            int32_t number = 0;
            std::memcpy(&number, buffer, sizeof(number));
            text = FormatString(u"%d", number);
        } else if (valueType == 2) {
            float number = 0;
            std::memcpy(&number, buffer, sizeof(number));
            // The text form depends on the type written: an integer 1 is kept as "1", a float 1 as
            // "1.000000". Code that compares the text must expect both.
            text = FormatString(u"%f", double(number));
        } else {
            const char16_t* wide = static_cast<const char16_t*>(buffer);
            size_t length = 0;
            // Stops at a zero or at the end of the buffer, so the text needs no terminator.
            while (length < bufferBytes / 2 && wide[length] != 0)
                ++length;
            text.assign(wide, length);
        }
        record->Value = text;
        BuildBackupProfile();
        SaveProfileXml();
        // Success here means that the record was changed; the outcome of the save is not part of
        // the result.
        return 0;
    }
    // Room for one character is held back so that the zero of the cleared buffer still ends the
    // text: 16 bytes take at most 7 characters. `bufferBytes` must be at least 2. Longer values
    // are cut without an error.
    const size_t bytes = std::min(record->Value.size() * 2, bufferBytes - 2);
    std::memcpy(buffer, record->Value.data(), bytes);
    return 0;
}

// Rebuilds the snapshot from nothing, one endpoint per table row with copies of the groups of that
// type. A row without groups still gives an empty endpoint, and a group whose type has no row is
// not saved.
void CDeviceInfoSetting::BuildBackupProfile() {
    backup.clear();
    profileName = u"Backup";
    for (const ProfileEndpointRow& row : ProfileEndpointTable) {
        BackupEndpoint endpoint{row.name, row.dataFlow, {}};
        for (const PropertyGroup& group : groups)
            if (group.endpointType == row.endpointType)
                endpoint.groups.push_back(group);
        backup.push_back(std::move(endpoint));
    }
}

namespace {

// A new element added to its parent (or the root when the parent is null); null when it cannot
// be made, and then its subtree is skipped.
IXmlObject* NewElement(IProfileController* controller, const char16_t* name, IXmlObject* parent) {
    IXmlObject* element = controller->CreateProfileObject(name);
    if (element == nullptr)
        return nullptr;
    element->Init(name, parent);
    return element;
}

}  // namespace

int CDeviceInfoSetting::SaveProfileXml() {
    CProfileControl* controller = GetProfileControl();
    if (controller == nullptr)
        return 0;
    controller->SetListener(this);
    IXmlObject* root = NewElement(controller, u"Profile", nullptr);
    if (root == nullptr)
        return 0;
    root->SetAttribute(u"Name", profileName);
    for (const BackupEndpoint& endpoint : backup) {
        IXmlObject* endpointElement = NewElement(controller, u"Endpoint", root);
        if (endpointElement == nullptr)
            continue;
        endpointElement->SetAttribute(EndpointAttributeNames[0], endpoint.name);
        endpointElement->SetAttribute(EndpointAttributeNames[1], endpoint.dataFlow);
        // NewElement only hands the parent to Init; linking the element into the parent's children
        // is this separate call, repeated at each level.
        root->AddChild(endpointElement);
        for (const PropertyGroup& group : endpoint.groups) {
            IXmlObject* groupElement = NewElement(controller, u"ApoEffect", endpointElement);
            if (groupElement == nullptr)
                continue;
            groupElement->SetAttribute(u"Name", group.name);
            endpointElement->AddChild(groupElement);
            for (const PropertyRecord& record : group.records) {
                IXmlObject* property = NewElement(controller, u"Property", groupElement);
                if (property == nullptr)
                    continue;
                // The order must match PropertyAttributeNames entry by entry, since the loop pairs
                // the two by index.
                const std::u16string* fields[] = {&record.Name,   &record.Value,
                                                  &record.UIName, &record.ValueType,
                                                  &record.Args,   &record.ArgsType};
                for (size_t i = 0; i < std::size(fields); ++i)
                    property->SetAttribute(PropertyAttributeNames[i], *fields[i]);
                groupElement->AddChild(property);
            }
        }
    }
    // Written beside the file and then moved over it, so a failed or interrupted write never
    // leaves a truncated backup behind.
    const std::u16string path = BackupPath();
    const std::u16string temporary = path + u".tmp";
    bool saved = controller->Save(temporary, root);
    root->Release();
    if (saved)
        saved = MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
    if (!saved) {
        // Reached when either the write or the move failed, so no temporary file is left beside
        // the old backup.
        DeleteFileW(temporary.c_str());
        Trace(u"could not be written");
    }
    return saved ? 1 : 0;
}

bool CDeviceInfoSetting::LoadProfileXml() {
    CProfileControl* controller = GetProfileControl();
    if (controller == nullptr)
        return false;
    controller->SetListener(this);
    // Cleared first, because the callback may not run or may get a null root; a verdict from an
    // earlier load would then count for this one.
    loadedValidBackup = false;
    return controller->Load(BackupPath()) && loadedValidBackup;
}

void CDeviceInfoSetting::OnProfileLoaded(IXmlObject* root) {
    if (root == nullptr)
        return;
    std::u16string name;
    // Only a backup profile is taken; another file at this path is left to be rewritten.
    loadedValidBackup = root->GetName() == u"Profile" && root->GetAttributeValue(u"Name", name) &&
                        name == u"Backup";
    if (!loadedValidBackup)
        Trace(u"not a backup profile; ignored");
    // A copy, because a bad value clears `loadedValidBackup` in the middle of the loop and the
    // remaining values must still be read. The loop is skipped rather than left early so that the
    // root is released for a rejected profile too.
    const bool isBackup = loadedValidBackup;
    for (int32_t e = 0; isBackup && e < root->GetChildCount(); ++e) {
        IXmlObject* endpoint = root->GetChild(e);
        for (int32_t g = 0; g < endpoint->GetChildCount(); ++g) {
            IXmlObject* groupElement = endpoint->GetChild(g);
            std::u16string groupName;
            if (!groupElement->GetAttributeValue(u"Name", groupName))
                continue;
            // Only the group name decides where the values go; the name of the enclosing endpoint
            // element is not looked at.
            for (PropertyGroup& group : groups) {
                if (group.name != groupName)
                    continue;
                for (int32_t p = 0; p < groupElement->GetChildCount(); ++p) {
                    IXmlObject* property = groupElement->GetChild(p);
                    std::u16string uiName, value;
                    if (!property->GetAttributeValue(u"UIName", uiName) ||
                        !property->GetAttributeValue(u"Value", value))
                        continue;
                    if (!IsNumberText(value)) {
                        Trace(u"value \"" + value + u"\" of " + uiName + u" ignored");
                        // What was read stays; the file is written again without it.
                        loadedValidBackup = false;
                        continue;
                    }
                    for (PropertyRecord& record : group.records) {
                        if (record.UIName == uiName) {
                            // Only the value is taken over. Names, types and arguments stay as
                            // DefaultGroups set them, and a property with an unknown UI name
                            // changes nothing.
                            record.Value = value;
                            break;
                        }
                    }
                }
                break;
            }
        }
    }
    root->Release();
    BuildBackupProfile();
}
