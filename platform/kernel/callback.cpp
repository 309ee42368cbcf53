#include "platform/kernel/callback.h"

#include <vector>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/pool.h"

struct _CALLBACK_OBJECT {
    LIST_ENTRY registrations;  // under the dispatcher lock
    LONG registrationCount;
    BOOLEAN allowMultiple;
    LIST_ENTRY live;  // in the list of callback objects that exist (under LiveLock)
};

namespace plat::detail {
namespace {

constexpr ULONG kRegistrationTag = PoolTag("CbRg");

struct Registration {
    LIST_ENTRY link;
    PCALLBACK_OBJECT object;
    PCALLBACK_FUNCTION function;
    PVOID context;
    LONG busy;           // calls running now, on any thread
    BOOLEAN removed;     // unregistered: no new calls
    BOOLEAN freeOnIdle;  // unregistered from its own call: the last call out frees it
    LONG idleAt;         // the unregistering thread's own calls of it
    PKEVENT idle;        // set when busy drops to idleAt
};

// Registrations being called on this thread, innermost first: frames on the callers' stacks, so
// that a call needs no memory.
struct CallingFrame {
    Registration* registration;
    CallingFrame* outer;
};
thread_local CallingFrame* t_calling = nullptr;

std::mutex& LiveLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

LIST_ENTRY& LiveObjects() {
    static LIST_ENTRY* list = [] {
        auto* head = new LIST_ENTRY;
        InitializeListHead(head);
        return head;
    }();
    return *list;
}

// Serialises creation so an object found by name has always been initialised.
std::mutex& CreateLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

VOID DeleteCallbackObject(PVOID body) {
    auto* object = static_cast<PCALLBACK_OBJECT>(body);
    std::lock_guard guard(LiveLock());
    RemoveEntryList(&object->live);
}

void SignalLocked(PKEVENT event) {
    event->Header.SignalState = 1;
    WakeWaitersLocked(&event->Header);
}

// Unlinks a registration nobody calls any more; its memory and object reference are released
// by the caller once the lock is dropped.
void UnlinkLocked(Registration* registration) {
    RemoveEntryList(&registration->link);
    --registration->object->registrationCount;
}

void CheckCallbackObject(PVOID object, const char* caller) {
    if (GetObjectType(object) != *ExCallbackObjectType)
        BugCheck("INVALID_CALLBACK: %s of an object that is not a callback object", caller);
}

void Release(Registration* registration) {
    PCALLBACK_OBJECT object = registration->object;
    ExFreePoolWithTag(registration, kRegistrationTag);
    ObDereferenceObject(object);
}

}  // namespace

void ResetCallbacks() {
    // Named callbacks made permanent by earlier tests: make them temporary so they go with their
    // last reference.
    std::vector<PVOID> objects;
    {
        std::lock_guard guard(LiveLock());
        for (PLIST_ENTRY e = LiveObjects().Flink; e != &LiveObjects(); e = e->Flink) {
            PVOID object = CONTAINING_RECORD(e, _CALLBACK_OBJECT, live);
            if (GetObjectReferenceCount(object) > 0) {
                ObReferenceObject(object);
                objects.push_back(object);
            }
        }
    }
    for (PVOID object : objects) {
        ObMakeTemporaryObject(object);
        ObDereferenceObject(object);
    }
}

}  // namespace plat::detail

using namespace plat;
using namespace plat::detail;

NTSTATUS ExCreateCallback(PCALLBACK_OBJECT* CallbackObject, POBJECT_ATTRIBUTES ObjectAttributes,
                          BOOLEAN Create, BOOLEAN AllowMultipleCallbacks) {
    CheckIrqlAtMost(APC_LEVEL, "ExCreateCallback");
    if (!CallbackObject || !ObjectAttributes)
        return STATUS_INVALID_PARAMETER;
    *CallbackObject = nullptr;
    const bool named = ObjectAttributes->ObjectName && ObjectAttributes->ObjectName->Length;
    std::lock_guard create(CreateLock());
    PVOID body = nullptr;
    if (!Create) {
        if (!named)
            return STATUS_INVALID_PARAMETER;
        const NTSTATUS status =
            ReferenceObjectByName(ObjectAttributes->ObjectName, *ExCallbackObjectType, &body);
        if (NT_SUCCESS(status))
            *CallbackObject = static_cast<PCALLBACK_OBJECT>(body);
        return status;
    }
    OBJECT_ATTRIBUTES attributes = *ObjectAttributes;
    attributes.Attributes |= OBJ_OPENIF;
    const NTSTATUS status = CreateObject(*ExCallbackObjectType, sizeof(_CALLBACK_OBJECT),
                                         &attributes, &body, DeleteCallbackObject);
    if (status == STATUS_OBJECT_NAME_EXISTS) {
        *CallbackObject = static_cast<PCALLBACK_OBJECT>(body);
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status))
        return status;
    auto* object = static_cast<PCALLBACK_OBJECT>(body);
    InitializeListHead(&object->registrations);
    object->registrationCount = 0;
    object->allowMultiple = AllowMultipleCallbacks ? TRUE : FALSE;
    {
        std::lock_guard guard(LiveLock());
        InsertTailList(&LiveObjects(), &object->live);
    }
    *CallbackObject = object;
    return STATUS_SUCCESS;
}

