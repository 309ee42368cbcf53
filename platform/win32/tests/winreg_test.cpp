/*
 * Runs the registry API against a fresh database for each test: creating and opening keys, buffer
 * sizes, handle rights, enumeration, deletion, the predefined roots and a user without
 * administrator rights. The fixture puts its store behind the Reg functions and notes how many
 * keys are open. Tests build their data with the Create and Set helpers, which go through the same
 * API. TearDown compares the count again, so a test has to close every key it opens.
 */
#include "platform/win32/winreg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/common/utf.h"
#include "platform/registry/registry_store.h"
#include "platform/testing/scratch_root.h"

namespace {

// Each test runs on its own registry database in a temporary machine root.
class WinRegTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(plat::CRegistryStore::Open(root_.Host("registry.db"), &store_),
                  plat::RegResult::Ok);
        plat::SetRegistryStore(store_);
        // Taken as a baseline, so that keys already open before the test do not count as its
        // leaks.
        openBefore_ = plat::OpenRegistryKeyCount();
    }
    void TearDown() override {
        EXPECT_EQ(plat::OpenRegistryKeyCount(), openBefore_) << "a registry handle leaked";
        // The administrator switch is shared by the process. The plain-user test turns it off and
        // relies on this line to turn it back on.
        plat::SetRegistryAdministrator(true);
        plat::SetRegistryStore(nullptr);
        store_.reset();
    }

    // The caller owns the returned key and must close it. It uses EXPECT because gtest's ASSERT
    // macros return without a value and so work only in void functions; after a failure the test
    // goes on with whatever is in key.
    HKEY Create(HKEY base, const char16_t* path, REGSAM sam = KEY_ALL_ACCESS) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(base, path, 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        return key;
    }
    static void SetSz(HKEY key, const char16_t* name, std::u16string_view text) {
        // The size is in bytes, two for each character, and leaves out the terminator, so "abc" is
        // stored as 6 bytes.
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                                 static_cast<DWORD>(text.size() * 2)),
                  ERROR_SUCCESS);
    }
    static void SetDword(HKEY key, const char16_t* name, DWORD v) {
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
                  ERROR_SUCCESS);
    }

    // Declared before store_, so the folder is destroyed after the store whose database lies in
    // it.
    ptest::ScratchFolder root_{"winreg"};
    std::shared_ptr<plat::CRegistryStore> store_;
    size_t openBefore_ = 0;
};

TEST_F(WinRegTest, CreateMakesEveryLevelAndOpenIgnoresCase) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    const char16_t* path = u"Software\\Orvalu\\Tolvan Skarrow KD240 Control Panel\\Setting";
    // One call creates all missing levels of the path. The same call on an existing path only
    // opens the key, and the disposition tells the two apart.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, (DWORD)REG_CREATED_NEW_KEY);
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_READ, nullptr, &key,
                              &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, (DWORD)REG_OPENED_EXISTING_KEY);
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // A second close of the same handle must be noticed, not accepted silently.
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);

    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                            u"SOFTWARE\\orvalu\\TOLVAN SKARROW KD240 CONTROL PANEL\\setting", 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    // An empty or null subkey opens the key itself once more.
    HKEY parent = Create(HKEY_LOCAL_MACHINE, u"Software\\Orvalu");
    HKEY same = nullptr;
    ASSERT_EQ(RegOpenKeyExW(parent, nullptr, 0, KEY_READ, &same), ERROR_SUCCESS);
    // The second open gives a handle of its own, which needs its own close.
    EXPECT_NE(same, parent);
    RegCloseKey(same);
    ASSERT_EQ(RegOpenKeyExW(parent, u"", 0, KEY_READ, &same), ERROR_SUCCESS);
    RegCloseKey(same);
    RegCloseKey(parent);
}

