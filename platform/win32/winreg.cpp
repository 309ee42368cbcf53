/*
 * Implements the Windows registry calls on top of a registry store. A call checks its arguments,
 * turns the handle into a store, key id and granted rights, runs one store operation, and
 * translates the result into a Windows error code and the caller's buffers. Opened handles live in
 * a mutex-guarded table, while the predefined keys bypass it and are worked out anew at each use.
 * The same shared state holds the administrator switch, which decides whether keys below
 * HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT may be written.
 */
#include "platform/win32/winreg.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/common/utf.h"
#include "platform/registry/registry_store.h"

using plat::CRegistryStore;
using plat::RegKeyId;
using plat::RegResult;

namespace {

// A whole key path can be at most as long as a counted kernel string allows.
constexpr size_t kMaxPathLength = 32767;

// Rights that change a key or what is below it.
constexpr ACCESS_MASK kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

// What a handle stands for. Opening a subkey starts from a copy of its parent's entry, which is
// how underMachine passes down to every key below. The shared pointer keeps the store alive as
// long as a handle refers to it.
struct OpenKey {
    std::shared_ptr<CRegistryStore> store;
    RegKeyId id = 0;
    ACCESS_MASK access = 0;
    bool underMachine = false;  // below HKEY_LOCAL_MACHINE: read-only without administrative rights
};

// The mutex guards all members and is not recursive, so Administrator, Resolve and InsertKey must
// not be called while it is held. The lock covers table and switch accesses, not the store
// operations.
struct State {
    std::mutex mutex;
    std::unordered_map<uintptr_t, OpenKey> keys;
    // Handles are never reused, so a handle used after RegCloseKey is refused rather than
    // reaching whatever key was opened later.
    uintptr_t next = 0x100;
    bool administrator = true;
};

State& TheState() {
    static State state;
    return state;
}

bool Administrator() {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.administrator;
}

// Two results share ERROR_ACCESS_DENIED, so a caller cannot tell a key with subkeys from missing
// rights. IoError and any value not listed end as ERROR_REGISTRY_IO_FAILED.
LONG ToError(RegResult r) {
    switch (r) {
        case RegResult::Ok:
            return ERROR_SUCCESS;
        case RegResult::NotFound:
            return ERROR_FILE_NOT_FOUND;
        case RegResult::KeyDeleted:
            return ERROR_KEY_DELETED;
        case RegResult::InvalidName:
            return ERROR_BAD_PATHNAME;
        case RegResult::InvalidParameter:
            return ERROR_INVALID_PARAMETER;
        case RegResult::HasSubkeys:
        case RegResult::AccessDenied:
            return ERROR_ACCESS_DENIED;
        case RegResult::NoMoreItems:
            return ERROR_NO_MORE_ITEMS;
        case RegResult::IoError:
            break;
    }
    return ERROR_REGISTRY_IO_FAILED;
}

// Opens a key that must exist, making it the first time (a read on the common path).
RegResult OpenOrMake(CRegistryStore& store, RegKeyId base, std::u16string_view path, RegKeyId* id) {
    // Only NotFound leads to creation; any other failure goes back unchanged, so a broken store is
    // not written to.
    RegResult r = store.OpenKey(base, path, id);
    if (r != RegResult::NotFound)
        return r;
    return store.CreateKey(base, path, true, u"", id, nullptr);
}

// The predefined keys map onto keys of the store; HKEY_CURRENT_USER and HKEY_CLASSES_ROOT are
// made on first use.
LONG ResolvePredefined(HKEY hKey, OpenKey* key) {
    // Read on each use, so a change of the switch takes effect on predefined keys at once.
    bool admin = Administrator();
    key->store = plat::GetRegistryStore();
    if (!key->store)
        return ERROR_REGISTRY_IO_FAILED;
    RegKeyId machine = CRegistryStore::HiveRoot(plat::RegHive::Machine);
    RegKeyId users = CRegistryStore::HiveRoot(plat::RegHive::Users);
    // HKEY_CLASSES_ROOT lies below the machine hive as SOFTWARE\Classes, so it shares the machine
    // rules: full access for an administrator, KEY_READ for others.
    if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CLASSES_ROOT) {
        key->underMachine = true;
        key->access = admin ? KEY_ALL_ACCESS : KEY_READ;
        key->id = machine;
        if (hKey == HKEY_LOCAL_MACHINE)
            return ERROR_SUCCESS;
        return ToError(OpenOrMake(*key->store, machine, u"SOFTWARE\\Classes", &key->id));
    }
    // The user keys give full access whatever the administrator switch says, and underMachine
    // stays false.
    key->access = KEY_ALL_ACCESS;
    key->id = users;
    if (hKey == HKEY_USERS)
        return ERROR_SUCCESS;
    if (hKey == HKEY_CURRENT_USER)
        return ToError(OpenOrMake(*key->store, users, plat::kCurrentUserSid, &key->id));
    // Reached only for a key that IsPredefined accepts but the tests above do not map, so the two
    // lists must be kept in step.
    return ERROR_INVALID_HANDLE;
}

