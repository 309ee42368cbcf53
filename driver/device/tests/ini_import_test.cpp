/*
 * Runs ImportIniSettings from end to end: the tests write INI files into the system folder, run
 * the import on the fixture's device object and read the result back from the registry, below
 * Settings in the driver key. The stored IniVersion decides whether a file is imported at all, so
 * a test that wants a second import has to raise the file's version or clear the key first.
 * Registry state carries over from one import to the next within a test, and several tests depend
 * on that order. Parsing details are left to the reader's own tests; here it counts what is stored
 * and what stays untouched.
 */
#include "driver/device/ini_import.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "driver/device/settings_store.h"
#include "driver/device/tests/device_fixture.h"
#include "platform/registry/registry_defs.h"

namespace {

using Values = std::map<std::u16string, std::pair<ULONG, std::vector<uint8_t>>>;

// Builds a file the import accepts. The [ORVALU] line maps the test device's hardware id to the
// section name Headset, so entries in body must stand under [Headset] or [Headset:subkey] to be
// stored. Cases that need another section name or lack a header spell out the whole file instead.
std::string File(ULONG version, const std::string& body) {
    return "[VERSION]\r\nVer = " + std::to_string(version) +
           "\r\n[ORVALU]\r\nUSB\\VID_3C77&PID_0240&REV_0100&MI_00 = Headset\r\n" + body;
}

// The form in which a decimal number is stored: four bytes, lowest first, so 10 becomes 0A 00 00
// 00. A two-digit hex token such as 0x02 is stored as a single byte and does not equal this.
std::vector<uint8_t> Le32(ULONG v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

class IniImport : public dtest::DeviceTest {
protected:
    ULONG StoredVersion() {
        ULONG version = 0;
        AccessSettingsValue(fdo_, kSettingsRead, nullptr, u"IniVersion", REG_BINARY, &version, 4);
        return version;
    }
    // A missing setting gives an empty vector, which cannot equal the four bytes of Le32. A
    // comparison with Le32(0) therefore also proves that the value exists.
    std::vector<uint8_t> Setting(const std::u16string& name) {
        auto values = DriverKeyValues();
        auto it = values.find(u"Settings\\" + name);
        return it == values.end() ? std::vector<uint8_t>() : it->second.second;
    }
};

TEST_F(IniImport, ANewerFileIsImportedOnceAndAnOlderOneNot) {
    struct Step {
        ULONG fileVersion;
        ULONG gain;           // what the file says
        ULONG storedVersion;  // after the import
        ULONG storedGain;
    };
    // The steps share one registry, so their order matters: the last file, version 2, is measured
    // against the 4 that the third step stored.
    const Step steps[] = {
        {3, 10, 3, 10},  // first import
        {3, 20, 3, 10},  // same version: nothing is read
        {4, 30, 4, 30},  // newer: imported again, overwriting
        {2, 40, 4, 30},  // older: ignored
    };
    for (const auto& s : steps) {
        WriteSystemFile("TOLVANMZ4.INI",
                        File(s.fileVersion, "[Headset]\r\nGain = " + std::to_string(s.gain) +
                                                "\r\n[Headset:Mixer]\r\nLabel = Front\r\n"));
        Restart();
        ImportIniSettings(fdo_);
        EXPECT_EQ(StoredVersion(), s.storedVersion) << s.fileVersion;
        EXPECT_EQ(Setting(u"Gain"), Le32(s.storedGain)) << s.fileVersion;
    }
    auto values = DriverKeyValues();
    EXPECT_EQ(values[u"Settings\\Mixer\\Label"].first, static_cast<ULONG>(REG_SZ));
    // "Front" is five UTF-16 characters of two bytes each; the string is stored without a
    // terminator.
    EXPECT_EQ(values[u"Settings\\Mixer\\Label"].second.size(), 10u);
    EXPECT_EQ(values[u"Settings\\IniVersion"].first, static_cast<ULONG>(REG_BINARY));
}

TEST_F(IniImport, NothingIsImportedWithoutTheDevicesLineOrTheFile) {
    struct Case {
        const char* what;
        std::string file;  // empty: no file
    };
    // The third file has a matching device line and a usable section. Only its missing version,
    // which the reader reports as 0, keeps it from being imported.
    const Case cases[] = {
        {"no file", ""},
        {"no [ORVALU] line for the device",
         "[VERSION]\r\nVer = 5\r\n[ORVALU]\r\nUSB\\VID_9999&PID_0001 = "
         "Headset\r\n[Headset]\r\nGain = 1\r\n"},
        {"no version",
         "[ORVALU]\r\nUSB\\VID_3C77&PID_0240&REV_0100&MI_00 = Headset\r\n[Headset]\r\nGain = "
         "1\r\n"},
    };
    for (const auto& c : cases) {
        // Removed first, so that a case with an empty file string runs with no file at all and not
        // with the one of an earlier case.
        std::filesystem::remove(std::filesystem::path(plat::SystemRootHostPath()) /
                                "TOLVANMZ4.INI");
        if (!c.file.empty())
            WriteSystemFile("TOLVANMZ4.INI", c.file);
        ImportIniSettings(fdo_);
        EXPECT_TRUE(DriverKeyValues().empty()) << c.what;
    }
}

TEST_F(IniImport, MalformedFilesAreRefusedAndChangeNothing) {
    // What an earlier import left: the malformed file must not touch it.
    WriteSystemFile("TOLVANMZ4.INI", File(1, "[Headset]\r\nGain = 1\r\nMode = 0x02\r\n"));
    ImportIniSettings(fdo_);
    const Values before = DriverKeyValues();
    // Gain, Mode and IniVersion.
    ASSERT_EQ(before.size(), 3u);
    struct Case {
        const char* what;
        std::string file;
    };
    // These files carry version 2 against the stored 1, so the version check alone would not stop
    // them. Each also holds a valid Gain = 2: where it comes before the malformed part, an import
    // that wrote while still reading would change Gain from 1 to 2 and fail the comparison. The
    // long version token is numerically 2, so it is its length that gets it refused.
    const Case cases[] = {
        {"truncated in a header", File(2, "[Headset]\r\nGain = 2\r\n[Headset:Mix")},
        {"a token longer than 79 characters",
         File(2, "[Headset]\r\nGain = 2\r\nName = " + std::string(80, 'n') + "\r\n")},
        {"a value name longer than 255 characters",
         File(2, "[Headset]\r\nGain = 2\r\n" + std::string(300, 'N') + " = 1\r\n")},
        {"a section name longer than 49 characters",
         "[VERSION]\r\nVer = 2\r\n[ORVALU]\r\nUSB\\VID_3C77&PID_0240&REV_0100&MI_00 = " +
             std::string(60, 'S') + "\r\n[" + std::string(60, 'S') + "]\r\nGain = 2\r\n"},
        {"a subkey longer than 80 characters",
         File(2, "[Headset]\r\nGain = 2\r\n[Headset:" + std::string(81, 'k') + "]\r\nA = 1\r\n")},
        {"a number that is not one", File(2, "[Headset]\r\nGain = 2\r\nMode = 0x0G\r\n")},
        {"a number past 32 bits", File(2, "[Headset]\r\nGain = 2\r\nMode = 4294967296\r\n")},
        {"a version token longer than 23 characters",
         "[VERSION]\r\nVer = 000000000000000000000002\r\n[ORVALU]\r\n"
         "USB\\VID_3C77&PID_0240&REV_0100&MI_00 = Headset\r\n[Headset]\r\nGain = 2\r\n"},
        {"a module name that climbs out of the system folder",
         File(2, "[Headset]\r\nGain = 2\r\nModuleName = ..\\..\\Users\\Public\\EVIL.INI\r\n")},
        {"a module name with a drive",
         File(2, "[Headset]\r\nGain = 2\r\nModuleName = C:EVIL.INI\r\n")},
        {"a module name of \"..\"", File(2, "[Headset]\r\nGain = 2\r\nModuleName = ..\r\n")},
    };
    for (const auto& c : cases) {
        WriteSystemFile("TOLVANMZ4.INI", c.file);
        ImportIniSettings(fdo_);
        // The comparison includes IniVersion. A refused file must not advance it, or a corrected
        // file with the same version would be ignored.
        EXPECT_EQ(DriverKeyValues(), before) << c.what;
    }
}

TEST_F(IniImport, TheModuleNameSettingPointsAtAnotherFileInTheSystemFolderOnly) {
    WriteSystemFile("TOLVANMZ4.INI",
                    File(1, "[Headset]\r\nModuleName = OTHER.INI\r\nGain = 1\r\n"));
    WriteSystemFile("OTHER.INI", File(2, "[Headset]\r\nGain = 2\r\n"));
    ImportIniSettings(fdo_);
    // No ModuleName was stored when this import began, so it read TOLVANMZ4.INI. The name it
    // stored takes effect with the next import.
    EXPECT_EQ(Setting(u"Gain"), Le32(1));
    // The stored name carries no terminator; the next import still opens OTHER.INI.
    ImportIniSettings(fdo_);
    EXPECT_EQ(Setting(u"Gain"), Le32(2));
    EXPECT_EQ(StoredVersion(), 2u);

    // A name put into the store by other means is checked as well.
    machineRoot_.WriteBytes("C/Users/EVIL.INI", File(9, "[Headset]\r\nGain = 9\r\n"));
    // EVIL.INI has version 9 against the stored 2, so a name that led to it would change both Gain
    // and IniVersion.
    for (const char16_t* name : {u"..\\..\\Users\\EVIL.INI", u"..", u"\\EVIL.INI", u"A/B.INI"}) {
        std::u16string text(name);
        // The length counts the terminator here, so ".." is written as (2 + 1) * 2 = 6 bytes,
        // unlike a name stored by the import.
        ASSERT_EQ(AccessSettingsValue(fdo_, kSettingsWrite, nullptr, u"ModuleName", REG_SZ,
                                      text.data(), static_cast<ULONG>((text.size() + 1) * 2)),
                  STATUS_SUCCESS);
        // Taken after the write, so it already holds the bad ModuleName and only changes made by
        // the import can show up.
        const Values before = DriverKeyValues();
        ImportIniSettings(fdo_);
        EXPECT_EQ(DriverKeyValues(), before);
    }
}

// The version has to be the last thing stored. If it were written while Sub\B was still missing,
// the next import would find the same version, skip the file and never add the value.
TEST_F(IniImport, TheVersionAdvancesOnlyWhenEverySettingWasStored) {
    WriteSystemFile("TOLVANMZ4.INI", File(1, "[Headset]\r\nA = 1\r\n[Headset:Sub]\r\nB = 2\r\n"));
    auto store = plat::GetRegistryStore();
    const ULONG keyTag = plat::PoolTag("Key");
    // Make each registry key opening of one import fail in turn.
    for (ULONG nth = 1; nth <= 40; ++nth) {
        plat::RegKeyId driverKey;
        if (store->OpenKey(plat::CRegistryStore::HiveRoot(plat::RegHive::Machine),
                           dtest::kDriverKey, &driverKey) == plat::RegResult::Ok) {
            // Each round must begin like a first import. With the IniVersion of the round before
            // still present, the import would end at the version check.
            store->ClearKey(driverKey);
        }
        {
            // The failure is confined to this block so that the second import runs without it.
            // Once nth exceeds the number of key allocations an import makes, nothing fails and
            // the import completes.
            plat::ScopedPoolFailures failures;
            plat::FailNthPoolAllocation(keyTag, nth);
            ImportIniSettings(fdo_);
        }
        Values values = DriverKeyValues();
        // Checked in one direction only: after a failure, settings without a version are
        // acceptable, a version without its settings is not.
        if (values.count(u"Settings\\IniVersion") != 0) {
            EXPECT_EQ(values.count(u"Settings\\A"), 1u) << nth;
            EXPECT_EQ(values.count(u"Settings\\Sub\\B"), 1u) << nth;
        }
        // The next start stores what is missing.
        ImportIniSettings(fdo_);
        values = DriverKeyValues();
        EXPECT_EQ(values.count(u"Settings\\IniVersion"), 1u) << nth;
        EXPECT_EQ(values.count(u"Settings\\A"), 1u) << nth;
        EXPECT_EQ(values.count(u"Settings\\Sub\\B"), 1u) << nth;
    }
}

TEST_F(IniImport, TheShippedSampleFileImports) {
    const char* source = std::getenv("TOLVAN_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    // Binary mode keeps the carriage returns, which are what the reader ends its lines at.
    std::ifstream in(std::filesystem::path(source) / "assets" / "TOLVANMZ4.INI", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    WriteSystemFile("TOLVANMZ4.INI", bytes.str());
    ImportIniSettings(fdo_);
    EXPECT_EQ(StoredVersion(), 1u);
    EXPECT_EQ(Setting(u"ASIOMLSampleRate"), Le32(48000));
    EXPECT_EQ(Setting(u"ASIOMLDataLatency"), Le32(4));
    EXPECT_EQ(Setting(u"ASIOMLDataBitDepth"), Le32(16));
    EXPECT_EQ(Setting(u"SetJackConnect"), Le32(0));
    EXPECT_EQ(Setting(u"INITOTTYPEBYSEL"), Le32(0));
}

}  // namespace
