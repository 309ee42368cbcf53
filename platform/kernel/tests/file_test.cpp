/*
 * Checks opening, reading and querying files under \SystemRoot, which maps to the c/WINDOWS folder
 * of a scratch machine root. Each fixture test starts with a small tree holding one known file, a
 * file outside the system folder and a link to it. Tests go through Open, which fills in the
 * object attributes and calls ZwCreateFile, then check the returned status and often the I/O
 * status block too. TearDown looks for pool leaks, so a test must close its handles.
 */
#include "platform/kernel/file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/common/machine_root.h"
#include "platform/common/utf.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/rtl_string.h"
#include "platform/testing/scratch_root.h"

namespace {

namespace fs = std::filesystem;

// Lines end in a carriage return alone: 10 + 13 + 9 bytes make 32. The offsets in the read tests
// depend on this layout.
const std::string kContent = "[VERSION]\rIniVersion=3\r[ORVALU]\r";  // 32 bytes

// A machine root of its own, with the system folder spelled in mixed case as a real disk may be.
class SystemRootFiles : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path drivers = fs::path(root_) / "c" / "WINDOWS" / "System32" / "drivers";
        fs::create_directories(drivers);
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before a test opens the file. Binary mode keeps the bytes as written.
        std::ofstream(drivers / "Tolvan.ini", std::ios::binary) << kContent;
        // Lies beside the WINDOWS folder, not in it, as the target for names that try to leave the
        // system folder.
        std::ofstream(fs::path(root_) / "c" / "secret.txt") << "outside";
        fs::create_symlink(fs::path(root_) / "c" / "secret.txt", drivers / "link.txt");
        // Taken last, so the leak check counts only what the test itself allocates.
        snapshot_ = plat::TakePoolSnapshot();
    }
    void TearDown() override { EXPECT_EQ(plat::PoolLeakReport(snapshot_), ""); }

    static NTSTATUS Open(const char16_t* name, HANDLE* handle, ACCESS_MASK access = GENERIC_READ,
                         ULONG disposition = FILE_OPEN, IO_STATUS_BLOCK* ioOut = nullptr) {
        UNICODE_STRING path;
        RtlInitUnicodeString(&path, name);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                                   nullptr, nullptr);
        IO_STATUS_BLOCK io{};
        const NTSTATUS status =
            ZwCreateFile(handle, access, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                         FILE_SHARE_READ, disposition, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
        // Copied on failure too, so tests can check the block after a refused open.
        if (ioOut)
            *ioOut = io;
        return status;
    }

    // Must stay declared before `root_`, which is initialised from it: members are initialised in
    // the order of declaration.
    ptest::ScratchMachineRoot scratch_{"file-test"};
    const std::string root_ = scratch_.Path();
    plat::PoolSnapshot snapshot_;
};

TEST_F(SystemRootFiles, NamesMapIgnoringCase) {
    // The host path keeps the spelling found on disk, not the one used in kernel names.
    EXPECT_EQ(plat::SystemRootHostPath(), root_ + "/c/WINDOWS");
    for (const char16_t* name : {u"\\SystemRoot\\System32\\drivers\\Tolvan.ini",
                                 u"\\SYSTEMROOT\\system32\\DRIVERS\\tolvan.INI"}) {
        HANDLE handle = nullptr;
        IO_STATUS_BLOCK io{};
        ASSERT_EQ(Open(name, &handle, GENERIC_READ, FILE_OPEN, &io), STATUS_SUCCESS);
        EXPECT_EQ(io.Status, STATUS_SUCCESS);
        EXPECT_EQ(io.Information, ULONG_PTR(FILE_OPENED));
        FILE_STANDARD_INFORMATION info{};
        ASSERT_EQ(ZwQueryInformationFile(handle, &io, &info, sizeof(info), FileStandardInformation),
                  STATUS_SUCCESS);
        EXPECT_EQ(info.EndOfFile.QuadPart, LONGLONG(kContent.size()));
        // Information holds the number of bytes written to the caller's buffer.
        EXPECT_EQ(io.Information, sizeof(info));
        EXPECT_FALSE(info.Directory);
        // A buffer one byte too short is refused; no partial result counts as success.
        EXPECT_EQ(
            ZwQueryInformationFile(handle, &io, &info, sizeof(info) - 1, FileStandardInformation),
            STATUS_INFO_LENGTH_MISMATCH);
        EXPECT_EQ(ZwQueryInformationFile(handle, &io, &info, sizeof(info), FileBasicInformation),
                  STATUS_INVALID_INFO_CLASS);
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    }
}

