/*
 * Binds the panel to two libraries loaded at run time, one for audio endpoints and one for headset
 * buttons, and keeps a list of the endpoints that belong to served headsets. Construction loads
 * the libraries and the saved switches, Initialize tells whether there is an active device to work
 * with, and EnumerateDevices then fills the list and settles the defaults. The list owns the
 * records; the default, listen-source and `aaRender` pointers only point into it and are reset
 * whenever it is cleared. `deviceListSection` guards the list and is taken again by nested calls
 * on the same thread, so it has to be re-enterable.
 */
#include "panel/shell/driver_instance.h"

#include <cstring>

#include "contract/device_interface_classes.h"
#include "contract/known_headsets.h"
#include "panel/skin/skin_utilities.h"
#include "platform/win32/library_loader.h"
#include "platform/win32/wide_string.h"

namespace {

// Not an owning pointer. The first CDriverInstance built puts itself here and removes itself when
// destroyed; SetDriverInstance can replace it at any time.
IDriverInstance* g_driverInstance = nullptr;

// Type 10 has no entry, so it turns into "Unknown" and cannot be reached by name. Comparison is
// case-sensitive: "HeadPhone" matches, "Headphone" does not.
struct EndpointName {
    int32_t type;
    const char16_t* name;
};
// Cache keys and feature names use these; prefixes are tried in this order.
const EndpointName kEndpointNames[] = {
    {1, u"Speaker"}, {7, u"HeadPhone"},  {4, u"SPDIFOut"},  {2, u"MicIn"},
    {3, u"LineIn"},  {1004, u"SPDIFIn"}, {8, u"StereoMix"}, {9, u"HDMI"},
};

bool IsRenderType(int32_t type) {
    return type == 1 || type == 4 || type == 7 || type == 9;
}

// Type 4 is missing here because AddEnumeratedRecord retypes such a record to EndpointType_SPDIFIn
// when it comes from the capture pass.
bool IsCaptureType(int32_t type) {
    return type == 2 || type == 3 || type == 8 || type == 10 || type == 1004;
}

// Wider than active, which is state 1 alone. State 8 is outside the range: such a record can be
// listed, but it never becomes `aaRender` or a listen source.
bool IsPresentState(uint32_t state) {
    return state >= 1 && state <= 4;
}

// A missing export leaves a null pointer, which is why callers test an entry before using it. The
// function type comes from the destination, so the compiler cannot notice a signature that differs
// from the library's.
template <class T>
void Take(HMODULE module, const char* name, T* place) {
    *place = reinterpret_cast<T>(GetProcAddress(module, name));
}

}  // namespace

IDriverInstance* GetDriverInstance() {
    return g_driverInstance;
}

void SetDriverInstance(IDriverInstance* instance) {
    g_driverInstance = instance;
}

std::u16string EndpointNameOfType(int32_t type) {
    for (const EndpointName& entry : kEndpointNames)
        if (entry.type == type)
            return entry.name;
    return u"Unknown";
}

int32_t EndpointTypeOfName(const std::u16string& name) {
    for (const EndpointName& entry : kEndpointNames)
        if (name == entry.name)
            return entry.type;
    return -1;
}

CDriverInstance::CDriverInstance(const std::u16string& appFolder, const std::u16string& dataFolder,
                                 int isVistaOrLater)
    : appFolder(appFolder),
      isVistaOrLater(isVistaOrLater),
      readValue(new uint8_t[kVornaBufferBytes]()),
      readParameter(new uint8_t[kVornaBufferBytes]()),
      writeValue(new uint8_t[kVornaBufferBytes]()),
      writeParameter(new uint8_t[kVornaBufferBytes]()),
      info(dataFolder) {
    // Only the first instance takes the process-wide place; a later one leaves it alone, and the
    // destructor clears it only if it is still its own.
    if (g_driverInstance == nullptr)
        g_driverInstance = this;
    LoadLibraries(appFolder);
    info.LoadOrCreateBackup();
    info.lastSetTick = 0;
}

