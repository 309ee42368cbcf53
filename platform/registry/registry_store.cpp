/*
 * Stores a registry tree of keys and values in a SQLite database. Operations on keys and values
 * check their names and sizes first, then hand a lambda to OnKey, which takes the store's mutex,
 * opens a transaction, confirms that the starting key still exists and runs the lambda. The
 * lambdas reach the database through cached prepared statements, and a failed write rolls back as
 * a whole. SQLite failures leave a text in lastFailure_, and OnKey copies the first one that stops
 * a write into writeFailure_. The functions at the end manage one process-wide store under a mutex
 * of their own, opened on demand or installed by the caller.
 */
#include "platform/registry/registry_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/common/machine_root.h"
#include "platform/common/wide_case.h"

namespace plat {

// Names are bound and read back by copying the memory of char16_t units with no byte swap, so a
// host of the other byte order would misread existing databases.
static_assert(std::endian::native == std::endian::little,
              "names and string data are stored as UTF-16LE bytes");

namespace {

// These row ids are part of the stored layout: Init inserts the roots under them, HiveRoot returns
// them without a query and DeleteKey refuses them. Other numbers would not match databases already
// written.
constexpr RegKeyId kHiddenRoot = 1;
constexpr RegKeyId kMachineRoot = 2;
constexpr RegKeyId kUsersRoot = 3;
constexpr int kSchemaVersion = 1;
// How long SQLite keeps retrying a lock held by another connection. After that the call ends in
// SQLITE_BUSY, which FromSqlite reports as IoError.
constexpr int kBusyTimeoutMs = 10000;

// Seconds between 1601-01-01 and 1970-01-01, in 100 ns units.
constexpr int64_t kEpochDifference = 116444736000000000LL;

// Nanoseconds divided by 100 give ticks since 1970, and the constant moves them to the 1601 epoch.
// One second after the start of 1970 is 10000000 + 116444736000000000 = 116444736010000000.
int64_t RealSystemTime() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100 +
           kEpochDifference;
}

// Folded names are stored big-endian so that comparing the bytes orders names by UTF-16 unit,
// which is the order subkeys are enumerated in.
std::string FoldKey(std::u16string_view name) {
    std::string out(name.size() * 2, '\0');
    for (size_t i = 0; i < name.size(); ++i) {
        // The high byte goes first: 0x0100 is stored as 01 00 and sorts after 0x00FF, stored as 00
        // FF. Low byte first, 00 01 would sort before FF 00.
        char16_t c = UpcaseChar(name[i]);
        out[2 * i] = static_cast<char>(c >> 8);
        out[2 * i + 1] = static_cast<char>(c & 0xFF);
    }
    return out;
}

std::u16string ColumnText16(sqlite3_stmt* st, int column) {
    // The pointer belongs to SQLite and lasts only until the statement steps or resets, so the
    // bytes are copied out. It is null for an empty blob, which gives an empty string.
    const void* p = sqlite3_column_blob(st, column);
    int bytes = sqlite3_column_bytes(st, column);
    std::u16string out(static_cast<size_t>(bytes) / 2, u'\0');
    if (p && !out.empty())
        std::memcpy(out.data(), p, out.size() * 2);
    return out;
}

std::vector<uint8_t> ColumnBytes(sqlite3_stmt* st, int column) {
    const void* p = sqlite3_column_blob(st, column);
    int bytes = sqlite3_column_bytes(st, column);
    std::vector<uint8_t> out(static_cast<size_t>(bytes));
    if (p && bytes > 0)
        std::memcpy(out.data(), p, out.size());
    return out;
}

// The statement must select name, class and last_write in that order. The count and maximum fields
// of `info` are left alone; QueryKey fills them itself.
void ReadKeyRow(sqlite3_stmt* st, RegKeyInfo* info) {
    info->name = ColumnText16(st, 0);
    info->className = ColumnText16(st, 1);
    info->lastWriteTime = sqlite3_column_int64(st, 2);
}

RegResult FromSqlite(int rc) {
    // The low byte is the primary code, so extended codes fall into the same cases. ROW and DONE
    // both count as success here, so a caller that needs one of them must test for it before
    // calling this.
    switch (rc & 0xFF) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE:
            return RegResult::Ok;
        case SQLITE_TOOBIG:
            return RegResult::InvalidParameter;
        default:
            return RegResult::IoError;
    }
}

}  // namespace

