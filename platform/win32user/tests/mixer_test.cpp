// The multimedia mixer and device-interface registrations: what programs of older systems use to
// hear of volume changes and of audio devices coming and going.
#include "platform/win32user/mmsystem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32/last_error.h"
#include "platform/win32user/device_notification.h"
#include "platform/win32user/message_queue.h"

namespace {

// The tests drive the mixer calls and the device-notification calls from the program's side, and
// report changes through plat:: functions as the audio stack or the device system would, often
// from a second thread. Whatever reaches a window passes through HearingProc into g_heard, which
// g_lock guards. TakeHeard dispatches the test thread's queue and empties that record, so each
// check sees just what came since the previous call. The fixture clears the mixer and notification
// state around every test and supplies one top-level window to listen with.
struct Heard {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
std::mutex g_lock;
std::vector<Heard> g_heard;

// Nothing is filtered here, so a test that counts messages has to drain unrelated ones with
// TakeHeard first.
LRESULT CALLBACK HearingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_heard.push_back({hwnd, message, wParam, lParam});
    return TRUE;
}

// The lock is taken after the loop, not before it: DispatchMessageW runs HearingProc on this same
// thread, and that takes g_lock too, so holding the lock across the loop would deadlock.
// PeekMessageW does not wait, so the loop ends as soon as the queue is empty.
std::vector<Heard> TakeHeard() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&msg);
    std::lock_guard<std::mutex> hold(g_lock);
    std::vector<Heard> taken;
    taken.swap(g_heard);
    return taken;
}

const GUID kAudioClass = {
    0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
const GUID kOtherClass = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

class MixerTest : public ::testing::Test {
protected:
    // DevicesComingAndGoing counts the first messages after this without draining again, so
    // creating the window must leave nothing behind in the record.
    void SetUp() override {
        plat::ResetMixers();
        plat::ResetDeviceNotifications();
        TakeHeard();
        window = plat::CreateHeadlessWindow(HearingProc, u"Hearing");
    }
    // TearDown also runs when a failed ASSERT has left a test body early, so the window and any
    // handle still open do not reach the next test.
    void TearDown() override {
        plat::DestroyHeadlessWindow(window);
        plat::ResetMixers();
        plat::ResetDeviceNotifications();
    }
    HWND window = nullptr;
};

// A window that opened a device hears its line and control changes, told from the audio stack's
// thread, with the handle and the id; another device's changes and a closed handle's are not
// heard, and a handle closes once.
TEST_F(MixerTest, AnOpenHandlesWindowHearsItsDevicesChangesUntilItIsClosed) {
    EXPECT_EQ(mixerGetNumDevs(), 0u);
    HMIXER none = nullptr;
    EXPECT_EQ(mixerOpen(&none, 0, DWORD_PTR(window), 0, CALLBACK_WINDOW),
              MMRESULT(MMSYSERR_BADDEVICEID));
    // The name is longer than the caps structure can hold: szPname has 32 characters with the
    // terminator, so the check below expects the first 31, ending in "lon".
    const UINT headset =
        plat::InstallMixerDevice(u"Tolvan Skarrow KD240 with a long name", 1, 2, 2);
    const UINT other = plat::InstallMixerDevice(u"Other", 3, 4, 1);
    ASSERT_EQ(mixerGetNumDevs(), 2u);

    HMIXER mixer = nullptr;
    ASSERT_EQ(mixerOpen(&mixer, 0, DWORD_PTR(window), 0, CALLBACK_WINDOW),
              MMRESULT(MMSYSERR_NOERROR));
    ASSERT_NE(mixer, nullptr);
    MIXERCAPSW caps{};
    // The open handle stands in the place of a device id here; the call accepts either.
    ASSERT_EQ(mixerGetDevCapsW(UINT_PTR(mixer), &caps, sizeof(caps)), MMRESULT(MMSYSERR_NOERROR));
    EXPECT_EQ(caps.wPid, 2);
    EXPECT_EQ(caps.cDestinations, 2u);
    EXPECT_EQ(std::u16string(caps.szPname), u"Tolvan Skarrow KD240 with a lon");
    // Each install posts a device-change message to the window. They are dropped here so that the
    // count of two below covers the reported changes alone.
    TakeHeard();

    // Each report returns the number of handles it told: 1 for the headset, 0 for the other
    // device, which nobody opened. Joining before TakeHeard makes sure both messages are already
    // in the queue.
    std::thread stack([&] {
        EXPECT_EQ(plat::ReportMixerControlChange(headset, 7), 1);
        EXPECT_EQ(plat::ReportMixerLineChange(headset, 0xFFFF0000), 1);
        EXPECT_EQ(plat::ReportMixerControlChange(other, 9), 0);
    });
    stack.join();
    const auto heard = TakeHeard();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].message, UINT(MM_MIXM_CONTROL_CHANGE));
    EXPECT_EQ(heard[0].wParam, WPARAM(mixer));
    EXPECT_EQ(heard[0].lParam, 7);
    EXPECT_EQ(heard[1].message, UINT(MM_MIXM_LINE_CHANGE));
    // The line id has its top bit set. Where LPARAM is 64 bits wide it must arrive as
    // 0x00000000FFFF0000; a sign-extended value would fail here.
    EXPECT_EQ(heard[1].lParam, LPARAM(0xFFFF0000));

    EXPECT_EQ(plat::OpenMixerHandleCount(), 1u);
    EXPECT_EQ(mixerClose(mixer), MMRESULT(MMSYSERR_NOERROR));
    EXPECT_EQ(mixerClose(mixer), MMRESULT(MMSYSERR_INVALHANDLE));
    EXPECT_EQ(plat::OpenMixerHandleCount(), 0u);
    EXPECT_EQ(plat::ReportMixerControlChange(headset, 7), 0);
    EXPECT_TRUE(TakeHeard().empty());

    // The stack reads a device's destinations after installing it.
    EXPECT_TRUE(plat::SetMixerDestinations(other, 3));
    // Index 1 is the second device installed, the one that `other` names.
    ASSERT_EQ(mixerGetDevCapsW(1, &caps, sizeof(caps)), MMRESULT(MMSYSERR_NOERROR));
    EXPECT_EQ(caps.cDestinations, 3u);
    // The sum plus one is larger than either id, so it names no installed device.
    EXPECT_FALSE(plat::SetMixerDestinations(other + headset + 1, 1));

    // A new handle is never the closed one's.
    HMIXER again = nullptr;
    ASSERT_EQ(mixerOpen(&again, 0, DWORD_PTR(window), 0, CALLBACK_WINDOW),
              MMRESULT(MMSYSERR_NOERROR));
    EXPECT_NE(again, mixer);
    EXPECT_EQ(mixerClose(again), MMRESULT(MMSYSERR_NOERROR));
}

