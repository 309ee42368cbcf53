// Helpers over CPointerList for the device model's lists of reference-counted objects (nodes,
// endpoints, listeners, processing objects) and for its named callback objects.
#pragma once

#include "driver/device/pointer_list.h"
#include "platform/kernel/callback.h"
#include "platform/portcls/unknown.h"

// A list header from non-paged pool under the tag, initialised; null when it cannot be had.
CPointerList* NewPointerList(ULONG Tag);
// The list takes a reference. STATUS_INVALID_PARAMETER for null, STATUS_UNSUCCESSFUL without a
// list, STATUS_INSUFFICIENT_RESOURCES when the object cannot be linked (its reference given back).
NTSTATUS AppendReferenced(CPointerList* List, PUNKNOWN Object);
// Drains a list of reference-counted payloads (releasing each) and frees its header.
void ReleasePointerList(CPointerList* List, ULONG Tag);

// Creates (or opens) the callback object named by Format with the object's address ("%p"),
// case-insensitive and permanent, allowing several registrations.
NTSTATUS CreateNamedCallback(PCWSTR Format, const void* Address, PCALLBACK_OBJECT* Callback);
// Registers a routine; STATUS_UNSUCCESSFUL without a callback object or when it is refused.
NTSTATUS RegisterOnCallback(PCALLBACK_OBJECT Object, PCALLBACK_FUNCTION Routine, PVOID Context,
                            PVOID* Registration);
// Makes a permanent named callback object temporary and drops the holder's reference, so that its
// name goes with it: another object later at the same address must not reopen it.
void ReleasePermanentCallback(PCALLBACK_OBJECT* Callback);