// A cached prepared statement, reset and unbound when the scope ends.
class CRegistryStore::Stmt {
public:
    // Prepare hands out one shared statement per SQL text, so two Stmt objects with the same text
    // must not be alive at once: they would overwrite each other's bindings and position. If
    // preparing failed, the binders do nothing and Step reports SQLITE_ERROR, so calls can be
    // chained without a check.
    Stmt(CRegistryStore& store, const char* sql) : store_(store), st_(store.Prepare(sql)) {}
    ~Stmt() {
        if (st_) {
            // The reset ends the statement's run, so no cursor stays open when the surrounding
            // transaction ends. Clearing the bindings frees the copies SQLite made of bound data
            // and keeps old values out of the next use.
            sqlite3_reset(st_);
            sqlite3_clear_bindings(st_);
        }
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    bool Ok() const { return st_ != nullptr; }
    sqlite3_stmt* Get() const { return st_; }
    // `index` is SQLite's parameter number, counted from 1 as in ?1. The binders return the object
    // so that they chain into Step.
    Stmt& Int(int index, int64_t value) {
        if (st_)
            sqlite3_bind_int64(st_, index, value);
        return *this;
    }
    Stmt& Bytes(int index, const void* data, size_t size) {
        // A zero-length blob, not NULL: the empty value name is a real name.
        if (st_) {
            // sqlite3_bind_blob64 binds NULL for a null pointer; NULL would break the NOT NULL
            // columns and match no row in a comparison with `fold`. SQLITE_TRANSIENT makes SQLite
            // copy the data, which Fold needs because its string is gone before Step runs.
            if (size == 0)
                sqlite3_bind_zeroblob(st_, index, 0);
            else
                sqlite3_bind_blob64(st_, index, data, size, SQLITE_TRANSIENT);
        }
        return *this;
    }
    Stmt& Name(int index, std::u16string_view name) {
        return Bytes(index, name.data(), name.size() * sizeof(char16_t));
    }
    Stmt& Fold(int index, std::u16string_view name) {
        std::string folded = FoldKey(name);
        return Bytes(index, folded.data(), folded.size());
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step() {
        // Cleared so that the value given to NoteFailure comes from this step and not from an
        // earlier call.
        errno = 0;
        const int rc = st_ ? sqlite3_step(st_) : SQLITE_ERROR;
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            store_.NoteFailure(rc, errno);
        return rc;
    }

private:
    CRegistryStore& store_;
    sqlite3_stmt* st_;
};

// A transaction that rolls back unless committed. Write transactions take the write lock at the
// start (BEGIN IMMEDIATE) so that a busy database is waited for instead of failing half-way.
class CRegistryStore::Transaction {
public:
    Transaction(CRegistryStore& store, bool write) : store_(store) {
        status_ = store_.Begin(write);
        // When BEGIN fails nothing is open, and the destructor must not roll back.
        open_ = status_ == RegResult::Ok;
    }
    ~Transaction() {
        if (open_)
            store_.Rollback();
    }
    RegResult Status() const { return status_; }
    RegResult Commit() {
        // Cleared first because a failed commit is rolled back right here. COMMIT can fail and
        // leave the transaction open, and the next BEGIN on this connection would then fail too.
        open_ = false;
        RegResult r = store_.Commit();
        if (r != RegResult::Ok)
            store_.Rollback();
        return r;
    }
    // Ends the transaction with the result of the work: committed when it succeeded.
    RegResult Finish(RegResult work) {
        // The transaction is still marked open, so the destructor rolls it back and the caller
        // gets the original error.
        if (work != RegResult::Ok)
            return work;
        return Commit();
    }

private:
    CRegistryStore& store_;
    RegResult status_;
    bool open_ = false;
};

CRegistryStore::CRegistryStore(std::string path) : path_(std::move(path)) {}

CRegistryStore::~CRegistryStore() {
    // Statements go before the connection: sqlite3_close_v2 keeps a connection alive while any of
    // its statements is unfinalized.
    for (auto& entry : statements_)
        sqlite3_finalize(entry.second);
    if (db_)
        sqlite3_close_v2(db_);
}

RegResult CRegistryStore::Open(const std::string& path, std::shared_ptr<CRegistryStore>* store,
                               std::string* why) {
    // Emptied first, so the caller holds a null store after a failure.
    store->reset();
    std::error_code ec;
    auto parent = std::filesystem::path(path).parent_path();
    // An error here is not examined. If the directory is still missing, opening the file in Init
    // fails and supplies the reason.
    if (!parent.empty())
        std::filesystem::create_directories(parent, ec);
    std::shared_ptr<CRegistryStore> opened(new CRegistryStore(path));
    RegResult r = opened->Init();
    if (r != RegResult::Ok) {
        if (why)
            *why = opened->lastFailure_.empty() ? "it cannot be opened" : opened->lastFailure_;
        return r;
    }
    *store = std::move(opened);
    return RegResult::Ok;
}

RegResult CRegistryStore::Init() {
    // Set before the roots are inserted, since their last-write time comes from Now().
    clock_ = RealSystemTime;
    // The store holds every setting of the machine: its file is the owner's alone, and so are the
    // log and index files beside it, which SQLite creates with the file's own mode.
    if (path_ != kInMemory) {
        // Creating the file here with mode 0600 means SQLite finds it already there and does not
        // choose the mode itself.
        const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            lastFailure_ = std::strerror(errno);
            return RegResult::IoError;
        }
        struct stat info {};
        // An existing file is only tightened, and only if this user owns it: 0644 has 044 in the
        // group and other bits and becomes 0644 & 0700 = 0600.
        if (fstat(fd, &info) == 0 && info.st_uid == geteuid() && (info.st_mode & 077) != 0)
            fchmod(fd, info.st_mode & 0700);
        // Closed before SQLite opens the file, because closing any descriptor of a file drops the
        // POSIX locks the process holds on it.
        close(fd);
    }
    errno = 0;
    // NOMUTEX turns off SQLite's own locking of the connection, so later use of db_ must happen
    // under mutex_. Init needs no lock because no other thread has the object yet. A failed open
    // may still leave a handle in db_, which the destructor closes.
    int rc =
        sqlite3_open_v2(path_.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        NoteFailure(rc, errno);
        return RegResult::IoError;
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // WAL lets readers of another process go on while a writer commits. Every commit is written
    // to the log file before the call returns, so it survives the process being killed; NORMAL
    // leaves the flush to the disk to checkpoints, which makes a write ~30 times cheaper than a
    // flush per commit and only risks the last commits on a power cut of the host (the database
    // stays consistent either way).
    if (Exec("PRAGMA journal_mode=WAL") != RegResult::Ok)
        return RegResult::IoError;
    if (Exec("PRAGMA synchronous=NORMAL") != RegResult::Ok)
        return RegResult::IoError;
    // This setting belongs to the connection and has no effect inside a transaction, so it comes
    // before the one below. Without it, deleting a key would leave its subkeys and values behind
    // as orphans.
    if (Exec("PRAGMA foreign_keys=ON") != RegResult::Ok)
        return RegResult::IoError;

    // Takes the write lock before the version is read. If two processes open a new file together,
    // the second waits and then finds the finished layout. Each early return below rolls
    // everything back.
    Transaction tx(*this, true);
    if (tx.Status() != RegResult::Ok)
        return tx.Status();
    int version = 0;
    {
        // A new database reports version 0, so it goes through the schema step below. The inner
        // scope resets the statement before the schema is touched.
        Stmt st(*this, "PRAGMA user_version");
        if (!st.Ok() || st.Step() != SQLITE_ROW)
            return RegResult::IoError;
        version = sqlite3_column_int(st.Get(), 0);
    }
    if (version > kSchemaVersion)
        return RegResult::IoError;  // written by a newer layout
    if (version < kSchemaVersion) {
        // AUTOINCREMENT keeps the id of a deleted key from being reused, so a caller still holding
        // it gets KeyDeleted and not some other key. UNIQUE(parent, fold) makes sibling names
        // unique without regard to case, and UNIQUE(key, fold) is the conflict target SetValue
        // relies on. The index on (key, id) serves EnumValue's order.
        static const char* const kSchema[] = {
            "CREATE TABLE IF NOT EXISTS reg_keys("
            " id INTEGER PRIMARY KEY AUTOINCREMENT,"
            " parent INTEGER REFERENCES reg_keys(id) ON DELETE CASCADE,"
            " name BLOB NOT NULL, fold BLOB NOT NULL, class BLOB NOT NULL,"
            " last_write INTEGER NOT NULL, UNIQUE(parent, fold))",
            "CREATE TABLE IF NOT EXISTS reg_values("
            " id INTEGER PRIMARY KEY AUTOINCREMENT,"
            " key INTEGER NOT NULL REFERENCES reg_keys(id) ON DELETE CASCADE,"
            " name BLOB NOT NULL, fold BLOB NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL,"
            " UNIQUE(key, fold))",
            "CREATE INDEX IF NOT EXISTS reg_values_order ON reg_values(key, id)",
        };
        for (const char* sql : kSchema) {
            if (Exec(sql) != RegResult::Ok)
                return RegResult::IoError;
        }
        struct Root {
            RegKeyId id;
            RegKeyId parent;
            const char16_t* name;
        };
        // The hidden root comes first because foreign keys are checked as each insert ends. Its
        // parent 0 is turned into NULL by NULLIF, as no row 0 exists to refer to.
        const Root roots[] = {{kHiddenRoot, 0, u"REGISTRY"},
                              {kMachineRoot, kHiddenRoot, u"MACHINE"},
                              {kUsersRoot, kHiddenRoot, u"USER"}};
        for (const auto& root : roots) {
            Stmt st(*this,
                    "INSERT OR IGNORE INTO reg_keys(id, parent, name, fold, class, last_write) "
                    "VALUES(?1, NULLIF(?2, 0), ?3, ?4, x'', ?5)");
            std::u16string_view name = root.name;
            st.Int(1, root.id).Int(2, root.parent).Name(3, name).Fold(4, name).Int(5, Now());
            if (st.Step() != SQLITE_DONE)
                return RegResult::IoError;
        }
        // Written last and in the same transaction, so a file with this version is known to have
        // its tables and roots.
        if (Exec("PRAGMA user_version=1") != RegResult::Ok)
            return RegResult::IoError;
    }
    return tx.Commit();
}

sqlite3_stmt* CRegistryStore::Prepare(const char* sql) {
    auto it = statements_.find(sql);
    if (it != statements_.end())
        return it->second;
    // A failed prepare is not cached, so the next use of the same SQL tries again. Finalizing the
    // null statement does nothing.
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return nullptr;
    }
    statements_.emplace(sql, st);
    return st;
}

RegResult CRegistryStore::Exec(const char* sql) {
    errno = 0;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        NoteFailure(rc, errno);
    return FromSqlite(rc);
}

void CRegistryStore::NoteFailure(int rc, int callErrno) {
    // SQLite says a full disk as its own code; for the other failures of the disk the system's
    // error is the one its call left (SQLite keeps it only for some), read before a roll-back can
    // make another.
    int system = db_ != nullptr ? sqlite3_system_errno(db_) : 0;
    if (system == 0)
        system = callErrno;
    // Extended codes carry the primary code in the low byte: SQLITE_IOERR_WRITE is 778, and 778 &
    // 0xFF is 10, SQLITE_IOERR. A system error is used only for I/O and open failures; for other
    // codes it could be left over from something unrelated.
    const int primary = rc & 0xFF;
    if (primary == SQLITE_FULL)
        lastFailure_ = std::strerror(ENOSPC);
    else if ((primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) && system != 0)
        lastFailure_ = std::strerror(system);
    else
        lastFailure_ = sqlite3_errstr(rc);
}

std::string CRegistryStore::WriteFailure() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writeFailure_;
}

