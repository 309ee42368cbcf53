/*
 * Gives each thread a Win32 message queue holding posted messages, messages sent from other
 * threads, a quit flag and timers. The queues sit in one map keyed by thread id, guarded by
 * SyncMutex(), and a thread's queue is created when first needed and dropped by a thread exit
 * hook. Posting, sending and timer calls change a queue and wake the waiters, which then test
 * their own conditions again. Retrieval first runs the sent messages, then looks for a posted
 * message, the quit flag, a generated message and a due timer, in that order. Window procedures
 * are called with the lock released, since they may call back into these functions.
 */
#include "platform/win32user/message_queue.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "platform/common/wide_case.h"
#include "platform/win32/last_error.h"
#include "platform/win32/thread.h"
#include "platform/win32/user_clock.h"
#include "platform/win32user/dbt.h"
#include "platform/win32user/device_notification.h"
#include "platform/win32user/window_backend_interface.h"

namespace {

using plat::FailWith;

// The limit applies to each queue; a post beyond it fails with ERROR_NOT_ENOUGH_QUOTA. Sent
// messages are not counted.
constexpr size_t kMaxPostedMessages = 10000;
// A filter value, not a window: it selects messages that have no window, such as those from
// PostThreadMessageW.
const HWND kThreadMessagesOnly = reinterpret_cast<HWND>(LONG_PTR(-1));

// Shared by the waiting sender and the receiving queue, so the sender can still read the result
// after the receiver has popped the entry. The done flag and the result are written under
// SyncMutex().
struct SentMessage {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool done = false;
    LRESULT result = 0;
    // A message nobody waits for carries its record here; lParam then points into it.
    std::shared_ptr<std::vector<uint8_t>> record;
};

// A null hwnd marks a thread timer. The due time is absolute, on the NowMs() clock.
struct WindowTimer {
    HWND hwnd;
    UINT_PTR id;
    UINT elapse;
    TIMERPROC proc;
    uint64_t due;
};

struct Queue {
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    // Quit is a flag rather than a queued message, so that messages posted earlier or later are
    // still delivered before WM_QUIT.
    bool quit = false;
    int quitCode = 0;
    std::vector<WindowTimer> timers;
};

// Guarded by SyncMutex(); never destroyed (threads may end while the process exits).
struct Queues {
    std::map<DWORD, std::shared_ptr<Queue>> byThread;
    UINT_PTR nextThreadTimerId = 0x7FF0;
    // Called with SyncMutex() held, so the source must not lock that mutex itself.
    plat::GeneratedMessageSource generated = nullptr;
    // Atomic because DispatchMessageW reads it without taking the lock.
    std::atomic<plat::DispatchHook> dispatchHook{nullptr};
};

Queues& AllQueues() {
    static Queues* queues = new Queues;
    return *queues;
}

// Gives null for a thread that has no queue. The returned pointer keeps the queue alive even if
// DropQueue erases it from the map.
std::shared_ptr<Queue> FindQueueLocked(DWORD threadId) {
    auto it = AllQueues().byThread.find(threadId);
    return it == AllQueues().byThread.end() ? nullptr : it->second;
}

std::shared_ptr<Queue> CurrentQueueLocked() {
    auto& slot = AllQueues().byThread[GetCurrentThreadId()];
    if (!slot)
        slot = std::make_shared<Queue>();
    return slot;
}

// A thread that ends takes its queue and its windows along; senders still waiting on it get 0.
void DropQueue(DWORD threadId) {
    std::lock_guard<std::mutex> lock(plat::SyncMutex());
    plat::ForgetThreadWindowsLocked(threadId);
    auto queue = FindQueueLocked(threadId);
    if (!queue)
        return;
    // The result keeps its initial 0, and the notification below lets the waiting senders see that
    // they are done.
    for (auto& s : queue->sent)
        s->done = true;
    AllQueues().byThread.erase(threadId);
    plat::NotifyAllLocked();
}

// The initializer exists for its side effect: it installs DropQueue during static initialization.
const bool g_hookAdded = (plat::AddThreadExitHook(&DropQueue), true);

// Two zeros mean no filter; otherwise both ends are inclusive, so 0x100 to 0x108 accepts 0x100 and
// 0x108 but not 0x109.
bool InFilter(UINT message, UINT lo, UINT hi) {
    return (lo == 0 && hi == 0) || (message >= lo && message <= hi);
}

bool WindowMatches(HWND hwnd, HWND filter) {
    if (filter == kThreadMessagesOnly)
        return hwnd == nullptr;
    return !filter || hwnd == filter;
}

// Runs the messages other threads sent to this thread's windows; the lock is released around
// each window procedure.
bool ProcessSentLocked(std::unique_lock<std::mutex>& lock, Queue& queue) {
    bool any = false;
    while (!queue.sent.empty()) {
        auto s = queue.sent.front();
        // Taken off before the procedure runs, so a message loop nested inside that procedure does
        // not run the same message again.
        queue.sent.pop_front();
        // The procedure may post, send or set timers, and each of those locks this mutex. Messages
        // that arrive meanwhile are picked up by the loop's next pass.
        lock.unlock();
        plat::WindowRecord record;
        LRESULT result = 0;
        // The window is looked up now, not when the message was sent; if it has been destroyed
        // since, the sender gets 0.
        if (plat::GetWindowRecord(s->hwnd, &record) && record.proc) {
            const LPARAM lParam = s->record ? LPARAM(s->record->data()) : s->lParam;
            result = record.proc(s->hwnd, s->message, s->wParam, lParam);
        }
        lock.lock();
        s->result = result;
        s->done = true;
        plat::NotifyAllLocked();
        any = true;
    }
    return any;
}

// Gives kNoDeadline when no timer matches or when the range leaves out WM_TIMER, so a filtered
// wait is not woken by timers it cannot return.
uint64_t EarliestTimerLocked(const Queue& queue, HWND filter, UINT lo, UINT hi) {
    uint64_t earliest = plat::kNoDeadline;
    if (!InFilter(WM_TIMER, lo, hi))
        return earliest;
    for (const auto& t : queue.timers) {
        if (WindowMatches(t.hwnd, filter) && t.due < earliest)
            earliest = t.due;
    }
    return earliest;
}

// Must accept the same messages as TakeMessageLocked, timers aside. If it said yes where that
// function finds nothing, GetMessageW would loop without sleeping; if it said no, a message could
// lie unnoticed.
bool HasPostedLocked(const Queue& queue, HWND filter, UINT lo, UINT hi) {
    if (queue.quit)
        return true;
    for (const auto& m : queue.posted) {
        if (WindowMatches(m.hwnd, filter) && InFilter(m.message, lo, hi))
            return true;
    }
    MSG ignored;
    auto source = AllQueues().generated;
    // Asked with remove set to false, so that testing for a message does not consume it.
    return source && source(GetCurrentThreadId(), filter, lo, hi, false, &ignored);
}

// Sources are tried by priority, so a timer is reported only when nothing else matches. Without
// remove, the message, quit flag or due timer stays for the next call.
bool TakeMessageLocked(Queue& queue, MSG* out, HWND filter, UINT lo, UINT hi, bool remove) {
    for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
        if (WindowMatches(it->hwnd, filter) && InFilter(it->message, lo, hi)) {
            *out = *it;
            if (remove)
                queue.posted.erase(it);
            return true;
        }
    }
    uint64_t now = plat::NowMs();
    // WM_QUIT ignores both the window filter and the message range, but comes after the posted
    // messages that match them.
    if (queue.quit) {
        *out = MSG{nullptr, WM_QUIT, WPARAM(queue.quitCode), 0, DWORD(now), {0, 0}};
        if (remove)
            queue.quit = false;
        return true;
    }
    if (auto source = AllQueues().generated) {
        if (source(GetCurrentThreadId(), filter, lo, hi, remove, out))
            return true;
    }
    if (!InFilter(WM_TIMER, lo, hi))
        return false;
    // The first due timer in list order wins, not the one overdue longest. With a period of 100,
    // due at 1000 and now 1350, due moves by 100 * (350 / 100 + 1) = 400 to 1400, so the missed
    // periods are skipped. SetTimer's minimum period keeps the divisor above zero.
    for (auto& t : queue.timers) {
        if (!WindowMatches(t.hwnd, filter) || now < t.due)
            continue;
        *out = MSG{t.hwnd, WM_TIMER, t.id, reinterpret_cast<LPARAM>(t.proc), DWORD(now), {0, 0}};
        // A timer that fell behind yields one message; the next is due a whole period later.
        if (remove)
            t.due += uint64_t(t.elapse) * ((now - t.due) / t.elapse + 1);
        return true;
    }
    return false;
}

