// What the device can do, and the device actions that are not property writes: the feature
// table over the endpoints' feature words, the pages' default initialisers, endpoint queries,
// test tones, listen-to-device and the ASIO control panel.
#include <cstring>

#include "panel/markup/zml_parser.h"
#include "panel/shell/app_settings.h"
#include "panel/shell/driver_instance.h"
#include "panel/shell/lumivet_app.h"
#include "panel/shell/shared_name_tables.h"
#include "panel/skin/skin_utilities.h"
#include "platform/win32/guid_string.h"
#include "platform/win32/ini_file.h"

namespace {

// Process-wide and replaced as a whole by the setter, so a page family has to fetch the current
// set, add its own entries and store it back; storing only its own would drop the others.
FeatureDefaultInitialisers g_initialisers;

bool Bit(uint32_t word, int bit) {
    return (word >> bit) & 1;
}

bool IsMicrophone(int32_t type) {
    return type == EndpointType_MicIn || type == EndpointType_SecondMic;
}

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" without braces; false for anything else.
bool ParseGuidText(const std::u16string& text, GUID* guid) {
    // CLSIDFromString wants the braces, so they are added here; text that already has them ends up
    // with two pairs and is refused.
    return CLSIDFromString((u"{" + text + u"}").c_str(), guid) == S_OK;
}

// The channel-mask bit of a test-tone channel (the test tones' numbering).
uint32_t SpeakerMask(int channel) {
    // The masks do not rise with the channel number: channel 2 gives 0x10 while channel 4 gives
    // 0x4. A channel outside 0 to 7 falls back to 0x1, the same as channel 0.
    static const uint32_t kMasks[] = {0x1, 0x2, 0x10, 0x20, 0x4, 0x8, 0x200, 0x400};
    return channel >= 0 && channel < 8 ? kMasks[channel] : 0x1;
}

}  // namespace

void SetFeatureDefaultInitialisers(const FeatureDefaultInitialisers& initialisers) {
    g_initialisers = initialisers;
}

FeatureDefaultInitialisers GetFeatureDefaultInitialisers() {
    return g_initialisers;
}

// Probes formats from 8 channels downwards and keeps the first one accepted, so the order of the
// list makes the answer the maximum. A hit is kept in the record; a result of 0 is not, so the
// next call probes again.
uint32_t CDriverInstance::QueryMaxChannels(DeviceRecord* record) {
    if (record == nullptr)
        return 0;
    if (record->maxChannels != 0)
        return record->maxChannels;
    for (uint16_t channels : {8, 6, 4, 2}) {
        // The format is packed as two bytes of channels, two of bits and four of rate, low byte
        // first. For 8 channels it reads 08 00 10 00 44 AC 00 00.
        uint8_t format[8] = {};
        const uint16_t bits = 16;
        const uint32_t rate = 44100;
        std::memcpy(format, &channels, 2);
        std::memcpy(format + 2, &bits, 2);
        std::memcpy(format + 4, &rate, 4);
        int32_t answer = 0;
        // The getter takes the address of a buffer pointer; the result is read from answer, so
        // place has to point there.
        void* place = &answer;
        void* parameter = format;
        // Two things must hold: the call succeeds and the device answers 1. A successful call with
        // answer 0 moves on to the next smaller format.
        if (GetDeviceProperty(record, u"IsSupportFormat", &place, PropertyValue_Integer, 4,
                              &parameter, 4, 8, 1, 0, 1) == 0 &&
            answer == 1) {
            record->maxChannels = channels;
            return channels;
        }
    }
    return 0;
}