CDriverInstance::~CDriverInstance() {
    ClearList();
    // Has to come before FreeLibrary, since the function lies in the module that is about to be
    // unloaded.
    if (vorna.uninit)
        vorna.uninit();
    if (vornaModule)
        FreeLibrary(vornaModule);
    cache.Destroy();
    // The button library stays loaded until the process ends: its threads may still be running
    // a callback into code of this process.
    if (g_driverInstance == this)
        g_driverInstance = nullptr;
}

// Paths are joined without a separator, so `appFolder` must end with one. The two libraries are
// independent: if one fails to load, its functions are not taken and the other still works.
void CDriverInstance::LoadLibraries(const std::u16string& appFolder) {
    const std::u16string vornaPath = FormatString(
        isVistaOrLater ? u"%sDriver/x64/vista/vornaLib.dll" : u"%sDriver/x64/xp/vornaLib.dll",
        appFolder.c_str());
    vornaModule = LoadLibraryW(vornaPath.c_str());
    if (vornaModule) {
        Take(vornaModule, "VornaLibInitWithGUID", &vorna.init);
        Take(vornaModule, "GetDeviceById", &vorna.getDeviceById);
        Take(vornaModule, "PropertyControl", &vorna.propertyControl);
        Take(vornaModule, "RegisterCallbackFunction", &vorna.registerCallback);
        Take(vornaModule, "GetDeviceCount", &vorna.getDeviceCount);
        Take(vornaModule, "CreateDeviceList", &vorna.createDeviceList);
        Take(vornaModule, "PlayTestSound", &vorna.playTestSound);
        Take(vornaModule, "StopTestSound", &vorna.stopTestSound);
        Take(vornaModule, "CloseTestSound", &vorna.closeTestSound);
        Take(vornaModule, "ShowAsioPanel", &vorna.showAsioPanel);
        Take(vornaModule, "StopListen2Device", &vorna.stopListen);
        Take(vornaModule, "RunListen2Device", &vorna.runListen);
        Take(vornaModule, "VornaLibUnInit", &vorna.uninit);
        // Called once all the entries have been taken. A library without this export stays loaded,
        // but Initialize then reports 0.
        if (vorna.init)
            vorna.init(&GUID_EnumPrivateInterface);
    }
    const std::u16string hidPath = FormatString(u"%sDriver/QZHID/QZHID_X64.dll", appFolder.c_str());
    hidModule = LoadLibraryW(hidPath.c_str());
    if (hidModule) {
        Take(hidModule, "StartDevice", &hid.startDevice);
        Take(hidModule, "CloseDevice", &hid.closeDevice);
        Take(hidModule, "GetButtonDescription", &hid.getButtonDescription);
        Take(hidModule, "GetCallBack", &hid.getCallBack);
    }
}

// Requires only the functions that listing devices and reading properties depend on; the others
// are tested where they are used. It counts devices without filling `list`, so EnumerateDevices is
// still needed afterwards.
int CDriverInstance::Initialize() {
    if (!vornaModule || !vorna.init || !vorna.getDeviceById || !vorna.getDeviceCount ||
        !vorna.createDeviceList || !vorna.propertyControl)
        return 0;
    return CountSupportedDevices() > 0 ? 1 : 0;
}

// The object must have been created with new and must not be touched after this call.
void CDriverInstance::Release() {
    delete this;
}

void CDriverInstance::ClearList() {
    CCritSecHold hold(info.deviceListSection);
    list.clear();
    // These point into the records just destroyed, so they are reset under the same lock. A record
    // pointer kept elsewhere is dangling after this.
    defaultRender = defaultCapture = aaRender = nullptr;
    listenSources[0] = listenSources[1] = listenSources[2] = nullptr;
}

void CDriverInstance::FillRecord(uint32_t dataFlow, uint32_t index, DeviceRecord* record) {
    VornaDeviceEntry entry{};
    vorna.getDeviceById(dataFlow, index, &entry);
    record->identity = entry.identity;
    // The name is cut at its last place before it becomes a string, in case the library filled the
    // whole array without a terminator.
    entry.displayName[kVornaDisplayNameChars - 1] = 0;
    record->displayName = entry.displayName;
}