bool PostLocked(DWORD threadId, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto queue = FindQueueLocked(threadId);
    if (!queue)
        return FailWith(ERROR_INVALID_THREAD_ID, false);
    if (queue->posted.size() >= kMaxPostedMessages)
        return FailWith(ERROR_NOT_ENOUGH_QUOTA, false);
    queue->posted.push_back(MSG{hwnd, message, wParam, lParam, DWORD(plat::NowMs()), {0, 0}});
    plat::NotifyAllLocked();
    return true;
}

bool ValidFilter(HWND filter) {
    return !filter || filter == kThreadMessagesOnly || IsWindow(filter);
}

// Names are only ever appended, so a number once given out keeps its meaning for the life of the
// process.
struct RegisteredMessages {
    std::mutex mutex;
    std::vector<std::u16string> names;  // index + REGISTERED_MESSAGE_FIRST is the number
};

RegisteredMessages& Registered() {
    static RegisteredMessages* registered = new RegisteredMessages;
    return *registered;
}

// A broadcast of a registered message reaches the top-level windows of the other programs on the
// display too, by the message's name (numbers are each program's own), as Windows delivers it
// to every top-level window of the desktop. Other programs' windows get it posted: this one does
// not wait for them.
void BroadcastToOtherPrograms(UINT msg, WPARAM wParam, LPARAM lParam) {
    const std::u16string name = plat::RegisteredMessageName(msg);
    // Only registered messages have a name; a broadcast of any other number stays within this
    // program.
    if (!name.empty())
        plat::WindowBackend().PostToOtherPrograms(name, wParam, lParam);
}

}  // namespace

