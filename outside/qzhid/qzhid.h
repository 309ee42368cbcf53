// The exports of the headset-button library, QZHID_X64, as its users load them by name.
//
// StartDevice opens the headset's HID interface by its USB vendor and product id and calls the
// callback on a thread of the library whenever one of the headset's buttons is pressed, with the
// button's record; the caller may call the notify function (GetCallBack) from that callback or
// any other thread to report the state of the button's feature, which the headset shows on the
// button's LED. The volume knob is the system's: its reports are left to it.
#pragma once

#include <cstdint>

#include "platform/common/wintypes.h"

// One button of the headset (32 bytes). The library fills the id, the endpoint it belongs to and
// whether it has an on/off state; its user writes `state` and hands the record back through the
// notify function.
struct HidButtonRecord {
    uint32_t buttonId;
    uint32_t reserved1[2];
    uint32_t state;
    uint32_t endpointType;
    uint32_t dataFlow;
    uint32_t hasState;
    uint32_t reserved2;
};
static_assert(sizeof(HidButtonRecord) == 32);

// The two buttons with a bound switch: the stereo-surround switch and noise cancellation.
inline constexpr uint32_t kHidButtonSurround = 105;
inline constexpr uint32_t kHidButtonNoiseCancel = 108;

// Results of StartDevice and CloseDevice besides 0.
enum QzhidResult : int {
    kQzhidOk = 0,
    kQzhidInvalidArgument = -1,  // no callback, or an id text not "0x" and four hex digits
    kQzhidNoConnection = -2,     // the machine's HID class cannot be reached
    kQzhidNoDevice = -3,         // no HID interface with these ids is there
};
// GetButtonDescription with a buffer smaller than its records (the needed size is returned).
inline constexpr HRESULT kQzhidBufferTooSmall = HRESULT(0x8007007AL);

extern "C" {
using HidButtonCallback = void (*)(HidButtonRecord* record);
using HidNotifyFunction = void (*)(HidButtonRecord* record, int reserved);
// vendorId, productId: "0x" and four upper-case hexadecimal digits. 0 when the device was opened.
using PFN_StartDevice = int (*)(HidButtonCallback callback, const char16_t* vendorId,
                                const char16_t* productId);
using PFN_CloseDevice = int (*)();
// With a null buffer: E_INVALIDARG and the byte size of the records; then fills that many bytes.
using PFN_GetButtonDescription = HRESULT (*)(void* buffer, uint32_t* size);
using PFN_GetCallBack = int (*)(void** place);
}