// Expects a record that is not null and a feature name already stripped of its endpoint prefix.
// Names with conditions of their own are tested first, plain single-bit names come last from the
// table, and an unknown name yields 0.
int CDriverInstance::FeatureOf(DeviceRecord* record, const std::u16string& f) {
    const uint32_t w0 = record->featureWord0, w4 = record->featureWord4, w6 = record->featureWord6;
    const int32_t type = int32_t(record->identity.endpointType);
    const bool render = record->identity.dataFlow == 0;
    if (f == u"Vol" || f == u"SamplingRate")
        return 1;
    // Headphones qualify whatever their channel count, and testing that first spares them the
    // format probe. Other render endpoints need more than two channels, so a stereo speaker gets
    // 0.
    if (f == u"Setting")
        return render && (type == EndpointType_HeadPhone || QueryMaxChannels(record) > 2);
    struct BitRow {
        const char16_t* name;
        int bit;
    };
    // Only features that depend on a single bit of word 0, whatever the endpoint, belong here. One
    // that also depends on type, flow or another bit needs its own test, because those return
    // before this table is searched.
    static const BitRow kWord0[] = {
        {u"Virtual", 0},
        {u"EM", 1},
        {u"EQ", 2},
        {u"TovuSmartVolume", 20},
        {u"TovuDynamicBass", 19},
        {u"TovuClarivex", 21},
        {u"TovuVoiceClarity", 18},
        {u"BeamForming", 10},
        {u"AEC", 11},
        {u"PitchShifter", 13},
        {u"VocalFading", 14},
        {u"SingingEcho", 15},
        {u"MagicVoice", 17},
    };
    if (f == u"Ombrel")
        return type == EndpointType_Speaker && Bit(w0, 3);
    if (f == u"HWEQ")
        return record->hasHardwareEq;
    if (f == u"TovuSurroundHeadPhone")
        return render && Bit(w0, 5);
    if (f == u"TovuSurroundSpeakers")
        return render && Bit(w0, 6);
    if (f == u"SurroundMax")
        return render && Bit(w0, 7);
    if (f == u"ENC")
        return IsMicrophone(type) && Bit(w0, 12);
    // Render needs either bit 13 or bit 14, but a microphone needs both 15 and 17. A microphone
    // with word 0 equal to 0x28000 has karaoke; with 0x20000 it has TovuMagicVoice instead. Other
    // capture endpoints get 0.
    if (f == u"Karaoke")
        return render ? Bit(w0, 13) || Bit(w0, 14)
                      : IsMicrophone(type) && Bit(w0, 17) && Bit(w0, 15);
    if (f == u"OrvixNexaPC")
        return QueryMaxChannels(record) > 2 && Bit(w4, 6);
    if (f == u"OrvixSS")
        return Bit(w4, 7);
    if (f == u"VantorHPVX")
        return Bit(w4, 1) || Bit(w4, 2);
    if (f == u"VantorMXIIx")
        return QueryMaxChannels(record) > 2 && Bit(w4, 3);
    if (f == u"EX")
        return isVistaOrLater && Bit(w6, 0);
    // Bit 20 is TovuSmartVolume and hides this feature, so the two are never reported together:
    // 0x100010 gives 0 here, 0x10 gives 1.
    if (f == u"SVN")
        return Bit(w0, 4) && !Bit(w0, 20);
    if (f == u"TovuMagicVoice")
        return IsMicrophone(type) && Bit(w0, 17) && !Bit(w0, 15);
    if (f == u"IsSupportVantorLiveEncode")
        return record->supportsVantorLiveEncode;
    if (f == u"IsSupportOrvixInteractive")
        return record->supportsOrvixInteractive;
    if (f == u"IsSupportTovuSurround71")
        return record->supportsSurround71;
    // No feature bit is consulted: the feature counts as present when the property can be read,
    // and the level itself is discarded. The read bypasses the cache, so the device itself is
    // asked.
    if (f == u"AAVolumeControl") {
        float level = 0;
        void* place = &level;
        int32_t parameter = 0;
        void* parameterPlace = &parameter;
        return GetDeviceProperty(record, u"AAVolumeControl", &place, PropertyValue_Float, 4,
                                 &parameterPlace, PropertyValue_Integer, 4, 1, 0, 1) == 0;
    }
    if (f == u"Boost")
        return record->hasBoost;
    for (const BitRow& row : kWord0)
        if (f == row.name)
            return Bit(w0, row.bit);
    return 0;
}

