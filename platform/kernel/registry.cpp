/*
 * Answers the kernel's Zw registry calls from a registry store, with key objects and handles from
 * the object manager in between. An open or create call turns the object attributes into a store,
 * a base key and a relative path, asks the store for the key's id, and wraps store and id in a new
 * object that the handle refers to. Later calls take a reference on that object, pass its id to
 * the store and translate the store's result into an NTSTATUS. Query and enumerate calls then lay
 * the answer out as a Windows record through one shared copy routine. The calls require
 * PASSIVE_LEVEL and hold no state of their own here: what lasts is in the store and the key
 * objects.
 */
#include "platform/kernel/registry.h"

#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "platform/common/wide_case.h"
#include "platform/registry/registry_store.h"

using plat::CRegistryStore;
using plat::RegKeyId;
using plat::RegResult;

namespace {

// The body of a key object: the store it lives in and its id there.
struct KeyBody {
    // Shared ownership: the store lives at least as long as the last key object that refers to it.
    std::shared_ptr<CRegistryStore> store;
    RegKeyId id = 0;
};

// Runs the destructor only, which gives up the share in the store. The storage came from
// plat::CreateObject and the body was built in it by placement new, so it must not be deleted
// here.
VOID DeleteKeyBody(PVOID object) {
    static_cast<KeyBody*>(object)->~KeyBody();
}

// badName is the answer for InvalidName, the one result that key calls and value calls report
// differently. IoError leaves the switch and shares the final return with any value that has no
// case, so an unknown result reads as an I/O failure and never as success.
NTSTATUS ToStatus(RegResult r, NTSTATUS badName) {
    switch (r) {
        case RegResult::Ok:
            return STATUS_SUCCESS;
        case RegResult::NotFound:
            return STATUS_OBJECT_NAME_NOT_FOUND;
        case RegResult::KeyDeleted:
            return STATUS_KEY_DELETED;
        case RegResult::InvalidName:
            return badName;
        case RegResult::InvalidParameter:
            return STATUS_INVALID_PARAMETER;
        case RegResult::HasSubkeys:
            return STATUS_CANNOT_DELETE;
        case RegResult::AccessDenied:
            return STATUS_ACCESS_DENIED;
        case RegResult::NoMoreItems:
            return STATUS_NO_MORE_ENTRIES;
        case RegResult::IoError:
            break;
    }
    return STATUS_REGISTRY_IO_FAILED;
}

NTSTATUS KeyStatus(RegResult r) {
    return ToStatus(r, STATUS_OBJECT_NAME_INVALID);
}
NTSTATUS ValueStatus(RegResult r) {
    return ToStatus(r, STATUS_INVALID_PARAMETER);
}

// A counted string from the caller: an even length within its maximum and a buffer behind it.
bool ReadCounted(PCUNICODE_STRING text, std::u16string_view* out) {
    // A null string is refused here, so a caller for whom the string is optional has to test for
    // null first, as CreateKey does with the class name.
    if (!text)
        return false;
    // Length counts bytes, not characters: 8 gives a view of four characters, while 7 is refused
    // because it would cut one in half.
    if (text->Length % sizeof(WCHAR) != 0 || text->Length > text->MaximumLength)
        return false;
    // A null buffer is accepted with Length 0 and yields an empty view, so an empty name passes
    // this check and is left for the store to judge.
    if (text->Length && !text->Buffer)
        return false;
    *out = std::u16string_view(text->Buffer, text->Length / sizeof(WCHAR));
    // The view points into the caller's buffer and copies nothing, so it is good only while that
    // buffer stays unchanged.
    return true;
}

// Holds a reference on the key object behind a handle for the length of a call.
class KeyRef {
public:
    // Starts without an object, so one that was never opened, such as the root of an absolute
    // name, releases nothing.
    KeyRef() = default;
    ~KeyRef() {
        if (object_)
            ObDereferenceObject(object_);
    }
    // A copy would drop the same single reference a second time.
    KeyRef(const KeyRef&) = delete;
    KeyRef& operator=(const KeyRef&) = delete;

