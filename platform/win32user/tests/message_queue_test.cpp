/*
 * Tests a thread's message queue and the timers that feed it: the order and filtering of messages,
 * sends between threads, broadcasts, window and multimedia timers, and waits. Window procedures
 * and callbacks write what they get into globals, which the tests read back after pumping the
 * queue. The fixture runs on virtual time, so a timer falls due only when a test advances the
 * clock. Tests that need a second thread have it signal an event once its window or timer exists,
 * and end it or wait for its end before they close its handles. Windows have to be destroyed by
 * the test that made them, because broadcasts count them.
 */
#include "platform/win32user/message_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/win32/last_error.h"
#include "platform/win32/mm_timer.h"
#include "platform/win32/thread.h"
#include "platform/win32/user_clock.h"
#include "platform/win32user/dbt.h"
#include "platform/win32user/winuser.h"

namespace {

// What a test window received, in order.
struct Received {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    DWORD thread;
};
std::vector<Received> g_received;
std::mutex g_receivedMutex;

// The answer is twice wParam, so a sender can tell that its own message was run and answered. The
// lock is needed because windows of worker threads use this procedure too.
LRESULT CALLBACK RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    std::lock_guard<std::mutex> lock(g_receivedMutex);
    g_received.push_back({hwnd, message, wParam, GetCurrentThreadId()});
    return LRESULT(wParam * 2);
}

class MessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::UseVirtualTime(true, 100000);
        g_received.clear();
        MSG drain;
        // The tests run on one thread and share its queue, so whatever an earlier test left is
        // removed without being dispatched.
        while (PeekMessageW(&drain, nullptr, 0, 0, PM_REMOVE)) {
        }
    }
    void TearDown() override { plat::UseVirtualTime(false); }

    // Pumps the calling thread's queue until it is empty.
    static void Pump() {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
    }
};

TEST_F(MessageTest, PostedMessagesKeepTheirOrderAndFilters) {
    HWND a = plat::CreateHeadlessWindow(RecordingProc, u"A");
    HWND b = plat::CreateHeadlessWindow(RecordingProc, u"B");
    EXPECT_TRUE(PostMessageW(a, WM_USER + 1, 1, 0));
    EXPECT_TRUE(PostMessageW(b, WM_USER + 2, 2, 0));
    EXPECT_TRUE(PostMessageW(a, WM_COMMAND, 3, 0));
    EXPECT_TRUE(PostMessageW(nullptr, WM_APP, 4, 0));  // a thread message

    MSG msg;
    // A range filter picks the first message in range; the others stay in order.
    EXPECT_TRUE(PeekMessageW(&msg, nullptr, WM_COMMAND, WM_COMMAND, PM_NOREMOVE));
    // PM_NOREMOVE only looks, so this message stays queued and is dispatched by Pump further down.
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_TRUE(PeekMessageW(&msg, b, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 2u);
    // A window filter of -1 picks messages posted with a null window and passes over the two still
    // waiting for a.
    EXPECT_TRUE(PeekMessageW(&msg, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));  // thread only
    EXPECT_EQ(msg.wParam, 4u);
    EXPECT_EQ(msg.hwnd, nullptr);
    Pump();
    // Messages 2 and 4 were taken out by the filtered calls, which leaves 1 and 3 for a, in the
    // order they were posted.
    ASSERT_EQ(g_received.size(), 2u);
    EXPECT_EQ(g_received[0].wParam, 1u);
    EXPECT_EQ(g_received[1].wParam, 3u);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));

    EXPECT_FALSE(PostMessageW(reinterpret_cast<HWND>(0x1234), WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_EQ(PeekMessageW(&msg, reinterpret_cast<HWND>(0x1234), 0, 0, PM_REMOVE), FALSE);
    plat::DestroyHeadlessWindow(a);
    plat::DestroyHeadlessWindow(b);
}

TEST_F(MessageTest, QuitComesAfterPostedMessages) {
    HWND w = plat::CreateHeadlessWindow(RecordingProc);
    PostMessageW(w, WM_USER, 1, 0);
    // Quit is a pending state and not an entry in the queue: it is reported only when no posted
    // message is left. Message 2, posted afterwards, therefore still comes first.
    PostQuitMessage(5);
    PostMessageW(w, WM_USER, 2, 0);
    MSG msg;
    std::vector<WPARAM> seen;
    // GetMessageW returns 0 for WM_QUIT but still fills msg, so the exit code can be read after
    // the loop.
    while (GetMessageW(&msg, nullptr, 0, 0))
        seen.push_back(msg.wParam);
    EXPECT_EQ(seen, (std::vector<WPARAM>{1, 2}));
    EXPECT_EQ(msg.message, UINT(WM_QUIT));
    EXPECT_EQ(msg.wParam, 5u);
    plat::DestroyHeadlessWindow(w);
}

TEST_F(MessageTest, SendRunsOnTheWindowsThread) {
    // A window owned by a worker thread that pumps until it is told to quit.
    struct Worker {
        // Signalled once hwnd has been written, so the test reads the handle only after the wait.
        // The struct lives on the test's stack, and the test waits for the thread to end before
        // leaving.
        HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HWND hwnd = nullptr;
    } worker;
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* w = static_cast<Worker*>(p);
            w->hwnd = plat::CreateHeadlessWindow(RecordingProc, u"worker");
            SetEvent(w->ready);
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0))
                DispatchMessageW(&msg);
            // The window is left for the thread's end to take away.
            return DWORD(msg.wParam);
        },
        &worker, 0, nullptr);
    DWORD workerId = GetThreadId(thread);
    WaitForSingleObject(worker.ready, INFINITE);
    // The call blocks until the worker's GetMessageW loop runs the procedure, which answers 21 * 2
    // = 42.
    EXPECT_EQ(SendMessageW(worker.hwnd, WM_USER, 21, 0), 42);
    {
        std::lock_guard<std::mutex> lock(g_receivedMutex);
        ASSERT_EQ(g_received.size(), 1u);
        EXPECT_EQ(g_received[0].thread, workerId);
    }
    EXPECT_EQ(FindWindowW(nullptr, u"worker"), worker.hwnd);
    EXPECT_EQ(GetWindowThreadProcessId(worker.hwnd, nullptr), workerId);
    // WM_QUIT posted to the thread ends its loop, and the wParam of 9 becomes the thread's exit
    // code.
    EXPECT_TRUE(PostThreadMessageW(workerId, WM_QUIT, 9, 0));
    WaitForSingleObject(thread, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, 9u);
    // Nothing destroyed this window explicitly; the end of its owning thread did.
    EXPECT_FALSE(IsWindow(worker.hwnd));
    EXPECT_FALSE(PostThreadMessageW(workerId, WM_USER, 0, 0));  // its queue went with it
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_THREAD_ID));
    CloseHandle(thread);
    CloseHandle(worker.ready);
}