TEST_F(WinRegTest, OpenAndCreateFailures) {
    // Also a single component far over the length limit, yet it expects ERROR_INVALID_PARAMETER
    // and not ERROR_BAD_PATHNAME, so the check of the whole path has to win over the check of one
    // name.
    std::u16string tooLong(40000, u'a');
    struct Case {
        HKEY base;
        std::u16string path;
        LONG open;
        LONG create;
    };
    // Only the first row differs between the two calls: opening a missing path fails, creating it
    // works. The name of 256 characters is one over the limit for a single component.
    const Case cases[] = {
        {HKEY_LOCAL_MACHINE, u"Missing\\Key", ERROR_FILE_NOT_FOUND, ERROR_SUCCESS},
        {HKEY_LOCAL_MACHINE, u"\\Leading", ERROR_BAD_PATHNAME, ERROR_BAD_PATHNAME},
        {HKEY_LOCAL_MACHINE, u"Double\\\\Separator", ERROR_BAD_PATHNAME, ERROR_BAD_PATHNAME},
        {HKEY_LOCAL_MACHINE, std::u16string(256, u'n'), ERROR_BAD_PATHNAME, ERROR_BAD_PATHNAME},
        {HKEY_LOCAL_MACHINE, tooLong, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {reinterpret_cast<HKEY>(0x1234), u"Any", ERROR_INVALID_HANDLE, ERROR_INVALID_HANDLE},
        {nullptr, u"Any", ERROR_INVALID_HANDLE, ERROR_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        // Starts out non-null, so that a failed open has to clear it to pass the check below. The
        // open also has to come before the create, which would make the missing path exist.
        HKEY key = reinterpret_cast<HKEY>(1);
        EXPECT_EQ(RegOpenKeyExW(c.base, c.path.c_str(), 0, KEY_READ, &key), c.open)
            << plat::U8(c.path.substr(0, 40));
        if (c.open != ERROR_SUCCESS) {
            EXPECT_EQ(key, nullptr);
        }
        if (key)
            RegCloseKey(key);
        key = reinterpret_cast<HKEY>(1);
        EXPECT_EQ(RegCreateKeyExW(c.base, c.path.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &key,
                                  nullptr),
                  c.create)
            << plat::U8(c.path.substr(0, 40));
        if (key)
            RegCloseKey(key);
    }
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"x", 0, KEY_READ, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, nullptr, 0, nullptr, 0, KEY_READ, nullptr, &key,
                              nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Volatile", 0, nullptr, REG_OPTION_VOLATILE,
                              KEY_READ, nullptr, &key, nullptr),
              ERROR_INVALID_PARAMETER);
    // A refused create must leave no key behind.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Volatile", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
}

