// The exports of the device-configuration library, vornaLib, as its users load them by name.
// Every record that crosses the boundary is plain data of a fixed layout; texts are UTF-16 and
// zero-terminated.
//
// Property traffic: PropertyControl(identity, name, &value, &parameter, set) moves one named
// property of one endpoint. The value and parameter buffers are kVornaBufferBytes each, cleared by
// the caller. A write hands over the value's bytes (the library knows each name's type); a read
// leaves the answer as decimal or plain text, terminated inside the value buffer. The parameter
// is mostly the channel (-1 all channels); the library may answer into it.
#pragma once

#include <cstdint>

#include "platform/common/wintypes.h"

// One endpoint as the library identifies it. `key` is the library's own; the caller never reads
// it. endpointType: 1 speaker, 2 microphone, 3 line in, 4 S/PDIF, 5 aux in, 7 headphone,
// 8 stereo mix, 9 HDMI, 10 a second microphone kind. dataFlow: 0 render, 1 capture. state: 1
// active, 2 disabled, 4 not present, 8 unplugged.
struct DeviceIdentity {
    uint32_t key;
    uint32_t endpointType;
    uint32_t dataFlow;
    uint32_t state;
};
static_assert(sizeof(DeviceIdentity) == 16);

inline constexpr uint32_t kVornaDisplayNameChars = 64;

// What GetDeviceById fills: the identity and the endpoint's display name (empty when none).
struct VornaDeviceEntry {
    DeviceIdentity identity;
    char16_t displayName[kVornaDisplayNameChars];
};

inline constexpr uint32_t kVornaBufferBytes = 1024;

// Results of the exports: 0 success, else one of these.
enum VornaResult : int32_t {
    kVornaOk = 0,
    kVornaFailed = -1,           // the driver (or the audio stack) refused or failed the request
    kVornaInvalidArgument = -2,  // a null pointer, unknown endpoint or bad parameter
    kVornaUnknownProperty = -3,  // a name the library does not know
    kVornaNotSupported = -4,     // a known name this driver or endpoint does not offer
    kVornaReadOnly = -5,         // a write of a name that can only be read
    kVornaNoConnection = -6,     // the driver cannot be reached
    kVornaNotInitialised = -7,   // VornaLibInitWithGUID was not called or failed
};

// Device events: callback(context, reserved, type, kind) on a thread of the library.
enum VornaEventType : int32_t {
    kVornaEventVolume = 0,         // a volume or mute of a render endpoint changed
    kVornaEventCaptureVolume = 1,  // the same on a capture endpoint
    kVornaEventDevice = 3,         // a device change; its kind says which
    kVornaEventToneEnd = 8,        // a test tone finished (kVornaKindRemoval: cut short, its
                                   // device went)
    kVornaEventSettings = 12,      // another program changed a setting of the driver (an effect)
    kVornaEventConnection = 20,    // the library lost or regained its road to the driver
};
// Kinds of kVornaEventConnection. While the connection is lost the library tries again by itself,
// waiting longer after each failure; when it is back, a device arrival follows, so that the
// caller lists the endpoints again (their identities from before are gone).
enum VornaConnectionKind : int32_t {
    kVornaConnectionLost = 0,
    kVornaConnectionRestored = 1,
};
enum VornaEventKind : int32_t {
    kVornaKindArrival = 1,
    kVornaKindRemoval = 2,
    kVornaKindDefaultChanged = 64,
};
using VornaEventCallback = void (*)(void* context, void* reserved, int type, int kind);

extern "C" {
using PFN_VornaLibInitWithGUID = int (*)(const GUID* interfaceClass);
using PFN_VornaLibUnInit = int (*)();
using PFN_CreateDeviceList = int (*)();
using PFN_GetDeviceCount = int (*)(uint32_t dataFlow, uint32_t* count);
using PFN_GetDeviceById = int (*)(uint32_t dataFlow, uint32_t index, VornaDeviceEntry* entry);
using PFN_PropertyControl = int (*)(DeviceIdentity* identity, const char16_t* name, void** value,
                                    void** parameter, int set);
using PFN_RegisterCallbackFunction = int (*)(VornaEventCallback callback, void* context);
// speakerMask: the channel-mask bit of the speaker that plays (front left 0x1 ... side right
// 0x400).
using PFN_PlayTestSound = int (*)(const char16_t* wavePath, uint32_t speakerMask,
                                  DeviceIdentity* identity);
using PFN_StopTestSound = int (*)();
using PFN_CloseTestSound = int (*)();
using PFN_ShowAsioPanel = int (*)(const GUID* asioDriver);
using PFN_RunListen2Device = int (*)(DeviceIdentity* identity);
using PFN_StopListen2Device = int (*)(DeviceIdentity* identity);
}