// What a window made of a device-change broadcast: the event, the record's class and link, and
// the thread it ran on.
struct DeviceChange {
    WPARAM event;
    GUID classGuid;
    std::u16string name;
    DWORD thread;
};
std::vector<std::pair<HWND, DeviceChange>> g_deviceChanges;

LRESULT CALLBACK DeviceChangeProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != WM_DEVICECHANGE)
        return 0;
    const auto* record = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
    // The record's size counts its fixed part and the name in bytes, so the rest divided by the
    // size of a character is the name's length, including its terminator and any padding.
    const size_t chars =
        (record->dbcc_size - offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) / sizeof(WCHAR);
    std::u16string name(record->dbcc_name, chars);
    // Cuts the name at its first null: "abc" stored with its terminator gives 4 characters and
    // ends up as 3. c_str() ends in a null even if the record's name does not, so the count stops
    // in time.
    name.resize(std::char_traits<char16_t>::length(name.c_str()));
    std::lock_guard<std::mutex> lock(g_receivedMutex);
    g_deviceChanges.push_back(
        {hwnd, DeviceChange{wParam, record->dbcc_classguid, name, GetCurrentThreadId()}});
    return TRUE;
}

// The device side tells of a change from a thread of its own and goes on at once: every
// top-level window runs it on its own thread with its own copy of the record, before the
// messages posted to it.
TEST_F(MessageTest, DeviceChangesReachEveryTopLevelWindowOnItsThreadWithoutWaiting) {
    // SetUp clears g_received only, so each test that uses this list clears it itself.
    g_deviceChanges.clear();
    HWND a = plat::CreateHeadlessWindow(DeviceChangeProc, u"A");
    HWND b = plat::CreateHeadlessWindow(DeviceChangeProc, u"B");
    const GUID audio = {
        0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
    const std::u16string link =
        u"\\\\?\\USB#VID_3C77&PID_0240#1#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\wave00";
    // Posted before the broadcast on purpose: the device change must still overtake it.
    PostMessageW(a, WM_USER, 0, 0);
    int reached = 0;
    std::thread device([&] {
        // The record is overwritten as soon as the broadcast returns. A window that read the
        // caller's memory later would find 0xEE bytes in place of the class and link compared
        // below.
        std::vector<uint8_t> record = plat::DeviceInterfaceRecord(audio, link);
        reached = plat::BroadcastDeviceChange(
            DBT_DEVICEARRIVAL, reinterpret_cast<const DEV_BROADCAST_HDR*>(record.data()));
        // The record is the caller's again at once.
        std::fill(record.begin(), record.end(), 0xEE);
    });
    // This thread handles no messages while it waits here, so a broadcast that waited for the
    // windows' answers would never let the join return.
    device.join();
    // A lower bound, since any other top-level window would be counted too.
    EXPECT_GE(reached, 2);
    {
        std::lock_guard<std::mutex> lock(g_receivedMutex);
        EXPECT_TRUE(g_deviceChanges.empty());
    }
    // The sent message runs when the queue is looked at, before the posted one.
    MSG msg;
    // The filter names a, but it applies to posted messages only. Sent messages for b on this
    // thread run during the same call, which is why two records are expected below.
    ASSERT_TRUE(PeekMessageW(&msg, a, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, UINT(WM_USER));
    // Taken only after the peek: DeviceChangeProc locks the same non-recursive mutex while the
    // peek runs it. It is still held at the DestroyWindow calls, which works because the procedure
    // returns before locking for any other message.
    std::lock_guard<std::mutex> lock(g_receivedMutex);
    ASSERT_EQ(g_deviceChanges.size(), 2u);
    for (HWND window : {a, b}) {
        const auto found = std::find_if(g_deviceChanges.begin(), g_deviceChanges.end(),
                                        [&](const auto& c) { return c.first == window; });
        ASSERT_NE(found, g_deviceChanges.end());
        EXPECT_EQ(found->second.event, WPARAM(DBT_DEVICEARRIVAL));
        EXPECT_TRUE(IsEqualGUID(found->second.classGuid, audio));
        EXPECT_EQ(found->second.name, link);
        EXPECT_EQ(found->second.thread, GetCurrentThreadId());
    }
    DestroyWindow(a);
    DestroyWindow(b);
}

TEST_F(MessageTest, ADeviceChangeRecordOfABadSizeReachesNoWindow) {
    g_deviceChanges.clear();
    HWND a = plat::CreateHeadlessWindow(DeviceChangeProc, u"A");
    DEV_BROADCAST_HDR header = {};
    // Nothing at all, one byte short of the header, and one byte above the limit. Only the header
    // really exists here, so the size has to be refused before anything behind it is read.
    const DWORD sizes[] = {0, sizeof(header) - 1, DWORD(plat::kMaxDeviceBroadcastBytes + 1)};
    for (DWORD size : sizes) {
        header.dbch_size = size;
        EXPECT_EQ(plat::BroadcastDeviceChange(DBT_DEVICEARRIVAL, &header), 0) << size;
    }
    EXPECT_EQ(plat::BroadcastDeviceChange(DBT_DEVICEARRIVAL, nullptr), 0);
    // Anything queued in spite of the 0 returned would be delivered here and show up in the list.
    Pump();
    EXPECT_TRUE(g_deviceChanges.empty());
    DestroyWindow(a);
}

HWND g_mainWindow = nullptr;
// Sending WM_USER with 10 makes this send WM_APP with 11 to the main window. RecordingProc answers
// 22, and the sender gets 23.
LRESULT CALLBACK CallsBackProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // While the main thread waits for this answer, it must run the message sent back to it.
    if (message == WM_USER)
        return SendMessageW(g_mainWindow, WM_APP, wParam + 1, 0) + 1;
    return 0;
}

TEST_F(MessageTest, ASenderRunsMessagesSentBackToItWhileItWaits) {
    g_mainWindow = plat::CreateHeadlessWindow(RecordingProc);
    struct Worker {
        HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HWND hwnd = nullptr;
    } worker;
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* w = static_cast<Worker*>(p);
            w->hwnd = plat::CreateHeadlessWindow(CallsBackProc);
            SetEvent(w->ready);
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0))
                DispatchMessageW(&msg);
            return 0;
        },
        &worker, 0, nullptr);
    WaitForSingleObject(worker.ready, INFINITE);
    // Both threads are inside a send at this point. If the waiting main thread did not run the
    // message sent back to it, neither call could return.
    EXPECT_EQ(SendMessageW(worker.hwnd, WM_USER, 10, 0), 2 * 11 + 1);
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_EQ(g_received[0].message, UINT(WM_APP));
    EXPECT_EQ(g_received[0].thread, GetCurrentThreadId());
    PostThreadMessageW(GetThreadId(thread), WM_QUIT, 0, 0);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(worker.ready);
    plat::DestroyHeadlessWindow(g_mainWindow);
}

