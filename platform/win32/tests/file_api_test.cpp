/*
 * Checks the Win32 file and path calls against a simulated disk, where C:\Data\x lies at C/Data/x
 * below a host folder. The disk tests prepare files from the host side with WriteBytes and
 * MakeDirs, act on them through calls such as CreateFileW, then compare results, error codes and
 * often the bytes left behind. GetLastError is read straight after the call it belongs to, since a
 * later call may replace it. Steps within a test build on one another, so their order matters. The
 * tests of parsing, wildcards and path strings work on text alone.
 */
#include "platform/win32/file_api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "machine_fixture.h"
#include "platform/common/utf.h"
#include "platform/win32/last_error.h"
#include "platform/win32/wide_string.h"

namespace {

using FileApi = TempMachineRoot;

TEST(WindowsPath, Normalises) {
    struct Case {
        const char16_t* in;
        const char16_t* want;
    };
    // Has to run before the cases: relative input is resolved against the folder of this program,
    // so Skin\Main.zml becomes C:\Program Files\Tolvan\Skin\Main.zml. C:Skin, a drive without a
    // backslash, goes the same way, while \Windows takes over just the drive.
    plat::SetModuleFileName(u"C:\\Program Files\\Tolvan\\Panel.exe");
    const Case cases[] = {
        {u"C:\\ProgramData\\Tolvan2\\setting.ini", u"C:\\ProgramData\\Tolvan2\\setting.ini"},
        {u"c:/a//b/./c/", u"C:\\a\\b\\c"},
        {u"C:\\a\\..\\..\\..\\b", u"C:\\b"},  // never above the drive's root
        {u"d:\\x\\y.. ", u"D:\\x\\y"},        // trailing dots and spaces dropped
        {u"Skin\\Main.zml", u"C:\\Program Files\\Tolvan\\Skin\\Main.zml"},
        {u"\\Windows", u"C:\\Windows"},
        {u"C:Skin", u"C:\\Program Files\\Tolvan\\Skin"},
        {u"\\\\?\\C:\\long\\path", u"C:\\long\\path"},
        {u"C:\\", u"C:\\"},
    };
    for (const auto& c : cases) {
        plat::WindowsPath p;
        DWORD error = 0;
        ASSERT_TRUE(plat::ParseWindowsPath(c.in, &p, &error)) << plat::U8(c.in);
        EXPECT_EQ(plat::FormatWindowsPath(p), c.want) << plat::U8(c.in);
    }
    const char16_t* bad[] = {u"C:\\a<b", u"C:\\a\\b|c", u"C:\\x\\*.zml", u"C:\\a:b"};
    for (const char16_t* b : bad) {
        plat::WindowsPath p;
        DWORD error = 0;
        EXPECT_FALSE(plat::ParseWindowsPath(b, &p, &error)) << plat::U8(b);
        EXPECT_EQ(error, DWORD(ERROR_INVALID_NAME));
    }
    plat::WindowsPath p;
    DWORD error = 0;
    // A network share gets an error code of its own. Two leading backslashes alone do not decide
    // it, since \\?\C:\long\path above parses as a drive path.
    EXPECT_FALSE(plat::ParseWindowsPath(u"\\\\server\\share\\x", &p, &error));
    EXPECT_EQ(error, DWORD(ERROR_BAD_NETPATH));
    EXPECT_TRUE(plat::ParseWindowsPath(u"C:\\x\\*.zml", &p, &error, true));
}

TEST(WindowsPath, Wildcards) {
    struct Case {
        const char16_t* pattern;
        const char16_t* name;
        bool match;
    };
    // A pattern has to cover the whole name, so *.zml does not match Main.zml.bak. A question mark
    // stands for exactly one character, a star for none or more: in c*n.xaml it covers ommo. Two
    // forms are special: *.* also takes names without a dot, and *. takes nothing but such names.
    const Case cases[] = {
        {u"*.*", u"noextension", true},
        {u"*.zml", u"Main.ZML", true},
        {u"*.zml", u"Main.zml.bak", false},
        {u"a?c", u"abc", true},
        {u"a?c", u"ac", false},
        {u"*.", u"README", true},
        {u"*.", u"a.txt", false},
        {u"*s*.xaml", u"common.xaml", false},
        {u"c*n.xaml", u"common.xaml", true},
        {u"*", u"", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plat::MatchWildcard(c.pattern, c.name), c.match)
            << plat::U8(c.pattern) << " " << plat::U8(c.name);
    }
}

TEST_F(FileApi, PathsMapOntoTheRootWithoutRegardToCase) {
    WriteBytes("C/Program Files/Tolvan/Skin/Tolvan2/MainWindow.zml", "<Window />");
    // The folders and the file are all spelled in another letter case than on the host disk, so
    // the open depends on a lookup that ignores case at every level.
    HANDLE f =
        CreateFileW(u"c:\\PROGRAM FILES\\tolvan\\skin\\TOLVAN2\\mainwindow.ZML", GENERIC_READ,
                    FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileSize(f, nullptr), 10u);
    char buf[32] = {};
    DWORD read = 0;
    EXPECT_TRUE(ReadFile(f, buf, sizeof(buf), &read, nullptr));
    EXPECT_EQ(read, 10u);
    EXPECT_EQ(std::string(buf, read), "<Window />");
    EXPECT_TRUE(ReadFile(f, buf, sizeof(buf), &read, nullptr));  // end of file: TRUE with 0
    EXPECT_EQ(read, 0u);
    EXPECT_FALSE(WriteFile(f, "x", 1, &read, nullptr));  // opened for reading only
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(CloseHandle(f));
    EXPECT_FALSE(CloseHandle(f));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(FileApi, CreationDispositionsAndErrors) {
    // The folder must exist for the first open to fail on the file itself, with
    // ERROR_FILE_NOT_FOUND. When the folder is missing the code is ERROR_PATH_NOT_FOUND, even for
    // CREATE_ALWAYS, which makes files but no folders.
    MakeDirs("C/Data");
    const char16_t* path = u"C:\\Data\\file.bin";
    HANDLE f = CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(f, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    f = CreateFileW(u"C:\\Missing\\file.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    EXPECT_EQ(f, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));

    f = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(f, "hello world", 11, &written, nullptr));
    EXPECT_EQ(written, 11u);
    EXPECT_EQ(SetFilePointer(f, 5, nullptr, FILE_BEGIN), 5u);
    EXPECT_TRUE(SetEndOfFile(f));
    CloseHandle(f);
    EXPECT_EQ(ReadBytes("C/Data/file.bin"), "hello");

    // The file exists by now, so CREATE_NEW fails with ERROR_FILE_EXISTS. The similar
    // ERROR_ALREADY_EXISTS below goes with opens that worked.
    EXPECT_EQ(CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
    f = CreateFileW(path, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));  // success, but it existed
    EXPECT_EQ(SetFilePointer(f, 0, nullptr, FILE_END), 5u);
    EXPECT_EQ(SetFilePointer(f, -10, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NEGATIVE_SEEK));
    CloseHandle(f);
    f = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    CloseHandle(f);
    EXPECT_EQ(ReadBytes("C/Data/file.bin"), "");  // truncated
    EXPECT_EQ(CreateFileW(u"C:\\Data", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
}

// Collects the names a pattern finds, in the order they are delivered, with folders marked by a
// closing slash. An empty list means that FindFirstFileW failed, since a successful search stores
// at least its first match.
std::vector<std::u16string> FindAll(const char16_t* pattern) {
    std::vector<std::u16string> names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(pattern, &data);
    if (find == INVALID_HANDLE_VALUE)
        return names;
    do {
        names.push_back(
            data.cFileName +
            std::u16string((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? u"/" : u""));
    } while (FindNextFileW(find, &data));
    // The loop ends on any failure, so the code tells a finished listing from a broken one. It is
    // read before FindClose, which could change it.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(find));
    return names;
}

TEST_F(FileApi, FindFirstFileWithPatterns) {
    // b.zml is written before A.zml and yet expected after it: the listing follows the names, not
    // the order of creation.
    WriteBytes("C/Data/Profile/b.zml", "12");
    WriteBytes("C/Data/Profile/A.zml", "1");
    WriteBytes("C/Data/Profile/c.profile", "");
    WriteBytes("C/Data/Profile/.hidden.zml", "");
    MakeDirs("C/Data/Profile/default");
    WriteBytes("C/Data/Profile/default/Game.zml", "");
    // A leading dot does not hide a file from the pattern, and default\Game.zml is not reported
    // because a search stays within one folder.
    EXPECT_EQ(FindAll(u"C:\\Data\\profile\\*.zml"),
              (std::vector<std::u16string>{u".hidden.zml", u"A.zml", u"b.zml"}));
    EXPECT_EQ(FindAll(u"C:\\Data\\Profile\\*.*"),
              (std::vector<std::u16string>{u"./", u"../", u".hidden.zml", u"A.zml", u"b.zml",
                                           u"c.profile", u"default/"}));
    EXPECT_EQ(FindAll(u"C:\\Data\\Profile\\DEFAULT\\*.zml"),
              (std::vector<std::u16string>{u"Game.zml"}));
    WIN32_FIND_DATAW data;
    EXPECT_EQ(FindFirstFileW(u"C:\\Data\\Profile\\*.xaml", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(FindFirstFileW(u"C:\\Nowhere\\*.*", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    HANDLE find = FindFirstFileW(u"C:\\Data\\Profile\\b.zml", &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.nFileSizeLow, 2u);
    EXPECT_EQ(data.dwFileAttributes, DWORD(FILE_ATTRIBUTE_ARCHIVE));
    FindClose(find);
}

TEST_F(FileApi, AFreshMachineHasTheSystemFolders) {
    // Succeeds only if C:\ProgramData is there already, since CreateDirectoryW makes no parents,
    // and Tolvan2 is not.
    EXPECT_TRUE(CreateDirectoryW(u"C:\\ProgramData\\Tolvan2", nullptr));
    EXPECT_TRUE(PathIsDirectoryW(u"C:\\Windows"));
    EXPECT_TRUE(PathIsDirectoryW(u"C:\\Users\\User\\AppData\\Local\\Temp"));
    EXPECT_FALSE(PathIsDirectoryW(u"D:\\"));  // only the system drive is there
}

TEST_F(FileApi, FoldersAttributesMovesAndCopies) {
    // Makes the missing parent Tolvan2 along with Profile, and returns its error code directly
    // instead of through GetLastError.
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, u"C:\\ProgramData\\Tolvan2\\Profile", nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, u"c:\\programdata\\TOLVAN2\\profile", nullptr),
              ERROR_ALREADY_EXISTS);
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, u"relative\\path", nullptr), ERROR_BAD_PATHNAME);
    EXPECT_TRUE(std::filesystem::is_directory(Host("C/ProgramData/Tolvan2/Profile")));
    EXPECT_FALSE(CreateDirectoryW(u"C:\\ProgramData\\Tolvan2", nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(CreateDirectoryW(u"C:\\No\\Such", nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    EXPECT_TRUE(CreateDirectoryW(u"C:\\ProgramData\\Tolvan2\\EffectPlugins", nullptr));

    EXPECT_EQ(GetFileAttributesW(u"C:\\ProgramData\\Tolvan2"), DWORD(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_TRUE(PathIsDirectoryW(u"C:\\ProgramData\\Tolvan2"));
    EXPECT_EQ(GetFileAttributesW(u"C:\\ProgramData\\Tolvan2\\none.dat"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(PathFileExistsW(u"C:\\ProgramData\\Tolvan2\\none.dat"));

    WriteBytes("C/ProgramData/Tolvan2/SpeakerEQProfile.dat", "eq");
    const char16_t* dat = u"C:\\ProgramData\\Tolvan2\\SpeakerEQProfile.dat";
    EXPECT_TRUE(SetFileAttributesW(dat, FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(GetFileAttributesW(dat), DWORD(FILE_ATTRIBUTE_HIDDEN));
    // The call replaces the whole set of attributes: HIDDEN is gone once READONLY is set.
    EXPECT_TRUE(SetFileAttributesW(dat, FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesW(dat), DWORD(FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(DeleteFileW(dat));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(SetFileAttributesW(dat, FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesW(dat), DWORD(FILE_ATTRIBUTE_NORMAL));

    const char16_t* copy = u"C:\\ProgramData\\Tolvan2\\copy.dat";
    // TRUE means fail if the target exists, so the same call works once and then fails. The codes
    // differ by operation: a copy onto an existing file gives ERROR_FILE_EXISTS, a move
    // ERROR_ALREADY_EXISTS.
    EXPECT_TRUE(CopyFileW(dat, copy, TRUE));
    EXPECT_FALSE(CopyFileW(dat, copy, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
    EXPECT_FALSE(MoveFileW(dat, copy));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_TRUE(MoveFileExW(dat, copy, MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(ReadBytes("C/ProgramData/Tolvan2/copy.dat"), "eq");
    EXPECT_FALSE(DeleteFileW(dat));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(DeleteFileW(copy));
    EXPECT_FALSE(DeleteFileW(u"C:\\ProgramData\\Tolvan2"));  // a folder
    EXPECT_FALSE(RemoveDirectoryW(u"C:\\ProgramData\\Tolvan2"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DIR_NOT_EMPTY));
    EXPECT_TRUE(RemoveDirectoryW(u"C:\\ProgramData\\Tolvan2\\EffectPlugins"));
}

TEST_F(FileApi, ProgramPathAndKnownFolders) {
    char16_t buf[MAX_PATH];
    EXPECT_EQ(GetModuleFileNameW(nullptr, buf, MAX_PATH), 33u);
    EXPECT_EQ(std::u16string(buf), u"C:\\Program Files\\Tolvan\\Panel.exe");
    char16_t small[8];
    // A buffer that is too small gets as much as fits, here 7 characters and a terminator in 8
    // places. The result is then the buffer size, not the length needed.
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 8), 8u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::u16string(small), u"C:\\Prog");
    EXPECT_EQ(GetModuleHandleW(nullptr), GetModuleHandleW(u"panel.EXE"));

    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, buf),
              S_OK);
    EXPECT_EQ(std::u16string(buf), u"C:\\ProgramData");
    EXPECT_TRUE(std::filesystem::is_directory(Host("C/ProgramData")));
    EXPECT_TRUE(SHGetSpecialFolderPathW(nullptr, buf, CSIDL_WINDOWS, FALSE));
    EXPECT_EQ(std::u16string(buf), u"C:\\Windows");

    EXPECT_EQ(GetCurrentDirectoryW(MAX_PATH, buf), 23u);
    EXPECT_EQ(std::u16string(buf), u"C:\\Program Files\\Tolvan");
    EXPECT_EQ(GetCurrentDirectoryW(4, buf), 24u);  // size needed, terminator included
}

TEST(PathHelpers, StringRules) {
    struct Case {
        const char16_t* in;
        const char16_t* want;
        BOOL changed;
    };
    const Case removeSpec[] = {
        {u"C:\\a\\b.txt", u"C:\\a", TRUE},
        {u"C:\\a", u"C:\\", TRUE},
        {u"C:\\", u"C:\\", FALSE},
        {u"a.txt", u"", TRUE},
        {u"\\a", u"\\", TRUE},
        {u"C:\\a\\", u"C:\\a", TRUE},
    };
    for (const auto& c : removeSpec) {
        char16_t buf[MAX_PATH];
        lstrcpyW(buf, c.in);
        EXPECT_EQ(PathRemoveFileSpecW(buf), c.changed) << plat::U8(c.in);
        EXPECT_EQ(std::u16string(buf), c.want) << plat::U8(c.in);
    }
    EXPECT_EQ(std::u16string(PathFindFileNameW(u"C:\\a\\b.zml")), u"b.zml");
    EXPECT_EQ(std::u16string(PathFindFileNameW(u"C:\\a\\dir\\")), u"dir\\");
    EXPECT_EQ(std::u16string(PathFindExtensionW(u"C:\\a.b\\c.profile")), u".profile");
    // The dot in the folder name a.b starts no extension, as the last part alone counts. The
    // result is then an empty string, not null.
    EXPECT_EQ(std::u16string(PathFindExtensionW(u"C:\\a.b\\c")), u"");
    EXPECT_TRUE(PathIsRelativeW(u"Skin\\x"));
    EXPECT_FALSE(PathIsRelativeW(u"C:\\x"));
    EXPECT_FALSE(PathIsRelativeW(u"\\x"));
    char16_t buf[MAX_PATH] = u"C:\\a";
    EXPECT_NE(PathAddBackslashW(buf), nullptr);
    EXPECT_EQ(std::u16string(buf), u"C:\\a\\");
    // The leading backslash of the appended part is dropped here, whereas PathCombineW below takes
    // \x as a path from the drive's root and discards the folder a.
    EXPECT_TRUE(PathAppendW(buf, u"\\b.ini"));
    EXPECT_EQ(std::u16string(buf), u"C:\\a\\b.ini");
    EXPECT_EQ(std::u16string(PathCombineW(buf, u"C:\\a\\b", u"..\\c\\.\\d.txt")),
              u"C:\\a\\c\\d.txt");
    EXPECT_EQ(std::u16string(PathCombineW(buf, u"C:\\a", u"\\x")), u"C:\\x");
}

}  // namespace
