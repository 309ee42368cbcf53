/*
 * Drives the registry store through its public calls, on real database files in scratch folders.
 * The fixture opens one connection per test, and names, values, enumeration, deletion, limits and
 * times are checked through it. Durability and sharing need further connections to the same file,
 * held by threads or by forked children that report through their exit code or the signal that
 * ended them. A child opens its own connection after the fork, because an SQLite connection must
 * not be carried across one. The closing tests work on the process-wide default store, so they set
 * the machine root and clear any installed store before asking for it.
 */
#include "platform/registry/registry_store.h"

#include "platform/common/machine_root.h"
#include "platform/testing/scratch_root.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace plat {
namespace {

// The id of the MACHINE hive as a constant, so it can serve as a default argument and in forked
// children; SetUp checks it against HiveRoot.
constexpr RegKeyId kMachine = 2;

// Each test gets its own machine root with its own database.
class RegistryStoreTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so the tests can use store_ without
    // checking it for null.
    void SetUp() override {
        path_ = root_ + "/registry.db";
        ASSERT_EQ(CRegistryStore::Open(path_, &store_), RegResult::Ok);
        ASSERT_EQ(CRegistryStore::HiveRoot(RegHive::Machine), kMachine);
    }
    void TearDown() override { store_.reset(); }

    // Creates missing parents too and returns the id of the last component; a path that exists
    // gives the existing id. It uses EXPECT because gtest's ASSERT macros need a function that
    // returns void.
    RegKeyId Create(std::u16string_view path, RegKeyId base = kMachine) {
        RegKeyId key = 0;
        bool created = false;
        EXPECT_EQ(store_->CreateKey(base, path, true, u"", &key, &created), RegResult::Ok);
        return key;
    }
    // Stores the four bytes in the machine's own order. A failed ASSERT leaves this helper but not
    // the test that called it.
    void SetDword(RegKeyId key, std::u16string_view name, uint32_t v) {
        ASSERT_EQ(store_->SetValue(key, name, REG_DWORD, &v, sizeof v), RegResult::Ok);
    }
    std::vector<std::u16string> SubKeyNames(RegKeyId key) {
        std::vector<std::u16string> names;
        RegKeyInfo info;
        // Indexes run from 0 without gaps, so the first result other than Ok ends the list; for a
        // live key that is NoMoreItems.
        for (ULONG i = 0; store_->EnumKey(key, i, &info) == RegResult::Ok; ++i)
            names.push_back(info.name);
        return names;
    }
    std::vector<std::u16string> ValueNames(RegKeyId key) {
        std::vector<std::u16string> names;
        RegValue v;
        for (ULONG i = 0; store_->EnumValue(key, i, &v) == RegResult::Ok; ++i)
            names.push_back(v.name);
        return names;
    }

    // The order of these members matters: root_ is initialised from scratch_, and store_, being
    // last, is destroyed before the folder object its file lies in.
    ptest::ScratchFolder scratch_{"registry"};
    const std::string root_ = scratch_.Path();
    std::string path_;
    std::shared_ptr<CRegistryStore> store_;
};

TEST_F(RegistryStoreTest, KeyNamesIgnoreCaseAndKeepTheirFirstSpelling) {
    struct Case {
        std::u16string created;
        std::u16string opened;
    };
    const Case cases[] = {
        {u"Software\\Orvalu", u"SOFTWARE\\orvalu"},
        {u"Software\\Ärger", u"software\\äRGER"},
        {u"Software\\Привет", u"SOFTWARE\\ПРИВЕТ"},
        {u"Software\\ﬀx", u"SOFTWARE\\ﬀX"},  // a unit without a one-unit upper case stays itself
        {u"Software\\Trailing", u"software\\trailing\\"},
    };
    // The first round creates Software; later rounds find it and add a subkey beneath it. Opening
    // must give back the id that creating gave, whatever the case or the trailing separator.
    for (const auto& c : cases) {
        RegKeyId made = Create(c.created);
        RegKeyId opened = 0;
        EXPECT_EQ(store_->OpenKey(kMachine, c.opened, &opened), RegResult::Ok);
        EXPECT_EQ(opened, made);
        // A second create with other case opens the same key.
        RegKeyId again = 0;
        // Starts as true so that the check below proves the store wrote false, and did not merely
        // leave the variable alone.
        bool created = true;
        EXPECT_EQ(store_->CreateKey(kMachine, c.opened, true, u"", &again, &created),
                  RegResult::Ok);
        EXPECT_EQ(again, made);
        EXPECT_FALSE(created);
    }
    RegKeyId software = 0;
    ASSERT_EQ(store_->OpenKey(kMachine, u"software", &software), RegResult::Ok);
    std::u16string path;
    ASSERT_EQ(store_->KeyPath(software, &path), RegResult::Ok);
    // The key was opened as "software", yet its path shows the spelling it was created with.
    EXPECT_EQ(path, u"\\REGISTRY\\MACHINE\\Software");
    // The order follows the code units of the upper-cased names: O (004F), T (0054), Ä (00C4), П
    // (041F), then the ligature (FB00), which has no one-unit upper case and sorts as itself.
    EXPECT_EQ(SubKeyNames(software),
              (std::vector<std::u16string>{u"Orvalu", u"Trailing", u"Ärger", u"Привет", u"ﬀx"}));
}