// Wraps the general getter for 32-bit integers. The getter takes the address of a pointer for both
// value and parameter, so the constant parameter is copied into a local; a null parameter is
// passed on as none. `value` is written only on success, so callers must check the result before
// using it.
bool CDriverInstance::ReadInteger(DeviceRecord* record, const char16_t* name,
                                  const int32_t* parameter, int storeInCache, int32_t* value) {
    int32_t result = 0;
    void* valuePlace = &result;
    int32_t parameterCopy = parameter ? *parameter : 0;
    void* parameterPlace = &parameterCopy;
    const int status = GetDeviceProperty(record, name, &valuePlace, PropertyValue_Integer, 4,
                                         parameter ? &parameterPlace : nullptr,
                                         PropertyValue_Integer, 4, storeInCache, 0, 1);
    if (status != 0)
        return false;
    *value = result;
    return true;
}

// Decides whether an endpoint is served, testing what is already in the record before asking the
// device anything. It also fills in the identifier text and the feature words, so a refused record
// may be partly filled and is to be dropped.
bool CDriverInstance::AcceptDevice(DeviceRecord* record, bool includeInactive) {
    const int32_t type = int32_t(record->identity.endpointType);
    if (type <= 0)
        return false;
    const uint32_t state = record->identity.state;
    // A device in state 3, for instance, is listed by EnumerateDevices, which passes true, but not
    // counted by CountSupportedDevices, which passes false.
    const bool stateAccepted =
        state == 1 || (includeInactive && (state == 2 || state == 3 || state == 4 || state == 8));
    if (!stateAccepted)
        return false;

    char16_t text[256] = {};
    void* place = text;
    if (GetDeviceProperty(record, u"GetDeviceID", &place, PropertyValue_Text, 512, nullptr, 0, 0, 1,
                          0, 1) != 0)
        return false;
    // The buffer holds 256 characters, the 512 bytes passed above; this guarantees an end even if
    // the device text fills all of it.
    text[255] = 0;
    std::u16string id = text;
    // Lower case is needed twice: IsServedDeviceText searches for lower-case hexadecimal digits,
    // and AddEnumeratedRecord looks for "usb\" in the stored text. Only A to Z are changed.
    for (char16_t& c : id)
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
    if (!IsServedDeviceText(id))
        return false;
    record->deviceIdText = id;

    // The buffer still holds the identifier, and `place` was passed by address, so both are set
    // afresh before the second read.
    std::memset(text, 0, sizeof(text));
    place = text;
    if (GetDeviceProperty(record, u"GetSupportFeature", &place, PropertyValue_Text, 512, nullptr, 0,
                          0, 1, 0, 1) != 0)
        return false;
    text[255] = 0;
    const std::vector<std::u16string> pieces = SplitString(text, u",");
    // Word 6 is the seventh piece, so fewer than seven cannot be used. "1,0,0,0,2,0,4" gives the
    // words 1, 2 and 4.
    if (pieces.size() < 7)
        return false;
    // Read as 64 bits and then narrowed, so that a word with its top bit set, such as 4294967295,
    // keeps all its bits; a 32-bit signed conversion would stop at 2147483647.
    record->featureWord0 = uint32_t(_wtoi64(pieces[0].c_str()));
    record->featureWord4 = uint32_t(_wtoi64(pieces[4].c_str()));
    record->featureWord6 = uint32_t(_wtoi64(pieces[6].c_str()));
    return true;
}

// "id_" ends both "vid_" and "pid_", so one pattern serves for vendor and product; 0x1b2 is
// searched as "id_01b2". Both identifiers of the same headset must be found.
bool CDriverInstance::IsServedDeviceText(const std::u16string& lowerCaseId) {
    auto has = [&](uint16_t value) {
        return lowerCaseId.find(FormatString(u"id_%04x", value)) != std::u16string::npos;
    };
    for (const HeadsetIdentity& headset : kServedHeadsets)
        if (has(headset.vendorId) && has(headset.productId))
            return true;
    return false;
}

// Works on temporary records and leaves `list` and the default pointers alone. The new device list
// is requested last in the condition, after the function pointers are known to be there. `count`
// starts at 0, so a flow for which the library reports nothing adds nothing.
int CDriverInstance::CountSupportedDevices() {
    if (!vorna.createDeviceList || !vorna.getDeviceCount || !vorna.getDeviceById ||
        vorna.createDeviceList() != 0)
        return 0;
    int accepted = 0;
    for (uint32_t flow = 0; flow < 2; ++flow) {
        uint32_t count = 0;
        vorna.getDeviceCount(flow, &count);
        for (uint32_t index = 0; index < count; ++index) {
            DeviceRecord record;
            FillRecord(flow, index, &record);
            if (AcceptDevice(&record, false))
                ++accepted;
        }
    }
    return accepted;
}