// Accepts a feature name alone or one prefixed with an endpoint name. Plain "EQ" asks about the
// default render endpoint; an endpoint's name followed by "EQ" asks about that endpoint, and gives
// 0 if it is not found.
int CDriverInstance::IsFeatureSupported(const std::u16string& text) {
    CCritSecHold hold(info.deviceListSection);
    DeviceRecord* record = defaultRender;
    std::u16string feature = text;
    const int32_t type = EndpointTypeFromPrefix(text);
    if (type != -1) {
        record = FindByStateRange(type);
        if (record == nullptr)
            return 0;
        // The cut is as long as the type's own name, so the prefix lookup must match on the same
        // names that EndpointNameOfType returns.
        feature = text.substr(EndpointNameOfType(type).size());
    }
    // An endpoint name with nothing after it leaves an empty feature and is answered with 0.
    if (record == nullptr || feature.empty())
        return 0;
    return FeatureOf(record, feature);
}

// Returns the masked word, so the result is 2 or 0; test it for non-zero rather than comparing it
// with 1.
uint32_t CDriverInstance::HasDefaultRenderFeatureBit1() {
    CCritSecHold hold(info.deviceListSection);
    return defaultRender ? defaultRender->featureWord6 & 2 : 0;
}

// Runs each registered initialiser on the endpoints that support its feature. The section stays
// held throughout, and IsFeatureSupported enters it again, which works because it is re-entrant.
// The returned count is the whole list, synthetic endpoints included.
int CDriverInstance::InitFeatureDefaults() {
    CCritSecHold hold(info.deviceListSection);
    // Copied first: an initialiser writes through the binding, and enumeration is the only
    // thing that changes the list.
    std::vector<std::pair<int32_t, uint32_t>> endpoints;
    for (auto& r : list)
        if (!r->isSynthetic)
            endpoints.emplace_back(int32_t(r->identity.endpointType), r->identity.dataFlow);
    const FeatureDefaultInitialisers& init = g_initialisers;
    for (const auto& [type, flow] : endpoints) {
        const std::u16string n = EndpointNameOfType(type);
        // Without a real name no prefixed feature query can be built for the endpoint.
        if (n == u"Unknown")
            continue;
        if (init.setting && IsFeatureSupported(n + u"Setting"))
            init.setting(type);
        if (init.equaliser && IsFeatureSupported(n + u"EQ"))
            init.equaliser(type);
        if (flow == 0) {
            if (init.karaoke && IsFeatureSupported(n + u"Karaoke"))
                init.karaoke(type);
        } else {
            // Either effect is enough here, unlike the "Karaoke" feature, which needs both on a
            // microphone. Both answers are passed on so the initialiser knows which effects exist.
            const int echo = IsFeatureSupported(n + u"SingingEcho");
            const int magic = IsFeatureSupported(n + u"MagicVoice");
            if (init.microphoneKaraoke && (echo || magic))
                init.microphoneKaraoke(type, echo, magic);
        }
        if (init.environment && IsFeatureSupported(n + u"EM"))
            init.environment(type);
        if (init.bassManagement && IsFeatureSupported(n + u"Ombrel"))
            init.bassManagement(type);
        if (init.virtualSpeaker && IsFeatureSupported(n + u"Virtual"))
            init.virtualSpeaker(type);
    }
    return int(list.size());
}

// A result of 0 means that no endpoint of that name is listed.
uint32_t CDriverInstance::GetEndpointState(const std::u16string& name) {
    CCritSecHold hold(info.deviceListSection);
    DeviceRecord* record = FindAny(EndpointTypeOfName(name));
    return record ? record->identity.state : 0;
}

// Appends without clearing, so entries already in the vector stay. Inactive and synthetic
// endpoints that are listed are included.
void CDriverInstance::GetEndpointTypes(std::vector<int32_t>& types) {
    CCritSecHold hold(info.deviceListSection);
    for (auto& r : list)
        types.push_back(int32_t(r->identity.endpointType));
}

int CDriverInstance::IsEndpointActive(int32_t type) {
    CCritSecHold hold(info.deviceListSection);
    return FindActive(type) != nullptr;
}