namespace plat {

std::u16string RegisteredMessageName(UINT msg) {
    auto& r = Registered();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The lower bound is tested first because the subtraction is unsigned and would wrap for
    // smaller numbers.
    if (msg < REGISTERED_MESSAGE_FIRST || msg - REGISTERED_MESSAGE_FIRST >= r.names.size())
        return {};
    return r.names[msg - REGISTERED_MESSAGE_FIRST];
}

// Only looks up, ignoring case: an unknown name gives 0 and is not added, unlike in
// RegisterWindowMessageW.
UINT FindRegisteredMessage(const std::u16string& name) {
    auto& r = Registered();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (size_t i = 0; i < r.names.size(); ++i)
        if (!name.empty() && EqualNoCase(r.names[i], name.c_str()))
            return UINT(REGISTERED_MESSAGE_FIRST + i);
    return 0;
}

// Entries in the sent list are left alone, because their senders are waiting; ProcessSentLocked
// completes them with 0 once the window is no longer found.
void PurgeWindowLocked(HWND hwnd, DWORD threadId) {
    auto queue = FindQueueLocked(threadId);
    if (!queue)
        return;
    std::erase_if(queue->posted, [&](const MSG& m) { return m.hwnd == hwnd; });
    std::erase_if(queue->timers, [&](const WindowTimer& t) { return t.hwnd == hwnd; });
}

// For callers that already hold SyncMutex(): makes sure the current thread can be posted to.
void EnsureQueueLocked() {
    CurrentQueueLocked();
}

void SetGeneratedMessageSource(GeneratedMessageSource source) {
    std::lock_guard<std::mutex> lock(SyncMutex());
    AllQueues().generated = source;
    NotifyAllLocked();
}

// Changes no queue. It makes waiting threads test their conditions again, for instance whether the
// generated source now has a message.
void WakeMessageWaiters() {
    std::lock_guard<std::mutex> lock(SyncMutex());
    NotifyAllLocked();
}

void SetDispatchHook(DispatchHook hook) {
    AllQueues().dispatchHook = hook;
}

}  // namespace plat

