// The device binding: the panel's only road to the headset. It loads the device-configuration
// library and the headset-button library from the program folder, lists the headset's
// endpoints, chooses the default render and capture endpoints, and offers the rest of the panel
// one interface through which pages read and write device properties by endpoint type and
// property name, ask what the device can do, play test tones and switch listen-to-device.
//
// Locking: three re-entrant sections, always entered in the order device list, write, read.
// The device list is searched only under its section; the property cache has its own lock.
// Calls come from the user-interface thread and from the headset-button callback.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "outside/qzhid/qzhid.h"
#include "outside/vornalib/vorna_lib.h"
#include "panel/shell/device_info_setting.h"
#include "panel/shell/property_cache.h"
#include "panel/skin/crit_sec_lock.h"
#include "platform/win32/windef.h"

// The panel's endpoint numbering. The library reports S/PDIF input as 4 on the capture side;
// enumeration renumbers it so that 4 always means S/PDIF output.
enum EndpointType : int32_t {
    EndpointType_Speaker = 1,
    EndpointType_MicIn = 2,
    EndpointType_LineIn = 3,
    EndpointType_SPDIFOut = 4,
    EndpointType_AuxIn = 5,
    EndpointType_HeadPhone = 7,
    EndpointType_StereoMix = 8,
    EndpointType_HDMI = 9,
    EndpointType_SecondMic = 10,
    EndpointType_SPDIFIn = 1004,
};

// The kind of a value in a property transfer. Reads arrive as text and are parsed by it.
enum PropertyValueType : int32_t {
    PropertyValue_Integer0 = 0,
    PropertyValue_Integer = 1,
    PropertyValue_Float = 2,
    PropertyValue_Text = 3,
    PropertyValue_Short = 5,
};

// Results of device operations besides 0 (success) and the library's own failure codes.
inline constexpr int kDeviceNotListed = 100;  // no (active) endpoint of that kind
inline constexpr int kDeviceFailure = -1;     // failure, or the library is missing
inline constexpr int kCacheMiss = 1;          // a cache read that found nothing

// One listed endpoint, owned by the binding's list.
struct DeviceRecord {
    DeviceIdentity identity{};
    std::u16string deviceIdText;
    uint32_t featureWord0 = 0;
    uint32_t featureWord4 = 0;
    uint32_t featureWord6 = 0;
    uint32_t supportsVantorLiveEncode = 0;
    uint32_t supportsOrvixInteractive = 0;
    uint32_t supportsSurround71 = 0;
    uint32_t hasHardwareEq = 0;
    uint32_t hasBoost = 0;
    std::u16string displayName;
    uint32_t maxChannels = 0;
    uint32_t isSynthetic = 0;
    uint32_t isAALineIn = 0;
};

// The static default initialisers of the pages, which live above the binding and register
// themselves here; InitFeatureDefaults calls those that are registered.
struct FeatureDefaultInitialisers {
    void (*setting)(int32_t endpointType) = nullptr;
    void (*equaliser)(int32_t endpointType) = nullptr;
    void (*karaoke)(int32_t endpointType) = nullptr;
    void (*microphoneKaraoke)(int32_t endpointType, int singingEcho, int magicVoice) = nullptr;
    void (*environment)(int32_t endpointType) = nullptr;
    void (*bassManagement)(int32_t endpointType) = nullptr;
    void (*virtualSpeaker)(int32_t endpointType) = nullptr;
};
void SetFeatureDefaultInitialisers(const FeatureDefaultInitialisers& initialisers);
// Those registered so far: each page family adds its own to them.
FeatureDefaultInitialisers GetFeatureDefaultInitialisers();