RegResult CRegistryStore::Begin(bool write) {
    // A plain BEGIN takes no lock until the first read, and from then on the reads of the
    // transaction see one snapshot.
    return Exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
}

RegResult CRegistryStore::Commit() {
    return Exec("COMMIT");
}

void CRegistryStore::Rollback() {
    // SQLite rolls back by itself after some errors, such as a full disk, and a second ROLLBACK
    // would fail. The direct sqlite3_exec call, unlike Exec, leaves lastFailure_ with the original
    // cause.
    if (!sqlite3_get_autocommit(db_))
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// After Init this runs with mutex_ held, and that mutex is not recursive, so a clock passed to
// SetClock must not call back into the store.
int64_t CRegistryStore::Now() {
    return clock_ ? clock_() : RealSystemTime();
}

// An empty function brings back the system clock.
void CRegistryStore::SetClock(std::function<int64_t()> now) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = std::move(now);
}

RegKeyId CRegistryStore::HiveRoot(RegHive hive) {
    return hive == RegHive::Machine ? kMachineRoot : kUsersRoot;
}

// The limit counts UTF-16 units. The backslash is refused because it separates the parts of a
// path.
bool CRegistryStore::IsValidKeyName(std::u16string_view name) {
    if (name.empty() || name.size() > kMaxKeyNameLength)
        return false;
    for (char16_t c : name) {
        if (c == u'\\' || c == u'\0')
            return false;
    }
    return true;
}

