/*
 * Exercises named callback objects from creation and lookup through registration, notification and
 * removal, including removal while the function is still running. Create builds the object
 * attributes for each open, and each call to a Listener appends one line to a shared Log, so a
 * test can compare order, arguments and IRQL afterwards. Tests that register functions remove them
 * before they drop their object reference. Two tests also compare pool snapshots to show that
 * nothing stays allocated.
 */
#include "platform/kernel/callback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/kernel/pool.h"
#include "platform/testing/kernel_test.h"

namespace {

class Callback : public ktest::KernelTest {
protected:
    // With `create` FALSE this only looks up an existing object. The name and attributes live in
    // this stack frame, so they are valid only until the call returns.
    NTSTATUS Create(const char16_t* name, BOOLEAN create, BOOLEAN multiple,
                    PCALLBACK_OBJECT* object, ULONG attributes = OBJ_CASE_INSENSITIVE) {
        UNICODE_STRING text;
        text.Buffer = const_cast<PWSTR>(name);
        // Lengths are in bytes and leave out the terminator: "\Callback\Busy" has 14 characters,
        // so both fields become 28.
        text.Length = text.MaximumLength =
            USHORT(std::char_traits<char16_t>::length(name) * sizeof(WCHAR));
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &text, attributes, nullptr, nullptr);
        return ExCreateCallback(object, &oa, create, multiple);
    }
};

struct Log {
    std::vector<std::string> calls;
};

// The Listener itself is the registration context, so it must outlive its registration, as must
// the Log it points to.
struct Listener {
    Log* log;
    std::string name;
    // Starts at a level no test expects, so a listener that was never called cannot pass a level
    // check.
    KIRQL level = HIGH_LEVEL;
    static VOID Call(PVOID context, PVOID argument1, PVOID argument2) {
        auto* self = static_cast<Listener*>(context);
        self->level = KeGetCurrentIrql();
        // Arguments are recorded as plain integers: 1 and 2 sent to listener "a" give "a:1,2", and
        // a null argument gives 0.
        self->log->calls.push_back(self->name + ":" +
                                   std::to_string(reinterpret_cast<ULONG_PTR>(argument1)) + "," +
                                   std::to_string(reinterpret_cast<ULONG_PTR>(argument2)));
    }
};

