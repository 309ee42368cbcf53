/*
 * Keeps one global state that the exported functions and the test share without a lock.
 * StartDevice stores the callback and ids it is given, GetCallBack hands out Notify, and Notify
 * appends a copy of a non-null record to the notified list.
 */
#include "qzhid_double.h"

#include <cstring>

namespace {

QzhidDoubleState g_state;

void Notify(HidButtonRecord* record, int) {
    if (record)
        g_state.notified.push_back(*record);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) QzhidDoubleState* QzhidTestDouble() {
    return &g_state;
}

__attribute__((visibility("default"))) int StartDevice(HidButtonCallback callback,
                                                       const char16_t* vendorId,
                                                       const char16_t* productId) {
    g_state.callback = callback;
    g_state.vendorId = vendorId ? vendorId : u"";
    g_state.productId = productId ? productId : u"";
    return g_state.startResult;
}

__attribute__((visibility("default"))) int CloseDevice() {
    ++g_state.closeCalls;
    return 0;
}

__attribute__((visibility("default"))) HRESULT GetButtonDescription(void* buffer, uint32_t* size) {
    if (size == nullptr)
        return E_INVALIDARG;
    const uint32_t bytes = uint32_t(g_state.buttons.size() * sizeof(HidButtonRecord));
    // A null buffer asks for the size alone. The return value is the test's sizeAnswer,
    // E_INVALIDARG unless changed, so a caller must read the size despite an error code.
    if (buffer == nullptr) {
        *size = bytes;
        return g_state.sizeAnswer;
    }
    if (*size < bytes)
        return E_INVALIDARG;
    // The size is left as the caller passed it, even when larger than the bytes copied.
    std::memcpy(buffer, g_state.buttons.data(), bytes);
    return S_OK;
}

__attribute__((visibility("default"))) int GetCallBack(void** place) {
    if (place)
        *place = reinterpret_cast<void*>(&Notify);
    return 0;
}

}  // extern "C"