// The audio stack tells changes from its own thread while the program closes its handle: once
// mixerClose has returned, no change of that handle is posted. A mark posted right after each
// close must be the last word of that handle in the window's queue.
TEST_F(MixerTest, NoChangeIsPostedForAHandleOnceItsCloseHasReturned) {
    const UINT headset = plat::InstallMixerDevice(u"Headset", 1, 2, 2);
    constexpr UINT kClosed = WM_USER + 7;
    std::atomic<bool> done{false};
    std::thread stack([&] {
        while (!done)
            plat::ReportMixerControlChange(headset, 3);
    });
    int late = 0;
    // Draining the queue in each round keeps the endless reports from piling up, and the first
    // late message ends the loop.
    for (int round = 0; round < 2000 && late == 0; ++round) {
        HMIXER mixer = nullptr;
        ASSERT_EQ(mixerOpen(&mixer, 0, DWORD_PTR(window), 0, CALLBACK_WINDOW),
                  MMRESULT(MMSYSERR_NOERROR));
        // Yielding lets the reporting thread run between open and close, so that the close is
        // likely to meet a report in progress.
        std::this_thread::yield();
        ASSERT_EQ(mixerClose(mixer), MMRESULT(MMSYSERR_NOERROR));
        // Posted messages keep their order, so a change posted before mixerClose returned lies
        // ahead of this mark. A queue of change, change, mark gives late = 0; change, mark, change
        // gives late = 1.
        PostMessageW(window, kClosed, WPARAM(mixer), 0);
        bool closed = false;
        for (const Heard& h : TakeHeard()) {
            if (h.message == kClosed)
                closed = true;
            else if (closed && h.message == MM_MIXM_CONTROL_CHANGE && h.wParam == WPARAM(mixer))
                ++late;
        }
    }
    // The flag has to be set before the join, or the reporting loop would never end.
    done = true;
    stack.join();
    EXPECT_EQ(late, 0);
    TakeHeard();
}

