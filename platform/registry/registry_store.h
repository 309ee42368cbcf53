// The machine's registry: one SQLite database in the machine's root that the kernel's Zw* functions
// and the user-mode Reg* functions both work on, so the driver and the panel see the same keys and
// settings survive restarts and crashes of either process.
//
// Keys form a tree under a hidden root ("REGISTRY") with the two hives "MACHINE" and "USER". Key
// and value names compare ignoring case (the upper-casing of plat::UpcaseChar, as file names do)
// and keep the case they were created with. Values carry a type and raw bytes (UTF-16 for string
// types).
// Every write is a transaction that reaches the file before the call returns, so a value that was
// written is there after the writer is killed; several threads and several processes may use one
// database at a time (a writer waits for another one up to a time-out).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/registry/registry_defs.h"

struct sqlite3;
struct sqlite3_stmt;

namespace plat {

enum class RegResult {
    Ok,
    NotFound,          // the key, a key on its path, or the value does not exist
    KeyDeleted,        // the key behind an id was deleted since it was opened
    InvalidName,       // an empty, over-long or malformed key or value name
    InvalidParameter,  // bad data size or index
    HasSubkeys,        // a key with subkeys cannot be deleted on its own
    AccessDenied,      // the hive roots cannot be deleted
    NoMoreItems,       // an enumeration index past the last entry
    IoError,           // the database could not be read or written (busy past the timeout, full)
};

// Identifies a key in the store; ids are never reused, so an id kept after its key was deleted
// reports KeyDeleted instead of reaching a newer key.
using RegKeyId = int64_t;

enum class RegHive { Machine, Users };

struct RegValue {
    std::u16string name;
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;
};

struct RegKeyInfo {
    std::u16string name;        // last path component, in its stored case
    std::u16string className;   // the class given when the key was created (usually empty)
    int64_t lastWriteTime = 0;  // 100 ns units since 1601-01-01 (Windows system time)
    ULONG subKeys = 0;
    ULONG values = 0;
    ULONG maxSubKeyNameLength = 0;  // characters
    ULONG maxClassLength = 0;       // characters
    ULONG maxValueNameLength = 0;   // characters
    ULONG maxValueDataSize = 0;     // bytes
};

class CRegistryStore {
public:
    // Limits of names and data, as the Windows registry has them (data bounded by us).
    static constexpr size_t kMaxKeyNameLength = 255;       // one path component, characters
    static constexpr size_t kMaxValueNameLength = 16383;   // characters
    static constexpr size_t kMaxKeyDepth = 512;            // components below a hive
    static constexpr size_t kMaxValueDataSize = 1u << 20;  // bytes

    // The path of a store that lives in memory only (for fuzzing).
    static constexpr char kInMemory[] = ":memory:";

    // Opens the database at `path`, creating it (the owner's alone) and its tables when missing.
    // When it cannot, `why` (when given) gets the system's reason.
    static RegResult Open(const std::string& path, std::shared_ptr<CRegistryStore>* store,
                          std::string* why = nullptr);
    ~CRegistryStore();
    CRegistryStore(const CRegistryStore&) = delete;
    CRegistryStore& operator=(const CRegistryStore&) = delete;

    const std::string& Path() const { return path_; }
    static RegKeyId HiveRoot(RegHive hive);

    // `path` is relative to `base`: components separated by '\', no leading separator, a single
    // trailing one tolerated; an empty path names `base` itself.
    RegResult OpenKey(RegKeyId base, std::u16string_view path, RegKeyId* key);
    // Creates the key named by `path` below `base`, or opens it when it exists. Without
    // `createParents` only the last component may be missing (the kernel's rule); with it every
    // missing component is created (the user-mode rule). *created tells which happened.
    RegResult CreateKey(RegKeyId base, std::u16string_view path, bool createParents,
                        std::u16string_view className, RegKeyId* key, bool* created);
    // Deletes a key and its values; with `withSubkeys` its whole subtree, else only a key that
    // has no subkeys.
    RegResult DeleteKey(RegKeyId key, bool withSubkeys);
    // Deletes every subkey and value of a key but keeps the key.
    RegResult ClearKey(RegKeyId key);

    RegResult SetValue(RegKeyId key, std::u16string_view name, ULONG type, const void* data,
                       size_t size);
    RegResult QueryValue(RegKeyId key, std::u16string_view name, RegValue* value);
    RegResult DeleteValue(RegKeyId key, std::u16string_view name);
    // Values in the order they were first written; subkeys in upper-case name order.
    RegResult EnumValue(RegKeyId key, ULONG index, RegValue* value);
    RegResult EnumKey(RegKeyId key, ULONG index, RegKeyInfo* subKey);
    // Name, class, last write time and counts of a key.
    RegResult QueryKey(RegKeyId key, RegKeyInfo* info);
    // Full path in stored case: "\REGISTRY\MACHINE\SOFTWARE\...".
    RegResult KeyPath(RegKeyId key, std::u16string* path);

    // The system's reason the first write that failed gave ("No space left on device"), kept
    // for the store's life: a caller sees only IoError, and a disk that fills is said once, where
    // the program ends. "" while every write succeeded.
    std::string WriteFailure();

    // The time stamped on keys as they change (default: the real system time).
    void SetClock(std::function<int64_t()> now);

    // Checks a single key name component / a value name against the limits above.
    static bool IsValidKeyName(std::u16string_view name);
    static bool IsValidValueName(std::u16string_view name);

private:
    class Stmt;
    class Transaction;

    explicit CRegistryStore(std::string path);
    RegResult Init();
    sqlite3_stmt* Prepare(const char* sql);
    RegResult Exec(const char* sql);
    RegResult Begin(bool write);
    RegResult Commit();
    void Rollback();
    RegResult KeyExists(RegKeyId key);
    RegResult FindChild(RegKeyId parent, std::u16string_view name, RegKeyId* child);
    RegResult Touch(RegKeyId key);
    RegResult Depth(RegKeyId key, int64_t* depth);
    template <class Work>
    RegResult OnKey(RegKeyId key, bool write, Work work);
    RegResult Walk(RegKeyId base, const std::vector<std::u16string_view>& parts, size_t count,
                   RegKeyId* key);
    int64_t Now();
    // Keeps the reason of a statement that failed (the last one), for WriteFailure: SQLite's code
    // and the errno its call left.
    void NoteFailure(int rc, int callErrno);

    std::string path_;
    std::string lastFailure_;   // the reason of the last statement that failed
    std::string writeFailure_;  // of the first write that failed
    sqlite3* db_ = nullptr;
    std::mutex mutex_;
    std::unordered_map<const char*, sqlite3_stmt*> statements_;
    std::function<int64_t()> clock_;
};

// Splits a relative key path into components and checks each; false for a malformed path.
bool SplitKeyPath(std::u16string_view path, std::vector<std::u16string_view>* parts);

// The store both layers use: the one installed with SetRegistryStore, else the database
// "registry.db" in the machine's root (MachineRoot()), opened on first use and reopened when the
// root moves. Null when the database cannot be opened. Installing null returns to the default.
std::shared_ptr<CRegistryStore> GetRegistryStore();
void SetRegistryStore(std::shared_ptr<CRegistryStore> store);
std::string DefaultRegistryPath();
// Why that store could not be opened, or its first write failed: its file and the system's reason
// ("cannot write /root/registry.db (No space left on device)"); "" while all went well.
std::string RegistryWriteFailure();

}  // namespace plat