TEST_F(Callback, SameNameGivesTheSameObject) {
    // Taken before any object exists, so the comparison at the end covers the object and its name.
    const plat::PoolSnapshot before = plat::TakePoolSnapshot();
    PCALLBACK_OBJECT missing = nullptr;
    EXPECT_EQ(Create(u"\\Callback\\AudioHalAddr1234", FALSE, TRUE, &missing),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(missing, nullptr);

    PCALLBACK_OBJECT first = nullptr, second = nullptr, third = nullptr;
    ASSERT_EQ(Create(u"\\Callback\\AudioHalAddr1234", TRUE, TRUE, &first), STATUS_SUCCESS);
    // The different spelling finds the first object because Create passes OBJ_CASE_INSENSITIVE by
    // default. Asking to create a name that exists opens it instead of failing.
    ASSERT_EQ(Create(u"\\callback\\AUDIOHALADDR1234", TRUE, TRUE, &second), STATUS_SUCCESS);
    ASSERT_EQ(Create(u"\\Callback\\AudioHalAddr1234", FALSE, TRUE, &third), STATUS_SUCCESS);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, third);
    EXPECT_EQ(plat::GetObjectType(first), *ExCallbackObjectType);
    // Each successful create or open handed out a reference of its own, so the object goes only
    // after three dereferences.
    ObDereferenceObject(third);
    ObDereferenceObject(second);
    ObDereferenceObject(first);
    // A temporary callback goes with its last reference, name and all.
    EXPECT_EQ(Create(u"\\Callback\\AudioHalAddr1234", FALSE, TRUE, &missing),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(plat::PoolLeakReport(before), "");
}

TEST_F(Callback, NotifyCallsInRegistrationOrderAtTheCallersLevel) {
    PCALLBACK_OBJECT object = nullptr;
    // The explicit attributes replace Create's default, so OBJ_CASE_INSENSITIVE has to be given
    // again beside OBJ_PERMANENT.
    ASSERT_EQ(Create(u"\\Callback\\StreamEngineAddr1", TRUE, TRUE, &object,
                     OBJ_CASE_INSENSITIVE | OBJ_PERMANENT),
              STATUS_SUCCESS);
    Log log;
    Listener a{&log, "a"}, b{&log, "b"}, c{&log, "c"};
    PVOID ra = ExRegisterCallback(object, Listener::Call, &a);
    PVOID rb = ExRegisterCallback(object, Listener::Call, &b);
    PVOID rc = ExRegisterCallback(object, Listener::Call, &c);
    ASSERT_TRUE(ra && rb && rc);
    ExNotifyCallback(object, reinterpret_cast<PVOID>(1), reinterpret_cast<PVOID>(2));
    EXPECT_EQ(log.calls, (std::vector<std::string>{"a:1,2", "b:1,2", "c:1,2"}));
    EXPECT_EQ(a.level, PASSIVE_LEVEL);

    // Removing the middle registration shows that the ones around it keep their order.
    ExUnregisterCallback(rb);
    log.calls.clear();
    {
        // The scope ends before the next unregister call. Unregistering may have to wait for a
        // running function, and a wait that is not a poll is a bugcheck at DISPATCH_LEVEL.
        plat::ScopedIrql dpc(DISPATCH_LEVEL);
        ExNotifyCallback(object, reinterpret_cast<PVOID>(3), nullptr);
    }
    EXPECT_EQ(log.calls, (std::vector<std::string>{"a:3,0", "c:3,0"}));
    EXPECT_EQ(c.level, DISPATCH_LEVEL);
    ExUnregisterCallback(ra);
    ExUnregisterCallback(rc);

    // OBJ_PERMANENT keeps the object and its name after the last reference.
    ObDereferenceObject(object);
    PCALLBACK_OBJECT again = nullptr;
    // `create` is FALSE, so success can only come from the object that stayed behind. For the same
    // reason this test compares no pool snapshot.
    EXPECT_EQ(Create(u"\\Callback\\StreamEngineAddr1", FALSE, TRUE, &again), STATUS_SUCCESS);
    EXPECT_EQ(again, object);
    ObDereferenceObject(again);
}

TEST_F(Callback, SingleRegistrationObjectsRefuseASecond) {
    PCALLBACK_OBJECT object = nullptr;
    ASSERT_EQ(Create(u"\\Callback\\Single", TRUE, FALSE, &object), STATUS_SUCCESS);
    Log log;
    Listener a{&log, "a"}, b{&log, "b"};
    PVOID ra = ExRegisterCallback(object, Listener::Call, &a);
    ASSERT_NE(ra, nullptr);
    // The refusal is a null registration, not a status, and it leaves the first registration in
    // place.
    EXPECT_EQ(ExRegisterCallback(object, Listener::Call, &b), nullptr);
    ExUnregisterCallback(ra);
    // Removing the only registration frees the place, so the function refused before is now
    // accepted.
    PVOID rb = ExRegisterCallback(object, Listener::Call, &b);
    EXPECT_NE(rb, nullptr);
    ExUnregisterCallback(rb);
    ObDereferenceObject(object);
}

// One thread is held inside the callback while another unregisters it. The recorded order then
// shows whether unregistering returned before the call had finished.
TEST_F(Callback, UnregisterWaitsForARunningCall) {
    PCALLBACK_OBJECT object = nullptr;
    ASSERT_EQ(Create(u"\\Callback\\Busy", TRUE, TRUE, &object), STATUS_SUCCESS);
    // Shared by the callback and two threads but stored on this stack, so both threads must be
    // joined before the test returns.
    struct Context {
        KEVENT entered;
        KEVENT release;
        std::vector<std::string> order;
        KSPIN_LOCK lock = 0;
        // The two notes come from different threads, so the spin lock guards the vector against
        // simultaneous pushes.
        void Note(const char* what) {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            order.push_back(what);
            KeReleaseSpinLock(&lock, old);
        }
    } context;
    // Notification events stay signalled once set, so `entered` can be read later although nobody
    // was waiting when the callback set it.
    KeInitializeEvent(&context.entered, NotificationEvent, FALSE);
    KeInitializeEvent(&context.release, NotificationEvent, FALSE);
    PVOID registration = ExRegisterCallback(
        object,
        [](PVOID p, PVOID, PVOID) {
            auto* c = static_cast<Context*>(p);
            KeSetEvent(&c->entered, IO_NO_INCREMENT, FALSE);
            // Waits without limit, which keeps the call running until the test sets `release`.
            // Such a wait is allowed only below DISPATCH_LEVEL, so this callback must not be
            // notified from there.
            KeWaitForSingleObject(&c->release, Executive, KernelMode, FALSE, nullptr);
            c->Note("call returned");
        },
        &context);
    ASSERT_NE(registration, nullptr);

    ktest::SystemThread notifier([&] { ExNotifyCallback(object, nullptr, nullptr); });
    // Lets the notifier get as far as its wait inside the callback. Without this the unregisterer
    // could run first and find no call in progress.
    plat::RunUntilIdle();
    ASSERT_EQ(KeReadStateEvent(&context.entered), 1);
    ktest::SystemThread unregisterer([&] {
        ExUnregisterCallback(registration);
        context.Note("unregistered");
    });
    plat::RunUntilIdle();
    // Had unregistering returned early, "unregistered" would already be in the list.
    EXPECT_TRUE(context.order.empty());  // still waiting for the call
    KeSetEvent(&context.release, IO_NO_INCREMENT, FALSE);
    // Both joins come before `order` is read, so no thread can still be adding to it.
    notifier.Join();
    unregisterer.Join();
    EXPECT_EQ(context.order, (std::vector<std::string>{"call returned", "unregistered"}));
    ObDereferenceObject(object);
}

// Here the unregister call comes from inside the function being removed. Waiting for the running
// call to end, as in the previous test, would deadlock.
TEST_F(Callback, AFunctionMayUnregisterItself) {
    const plat::PoolSnapshot before = plat::TakePoolSnapshot();
    PCALLBACK_OBJECT object = nullptr;
    ASSERT_EQ(Create(u"\\Callback\\Self", TRUE, TRUE, &object), STATUS_SUCCESS);
    struct Self {
        PVOID registration = nullptr;
        int calls = 0;
    } self;
    // The function reads this field when it runs, so the registration must be stored before the
    // first notification.
    self.registration = ExRegisterCallback(
        object,
        [](PVOID p, PVOID, PVOID) {
            auto* s = static_cast<Self*>(p);
            ++s->calls;
            ExUnregisterCallback(s->registration);
        },
        &self);
    Log log;
    Listener after{&log, "after"};
    PVOID ra = ExRegisterCallback(object, Listener::Call, &after);
    // The first notification reaches both functions and the second only `after`, which gives 1
    // call for `self` and 2 log entries.
    ExNotifyCallback(object, nullptr, nullptr);
    ExNotifyCallback(object, nullptr, nullptr);
    EXPECT_EQ(self.calls, 1);
    EXPECT_EQ(log.calls.size(), 2u);  // the ones behind it are still called
    ExUnregisterCallback(ra);
    ObDereferenceObject(object);
    EXPECT_EQ(plat::PoolLeakReport(before), "");
}

}  // namespace

namespace {

class CallbackDeathTest : public ktest::KernelDeathTest {};

TEST_F(CallbackDeathTest, NotifyingAnotherKindOfObjectBugchecks) {
    PVOID event = nullptr;
    // A genuine object of another type, so the bugcheck must come from the type check and not from
    // reading invalid memory.
    ASSERT_EQ(plat::CreateObject(*ExEventObjectType, sizeof(KEVENT), nullptr, &event),
              STATUS_SUCCESS);
    EXPECT_DEATH(ExNotifyCallback(event, nullptr, nullptr), "BUGCHECK: INVALID_CALLBACK");
    // The expected death happens in a child process, so this process still owns its reference and
    // has to drop it.
    ObDereferenceObject(event);
}

}  // namespace