// Unlike a key name, a value name may be empty or contain backslashes.
bool CRegistryStore::IsValidValueName(std::u16string_view name) {
    return name.size() <= kMaxValueNameLength && name.find(u'\0') == std::u16string_view::npos;
}

// Splits a relative path into views of `path`, so its text must outlive `parts`. "A\B\" gives A
// and B, and an empty path gives no parts, which names the base key itself. A leading backslash or
// a doubled one, as in "A\\B", is refused. After a failure `parts` may hold the pieces found so
// far.
bool SplitKeyPath(std::u16string_view path, std::vector<std::u16string_view>* parts) {
    parts->clear();
    if (path.empty())
        return true;
    if (path.front() == u'\\')
        return false;
    if (path.back() == u'\\')
        path.remove_suffix(1);
    while (true) {
        size_t sep = path.find(u'\\');
        std::u16string_view part = path.substr(0, sep);
        if (!CRegistryStore::IsValidKeyName(part))
            return false;
        parts->push_back(part);
        if (parts->size() > CRegistryStore::kMaxKeyDepth)
            return false;
        if (sep == std::u16string_view::npos)
            return true;
        path.remove_prefix(sep + 1);
    }
}

RegResult CRegistryStore::KeyExists(RegKeyId key) {
    Stmt st(*this, "SELECT 1 FROM reg_keys WHERE id = ?1");
    int rc = st.Int(1, key).Step();
    if (rc == SQLITE_ROW)
        return RegResult::Ok;
    // The id came from an earlier open or create, so a missing row is reported as a deleted key
    // and not as NotFound.
    if (rc == SQLITE_DONE)
        return RegResult::KeyDeleted;
    return FromSqlite(rc);
}