TEST_F(MessageTest, BroadcastAndRegisteredMessages) {
    UINT activate = RegisterWindowMessageW(u"Pelquor_self_activated");
    // Registered messages take their numbers from 0xC000 to 0xFFFF, above the ranges for WM_USER
    // and WM_APP.
    EXPECT_GE(activate, 0xC000u);
    EXPECT_EQ(RegisterWindowMessageW(u"PELQUOR_SELF_ACTIVATED"), activate);
    UINT tray = RegisterWindowMessageW(u"Pelquor tray notification");
    EXPECT_NE(tray, activate);
    EXPECT_EQ(RegisterWindowMessageW(u""), 0u);
    // Another program's message arrives by name: this program's number for a name it registered,
    // none for a name it never asked for.
    EXPECT_EQ(plat::FindRegisteredMessage(u"pelquor_SELF_activated"), activate);
    EXPECT_EQ(plat::FindRegisteredMessage(u"Pelquor never registered"), 0u);
    EXPECT_EQ(plat::FindRegisteredMessage(u""), 0u);
    // The lookup ignores case, but the name comes back as it was first registered, not in the
    // later upper-case spelling.
    EXPECT_EQ(plat::RegisteredMessageName(activate), u"Pelquor_self_activated");
    EXPECT_EQ(plat::RegisteredMessageName(WM_CLOSE), u"");
    EXPECT_EQ(plat::RegisteredMessageName(0xFFFF), u"");

    HWND first = plat::CreateHeadlessWindow(RecordingProc, u"Tolvan");
    HWND second = plat::CreateHeadlessWindow(RecordingProc, u"Other");
    SendMessageW(HWND_BROADCAST, activate, 14, 0);
    // Only the two windows above may answer. A RecordingProc window left behind by an earlier test
    // would raise this count.
    ASSERT_EQ(g_received.size(), 2u);
    EXPECT_EQ(g_received[0].hwnd, first);
    EXPECT_EQ(g_received[1].hwnd, second);
    EXPECT_EQ(g_received[1].message, activate);
    char16_t title[16];
    // The length returned leaves out the terminator: 6 for "Tolvan", which fits in the buffer of
    // 16.
    EXPECT_EQ(GetWindowTextW(first, title, 16), 6);
    EXPECT_TRUE(SetWindowTextW(first, u"Renamed"));
    EXPECT_EQ(FindWindowW(nullptr, u"Tolvan"), nullptr);
    EXPECT_EQ(FindWindowW(nullptr, u"Renamed"), first);
    plat::DestroyHeadlessWindow(first);
    plat::DestroyHeadlessWindow(second);
}

