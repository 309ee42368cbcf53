// Named callback objects: one driver part creates or opens a callback by name and notifies it;
// others register functions on it and are called back, synchronously, in the notifier's thread
// and at its IRQL, in the order they registered.
//
// A callback object is an object of the object manager (ObDereferenceObject releases it). Each
// registration holds a reference on it until it is unregistered. ExUnregisterCallback waits for
// calls of that registration running on other threads to return (one running on the calling
// thread itself, i.e. a function unregistering itself, is not waited for: its registration goes
// when that call returns).
#pragma once

#include "platform/kernel/object.h"
#include "platform/kernel/sync.h"

typedef struct _CALLBACK_OBJECT* PCALLBACK_OBJECT;
using PCALLBACK_FUNCTION = VOID (*)(PVOID CallbackContext, PVOID Argument1, PVOID Argument2);

// Opens the callback named in ObjectAttributes (names compare ignoring case), or with Create
// makes it when it does not exist (OBJ_PERMANENT keeps it after its last reference). The same
// name gives the same object. AllowMultipleCallbacks applies to a newly made object.
// Errors: STATUS_OBJECT_NAME_NOT_FOUND (no such callback and Create is FALSE),
// STATUS_INVALID_PARAMETER, STATUS_OBJECT_TYPE_MISMATCH (the name holds another kind of object),
// STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS ExCreateCallback(PCALLBACK_OBJECT* CallbackObject, POBJECT_ATTRIBUTES ObjectAttributes,
                          BOOLEAN Create, BOOLEAN AllowMultipleCallbacks);
// Returns the registration, or null when the object allows one registration and has it (or
// memory ran out).
PVOID ExRegisterCallback(PCALLBACK_OBJECT CallbackObject, PCALLBACK_FUNCTION CallbackFunction,
                         PVOID CallbackContext);
VOID ExUnregisterCallback(PVOID CallbackRegistration);
// Calls every registered function with (its context, Argument1, Argument2).
VOID ExNotifyCallback(PVOID CallbackObject, PVOID Argument1, PVOID Argument2);