// Works out the roles and abilities of an accepted record, then hands it to the list. The raw
// pointer `r` stays good after the move, because moving a unique_ptr does not move the record it
// owns.
void CDriverInstance::AddEnumeratedRecord(std::unique_ptr<DeviceRecord> record, uint32_t pass) {
    DeviceRecord* r = record.get();
    const int32_t type = int32_t(r->identity.endpointType);
    const uint32_t state = r->identity.state;
    // The first match wins and later ones leave it alone. A non-null `aaRender` is what makes
    // EnumerateDevices add the synthetic line-in.
    if (aaRender == nullptr && IsPresentState(state) && (type == 1 || type == 4 || type == 7))
        aaRender = r;
    if (IsPresentState(state) && r->identity.dataFlow == 1) {
        int32_t index = -1;
        // Only types 2, 3 and 5 have a slot; for others, type 10 included, the result is null. The
        // first present record keeps the slot.
        DeviceRecord** source = ListenSource(type == 10 ? -1 : type, &index);
        if (source && *source == nullptr)
            *source = r;
    }
    const int32_t zero = 0;
    int32_t isDefault = 0;
    // Here the last record that reports itself as default wins. If none does, the pointer stays
    // null and ChooseDefaults steps in.
    if (ReadInteger(r, u"DefaultDeviceControl", &zero, 1, &isDefault) && isDefault != 0) {
        if (r->identity.dataFlow != 0)
            defaultCapture = r;
        else
            defaultRender = r;
    }
    // Gives the capture side of this type its own number, so that a search by type does not
    // confuse it with the output. The local `type` keeps the old value for the tests below.
    if (type == 4 && pass == 1)
        r->identity.endpointType = EndpointType_SPDIFIn;
    r->identity.dataFlow = pass;
    if (pass == 0) {
        int32_t flag = 0;
        // `flag` is shared by three reads; a failed read ends the condition before the comparison,
        // so a value left from the read before is never taken for an answer.
        r->supportsVantorLiveEncode =
            ReadInteger(r, u"IsSupportVantorLiveEncode", nullptr, 1, &flag) && flag == 1;
        r->supportsOrvixInteractive =
            ReadInteger(r, u"IsSupportOrvixInteractive", nullptr, 1, &flag) && flag == 1;
        r->supportsSurround71 =
            ReadInteger(r, u"IsSupportTovuSurround71", nullptr, 1, &flag) && flag == 1;
        if ((type == 1 || type == 7) && state == 1) {
            float level = 0;
            void* place = &level;
            // Only the success of the two reads counts, the levels are dropped. Both bass and
            // treble must be readable.
            const bool bass = GetDeviceProperty(r, u"HWEQBassControl", &place, PropertyValue_Float,
                                                4, nullptr, 0, 0, 1, 0, 1) == 0;
            const bool treble =
                GetDeviceProperty(r, u"HWEQTrebleControl", &place, PropertyValue_Float, 4, nullptr,
                                  0, 0, 1, 0, 1) == 0;
            r->hasHardwareEq = bass && treble;
        }
    } else if ((type == 2 || type == 10) && state == 1) {
        // The boost is probed as a float with an integer parameter from Vista on, and as a plain
        // integer before that, where USB devices are then set to have none whatever the read
        // returned.
        if (isVistaOrLater) {
            float boost = 0;
            void* place = &boost;
            int32_t parameter = 0;
            void* parameterPlace = &parameter;
            r->hasBoost =
                GetDeviceProperty(r, u"BoostControl", &place, PropertyValue_Float, 4,
                                  &parameterPlace, PropertyValue_Integer, 4, 0, 0, 1) == 0;
        } else {
            int32_t boost = 0;
            r->hasBoost = ReadInteger(r, u"BoostControl", nullptr, 1, &boost);
            if (r->deviceIdText.find(u"usb\\") != std::u16string::npos)
                r->hasBoost = 0;
        }
    }
    list.push_back(std::move(record));
}