bool IsPredefined(HKEY hKey) {
    return hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CLASSES_ROOT || hKey == HKEY_USERS ||
           hKey == HKEY_CURRENT_USER;
}

// Hands out a copy made under the lock, not a reference into the table. Another thread may close
// the handle right after, and the running call still has its key id and a live store.
LONG Resolve(HKEY hKey, OpenKey* key) {
    if (IsPredefined(hKey))
        return ResolvePredefined(hKey, key);
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.keys.find(reinterpret_cast<uintptr_t>(hKey));
    if (it == s.keys.end())
        return ERROR_INVALID_HANDLE;
    *key = it->second;
    return ERROR_SUCCESS;
}

// Resolves a handle and checks that it was opened with `needed`.
LONG ResolveFor(HKEY hKey, ACCESS_MASK needed, OpenKey* key) {
    LONG r = Resolve(hKey, key);
    if (r != ERROR_SUCCESS)
        return r;
    // Every needed bit must be present, not just one: a handle with KEY_QUERY_VALUE alone fails a
    // request for KEY_QUERY_VALUE | DELETE.
    return (key->access & needed) == needed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Handles come out as 0x100, 0x104, 0x108 and so on. The counter moves on under the same lock as
// the insertion, so two threads cannot get the same one.
HKEY InsertKey(const OpenKey& key) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    uintptr_t handle = s.next;
    s.next += 4;
    s.keys.emplace(handle, key);
    return reinterpret_cast<HKEY>(handle);
}

// Reads a caller's NUL-terminated name without running past `limit` units; false when it is
// longer (or not terminated within the limit). A null name is the empty name.
bool BoundedName(LPCWSTR text, size_t limit, std::u16string_view* name) {
    if (!text) {
        *name = {};
        return true;
    }
    // Looking one unit past the limit separates a name of exactly `limit` units, which is
    // accepted, from a longer one. The resulting view points into the caller's text and is valid
    // only as long as that text is.
    size_t length = plat::WideLength(text, limit + 1);
    if (length > limit)
        return false;
    *name = std::u16string_view(text, length);
    return true;
}

bool SubKeyPath(LPCWSTR text, std::u16string_view* path) {
    return BoundedName(text, kMaxPathLength, path);
}

bool ValueName(LPCWSTR text, std::u16string_view* name) {
    return BoundedName(text, CRegistryStore::kMaxValueNameLength, name);
}

// Copies a name with its terminator into a buffer of *capacity characters; on success *capacity
// becomes the length without the terminator.
LONG CopyName(const std::u16string& name, LPWSTR buffer, LPDWORD capacity) {
    // The terminator needs room too: "Run" takes a capacity of 4 and sets *capacity to 3. When the
    // buffer is too small, both it and *capacity stay unchanged, so the caller does not learn the
    // needed length here.
    if (*capacity < name.size() + 1)
        return ERROR_MORE_DATA;
    std::memcpy(buffer, name.data(), name.size() * sizeof(char16_t));
    buffer[name.size()] = u'\0';
    *capacity = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// Hands stored bytes to a caller's buffer the Windows way: a null buffer asks for the size, a
// small one gets ERROR_MORE_DATA with the size needed and is left alone.
LONG CopyData(const std::vector<uint8_t>& data, LPBYTE buffer, LPDWORD size) {
    // Without a size pointer there is nothing to report or copy, as when only a value's type is
    // wanted. Callers refuse a buffer without a size before they get here.
    if (!size)
        return ERROR_SUCCESS;
    // The capacity must be saved before *size is overwritten with the stored size. For 10 stored
    // bytes and a capacity of 4, the caller gets ERROR_MORE_DATA and a size of 10.
    DWORD capacity = *size;
    *size = static_cast<DWORD>(data.size());
    if (!buffer)
        return ERROR_SUCCESS;
    if (capacity < data.size())
        return ERROR_MORE_DATA;
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (!data.empty())
        std::memcpy(buffer, data.data(), data.size());
    return ERROR_SUCCESS;
}

// Splits the 64 bits into two halves: 0x0000000200000005 gives low 5 and high 2. The cast to
// unsigned makes the shift fill with zeros.
FILETIME ToFileTime(int64_t time) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(time) & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(time) >> 32);
    return ft;
}

}  // namespace

