/*
 * Checks how driver settings are read from and written to the registry, below a Settings key under
 * the driver's own key. One function serves reads and writes, chosen by a mode argument, and a
 * second one builds the value name from a base name and an instance number before doing the same
 * work. The tests write through these functions and then look at the result by reading it back, by
 * listing the driver key's values or by probing for keys. A refused or failed access leaves the
 * caller's buffer, and so its default, as it was.
 */
#include "driver/device/settings_store.h"

#include <gtest/gtest.h>

#include <cstring>

#include "driver/device/tests/device_fixture.h"
#include "platform/registry/registry_defs.h"

namespace {

class SettingsStore : public dtest::DeviceTest {
protected:
    // Looks for a key, not a value, so it also finds keys that were created but hold nothing.
    bool KeyExists(const std::u16string& below) {
        plat::RegKeyId key;
        return plat::GetRegistryStore()->OpenKey(
                   plat::CRegistryStore::HiveRoot(plat::RegHive::Machine),
                   std::u16string(dtest::kDriverKey) + u"\\" + below, &key) == plat::RegResult::Ok;
    }
    // The cast is needed because the buffer parameter serves both directions; in write mode the
    // bytes are the input.
    NTSTATUS Write(PCWSTR name, const std::vector<UCHAR>& bytes, PCWSTR subkey = nullptr) {
        return AccessSettingsValue(fdo_, kSettingsWrite, subkey, name, REG_BINARY,
                                   const_cast<UCHAR*>(bytes.data()),
                                   static_cast<ULONG>(bytes.size()));
    }
};

TEST_F(SettingsStore, ReadsCopyWhatFitsAndKeepTheDefaultOtherwise) {
    struct Case {
        const char* what;
        std::vector<UCHAR> stored;  // empty: no value
        NTSTATUS status;
        std::vector<UCHAR> after;  // the caller's 4-byte buffer, which held DD CC BB AA
    };
    // Eight bytes and a hundred bytes are both too long for the 4-byte buffer but fail with
    // different statuses, so a caller should test for success and not for one particular error.
    const Case cases[] = {
        {"same size", {1, 2, 3, 4}, STATUS_SUCCESS, {1, 2, 3, 4}},
        {"a shorter value overwrites only its own length",
         {1, 2},
         STATUS_SUCCESS,
         {1, 2, 0xBB, 0xAA}},
        {"a longer value is refused",
         {1, 2, 3, 4, 5, 6, 7, 8},
         STATUS_UNSUCCESSFUL,
         {0xDD, 0xCC, 0xBB, 0xAA}},
        {"far longer than the block",
         std::vector<UCHAR>(100, 9),
         STATUS_BUFFER_OVERFLOW,
         {0xDD, 0xCC, 0xBB, 0xAA}},
        {"missing", {}, STATUS_OBJECT_NAME_NOT_FOUND, {0xDD, 0xCC, 0xBB, 0xAA}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Gives each case its own value, ValueA to ValueE, so the missing case cannot find what an
        // earlier one stored.
        std::u16string name = u"Value" + std::u16string(1, static_cast<char16_t>(u'A' + n++));
        if (!c.stored.empty()) {
            ASSERT_EQ(Write(name.c_str(), c.stored), STATUS_SUCCESS) << c.what;
        }
        UCHAR buffer[4] = {0xDD, 0xCC, 0xBB, 0xAA};
        EXPECT_EQ(
            AccessSettingsValue(fdo_, kSettingsRead, nullptr, name.c_str(), REG_BINARY, buffer, 4),
            c.status)
            << c.what;
        EXPECT_EQ(std::vector<UCHAR>(buffer, buffer + 4), c.after) << c.what;
    }
}

TEST_F(SettingsStore, ValuesRoundTripPerEndpointInstance) {
    struct Endpoint {
        LONG instance;  // kind << 8 | index
        const char16_t* storedAs;
        ULONG value;
    };
    // The number in the name is the instance in decimal: 0x0203 is 2 * 256 + 3 = 515, and 0x1200
    // is 18 * 256 = 4608.
    const Endpoint endpoints[] = {
        {0x0100, u"CurrentFormat256", 11}, {0x0101, u"CurrentFormat257", 22},
        {0x0203, u"CurrentFormat515", 33}, {0x1200, u"CurrentFormat4608", 44},
        {0, u"CurrentFormat0", 55},
    };
    for (const auto& e : endpoints) {
        ULONG value = e.value;
        EXPECT_EQ(AccessIndexedSettingsValue(fdo_, kSettingsWrite, &value, 4, u"CurrentFormat",
                                             e.instance),
                  STATUS_SUCCESS);
    }
    Restart();  // values survive a restart of the machine
    for (const auto& e : endpoints) {
        ULONG value = 0;
        EXPECT_EQ(AccessIndexedSettingsValue(fdo_, kSettingsRead, &value, 4, u"CurrentFormat",
                                             e.instance),
                  STATUS_SUCCESS);
        EXPECT_EQ(value, e.value) << e.instance;
        // Reads once more under the full name, which shows that the indexed form is only a way of
        // naming the same value.
        value = 0;
        EXPECT_EQ(
            AccessSettingsValue(fdo_, kSettingsRead, nullptr, e.storedAs, REG_BINARY, &value, 4),
            STATUS_SUCCESS);
        EXPECT_EQ(value, e.value);
    }
    auto values = DriverKeyValues();
    EXPECT_EQ(values[u"Settings\\CurrentFormat515"].first, static_cast<ULONG>(REG_BINARY));
}

TEST_F(SettingsStore, KeysAreCreatedByTheFirstWriteOnly) {
    ULONG value = 7;
    // Refused types touch nothing.
    for (ULONG type : {0u, 2u, 5u, 7u}) {
        EXPECT_EQ(AccessSettingsValue(fdo_, kSettingsWrite, nullptr, u"X", type, &value, 4),
                  STATUS_UNSUCCESSFUL);
        EXPECT_EQ(AccessSettingsValue(fdo_, kSettingsRead, nullptr, u"X", type, &value, 4),
                  STATUS_UNSUCCESSFUL);
    }
    // The type is checked before the keys are opened, so even the refused writes created no key.
    EXPECT_FALSE(KeyExists(u"Settings"));
    // Ten bytes are the five characters of the text without a terminator.
    EXPECT_EQ(AccessSettingsValue(fdo_, kSettingsWrite, u"Mixer", u"Label", REG_SZ,
                                  const_cast<char16_t*>(u"Front"), 10),
              STATUS_SUCCESS);
    EXPECT_TRUE(KeyExists(u"Settings\\Mixer"));
    // The stored type is not compared on read.
    WCHAR text[8] = {};
    // Key and value names match without regard to case. The zeroed array supplies the terminator
    // that was not stored.
    EXPECT_EQ(AccessSettingsValue(fdo_, kSettingsRead, u"mixer", u"LABEL", REG_BINARY, text,
                                  sizeof(text)),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"Front");
    // Another mode opens the keys and does nothing else.
    EXPECT_EQ(AccessSettingsValue(fdo_, 3, u"Other", u"Y", REG_DWORD, &value, 4), STATUS_SUCCESS);
    EXPECT_TRUE(KeyExists(u"Settings\\Other"));
    EXPECT_EQ(DriverKeyValues().count(u"Settings\\Other\\Y"), 0u);
}

TEST_F(SettingsStore, AnIndexedNameTooLongIsRefusedNotCut) {
    ULONG value = 1;
    // 45 characters and four digits make 49, which is accepted; a fifth digit makes 50, which is
    // refused.
    std::u16string name(45, u'N');
    EXPECT_EQ(AccessIndexedSettingsValue(fdo_, kSettingsWrite, &value, 4, name.c_str(), 1234),
              STATUS_SUCCESS);
    EXPECT_NE(AccessIndexedSettingsValue(fdo_, kSettingsWrite, &value, 4, name.c_str(), 12345),
              STATUS_SUCCESS);
    auto values = DriverKeyValues();
    // Only the first write left a value, so the longer name was not stored in a shortened form
    // either.
    EXPECT_EQ(values.size(), 1u);
    EXPECT_EQ(values.count(u"Settings\\" + name + u"1234"), 1u);
}

}  // namespace