TEST_F(RegistryStoreTest, ValueNamesIgnoreCaseAndRewritesKeepTheFirstSpelling) {
    RegKeyId key = Create(u"Settings");
    SetDword(key, u"IniVersion", 1);
    SetDword(key, u"INIVERSION", 2);
    RegValue v;
    ASSERT_EQ(store_->QueryValue(key, u"iniversion", &v), RegResult::Ok);
    EXPECT_EQ(v.name, u"IniVersion");
    ASSERT_EQ(v.data.size(), 4u);
    // The DWORD 2 is stored as 02 00 00 00, so the first byte shows that the second write replaced
    // the data while the name kept its first spelling.
    EXPECT_EQ(v.data[0], 2);
    EXPECT_EQ(ValueNames(key), std::vector<std::u16string>{u"IniVersion"});
    // One character short of the stored name: a lookup must match the whole name, not a prefix.
    EXPECT_EQ(store_->QueryValue(key, u"IniVersio", &v), RegResult::NotFound);
}

TEST_F(RegistryStoreTest, ValuesKeepTheirTypeAndBytes) {
    struct Case {
        std::u16string name;
        ULONG type;
        std::vector<uint8_t> data;
    };
    const Case cases[] = {
        {u"", REG_SZ, {'D', 0, 'e', 0, 'f', 0, 0, 0}},  // the key's default value
        {u"Path", REG_EXPAND_SZ, {'%', 0, 'X', 0, '%', 0, 0, 0}},
        {u"Blob", REG_BINARY, {0x00, 0xFF, 0x00, 0x7F}},
        {u"Empty", REG_BINARY, {}},
        {u"Dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
        {u"Multi", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
        {u"Qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {u"Odd type", 0x12345678, {9}},
        {u"Back\\slash is fine in a value name", REG_SZ, {0, 0}},
    };
    RegKeyId key = Create(u"Types");
    // For the empty value data() may be null; a null pointer is accepted as long as the size is 0.
    // The limits test covers null with a size of 4, which is refused.
    for (const auto& c : cases)
        ASSERT_EQ(store_->SetValue(key, c.name, c.type, c.data.data(), c.data.size()),
                  RegResult::Ok);
    // Reopened from the file, everything is as written.
    store_.reset();
    // The id in `key` comes from the closed connection and is used again on the new one, so this
    // also checks that ids are stored in the file.
    ASSERT_EQ(CRegistryStore::Open(path_, &store_), RegResult::Ok);
    for (const auto& c : cases) {
        RegValue v;
        ASSERT_EQ(store_->QueryValue(key, c.name, &v), RegResult::Ok);
        EXPECT_EQ(v.type, c.type);
        EXPECT_EQ(v.data, c.data);
    }
}

TEST_F(RegistryStoreTest, EnumerationOrderIsStable) {
    RegKeyId key = Create(u"Order");
    // The same four names are given to subkeys and to values of one key; the two kinds do not
    // collide, and each has its own enumeration order.
    for (auto name : {u"zeta", u"Alpha", u"mid", u"BETA"}) {
        Create(name, key);
        SetDword(key, name, 0);
    }
    // Values in the order of their first write; a rewrite does not move them.
    SetDword(key, u"alpha", 7);
    EXPECT_EQ(ValueNames(key), (std::vector<std::u16string>{u"zeta", u"Alpha", u"mid", u"BETA"}));
    // Subkeys in upper-case order, whatever order they were made in.
    EXPECT_EQ(SubKeyNames(key), (std::vector<std::u16string>{u"Alpha", u"BETA", u"mid", u"zeta"}));
    RegKeyInfo info;
    // Four entries have the indexes 0 to 3, so 4 is the first index past the end.
    EXPECT_EQ(store_->EnumKey(key, 4, &info), RegResult::NoMoreItems);
    RegValue v;
    EXPECT_EQ(store_->EnumValue(key, 4, &v), RegResult::NoMoreItems);
    ASSERT_EQ(store_->DeleteValue(key, u"MID"), RegResult::Ok);
    // Deleting the third value closes the gap: BETA moves from index 3 to 2. Code that deletes
    // while it enumerates upwards would therefore skip entries.
    EXPECT_EQ(ValueNames(key), (std::vector<std::u16string>{u"zeta", u"Alpha", u"BETA"}));
    EXPECT_EQ(store_->DeleteValue(key, u"mid"), RegResult::NotFound);
}

TEST_F(RegistryStoreTest, DeletingKeys) {
    RegKeyId top = Create(u"Top");
    // Create returns the id of the last component, so `child` is Grandchild, two levels below
    // `top`.
    RegKeyId child = Create(u"Top\\Child\\Grandchild");
    SetDword(child, u"v", 1);
    SetDword(top, u"v", 1);

    // The refusal must leave the subtree whole, which the open of the deepest key below confirms.
    EXPECT_EQ(store_->DeleteKey(top, false), RegResult::HasSubkeys);
    RegKeyId still = 0;
    EXPECT_EQ(store_->OpenKey(kMachine, u"Top\\Child\\Grandchild", &still), RegResult::Ok);

    ASSERT_EQ(store_->DeleteKey(top, true), RegResult::Ok);
    RegValue v;
    EXPECT_EQ(store_->OpenKey(kMachine, u"Top", &still), RegResult::NotFound);
    // An id from inside the deleted subtree reports KeyDeleted, as the id of the deleted key
    // itself does; NotFound is kept for names that do not exist.
    EXPECT_EQ(store_->QueryValue(child, u"v", &v), RegResult::KeyDeleted);
    EXPECT_EQ(store_->SetValue(top, u"v", REG_DWORD, "1234", 4), RegResult::KeyDeleted);
    EXPECT_EQ(store_->DeleteKey(top, true), RegResult::KeyDeleted);

    // A key made again under the same name is a new key; the old id stays dead.
    RegKeyId again = Create(u"Top");
    EXPECT_NE(again, top);
    EXPECT_EQ(store_->QueryValue(top, u"v", &v), RegResult::KeyDeleted);
    // NotFound here, against KeyDeleted on the line before: the new key is alive but inherited
    // none of the old key's values.
    EXPECT_EQ(store_->QueryValue(again, u"v", &v), RegResult::NotFound);

    // Hive roots stay.
    EXPECT_EQ(store_->DeleteKey(kMachine, true), RegResult::AccessDenied);
    EXPECT_EQ(store_->DeleteKey(CRegistryStore::HiveRoot(RegHive::Users), true),
              RegResult::AccessDenied);
}

TEST_F(RegistryStoreTest, DeletingADeepTreeAndClearingAKey) {
    std::u16string path = u"Deep";
    // Gives 201 levels counting Deep itself, well inside the limit of 512, so that removal has to
    // work through a long chain of parents.
    for (int i = 0; i < 200; ++i)
        path += u"\\k";
    RegKeyId leaf = Create(path);
    SetDword(leaf, u"v", 1);
    RegKeyId deep = 0;
    ASSERT_EQ(store_->OpenKey(kMachine, u"Deep", &deep), RegResult::Ok);
    Create(u"Side", deep);
    SetDword(deep, u"w", 2);

    // Has to remove the long chain, the sibling Side and the value w in one call, while `deep`
    // stays a usable id.
    ASSERT_EQ(store_->ClearKey(deep), RegResult::Ok);
    RegKeyInfo info;
    ASSERT_EQ(store_->QueryKey(deep, &info), RegResult::Ok);
    EXPECT_EQ(info.subKeys, 0u);
    EXPECT_EQ(info.values, 0u);
    RegValue v;
    // The leaf was 200 levels down; KeyDeleted shows that the far end of the chain went too, not
    // just the direct children.
    EXPECT_EQ(store_->QueryValue(leaf, u"v", &v), RegResult::KeyDeleted);
    // A delete without subkeys succeeds only on a key that has none, so this confirms the clearing
    // a second way.
    ASSERT_EQ(store_->DeleteKey(deep, false), RegResult::Ok);
}

TEST_F(RegistryStoreTest, MalformedNamesAreRefusedAndChangeNothing) {
    std::u16string longName(CRegistryStore::kMaxKeyNameLength + 1, u'x');
    std::u16string okName(CRegistryStore::kMaxKeyNameLength, u'x');
    // Joined from pieces because a literal with a zero inside, passed as a pointer, would end at
    // that zero and become plain "a".
    std::u16string withNul = std::u16string(u"a") + u'\0' + u"b";
    // Covers a leading separator, an empty component in the middle, a lone separator, two trailing
    // ones where one is tolerated, a component of 256 characters alone and behind a good one, and
    // an embedded zero.
    const std::u16string bad[] = {
        u"\\Leading", u"a\\\\b", u"\\", u"a\\\\", longName, u"a\\" + longName, withNul,
    };
    for (const auto& path : bad) {
        RegKeyId key = 0;
        bool created = false;
        EXPECT_EQ(store_->CreateKey(kMachine, path, true, u"", &key, &created),
                  RegResult::InvalidName);
        EXPECT_EQ(store_->OpenKey(kMachine, path, &key), RegResult::InvalidName);
    }
    // The paths that begin with a good component "a" matter here: with createParents set, the
    // whole path must be checked before the first key is made, or "a" would be left behind.
    EXPECT_TRUE(SubKeyNames(kMachine).empty());
    Create(okName);

    // Depth is bounded below a hive.
    std::u16string deep;
    // Builds 512 components and leaves one trailing separator, which is tolerated and does not
    // count as a component.
    for (size_t i = 0; i < CRegistryStore::kMaxKeyDepth; ++i)
        deep += u"d\\";
    RegKeyId key = 0;
    bool created = false;
    EXPECT_EQ(store_->CreateKey(kMachine, deep, true, u"", &key, &created), RegResult::Ok);
    // The path has one component, but its base already lies 512 below the hive, so this would be
    // level 513. The depth is counted from the hive, not from the base of the call. The base is
    // passed by value, so `key` can be the output as well.
    EXPECT_EQ(store_->CreateKey(key, u"one-too-many", true, u"", &key, &created),
              RegResult::InvalidName);

    // Value names and sizes.
    RegKeyId values = Create(u"Values");
    // Both start one past their limit: 16384 characters and 1048577 bytes.
    std::u16string longValue(CRegistryStore::kMaxValueNameLength + 1, u'v');
    std::vector<uint8_t> big(CRegistryStore::kMaxValueDataSize + 1);
    EXPECT_EQ(store_->SetValue(values, longValue, REG_BINARY, "x", 1), RegResult::InvalidName);
    EXPECT_EQ(store_->SetValue(values, withNul, REG_BINARY, "x", 1), RegResult::InvalidName);
    EXPECT_EQ(store_->SetValue(values, u"big", REG_BINARY, big.data(), big.size()),
              RegResult::InvalidParameter);
    EXPECT_EQ(store_->SetValue(values, u"null", REG_BINARY, nullptr, 4),
              RegResult::InvalidParameter);
    EXPECT_TRUE(ValueNames(values).empty());
    longValue.pop_back();
    // With one character and one byte taken off, name and data are exactly at their limits (16383
    // characters, 1048576 bytes), and both limits are inclusive.
    EXPECT_EQ(store_->SetValue(values, longValue, REG_BINARY, big.data(), big.size() - 1),
              RegResult::Ok);
}

TEST_F(RegistryStoreTest, CreateWithoutParentsNeedsTheParent) {
    RegKeyId key = 0;
    bool created = false;
    EXPECT_EQ(store_->CreateKey(kMachine, u"A\\B", false, u"", &key, &created),
              RegResult::NotFound);
    // The failed call must not have made A on its way to B.
    EXPECT_TRUE(SubKeyNames(kMachine).empty());
    ASSERT_EQ(store_->CreateKey(kMachine, u"A", false, u"", &key, &created), RegResult::Ok);
    EXPECT_TRUE(created);
    // The same call that failed above now works because A exists; the class goes to the key being
    // created, B.
    ASSERT_EQ(store_->CreateKey(kMachine, u"A\\B", false, u"Class", &key, &created), RegResult::Ok);
    EXPECT_TRUE(created);
    RegKeyInfo info;
    ASSERT_EQ(store_->QueryKey(key, &info), RegResult::Ok);
    EXPECT_EQ(info.name, u"B");
    EXPECT_EQ(info.className, u"Class");
}

TEST_F(RegistryStoreTest, KeyInformationCountsAndTimes) {
    int64_t now = 1000;
    // The clock reads the local variable by reference, so the test moves time by assigning to it.
    // Nothing may stamp a key through this store once the body has returned.
    store_->SetClock([&] { return now; });
    RegKeyId key = Create(u"Info");
    now = 2000;
    Create(u"Longest-name", key);
    Create(u"a", key);
    RegKeyInfo info;
    ASSERT_EQ(store_->QueryKey(key, &info), RegResult::Ok);
    EXPECT_EQ(info.lastWriteTime, 2000);  // a new subkey changes its parent
    now = 3000;
    SetDword(key, u"dw", 1);
    ASSERT_EQ(store_->SetValue(key, u"LongerValueName", REG_BINARY, "0123456789", 10),
              RegResult::Ok);
    ASSERT_EQ(store_->QueryKey(key, &info), RegResult::Ok);
    EXPECT_EQ(info.name, u"Info");
    EXPECT_EQ(info.subKeys, 2u);
    EXPECT_EQ(info.values, 2u);
    // "Longest-name" has 12 characters and "LongerValueName" 15; the largest data is the 10-byte
    // blob, against 4 for the DWORD. These maxima let a caller size its buffers before
    // enumerating.
    EXPECT_EQ(info.maxSubKeyNameLength, 12u);
    EXPECT_EQ(info.maxValueNameLength, 15u);
    EXPECT_EQ(info.maxValueDataSize, 10u);
    EXPECT_EQ(info.lastWriteTime, 3000);
    ASSERT_EQ(store_->EnumKey(key, 0, &info), RegResult::Ok);
    // "a" comes before "Longest-name" because A sorts before L once upper-cased; compared as
    // stored, L (004C) would come before a (0061).
    EXPECT_EQ(info.name, u"a");
    // The value writes at 3000 stamped the parent key and left its subkeys at the time they were
    // created.
    EXPECT_EQ(info.lastWriteTime, 2000);
}

TEST_F(RegistryStoreTest, TheRealClockStampsWindowsSystemTime) {
    RegKeyId key = Create(u"Clock");
    RegKeyInfo info;
    ASSERT_EQ(store_->QueryKey(key, &info), RegResult::Ok);
    // After 2020-01-01 in 100 ns units since 1601.
    EXPECT_GT(info.lastWriteTime, 132223104000000000LL);
}

// A child process writes and then dies without any clean-up; the value must be in the file.
TEST_F(RegistryStoreTest, AWriteSurvivesTheWriterBeingKilled) {
    // 0 stands for a plain _exit, which runs no destructors either, so in all three rounds the
    // child's connection is not closed by its own code.
    const int kinds[] = {0, SIGKILL, SIGABRT};
    for (int kind : kinds) {
        // Gives each round its own value name, so a value left by an earlier round cannot make a
        // later one pass: SIGKILL is 9 on Linux, which gives "Value9".
        std::u16string name = u"Value" + std::u16string(1, static_cast<char16_t>(u'0' + kind));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::shared_ptr<CRegistryStore> child;
            if (CRegistryStore::Open(path_, &child) != RegResult::Ok)
                _exit(10);
            RegKeyId key = 0;
            bool created = false;
            // The first round creates the key and later ones open it. The child reports by exit
            // code, since a gtest failure recorded in it would not reach the parent.
            if (child->CreateKey(kMachine, u"Crash\\Test", true, u"", &key, &created) !=
                RegResult::Ok)
                _exit(11);
            uint32_t v = 0xC0FFEE00u + static_cast<uint32_t>(kind);
            if (child->SetValue(key, name, REG_DWORD, &v, sizeof v) != RegResult::Ok)
                _exit(12);
            if (kind == 0)
                _exit(0);
            // Puts back the default action in case the child inherited a handler for SIGABRT; for
            // SIGKILL the call fails without effect.
            signal(kind, SIG_DFL);
            kill(getpid(), kind);
            // Reached only if the signal did not end the process; the parent then sees a normal
            // exit and its WIFSIGNALED check fails.
            _exit(13);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (kind == 0) {
            ASSERT_TRUE(WIFEXITED(status));
            ASSERT_EQ(WEXITSTATUS(status), 0);
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
        }
        // Read back both through the connection that stayed open and through a new one.
        std::shared_ptr<CRegistryStore> fresh;
        ASSERT_EQ(CRegistryStore::Open(path_, &fresh), RegResult::Ok);
        for (auto* s : {store_.get(), fresh.get()}) {
            RegKeyId key = 0;
            ASSERT_EQ(s->OpenKey(kMachine, u"crash\\test", &key), RegResult::Ok);
            RegValue v;
            ASSERT_EQ(s->QueryValue(key, name, &v), RegResult::Ok);
            uint32_t read = 0;
            ASSERT_EQ(v.data.size(), 4u);
            std::memcpy(&read, v.data.data(), 4);
            EXPECT_EQ(read, 0xC0FFEE00u + static_cast<uint32_t>(kind));
        }
    }
}

// A writer killed in the middle of a stream of writes (most likely inside a transaction) leaves
// every write it had finished, and a database that works on.
TEST_F(RegistryStoreTest, AWriterKilledMidStreamLosesNothingItFinished) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipeFds[0]);
        std::shared_ptr<CRegistryStore> child;
        if (CRegistryStore::Open(path_, &child) != RegResult::Ok)
            _exit(10);
        RegKeyId key = 0;
        bool created = false;
        if (child->CreateKey(kMachine, u"Stream", true, u"", &key, &created) != RegResult::Ok)
            _exit(11);
        // Has no end of its own: the child writes until the parent kills it or a step fails. Each
        // number goes into the pipe after SetValue has returned, so a number the parent has read
        // stands for a finished write.
        for (uint32_t i = 0;; ++i) {
            std::u16string name = u"v" + std::u16string(1, static_cast<char16_t>(0x4E00 + i));
            std::vector<uint8_t> data(4096, static_cast<uint8_t>(i));
            if (child->SetValue(key, name, REG_BINARY, data.data(), data.size()) != RegResult::Ok)
                _exit(12);
            // Tell the parent this write is finished.
            if (write(pipeFds[1], &i, sizeof i) != sizeof i)
                _exit(13);
        }
    }
    // The parent must give up its copy of the write end; otherwise a child that exits early would
    // leave the read below waiting instead of returning 0 and failing the test.
    close(pipeFds[1]);
    constexpr uint32_t kFinished = 25;
    uint32_t last = 0;
    // The child sends 0, 1, 2 and so on, so the loop makes 25 reads and stops when `last` is 24.
    while (last + 1 < kFinished)
        ASSERT_EQ(read(pipeFds[0], &last, sizeof last), (ssize_t)sizeof last);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(pipeFds[0]);

    std::shared_ptr<CRegistryStore> fresh;
    ASSERT_EQ(CRegistryStore::Open(path_, &fresh), RegResult::Ok);
    RegKeyId key = 0;
    ASSERT_EQ(fresh->OpenKey(kMachine, u"Stream", &key), RegResult::Ok);
    for (uint32_t i = 0; i < kFinished; ++i) {
        RegValue v;
        std::u16string name = u"v" + std::u16string(1, static_cast<char16_t>(0x4E00 + i));
        ASSERT_EQ(fresh->QueryValue(key, name, &v), RegResult::Ok) << i;
        EXPECT_EQ(v.data, std::vector<uint8_t>(4096, static_cast<uint8_t>(i)));
    }
    // Written through the connection that was open before the child was killed and counted through
    // the new one, so both still work.
    SetDword(key, u"after", 1);
    RegKeyInfo info;
    ASSERT_EQ(fresh->QueryKey(key, &info), RegResult::Ok);
    // At least 26: the 25 confirmed values and "after". The child may have finished more before
    // the signal reached it, so an exact count would not hold.
    EXPECT_GE(info.values, kFinished + 1);
}