RegResult CRegistryStore::FindChild(RegKeyId parent, std::u16string_view name, RegKeyId* child) {
    Stmt st(*this, "SELECT id FROM reg_keys WHERE parent = ?1 AND fold = ?2");
    int rc = st.Int(1, parent).Fold(2, name).Step();
    if (rc == SQLITE_ROW) {
        *child = sqlite3_column_int64(st.Get(), 0);
        return RegResult::Ok;
    }
    if (rc == SQLITE_DONE)
        return RegResult::NotFound;
    return FromSqlite(rc);
}

RegResult CRegistryStore::Touch(RegKeyId key) {
    Stmt st(*this, "UPDATE reg_keys SET last_write = ?2 WHERE id = ?1");
    return FromSqlite(st.Int(1, key).Int(2, Now()).Step());
}

RegResult CRegistryStore::Walk(RegKeyId base, const std::vector<std::u16string_view>& parts,
                               size_t count, RegKeyId* key) {
    RegKeyId current = base;
    for (size_t i = 0; i < count; ++i) {
        // `current` can be both parent and result because the parent is passed by value and the
        // result is written only when a row is found. With a count of 0 the base itself is
        // returned.
        RegResult r = FindChild(current, parts[i], &current);
        if (r != RegResult::Ok)
            return r;
    }
    *key = current;
    return RegResult::Ok;
}

// `work` runs with mutex_ held, so it must use the private helpers: a public method that takes the
// lock again would deadlock.
template <class Work>
RegResult CRegistryStore::OnKey(RegKeyId key, bool write, Work work) {
    // Declared before the transaction so that it is released after it, which keeps the
    // destructor's roll-back under the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction tx(*this, write);
    if (tx.Status() != RegResult::Ok) {
        if (write && tx.Status() == RegResult::IoError && writeFailure_.empty())
            writeFailure_ = lastFailure_;
        return tx.Status();
    }
    // Checked inside the transaction, so another process cannot delete the key between this test
    // and the work.
    RegResult r = KeyExists(key);
    if (r != RegResult::Ok)
        return r;
    r = work();
    // Reads end with the transaction's roll-back; writes commit only when the work succeeded.
    if (!write)
        return r;
    r = tx.Finish(r);
    // Only the first failure is kept, for WriteFailure to return; later ones do not replace it.
    // Other results, such as NotFound, are answers and not failures of the database.
    if (r == RegResult::IoError && writeFailure_.empty())
        writeFailure_ = lastFailure_.empty() ? "the database refused the write" : lastFailure_;
    return r;
}

namespace {

// `none` is the result for no row: NotFound for a lookup by name, NoMoreItems at the end of an
// enumeration. The statement must select name, type and data in that order.
RegResult ReadValueRow(sqlite3_stmt* st, int rc, RegResult none, RegValue* value) {
    if (rc == SQLITE_DONE)
        return none;
    if (rc != SQLITE_ROW)
        return FromSqlite(rc);
    value->name = ColumnText16(st, 0);
    value->type = static_cast<ULONG>(sqlite3_column_int64(st, 1));
    value->data = ColumnBytes(st, 2);
    return RegResult::Ok;
}

}  // namespace

RegResult CRegistryStore::OpenKey(RegKeyId base, std::u16string_view path, RegKeyId* key) {
    std::vector<std::u16string_view> parts;
    if (!SplitKeyPath(path, &parts))
        return RegResult::InvalidName;
    return OnKey(base, false, [&] { return Walk(base, parts, parts.size(), key); });
}

