// The driver (Zw*) and the panel (Reg*) work on one registry: what one side writes the other reads.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/kernel/registry.h"
#include "platform/registry/registry_store.h"
#include "platform/testing/scratch_root.h"
#include "platform/win32/winreg.h"

namespace {

// Checks that the kernel-style calls and the Win32 calls reach the same keys and values, whichever
// side wrote them. Each test gets a store opened on a file in a scratch folder and installed
// process-wide, so neither API is handed the store directly. KernelKey and KernelQuery wrap the
// driver side, while the tests make the panel's Reg* calls themselves. The last test repeats the
// exchange across two processes that share only the file.
struct Name {
    explicit Name(std::u16string text) : text_(std::move(text)) {
        // Lengths are in bytes and leave out the terminator: "v" gives 2. The buffer is text_'s
        // own storage, so a Name must outlive every call that is passed its us.
        us.Length = us.MaximumLength = static_cast<USHORT>(text_.size() * 2);
        us.Buffer = text_.data();
    }
    std::u16string text_;
    UNICODE_STRING us{};
};

class OneStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(plat::CRegistryStore::Open(Path(), &store_), plat::RegResult::Ok);
        plat::SetRegistryStore(store_);
    }
    void TearDown() override {
        // Uninstalls the store before the fixture drops its own reference. root_ is declared
        // before store_, so the folder also outlives the member that uses it.
        plat::SetRegistryStore(nullptr);
        store_.reset();
    }
    std::string Path() const { return root_.Host("registry.db"); }

    // Also opens a key that already exists, keeping its values. A failure is recorded without
    // stopping the test, and the caller closes the handle with ZwClose.
    static HANDLE KernelKey(const std::u16string& path) {
        Name name(path);
        HANDLE key = nullptr;
        EXPECT_EQ(plat::CreateRegistryKeyPath(&name.us, KEY_ALL_ACCESS, OBJ_KERNEL_HANDLE, &key),
                  STATUS_SUCCESS);
        return key;
    }
    // On failure the status is returned and type and data keep their old contents. The 256-byte
    // buffer must hold the information header as well as the value, so only small values fit.
    static NTSTATUS KernelQuery(HANDLE key, const std::u16string& value, ULONG* type,
                                std::vector<UCHAR>* data) {
        Name name(value);
        UCHAR buffer[256];
        ULONG result = 0;
        NTSTATUS status = ZwQueryValueKey(key, &name.us, KeyValuePartialInformation, buffer,
                                          sizeof buffer, &result);
        if (!NT_SUCCESS(status))
            return status;
        auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
        *type = info->Type;
        data->assign(info->Data, info->Data + info->DataLength);
        return status;
    }

    ptest::ScratchFolder root_{"onestore"};
    std::shared_ptr<plat::CRegistryStore> store_;
};