struct IDriverInstance {
    virtual int Initialize() = 0;
    virtual void EnumerateDevices() = 0;
    virtual bool RefreshDefaultDevices() = 0;
    virtual int RegisterDeviceCallback(VornaEventCallback callback) = 0;
    virtual void StartHidDevice(HidButtonCallback callback, void** notifyPlace) = 0;
    virtual void ToggleButtonFeature(int32_t endpointType, uint32_t dataFlow, std::u16string name,
                                     int32_t* state, int toggle) = 0;
    virtual void MapHidButton(const HidButtonRecord* record, int32_t* endpointType,
                              uint32_t* dataFlow, std::u16string* name) = 0;
    virtual void ReservedHidOperation() = 0;
    virtual void CloseHidDevice() = 0;
    virtual int SetProperty(int32_t endpointType, const std::u16string& name, const void* value,
                            int valueType, int valueSize, const void* parameter, int parameterType,
                            int parameterSize, int skipIfUnchanged) = 0;
    virtual int SetAAProperty(const std::u16string& name, const void* value, int valueType,
                              int valueSize, const void* parameter, int parameterType,
                              int parameterSize) = 0;
    virtual void GetEndpointTypes(std::vector<int32_t>& types) = 0;
    virtual int GetProperty(int32_t endpointType, const std::u16string& name, void** value,
                            int valueType, int valueSize, void** parameter, int parameterType,
                            int parameterSize, int storeInCache, int readFromCache) = 0;
    virtual int GetAAProperty(const std::u16string& name, void** value, int valueType,
                              int valueSize, void** parameter, int parameterType, int parameterSize,
                              int storeInCache, int readFromCache) = 0;
    virtual int GetDefaultRenderProperty(const std::u16string& name, void** value, int valueType,
                                         int valueSize, void** parameter, int parameterType,
                                         int parameterSize, int storeInCache,
                                         int readFromCache) = 0;
    virtual int GetDefaultCaptureProperty(const std::u16string& name, void** value, int valueType,
                                          int valueSize, void** parameter, int parameterType,
                                          int parameterSize, int storeInCache,
                                          int readFromCache) = 0;
    virtual uint32_t GetEndpointState(const std::u16string& endpointName) = 0;
    virtual int IsFeatureSupported(const std::u16string& feature) = 0;
    virtual uint32_t HasDefaultRenderFeatureBit1() = 0;
    virtual int SetDefaultRenderByName(const std::u16string& endpointName) = 0;
    virtual int SetDefaultCaptureByName(const std::u16string& endpointName) = 0;
    virtual int IsAADeviceActive() = 0;
    virtual bool PlayTestSound(const std::u16string& wavePath, int channel) = 0;
    virtual bool StopTestSound() = 0;
    virtual bool CloseTestSound() = 0;
    virtual std::u16string GetDefaultRenderName() = 0;
    virtual std::u16string GetDefaultCaptureName() = 0;
    virtual std::u16string GetAADeviceName() = 0;
    virtual uint32_t GetMaxChannels() = 0;
    virtual std::u16string GetEndpointDisplayName(const std::u16string& endpointName) = 0;
    virtual void ShowAsioPanel() = 0;
    virtual int RunListenToDevice(DeviceIdentity identity) = 0;
    virtual int StopListenToDevice(DeviceIdentity identity) = 0;
    virtual void RestoreListenToDevice() = 0;
    virtual void StopAllListenToDevice(int force) = 0;
    virtual int SetListenToDevice(int32_t endpointType, int on) = 0;
    virtual DeviceIdentity* GetDeviceIdentity(DeviceIdentity* identity, int32_t endpointType) = 0;
    virtual int32_t EndpointTypeFromName(const std::u16string& endpointName) = 0;
    virtual int32_t EndpointTypeFromPrefix(const std::u16string& text) = 0;
    virtual std::u16string EndpointNameFromType(int32_t endpointType) = 0;
    virtual DWORD GetLastSetTick() = 0;
    virtual int InitFeatureDefaults() = 0;
    virtual int CountSupportedDevices() = 0;
    virtual int GetDeviceCount() = 0;
    virtual int CountActiveDevices() = 0;
    virtual int IsEndpointActive(int32_t endpointType) = 0;
    virtual void Release() = 0;
    virtual ~IDriverInstance() = default;
};

// The process-wide binding, null when none exists.
IDriverInstance* GetDriverInstance();
// Makes another binding the process-wide one (tests install a double); not owned.
void SetDriverInstance(IDriverInstance* instance);

// The endpoint names of the cache and the feature names.
std::u16string EndpointNameOfType(int32_t endpointType);
int32_t EndpointTypeOfName(const std::u16string& endpointName);

class CDriverInstance final : public IDriverInstance {
public:
    // appFolder: the program folder with its trailing separator, from which the two libraries
    // are loaded; dataFolder: where the backup file lives. The first instance becomes the
    // process-wide one. Construction never fails: a missing library leaves its exports null.
    CDriverInstance(const std::u16string& appFolder, const std::u16string& dataFolder,
                    int isVistaOrLater);
    ~CDriverInstance() override;
    CDriverInstance(const CDriverInstance&) = delete;
    CDriverInstance& operator=(const CDriverInstance&) = delete;