TEST_F(RegistryStoreTest, TwoConnectionsSeeOneStore) {
    std::shared_ptr<CRegistryStore> other;
    ASSERT_EQ(CRegistryStore::Open(path_, &other), RegResult::Ok);
    RegKeyId key = Create(u"Shared");
    SetDword(key, u"v", 5);
    RegKeyId seen = 0;
    ASSERT_EQ(other->OpenKey(kMachine, u"SHARED", &seen), RegResult::Ok);
    // Ids belong to the database, not to a connection, so one found here can be used on the other.
    EXPECT_EQ(seen, key);
    RegValue v;
    ASSERT_EQ(other->QueryValue(seen, u"V", &v), RegResult::Ok);
    EXPECT_EQ(v.data[0], 5);
    ASSERT_EQ(other->DeleteKey(seen, true), RegResult::Ok);
    // The first connection must notice a delete made through the second, so it cannot answer from
    // key state remembered earlier.
    EXPECT_EQ(store_->QueryValue(key, u"v", &v), RegResult::KeyDeleted);
}

// Writers in threads and in another process, each on its own connection and sharing one, all
// land: the busy time-out makes them wait for each other instead of failing.
TEST_F(RegistryStoreTest, ConcurrentWritersFromThreadsAndProcesses) {
    constexpr int kWrites = 60;
    RegKeyId key = Create(u"Busy");
    // Forks before any thread starts, because the child gets only the calling thread and could
    // inherit locks that others held. The key already exists, so the child can use its id
    // directly.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::shared_ptr<CRegistryStore> child;
        if (CRegistryStore::Open(path_, &child) != RegResult::Ok)
            _exit(10);
        for (int i = 0; i < kWrites; ++i) {
            // Letter and digit make 60 distinct names: i = 59 gives 59 % 26 = 7 and 59 / 26 = 2,
            // so "pH2".
            std::u16string name = u"p" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                                  std::u16string(1, static_cast<char16_t>(u'0' + i / 26));
            uint32_t v = static_cast<uint32_t>(i);
            if (child->SetValue(key, name, REG_DWORD, &v, 4) != RegResult::Ok)
                _exit(11);
        }
        _exit(0);
    }
    std::shared_ptr<CRegistryStore> second;
    ASSERT_EQ(CRegistryStore::Open(path_, &second), RegResult::Ok);
    // The prefix and the dash keep the writers' names apart even ignoring case: "a-A0", "b-A0" and
    // "c-A0" beside the child's "pA0".
    auto writer = [&](CRegistryStore* s, char16_t prefix) {
        for (int i = 0; i < kWrites; ++i) {
            std::u16string name = std::u16string(1, prefix) + u"-" +
                                  std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                                  std::u16string(1, static_cast<char16_t>(u'0' + i / 26));
            uint32_t v = static_cast<uint32_t>(i);
            EXPECT_EQ(s->SetValue(key, name, REG_DWORD, &v, 4), RegResult::Ok);
        }
    };
    // Two threads share one connection and the third has its own, so both locking within a store
    // and waiting between connections are exercised, while the child process writes as well.
    std::thread a(writer, store_.get(), u'a');
    std::thread b(writer, store_.get(), u'b');
    std::thread c(writer, second.get(), u'c');
    a.join();
    b.join();
    c.join();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    RegKeyInfo info;
    ASSERT_EQ(store_->QueryKey(key, &info), RegResult::Ok);
    // Four writers with 60 distinct names each make 240 values; a lost write would lower the
    // count.
    EXPECT_EQ(info.values, 4u * kWrites);
}