std::vector<UINT_PTR> g_timerCalls;
void CALLBACK TimerProc(HWND, UINT, UINT_PTR id, DWORD) {
    g_timerCalls.push_back(id);
}

TEST_F(MessageTest, WindowTimersInVirtualTime) {
    HWND w = plat::CreateHeadlessWindow(RecordingProc);
    EXPECT_EQ(SetTimer(w, 1234, 500, nullptr), 1234u);
    EXPECT_EQ(SetTimer(w, 3456, 300, nullptr), 3456u);
    MSG msg;
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    // At 300 the timer with the 300 period is due, and the one with 500 is not. A second peek
    // finds nothing, because taking the message uses up that period.
    plat::AdvanceVirtualTime(300);
    EXPECT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, UINT(WM_TIMER));
    EXPECT_EQ(msg.wParam, 3456u);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    // Missed periods give one message, not a burst.
    plat::AdvanceVirtualTime(1000);
    // The clock is now at 1300. Timer 1234 has been due since 500 and 3456 since 600, and each
    // gives one message, however many periods have passed.
    std::vector<WPARAM> ids;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        ids.push_back(msg.wParam);
    EXPECT_EQ(ids, (std::vector<WPARAM>{1234, 3456}));
    // Posted messages come before timer messages.
    plat::AdvanceVirtualTime(600);
    PostMessageW(w, WM_USER, 7, 0);
    EXPECT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
    EXPECT_EQ(msg.message, UINT(WM_USER));
    EXPECT_TRUE(KillTimer(w, 1234));
    EXPECT_FALSE(KillTimer(w, 1234));
    EXPECT_TRUE(KillTimer(w, 3456));
    // Both timers were due again after the last advance, so killing a timer must also withdraw a
    // message it has not yet delivered.
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));

    // A thread timer with a procedure: DispatchMessageW calls it.
    g_timerCalls.clear();
    // Without a window the id passed in is not used, and the call returns one of its own choosing.
    // That id is what TimerProc receives and what KillTimer needs.
    UINT_PTR id = SetTimer(nullptr, 0, 50, TimerProc);
    EXPECT_NE(id, 0u);
    plat::AdvanceVirtualTime(50);
    EXPECT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
    DispatchMessageW(&msg);
    EXPECT_EQ(g_timerCalls, (std::vector<UINT_PTR>{id}));
    EXPECT_TRUE(KillTimer(nullptr, id));
    plat::DestroyHeadlessWindow(w);
}