RegResult CRegistryStore::CreateKey(RegKeyId base, std::u16string_view path, bool createParents,
                                    std::u16string_view className, RegKeyId* key, bool* created) {
    std::vector<std::u16string_view> parts;
    if (!SplitKeyPath(path, &parts))
        return RegResult::InvalidName;
    if (className.size() > kMaxKeyNameLength || className.find(u'\0') != std::u16string_view::npos)
        return RegResult::InvalidParameter;
    // No key can be made directly under the hidden root, but an empty path still opens it.
    if (base == kHiddenRoot && !parts.empty())
        return RegResult::AccessDenied;
    // Kept outside the lambda so that `key` and `created` are written only after the commit has
    // succeeded.
    RegKeyId current = base;
    bool made = false;
    RegResult r = OnKey(base, true, [&] {
        // Follows the path as far as it exists and leaves `i` at the first missing part. For A\B\C
        // with only A present, `i` is 1: B and C are missing, and since 1 + 1 < 3 the call needs
        // createParents. With A and B present, `i` is 2 and C alone is made.
        size_t i = 0;
        for (; i < parts.size(); ++i) {
            RegKeyId child = 0;
            RegResult found = FindChild(current, parts[i], &child);
            if (found == RegResult::NotFound)
                break;
            if (found != RegResult::Ok)
                return found;
            current = child;
        }
        made = i < parts.size();
        if (!made)
            return RegResult::Ok;
        if (!createParents && i + 1 < parts.size())
            return RegResult::NotFound;
        int64_t depth = 0;
        RegResult measured = Depth(current, &depth);
        if (measured != RegResult::Ok)
            return measured;
        // The depth of the deepest existing key plus the number of parts to add. Directly under a
        // hive root the first term is 0, so two missing parts give 2.
        if (depth + static_cast<int64_t>(parts.size() - i) > static_cast<int64_t>(kMaxKeyDepth))
            return RegResult::InvalidName;
        // Only the deepest existing key gains a subkey, so only its last-write time moves. The new
        // rows get theirs from the insert.
        RegResult touched = Touch(current);
        if (touched != RegResult::Ok)
            return touched;
        int64_t now = Now();
        for (; i < parts.size(); ++i) {
            Stmt insert(*this,
                        "INSERT INTO reg_keys(parent, name, fold, class, last_write) "
                        "VALUES(?1, ?2, ?3, ?4, ?5)");
            // Only the key named by the path carries the class; parents made on the way have none.
            std::u16string_view cls = i + 1 == parts.size() ? className : std::u16string_view();
            insert.Int(1, current).Name(2, parts[i]).Fold(3, parts[i]).Name(4, cls).Int(5, now);
            int rc = insert.Step();
            if (rc != SQLITE_DONE)
                return FromSqlite(rc);
            // The row id is the `id` column, so the key just made becomes the parent of the next
            // part.
            current = sqlite3_last_insert_rowid(db_);
        }
        return RegResult::Ok;
    });
    if (r != RegResult::Ok)
        return r;
    *key = current;
    if (created)
        *created = made;
    return RegResult::Ok;
}

RegResult CRegistryStore::Depth(RegKeyId key, int64_t* depth) {
    // Climbs from the key to the hidden root, counting steps. A hive root is one step below it,
    // and the subtraction makes that 0.
    Stmt st(*this,
            "WITH RECURSIVE up(id, parent, d) AS ("
            " SELECT id, parent, 0 FROM reg_keys WHERE id = ?1"
            " UNION ALL SELECT k.id, k.parent, up.d + 1 FROM reg_keys k"
            " JOIN up ON k.id = up.parent) SELECT max(d) FROM up");
    int rc = st.Int(1, key).Step();
    // An aggregate query yields one row even for no input, so DONE is unexpected here and is
    // turned into an error.
    if (rc != SQLITE_ROW)
        return FromSqlite(rc == SQLITE_DONE ? SQLITE_ERROR : rc);
    // The hive root is at depth 1 below the hidden root.
    *depth = sqlite3_column_int64(st.Get(), 0) - 1;
    return RegResult::Ok;
}

RegResult CRegistryStore::DeleteKey(RegKeyId key, bool withSubkeys) {
    if (key == kHiddenRoot || key == kMachineRoot || key == kUsersRoot)
        return RegResult::AccessDenied;
    return OnKey(key, true, [&] {
        // The parent has to be read before the row is gone, because its last-write time is updated
        // at the end.
        RegKeyId parent = 0;
        {
            Stmt st(*this, "SELECT parent FROM reg_keys WHERE id = ?1");
            int rc = st.Int(1, key).Step();
            if (rc != SQLITE_ROW)
                return FromSqlite(rc == SQLITE_DONE ? SQLITE_ERROR : rc);
            parent = sqlite3_column_int64(st.Get(), 0);
        }
        // A key with subkeys is refused unless the caller asked for the whole branch; otherwise
        // the cascade would delete them silently.
        if (!withSubkeys) {
            Stmt st(*this, "SELECT 1 FROM reg_keys WHERE parent = ?1 LIMIT 1");
            int rc = st.Int(1, key).Step();
            if (rc == SQLITE_ROW)
                return RegResult::HasSubkeys;
            if (rc != SQLITE_DONE)
                return FromSqlite(rc);
        }
        {
            // Subkeys and values go with the key through the cascading foreign keys.
            Stmt st(*this, "DELETE FROM reg_keys WHERE id = ?1");
            int rc = st.Int(1, key).Step();
            if (rc != SQLITE_DONE)
                return FromSqlite(rc);
        }
        return Touch(parent);
    });
}

RegResult CRegistryStore::ClearKey(RegKeyId key) {
    // The key itself stays, with its name and class, so this also works on hive roots. Deleting
    // the direct subkeys takes everything below them through the cascade.
    return OnKey(key, true, [&] {
        for (const char* sql :
             {"DELETE FROM reg_keys WHERE parent = ?1", "DELETE FROM reg_values WHERE key = ?1"}) {
            Stmt st(*this, sql);
            int rc = st.Int(1, key).Step();
            if (rc != SQLITE_DONE)
                return FromSqlite(rc);
        }
        return Touch(key);
    });
}