TEST_F(MixerTest, BadArgumentsOpenNothing) {
    plat::InstallMixerDevice(u"Headset", 1, 2, 2);
    struct Case {
        DWORD_PTR callback;
        DWORD flags;
        MMRESULT expected;
    };
    // The last case fails on its first argument: MIXER_OBJECTF_HMIXER makes the 0 passed to
    // mixerOpen count as a mixer handle instead of a device index, and no such handle is open.
    const Case cases[] = {
        {DWORD_PTR(0), CALLBACK_WINDOW, MMSYSERR_INVALPARAM},
        {DWORD_PTR(0x7777), CALLBACK_WINDOW, MMSYSERR_INVALPARAM},  // no such window
        {DWORD_PTR(window), 0x00030000, MMSYSERR_INVALFLAG},        // a function callback
        {DWORD_PTR(window), CALLBACK_WINDOW | MIXER_OBJECTF_HMIXER, MMSYSERR_INVALHANDLE},
    };
    for (const Case& c : cases) {
        // Starting from a non-null value shows that a failed open itself writes null to the
        // handle.
        HMIXER mixer = reinterpret_cast<HMIXER>(1);
        EXPECT_EQ(mixerOpen(&mixer, 0, c.callback, 0, c.flags), c.expected) << c.flags;
        EXPECT_EQ(mixer, nullptr);
    }
    EXPECT_EQ(mixerOpen(nullptr, 0, DWORD_PTR(window), 0, CALLBACK_WINDOW),
              MMRESULT(MMSYSERR_INVALPARAM));
    EXPECT_EQ(mixerGetDevCapsW(0, nullptr, sizeof(MIXERCAPSW)), MMRESULT(MMSYSERR_INVALPARAM));
    MIXERCAPSW caps{};
    // One device is installed, so index 0 is the only valid one and 1 is just past the end.
    EXPECT_EQ(mixerGetDevCapsW(1, &caps, sizeof(caps)), MMRESULT(MMSYSERR_BADDEVICEID));
    EXPECT_EQ(mixerClose(nullptr), MMRESULT(MMSYSERR_INVALHANDLE));
    EXPECT_EQ(plat::OpenMixerHandleCount(), 0u);
}

// Devices coming and going are told to every top-level window with the system's registered
// message; a handle of a device that went hears nothing more, yet still has to be closed.
TEST_F(MixerTest, DevicesComingAndGoingAreToldAndAGoneDevicesHandleHearsNothing) {
    // Registering the same string again gives the same message number, so this is the value the
    // windows are sent.
    const UINT told = RegisterWindowMessageW(u"winmm_devicechange");
    const UINT headset = plat::InstallMixerDevice(u"Headset", 1, 2, 2);
    auto heard = TakeHeard();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].message, told);
    HMIXER mixer = nullptr;
    ASSERT_EQ(mixerOpen(&mixer, 0, DWORD_PTR(window), 0, CALLBACK_WINDOW),
              MMRESULT(MMSYSERR_NOERROR));
    EXPECT_TRUE(plat::RemoveMixerDevice(headset));
    EXPECT_FALSE(plat::RemoveMixerDevice(headset));
    // One message for two removal calls: the second removal fails and tells nobody.
    heard = TakeHeard();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].message, told);
    EXPECT_EQ(mixerGetNumDevs(), 0u);
    EXPECT_EQ(plat::ReportMixerControlChange(headset, 1), 0);
    MIXERCAPSW caps{};
    // The handle is still known, so the answer is MMSYSERR_NODRIVER and not MMSYSERR_INVALHANDLE,
    // and the close below succeeds.
    EXPECT_EQ(mixerGetDevCapsW(UINT_PTR(mixer), &caps, sizeof(caps)), MMRESULT(MMSYSERR_NODRIVER));
    EXPECT_EQ(mixerClose(mixer), MMRESULT(MMSYSERR_NOERROR));
}

std::vector<uint8_t> Filter(const GUID& interfaceClass) {
    return plat::DeviceInterfaceRecord(interfaceClass, u"");
}

