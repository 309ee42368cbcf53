/*
 * Checks that LoadLibraryW takes nothing but a full path and reports a missing file and a file
 * that is no library with the same error, and that GetProcAddress and FreeLibrary refuse a null
 * module.
 */
#include "platform/win32/library_loader.h"

#include "machine_fixture.h"
#include "platform/win32/last_error.h"

namespace {

class LibraryLoaderTest : public TempMachineRoot {};

TEST_F(LibraryLoaderTest, OnlyAFullPathIsLoaded) {
    struct Case {
        const char16_t* path;
        DWORD error;
    };
    const Case cases[] = {
        {u"libc.so.6", ERROR_INVALID_PARAMETER},  // would be looked up along search paths
        {u"Driver\\vornaLib.dll", ERROR_INVALID_PARAMETER},
        {u"C:\\Program Files\\Tolvan\\Driver\\x64\\vista\\vornaLib.dll", ERROR_MOD_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // Clears the error first, so that the code checked below comes from this call and not from
        // the case before.
        SetLastError(0);
        EXPECT_EQ(LoadLibraryW(c.path), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
}

TEST_F(LibraryLoaderTest, AFileThatIsNoLibraryIsRefused) {
    WriteBytes("C/Program Files/Tolvan/bad.dll", "MZ not an ELF object");
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(u"C:\\Program Files\\Tolvan\\bad.dll"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(GetProcAddress(nullptr, "PropertyControl"), nullptr);
    EXPECT_FALSE(FreeLibrary(nullptr));
}

}  // namespace