RegResult CRegistryStore::SetValue(RegKeyId key, std::u16string_view name, ULONG type,
                                   const void* data, size_t size) {
    if (!IsValidValueName(name))
        return RegResult::InvalidName;
    // A null pointer is accepted only with size 0, which stores an empty value.
    if (size > kMaxValueDataSize || (size > 0 && data == nullptr))
        return RegResult::InvalidParameter;
    return OnKey(key, true, [&] {
        {
            // A value written again keeps its name's first spelling and its place in the order.
            Stmt st(*this,
                    "INSERT INTO reg_values(key, name, fold, type, data) "
                    "VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(key, fold) "
                    "DO UPDATE SET type = excluded.type, data = excluded.data");
            // On a conflict only type and data change. The row keeps its id, and EnumValue orders
            // by id.
            st.Int(1, key).Name(2, name).Fold(3, name).Int(4, type).Bytes(5, data, size);
            int rc = st.Step();
            if (rc != SQLITE_DONE)
                return FromSqlite(rc);
        }
        return Touch(key);
    });
}

RegResult CRegistryStore::QueryValue(RegKeyId key, std::u16string_view name, RegValue* value) {
    if (!IsValidValueName(name))
        return RegResult::InvalidName;
    return OnKey(key, false, [&] {
        Stmt st(*this, "SELECT name, type, data FROM reg_values WHERE key = ?1 AND fold = ?2");
        int rc = st.Int(1, key).Fold(2, name).Step();
        return ReadValueRow(st.Get(), rc, RegResult::NotFound, value);
    });
}

RegResult CRegistryStore::DeleteValue(RegKeyId key, std::u16string_view name) {
    if (!IsValidValueName(name))
        return RegResult::InvalidName;
    return OnKey(key, true, [&] {
        {
            Stmt st(*this, "DELETE FROM reg_values WHERE key = ?1 AND fold = ?2");
            int rc = st.Int(1, key).Fold(2, name).Step();
            if (rc != SQLITE_DONE)
                return FromSqlite(rc);
        }
        // Must be read before Touch, whose UPDATE would replace the count. NotFound also makes
        // OnKey roll back, so the key's last-write time stays as it was.
        if (sqlite3_changes(db_) == 0)
            return RegResult::NotFound;
        return Touch(key);
    });
}

RegResult CRegistryStore::EnumValue(RegKeyId key, ULONG index, RegValue* value) {
    return OnKey(key, false, [&] {
        // The index is an offset into the values in the order they were first created, looked up
        // afresh on each call. If value 0 is deleted between calls, the old value 1 becomes 0, so
        // a loop that deletes while counting up skips entries.
        Stmt st(*this,
                "SELECT name, type, data FROM reg_values WHERE key = ?1 "
                "ORDER BY id LIMIT 1 OFFSET ?2");
        int rc = st.Int(1, key).Int(2, index).Step();
        return ReadValueRow(st.Get(), rc, RegResult::NoMoreItems, value);
    });
}

RegResult CRegistryStore::EnumKey(RegKeyId key, ULONG index, RegKeyInfo* subKey) {
    return OnKey(key, false, [&] {
        Stmt st(*this,
                "SELECT name, class, last_write FROM reg_keys WHERE parent = ?1 "
                "ORDER BY fold LIMIT 1 OFFSET ?2");
        int rc = st.Int(1, key).Int(2, index).Step();
        if (rc == SQLITE_DONE)
            return RegResult::NoMoreItems;
        if (rc != SQLITE_ROW)
            return FromSqlite(rc);
        *subKey = RegKeyInfo();
        ReadKeyRow(st.Get(), subKey);
        return RegResult::Ok;
    });
}

RegResult CRegistryStore::QueryKey(RegKeyId key, RegKeyInfo* info) {
    // Filled locally so that `info` is untouched if one of the queries fails. The three queries
    // share one read transaction, so their counts belong to the same state.
    RegKeyInfo result;
    RegResult r = OnKey(key, false, [&] {
        {
            Stmt st(*this, "SELECT name, class, last_write FROM reg_keys WHERE id = ?1");
            int rc = st.Int(1, key).Step();
            if (rc != SQLITE_ROW)
                return FromSqlite(rc == SQLITE_DONE ? SQLITE_ERROR : rc);
            ReadKeyRow(st.Get(), &result);
        }
        {
            // length() of a blob counts bytes, and half of that is UTF-16 units: MACHINE takes 14
            // bytes and gives 7. ifnull turns the NULL maximum of a key without subkeys into 0.
            Stmt st(*this,
                    "SELECT count(*), ifnull(max(length(name)), 0) / 2,"
                    " ifnull(max(length(class)), 0) / 2 FROM reg_keys WHERE parent = ?1");
            if (st.Int(1, key).Step() != SQLITE_ROW)
                return RegResult::IoError;
            result.subKeys = static_cast<ULONG>(sqlite3_column_int64(st.Get(), 0));
            result.maxSubKeyNameLength = static_cast<ULONG>(sqlite3_column_int64(st.Get(), 1));
            result.maxClassLength = static_cast<ULONG>(sqlite3_column_int64(st.Get(), 2));
        }
        {
            // The name length is halved to units, while the data size stays in bytes.
            Stmt st(*this,
                    "SELECT count(*), ifnull(max(length(name)), 0) / 2,"
                    " ifnull(max(length(data)), 0) FROM reg_values WHERE key = ?1");
            if (st.Int(1, key).Step() != SQLITE_ROW)
                return RegResult::IoError;
            result.values = static_cast<ULONG>(sqlite3_column_int64(st.Get(), 0));
            result.maxValueNameLength = static_cast<ULONG>(sqlite3_column_int64(st.Get(), 1));
            result.maxValueDataSize = static_cast<ULONG>(sqlite3_column_int64(st.Get(), 2));
        }
        return RegResult::Ok;
    });
    if (r == RegResult::Ok)
        *info = std::move(result);
    return r;
}