    // Kernel mode, as every Zw call is: the handle's granted rights are not checked.
    NTSTATUS Open(HANDLE handle) {
        // Call this once per KeyRef: a second successful call would overwrite object_ and the
        // first reference would never be released.
        return ObReferenceObjectByHandle(handle, 0, *CmKeyObjectType, KernelMode, &object_,
                                         nullptr);
    }
    // Valid only after Open has succeeded, since nothing is tested here.
    KeyBody* operator->() const { return static_cast<KeyBody*>(object_); }

private:
    PVOID object_ = nullptr;
};

// Where a name given in object attributes starts: the store, the key it is relative to, and the
// path below that key.
struct NameStart {
    // Keeps the root key's object referenced for as long as the NameStart exists. It stays empty
    // for an absolute name.
    KeyRef root;
    std::shared_ptr<CRegistryStore> store;
    RegKeyId base = 0;
    // A view into the caller's ObjectName, so the object attributes must outlive this struct.
    std::u16string_view path;
};

// Splits "\Registry\<hive>\<path>" into the hive's key and the path below it.
NTSTATUS ResolveAbsolute(std::u16string_view name, NameStart* start) {
    // For "\Registry\Machine\Software\Abc" the leading backslash is dropped, the first two
    // components select the Machine hive and path becomes "Software\Abc".
    if (name.empty() || name.front() != u'\\')
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    name.remove_prefix(1);
    // Cuts the next component off the front of name. With no separator left, the whole rest is the
    // component and name becomes empty, so "\Registry\Machine" ends with an empty path below the
    // hive's key.
    auto nextComponent = [&name]() {
        size_t sep = name.find(u'\\');
        std::u16string_view part = name.substr(0, sep);
        name = sep == std::u16string_view::npos ? std::u16string_view() : name.substr(sep + 1);
        return part;
    };
    if (!plat::EqualNoCase(nextComponent(), u"Registry"))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // For "\Registry" alone this is an empty component, which matches neither hive and is answered
    // as a name not found.
    std::u16string_view hive = nextComponent();
    if (plat::EqualNoCase(hive, u"Machine"))
        start->base = CRegistryStore::HiveRoot(plat::RegHive::Machine);
    else if (plat::EqualNoCase(hive, u"User"))
        start->base = CRegistryStore::HiveRoot(plat::RegHive::Users);
    else
        return STATUS_OBJECT_NAME_NOT_FOUND;
    start->path = name;
    // A null store is turned into a failure here, so callers may use start->store without a test
    // once this returns success.
    start->store = plat::GetRegistryStore();
    return start->store ? STATUS_SUCCESS : STATUS_REGISTRY_IO_FAILED;
}

// Fills start from the object attributes: without a root directory the name must be absolute, with
// one it must be relative to that key. Of the attribute flags nothing is looked at here; component
// names are compared without regard to case whether or not OBJ_CASE_INSENSITIVE is set.
NTSTATUS ResolveName(PCOBJECT_ATTRIBUTES attributes, NameStart* start) {
    if (!attributes || !attributes->ObjectName)
        return STATUS_INVALID_PARAMETER;
    std::u16string_view name;
    if (!ReadCounted(attributes->ObjectName, &name))
        return STATUS_OBJECT_NAME_INVALID;
    if (!attributes->RootDirectory)
        return ResolveAbsolute(name, start);
    NTSTATUS status = start->root.Open(attributes->RootDirectory);
    if (!NT_SUCCESS(status))
        return status;
    // A name that begins with a backslash is absolute and cannot be joined to a root key. An empty
    // name is allowed and leaves the path empty, with the root key itself as the base.
    if (!name.empty() && name.front() == u'\\')
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    // The store comes from the root key's object and not from GetRegistryStore, because the id in
    // base has a meaning only in the store that issued it.
    start->store = start->root->store;
    start->base = start->root->id;
    start->path = name;
    return STATUS_SUCCESS;
}

// Makes a key object for an id and opens a handle to it.
NTSTATUS InsertKeyHandle(const std::shared_ptr<CRegistryStore>& store, RegKeyId id,
                         ACCESS_MASK desiredAccess, ULONG attributes, PHANDLE handle) {
    // The object goes through a fixed order: create, build the body, insert the handle, drop the
    // creator's reference.
    PVOID object = nullptr;
    NTSTATUS status =
        plat::CreateObject(*CmKeyObjectType, sizeof(KeyBody), nullptr, &object, DeleteKeyBody);
    if (!NT_SUCCESS(status))
        return status;
    // DeleteKeyBody is already registered and will destroy whatever is in this storage, so the
    // body must be built before anything can release the object.
    new (object) KeyBody{store, id};
    // Only the OBJ_KERNEL_HANDLE bit is passed on from the attributes. The desired access is
    // mapped to key rights before it is stored with the handle.
    status = plat::InsertHandle(object, plat::MapKeyAccess(desiredAccess),
                                attributes & OBJ_KERNEL_HANDLE, handle);
    // The handle holds its own reference; on failure this frees the object.
    ObDereferenceObject(object);
    return status;
}

// Does the work of ZwCreateKey and CreateRegistryKeyPath, which differ in createParents: whether
// keys missing on the way to the last one may be made too. The handle is cleared before the
// options, class and name are checked, so a failure in those leaves it null.
NTSTATUS CreateKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, PCOBJECT_ATTRIBUTES attributes,
                   PCUNICODE_STRING className, ULONG createOptions, PULONG disposition,
                   bool createParents) {
    plat::CheckIrqlAtMost(PASSIVE_LEVEL, "ZwCreateKey");
    if (!keyHandle)
        return STATUS_INVALID_PARAMETER;
    *keyHandle = nullptr;
    // Keys that vanish at the next start are not kept by this store.
    if (createOptions & ~(ULONG)REG_OPTION_BACKUP_RESTORE)
        return STATUS_INVALID_PARAMETER;
    // Stays empty when no class name was given.
    std::u16string_view cls;
    if (className && !ReadCounted(className, &cls))
        return STATUS_INVALID_PARAMETER;
    NameStart start;
    NTSTATUS status = ResolveName(attributes, &start);
    if (!NT_SUCCESS(status))
        return status;
    RegKeyId id = 0;
    bool created = false;
    RegResult r = start.store->CreateKey(start.base, start.path, createParents, cls, &id, &created);
    if (r == RegResult::InvalidParameter)
        return STATUS_INVALID_PARAMETER;
    status = KeyStatus(r);
    if (!NT_SUCCESS(status))
        return status;
    // attributes can be read without a test because ResolveName has already refused a null
    // pointer.
    status = InsertKeyHandle(start.store, id, desiredAccess, attributes->Attributes, keyHandle);
    // The disposition is optional and is written only when the caller really gets a handle.
    if (NT_SUCCESS(status) && disposition)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return status;
}