int CDriverInstance::IsAADeviceActive() {
    CCritSecHold hold(info.deviceListSection);
    return aaRender != nullptr && aaRender->identity.state == 1;
}

// Without an active endpoint of the type the caller's structure is left untouched, so it should be
// initialised beforehand. The same pointer comes back either way and does not tell success.
DeviceIdentity* CDriverInstance::GetDeviceIdentity(DeviceIdentity* identity, int32_t type) {
    CCritSecHold hold(info.deviceListSection);
    DeviceRecord* record = type > 0 ? FindActive(type) : nullptr;
    if (record != nullptr && identity != nullptr)
        *identity = record->identity;
    return identity;
}

std::u16string CDriverInstance::GetDefaultRenderName() {
    CCritSecHold hold(info.deviceListSection);
    return defaultRender ? EndpointNameOfType(int32_t(defaultRender->identity.endpointType)) : u"";
}

std::u16string CDriverInstance::GetDefaultCaptureName() {
    CCritSecHold hold(info.deviceListSection);
    return defaultCapture ? EndpointNameOfType(int32_t(defaultCapture->identity.endpointType))
                          : u"";
}

std::u16string CDriverInstance::GetAADeviceName() {
    CCritSecHold hold(info.deviceListSection);
    // IsAADeviceActive also rules out a null record, and the section held here keeps that answer
    // valid until the record is read.
    return IsAADeviceActive() ? EndpointNameOfType(int32_t(aaRender->identity.endpointType)) : u"";
}

uint32_t CDriverInstance::GetMaxChannels() {
    CCritSecHold hold(info.deviceListSection);
    return QueryMaxChannels(defaultRender);
}

std::u16string CDriverInstance::GetEndpointDisplayName(const std::u16string& name) {
    CCritSecHold hold(info.deviceListSection);
    const int32_t type = EndpointTypeOfName(name);
    if (type <= 0)
        return u"";
    DeviceRecord* record = FindAny(type);
    // An endpoint that is unlisted or has no display name gets its own name plus "Vol". Only a
    // name without a valid type yields empty text.
    if (record == nullptr || record->displayName.empty())
        return name + u"Vol";
    return record->displayName;
}

bool CDriverInstance::PlayTestSound(const std::u16string& path, int channel) {
    CCritSecHold hold(info.deviceListSection);
    if (defaultRender == nullptr || !vorna.playTestSound)
        return false;
    // The library is handed a copy, so the listed record is not exposed to it.
    DeviceIdentity identity = defaultRender->identity;
    return vorna.playTestSound(path.c_str(), SpeakerMask(channel), &identity) == 0;
}

bool CDriverInstance::StopTestSound() {
    CCritSecHold hold(info.deviceListSection);
    return defaultRender != nullptr && vorna.stopTestSound && vorna.stopTestSound() == 0;
}

bool CDriverInstance::CloseTestSound() {
    CCritSecHold hold(info.deviceListSection);
    return defaultRender != nullptr && vorna.closeTestSound && vorna.closeTestSound() == 0;
}

// The identity arrives by value, so the library gets the address of a private copy. A missing
// export returns 0, the same value as success.
int CDriverInstance::RunListenToDevice(DeviceIdentity identity) {
    return vorna.runListen ? vorna.runListen(&identity) : 0;
}

int CDriverInstance::StopListenToDevice(DeviceIdentity identity) {
    return vorna.stopListen ? vorna.stopListen(&identity) : 0;
}

// Returns 1 on success and 0 on failure, the reverse of the library's convention. The source is
// stopped first even when switching on, and listenStopped remembers across calls whether it is
// known to be stopped.
int CDriverInstance::SetListenToDevice(int32_t type, int on) {
    CCritSecHold hold(info.deviceListSection);
    int32_t index = -1;
    // The second microphone shares the slot of type 2, the ordinary microphone input.
    DeviceRecord** source = ListenSource(type == EndpointType_SecondMic ? 2 : type, &index);
    if (source == nullptr || *source == nullptr)
        return 0;
    const int stopped = StopListenToDevice((*source)->identity);
    if (stopped == 0)
        info.listenStopped[index] = 1;
    // Switching off ends here with the outcome of the stop. Switching on goes ahead if the source
    // is known to be stopped, even when this stop failed but an earlier one succeeded; otherwise
    // it gives up with 0.
    if (!on || info.listenStopped[index] == 0)
        return stopped == 0 ? 1 : 0;
    if (RunListenToDevice((*source)->identity) != 0)
        return 0;
    info.listenStopped[index] = 0;
    return 1;
}

