/*
 * Exercises the object manager through a small test object kind whose destructor counts deletions,
 * so a test can tell exactly when the last reference goes. References come from creation, from
 * handles and from lookups by pointer, handle or name, and each test balances them by hand before
 * checking the counter, the reference count or a pool leak report. Tests that need user handles
 * create a client process and enter its context for a scope, because a handle is resolved against
 * the process that is current. The death tests at the end cover misuse that stops the system
 * instead of returning a status.
 */
#include "platform/kernel/object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/pool.h"
#include "platform/kernel/rtl_string.h"

namespace {

// A body with C++ state, as the kernel's own object kinds have.
struct Widget {
    std::u16string label;
    // Not owned: points at a counter in the test, which must outlive the object. Null means the
    // deletion is not counted.
    int* deletions = nullptr;
    ~Widget() {
        if (deletions)
            ++*deletions;
    }
};

// Runs the destructor by hand because the body was built with placement new. It does not free the
// memory, which came from CreateObject and not from operator new.
VOID DeleteWidget(PVOID body) {
    static_cast<Widget*>(body)->~Widget();
}

POBJECT_TYPE WidgetType() {
    // The static local makes the type once, on first use, and later calls return the same pointer.
    // The type checks depend on that, since they compare type pointers.
    static POBJECT_TYPE type =
        plat::CreateObjectType(u"Widget", plat::PoolTag("Wdgt"), DeleteWidget);
    return type;
}

// Creates the object, then constructs a Widget in its body. The caller owns one reference on
// success. With attributes it may instead return an existing object or null, and statusOut tells
// these cases apart.
Widget* NewWidget(int* deletions, PCOBJECT_ATTRIBUTES attributes = nullptr,
                  NTSTATUS* statusOut = nullptr) {
    PVOID body = nullptr;
    const NTSTATUS status = plat::CreateObject(WidgetType(), sizeof(Widget), attributes, &body);
    if (statusOut)
        *statusOut = status;
    // Compares with STATUS_SUCCESS rather than using NT_SUCCESS, because STATUS_OBJECT_NAME_EXISTS
    // also passes NT_SUCCESS. In that case the body already holds a live Widget, and constructing
    // over it would wipe its state. On failure body is still null, so null is returned.
    if (status != STATUS_SUCCESS)
        return static_cast<Widget*>(body);
    auto* widget = new (body) Widget;
    widget->deletions = deletions;
    return widget;
}

TEST(Object, LastDereferenceRunsTheDeleteProcedureOnce) {
    const plat::PoolSnapshot snapshot = plat::TakePoolSnapshot();
    int deletions = 0;
    Widget* widget = NewWidget(&deletions);
    ASSERT_NE(widget, nullptr);
    // Placement new needs storage aligned for the type, so the body has to keep a 16-byte boundary
    // whatever precedes it in the block.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(widget) % 16, 0u);
    EXPECT_EQ(plat::GetObjectType(widget), WidgetType());
    // Both calls return the count after the change: creation leaves 1, this makes 2, then the two
    // dereferences give 1 and 0, and the deletion happens at 0.
    EXPECT_EQ(ObReferenceObject(widget), 2);
    EXPECT_EQ(ObDereferenceObject(widget), 1);
    EXPECT_EQ(deletions, 0);
    EXPECT_EQ(ObDereferenceObject(widget), 0);
    EXPECT_EQ(deletions, 1);
    EXPECT_EQ(plat::PoolLeakReport(snapshot), "");
}

TEST(Object, LeakedObjectIsReportedUnderItsTypeTag) {
    const plat::PoolSnapshot snapshot = plat::TakePoolSnapshot();
    int deletions = 0;
    Widget* widget = NewWidget(&deletions);
    // The report is read while the widget is still referenced, so its block counts as outstanding.
    // Searching for a fragment leaves the rest of the report's wording free.
    EXPECT_NE(plat::PoolLeakReport(snapshot).find("'Wdgt' 1 block"), std::string::npos);
    ObDereferenceObject(widget);
}

TEST(Object, CreationFailsCleanlyWhenThePoolIsExhausted) {
    plat::ScopedPoolFailures clear;
    // Fails the first allocation with the widget's tag, so creation stops before any Widget is
    // constructed. That is why a null counter is enough below.
    plat::FailNthPoolAllocation(plat::PoolTag("Wdgt"), 1);
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(NewWidget(nullptr, nullptr, &status), nullptr);
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
}

TEST(Object, ReferenceByPointerChecksTheType) {
    int deletions = 0;
    Widget* widget = NewWidget(&deletions);
    EXPECT_EQ(ObReferenceObjectByPointer(widget, 0, *ExEventObjectType, KernelMode),
              STATUS_OBJECT_TYPE_MISMATCH);
    // A refused reference must leave the count alone. If the mismatch had taken one, the two
    // dereferences below would not reach zero.
    EXPECT_EQ(plat::GetObjectReferenceCount(widget), 1);
    EXPECT_EQ(ObReferenceObjectByPointer(widget, 0, WidgetType(), KernelMode), STATUS_SUCCESS);
    EXPECT_EQ(plat::GetObjectReferenceCount(widget), 2);
    ObDereferenceObject(widget);
    ObDereferenceObject(widget);
    EXPECT_EQ(deletions, 1);
}

TEST(Object, HandlesHoldAReferenceUntilClosed) {
    int deletions = 0;
    Widget* widget = NewWidget(&deletions);
    HANDLE handle = nullptr;
    // The handle takes its own reference, so the count goes to 2. It then falls to 1 when the
    // creator lets go, rises to 2 with the lookup by handle, falls to 1 at the close and reaches 0
    // at the last dereference.
    ASSERT_EQ(plat::InsertHandle(widget, GENERIC_ALL, OBJ_KERNEL_HANDLE, &handle), STATUS_SUCCESS);
    // Kernel handles carry the high bits, as on Windows.
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(handle) & 0xFFFFFFFF80000000ull, 0xFFFFFFFF80000000ull);
    EXPECT_EQ(plat::GetObjectHandleCount(widget), 1);
    ObDereferenceObject(widget);  // the creator's reference
    EXPECT_EQ(deletions, 0);