// Returns -1 for bad arguments and 0 for WM_QUIT, so a caller's loop has to test for a value above
// zero, not merely for nonzero.
BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax) {
    if (!msg)
        return FailWith(ERROR_INVALID_PARAMETER, -1);
    if (!ValidFilter(hwnd))
        return FailWith(ERROR_INVALID_WINDOW_HANDLE, -1);
    std::unique_lock<std::mutex> lock(plat::SyncMutex());
    auto queue = CurrentQueueLocked();
    for (;;) {
        ProcessSentLocked(lock, *queue);
        if (TakeMessageLocked(*queue, msg, hwnd, filterMin, filterMax, true))
            break;
        // Computed under the same lock as the failed take above, so nothing can slip in between
        // that check and the wait.
        uint64_t deadline = EarliestTimerLocked(*queue, hwnd, filterMin, filterMax);
        plat::WaitUntilLocked(lock, deadline, [&] {
            // A changed earliest timer also ends the wait, because the deadline slept on is then
            // out of date; the next pass computes a new one.
            return !queue->sent.empty() || HasPostedLocked(*queue, hwnd, filterMin, filterMax) ||
                   EarliestTimerLocked(*queue, hwnd, filterMin, filterMax) != deadline;
        });
    }
    return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
    if (!msg)
        return FailWith(ERROR_INVALID_PARAMETER, FALSE);
    if (!ValidFilter(hwnd))
        return FailWith(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    std::unique_lock<std::mutex> lock(plat::SyncMutex());
    auto queue = CurrentQueueLocked();
    // Sent messages run even when the peek then finds nothing, so a thread that only polls still
    // answers its senders.
    ProcessSentLocked(lock, *queue);
    return TakeMessageLocked(*queue, msg, hwnd, filterMin, filterMax,
                             (removeFlags & PM_REMOVE) != 0)
               ? TRUE
               : FALSE;
}

// The hook comes first and can take over the message entirely, then timer callbacks, then the
// window procedure. Messages without a window end here with 0 unless one of the first two handles
// them.
LRESULT DispatchMessageW(const MSG* msg) {
    if (!msg)
        return 0;
    if (auto hook = AllQueues().dispatchHook.load()) {
        LRESULT result = 0;
        if (hook(msg, &result))
            return result;
    }
    // TakeMessageLocked puts the timer's callback in lParam. A timer set without one has 0 there
    // and goes to the window procedure.
    if (msg->message == WM_TIMER && msg->lParam) {
        reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
        return 0;
    }
    if (!msg->hwnd)
        return 0;
    plat::WindowRecord record;
    if (!plat::GetWindowRecord(msg->hwnd, &record))
        return FailWith(ERROR_INVALID_WINDOW_HANDLE, LRESULT(0));
    return record.proc ? record.proc(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0;
}

// Returns as soon as something is pending, without removing a message or running a sent one; the
// caller retrieves it afterwards.
BOOL WaitMessage() {
    std::unique_lock<std::mutex> lock(plat::SyncMutex());
    auto queue = CurrentQueueLocked();
    uint64_t deadline = EarliestTimerLocked(*queue, nullptr, 0, 0);
    plat::WaitUntilLocked(lock, deadline, [&] {
        return !queue->sent.empty() || HasPostedLocked(*queue, nullptr, 0, 0) ||
               EarliestTimerLocked(*queue, nullptr, 0, 0) <= plat::NowMs();
    });
    return TRUE;
}

// The queue is the calling thread's own, so no other thread needs waking. A second call before
// WM_QUIT is taken replaces the exit code.
void PostQuitMessage(int exitCode) {
    std::lock_guard<std::mutex> lock(plat::SyncMutex());
    auto queue = CurrentQueueLocked();
    queue->quit = true;
    queue->quitCode = exitCode;
}

BOOL PostThreadMessageW(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
    std::lock_guard<std::mutex> lock(plat::SyncMutex());
    // A thread may post to itself before it has a queue. Another thread without one is refused
    // with ERROR_INVALID_THREAD_ID.
    if (threadId == GetCurrentThreadId())
        CurrentQueueLocked();
    return PostLocked(threadId, nullptr, msg, wParam, lParam) ? TRUE : FALSE;
}

BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (!hwnd)
        return PostThreadMessageW(GetCurrentThreadId(), msg, wParam, lParam);
    if (hwnd == HWND_BROADCAST) {
        // Failures for single windows, such as a full queue, do not change the TRUE returned for
        // the broadcast.
        for (HWND target : plat::TopLevelWindows())
            PostMessageW(target, msg, wParam, lParam);
        BroadcastToOtherPrograms(msg, wParam, lParam);
        return TRUE;
    }
    plat::WindowRecord record;
    if (!plat::GetWindowRecord(hwnd, &record))
        return FailWith(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    std::lock_guard<std::mutex> lock(plat::SyncMutex());
    return PostLocked(record.threadId, hwnd, msg, wParam, lParam) ? TRUE : FALSE;
}

LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (hwnd == HWND_BROADCAST) {
        for (HWND target : plat::TopLevelWindows())
            SendMessageW(target, msg, wParam, lParam);
        BroadcastToOtherPrograms(msg, wParam, lParam);
        return 0;
    }
    plat::WindowRecord record;
    if (!plat::GetWindowRecord(hwnd, &record))
        return FailWith(ERROR_INVALID_WINDOW_HANDLE, LRESULT(0));
    // A send within one thread is a plain call: it bypasses the queue and overtakes messages
    // already posted.
    if (record.threadId == GetCurrentThreadId()) {
        return record.proc ? record.proc(hwnd, msg, wParam, lParam) : 0;
    }
    std::unique_lock<std::mutex> lock(plat::SyncMutex());
    auto target = FindQueueLocked(record.threadId);
    // The owning thread may have ended since its window was looked up.
    if (!target)
        return 0;
    auto sent = std::make_shared<SentMessage>(SentMessage{hwnd, msg, wParam, lParam});
    target->sent.push_back(sent);
    plat::NotifyAllLocked();
    auto own = CurrentQueueLocked();
    plat::WaitUntilLocked(lock, plat::kNoDeadline, [&] {
        // Messages sent to this thread meanwhile run now, so two threads sending to each other
        // do not wait for ever.
        if (!sent->done)
            ProcessSentLocked(lock, *own);
        // Read again after the processing above, which releases the lock, so the answer may have
        // come in meanwhile. DropQueue also sets it if the target thread ends.
        return sent->done;
    });
    return sent->result;
}

namespace plat {

// Queues WM_DEVICECHANGE without waiting for the windows and returns how many it was queued for.
// The header must be followed by as many readable bytes as dbch_size claims, since the whole
// record is copied.
int BroadcastDeviceChange(WPARAM event, const DEV_BROADCAST_HDR* header) {
    if (header == nullptr || header->dbch_size < sizeof(DEV_BROADCAST_HDR) ||
        header->dbch_size > kMaxDeviceBroadcastBytes)
        return 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(header);
    // One copy for all windows; a window procedure reads it, none writes it.
    auto record = std::make_shared<std::vector<uint8_t>>(bytes, bytes + header->dbch_size);
    std::vector<HWND> windows = TopLevelWindows();
    // A device interface's news also reach the windows registered for its class.
    constexpr size_t kNameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    // The size must reach up to the name, because the class GUID lies before it and is read below.
    // Windows already in the top-level list are not added twice.
    if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE && header->dbch_size >= kNameOffset) {
        const auto* device = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(header);
        for (HWND registered : DeviceNotificationWindows(device->dbcc_classguid))
            if (std::find(windows.begin(), windows.end(), registered) == windows.end())
                windows.push_back(registered);
    }
    // Thread ids are collected before the lock is taken; windows that have vanished by then drop
    // out here.
    std::vector<std::pair<HWND, DWORD>> targets;
    for (HWND target : windows) {
        WindowRecord window;
        if (GetWindowRecord(target, &window))
            targets.emplace_back(target, window.threadId);
    }
    int reached = 0;
    std::lock_guard<std::mutex> lock(plat::SyncMutex());
    for (const auto& [target, threadId] : targets) {
        auto queue = FindQueueLocked(threadId);
        if (!queue)
            continue;
        auto sent = std::make_shared<SentMessage>(SentMessage{target, WM_DEVICECHANGE, event, 0});
        // Each entry shares the one copy, which is freed when the last holder lets go, so the
        // caller's header need not outlive this call.
        sent->record = record;
        queue->sent.push_back(sent);
        ++reached;
    }
    if (reached > 0)
        NotifyAllLocked();
    return reached;
}

// Builds a record in the form BroadcastDeviceChange takes. The size includes the terminating zero:
// a link of 10 characters adds 11 * 2 = 22 bytes after the name offset.
std::vector<uint8_t> DeviceInterfaceRecord(const GUID& interfaceClass, const std::u16string& link) {
    const size_t bytes =
        offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (link.size() + 1) * sizeof(WCHAR);
    std::vector<uint8_t> record(bytes);
    auto* r = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(record.data());
    r->dbcc_size = DWORD(bytes);
    r->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    r->dbcc_classguid = interfaceClass;
    std::copy(link.begin(), link.end(), r->dbcc_name);
    r->dbcc_name[link.size()] = 0;
    return record;
}

}  // namespace plat