// The record lives on the device thread's stack frame and is released when the lambda ends, after
// the broadcast has returned. The join lets a caller check with TakeHeard straight away.
void Broadcast(WPARAM event, const GUID& interfaceClass) {
    std::thread device([&] {
        const std::vector<uint8_t> record = plat::DeviceInterfaceRecord(
            interfaceClass, u"\\\\?\\USB#VID_3C77&PID_0240#1#{6994ad04-93ef-11d0-a3cc}\\wave");
        plat::BroadcastDeviceChange(event,
                                    reinterpret_cast<const DEV_BROADCAST_HDR*>(record.data()));
    });
    device.join();
}

// A window that is not top-level hears the interfaces of the class it registered for (once,
// however often it registered), and no more once every registration is removed; a registration
// is removed once.
TEST_F(MixerTest, ARegisteredWindowHearsItsClassesInterfacesUntilItUnregisters) {
    // Setting the parent is what makes this window not top-level, so it hears device changes only
    // through its registrations.
    plat::WindowRecord record;
    record.proc = HearingProc;
    record.parent = window;
    HWND child = plat::RegisterWindow(record);
    ASSERT_NE(child, nullptr);
    auto filter = Filter(kAudioClass);
    HDEVNOTIFY first = RegisterDeviceNotificationW(child, filter.data(), 0);
    HDEVNOTIFY second = RegisterDeviceNotificationW(child, filter.data(), 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(plat::DeviceNotificationCount(), 2u);

    // Each call drains the whole record, so the number covers only the broadcast since the last
    // call. The fixture's own window records into the same list, hence the test on the window.
    auto childHeard = [&] {
        int n = 0;
        for (const Heard& h : TakeHeard())
            n += h.window == child && h.message == WM_DEVICECHANGE;
        return n;
    };
    Broadcast(DBT_DEVICEARRIVAL, kAudioClass);
    EXPECT_EQ(childHeard(), 1);
    Broadcast(DBT_DEVICEARRIVAL, kOtherClass);
    EXPECT_EQ(childHeard(), 0);

    // The second registration is still in force after this, so the removal broadcast below is
    // heard once more.
    EXPECT_TRUE(UnregisterDeviceNotification(first));
    EXPECT_FALSE(UnregisterDeviceNotification(first));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    Broadcast(DBT_DEVICEREMOVECOMPLETE, kAudioClass);
    EXPECT_EQ(childHeard(), 1);
    EXPECT_TRUE(UnregisterDeviceNotification(second));
    Broadcast(DBT_DEVICEARRIVAL, kAudioClass);
    EXPECT_EQ(childHeard(), 0);
    EXPECT_EQ(plat::DeviceNotificationCount(), 0u);

    // Registered for every class, it hears any interface.
    HDEVNOTIFY all =
        RegisterDeviceNotificationW(child, filter.data(), DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
    Broadcast(DBT_DEVICEARRIVAL, kOtherClass);
    EXPECT_EQ(childHeard(), 1);
    EXPECT_TRUE(UnregisterDeviceNotification(all));
    plat::UnregisterWindow(child);
}

TEST_F(MixerTest, ARegistrationThatCannotBeMadeSaysWhy) {
    auto filter = Filter(kAudioClass);
    auto wrongKind = filter;
    // Only the type field differs from the good filter, so this case can fail for no other reason.
    reinterpret_cast<DEV_BROADCAST_HDR*>(wrongKind.data())->dbch_devicetype = 2;
    struct Case {
        HANDLE recipient;
        void* filter;
        DWORD flags;
        DWORD error;
    };
    const Case cases[] = {
        {window, nullptr, 0, ERROR_INVALID_DATA},
        {window, wrongKind.data(), 0, ERROR_INVALID_DATA},
        {HANDLE(0x7777), filter.data(), 0, ERROR_INVALID_WINDOW_HANDLE},
        {window, filter.data(), DEVICE_NOTIFY_SERVICE_HANDLE, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // Neighbouring cases may expect the same error, so the last one is cleared to keep an old
        // value from passing for a new one.
        SetLastError(0);
        EXPECT_EQ(RegisterDeviceNotificationW(c.recipient, c.filter, c.flags), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // The arguments below are valid, so the null result and the error come from this forced
    // failure alone.
    plat::FailDeviceNotificationRegistrations(ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(RegisterDeviceNotificationW(window, filter.data(), 0), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
    plat::FailDeviceNotificationRegistrations(0);
    EXPECT_EQ(plat::DeviceNotificationCount(), 0u);
}

}  // namespace
