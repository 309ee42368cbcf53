// The multimedia mixer: the devices the audio stack installed, the handles programs opened on
// them, and the change messages posted to the handles' callback windows.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/win32user/message_queue.h"
#include "platform/win32user/mmsystem.h"
#include "platform/win32user/window_registry.h"

namespace {

// One installed device; its position in the vector is the device id programs use, while key stays
// the same when other devices go.
struct MixerDevice {
    UINT key;
    MIXERCAPSW caps;
};

// Holds the device's key and not a pointer or position, because both of those change when the
// devices vector grows or loses an entry.
struct OpenMixer {
    HMIXER handle;
    UINT deviceKey;
    HWND callback;  // null: the handle hears nothing
};

// Everything here is read and written under mutex. nextKey and nextHandle only move forward, and
// ResetMixers leaves them alone, so a key or handle from before a reset does not match something
// made after it.
struct Mixers {
    std::mutex mutex;
    std::vector<MixerDevice> devices;
    std::vector<OpenMixer> open;
    UINT nextKey = 1;
    uintptr_t nextHandle = 0;
};

// Allocated once and never deleted, so the tables stay usable by code that still runs while static
// objects are destroyed at exit.
Mixers& State() {
    static Mixers* mixers = new Mixers;
    return *mixers;
}

// Handles count up from here and are never given twice in a process.
constexpr uintptr_t kFirstHandle = 0x4D0000;

// Needs the mutex held. The pointer goes into the devices vector, so it is good only until the
// lock is dropped or a device is added or removed.
const MixerDevice* DeviceLocked(UINT key) {
    for (const MixerDevice& device : State().devices)
        if (device.key == key)
            return &device;
    return nullptr;
}

// Needs the mutex held. The value is only compared, so any number may be passed in, including a
// device position or a handle closed long ago.
const OpenMixer* OpenLocked(HMIXER handle) {
    for (const OpenMixer& open : State().open)
        if (open.handle == handle)
            return &open;
    return nullptr;
}

// The device a mixer id names: a handle when flagged as one (or when it is an open handle and
// not a device position), else a device position. Null when it names none present.
const MixerDevice* ResolveLocked(UINT_PTR id, bool asHandle, MMRESULT* failure) {
    // Open handles are looked up first, even without the flag. The two ranges stay apart in
    // practice: handles start at 0x4D0000, while positions are small. With one device, id 0 falls
    // through to the position check below, and id 0x4D0000, if open, gives that handle's device.
    if (const OpenMixer* open = OpenLocked(reinterpret_cast<HMIXER>(id))) {
        // A handle outlives its device. The key is then no longer found, so the caller gets
        // MMSYSERR_NODRIVER, which differs from the answer for a closed handle.
        const MixerDevice* device = DeviceLocked(open->deviceKey);
        *failure = device ? MMSYSERR_NOERROR : MMSYSERR_NODRIVER;
        return device;
    }
    if (asHandle) {
        *failure = MMSYSERR_INVALHANDLE;
        return nullptr;
    }
    if (id >= State().devices.size()) {
        *failure = MMSYSERR_BADDEVICEID;
        return nullptr;
    }
    *failure = MMSYSERR_NOERROR;
    return &State().devices[id];
}

// The system tells every top-level window that the set of audio devices changed.
void TellDeviceChange() {
    // Called by install and remove after they have dropped the mutex and changed the list, so a
    // window that reacts by counting or opening devices takes the lock freely and sees the new
    // list.
    const UINT message = RegisterWindowMessageW(u"winmm_devicechange");
    for (HWND window : plat::TopLevelWindows())
        PostMessageW(window, message, 0, 0);
}

// Posted under the lock, so that once mixerClose has returned no change reaches the handle's
// window; posting never waits for a window.
int PostChange(UINT key, UINT message, DWORD id) {
    std::lock_guard<std::mutex> hold(State().mutex);
    // Handles of a removed device are still in the open list with its key, so this check is what
    // silences them.
    if (DeviceLocked(key) == nullptr)
        return 0;
    int reached = 0;
    // A device opened twice with the same window gets two messages, told apart by the handle in
    // wParam. A post that fails, for instance on a full queue, is not counted and does not stop
    // the others.
    for (const OpenMixer& open : State().open)
        if (open.deviceKey == key && open.callback != nullptr &&
            PostMessageW(open.callback, message, reinterpret_cast<WPARAM>(open.handle), LPARAM(id)))
            ++reached;
    return reached;
}

}  // namespace

UINT mixerGetNumDevs() {
    std::lock_guard<std::mutex> hold(State().mutex);
    return UINT(State().devices.size());
}

MMRESULT mixerGetDevCapsW(UINT_PTR uMxId, LPMIXERCAPSW pmxcaps, UINT cbmxcaps) {
    if (pmxcaps == nullptr)
        return MMSYSERR_INVALPARAM;
    std::lock_guard<std::mutex> hold(State().mutex);
    MMRESULT failure = MMSYSERR_NOERROR;
    const MixerDevice* device = ResolveLocked(uMxId, false, &failure);
    if (device == nullptr)
        return failure;
    // A smaller cbmxcaps gets just the leading bytes, and a larger one leaves the rest of the
    // caller's buffer untouched. Zero copies nothing and still succeeds.
    std::memcpy(pmxcaps, &device->caps, std::min<size_t>(cbmxcaps, sizeof(MIXERCAPSW)));
    return MMSYSERR_NOERROR;
}