RegResult CRegistryStore::KeyPath(RegKeyId key, std::u16string* path) {
    std::u16string result;
    RegResult r = OnKey(key, false, [&] {
        // The climb goes from the key up to the hidden root, and the descending order puts the
        // root first. A key Foo in the machine hive has depth 0, MACHINE 1 and REGISTRY 2, giving
        // \REGISTRY\MACHINE\Foo.
        Stmt st(*this,
                "WITH RECURSIVE up(id, parent, name, d) AS ("
                " SELECT id, parent, name, 0 FROM reg_keys WHERE id = ?1"
                " UNION ALL SELECT k.id, k.parent, k.name, up.d + 1 FROM reg_keys k"
                " JOIN up ON k.id = up.parent) SELECT name FROM up ORDER BY d DESC");
        st.Int(1, key);
        int rc;
        while ((rc = st.Step()) == SQLITE_ROW) {
            result += u'\\';
            result += ColumnText16(st.Get(), 0);
        }
        // The loop ends with DONE, which maps to Ok, or with an error, in which case the partial
        // path is dropped.
        return FromSqlite(rc);
    });
    if (r == RegResult::Ok)
        *path = std::move(result);
    return r;
}

namespace {

// This and the accessors below use function-local statics, which are built on first use and so
// also work when called during static initialization elsewhere. The mutex guards the other three.
std::mutex& DefaultStoreMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<CRegistryStore>& DefaultStore() {
    static std::shared_ptr<CRegistryStore> store;
    return store;
}

// True while a store given to SetRegistryStore is in place; GetRegistryStore then returns it
// without comparing paths.
bool& DefaultStoreInstalled() {
    static bool installed = false;
    return installed;
}

// Why the default store could not be opened, the last time it was tried.
std::string& DefaultStoreOpenFailure() {
    static std::string failure;
    return failure;
}

}  // namespace

std::string DefaultRegistryPath() {
    return MachineRoot() + "/registry.db";
}

std::shared_ptr<CRegistryStore> GetRegistryStore() {
    std::lock_guard<std::mutex> lock(DefaultStoreMutex());
    auto& store = DefaultStore();
    // A store that was opened by default follows the machine's root when a test moves it.
    if (!DefaultStoreInstalled() && (!store || store->Path() != DefaultRegistryPath())) {
        // Drops only this reference: callers still holding the old store keep it open. If the open
        // below fails, `store` stays null and the next call tries again.
        store.reset();
        PrepareMachineRoot();
        std::string why;
        if (CRegistryStore::Open(DefaultRegistryPath(), &store, &why) == RegResult::Ok)
            DefaultStoreOpenFailure().clear();
        else
            DefaultStoreOpenFailure() = "cannot open " + DefaultRegistryPath() + " (" + why + ")";
    }
    return store;
}

std::string RegistryWriteFailure() {
    std::lock_guard<std::mutex> lock(DefaultStoreMutex());
    // Does not open a store itself. If none is open, the answer is the reason of the last failed
    // open, or empty when none was tried.
    if (!DefaultStore())
        return DefaultStoreInstalled() ? "" : DefaultStoreOpenFailure();
    // Takes the store's mutex while holding the default-store mutex. Code that runs under a
    // store's mutex must therefore not call these functions, or the two locks could deadlock.
    const std::string failure = DefaultStore()->WriteFailure();
    return failure.empty() ? "" : "cannot write " + DefaultStore()->Path() + " (" + failure + ")";
}

void SetRegistryStore(std::shared_ptr<CRegistryStore> store) {
    std::lock_guard<std::mutex> lock(DefaultStoreMutex());
    // A null store clears the mark, so the next GetRegistryStore opens the default database again.
    DefaultStoreInstalled() = store != nullptr;
    DefaultStore() = std::move(store);
}

}  // namespace plat