TEST_F(RegistryStoreTest, AFileThatIsNotARegistryIsRefused) {
    std::string junk = root_ + "/junk.db";
    {
        // The inner block closes the stream, so the bytes are in the file before Open reads it.
        // They do not begin with the header of an SQLite database.
        std::ofstream out(junk, std::ios::binary);
        for (int i = 0; i < 4096; ++i)
            out.put(static_cast<char>(i * 7));
    }
    std::shared_ptr<CRegistryStore> store;
    EXPECT_EQ(CRegistryStore::Open(junk, &store), RegResult::IoError);
    // A failed open must not hand out a half-opened store.
    EXPECT_EQ(store, nullptr);
    EXPECT_EQ(CRegistryStore::Open(root_, &store), RegResult::IoError);  // a folder
}

TEST(RegistryDefaultStore, FollowsTheMachineRootUnlessOneIsInstalled) {
    ptest::ScratchFolder firstRoot("registry"), secondRoot("registry");
    const std::string first = firstRoot.Path(), second = secondRoot.Path();
    SetMachineRoot(first);
    SetRegistryStore(nullptr);
    auto store = GetRegistryStore();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->Path(), first + "/registry.db");
    // While the root stays the same, repeated calls share one store instead of opening a new one.
    EXPECT_EQ(GetRegistryStore(), store);

    SetMachineRoot(second);
    EXPECT_EQ(GetRegistryStore()->Path(), second + "/registry.db");

    std::shared_ptr<CRegistryStore> installed;
    ASSERT_EQ(CRegistryStore::Open(first + "/other.db", &installed), RegResult::Ok);
    SetRegistryStore(installed);
    // An installed store wins over the machine root, which still names the second folder.
    EXPECT_EQ(GetRegistryStore(), installed);
    // The installed store and the root are process-wide; both are cleared so that later tests in
    // this process do not start from this one's.
    SetRegistryStore(nullptr);
    SetMachineRoot("");
    store.reset();
    installed.reset();
}