void CDriverInstance::StopAllListenToDevice(int force) {
    CCritSecHold hold(info.deviceListSection);
    for (int index = 0; index < 3; ++index) {
        if (listenSources[index] != nullptr &&
            StopListenToDevice(listenSources[index]->identity) == 0)
            info.listenStopped[index] = 1;
        // Forcing marks even empty slots and failed stops as stopped, so a later SetListenToDevice
        // will try to start the source whatever its own stop returns.
        if (force)
            info.listenStopped[index] = 1;
    }
}

void CDriverInstance::RestoreListenToDevice() {
    CLumivetApp* app = GetLumivetApp();
    if (app == nullptr || app->settings == nullptr)
        return;
    // This array and the types below run in parallel, and the loop takes its length from
    // CaptureEndpointList. A new capture endpoint needs an entry in each, in the same order.
    const int32_t wanted[] = {app->settings->MicInListenToDevice,
                              app->settings->LineInListenToDevice,
                              app->settings->AuxInListenToDevice};
    const int32_t types[] = {EndpointType_MicIn, EndpointType_LineIn, EndpointType_AuxIn};
    for (size_t i = 0; i < std::size(CaptureEndpointList); ++i)
        if (wanted[i] == 1)
            SetListenToDevice(types[i], 1);
}

void CDriverInstance::LoadAsioGuid() {
    CCritSecHold hold(info.deviceListSection);
    // Cleared before anything can fail, so an early return leaves no identifier from a previous
    // default device and ShowAsioPanel does nothing.
    info.asioGuidText.clear();
    if (defaultRender == nullptr)
        return;
    char16_t text[256] = {};
    void* place = text;
    // The size is in bytes: 256 characters of two bytes make 512.
    if (GetDeviceProperty(defaultRender, u"GetDeviceID", &place, PropertyValue_Text, 512, nullptr,
                          0, 0, 1, 0, 1) != 0)
        return;
    // Guarantees a terminator even if the id fills the whole buffer.
    text[255] = 0;
    const std::u16string id = text;
    // Takes the four characters after a four-character marker, trying the second marker if the
    // first is absent. From "vid_12ab&pid_00cd" it gives "12ab" and "00cd", and the section
    // becomes "12AB00CD". An id that ends too early gives empty text. The search is
    // case-sensitive.
    auto after = [&](const char16_t* marker, const char16_t* other) -> std::u16string {
        size_t at = id.find(marker);
        if (at == std::u16string::npos)
            at = id.find(other);
        if (at == std::u16string::npos || at + 8 > id.size())
            return u"";
        return id.substr(at + 4, 4);
    };
    const std::u16string vendor = after(u"vid_", u"ven_");
    const std::u16string product = after(u"pid_", u"dev_");
    if (vendor.empty() || product.empty())
        return;
    std::u16string section = vendor + product;
    ToUpperAscii(section);
    const std::u16string iniPath = FormatString(u"%sASIO.ini", appFolder.c_str());
    char16_t guid[101] = {};
    // The size counts the terminator, so at most 100 characters are read.
    GetPrivateProfileStringW(section.c_str(), u"GUID", u"", guid, 101, iniPath.c_str());
    info.asioGuidText = guid;
}

void CDriverInstance::ShowAsioPanel() {
    if (!vorna.showAsioPanel || info.asioGuidText.empty())
        return;
    // A text that is no class identifier is not handed on: the library would be asked to open
    // the control panel of the nil identifier.
    GUID guid{};
    if (!ParseGuidText(info.asioGuidText, &guid))
        return;
    vorna.showAsioPanel(&guid);
}