// One piece of a record's variable part: bytes placed at an offset from the record's start.
struct Piece {
    // Counted from the start of the whole record, fixed part included, so it can also serve as an
    // offset field inside the record.
    ULONG offset;
    const void* data;
    ULONG size;
};

// Hands an information record to the caller: the fixed part first, then the pieces, with the
// Windows answers for short buffers.
NTSTATUS Deliver(const void* fixed, ULONG fixedSize, std::initializer_list<Piece> pieces,
                 ULONG total, PVOID buffer, ULONG length, PULONG resultLength) {
    *resultLength = total;
    // The needed size has been reported by now, whatever follows. With a fixed part of 16 bytes
    // and a 6-byte name the total is 22: a length of 10 writes nothing and is too small, 16 to 21
    // delivers the fixed part alone with STATUS_BUFFER_OVERFLOW, and 22 or more delivers
    // everything.
    if (length < fixedSize)
        return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(buffer, fixed, fixedSize);
    if (length < total)
        return STATUS_BUFFER_OVERFLOW;
    // Only the pieces are written, so a gap between two of them, such as alignment padding, keeps
    // the bytes the caller's buffer had.
    for (const Piece& piece : pieces) {
        // An empty string or vector may have a null data pointer, which memcpy must not be given
        // even for zero bytes.
        if (piece.size)
            std::memcpy(static_cast<UCHAR*>(buffer) + piece.offset, piece.data, piece.size);
    }
    return STATUS_SUCCESS;
}