// The result is set to null before anything else can fail, so a failed open leaves no stale
// handle. A null subkey counts as the empty path.
LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult) {
    if (!phkResult)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    std::u16string_view path;
    if (!SubKeyPath(lpSubKey, &path))
        return ERROR_INVALID_PARAMETER;
    OpenKey base;
    LONG r = Resolve(hKey, &base);
    if (r != ERROR_SUCCESS)
        return r;
    OpenKey key = base;
    // The new handle's rights come from samDesired, not from the base handle. The mapped form is
    // what gets tested and stored, so later checks compare specific rights.
    key.access = plat::MapKeyAccess(samDesired);
    if (key.underMachine && !Administrator() && (key.access & kWriteRights))
        return ERROR_ACCESS_DENIED;
    r = ToError(base.store->OpenKey(base.id, path, &key.id));
    if (r != ERROR_SUCCESS)
        return r;
    *phkResult = InsertKey(key);
    return ERROR_SUCCESS;
}

// Opens the key or makes it, and reports which of the two happened. Unlike RegOpenKeyExW it
// refuses a null subkey.
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                        DWORD dwOptions, REGSAM samDesired,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition) {
    if (!phkResult || !lpSubKey)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    // Keys that vanish at the next start are not kept by this store.
    if (dwOptions & ~(DWORD)REG_OPTION_BACKUP_RESTORE)
        return ERROR_INVALID_PARAMETER;
    std::u16string_view path;
    std::u16string_view className;
    if (!SubKeyPath(lpSubKey, &path) ||
        !BoundedName(lpClass, CRegistryStore::kMaxKeyNameLength, &className))
        return ERROR_INVALID_PARAMETER;
    OpenKey base;
    LONG r = Resolve(hKey, &base);
    if (r != ERROR_SUCCESS)
        return r;
    OpenKey key = base;
    key.access = plat::MapKeyAccess(samDesired);
    bool created = false;
    if (base.underMachine && !Administrator()) {
        // A plain user may open what exists for reading, but neither create nor write.
        if (key.access & kWriteRights)
            return ERROR_ACCESS_DENIED;
        r = ToError(base.store->OpenKey(base.id, path, &key.id));
        // The key is missing and this user may not create it, so the answer is a refusal, not "not
        // found". On this branch `created` stays false, and a successful open is reported as
        // REG_OPENED_EXISTING_KEY.
        if (r == ERROR_FILE_NOT_FOUND)
            return ERROR_ACCESS_DENIED;
    } else {
        r = ToError(base.store->CreateKey(base.id, path, true, className, &key.id, &created));
    }
    if (r != ERROR_SUCCESS)
        return r;
    *phkResult = InsertKey(key);
    if (lpdwDisposition)
        *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

// Closing a predefined key succeeds and changes nothing. For other handles erase returns 0 when
// the entry is already gone, so a second close gives ERROR_INVALID_HANDLE.
LSTATUS RegCloseKey(HKEY hKey) {
    if (IsPredefined(hKey))
        return ERROR_SUCCESS;
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.keys.erase(reinterpret_cast<uintptr_t>(hKey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// A null lpData with lpcbData asks for the size, so a caller can query once, allocate, and query
// again. The value may grow in between, so ERROR_MORE_DATA is still possible the second time.
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                         LPBYTE lpData, LPDWORD lpcbData) {
    if (lpData && !lpcbData)
        return ERROR_INVALID_PARAMETER;
    std::u16string_view name;
    if (!ValueName(lpValueName, &name))
        return ERROR_INVALID_PARAMETER;
    OpenKey key;
    LONG r = ResolveFor(hKey, KEY_QUERY_VALUE, &key);
    if (r != ERROR_SUCCESS)
        return r;
    plat::RegValue value;
    RegResult found = key.store->QueryValue(key.id, name, &value);
    // Here the name is a value name, so the ERROR_BAD_PATHNAME that ToError gives for a bad key
    // path would mislead.
    if (found == RegResult::InvalidName)
        return ERROR_INVALID_PARAMETER;
    if (found != RegResult::Ok)
        return ToError(found);
    // Set before the data is copied, so the type is known even when the buffer turns out too
    // small.
    if (lpType)
        *lpType = value.type;
    return CopyData(value.data, lpData, lpcbData);
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                       const BYTE* lpData, DWORD cbData) {
    // A null pointer is accepted only with a zero size, which stores an empty value.
    if (!lpData && cbData)
        return ERROR_NOACCESS;
    std::u16string_view name;
    if (!ValueName(lpValueName, &name))
        return ERROR_INVALID_PARAMETER;
    OpenKey key;
    LONG r = ResolveFor(hKey, KEY_SET_VALUE, &key);
    if (r != ERROR_SUCCESS)
        return r;
    RegResult set = key.store->SetValue(key.id, name, dwType, lpData, cbData);
    return set == RegResult::InvalidName ? ERROR_INVALID_PARAMETER : ToError(set);
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    std::u16string_view name;
    if (!ValueName(lpValueName, &name))
        return ERROR_INVALID_PARAMETER;
    OpenKey key;
    LONG r = ResolveFor(hKey, KEY_SET_VALUE, &key);
    if (r != ERROR_SUCCESS)
        return r;
    RegResult deleted = key.store->DeleteValue(key.id, name);
    return deleted == RegResult::InvalidName ? ERROR_INVALID_PARAMETER : ToError(deleted);
}

namespace {

// Opens the key that RegDeleteKeyW / RegDeleteTreeW act on, with the right to delete it.
LONG OpenForDelete(HKEY hKey, LPCWSTR lpSubKey, ACCESS_MASK needed, OpenKey* key) {
    std::u16string_view path;
    if (!SubKeyPath(lpSubKey, &path))
        return ERROR_INVALID_PARAMETER;
    LONG r = Resolve(hKey, key);
    if (r != ERROR_SUCCESS)
        return r;
    if (key->underMachine && !Administrator())
        return ERROR_ACCESS_DENIED;
    // With an empty path the handle's own key is the target, so the rights that handle was opened
    // with decide.
    if (path.empty())
        return (key->access & needed) == needed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    return ToError(key->store->OpenKey(key->id, path, &key->id));
}

}  // namespace

// Passes false where RegDeleteTreeW passes true: a HasSubkeys result from the store reaches the
// caller as ERROR_ACCESS_DENIED. An empty but non-null name means the handle's own key.
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    if (!lpSubKey)
        return ERROR_INVALID_PARAMETER;
    OpenKey key;
    LONG r = OpenForDelete(hKey, lpSubKey, DELETE, &key);
    if (r != ERROR_SUCCESS)
        return r;
    return ToError(key.store->DeleteKey(key.id, false));
}

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    OpenKey key;
    LONG r = OpenForDelete(hKey, lpSubKey, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, &key);
    if (r != ERROR_SUCCESS)
        return r;
    // Without a subkey the key itself stays and only its contents go.
    if (!lpSubKey || !*lpSubKey)
        return ToError(key.store->ClearKey(key.id));
    return ToError(key.store->DeleteKey(key.id, true));
}

// Callers count dwIndex up from 0 until ERROR_NO_MORE_ITEMS. *lpcchName goes in as the capacity
// and comes out as the length, so it must be set again before each call.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                      LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                      PFILETIME lpftLastWriteTime) {
    if (!lpName || !lpcchName || (lpClass && !lpcchClass))
        return ERROR_INVALID_PARAMETER;
    OpenKey key;
    LONG r = ResolveFor(hKey, KEY_ENUMERATE_SUB_KEYS, &key);
    if (r != ERROR_SUCCESS)
        return r;
    plat::RegKeyInfo sub;
    r = ToError(key.store->EnumKey(key.id, dwIndex, &sub));
    if (r != ERROR_SUCCESS)
        return r;
    r = CopyName(sub.name, lpName, lpcchName);
    if (r != ERROR_SUCCESS)
        return r;
    // The name is already in the caller's buffer at this point, so an error for the class name
    // does not mean that lpName is untouched.
    if (lpClass) {
        r = CopyName(sub.className, lpClass, lpcchClass);
        if (r != ERROR_SUCCESS)
            return r;
    }
    if (lpftLastWriteTime)
        *lpftLastWriteTime = ToFileTime(sub.lastWriteTime);
    return ERROR_SUCCESS;
}