TEST_F(OneStoreTest, DriverWritesThePanelReadsAndBack) {
    HANDLE key = KernelKey(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\USB\\Dev\\1");
    const char16_t friendly[] = u"Tolvan Skarrow KD240";
    Name value(u"FriendlyName");
    // sizeof counts the terminator: 20 characters plus one make 42 bytes. The panel must get the
    // same 42 back, and the stored terminator lets text be read as a C string.
    ASSERT_EQ(
        ZwSetValueKey(key, &value.us, 0, REG_SZ, const_cast<char16_t*>(friendly), sizeof friendly),
        STATUS_SUCCESS);

    HKEY hkey = nullptr;
    // The path and value name differ in case from those the driver used, so this passes only if
    // lookup ignores case.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"system\\currentcontrolset\\enum\\usb\\dev\\1", 0,
                            KEY_READ | KEY_SET_VALUE, &hkey),
              ERROR_SUCCESS);
    char16_t text[64];
    DWORD size = sizeof text;
    DWORD type = 0;
    ASSERT_EQ(RegQueryValueExW(hkey, u"friendlyname", nullptr, &type, reinterpret_cast<BYTE*>(text),
                               &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, (DWORD)REG_SZ);
    EXPECT_EQ(size, sizeof friendly);
    EXPECT_EQ(std::u16string(text), friendly);

    DWORD suspend = 1;
    ASSERT_EQ(RegSetValueExW(hkey, u"SelectiveSuspendEnabled", 0, REG_DWORD,
                             reinterpret_cast<BYTE*>(&suspend), 4),
              ERROR_SUCCESS);
    std::vector<UCHAR> data;
    ULONG kernelType = 0;
    ASSERT_EQ(KernelQuery(key, u"SELECTIVESUSPENDENABLED", &kernelType, &data), STATUS_SUCCESS);
    EXPECT_EQ(kernelType, (ULONG)REG_DWORD);
    EXPECT_EQ(data, (std::vector<UCHAR>{1, 0, 0, 0}));

    // A key the panel removes is gone for the driver's open handle too.
    ASSERT_EQ(RegCloseKey(hkey), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Enum\\USB\\Dev"),
              ERROR_SUCCESS);
    // The handle outlives its key: queries report the deletion, yet it must still be closed.
    EXPECT_EQ(KernelQuery(key, u"FriendlyName", &kernelType, &data), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST_F(OneStoreTest, TheUserHiveIsRegistryUser) {
    HKEY user = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Orvalu", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &user, nullptr),
              ERROR_SUCCESS);
    DWORD v = 42;
    ASSERT_EQ(RegSetValueExW(user, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
              ERROR_SUCCESS);
    RegCloseKey(user);
    // If HKEY_CURRENT_USER mapped elsewhere, this would create an empty key and the query for v
    // would fail.
    HANDLE key = KernelKey(u"\\Registry\\User\\" + std::u16string(plat::kCurrentUserSid) +
                           u"\\Software\\Orvalu");
    std::vector<UCHAR> data;
    ULONG type = 0;
    EXPECT_EQ(KernelQuery(key, u"v", &type, &data), STATUS_SUCCESS);
    EXPECT_EQ(data, (std::vector<UCHAR>{42, 0, 0, 0}));
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

// The panel runs as its own process: its writes reach the driver's process through the file.
TEST_F(OneStoreTest, APanelProcessWritesTheDriverProcessReads) {
    // Created before the fork because the child only opens the key, and would otherwise exit with
    // 11.
    HANDLE key = KernelKey(u"\\Registry\\Machine\\SOFTWARE\\Orvalu\\Setting");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit on every path, so it never runs the fixture's teardown or
    // removes the parent's folder. Codes 10, 11 and 12 tell the parent which step failed.
    if (pid == 0) {
        // The parent's connection is not used across the fork; the child opens its own.
        std::shared_ptr<plat::CRegistryStore> own;
        if (plat::CRegistryStore::Open(Path(), &own) != plat::RegResult::Ok)
            _exit(10);
        plat::SetRegistryStore(own);
        HKEY hkey = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Orvalu\\Setting", 0, KEY_SET_VALUE,
                          &hkey) != ERROR_SUCCESS)
            _exit(11);
        const char16_t skin[] = u"Tolvan2";
        // 14 bytes are the seven characters without a terminator, so the parent takes the length
        // from the data size, 14 / 2 = 7.
        if (RegSetValueExW(hkey, u"Skin", 0, REG_SZ, reinterpret_cast<const BYTE*>(skin), 14) !=
            ERROR_SUCCESS)
            _exit(12);
        _exit(0);
    }
    int status = 0;
    // Waiting first ensures the child's write is done before the query.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::vector<UCHAR> data;
    ULONG type = 0;
    // The handle was opened before the child wrote, so it must show later changes from another
    // process.
    ASSERT_EQ(KernelQuery(key, u"skin", &type, &data), STATUS_SUCCESS);
    EXPECT_EQ(type, (ULONG)REG_SZ);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(data.data()), data.size() / 2),
              u"Tolvan2");
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

}  // namespace