MMRESULT mixerOpen(LPHMIXER phmx, UINT uMxId, DWORD_PTR dwCallback, DWORD_PTR, DWORD fdwOpen) {
    if (phmx == nullptr)
        return MMSYSERR_INVALPARAM;
    *phmx = nullptr;
    // Only the callback type bits are compared here; the handle flag lies outside the mask and is
    // read separately below. Callback kinds other than null and window are refused.
    const DWORD callbackType = fdwOpen & CALLBACK_TYPEMASK;
    if (callbackType != CALLBACK_NULL && callbackType != CALLBACK_WINDOW)
        return MMSYSERR_INVALFLAG;
    const auto window = reinterpret_cast<HWND>(dwCallback);
    if (callbackType == CALLBACK_WINDOW && (window == nullptr || !IsWindow(window)))
        return MMSYSERR_INVALPARAM;
    std::lock_guard<std::mutex> hold(State().mutex);
    MMRESULT failure = MMSYSERR_NOERROR;
    const MixerDevice* device =
        ResolveLocked(uMxId, (fdwOpen & MIXER_OBJECTF_HANDLE) != 0, &failure);
    if (device == nullptr)
        return failure;
    // The first handle is 0x4D0000, then 0x4D0004, 0x4D0008 and so on. Closing one does not move
    // the counter back.
    State().nextHandle = State().nextHandle == 0 ? kFirstHandle : State().nextHandle + 4;
    const auto handle = reinterpret_cast<HMIXER>(State().nextHandle);
    // device still points into the devices vector here; that is fine because only the open list
    // grows and the lock is held.
    State().open.push_back(
        OpenMixer{handle, device->key, callbackType == CALLBACK_WINDOW ? window : nullptr});
    *phmx = handle;
    return MMSYSERR_NOERROR;
}

MMRESULT mixerClose(HMIXER hmx) {
    std::lock_guard<std::mutex> hold(State().mutex);
    auto& open = State().open;
    // Only the entry is looked for, not its device, so a handle whose device has gone can still be
    // closed.
    const auto found = std::find_if(open.begin(), open.end(),
                                    [hmx](const OpenMixer& o) { return o.handle == hmx; });
    if (found == open.end())
        return MMSYSERR_INVALHANDLE;
    open.erase(found);
    return MMSYSERR_NOERROR;
}

namespace plat {

UINT InstallMixerDevice(const std::u16string& name, WORD manufacturerId, WORD productId,
                        DWORD destinations) {
    // Value-initialised, so the unused tail of szPname is zero. A 40-character name is cut to 31
    // characters and index 31 stays as the terminator.
    MixerDevice device{};
    device.caps.wMid = manufacturerId;
    device.caps.wPid = productId;
    device.caps.vDriverVersion = 0x0100;
    const size_t chars = std::min<size_t>(name.size(), MAXPNAMELEN - 1);
    std::copy_n(name.begin(), chars, device.caps.szPname);
    device.caps.cDestinations = destinations;
    {
        std::lock_guard<std::mutex> hold(State().mutex);
        // The key is set on the local copy before it is pushed, so the stored device carries it
        // and it can be returned after the lock is gone.
        device.key = State().nextKey++;
        State().devices.push_back(device);
    }
    TellDeviceChange();
    return device.key;
}

// Changes the stored capabilities in place and posts nothing; programs see the new count at their
// next mixerGetDevCapsW.
bool SetMixerDestinations(UINT key, DWORD destinations) {
    std::lock_guard<std::mutex> hold(State().mutex);
    for (MixerDevice& device : State().devices)
        if (device.key == key) {
            device.caps.cDestinations = destinations;
            return true;
        }
    return false;
}

bool RemoveMixerDevice(UINT key) {
    {
        std::lock_guard<std::mutex> hold(State().mutex);
        auto& devices = State().devices;
        const auto found = std::find_if(devices.begin(), devices.end(),
                                        [key](const MixerDevice& d) { return d.key == key; });
        if (found == devices.end())
            return false;
        // Later devices move down one position, so id 2 becomes id 1 when device 0 or 1 goes. Open
        // handles are not affected, since they refer to keys.
        devices.erase(found);
    }
    TellDeviceChange();
    return true;
}

int ReportMixerLineChange(UINT key, DWORD lineId) {
    return PostChange(key, MM_MIXM_LINE_CHANGE, lineId);
}

int ReportMixerControlChange(UINT key, DWORD controlId) {
    return PostChange(key, MM_MIXM_CONTROL_CHANGE, controlId);
}

size_t OpenMixerHandleCount() {
    std::lock_guard<std::mutex> hold(State().mutex);
    return State().open.size();
}

// Posts no device change message, unlike RemoveMixerDevice.
void ResetMixers() {
    std::lock_guard<std::mutex> hold(State().mutex);
    State().devices.clear();
    State().open.clear();
}

}  // namespace plat