TEST_F(SystemRootFiles, ReadsAtByteOffsets) {
    HANDLE handle = nullptr;
    ASSERT_EQ(Open(u"\\SystemRoot\\System32\\drivers\\Tolvan.ini", &handle), STATUS_SUCCESS);
    struct Case {
        LONGLONG offset;
        ULONG length;
        NTSTATUS status;
        std::string data;
    };
    // The file has 32 bytes. At offset 23 only 9 are left, so a request for 100 returns 9. At 32
    // nothing is left and the read fails with end of file, while a read of no bytes at offset 0
    // succeeds.
    const Case cases[] = {
        {0, 9, STATUS_SUCCESS, "[VERSION]"},
        {10, 10, STATUS_SUCCESS, "IniVersion"},
        {23, 100, STATUS_SUCCESS, "[ORVALU]\r"},  // a short read at the end
        {0, 0, STATUS_SUCCESS, ""},
        {32, 4, STATUS_END_OF_FILE, ""},
        {1000, 4, STATUS_END_OF_FILE, ""},
    };
    for (const Case& c : cases) {
        char buffer[128] = {};
        IO_STATUS_BLOCK io{};
        LARGE_INTEGER offset;
        offset.QuadPart = c.offset;
        EXPECT_EQ(
            ZwReadFile(handle, nullptr, nullptr, nullptr, &io, buffer, c.length, &offset, nullptr),
            c.status)
            << c.offset;
        EXPECT_EQ(io.Status, c.status);
        // Builds the string from the reported count, so the end-of-file cases also prove that
        // Information is 0.
        EXPECT_EQ(std::string(buffer, io.Information), c.data) << c.offset;
    }
    LARGE_INTEGER negative;
    // Not every negative offset is an error: -2 asks for the current position, as the next test
    // shows. -5 has no such meaning.
    negative.QuadPart = -5;
    IO_STATUS_BLOCK io{};
    char buffer[4];
    EXPECT_EQ(ZwReadFile(handle, nullptr, nullptr, nullptr, &io, buffer, 4, &negative, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwReadFile(handle, nullptr, nullptr, nullptr, &io, nullptr, 4, &negative, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

TEST_F(SystemRootFiles, SynchronousHandlesReadOnFromTheirPosition) {
    HANDLE handle = nullptr;
    ASSERT_EQ(Open(u"\\SystemRoot\\System32\\drivers\\Tolvan.ini", &handle), STATUS_SUCCESS);
    IO_STATUS_BLOCK io{};
    char buffer[10] = {};
    // Without an offset the read starts at the handle's own position, 0 after opening, and moves
    // it to 10.
    ASSERT_EQ(ZwReadFile(handle, nullptr, nullptr, nullptr, &io, buffer, 10, nullptr, nullptr),
              STATUS_SUCCESS);
    LARGE_INTEGER current;
    // This low part with a high part of -1 is the other way to ask for the current position, so
    // the second read returns bytes 10 to 19.
    current.u.LowPart = FILE_USE_FILE_POINTER_POSITION;
    current.u.HighPart = -1;
    ASSERT_EQ(ZwReadFile(handle, nullptr, nullptr, nullptr, &io, buffer, 10, &current, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(std::string(buffer, io.Information), "IniVersion");
    FILE_POSITION_INFORMATION position{};
    ASSERT_EQ(
        ZwQueryInformationFile(handle, &io, &position, sizeof(position), FilePositionInformation),
        STATUS_SUCCESS);
    // Two reads of 10 bytes leave the position at 20.
    EXPECT_EQ(position.CurrentByteOffset.QuadPart, 20);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

TEST_F(SystemRootFiles, NamesOutsideTheSystemFolderAreRefused) {
    struct Case {
        const char16_t* name;
        NTSTATUS status;
    };
    // Names under \SystemRoot with a dot component, an empty component, a forward slash or a
    // stream suffix are invalid as names. Names with another root are paths not found;
    // \SystemRootX shows that the prefix must end at a separator. The link has a valid name and is
    // denied because of where it leads.
    const Case cases[] = {
        {u"\\SystemRoot\\..\\secret.txt", STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\System32\\..\\..\\secret.txt", STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\System32/../../secret.txt", STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\.\\System32\\drivers\\Tolvan.ini", STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\System32\\\\drivers\\Tolvan.ini", STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\System32\\drivers\\Tolvan.ini:stream", STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\System32\\drivers\\link.txt", STATUS_ACCESS_DENIED},  // a link out
        {u"\\??\\C:\\secret.txt", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\SystemRootX\\secret.txt", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"SystemRoot\\System32", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"", STATUS_OBJECT_NAME_INVALID},
    };
    for (const Case& c : cases) {
        // Starts as a non-null value, so the check below proves that a failed open clears the
        // handle.
        HANDLE handle = reinterpret_cast<HANDLE>(1);
        IO_STATUS_BLOCK io{};
        EXPECT_EQ(Open(c.name, &handle, GENERIC_READ, FILE_OPEN, &io), c.status)
            << plat::U8(c.name);
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(io.Status, c.status);
    }
}

TEST_F(SystemRootFiles, OnlyReadingAnExistingFileIsAllowed) {
    struct Case {
        const char16_t* name;
        ACCESS_MASK access;
        ULONG disposition;
        NTSTATUS status;
    };
    const char16_t* ini = u"\\SystemRoot\\System32\\drivers\\Tolvan.ini";
    // Write access and any disposition but FILE_OPEN are denied, even when reading alone is asked
    // for. A missing file in an existing folder and a missing folder give different statuses, and
    // a folder cannot be opened as a file.
    const Case cases[] = {
        {ini, FILE_GENERIC_READ, FILE_OPEN, STATUS_SUCCESS},
        {ini, GENERIC_READ | GENERIC_WRITE, FILE_OPEN, STATUS_ACCESS_DENIED},
        {ini, FILE_WRITE_DATA, FILE_OPEN, STATUS_ACCESS_DENIED},
        {ini, GENERIC_ALL, FILE_OPEN, STATUS_ACCESS_DENIED},
        {ini, GENERIC_READ, FILE_OVERWRITE_IF, STATUS_ACCESS_DENIED},
        {u"\\SystemRoot\\New.ini", GENERIC_READ, FILE_CREATE, STATUS_ACCESS_DENIED},
        {u"\\SystemRoot\\System32\\drivers\\Missing.ini", GENERIC_READ, FILE_OPEN,
         STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\SystemRoot\\NoFolder\\Missing.ini", GENERIC_READ, FILE_OPEN,
         STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\SystemRoot\\System32", GENERIC_READ, FILE_OPEN, STATUS_FILE_IS_A_DIRECTORY},
        {u"\\SystemRoot", GENERIC_READ, FILE_OPEN, STATUS_FILE_IS_A_DIRECTORY},
    };
    for (const Case& c : cases) {
        HANDLE handle = nullptr;
        EXPECT_EQ(Open(c.name, &handle, c.access, c.disposition), c.status) << plat::U8(c.name);
        // Only the first case yields a handle; left open, it would show up in the leak check.
        if (handle) {
            EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
        }
    }
}

TEST_F(SystemRootFiles, HandlesAreChecked) {
    HANDLE handle = nullptr;
    ASSERT_EQ(Open(u"\\SystemRoot\\System32\\drivers\\Tolvan.ini", &handle), STATUS_SUCCESS);
    ASSERT_EQ(ZwClose(handle), STATUS_SUCCESS);
    char buffer[4];
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER zero{};
    // The handle's value is used again after closing, and both a read and a second close must
    // report it as invalid.
    EXPECT_EQ(ZwReadFile(handle, nullptr, nullptr, nullptr, &io, buffer, 4, &zero, nullptr),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);

    // A handle to another kind of object.
    PVOID process = plat::CreateUserProcess(false);
    HANDLE other = nullptr;
    ASSERT_EQ(plat::InsertHandle(process, GENERIC_ALL, OBJ_KERNEL_HANDLE, &other), STATUS_SUCCESS);
    EXPECT_EQ(ZwReadFile(other, nullptr, nullptr, nullptr, &io, buffer, 4, &zero, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    FILE_STANDARD_INFORMATION info;
    EXPECT_EQ(ZwQueryInformationFile(other, &io, &info, sizeof(info), FileStandardInformation),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(ZwClose(other), STATUS_SUCCESS);
    // Closing the handle gives up only the handle's reference; the one from creating the process
    // is dropped here.
    ObDereferenceObject(process);
}

TEST(SystemRootFilesDeathTest, OpeningAtDispatchLevelBugchecks) {
    HANDLE handle;
    OBJECT_ATTRIBUTES attributes;
    // The file need not exist, since the call must stop at the IRQL check before it looks for one.
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\SystemRoot\\x");
    InitializeObjectAttributes(&attributes, &name, 0, nullptr, nullptr);
    IO_STATUS_BLOCK io;
    auto openAtDispatch = [&] {
        // The level is raised only in the child process that is expected to die. IRQL 2 in the
        // message is DISPATCH_LEVEL.
        plat::ScopedIrql dpc(DISPATCH_LEVEL);
        ZwCreateFile(&handle, GENERIC_READ, &attributes, &io, nullptr, 0, FILE_SHARE_READ,
                     FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    };
    EXPECT_DEATH(openAtDispatch(), "ZwCreateFile at IRQL 2");
}

}  // namespace