// The registry holds every setting the machine stored: its root folder, the database and the
// database's log are the owner's alone, as the gateway's socket beside them is, and a root and a
// database that an earlier run left open to other users are closed to them.
TEST(RegistryDefaultStore, TheRegistryAndTheRootItLiesInAreTheOwnersAlone) {
    ptest::ScratchFolder scratch("registry-root");
    struct Case {
        const char* what;
        const char* root;
        mode_t rootMode;  // 0: no root yet
        mode_t fileMode;  // 0: no database yet
    };
    const Case cases[] = {
        {"a new root", "new", 0, 0},
        {"a new root in new folders", "a/b/root", 0, 0},
        {"a root and a database open to others", "open", 0755, 0644},
        {"a root open to others, no database yet", "open-empty", 0777, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = scratch.Host(c.root);
        if (c.rootMode != 0) {
            ASSERT_EQ(mkdir(root.c_str(), c.rootMode), 0);
            ASSERT_EQ(chmod(root.c_str(), c.rootMode), 0);  // whatever the umask
        }
        if (c.fileMode != 0) {
            std::shared_ptr<CRegistryStore> earlier;
            // Makes a real database first and widens its mode after closing it, which imitates
            // files left by an earlier run. The default store opened below has to narrow them
            // again.
            ASSERT_EQ(CRegistryStore::Open(root + "/registry.db", &earlier), RegResult::Ok);
            earlier.reset();
            ASSERT_EQ(chmod((root + "/registry.db").c_str(), c.fileMode), 0);
        }
        SetMachineRoot(root);
        SetRegistryStore(nullptr);
        auto store = GetRegistryStore();
        ASSERT_NE(store, nullptr);
        RegKeyId key = 0;
        bool created = false;
        ASSERT_EQ(store->CreateKey(kMachine, u"Software\\Tolvan", true, u"", &key, &created),
                  RegResult::Ok);
        const uint32_t value = 7;
        ASSERT_EQ(store->SetValue(key, u"Volume", REG_DWORD, &value, sizeof value), RegResult::Ok);
        // The log is checked while the store is still open and after a write: SQLite creates it
        // when needed and normally removes it when the last connection closes.
        for (const std::string& path : {root, root + "/registry.db", root + "/registry.db-wal"}) {
            struct stat info {};
            ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
            // Masks the bits for group and others: 0755 leaves 055 and fails, 0700 leaves 0 and
            // passes.
            EXPECT_EQ(info.st_mode & 077, 0u) << path << std::oct << " mode " << info.st_mode;
        }
        SetMachineRoot("");
        store.reset();
    }
}

// A disk that takes no more of the registry (here a size limit on the files the process writes,
// past which the system refuses a write as "File too large"): the write fails as an I/O error and
// changes nothing, what was written before stays, and the store keeps the system's reason for the
// first write that failed, which the default store gives with its file so that a program can say
// it where it ends. In a child process, which alone has the limit.
TEST(RegistryWriteFailure, AWriteTheDiskRefusesKeepsTheSystemsReason) {
    ptest::ScratchFolder scratch("registry-full");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default this signal ends the process; ignored, it lets the write return an error that
        // the store can report.
        signal(SIGXFSZ, SIG_IGN);
        SetMachineRoot(scratch.Path());
        SetRegistryStore(nullptr);
        std::shared_ptr<CRegistryStore> store = GetRegistryStore();
        RegKeyId key = 0;
        bool created = false;
        if (!store ||
            store->CreateKey(kMachine, u"Full", true, u"", &key, &created) != RegResult::Ok)
            _exit(10);
        if (!RegistryWriteFailure().empty() || !store->WriteFailure().empty())
            _exit(11);
        // Set after the store and its key exist, so that the set-up is not cut short. The hard
        // limit is lowered too, and an unprivileged process cannot raise it again, so this has to
        // happen in a child.
        const rlimit limit{256 * 1024, 256 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        const std::vector<uint8_t> data(64 * 1024, 7);
        RegResult result = RegResult::Ok;
        int written = 0;
        // The increment also runs after the write that failed, so `written` counts that attempt:
        // if the fourth write fails, it is 4 and the failed name is "vD". Four values of 64 KiB
        // already equal the 256 KiB limit, and 64 just bounds the loop.
        for (; written < 64 && result == RegResult::Ok; ++written)
            result = store->SetValue(key, u"v" + std::u16string(1, char16_t(u'A' + written)),
                                     REG_BINARY, data.data(), data.size());
        // At least 2 attempts means that one write succeeded before the failure, so there is an
        // earlier value to check.
        if (result != RegResult::IoError || written < 2)
            _exit(12);
        if (store->WriteFailure() != "File too large")
            _exit(13);
        if (RegistryWriteFailure() !=
            "cannot write " + scratch.Path() + "/registry.db (File too large)")
            _exit(14);
        RegValue first;
        if (store->QueryValue(key, u"vA", &first) != RegResult::Ok || first.data != data)
            _exit(15);
        RegValue failed;
        // NotFound, not IoError: reading still works after the failed write, and its transaction
        // left no partial value.
        if (store->QueryValue(key, u"v" + std::u16string(1, char16_t(u'A' + written - 1)),
                              &failed) != RegResult::NotFound)
            _exit(16);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no store, 11 a failure before any, 12 no write "
                                         "failed, 13 and 14 the reason, 15 and 16 the values";
}

}  // namespace
}  // namespace plat
