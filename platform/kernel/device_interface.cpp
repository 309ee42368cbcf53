/*
 * Registers device interfaces in the registry, keeps a table in memory of the enabled ones, and
 * tells plug and play callbacks when that table changes. Registration writes the keys and returns
 * a link; enabling parses the link, checks it against those keys and ties it to a device object.
 * Opening by link then uses the table alone, while listing walks the registry and asks the table
 * which links are active. The table and the notification list have a lock each; the two are not
 * held together, and neither is held while a callback runs.
 */
#include "platform/kernel/device_interface.h"

#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "platform/common/wide_case.h"
#include "platform/kernel/pnp_power.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/rtl_string.h"
#include "platform/registry/registry_store.h"

namespace {

constexpr ULONG kInterfaceListTag = plat::PoolTag("IoDi");
const std::u16string kDeviceClasses = u"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\";

// A link taken apart: "\??\<base>\<reference>", where <base> ends with "#{class}".
struct ParsedLink {
    std::u16string base;
    std::u16string reference;
    std::u16string classText;

    // A key name cannot hold a backslash, so the prefix "\\?\" appears here as "##?#", each
    // backslash turned into '#'.
    std::u16string InterfaceKey() const { return kDeviceClasses + classText + u"\\##?#" + base; }
    // Without a reference the subkey is still there, named just "#".
    std::u16string ReferenceKey() const { return InterfaceKey() + u"\\#" + reference; }
    // How the enabled-interface table knows the link: case does not matter.
    std::u16string Canonical() const {
        // Uses base and reference only, so a ParsedLink whose class text was left empty still
        // finds its entry.
        return plat::ToUpper(reference.empty() ? base : base + u"\\" + reference);
    }
};

bool IsUserOrKernelPrefix(std::u16string_view text) {
    return text.size() >= 4 && text[0] == u'\\' && (text[1] == u'?' || text[1] == u'\\') &&
           text[2] == u'?' && text[3] == u'\\';
}

// Splits at the first backslash after the prefix, so the base must hold none itself. On failure
// *parsed is left as it was. A link that ends in a backslash gives an empty reference, the same as
// a link without one.
bool ParseLink(std::u16string_view link, ParsedLink* parsed) {
    if (!IsUserOrKernelPrefix(link))
        return false;
    std::u16string_view rest = link.substr(4);
    size_t slash = rest.find(u'\\');
    std::u16string_view base = rest.substr(0, slash);
    std::u16string_view reference =
        slash == std::u16string_view::npos ? std::u16string_view() : rest.substr(slash + 1);
    // The reference becomes part of one key name, so a second separator cannot be allowed.
    if (reference.find(u'\\') != std::u16string_view::npos ||
        reference.find(u'/') != std::u16string_view::npos) {
        return false;
    }
    // The class in braces takes 38 characters and the '#' before it one more, so 40 leaves at
    // least one for the device. In a base of exactly 40 the '#' is at index 1, the '{' at 2 and
    // the '}' at 39. What lies between the braces is not checked here.
    if (base.size() < 40 || base[base.size() - 39] != u'#' || base[base.size() - 38] != u'{' ||
        base.back() != u'}') {
        return false;
    }
    parsed->base.assign(base);
    parsed->reference.assign(reference);
    parsed->classText.assign(base.substr(base.size() - 38));
    return true;
}

// Length counts bytes and no terminator is needed. A null string or buffer becomes empty text,
// which ParseLink refuses and registration takes as no reference.
std::u16string FromUnicodeString(PCUNICODE_STRING string) {
    if (string == nullptr || string->Buffer == nullptr)
        return std::u16string();
    return std::u16string(string->Buffer, string->Length / sizeof(WCHAR));
}

// The stored data includes its terminator. Trailing zeros are removed so that the text compares
// equal to a path built in memory.
std::u16string StringValue(const plat::RegValue& value) {
    std::u16string text(reinterpret_cast<const char16_t*>(value.data.data()),
                        value.data.size() / 2);
    while (!text.empty() && text.back() == 0)
        text.pop_back();
    return text;
}

struct EnabledInterface {
    PDEVICE_OBJECT pdo;
    std::u16string link;  // as it was enabled, for the notification of its removal
};

std::mutex& InterfacesLock() {
    static std::mutex lock;
    return lock;
}
// Keyed by ParsedLink::Canonical. Every use, reading included, needs InterfacesLock held.
std::map<std::u16string, EnabledInterface>& Enabled() {
    static std::map<std::u16string, EnabledInterface> enabled;
    return enabled;
}

plat::RegKeyId Machine() {
    return plat::CRegistryStore::HiveRoot(plat::RegHive::Machine);
}

// One interface enabled or disabled, told to the notifications of its class once the interface
// table's lock is released (a callback may well list the interfaces).
struct InterfaceChange {
    std::u16string link;
    std::u16string classText;  // upper case
    bool arrival;
};

// The result of ParseLink is not looked at: the links that come here have already been parsed
// once, either just before by IoSetDeviceInterfaceState or when they entered the table.
InterfaceChange ChangeOf(const std::u16string& link, bool arrival) {
    ParsedLink parsed;
    ParseLink(link, &parsed);
    return {link, plat::ToUpper(parsed.classText), arrival};
}

// Its address is the handle the driver gets back, so it must not move while registered; that is
// why the entries are kept in a std::list.
struct Notification {
    GUID interfaceClass;
    std::u16string classText;  // upper case
    PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback;
    PVOID context;
    // While this is above zero the entry cannot be erased, which lets a callback use it without
    // the lock.
    int running = 0;  // calls in progress
    // Set when unregistering begins, so that no further change starts a call while the running
    // ones finish.
    bool leaving = false;
};

struct Notifications {
    std::mutex lock;
    std::condition_variable idle;
    std::list<Notification> entries;
};

Notifications& TheNotifications() {
    static Notifications notifications;
    return notifications;
}

// The record and the string header live on this stack and the characters belong to the change, so
// a callback must copy whatever it wants to keep. Call without the notification lock, with the
// entry's running count raised.
void Call(const Notification& n, const InterfaceChange& change) {
    UNICODE_STRING link;
    link.Buffer = const_cast<PWSTR>(change.link.c_str());
    link.Length = static_cast<USHORT>(change.link.size() * sizeof(WCHAR));
    link.MaximumLength = link.Length;
    DEVICE_INTERFACE_CHANGE_NOTIFICATION record{};
    record.Version = 1;
    record.Size = sizeof(record);
    record.Event = change.arrival ? GUID_DEVICE_INTERFACE_ARRIVAL : GUID_DEVICE_INTERFACE_REMOVAL;
    record.InterfaceClassGuid = n.interfaceClass;
    record.SymbolicLinkName = &link;
    n.callback(&record, n.context);
}

// Each change to each registration of its class, in order. The registration is marked running
// while its callback runs without the lock, so that unregistering waits for it.
void Tell(const std::vector<InterfaceChange>& changes) {
    if (changes.empty())
        return;
    Notifications& all = TheNotifications();
    std::unique_lock<std::mutex> lock(all.lock);
    for (const InterfaceChange& change : changes) {
        // The lock is dropped inside this loop, yet the position stays valid: a list keeps its
        // other nodes in place when one is added or erased, and the current one is held by its
        // running count.
        for (Notification& n : all.entries) {
            if (n.leaving || n.classText != change.classText)
                continue;
            ++n.running;
            lock.unlock();
            Call(n, change);
            lock.lock();
            if (--n.running == 0)
                all.idle.notify_all();
        }
    }
}

// Looks up and changes the table under one lock, so of two threads enabling the same link only one
// gets STATUS_SUCCESS and causes a notification. Telling is left to the caller, after the lock is
// released.
NTSTATUS SetInterfaceState(const ParsedLink& parsed, const std::u16string& link, BOOLEAN Enable) {
    try {
        std::lock_guard<std::mutex> lock(InterfacesLock());
        auto& enabled = Enabled();
        auto it = enabled.find(parsed.Canonical());
        // Disabling needs only the table, so it works even if the registry keys have gone since.
        if (!Enable) {
            if (it == enabled.end())
                return STATUS_OBJECT_NAME_NOT_FOUND;
            enabled.erase(it);
            return STATUS_SUCCESS;
        }
        if (it != enabled.end())
            return STATUS_OBJECT_NAME_EXISTS;
        auto store = plat::GetRegistryStore();
        if (!store)
            return STATUS_UNSUCCESSFUL;
        plat::RegKeyId interfaceKey, referenceKey;
        plat::RegValue instance;
        // Both the interface and this reference must have been registered; a link with a known
        // base but an unknown reference is refused.
        if (store->OpenKey(Machine(), parsed.InterfaceKey(), &interfaceKey) !=
                plat::RegResult::Ok ||
            store->OpenKey(interfaceKey, u"#" + parsed.reference, &referenceKey) !=
                plat::RegResult::Ok ||
            store->QueryValue(interfaceKey, u"DeviceInstance", &instance) != plat::RegResult::Ok) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        // The path is the one IoRegisterDeviceInterface stored, with its backslashes, not the form
        // with '#' found in the link.
        PDEVICE_OBJECT pdo = plat::FindDeviceByInstancePath(StringValue(instance));
        // An interface opens into its device's stack; without the device there is nothing to open.
        if (pdo == nullptr)
            return STATUS_INVALID_DEVICE_REQUEST;
        // The pointer is of use only while the device exists; DeviceObjectDeleted removes the
        // entry when it goes.
        enabled[parsed.Canonical()] = {pdo, link};
        return STATUS_SUCCESS;
    } catch (const std::bad_alloc&) {
        // No memory for the names it builds: a failure as any other, the caller goes on.
        return STATUS_INSUFFICIENT_RESOURCES;
    }
}

}  // namespace