PVOID ExRegisterCallback(PCALLBACK_OBJECT CallbackObject, PCALLBACK_FUNCTION CallbackFunction,
                         PVOID CallbackContext) {
    CheckIrqlAtMost(APC_LEVEL, "ExRegisterCallback");
    if (!CallbackObject || !CallbackFunction)
        return nullptr;
    CheckCallbackObject(CallbackObject, "ExRegisterCallback");
    auto* registration = static_cast<Registration*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(Registration), kRegistrationTag));
    if (!registration)
        return nullptr;
    *registration = Registration{
        {}, CallbackObject, CallbackFunction, CallbackContext, 0, FALSE, FALSE, 0, nullptr};
    {
        Guard guard(DispatcherLock());
        if (!CallbackObject->allowMultiple && CallbackObject->registrationCount > 0) {
            guard.unlock();
            ExFreePoolWithTag(registration, kRegistrationTag);
            return nullptr;
        }
        InsertTailList(&CallbackObject->registrations, &registration->link);
        ++CallbackObject->registrationCount;
    }
    ObReferenceObject(CallbackObject);
    return registration;
}

VOID ExUnregisterCallback(PVOID CallbackRegistration) {
    CheckIrqlAtMost(APC_LEVEL, "ExUnregisterCallback");
    auto* registration = static_cast<Registration*>(CallbackRegistration);
    LONG own = 0;
    for (const CallingFrame* calling = t_calling; calling; calling = calling->outer)
        own += calling->registration == registration ? 1 : 0;

    Guard guard(DispatcherLock());
    if (registration->removed)
        BugCheck("INVALID_CALLBACK: ExUnregisterCallback of a registration already removed");
    registration->removed = TRUE;
    if (registration->busy > own) {
        KEVENT idle;
        KeInitializeEvent(&idle, NotificationEvent, FALSE);
        registration->idle = &idle;
        registration->idleAt = own;
        guard.unlock();
        KeWaitForSingleObject(&idle, Executive, KernelMode, FALSE, nullptr);
        guard.lock();
        registration->idle = nullptr;
    }
    if (registration->busy > 0) {
        registration->freeOnIdle = TRUE;  // its own call is still on this thread's stack
        return;
    }
    UnlinkLocked(registration);
    guard.unlock();
    Release(registration);
}

VOID ExNotifyCallback(PVOID CallbackObject, PVOID Argument1, PVOID Argument2) {
    CheckIrqlAtMost(DISPATCH_LEVEL, "ExNotifyCallback");
    CheckCallbackObject(CallbackObject, "ExNotifyCallback");
    auto* object = static_cast<PCALLBACK_OBJECT>(CallbackObject);
    // Registrations that unregistered themselves during their call, chained by their own links.
    LIST_ENTRY finished;
    InitializeListHead(&finished);
    Guard guard(DispatcherLock());
    PLIST_ENTRY entry = object->registrations.Flink;
    while (entry != &object->registrations) {
        auto* registration = CONTAINING_RECORD(entry, Registration, link);
        if (registration->removed) {
            entry = entry->Flink;
            continue;
        }
        // The busy count keeps the registration linked while the lock is dropped for the call.
        ++registration->busy;
        guard.unlock();
        CallingFrame frame{registration, t_calling};
        t_calling = &frame;
        registration->function(registration->context, Argument1, Argument2);
        t_calling = frame.outer;
        guard.lock();
        --registration->busy;
        entry = entry->Flink;
        if (registration->idle && registration->busy <= registration->idleAt)
            SignalLocked(registration->idle);
        if (registration->freeOnIdle && registration->busy == 0) {
            UnlinkLocked(registration);  // it unregistered itself during this call
            InsertTailList(&finished, &registration->link);
        }
    }
    guard.unlock();
    while (!IsListEmpty(&finished))
        Release(CONTAINING_RECORD(RemoveHeadList(&finished), Registration, link));
}