    PVOID object = nullptr;
    OBJECT_HANDLE_INFORMATION info{};
    ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, WidgetType(), KernelMode, &object, &info),
              STATUS_SUCCESS);
    EXPECT_EQ(object, widget);
    EXPECT_EQ(info.HandleAttributes, ULONG(OBJ_KERNEL_HANDLE));
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(deletions, 0);  // the reference from ObReferenceObjectByHandle keeps it
    EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
    ObDereferenceObject(object);
    EXPECT_EQ(deletions, 1);
}

TEST(Object, ReferenceByHandleChecksHandleTypeAndAccess) {
    int deletions = 0;
    Widget* widget = NewWidget(&deletions);
    PEPROCESS client = plat::CreateUserProcess(false);
    HANDLE kernelHandle = nullptr, userHandle = nullptr, closedHandle = nullptr;
    ASSERT_EQ(plat::InsertHandle(widget, 0, OBJ_KERNEL_HANDLE, &kernelHandle), STATUS_SUCCESS);
    // A second handle to the same widget, closed at once, gives the table below a value that used
    // to be valid. Closing it also returns its reference, so it does not appear in the final
    // count.
    ASSERT_EQ(plat::InsertHandle(widget, 0, OBJ_KERNEL_HANDLE, &closedHandle), STATUS_SUCCESS);
    ASSERT_EQ(ZwClose(closedHandle), STATUS_SUCCESS);
    {
        // With no OBJ_KERNEL_HANDLE the handle goes into the table of the current process, so the
        // client has to be current while it is inserted.
        plat::ScopedProcessContext inClient(client);
        ASSERT_EQ(plat::InsertHandle(widget, EVENT_MODIFY_STATE, 0, &userHandle), STATUS_SUCCESS);
        EXPECT_LT(reinterpret_cast<ULONG_PTR>(userHandle), 0x80000000u);
        EXPECT_EQ(reinterpret_cast<ULONG_PTR>(userHandle) % 4, 0u);
    }

    struct Case {
        const char* what;
        // Chooses the process that is current during the lookup: the client if true, the system
        // process if false.
        bool inClient;
        HANDLE handle;
        ACCESS_MASK access;
        POBJECT_TYPE type;
        KPROCESSOR_MODE mode;
        NTSTATUS expected;
    };
    // Each row departs from a valid lookup in one respect where possible. The value 6 is not a
    // multiple of 4, while 0x4000 is, so the latter is refused for having no entry and not for its
    // form. The same user handle with the same excess access is denied for UserMode and accepted
    // for KernelMode.
    const Case cases[] = {
        {"kernel handle from kernel mode", false, kernelHandle, 0, WidgetType(), KernelMode,
         STATUS_SUCCESS},
        {"any type accepted", false, kernelHandle, 0, nullptr, KernelMode, STATUS_SUCCESS},
        {"wrong type", false, kernelHandle, 0, *ExEventObjectType, KernelMode,
         STATUS_OBJECT_TYPE_MISMATCH},
        {"null handle", false, nullptr, 0, WidgetType(), KernelMode, STATUS_INVALID_HANDLE},
        {"misaligned", false, reinterpret_cast<HANDLE>(6), 0, nullptr, KernelMode,
         STATUS_INVALID_HANDLE},
        {"never opened", false, reinterpret_cast<HANDLE>(0x4000), 0, nullptr, KernelMode,
         STATUS_INVALID_HANDLE},
        {"closed", false, closedHandle, 0, nullptr, KernelMode, STATUS_INVALID_HANDLE},
        {"kernel handle from user mode", true, kernelHandle, 0, nullptr, UserMode,
         STATUS_INVALID_HANDLE},
        {"user handle with its access", true, userHandle, EVENT_MODIFY_STATE, WidgetType(),
         UserMode, STATUS_SUCCESS},
        {"user handle, more access than granted", true, userHandle, EVENT_ALL_ACCESS, WidgetType(),
         UserMode, STATUS_ACCESS_DENIED},
        {"kernel mode skips the access check", true, userHandle, EVENT_ALL_ACCESS, WidgetType(),
         KernelMode, STATUS_SUCCESS},
        {"user handle of another process", false, userHandle, 0, nullptr, KernelMode,
         STATUS_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        PEPROCESS context = c.inClient ? client : plat::SystemProcess();
        plat::ScopedProcessContext in(context);
        // Starts as a non-null junk value, so the null check on failure proves that the call
        // itself cleared the output.
        PVOID object = reinterpret_cast<PVOID>(1);
        const NTSTATUS status =
            ObReferenceObjectByHandle(c.handle, c.access, c.type, c.mode, &object, nullptr);
        EXPECT_EQ(status, c.expected) << c.what;
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(object, widget) << c.what;
            // Every successful row took a reference. Returning it here keeps the count independent
            // of how many rows succeed.
            ObDereferenceObject(object);
        } else {
            EXPECT_EQ(object, nullptr) << c.what;
        }
    }
    EXPECT_EQ(plat::GetObjectReferenceCount(widget), 3);  // creator and two handles

    // Ending the client closes its handles.
    EXPECT_EQ(plat::ProcessHandleCount(client), 1u);
    // Termination empties the handle table, but the process object lives on through the creator's
    // reference, so its handle count can still be read. The widget drops from two handles to one.
    plat::TerminateProcess(client);
    EXPECT_EQ(plat::ProcessHandleCount(client), 0u);
    EXPECT_EQ(plat::GetObjectHandleCount(widget), 1);
    ObDereferenceObject(client);
    EXPECT_EQ(ZwClose(kernelHandle), STATUS_SUCCESS);
    ObDereferenceObject(widget);
    EXPECT_EQ(deletions, 1);
}