// Only writes the keys and builds the link: the interface stays out of the enabled table until
// IoSetDeviceInterfaceState is called. The outcome does not depend on whether the keys were new.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                   const GUID* InterfaceClassGuid, PUNICODE_STRING ReferenceString,
                                   PUNICODE_STRING SymbolicLinkName) {
    plat::CheckIrqlAtMost(PASSIVE_LEVEL, "IoRegisterDeviceInterface");
    std::u16string instancePath = plat::DeviceInstancePath(PhysicalDeviceObject);
    if (instancePath.empty())
        return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string reference = FromUnicodeString(ReferenceString);
    // The key is named "#" plus the reference, so the reference may be one character shorter than
    // the longest key name. A separator in it would make the link impossible to split again.
    if (reference.size() > plat::CRegistryStore::kMaxKeyNameLength - 1 ||
        reference.find_first_of(u"\\/") != std::u16string::npos) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string classText = plat::GuidText(*InterfaceClassGuid);
    // "ROOT\MEDIA\0000" becomes "ROOT#MEDIA#0000#{class}", which leaves no backslash before the
    // one that starts the reference.
    std::u16string base = instancePath;
    for (auto& c : base) {
        if (c == u'\\')
            c = u'#';
    }
    base += u"#" + classText;
    ParsedLink parsed{base, reference, classText};
    auto store = plat::GetRegistryStore();
    if (!store)
        return STATUS_UNSUCCESSFUL;
    plat::RegKeyId interfaceKey, referenceKey;
    bool created;
    plat::RegResult result =
        store->CreateKey(Machine(), parsed.InterfaceKey(), true, u"", &interfaceKey, &created);
    if (result == plat::RegResult::Ok) {
        std::u16string value = instancePath;
        // The size is in bytes and counts the terminator: a path of 15 characters is stored as 32
        // bytes.
        result = store->SetValue(interfaceKey, u"DeviceInstance", REG_SZ, value.c_str(),
                                 (value.size() + 1) * 2);
    }
    if (result == plat::RegResult::Ok) {
        result =
            store->CreateKey(interfaceKey, u"#" + reference, false, u"", &referenceKey, &created);
    }
    std::u16string tail = reference.empty() ? std::u16string() : u"\\" + reference;
    if (result == plat::RegResult::Ok) {
        std::u16string userLink = u"\\\\?\\" + base + tail;
        result = store->SetValue(referenceKey, u"SymbolicLink", REG_SZ, userLink.c_str(),
                                 (userLink.size() + 1) * 2);
    }
    if (result != plat::RegResult::Ok)
        return STATUS_UNSUCCESSFUL;
    std::u16string link = u"\\??\\" + base + tail;
    // Allocates the buffer of SymbolicLinkName, which is then the caller's to free.
    if (!RtlCreateUnicodeString(SymbolicLinkName, link.c_str()))
        return STATUS_INSUFFICIENT_RESOURCES;
    return STATUS_SUCCESS;
}

