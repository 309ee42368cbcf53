/*
 * Checks that the "Common AppData" string InstallShellFolders leaves in the registry equals the
 * path SHGetFolderPathW gives for CSIDL_COMMON_APPDATA. The fixture has to put its own registry
 * store behind the Reg calls before the install runs.
 */
#include "platform/win32/shell_folders.h"

#include <gtest/gtest.h>

#include "machine_fixture.h"
#include "platform/registry/registry_store.h"
#include "platform/win32/file_api.h"
#include "platform/win32/winreg.h"

namespace {

class ShellFolders : public TempMachineRoot {
protected:
    void SetUp() override {
        TempMachineRoot::SetUp();
        ASSERT_EQ(plat::CRegistryStore::Open(root_ + "/registry.db", &store_), plat::RegResult::Ok);
        plat::SetRegistryStore(store_);
    }
    void TearDown() override {
        // The shared store pointer is cleared before the fixture drops its own reference, and the
        // machine root holding the database goes last.
        plat::SetRegistryStore(nullptr);
        store_.reset();
        TempMachineRoot::TearDown();
    }
    std::shared_ptr<plat::CRegistryStore> store_;
};

TEST_F(ShellFolders, RegistryValuesMatchTheShell) {
    ASSERT_EQ(plat::InstallShellFolders(), ERROR_SUCCESS);
    HKEY key = nullptr;
    ASSERT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                      u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", 0,
                      KEY_READ, &key),
        ERROR_SUCCESS);
    // Zero-filled because a registry string may come back without a terminator, and the comparison
    // below reads up to the first zero.
    char16_t value[MAX_PATH] = {};
    DWORD size = sizeof(value);
    DWORD type = 0;
    ASSERT_EQ(RegQueryValueExW(key, u"Common AppData", nullptr, &type,
                               reinterpret_cast<LPBYTE>(value), &size),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(type, DWORD(REG_SZ));
    char16_t shell[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, shell), S_OK);
    EXPECT_EQ(std::u16string(value), std::u16string(shell));
}

}  // namespace
