// The panel-side pseudo properties: switches of the pages that are not device settings (the
// channel-pair link buttons and the rotation mode of the virtual speaker room). Pages read and
// write them like device properties under names beginning "__"; they never reach the library.
// Their values are kept here and mirrored, as a profile named "Backup", into "Profile.xml" in the
// data folder, rewritten after every change.
//
// Also holds the device binding's small state: the tick of the last property write, the
// device-list section, the ASIO driver's class identifier text and the listen-stopped flags.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "panel/markup/profile_control.h"
#include "panel/skin/crit_sec_lock.h"
#include "platform/win32/windef.h"

// One pseudo property; the six texts are stored under the attributes of a profile "Property".
struct PropertyRecord {
    std::u16string Name;
    std::u16string Value;
    std::u16string UIName;
    std::u16string ValueType;
    std::u16string Args;
    std::u16string ArgsType;
};

// A group of pseudo properties that belongs to one endpoint type.
struct PropertyGroup {
    int32_t endpointType;
    std::u16string name;
    std::vector<PropertyRecord> records;
};

class CDeviceInfoSetting : public IProfileControllerListener {
public:
    // Builds the groups with their defaults; the backup file is read by LoadOrCreateBackup.
    explicit CDeviceInfoSetting(const std::u16string& dataFolder);
    ~CDeviceInfoSetting() override;

    // Reads "Profile.xml"; when it is missing or cannot be read as a backup profile, writes it
    // from the current values.
    void LoadOrCreateBackup();

    // A pseudo property of an endpoint type. A write takes the value (integer types as "%d", a
    // float as "%f", else the text in the buffer) and rewrites the backup file; a read copies the
    // value text into the buffer, which the caller has cleared (at most bufferBytes). 0 on
    // success, -1 for a type or name that has no record.
    int AccessVirtualProperty(int32_t endpointType, const std::u16string& name, void* buffer,
                              int valueType, int valueSize, int write, size_t bufferBytes);

    void BuildBackupProfile();
    int SaveProfileXml();
    bool LoadProfileXml();
    void OnProfileLoaded(IXmlObject* root) override;

    const std::vector<PropertyGroup>& Groups() const { return groups; }
    std::u16string BackupPath() const;

    DWORD lastSetTick = 0;
    CCritSecLock deviceListSection;
    std::u16string asioGuidText;
    int32_t listenStopped[3] = {1, 1, 1};  // MicIn, LineIn, AuxIn

private:
    struct BackupEndpoint {
        std::u16string name;
        std::u16string dataFlow;
        std::vector<PropertyGroup> groups;
    };

    PropertyRecord* FindRecord(int32_t endpointType, const std::u16string& name);

    std::u16string dataFolder;
    std::vector<PropertyGroup> groups;
    std::u16string profileName;
    std::vector<BackupEndpoint> backup;
    bool loadedValidBackup = false;
};