// Callbacks run on the calling thread before this returns and find the table already changed. A
// call that fails or changes nothing tells nobody.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
    plat::CheckIrqlAtMost(PASSIVE_LEVEL, "IoSetDeviceInterfaceState");
    ParsedLink parsed;
    if (!ParseLink(FromUnicodeString(SymbolicLinkName), &parsed))
        return STATUS_INVALID_PARAMETER;
    const NTSTATUS status = SetInterfaceState(parsed, FromUnicodeString(SymbolicLinkName), Enable);
    // STATUS_OBJECT_NAME_EXISTS is a success that changed nothing.
    if (status == STATUS_SUCCESS)
        Tell({ChangeOf(FromUnicodeString(SymbolicLinkName), Enable != FALSE)});
    return status;
}

// Supports only interface changes, for one class. With the flag for existing interfaces, the
// callback is also called, on this thread and before the return, for each enabled interface of the
// class.
NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY EventCategory,
                                        ULONG EventCategoryFlags, PVOID EventCategoryData,
                                        PDRIVER_OBJECT,
                                        PDRIVER_NOTIFICATION_CALLBACK_ROUTINE CallbackRoutine,
                                        PVOID Context, PVOID* NotificationEntry) {
    plat::CheckIrqlAtMost(PASSIVE_LEVEL, "IoRegisterPlugPlayNotification");
    if (EventCategory != EventCategoryDeviceInterfaceChange)
        return STATUS_NOT_SUPPORTED;
    if (EventCategoryData == nullptr || CallbackRoutine == nullptr ||
        NotificationEntry == nullptr ||
        (EventCategoryFlags & ~ULONG(PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES)) != 0)
        return STATUS_INVALID_PARAMETER;
    // Copied, so the caller's GUID need not outlive the call.
    const GUID interfaceClass = *static_cast<const GUID*>(EventCategoryData);
    const std::u16string classText = plat::ToUpper(plat::GuidText(interfaceClass));
    Notifications& all = TheNotifications();
    Notification* entry;
    {
        std::lock_guard<std::mutex> lock(all.lock);
        all.entries.push_back({interfaceClass, classText, CallbackRoutine, Context});
        entry = &all.entries.back();
        // Told of what exists before any later change can reach it.
        if (EventCategoryFlags & PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES)
            ++entry->running;
    }
    *NotificationEntry = entry;
    if ((EventCategoryFlags & PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES) == 0)
        return STATUS_SUCCESS;
    std::vector<InterfaceChange> existing;
    {
        // The matching links are copied out under the table's lock and told after it is released.
        // Both class texts are upper case, so a plain comparison is enough.
        std::lock_guard<std::mutex> lock(InterfacesLock());
        for (const auto& [name, enabled] : Enabled()) {
            InterfaceChange change = ChangeOf(enabled.link, true);
            if (change.classText == classText)
                existing.push_back(std::move(change));
        }
    }
    for (const InterfaceChange& change : existing)
        Call(*entry, change);
    std::lock_guard<std::mutex> lock(all.lock);
    if (--entry->running == 0)
        all.idle.notify_all();
    return STATUS_SUCCESS;
}