    int Initialize() override;
    void EnumerateDevices() override;
    bool RefreshDefaultDevices() override;
    int RegisterDeviceCallback(VornaEventCallback callback) override;
    void StartHidDevice(HidButtonCallback callback, void** notifyPlace) override;
    void ToggleButtonFeature(int32_t endpointType, uint32_t dataFlow, std::u16string name,
                             int32_t* state, int toggle) override;
    void MapHidButton(const HidButtonRecord* record, int32_t* endpointType, uint32_t* dataFlow,
                      std::u16string* name) override;
    void ReservedHidOperation() override {}
    void CloseHidDevice() override;
    int SetProperty(int32_t endpointType, const std::u16string& name, const void* value,
                    int valueType, int valueSize, const void* parameter, int parameterType,
                    int parameterSize, int skipIfUnchanged) override;
    int SetAAProperty(const std::u16string& name, const void* value, int valueType, int valueSize,
                      const void* parameter, int parameterType, int parameterSize) override;
    void GetEndpointTypes(std::vector<int32_t>& types) override;
    int GetProperty(int32_t endpointType, const std::u16string& name, void** value, int valueType,
                    int valueSize, void** parameter, int parameterType, int parameterSize,
                    int storeInCache, int readFromCache) override;
    int GetAAProperty(const std::u16string& name, void** value, int valueType, int valueSize,
                      void** parameter, int parameterType, int parameterSize, int storeInCache,
                      int readFromCache) override;
    int GetDefaultRenderProperty(const std::u16string& name, void** value, int valueType,
                                 int valueSize, void** parameter, int parameterType,
                                 int parameterSize, int storeInCache, int readFromCache) override;
    int GetDefaultCaptureProperty(const std::u16string& name, void** value, int valueType,
                                  int valueSize, void** parameter, int parameterType,
                                  int parameterSize, int storeInCache, int readFromCache) override;
    uint32_t GetEndpointState(const std::u16string& endpointName) override;
    int IsFeatureSupported(const std::u16string& feature) override;
    uint32_t HasDefaultRenderFeatureBit1() override;
    int SetDefaultRenderByName(const std::u16string& endpointName) override;
    int SetDefaultCaptureByName(const std::u16string& endpointName) override;
    int IsAADeviceActive() override;
    bool PlayTestSound(const std::u16string& wavePath, int channel) override;
    bool StopTestSound() override;
    bool CloseTestSound() override;
    std::u16string GetDefaultRenderName() override;
    std::u16string GetDefaultCaptureName() override;
    std::u16string GetAADeviceName() override;
    uint32_t GetMaxChannels() override;
    std::u16string GetEndpointDisplayName(const std::u16string& endpointName) override;
    void ShowAsioPanel() override;
    int RunListenToDevice(DeviceIdentity identity) override;
    int StopListenToDevice(DeviceIdentity identity) override;
    void RestoreListenToDevice() override;
    void StopAllListenToDevice(int force) override;
    int SetListenToDevice(int32_t endpointType, int on) override;
    DeviceIdentity* GetDeviceIdentity(DeviceIdentity* identity, int32_t endpointType) override;
    int32_t EndpointTypeFromName(const std::u16string& endpointName) override;
    int32_t EndpointTypeFromPrefix(const std::u16string& text) override;
    std::u16string EndpointNameFromType(int32_t endpointType) override;
    DWORD GetLastSetTick() override;
    int InitFeatureDefaults() override;
    int CountSupportedDevices() override;
    int GetDeviceCount() override;
    int CountActiveDevices() override;
    int IsEndpointActive(int32_t endpointType) override;
    void Release() override;

    // Whether a lower-cased device id text names a headset the panel serves: one of the served
    // identities' vendor and product ids, each as "id_" and four hexadecimal digits (so "vid_"
    // and "pid_" both match), of the same row.
    static bool IsServedDeviceText(const std::u16string& lowerCaseId);