TEST_F(MessageTest, GetMessageWakesForATimerWhenTimeIsAdvanced) {
    struct Shared {
        HANDLE waiting = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        UINT message = 0;
    } shared;
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* s = static_cast<Shared*>(p);
            // The timer is set before the event is signalled. Otherwise the clock could be
            // advanced before there was a timer to fall due.
            SetTimer(nullptr, 0, 1000, nullptr);
            SetEvent(s->waiting);
            MSG msg;
            GetMessageW(&msg, nullptr, 0, 0);
            s->message = msg.message;
            return 0;
        },
        &shared, 0, nullptr);
    WaitForSingleObject(shared.waiting, INFINITE);
    // The event does not prove that the thread is already inside GetMessageW, so the clock moves
    // in steps until the thread has ended. Four steps of 250 reach the period of 1000, and further
    // ones do no harm.
    while (WaitForSingleObject(thread, 0) == WAIT_TIMEOUT)
        plat::AdvanceVirtualTime(250);
    EXPECT_EQ(shared.message, UINT(WM_TIMER));
    CloseHandle(thread);
    CloseHandle(shared.waiting);
}

std::atomic<int> g_ticks;
void CALLBACK CountTick(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    ++g_ticks;
    EXPECT_EQ(user, 77u);
}

TEST_F(MessageTest, MultimediaTimersFireInVirtualTime) {
    g_ticks = 0;
    UINT periodic = timeSetEvent(10, 1, CountTick, 77, TIME_PERIODIC);
    ASSERT_NE(periodic, 0u);
    UINT once = timeSetEvent(25, 1, CountTick, 77, TIME_ONESHOT);
    plat::AdvanceVirtualTime(9);
    // The counter is read straight after each advance, so AdvanceVirtualTime may return only when
    // the callbacks that fell due have run.
    EXPECT_EQ(g_ticks, 0);
    plat::AdvanceVirtualTime(41);  // periodic at 10..50 (5) and the one-shot at 25
    EXPECT_EQ(g_ticks, 6);
    EXPECT_EQ(timeKillEvent(periodic), UINT(TIMERR_NOERROR));
    EXPECT_EQ(timeKillEvent(periodic), UINT(MMSYSERR_INVALPARAM));
    EXPECT_EQ(timeKillEvent(once), UINT(MMSYSERR_INVALPARAM));  // a fired one-shot is gone
    plat::AdvanceVirtualTime(100);
    EXPECT_EQ(g_ticks, 6);
    // A delay of 0 is refused, and 0 is never the id of a running timer.
    EXPECT_EQ(timeSetEvent(0, 1, CountTick, 0, TIME_ONESHOT), 0u);
    EXPECT_EQ(timeGetTime(), GetTickCount());

    // The event form sets an event instead of calling.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // With this flag the callback argument is really an event handle, hence the cast. The event
    // resets itself, and the wait with a timeout of 0 needs it to be set by the time the advance
    // returns.
    UINT e = timeSetEvent(5, 1, reinterpret_cast<LPTIMECALLBACK>(event), 0,
                          TIME_ONESHOT | TIME_CALLBACK_EVENT_SET);
    plat::AdvanceVirtualTime(5);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    timeKillEvent(e);
    CloseHandle(event);
}