// Once this returns, the callback is not running and will not be called again for this entry, so
// the driver may free its context. It must not be called from that same callback, as it would wait
// for its own end.
NTSTATUS IoUnregisterPlugPlayNotification(PVOID NotificationEntry) {
    plat::CheckIrqlAtMost(PASSIVE_LEVEL, "IoUnregisterPlugPlayNotification");
    Notifications& all = TheNotifications();
    std::unique_lock<std::mutex> lock(all.lock);
    for (auto it = all.entries.begin(); it != all.entries.end(); ++it) {
        // The handle is only compared with the addresses of live entries, never followed, so an
        // unknown one ends in STATUS_INVALID_PARAMETER.
        if (&*it != NotificationEntry)
            continue;
        // Set before the wait, or new changes could keep raising the count. The wait releases the
        // lock, which a finishing callback needs in order to lower it.
        it->leaving = true;
        all.idle.wait(lock, [&] { return it->running == 0; });
        all.entries.erase(it);
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

// Gives one pool buffer, which the caller frees, with each link ended by a zero and one more zero
// after the last. Links "A" and "B" take five characters: A, 0, B, 0, 0. If nothing matches, the
// call succeeds with a single zero.
NTSTATUS IoGetDeviceInterfaces(const GUID* InterfaceClassGuid, PDEVICE_OBJECT PhysicalDeviceObject,
                               ULONG Flags, PWSTR* SymbolicLinkList) {
    plat::CheckIrqlAtMost(PASSIVE_LEVEL, "IoGetDeviceInterfaces");
    *SymbolicLinkList = nullptr;
    try {
        // Left empty, it means the interfaces of every device; a device given without an instance
        // path is refused, so the two cases cannot be confused.
        std::u16string wantedInstance;
        if (PhysicalDeviceObject != nullptr) {
            wantedInstance = plat::ToUpper(plat::DeviceInstancePath(PhysicalDeviceObject));
            if (wantedInstance.empty())
                return STATUS_INVALID_DEVICE_REQUEST;
        }
        auto store = plat::GetRegistryStore();
        if (!store)
            return STATUS_UNSUCCESSFUL;
        std::u16string list;
        plat::RegKeyId classKey;
        // A class without a key has no interfaces, which gives an empty list and not an error.
        if (store->OpenKey(Machine(), kDeviceClasses + plat::GuidText(*InterfaceClassGuid),
                           &classKey) == plat::RegResult::Ok) {
            // Held for the whole walk, so every link is judged against the same state of the
            // table.
            std::lock_guard<std::mutex> lock(InterfacesLock());
            plat::RegKeyInfo interfaceInfo;
            for (ULONG i = 0; store->EnumKey(classKey, i, &interfaceInfo) == plat::RegResult::Ok;
                 ++i) {
                plat::RegKeyId interfaceKey;
                plat::RegValue instance;
                // Only subkeys with the prefix that InterfaceKey writes are interfaces. One that
                // cannot be read is passed over, and the rest are still listed.
                if (interfaceInfo.name.rfind(u"##?#", 0) != 0 ||
                    store->OpenKey(classKey, interfaceInfo.name, &interfaceKey) !=
                        plat::RegResult::Ok ||
                    store->QueryValue(interfaceKey, u"DeviceInstance", &instance) !=
                        plat::RegResult::Ok) {
                    continue;
                }
                if (!wantedInstance.empty() &&
                    plat::ToUpper(StringValue(instance)) != wantedInstance)
                    continue;
                plat::RegKeyInfo referenceInfo;
                for (ULONG k = 0;
                     store->EnumKey(interfaceKey, k, &referenceInfo) == plat::RegResult::Ok; ++k) {
                    if (referenceInfo.name.empty() || referenceInfo.name[0] != u'#')
                        continue;
                    // Takes off the four characters of "##?#" and the single '#', which gives back
                    // the base and reference as registered.
                    ParsedLink parsed{interfaceInfo.name.substr(4), referenceInfo.name.substr(1),
                                      u""};
                    // A key shows only that the interface was registered; the table decides
                    // whether it is enabled.
                    bool active = Enabled().count(parsed.Canonical()) != 0;
                    if (!active && (Flags & DEVICE_INTERFACE_INCLUDE_NONACTIVE) == 0)
                        continue;
                    list += u"\\??\\" + parsed.base;
                    if (!parsed.reference.empty())
                        list += u"\\" + parsed.reference;
                    list.push_back(0);
                }
            }
        }
        list.push_back(0);
        auto* buffer = static_cast<PWSTR>(
            ExAllocatePoolWithTag(PagedPool, list.size() * sizeof(WCHAR), kInterfaceListTag));
        if (buffer == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        std::memcpy(buffer, list.data(), list.size() * sizeof(WCHAR));
        *SymbolicLinkList = buffer;
        return STATUS_SUCCESS;
    } catch (const std::bad_alloc&) {
        // No memory for the names it builds: a failure as any other, the caller goes on.
        return STATUS_INSUFFICIENT_RESOURCES;
    }
}

// Opens "Device Parameters" under the key of the link's reference. The interface need not be
// enabled, only registered.
NTSTATUS IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING SymbolicLinkName,
                                          ACCESS_MASK DesiredAccess, PHANDLE DeviceInterfaceKey) {
    plat::CheckIrqlAtMost(PASSIVE_LEVEL, "IoOpenDeviceInterfaceRegistryKey");
    *DeviceInterfaceKey = nullptr;
    ParsedLink parsed;
    if (!ParseLink(FromUnicodeString(SymbolicLinkName), &parsed))
        return STATUS_INVALID_PARAMETER;
    auto store = plat::GetRegistryStore();
    if (!store)
        return STATUS_UNSUCCESSFUL;
    plat::RegKeyId referenceKey;
    // Checked first, so a link that was never registered ends here, before a handle is asked for
    // beneath it.
    if (store->OpenKey(Machine(), parsed.ReferenceKey(), &referenceKey) != plat::RegResult::Ok) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return plat::CreateMachineKeyHandle(parsed.ReferenceKey() + u"\\Device Parameters",
                                        DesiredAccess, DeviceInterfaceKey);
}

namespace plat {

// A name with a link prefix is looked up only in the enabled table, so an interface that is
// registered but disabled is not found. Any other name goes to the object namespace. On failure
// *device is null and *fileName empty.
NTSTATUS ResolveDeviceName(PCWSTR name, PDEVICE_OBJECT* device, std::u16string* fileName) {
    *device = nullptr;
    fileName->clear();
    std::u16string text(name);
    if (IsUserOrKernelPrefix(text)) {
        ParsedLink parsed;
        if (!ParseLink(text, &parsed))
            return STATUS_OBJECT_NAME_INVALID;
        std::lock_guard<std::mutex> lock(InterfacesLock());
        auto it = Enabled().find(parsed.Canonical());
        if (it == Enabled().end())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        // Taken while the lock is still held, so DeviceObjectDeleted cannot drop the entry between
        // the lookup and the reference. The caller has to release it.
        ObReferenceObject(it->second.pdo);
        *device = it->second.pdo;
        // A link ending in "#{class}\wave" gives "\wave"; one without a reference leaves the file
        // name empty.
        if (!parsed.reference.empty())
            *fileName = u"\\" + parsed.reference;
        return STATUS_SUCCESS;
    }
    UNICODE_STRING objectName;
    // Points into the local text, which outlives the lookup. The length is in bytes, without the
    // terminator.
    objectName.Buffer = text.data();
    objectName.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    objectName.MaximumLength = objectName.Length;
    PVOID object = nullptr;
    NTSTATUS status = ReferenceObjectByName(&objectName, *IoDeviceObjectType, &object);
    if (!NT_SUCCESS(status))
        return status;
    *device = static_cast<PDEVICE_OBJECT>(object);
    return STATUS_SUCCESS;
}

// Drops every interface enabled for the device, as one device may have several, and tells the
// removals once the lock is released. The pointer is only compared here, not followed.
void DeviceObjectDeleted(PDEVICE_OBJECT device) {
    std::vector<InterfaceChange> removed;
    {
        std::lock_guard<std::mutex> lock(InterfacesLock());
        auto& enabled = Enabled();
        for (auto it = enabled.begin(); it != enabled.end();) {
            if (it->second.pdo != device) {
                ++it;
                continue;
            }
            // Built before the erase, which destroys the link it reads.
            removed.push_back(ChangeOf(it->second.link, false));
            it = enabled.erase(it);
        }
    }
    Tell(removed);
}

// Empties the table without telling any callback. The registry keys and the registered
// notifications stay, so the same links can be enabled again.
void ResetDeviceInterfaceStates() {
    std::lock_guard<std::mutex> lock(InterfacesLock());
    Enabled().clear();
}

}  // namespace plat