// The size in bytes without a terminator: names in these records are counted, not null-terminated.
ULONG Bytes(const std::u16string& text) {
    return static_cast<ULONG>(text.size() * sizeof(WCHAR));
}

// Stored as ClassOffset when the key has no class, where a real offset would point at nothing.
constexpr ULONG kNoClass = 0xFFFFFFFF;

// Each case builds the fixed part in a zeroed local record, so fields it does not set reach the
// caller as zero, and leaves sizes and copying to Deliver. fullPath matters for KeyNameInformation
// only; other callers may pass an empty string.
NTSTATUS DeliverKey(KEY_INFORMATION_CLASS infoClass, const plat::RegKeyInfo& info,
                    const std::u16string& fullPath, PVOID buffer, ULONG length,
                    PULONG resultLength) {
    const ULONG nameBytes = Bytes(info.name);
    const ULONG classBytes = Bytes(info.className);
    switch (infoClass) {
        case KeyBasicInformation: {
            KEY_BASIC_INFORMATION record{};
            record.LastWriteTime.QuadPart = info.lastWriteTime;
            record.NameLength = nameBytes;
            // The fixed part ends where the name begins. sizeof would be too large, as it also
            // counts the one-element array at the end and any padding after it.
            const ULONG fixed = offsetof(KEY_BASIC_INFORMATION, Name);
            return Deliver(&record, fixed, {{fixed, info.name.data(), nameBytes}},
                           fixed + nameBytes, buffer, length, resultLength);
        }
        case KeyNodeInformation: {
            KEY_NODE_INFORMATION record{};
            const ULONG fixed = offsetof(KEY_NODE_INFORMATION, Name);
            record.LastWriteTime.QuadPart = info.lastWriteTime;
            record.NameLength = nameBytes;
            record.ClassLength = classBytes;
            // The class follows the name directly: with a fixed part of 24 bytes and a 6-byte name
            // it starts at 30. This must agree with the offset of the second piece below.
            record.ClassOffset = classBytes ? fixed + nameBytes : kNoClass;
            return Deliver(&record, fixed,
                           {{fixed, info.name.data(), nameBytes},
                            {fixed + nameBytes, info.className.data(), classBytes}},
                           fixed + nameBytes + classBytes, buffer, length, resultLength);
        }
        case KeyFullInformation: {
            KEY_FULL_INFORMATION record{};
            // This record has no room for the key's own name, so the class comes straight after
            // the fixed part.
            const ULONG fixed = offsetof(KEY_FULL_INFORMATION, Class);
            record.LastWriteTime.QuadPart = info.lastWriteTime;
            record.ClassOffset = classBytes ? fixed : kNoClass;
            record.ClassLength = classBytes;
            record.SubKeys = info.subKeys;
            // The store's name and class maxima are multiplied into bytes here, while the data
            // maximum below is passed on as it is.
            record.MaxNameLen = info.maxSubKeyNameLength * sizeof(WCHAR);
            record.MaxClassLen = info.maxClassLength * sizeof(WCHAR);
            record.Values = info.values;
            record.MaxValueNameLen = info.maxValueNameLength * sizeof(WCHAR);
            record.MaxValueDataLen = info.maxValueDataSize;
            return Deliver(&record, fixed, {{fixed, info.className.data(), classBytes}},
                           fixed + classBytes, buffer, length, resultLength);
        }
        case KeyNameInformation: {
            KEY_NAME_INFORMATION record{};
            const ULONG fixed = offsetof(KEY_NAME_INFORMATION, Name);
            const ULONG pathBytes = Bytes(fullPath);
            record.NameLength = pathBytes;
            return Deliver(&record, fixed, {{fixed, fullPath.data(), pathBytes}}, fixed + pathBytes,
                           buffer, length, resultLength);
        }
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS DeliverValue(KEY_VALUE_INFORMATION_CLASS infoClass, const plat::RegValue& value,
                      PVOID buffer, ULONG length, PULONG resultLength) {
    const ULONG nameBytes = Bytes(value.name);
    const ULONG dataBytes = static_cast<ULONG>(value.data.size());
    switch (infoClass) {
        case KeyValueBasicInformation: {
            KEY_VALUE_BASIC_INFORMATION record{};
            const ULONG fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
            record.Type = value.type;
            record.NameLength = nameBytes;
            return Deliver(&record, fixed, {{fixed, value.name.data(), nameBytes}},
                           fixed + nameBytes, buffer, length, resultLength);
        }
        case KeyValueFullInformation: {
            KEY_VALUE_FULL_INFORMATION record{};
            const ULONG fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
            // The data starts on a 4-byte boundary after the name.
            const ULONG dataOffset = (fixed + nameBytes + 3) & ~3u;
            record.Type = value.type;
            // The sum is rounded up to a multiple of 4: a fixed part of 20 and a 6-byte name give
            // 26, and (26 + 3) & ~3 is 28. The padding counts toward the total even when the value
            // has no data.
            record.DataOffset = dataOffset;
            record.DataLength = dataBytes;
            record.NameLength = nameBytes;
            return Deliver(
                &record, fixed,
                {{fixed, value.name.data(), nameBytes}, {dataOffset, value.data.data(), dataBytes}},
                dataOffset + dataBytes, buffer, length, resultLength);
        }
        // Leaves the name out, so the data starts right at the end of the fixed part.
        case KeyValuePartialInformation: {
            KEY_VALUE_PARTIAL_INFORMATION record{};
            const ULONG fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
            record.Type = value.type;
            record.DataLength = dataBytes;
            return Deliver(&record, fixed, {{fixed, value.data.data(), dataBytes}},
                           fixed + dataBytes, buffer, length, resultLength);
        }
    }
    return STATUS_INVALID_PARAMETER;
}

// Checks shared by the query and enumerate calls before any work.
NTSTATUS CheckOutput(int infoClass, int lastClass, PVOID buffer, ULONG length,
                     PULONG resultLength) {
    // A null buffer is fine with length 0, which lets a caller ask for the size first: Deliver
    // then reports it with STATUS_BUFFER_TOO_SMALL. Without resultLength there is no place for
    // that answer, so it is required.
    if (!resultLength || (length && !buffer))
        return STATUS_INVALID_PARAMETER;
    // Relies on the classes being numbered upwards from zero, with lastClass the highest one the
    // calling function supports.
    if (infoClass < 0 || infoClass > lastClass)
        return STATUS_INVALID_PARAMETER;
    *resultLength = 0;
    // The result length is zero from here on, so a call that fails before Deliver does not leave
    // an old size behind.
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                   POBJECT_ATTRIBUTES ObjectAttributes) {
    plat::CheckIrqlAtMost(PASSIVE_LEVEL, "ZwOpenKey");
    if (!KeyHandle)
        return STATUS_INVALID_PARAMETER;
    *KeyHandle = nullptr;
    // Lives until the return, so a root key cannot be released while its id is still in use.
    NameStart start;
    NTSTATUS status = ResolveName(ObjectAttributes, &start);
    if (!NT_SUCCESS(status))
        return status;
    RegKeyId id = 0;
    status = KeyStatus(start.store->OpenKey(start.base, start.path, &id));
    if (!NT_SUCCESS(status))
        return status;
    return InsertKeyHandle(start.store, id, DesiredAccess, ObjectAttributes->Attributes, KeyHandle);
}

// TitleIndex has no effect. Parents are not created: the final argument is false, so only the last
// key of the path may be new.
NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                     POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex, PUNICODE_STRING Class,
                     ULONG CreateOptions, PULONG Disposition) {
    return CreateKey(KeyHandle, DesiredAccess, ObjectAttributes, Class, CreateOptions, Disposition,
                     false);
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle) {
    plat::CheckIrqlAtMost(PASSIVE_LEVEL, "ZwDeleteKey");
    KeyRef key;
    NTSTATUS status = key.Open(KeyHandle);
    if (!NT_SUCCESS(status))
        return status;
    // The caller's handle is not closed by this and still has to be closed. A key that has subkeys
    // is reported as STATUS_CANNOT_DELETE.
    return KeyStatus(key->store->DeleteKey(key->id, false));
}

NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass,
                    PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
    plat::CheckIrqlAtMost(PASSIVE_LEVEL, "ZwQueryKey");
    NTSTATUS status =
        CheckOutput(KeyInformationClass, KeyNameInformation, KeyInformation, Length, ResultLength);
    if (!NT_SUCCESS(status))
        return status;
    KeyRef key;
    status = key.Open(KeyHandle);
    if (!NT_SUCCESS(status))
        return status;
    plat::RegKeyInfo info;
    status = KeyStatus(key->store->QueryKey(key->id, &info));
    if (!NT_SUCCESS(status))
        return status;
    // The path takes another store call, so it is fetched only for the class that returns it.
    std::u16string path;
    if (KeyInformationClass == KeyNameInformation) {
        status = KeyStatus(key->store->KeyPath(key->id, &path));
        if (!NT_SUCCESS(status))
            return status;
    }
    return DeliverKey(KeyInformationClass, info, path, KeyInformation, Length, ResultLength);
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
    plat::CheckIrqlAtMost(PASSIVE_LEVEL, "ZwEnumerateKey");
    // A subkey's full path is a question for ZwQueryKey on the subkey.
    NTSTATUS status =
        CheckOutput(KeyInformationClass, KeyFullInformation, KeyInformation, Length, ResultLength);
    if (!NT_SUCCESS(status))
        return status;
    KeyRef key;
    status = key.Open(KeyHandle);
    if (!NT_SUCCESS(status))
        return status;
    plat::RegKeyInfo info;
    // The caller raises Index from 0 until the store has no more items, which arrives as
    // STATUS_NO_MORE_ENTRIES.
    status = KeyStatus(key->store->EnumKey(key->id, Index, &info));
    if (!NT_SUCCESS(status))
        return status;
    // Full information describes the subkey itself, so the subkey is opened by the name just found
    // and its own record replaces info. These are separate store calls: if the subkey goes away in
    // between, the status of the step that misses it is returned.
    if (KeyInformationClass == KeyFullInformation) {
        RegKeyId child = 0;
        status = KeyStatus(key->store->OpenKey(key->id, info.name, &child));
        if (NT_SUCCESS(status))
            status = KeyStatus(key->store->QueryKey(child, &info));
        if (!NT_SUCCESS(status))
            return status;
    }
    return DeliverKey(KeyInformationClass, info, std::u16string(), KeyInformation, Length,
                      ResultLength);
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                       PVOID Data, ULONG DataSize) {
    plat::CheckIrqlAtMost(PASSIVE_LEVEL, "ZwSetValueKey");
    std::u16string_view name;
    // Data may be null when DataSize is 0, which stores a value without data. The arguments are
    // checked before the handle, so a bad name is reported even when the handle is bad too.
    if (!ReadCounted(ValueName, &name) || (DataSize && !Data))
        return STATUS_INVALID_PARAMETER;
    KeyRef key;
    NTSTATUS status = key.Open(KeyHandle);
    if (!NT_SUCCESS(status))
        return status;
    // Type goes to the store as given; nothing here compares it with the data.
    return ValueStatus(key->store->SetValue(key->id, name, Type, Data, DataSize));
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    plat::CheckIrqlAtMost(PASSIVE_LEVEL, "ZwQueryValueKey");
    NTSTATUS status = CheckOutput(KeyValueInformationClass, KeyValuePartialInformation,
                                  KeyValueInformation, Length, ResultLength);
    if (!NT_SUCCESS(status))
        return status;
    std::u16string_view name;
    if (!ReadCounted(ValueName, &name))
        return STATUS_INVALID_PARAMETER;
    KeyRef key;
    status = key.Open(KeyHandle);
    if (!NT_SUCCESS(status))
        return status;
    plat::RegValue value;
    // Fetches name, type and data together, and DeliverValue picks the parts that the requested
    // class shows.
    status = ValueStatus(key->store->QueryValue(key->id, name, &value));
    if (!NT_SUCCESS(status))
        return status;
    return DeliverValue(KeyValueInformationClass, value, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
    plat::CheckIrqlAtMost(PASSIVE_LEVEL, "ZwDeleteValueKey");
    std::u16string_view name;
    if (!ReadCounted(ValueName, &name))
        return STATUS_INVALID_PARAMETER;
    KeyRef key;
    NTSTATUS status = key.Open(KeyHandle);
    if (!NT_SUCCESS(status))
        return status;
    // ValueStatus makes a bad value name STATUS_INVALID_PARAMETER, where a bad key name would be
    // STATUS_OBJECT_NAME_INVALID.
    return ValueStatus(key->store->DeleteValue(key->id, name));
}

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                             KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    plat::CheckIrqlAtMost(PASSIVE_LEVEL, "ZwEnumerateValueKey");
    NTSTATUS status = CheckOutput(KeyValueInformationClass, KeyValuePartialInformation,
                                  KeyValueInformation, Length, ResultLength);
    if (!NT_SUCCESS(status))
        return status;
    KeyRef key;
    status = key.Open(KeyHandle);
    if (!NT_SUCCESS(status))
        return status;
    plat::RegValue value;
    // Runs on the same terms as ZwEnumerateKey: an index past the last value ends the caller's
    // loop with STATUS_NO_MORE_ENTRIES.
    status = ValueStatus(key->store->EnumValue(key->id, Index, &value));
    if (!NT_SUCCESS(status))
        return status;
    return DeliverValue(KeyValueInformationClass, value, KeyValueInformation, Length, ResultLength);
}

namespace plat {

// Makes the translation available outside this unit, with InvalidName read as a bad key name.
NTSTATUS RegistryStatus(RegResult result) {
    return KeyStatus(result);
}

// Creates the key together with any keys missing above it. There is no root directory, so path
// must be absolute, as in "\Registry\Machine\Software\Abc"; a null path comes back as
// STATUS_INVALID_PARAMETER from ResolveName.
NTSTATUS CreateRegistryKeyPath(PCUNICODE_STRING path, ACCESS_MASK desiredAccess,
                               ULONG handleAttributes, PHANDLE keyHandle, PULONG disposition) {
    OBJECT_ATTRIBUTES attributes;
    // The cast only satisfies the type of the ObjectName field: the string is read and never
    // written. Of the caller's attributes just OBJ_KERNEL_HANDLE is let through.
    InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(path),
                               OBJ_CASE_INSENSITIVE | (handleAttributes & OBJ_KERNEL_HANDLE),
                               nullptr, nullptr);
    return CreateKey(keyHandle, desiredAccess, &attributes, nullptr, 0, disposition, true);
}

}  // namespace plat