// Replaces the list with what the library reports now. The old list is cleared only after the
// library has made its new one, so a failed request keeps the previous records and pointers valid.
// The lock is held throughout, so other holders of the section never see a half-filled list.
void CDriverInstance::EnumerateDevices() {
    CCritSecHold hold(info.deviceListSection);
    if (vorna.createDeviceList && vorna.getDeviceCount && vorna.getDeviceById &&
        vorna.createDeviceList() == 0) {
        ClearList();
        // The pass number is the data flow: 0 render, 1 capture. Render records therefore stand
        // first in the list, which decides what the first-match searches return.
        for (uint32_t pass = 0; pass < 2; ++pass) {
            uint32_t count = 0;
            vorna.getDeviceCount(pass, &count);
            for (uint32_t index = 0; index < count; ++index) {
                auto record = std::make_unique<DeviceRecord>();
                FillRecord(pass, index, record.get());
                if (AcceptDevice(record.get(), true))
                    AddEnumeratedRecord(std::move(record), pass);
            }
        }
        ChooseDefaults();
        // Added after ChooseDefaults on purpose of order: with state 1 and data flow 1 this record
        // could otherwise be picked as the default capture device, though no library device stands
        // behind it. It is active only while the speaker is, and gets state 3 otherwise.
        if (aaRender != nullptr) {
            auto lineIn = std::make_unique<DeviceRecord>();
            lineIn->identity.endpointType = EndpointType_LineIn;
            lineIn->identity.dataFlow = 1;
            lineIn->identity.state = IsEndpointActive(EndpointType_Speaker) ? 1 : 3;
            lineIn->isSynthetic = 1;
            lineIn->isAALineIn = 1;
            list.push_back(std::move(lineIn));
        }
    }
    LoadAsioGuid();
}

void CDriverInstance::ChooseDefaults() {
    if (list.empty())
        return;
    // Looks for an active record of a preferred type first, then for any active record of the
    // flow. With active capture types 3 and 2 in that order, type 2 is chosen; with type 3 alone,
    // type 3 is.
    auto first = [&](uint32_t flow, auto preferred) -> DeviceRecord* {
        for (auto& r : list)
            if (r->identity.state == 1 && r->identity.dataFlow == flow &&
                preferred(int32_t(r->identity.endpointType)))
                return r.get();
        for (auto& r : list)
            if (r->identity.state == 1 && r->identity.dataFlow == flow)
                return r.get();
        return nullptr;
    };
    if (defaultRender == nullptr) {
        DeviceRecord* choice = first(0, [](int32_t t) { return t == 1 || t == 7; });
        if (choice)
            MakeDefaultRender(int32_t(choice->identity.endpointType));
    }
    if (defaultCapture == nullptr) {
        DeviceRecord* choice = first(1, [](int32_t t) { return t == 2; });
        if (choice)
            MakeDefaultCapture(int32_t(choice->identity.endpointType));
    }
}

// Returns 0 when the type does not fit the direction or is already the default, and 1 in every
// other case, even when no record exists or the device refuses. A caller that needs the outcome
// has to look at the default pointer.
int CDriverInstance::MakeDefault(int32_t type, bool render) {
    CCritSecHold hold(info.deviceListSection);
    if (render ? !IsRenderType(type) : !IsCaptureType(type))
        return 0;
    // A reference to the member itself, so the assignment below changes the stored default, and
    // only after the device has accepted it.
    DeviceRecord*& current = render ? defaultRender : defaultCapture;
    if (current != nullptr && int32_t(current->identity.endpointType) == type)
        return 0;
    DeviceRecord* record = FindAny(type);
    if (record == nullptr)
        return 1;
    const int32_t on = 1, parameter = 0;
    if (SetDeviceProperty(record, u"DefaultDeviceControl", &on, PropertyValue_Integer, 4,
                          &parameter, PropertyValue_Integer, 4, 0, 1) == 0)
        current = record;
    return 1;
}

int CDriverInstance::MakeDefaultRender(int32_t type) {
    return MakeDefault(type, true);
}