TEST(Object, ProcessesKnowTheirBitnessAndCurrentProcessFollowsTheContext) {
    PEPROCESS wow = plat::CreateUserProcess(true);
    PEPROCESS native = plat::CreateUserProcess(false);
    EXPECT_TRUE(plat::IsProcess32Bit(wow));
    EXPECT_FALSE(plat::IsProcess32Bit(native));
    EXPECT_EQ(PsGetCurrentProcess(), PsInitialSystemProcess);
    EXPECT_EQ(PsGetCurrentProcessId(), reinterpret_cast<HANDLE>(4));
    {
        plat::ScopedProcessContext in(wow);
        EXPECT_EQ(PsGetCurrentProcess(), wow);
        EXPECT_NE(PsGetCurrentProcessId(), PsGetProcessId(native));
        PVOID self = nullptr;
        // NtCurrentProcess is a pseudo-handle with no table entry, and resolves to whichever
        // process is current. The lookup still takes a real reference, which must be dropped.
        ASSERT_EQ(ObReferenceObjectByHandle(NtCurrentProcess(), 0, *PsProcessType, KernelMode,
                                            &self, nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(self, wow);
        ObDereferenceObject(self);
    }
    EXPECT_EQ(PsGetCurrentProcess(), plat::SystemProcess());
    ObDereferenceObject(wow);
    ObDereferenceObject(native);
}

TEST(Object, ClosingAProcessWithOpenHandlesReleasesThem) {
    const plat::PoolSnapshot snapshot = plat::TakePoolSnapshot();
    int deletions = 0;
    Widget* widget = NewWidget(&deletions);
    PEPROCESS client = plat::CreateUserProcess(false);
    {
        plat::ScopedProcessContext in(client);
        HANDLE handle;
        // Left open on purpose. Once the creator's reference is dropped, this handle alone keeps
        // the widget alive, so a deletion count of 1 shows that deleting the process closed it.
        ASSERT_EQ(plat::InsertHandle(widget, 0, 0, &handle), STATUS_SUCCESS);
    }
    ObDereferenceObject(widget);
    ObDereferenceObject(client);  // the last reference: its table goes with it
    EXPECT_EQ(deletions, 1);
    EXPECT_EQ(plat::PoolLeakReport(snapshot), "");
}

TEST(Object, NamedObjectsAreFoundIgnoringCaseWhileTheyLive) {
    int deletions = 0;
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Callback\\TestWidgetA");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    Widget* widget = NewWidget(&deletions, &attributes);
    ASSERT_NE(widget, nullptr);
    // The name keeps the spelling it was created with, although lookups ignore case.
    EXPECT_EQ(plat::GetObjectName(widget), u"\\Callback\\TestWidgetA");

    UNICODE_STRING other = RTL_CONSTANT_STRING(u"\\CALLBACK\\testwidgeta");
    PVOID found = nullptr;
    ASSERT_EQ(plat::ReferenceObjectByName(&other, WidgetType(), &found), STATUS_SUCCESS);
    EXPECT_EQ(found, widget);
    ObDereferenceObject(found);
    // The name matches but the type does not, so no reference is handed out and there is nothing
    // to release.
    EXPECT_EQ(plat::ReferenceObjectByName(&other, *ExCallbackObjectType, &found),
              STATUS_OBJECT_TYPE_MISMATCH);

    // The same name again: a collision, or the existing object with OBJ_OPENIF.
    NTSTATUS status;
    EXPECT_EQ(NewWidget(nullptr, &attributes, &status), nullptr);
    EXPECT_EQ(status, STATUS_OBJECT_NAME_COLLISION);
    attributes.Attributes |= OBJ_OPENIF;
    PVOID opened = nullptr;
    // Opening the existing object takes a new reference, just as a lookup does, so it needs its
    // own dereference. The size passed plays no part in which body comes back.
    EXPECT_EQ(plat::CreateObject(WidgetType(), sizeof(Widget), &attributes, &opened),
              STATUS_OBJECT_NAME_EXISTS);
    EXPECT_EQ(opened, widget);
    ObDereferenceObject(opened);
    EXPECT_EQ(plat::CreateObject(*ExCallbackObjectType, 8, &attributes, &opened),
              STATUS_OBJECT_TYPE_MISMATCH);

    ObDereferenceObject(widget);
    EXPECT_EQ(deletions, 1);
    // The name does not hold the object alive: it disappears with the last reference. A null type
    // accepts any kind, so the failure can only be about the name.
    EXPECT_EQ(plat::ReferenceObjectByName(&other, nullptr, &found), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST(Object, PermanentObjectsOutliveTheirCreatorUntilMadeTemporary) {
    int deletions = 0;
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Callback\\TestPermanent");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, nullptr,
                               nullptr);
    Widget* widget = NewWidget(&deletions, &attributes);
    // Being permanent holds a reference of its own, so the count goes from 2 to 1 here and the
    // widget survives. The lookup makes it 2, the first ObMakeTemporaryObject 1, and the final
    // dereference 0.
    ObDereferenceObject(widget);
    EXPECT_EQ(deletions, 0);
    PVOID found = nullptr;
    ASSERT_EQ(plat::ReferenceObjectByName(&name, WidgetType(), &found), STATUS_SUCCESS);
    ObMakeTemporaryObject(found);
    ObMakeTemporaryObject(found);  // only the first call drops a reference
    EXPECT_EQ(deletions, 0);
    ObDereferenceObject(found);
    EXPECT_EQ(deletions, 1);
}

TEST(Object, BadNamesAreRefused) {
    struct Case {
        UNICODE_STRING name;
        NTSTATUS expected;
    };
    WCHAR oddBuffer[] = u"\\abc";
    // The first row lacks the leading backslash. The second has a length of 3 bytes, which is not
    // a whole number of 2-byte characters, and the third claims 4 bytes with no buffer.
    const Case cases[] = {
        {RTL_CONSTANT_STRING(u"NoLeadingSlash"), STATUS_OBJECT_PATH_SYNTAX_BAD},
        {{3, 10, oddBuffer}, STATUS_OBJECT_NAME_INVALID},
        {{4, 4, nullptr}, STATUS_OBJECT_NAME_INVALID},
    };
    for (const Case& c : cases) {
        // Copied because the table is const, while the attributes take a pointer to a non-const
        // string.
        UNICODE_STRING name = c.name;
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, 0, nullptr, nullptr);
        PVOID object = nullptr;
        EXPECT_EQ(plat::CreateObject(WidgetType(), 8, &attributes, &object), c.expected);
        EXPECT_EQ(object, nullptr);
    }
}

TEST(Object, HandlesAndNamesStayConsistentUnderConcurrentUse) {
    const plat::PoolSnapshot snapshot = plat::TakePoolSnapshot();
    int deletions = 0;
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Callback\\TestShared");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    Widget* widget = NewWidget(&deletions, &attributes);
    ASSERT_NE(widget, nullptr);
    // Counted across threads and checked after the join, so the worker threads make no test
    // assertions themselves.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Captures by reference, which is sound because every thread is joined before the locals
        // go out of scope. The main thread's reference keeps the widget and its name alive for all
        // 4 × 500 rounds.
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                HANDLE handle = nullptr;
                PVOID object = nullptr;
                if (plat::InsertHandle(widget, 0, OBJ_KERNEL_HANDLE, &handle) != STATUS_SUCCESS ||
                    ObReferenceObjectByHandle(handle, 0, WidgetType(), KernelMode, &object,
                                              nullptr) != STATUS_SUCCESS ||
                    ZwClose(handle) != STATUS_SUCCESS ||
                    plat::ReferenceObjectByName(&name, WidgetType(), &object) != STATUS_SUCCESS)
                    ++failures;
                // Two references are due: one from the lookup by handle and one from the lookup by
                // name. The second lookup overwrote the pointer, but both yield the same widget,
                // so releasing it twice balances them.
                ObDereferenceObject(object);
                ObDereferenceObject(object);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(plat::GetObjectReferenceCount(widget), 1);
    EXPECT_EQ(plat::GetObjectHandleCount(widget), 0);
    ObDereferenceObject(widget);
    EXPECT_EQ(deletions, 1);
    EXPECT_EQ(plat::PoolLeakReport(snapshot), "");
}

// EXPECT_DEATH runs its statement in a child process, so the bugcheck and the widget created there
// leave this process untouched.
TEST(ObjectDeathTest, MisusedReferencesBugcheck) {
    EXPECT_DEATH(
        {
            int deletions = 0;
            Widget* widget = NewWidget(&deletions);
            ObDereferenceObject(widget);
            ObDereferenceObject(widget);
        },
        "INVALID_OBJECT: ObDereferenceObject of object .* that was deleted");
    // The pointer passed lies 128 bytes into a zeroed 256-byte array, so a check that reads memory
    // just before it stays inside the array.
    int plain[64] = {};
    EXPECT_DEATH(ObReferenceObject(plain + 32), "which is not an object");
    EXPECT_DEATH(ObReferenceObject(nullptr), "INVALID_OBJECT: ObReferenceObject of a null object");
}

TEST(ObjectDeathTest, HandlesAreNotUsedAtDispatchLevel) {
    // Raises the level for the length of one call. It is invoked inside EXPECT_DEATH, so the raise
    // happens in the child process.
    auto atDispatch = [](auto call) {
        plat::ScopedIrql dpc(DISPATCH_LEVEL);
        call();
    };
    PVOID object = nullptr;
    // The handle value need not be open: the level check is expected to stop the call before an
    // invalid handle could be reported as a status.
    EXPECT_DEATH(atDispatch([&] {
                     ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(4), 0, nullptr, KernelMode,
                                               &object, nullptr);
                 }),
                 "ObReferenceObjectByHandle at IRQL 2");
    EXPECT_DEATH(atDispatch([] { ZwClose(reinterpret_cast<HANDLE>(4)); }),
                 "closing a handle at IRQL 2");
}

}  // namespace