UINT RegisterWindowMessageW(LPCWSTR name) {
    if (!name || !*name)
        return FailWith(ERROR_INVALID_PARAMETER, UINT(0));
    auto& r = Registered();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (size_t i = 0; i < r.names.size(); ++i) {
        if (plat::EqualNoCase(r.names[i], name))
            return UINT(REGISTERED_MESSAGE_FIRST + i);
    }
    // Numbers must stay within 16 bits: with the table full, the last one given out is 0xFFFF.
    if (r.names.size() >= 0x10000 - REGISTERED_MESSAGE_FIRST)
        return FailWith(ERROR_NOT_ENOUGH_MEMORY, UINT(0));
    r.names.emplace_back(name);
    return UINT(REGISTERED_MESSAGE_FIRST + r.names.size() - 1);
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC timerProc) {
    // Out-of-range periods are clamped rather than refused, so an elapse of 0 becomes
    // USER_TIMER_MINIMUM.
    if (elapse < USER_TIMER_MINIMUM)
        elapse = USER_TIMER_MINIMUM;
    if (elapse > USER_TIMER_MAXIMUM)
        elapse = USER_TIMER_MAXIMUM;
    DWORD threadId = GetCurrentThreadId();
    if (hwnd) {
        plat::WindowRecord record;
        if (!plat::GetWindowRecord(hwnd, &record))
            return FailWith(ERROR_INVALID_WINDOW_HANDLE, UINT_PTR(0));
        // A window's timer can be set only by the thread that owns the window, so the current
        // queue below is the right one.
        if (record.threadId != threadId)
            return FailWith(ERROR_ACCESS_DENIED, UINT_PTR(0));
    }
    std::lock_guard<std::mutex> lock(plat::SyncMutex());
    auto queue = CurrentQueueLocked();
    uint64_t due = plat::NowMs() + elapse;
    for (auto& t : queue->timers) {
        // Setting an existing timer again restarts its period instead of adding a second one. A
        // thread timer with id 0 matches nothing and so is always new.
        if (t.hwnd == hwnd && t.id == id && (hwnd || id)) {
            t.elapse = elapse;
            t.proc = timerProc;
            t.due = due;
            plat::NotifyAllLocked();
            // Zero would mean failure, so a window timer with id 0 reports 1, though it is stored
            // under 0.
            return hwnd ? (id ? id : 1) : id;
        }
    }
    if (!hwnd) {
        // A thread timer gets a new number of its own.
        do {
            // The caller's id is dropped in favour of the counter, which all threads share. Zero
            // is skipped if the counter wraps, and numbers still used by this thread's timers are
            // passed over.
            id = AllQueues().nextThreadTimerId++;
            if (!id)
                id = AllQueues().nextThreadTimerId++;
        } while (std::any_of(queue->timers.begin(), queue->timers.end(),
                             [&](const WindowTimer& t) { return !t.hwnd && t.id == id; }));
    }
    queue->timers.push_back(WindowTimer{hwnd, id, elapse, timerProc, due});
    plat::NotifyAllLocked();
    return hwnd ? (id ? id : 1) : id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
    DWORD threadId = GetCurrentThreadId();
    if (hwnd) {
        plat::WindowRecord record;
        if (!plat::GetWindowRecord(hwnd, &record))
            return FailWith(ERROR_INVALID_WINDOW_HANDLE, FALSE);
        // A window's timer is removed from the owner's queue whichever thread asks; a thread timer
        // is sought only in the caller's own queue.
        threadId = record.threadId;
    }
    std::lock_guard<std::mutex> lock(plat::SyncMutex());
    auto queue = FindQueueLocked(threadId);
    if (!queue)
        return FailWith(ERROR_INVALID_PARAMETER, FALSE);
    size_t removed = std::erase_if(
        queue->timers, [&](const WindowTimer& t) { return t.hwnd == hwnd && t.id == id; });
    if (!removed)
        return FailWith(ERROR_INVALID_PARAMETER, FALSE);
    // The owner may be asleep until the removed timer's due time and has to work out a new
    // deadline. No WM_TIMER is left queued, as these are made only on retrieval.
    plat::NotifyAllLocked();
    return TRUE;
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs,
                                DWORD wakeMask) {
    if (count > MAXIMUM_WAIT_OBJECTS || (count && !handles)) {
        return FailWith(ERROR_INVALID_PARAMETER, DWORD(WAIT_FAILED));
    }
    // Keeps the objects alive through the wait, even if another thread closes the handles; the raw
    // pointers are only borrowed from here.
    std::vector<std::shared_ptr<plat::CWaitable>> held;
    std::vector<plat::CWaitable*> raw;
    for (DWORD i = 0; i < count; ++i) {
        auto w = plat::LookupHandleAs<plat::CWaitable>(handles[i]);
        if (!w)
            return FailWith(ERROR_INVALID_HANDLE, DWORD(WAIT_FAILED));
        raw.push_back(w.get());
        held.push_back(std::move(w));
    }
    uint64_t deadline = plat::DeadlineAfter(timeoutMs);
    std::unique_lock<std::mutex> lock(plat::SyncMutex());
    auto queue = CurrentQueueLocked();
    for (;;) {
        // The mask counts only as zero or nonzero: any bit makes sent, posted and generated
        // messages and due timers end the wait.
        auto input = [&] {
            return wakeMask && (!queue->sent.empty() || HasPostedLocked(*queue, nullptr, 0, 0) ||
                                EarliestTimerLocked(*queue, nullptr, 0, 0) <= plat::NowMs());
        };
        // Wake for a window timer that falls due before the time-out as well.
        uint64_t timer = wakeMask ? EarliestTimerLocked(*queue, nullptr, 0, 0) : plat::kNoDeadline;
        uint64_t until = timer < deadline ? timer : deadline;
        DWORD r = plat::WaitForObjectsLocked(lock, count, raw.data(), waitAll, until, input);
        // A time-out at a timer's due time is not the caller's time-out. With a deadline of 5000
        // and a timer due at 3000, the wait ends at 3000, the loop goes round, and the input test
        // then finds the timer due.
        if (r != WAIT_TIMEOUT || until == deadline)
            return r;
    }
}