int CDriverInstance::MakeDefaultCapture(int32_t type) {
    return MakeDefault(type, false);
}

// An unknown name becomes -1, which is no render type, so MakeDefault returns 0; a capture name
// such as "MicIn" ends the same way.
int CDriverInstance::SetDefaultRenderByName(const std::u16string& name) {
    return MakeDefaultRender(EndpointTypeFromName(name));
}

int CDriverInstance::SetDefaultCaptureByName(const std::u16string& name) {
    return MakeDefaultCapture(EndpointTypeFromName(name));
}

// Asks each real device again and tells whether either default moved. A pointer changes only when
// a device reports itself as default, so if none does the former one stays. The synthetic record
// is skipped, having no device to ask.
bool CDriverInstance::RefreshDefaultDevices() {
    CCritSecHold hold(info.deviceListSection);
    DeviceRecord* const render = defaultRender;
    DeviceRecord* const capture = defaultCapture;
    const int32_t zero = 0;
    for (auto& r : list) {
        if (r->isSynthetic)
            continue;
        int32_t isDefault = 0;
        if (ReadInteger(r.get(), u"DefaultDeviceControl", &zero, 1, &isDefault) && isDefault) {
            if (r->identity.dataFlow != 0)
                defaultCapture = r.get();
            else
                defaultRender = r.get();
        }
    }
    return render != defaultRender || capture != defaultCapture;
}

int CDriverInstance::RegisterDeviceCallback(VornaEventCallback callback) {
    return vorna.registerCallback ? vorna.registerCallback(callback, nullptr) : kDeviceFailure;
}

// Starts the button library for the one headset that has buttons, then sends each button its
// present feature state. Any earlier session is closed first. Every failure ends the method
// quietly, and after a successful start the device stays started even if no description can be
// read.
void CDriverInstance::StartHidDevice(HidButtonCallback callback, void** notifyPlace) {
    if (hidModule == nullptr)
        return;
    CloseHidDevice();
    if (!hid.startDevice)
        return;
    char16_t vendor[260] = {}, product[260] = {};
    const std::u16string vendorText = FormatString(u"0x%04X", unsigned(kButtonHeadset.vendorId));
    const std::u16string productText = FormatString(u"0x%04X", unsigned(kButtonHeadset.productId));
    // Copied without a terminator; the zeroed arrays supply it. The identifiers are passed as text
    // such as "0x01B2".
    std::memcpy(vendor, vendorText.c_str(), vendorText.size() * 2);
    std::memcpy(product, productText.c_str(), productText.size() * 2);
    if (hid.startDevice(callback, vendor, product) != 0)
        return;
    // Fetched before the buttons are described, because the loop below calls the function stored
    // in this place.
    if (hid.getCallBack)
        hid.getCallBack(notifyPlace);
    if (!hid.getButtonDescription)
        return;
    uint32_t size = 0;
    // A size that is not a whole number of records, or absurdly large, is not a description.
    if (hid.getButtonDescription(nullptr, &size) != E_INVALIDARG || size == 0 ||
        size % sizeof(HidButtonRecord) != 0 || size > 256 * sizeof(HidButtonRecord))
        return;
    std::vector<HidButtonRecord> records(size / sizeof(HidButtonRecord));
    uint32_t filled = size;
    if (hid.getButtonDescription(records.data(), &filled) != S_OK)
        return;
    auto notify = notifyPlace ? reinterpret_cast<HidNotifyFunction>(*notifyPlace) : nullptr;
    for (HidButtonRecord& record : records) {
        int32_t type = 0;
        uint32_t flow = 0;
        std::u16string name;
        MapHidButton(&record, &type, &flow, &name);
        int32_t state = 0;
        // A last argument of 0 only reads the feature. `state` stays 0 when the endpoint is not
        // active or the button has no known feature, and the button is then reported as off.
        ToggleButtonFeature(type, flow, name, &state, 0);
        if (record.hasState) {
            record.state = state == 1 ? 1 : 0;
            if (notify)
                notify(&record, 0);
        }
    }
}