TEST_F(WinRegTest, QueryValueBufferRules) {
    HKEY key = Create(HKEY_LOCAL_MACHINE, u"Software\\Q");
    SetSz(key, u"Skin", u"Tolvan2");  // 14 bytes, no terminator, as the panel writes it
    SetDword(key, u"SystemTray", 1);

    // One query and its expected outcome. sizeAfter is the full size of the value, both on success
    // and when the buffer is too small, so a caller can retry with it.
    struct Case {
        const char16_t* name;
        bool passData;
        DWORD capacity;
        LONG result;
        DWORD sizeAfter;
        DWORD type;
        bool copied;
    };
    // Seven characters of two bytes make the 14. A missing value leaves size and type as they
    // were, hence 100 and 0xEEEE in the last row.
    const Case cases[] = {
        {u"Skin", false, 0, ERROR_SUCCESS, 14, REG_SZ, false},    // size query
        {u"Skin", true, 100, ERROR_SUCCESS, 14, REG_SZ, true},    // room to spare
        {u"Skin", true, 14, ERROR_SUCCESS, 14, REG_SZ, true},     // exact
        {u"Skin", true, 13, ERROR_MORE_DATA, 14, REG_SZ, false},  // one byte short
        {u"SKIN", true, 0, ERROR_MORE_DATA, 14, REG_SZ, false},   // case ignored
        {u"SystemTray", true, 4, ERROR_SUCCESS, 4, REG_DWORD, true},
        {u"SystemTray", true, 2, ERROR_MORE_DATA, 4, REG_DWORD, false},
        {u"Missing", true, 100, ERROR_FILE_NOT_FOUND, 100, 0xEEEE, false},
    };
    for (const auto& c : cases) {
        // The filler byte shows what was written. Neither value begins with 0xAB, so a changed
        // first byte means a copy, and the byte just after the value must still be filler.
        std::vector<BYTE> buffer(128, 0xAB);
        DWORD size = c.capacity;
        DWORD type = 0xEEEE;
        EXPECT_EQ(RegQueryValueExW(key, c.name, nullptr, &type,
                                   c.passData ? buffer.data() : nullptr, &size),
                  c.result)
            << plat::U8(c.name) << " " << c.capacity;
        EXPECT_EQ(size, c.sizeAfter) << plat::U8(c.name) << " " << c.capacity;
        EXPECT_EQ(type, c.type) << plat::U8(c.name);
        EXPECT_EQ(buffer[0] != 0xAB, c.copied) << plat::U8(c.name) << " " << c.capacity;
        if (c.copied) {
            EXPECT_EQ(buffer[c.sizeAfter], 0xAB) << "wrote past the value";
        }
    }
    BYTE b[4];
    // A buffer without a size is refused, as its capacity is unknown. With both left out the call
    // just tells whether the value exists.
    EXPECT_EQ(RegQueryValueExW(key, u"Skin", nullptr, nullptr, b, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueExW(key, u"Skin", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);

    // The default value has the empty (or null) name.
    SetSz(key, nullptr, u"d");
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 2u);
    RegCloseKey(key);
}

TEST_F(WinRegTest, HandleRightsAreChecked) {
    HKEY made = Create(HKEY_LOCAL_MACHINE, u"Software\\Rights");
    SetDword(made, u"v", 1);
    RegCloseKey(made);
    // Expected results for one handle opened with the given rights. The key has no subkeys, so a
    // permitted enumeration ends with ERROR_NO_MORE_ITEMS while a forbidden one gives
    // ERROR_ACCESS_DENIED.
    struct Case {
        REGSAM sam;
        LONG query;
        LONG set;
        LONG enumKeys;
    };
    // KEY_QUERY_VALUE is only a part of KEY_READ, which is why it may read values but not list
    // subkeys. GENERIC_READ has to behave like KEY_READ, and MAXIMUM_ALLOWED like full access
    // here.
    const Case cases[] = {
        {KEY_READ, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_NO_MORE_ITEMS},
        {KEY_WRITE, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_ACCESS_DENIED},
        {KEY_QUERY_VALUE, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {KEY_ALL_ACCESS, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_NO_MORE_ITEMS},
        {GENERIC_READ, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_NO_MORE_ITEMS},
        {MAXIMUM_ALLOWED, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_NO_MORE_ITEMS},
    };
    for (const auto& c : cases) {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Rights", 0, c.sam, &key),
                  ERROR_SUCCESS);
        DWORD v = 0;
        DWORD size = 4;
        EXPECT_EQ(RegQueryValueExW(key, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
                  c.query)
            << std::hex << c.sam;
        EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), c.set)
            << std::hex << c.sam;
        char16_t name[32];
        DWORD chars = 32;
        EXPECT_EQ(RegEnumKeyExW(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr),
                  c.enumKeys)
            << std::hex << c.sam;
        RegCloseKey(key);
    }
}