// Shared by the callback, the killing thread and the test. Both events are manual-reset, so once
// release is set, a further tick of the periodic timer would pass straight through.
struct Blocking {
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> callbackDone{false};
    std::atomic<bool> doneSeenByKiller{false};
    UINT id = 0;
};

void CALLBACK BlockingTick(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    auto* b = reinterpret_cast<Blocking*>(user);
    SetEvent(b->entered);
    WaitForSingleObject(b->release, INFINITE);
    // Set as the callback's last act, so a killer that finds it true has waited for the whole
    // callback.
    b->callbackDone = true;
}

TEST_F(MessageTest, KillingATimerWaitsForItsRunningCallback) {
    Blocking b;
    b.id = timeSetEvent(10, 1, BlockingTick, reinterpret_cast<DWORD_PTR>(&b), TIME_PERIODIC);
    // The clock is advanced on a thread of its own, because the advance can be held up by the
    // blocked callback while the test must stay free to release it.
    HANDLE advancer = CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
            plat::AdvanceVirtualTime(10);
            return 0;
        },
        nullptr, 0, nullptr);
    WaitForSingleObject(b.entered, INFINITE);
    HANDLE killer = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* b = static_cast<Blocking*>(p);
            timeKillEvent(b->id);
            // Read directly after timeKillEvent returns: false here would mean that the kill did
            // not wait for the callback.
            b->doneSeenByKiller = b->callbackDone.load();
            return 0;
        },
        &b, 0, nullptr);
    // The killer cannot have finished while the callback is still blocked on release.
    EXPECT_EQ(WaitForSingleObject(killer, 0), WAIT_TIMEOUT);
    SetEvent(b.release);
    HANDLE both[] = {advancer, killer};
    // Both threads must have ended before b goes out of scope, since the callback and the killer
    // hold pointers to it.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(b.doneSeenByKiller);
    for (HANDLE h : {advancer, killer, b.entered, b.release})
        CloseHandle(h);
}

// A stand-in for the window layer's paint source: one pending WM_PAINT for one window.
HWND g_dirty = nullptr;
bool PaintSource(DWORD, HWND filter, UINT lo, UINT hi, bool remove, MSG* out) {
    // A null window matches any, and a range of 0 to 0 means no range; otherwise WM_PAINT has to
    // lie within lo and hi, both included.
    if (!g_dirty || (filter && filter != g_dirty) ||
        !((lo == 0 && hi == 0) || (lo <= WM_PAINT && WM_PAINT <= hi))) {
        return false;
    }
    *out = MSG{g_dirty, WM_PAINT, 0, 0, GetTickCount(), {0, 0}};
    // A peek that does not remove leaves the paint pending. Without clearing it on removal, the
    // loop in the test below would never run dry.
    if (remove)
        g_dirty = nullptr;
    return true;
}

TEST_F(MessageTest, GeneratedMessagesComeAfterPostedAndBeforeTimers) {
    HWND w = plat::CreateHeadlessWindow(RecordingProc);
    SetTimer(w, 1, 10, nullptr);
    // The timer is due before the paint and the posted message exist, so the order expected below
    // comes from the kind of message and not from its age.
    plat::AdvanceVirtualTime(10);
    plat::SetGeneratedMessageSource(PaintSource);
    g_dirty = w;
    PostMessageW(w, WM_USER, 0, 0);
    std::vector<UINT> order;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        order.push_back(msg.message);
    EXPECT_EQ(order, (std::vector<UINT>{WM_USER, WM_PAINT, WM_TIMER}));
    // The source is a global setting, so it is taken out again before later tests read their
    // queues.
    plat::SetGeneratedMessageSource(nullptr);
    KillTimer(w, 1);
    plat::DestroyHeadlessWindow(w);
}

TEST_F(MessageTest, MsgWaitWakesForPostedMessages) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);
    PostMessageW(nullptr, WM_USER, 0, 0);
    // With one handle, index 0 stands for the event and index 1, the number of handles, for input
    // in the queue.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, INFINITE, QS_ALLINPUT),
              WAIT_OBJECT_0 + 1);
    SetEvent(event);
    // The posted message was never removed, yet the signalled event is what gets reported. The
    // message itself is left for the next SetUp to drain.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0);
    CloseHandle(event);
}

}  // namespace
