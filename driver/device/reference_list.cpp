/*
 * Manages pointer lists that own one reference per entry, and named callback objects. A list
 * starts in NewPointerList, grows through AppendReferenced and ends in ReleasePointerList, which
 * needs the tag it was allocated with. Callback objects are created permanent, so
 * ReleasePermanentCallback has to undo that as well as drop the reference.
 */
#include "driver/device/reference_list.h"

#include "platform/kernel/object.h"
#include "platform/kernel/rtl_string.h"

namespace {

// Callback names hold at most 98 bytes with their terminator.
constexpr SIZE_T kCallbackNameLimit = 98;

}  // namespace

CPointerList* NewPointerList(ULONG Tag) {
    auto* list =
        static_cast<CPointerList*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CPointerList), Tag));
    return list ? list->Init() : nullptr;
}

NTSTATUS AppendReferenced(CPointerList* List, PUNKNOWN Object) {
    if (!Object)
        return STATUS_INVALID_PARAMETER;
    if (!List)
        return STATUS_UNSUCCESSFUL;
    // Taken before linking, so an entry in the list already has its reference; the failure path
    // gives it back.
    Object->AddRef();
    if (!List->AddTail(Object)) {
        Object->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

void ReleasePointerList(CPointerList* List, ULONG Tag) {
    if (!List)
        return;
    PVOID payload = nullptr;
    // Each object is unlinked before its release, so cleanup triggered by Release no longer finds
    // it in the list.
    while (List->RemoveHead(&payload))
        static_cast<PUNKNOWN>(payload)->Release();
    ExFreePoolWithTag(List, Tag);
}

NTSTATUS CreateNamedCallback(PCWSTR Format, const void* Address, PCALLBACK_OBJECT* Callback) {
    // 98 bytes make 49 two-byte characters, 48 of them usable before the terminator. A longer name
    // makes the formatting fail, and no callback is created under a cut name.
    WCHAR name[kCallbackNameLimit / sizeof(WCHAR)];
    NTSTATUS status = RtlStringCbPrintfW(name, sizeof(name), Format, Address);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, nullptr,
                               nullptr);
    status = ExCreateCallback(Callback, &attributes, TRUE, TRUE);
    if (!NT_SUCCESS(status))
        *Callback = nullptr;
    return status;
}

NTSTATUS RegisterOnCallback(PCALLBACK_OBJECT Object, PCALLBACK_FUNCTION Routine, PVOID Context,
                            PVOID* Registration) {
    if (!Object || !Registration)
        return STATUS_UNSUCCESSFUL;
    *Registration = ExRegisterCallback(Object, Routine, Context);
    return *Registration ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void ReleasePermanentCallback(PCALLBACK_OBJECT* Callback) {
    if (*Callback) {
        // Comes before the dereference, while the pointer is still backed by the holder's
        // reference. The null stored afterwards turns a second call into a no-op.
        ObMakeTemporaryObject(*Callback);
        ObDereferenceObject(*Callback);
        *Callback = nullptr;
    }
}