TEST_F(WinRegTest, EnumeratesKeysAndValues) {
    HKEY key = Create(HKEY_CURRENT_USER, u"Software\\Enum");
    // Created out of order on purpose: keys come back sorted without regard to case, so alpha
    // precedes Mike, although by code units it would come last. Values, in contrast, keep the
    // order in which they were first written.
    for (auto name : {u"Zulu", u"alpha", u"Mike"})
        RegCloseKey(Create(key, name));
    SetDword(key, u"second", 2);
    SetSz(key, u"First-written-last", u"abc");
    SetDword(key, u"SECOND", 3);  // rewrite keeps its place and spelling

    std::vector<std::u16string> keys;
    for (DWORD i = 0;; ++i) {
        char16_t name[16];
        // Goes in as the capacity with the terminator and comes out as the length without it, so
        // it is set afresh on each pass.
        DWORD chars = 16;
        FILETIME written{};
        LONG r = RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, &written);
        if (r == ERROR_NO_MORE_ITEMS)
            break;
        ASSERT_EQ(r, ERROR_SUCCESS);
        EXPECT_EQ(chars, plat::WideLength(name));
        // A FILETIME counts 100 ns steps from 1601, so the high half of any present-day time is
        // non-zero.
        EXPECT_NE(written.dwHighDateTime, 0u);
        keys.emplace_back(name, chars);
    }
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"alpha", u"Mike", u"Zulu"}));
    char16_t small[4];
    DWORD chars = 4;  // "alpha" needs 6 with its terminator
    EXPECT_EQ(RegEnumKeyExW(key, 0, small, &chars, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);

    struct Expected {
        std::u16string name;
        DWORD type;
        DWORD size;
    };
    // Two values and not three, because writing "SECOND" updated "second".
    const Expected values[] = {{u"second", REG_DWORD, 4}, {u"First-written-last", REG_SZ, 6}};
    for (DWORD i = 0; i < 2; ++i) {
        char16_t name[32];
        DWORD nameChars = 32;
        DWORD type = 0;
        BYTE data[16];
        DWORD size = sizeof data;
        ASSERT_EQ(RegEnumValueW(key, i, name, &nameChars, nullptr, &type, data, &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(std::u16string(name, nameChars), values[i].name);
        EXPECT_EQ(type, values[i].type);
        EXPECT_EQ(size, values[i].size);
    }
    char16_t name[32];
    DWORD nameChars = 32;
    // One byte is too little for the string, so the call fails and reports the 6 bytes needed.
    DWORD size = 1;
    BYTE data[1];
    EXPECT_EQ(RegEnumValueW(key, 1, name, &nameChars, nullptr, nullptr, data, &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 6u);
    // The previous call used this as an in and out parameter, so the capacity is restored.
    nameChars = 32;
    EXPECT_EQ(RegEnumValueW(key, 2, name, &nameChars, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);

    DWORD subKeys = 0, maxSubKey = 0, valuesCount = 0, maxValueName = 0, maxValue = 0;
    FILETIME written{};
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr,
                               &valuesCount, &maxValueName, &maxValue, nullptr, &written),
              ERROR_SUCCESS);
    // The longest subkey name is "alpha" with 5 characters and the longest value name
    // "First-written-last" with 18, both without a terminator. The largest data is the 6 bytes of
    // "abc".
    EXPECT_EQ(subKeys, 3u);
    EXPECT_EQ(maxSubKey, 5u);
    EXPECT_EQ(valuesCount, 2u);
    EXPECT_EQ(maxValueName, 18u);
    EXPECT_EQ(maxValue, 6u);
    RegCloseKey(key);
}

TEST_F(WinRegTest, DeletingKeysValuesAndTrees) {
    HKEY top = Create(HKEY_LOCAL_MACHINE, u"Software\\Del");
    // Gives A a subkey, so that the plain delete below is refused and only the tree delete can
    // remove it.
    RegCloseKey(Create(top, u"A\\B"));
    RegCloseKey(Create(top, u"Leaf"));
    // Kept open on purpose while its key is deleted, to see later what a stale handle reports.
    HKEY c = Create(top, u"C");
    SetDword(c, u"v", 1);
    SetDword(top, u"v", 1);

    EXPECT_EQ(RegDeleteKeyW(top, u"A"), ERROR_ACCESS_DENIED);  // has a subkey
    EXPECT_EQ(RegDeleteKeyW(top, u"leaf"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(top, u"leaf"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(top, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegDeleteTreeW(top, u"a"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTreeW(top, u"a"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(top, u"V"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(top, u"v"), ERROR_FILE_NOT_FOUND);

    // The key's contents go, the key stays; handles below it now see a deleted key.
    SetDword(top, u"w", 1);
    EXPECT_EQ(RegDeleteTreeW(top, nullptr), ERROR_SUCCESS);
    // Preset to 9 so that the zeros checked below must come from the call.
    DWORD subKeys = 9, values = 9;
    ASSERT_EQ(RegQueryInfoKeyW(top, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 0u);
    EXPECT_EQ(values, 0u);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(c, u"v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    RegCloseKey(c);
    RegCloseKey(top);
    // Works because emptying the tree left the key itself in place, now without subkeys.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Del"), ERROR_SUCCESS);
}

TEST_F(WinRegTest, PredefinedKeys) {
    HKEY user = Create(HKEY_CURRENT_USER, u"Software\\Mine");
    SetDword(user, u"v", 7);
    RegCloseKey(user);
    // The current user's root is a view of the subkey of HKEY_USERS named by the user's SID, so a
    // value written through one is read through the other.
    std::u16string underUsers = std::u16string(plat::kCurrentUserSid) + u"\\Software\\Mine";
    HKEY viaUsers = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, underUsers.c_str(), 0, KEY_READ, &viaUsers), ERROR_SUCCESS);
    DWORD v = 0, size = 4;
    EXPECT_EQ(
        RegQueryValueExW(viaUsers, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
        ERROR_SUCCESS);
    EXPECT_EQ(v, 7u);
    RegCloseKey(viaUsers);

    // Likewise HKEY_CLASSES_ROOT leads to Software\Classes in the machine hive, so a key made here
    // is found there.
    HKEY cls = Create(HKEY_CLASSES_ROOT, u".zml");
    RegCloseKey(cls);
    HKEY viaMachine = nullptr;
    EXPECT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\.ZML", 0, KEY_READ, &viaMachine),
        ERROR_SUCCESS);
    RegCloseKey(viaMachine);

    // Closing a predefined root is accepted, unlike closing an ordinary handle twice. An empty
    // subkey names the root itself, which cannot be deleted.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED);
}

TEST_F(WinRegTest, APlainUserCanOnlyReadTheMachineHive) {
    // Prepared while still administrator, since the machine hive refuses writes after the switch
    // below.
    HKEY made = Create(HKEY_LOCAL_MACHINE, u"Software\\Orvalu");
    SetDword(made, u"v", 1);
    RegCloseKey(made);
    plat::SetRegistryAdministrator(false);

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Orvalu", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>("1234"), 4),
              ERROR_ACCESS_DENIED);
    RegCloseKey(key);
    // The rights are granted or refused as a whole: asking for write along with read fails instead
    // of giving a handle that can only read.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Orvalu", 0,
                            KEY_READ | KEY_WRITE | KEY_CREATE_SUB_KEY, &key),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Orvalu\\New", 0, nullptr, 0, KEY_READ,
                              nullptr, &key, nullptr),
              ERROR_ACCESS_DENIED);
    DWORD disposition = 0;
    // Creating a key that already exists only opens it, so read access is enough here.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Orvalu", 0, nullptr, 0, KEY_READ,
                              nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, (DWORD)REG_OPENED_EXISTING_KEY);
    RegCloseKey(key);
    // The predefined root handle is no way around the restriction: a write straight to it is
    // refused as well.
    EXPECT_EQ(RegSetValueExW(HKEY_LOCAL_MACHINE, u"v", 0, REG_BINARY, nullptr, 0),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Orvalu"), ERROR_ACCESS_DENIED);
    // The user's own hive stays writable.
    HKEY user = Create(HKEY_CURRENT_USER, u"Software\\Orvalu");
    SetDword(user, u"v", 1);
    RegCloseKey(user);
}

}  // namespace