// An unknown button leaves `name` as it was, so callers pass an empty one; ToggleButtonFeature
// does nothing for an empty name.
void CDriverInstance::MapHidButton(const HidButtonRecord* record, int32_t* type, uint32_t* flow,
                                   std::u16string* name) {
    *type = int32_t(record->endpointType);
    *flow = record->dataFlow;
    if (record->buttonId == kHidButtonSurround)
        *name = u"Enable_VERDIK_HPSPK_LFX";
    else if (record->buttonId == kHidButtonNoiseCancel)
        *name = u"Enable_ENC_LFX";
}

// Reads a feature switch and, when `toggle` is set, inverts it. Only the first record of this type
// and flow is considered, and it must be active; otherwise `state` is left untouched, so the
// caller has to give it a starting value.
void CDriverInstance::ToggleButtonFeature(int32_t type, uint32_t flow, std::u16string name,
                                          int32_t* state, int toggle) {
    CCritSecHold hold(info.deviceListSection);
    DeviceRecord* record = nullptr;
    for (auto& r : list) {
        if (int32_t(r->identity.endpointType) == type && r->identity.dataFlow == flow) {
            record = r.get();
            break;
        }
    }
    if (record == nullptr || record->identity.state != 1 || name.empty())
        return;
    int32_t value = 0;
    void* place = &value;
    // A switch that cannot be read counts as off, so toggling it asks for on.
    if (GetProperty(type, name, &place, PropertyValue_Integer, 4, nullptr, 0, 0, 1, 0) != 0)
        value = 0;
    if (toggle) {
        // Only 1 counts as on; any other value turns into 1. The new value is reported to the
        // caller as requested, without reading it back.
        value = value == 1 ? 0 : 1;
        SetProperty(type, name, &value, PropertyValue_Integer, 4, nullptr, 0, 0, 0);
    }
    *state = value;
}

void CDriverInstance::CloseHidDevice() {
    if (hid.closeDevice)
        hid.closeDevice();
}

int32_t CDriverInstance::EndpointTypeFromName(const std::u16string& name) {
    return EndpointTypeOfName(name);
}

// Matches only at the start of the text: "MicInVolume" gives 2, while "MyMicIn" gives -1.
int32_t CDriverInstance::EndpointTypeFromPrefix(const std::u16string& text) {
    for (const EndpointName& entry : kEndpointNames)
        if (text.rfind(entry.name, 0) == 0)
            return entry.type;
    return -1;
}

std::u16string CDriverInstance::EndpointNameFromType(int32_t type) {
    return EndpointNameOfType(type);
}

// Counts every listed record, inactive ones and the synthetic line-in included.
int CDriverInstance::GetDeviceCount() {
    CCritSecHold hold(info.deviceListSection);
    return int(list.size());
}

int CDriverInstance::CountActiveDevices() {
    CCritSecHold hold(info.deviceListSection);
    int active = 0;
    for (auto& r : list)
        active += r->identity.state == 1;
    return active;
}

// Like the two searches below, it takes no lock of its own and returns a pointer into the list, so
// the caller should hold `deviceListSection` for as long as it uses the record.
DeviceRecord* CDriverInstance::FindActive(int32_t type) {
    for (auto& r : list)
        if (int32_t(r->identity.endpointType) == type && r->identity.state == 1)
            return r.get();
    return nullptr;
}

// Takes the record in whatever state it is. As the synthetic line-in is appended last, a real one
// is found before it.
DeviceRecord* CDriverInstance::FindAny(int32_t type) {
    for (auto& r : list)
        if (int32_t(r->identity.endpointType) == type)
            return r.get();
    return nullptr;
}

DeviceRecord* CDriverInstance::FindByStateRange(int32_t type) {
    for (auto& r : list)
        if (int32_t(r->identity.endpointType) == type && IsPresentState(r->identity.state))
            return r.get();
    return nullptr;
}

// Returns the slot itself rather than its content, so that the caller can fill it. Types 2, 3 and
// 5 give the indexes 0, 1 and 2; for others `index` becomes -1 and the result is null, which must
// be checked before use.
DeviceRecord** CDriverInstance::ListenSource(int32_t type, int32_t* index) {
    *index = type == 2 ? 0 : type == 3 ? 1 : type == 5 ? 2 : -1;
    return *index < 0 ? nullptr : &listenSources[*index];
}