// Needs KEY_QUERY_VALUE, where listing subkeys needs KEY_ENUMERATE_SUB_KEYS. A name buffer that is
// too small ends the call before type, data or data size are written.
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (!lpValueName || !lpcchValueName || (lpData && !lpcbData))
        return ERROR_INVALID_PARAMETER;
    OpenKey key;
    LONG r = ResolveFor(hKey, KEY_QUERY_VALUE, &key);
    if (r != ERROR_SUCCESS)
        return r;
    plat::RegValue value;
    r = ToError(key.store->EnumValue(key.id, dwIndex, &value));
    if (r != ERROR_SUCCESS)
        return r;
    r = CopyName(value.name, lpValueName, lpcchValueName);
    if (r != ERROR_SUCCESS)
        return r;
    if (lpType)
        *lpType = value.type;
    return CopyData(value.data, lpData, lpcbData);
}

// Gives the figures for sizing buffers before an enumeration. A longest name of 12 needs a buffer
// of 13 characters, since CopyName also wants room for the terminator. Null output pointers are
// skipped.
LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                         LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                         LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                         LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
    if (lpClass && !lpcchClass)
        return ERROR_INVALID_PARAMETER;
    OpenKey key;
    LONG r = ResolveFor(hKey, KEY_QUERY_VALUE, &key);
    if (r != ERROR_SUCCESS)
        return r;
    plat::RegKeyInfo info;
    r = ToError(key.store->QueryKey(key.id, &info));
    if (r != ERROR_SUCCESS)
        return r;
    // A length pointer without a buffer asks only for the class name's length.
    if (lpClass) {
        r = CopyName(info.className, lpClass, lpcchClass);
        if (r != ERROR_SUCCESS)
            return r;
    } else if (lpcchClass) {
        *lpcchClass = static_cast<DWORD>(info.className.size());
    }
    // The "max" figures are characters without a terminator (bytes for value data).
    if (lpcSubKeys)
        *lpcSubKeys = info.subKeys;
    if (lpcbMaxSubKeyLen)
        *lpcbMaxSubKeyLen = info.maxSubKeyNameLength;
    if (lpcbMaxClassLen)
        *lpcbMaxClassLen = info.maxClassLength;
    if (lpcValues)
        *lpcValues = info.values;
    if (lpcbMaxValueNameLen)
        *lpcbMaxValueNameLen = info.maxValueNameLength;
    if (lpcbMaxValueLen)
        *lpcbMaxValueLen = info.maxValueDataSize;
    if (lpcbSecurityDescriptor)
        *lpcbSecurityDescriptor = 0;
    if (lpftLastWriteTime)
        *lpftLastWriteTime = ToFileTime(info.lastWriteTime);
    return ERROR_SUCCESS;
}

namespace plat {

// Handles already in the table keep the rights stored with them; the new setting counts from the
// next open, create, delete or use of a predefined key.
void SetRegistryAdministrator(bool administrator) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.administrator = administrator;
}

bool IsRegistryAdministrator() {
    return Administrator();
}

// Counts table entries only, so predefined keys do not appear. The count returns to its earlier
// value once every handle opened since has been closed, which makes a forgotten RegCloseKey
// visible.
size_t OpenRegistryKeyCount() {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.keys.size();
}

}  // namespace plat