    CDeviceInfoSetting& InfoSetting() { return info; }

private:
    struct VornaExports {
        PFN_VornaLibInitWithGUID init = nullptr;
        PFN_GetDeviceById getDeviceById = nullptr;
        PFN_PropertyControl propertyControl = nullptr;
        PFN_RegisterCallbackFunction registerCallback = nullptr;
        PFN_GetDeviceCount getDeviceCount = nullptr;
        PFN_CreateDeviceList createDeviceList = nullptr;
        PFN_PlayTestSound playTestSound = nullptr;
        PFN_StopTestSound stopTestSound = nullptr;
        PFN_CloseTestSound closeTestSound = nullptr;
        PFN_ShowAsioPanel showAsioPanel = nullptr;
        PFN_StopListen2Device stopListen = nullptr;
        PFN_RunListen2Device runListen = nullptr;
        PFN_VornaLibUnInit uninit = nullptr;
    };
    struct HidExports {
        PFN_StartDevice startDevice = nullptr;
        PFN_CloseDevice closeDevice = nullptr;
        PFN_GetButtonDescription getButtonDescription = nullptr;
        PFN_GetCallBack getCallBack = nullptr;
    };

    void LoadLibraries(const std::u16string& appFolder);
    void ClearList();
    // Fills a record from the library's entry for (flow, index).
    void FillRecord(uint32_t dataFlow, uint32_t index, DeviceRecord* record);
    bool AcceptDevice(DeviceRecord* record, bool includeInactive);
    void AddEnumeratedRecord(std::unique_ptr<DeviceRecord> record, uint32_t pass);
    void ChooseDefaults();
    int MakeDefaultRender(int32_t endpointType);
    int MakeDefaultCapture(int32_t endpointType);
    int MakeDefault(int32_t endpointType, bool render);
    DeviceRecord* FindActive(int32_t endpointType);
    DeviceRecord* FindAny(int32_t endpointType);
    DeviceRecord* FindByStateRange(int32_t endpointType);
    uint32_t QueryMaxChannels(DeviceRecord* record);
    int FeatureOf(DeviceRecord* record, const std::u16string& feature);
    void LoadAsioGuid();
    DeviceRecord** ListenSource(int32_t endpointType, int32_t* index);
    bool ReadInteger(DeviceRecord* record, const char16_t* name, const int32_t* parameter,
                     int storeInCache, int32_t* value);

    // Property access (driver_instance_property.cpp).
    int SetDeviceProperty(DeviceRecord* record, const std::u16string& name, const void* value,
                          int valueType, int valueSize, const void* parameter, int parameterType,
                          int parameterSize, int compare, int lock);
    int GetDeviceProperty(DeviceRecord* record, const std::u16string& name, void** value,
                          int valueType, int valueSize, void** parameter, int parameterType,
                          int parameterSize, int storeInCache, int readFromCache, int lock);
    // A read of a chosen endpoint: 100 without one, -1 without the library.
    int ReadEndpoint(DeviceRecord* record, const std::u16string& name, void** value, int valueType,
                     int valueSize, void** parameter, int parameterType, int parameterSize,
                     int storeInCache, int readFromCache);
    int WriteLocked(DeviceRecord* record, const std::u16string& name, const void* value,
                    int valueType, int valueSize, const void* parameter, int parameterType,
                    int parameterSize, int compare);
    int ReadLocked(DeviceRecord* record, const std::u16string& name, void** value, int valueType,
                   int valueSize, void** parameter, int parameterType, int parameterSize,
                   int storeInCache, int readFromCache);
    int WriteBothChannels(DeviceRecord* record, const std::u16string& name, float value,
                          int valueSize, int parameterType, int parameterSize, int compare);
    int ReadBothChannels(DeviceRecord* record, const std::u16string& name, int valueType,
                         int valueSize, int parameterType, int parameterSize, int storeInCache);
    int CallLibrary(DeviceRecord* record, const std::u16string& name, void* value, void* parameter,
                    int set, uint32_t* aaParameter);
    std::u16string CacheKey(const DeviceRecord* record, const std::u16string& name,
                            const void* parameter) const;

    std::u16string appFolder;
    HMODULE vornaModule = nullptr;
    HMODULE hidModule = nullptr;
    VornaExports vorna;
    HidExports hid;
    int isVistaOrLater;

    std::vector<std::unique_ptr<DeviceRecord>> list;
    DeviceRecord* defaultRender = nullptr;
    DeviceRecord* defaultCapture = nullptr;
    DeviceRecord* aaRender = nullptr;
    DeviceRecord* listenSources[3] = {};  // MicIn, LineIn, AuxIn

    std::unique_ptr<uint8_t[]> readValue;
    std::unique_ptr<uint8_t[]> readParameter;
    std::unique_ptr<uint8_t[]> writeValue;
    std::unique_ptr<uint8_t[]> writeParameter;
    CCritSecLock readSection;
    CCritSecLock writeSection;
    CDeviceInfoSetting info;
    PropertyCache cache;
};
