/*
 * Checks the mapping of locale names to Windows ids, the reported system version, and the building
 * and splitting of command lines. The tests steer these through process-wide setters, and those
 * that change the locale or version pass zeros at the end to drop the override.
 */
#include "platform/win32/system_info.h"

#include <gtest/gtest.h>

#include "platform/common/utf.h"
#include "platform/win32/windows_path.h"

namespace {

TEST(SystemInfo, LocaleNamesGiveWindowsLocaleIds) {
    struct Case {
        const char* name;
        LCID lcid;
    };
    // The encoding after the dot and the modifier after the at sign do not matter, but the
    // territory does: zh gives three different ids. sv_FI gives the plain Swedish id, and names
    // without a language give US English.
    const Case cases[] = {
        {"de_DE.UTF-8", 0x0407},
        {"zh_TW.UTF-8", 0x0404},
        {"zh_HK", 0x0C04},
        {"zh_CN.GB2312", 0x0804},
        {"pt_BR.UTF-8", 0x0416},
        {"pt_PT", 0x0816},
        {"sv_FI", 0x041D},
        {"C", 0x0409},
        {"POSIX", 0x0409},
        {"", 0x0409},
        {"fr_FR.UTF-8@euro", 0x040C},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plat::LcidFromLocaleName(c.name), c.lcid) << c.name;
    plat::SetSystemLocale(0x0C04);
    // The low ten bits hold the primary language and the bits above the sublanguage: 0x0C04 splits
    // into 0x04 and 3.
    EXPECT_EQ(PRIMARYLANGID(LANGIDFROMLCID(GetSystemDefaultLCID())), 0x04);
    EXPECT_EQ(SUBLANGID(LANGIDFROMLCID(GetSystemDefaultLCID())), 3);
    plat::SetSystemLocale(0);
}

TEST(SystemInfo, VersionIsAboveVista) {
    OSVERSIONINFOW info{};
    // Fails because the structure's size field is still zero; callers must fill it in first.
    EXPECT_FALSE(GetVersionExW(&info));
    info.dwOSVersionInfoSize = sizeof(info);
    ASSERT_TRUE(GetVersionExW(&info));
    // Version 6.0 would give 600, so this asks for 6.1 or later.
    EXPECT_GT(info.dwMajorVersion * 100 + info.dwMinorVersion, 600u);
    EXPECT_EQ(info.dwPlatformId, DWORD(VER_PLATFORM_WIN32_NT));

    // A test may play an older system; the default comes back after it.
    plat::SetWindowsVersion(5, 1, 2600);
    ASSERT_TRUE(GetVersionExW(&info));
    EXPECT_EQ(info.dwMajorVersion, 5u);
    EXPECT_EQ(info.dwMinorVersion, 1u);
    EXPECT_EQ(info.dwBuildNumber, 2600u);
    plat::SetWindowsVersion(0, 0, 0);
    ASSERT_TRUE(GetVersionExW(&info));
    EXPECT_EQ(info.dwMajorVersion * 100 + info.dwMinorVersion, 602u);
}

std::vector<std::u16string> Split(const char16_t* line) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(line, &argc);
    // The strings are copied out before LocalFree, which releases the array and its text together.
    std::vector<std::u16string> out(argv, argv + argc);
    LocalFree(argv);
    return out;
}

TEST(SystemInfo, CommandLineSplitsLikeTheRuntime) {
    using V = std::vector<std::u16string>;
    EXPECT_EQ(Split(u"\"C:\\Program Files\\Panel.exe\" /d /h"),
              (V{u"C:\\Program Files\\Panel.exe", u"/d", u"/h"}));
    // Backslashes are literal unless a quote follows. Then a pair stands for one backslash, as
    // after g, and a single one makes the quote literal, as after e.
    EXPECT_EQ(Split(u"p.exe  a\\\\b \"c d\"  e\\\"f \"g\\\\\" h"),
              (V{u"p.exe", u"a\\\\b", u"c d", u"e\"f", u"g\\", u"h"}));
    EXPECT_EQ(Split(u"p.exe \"a\"\"b\" \"\""), (V{u"p.exe", u"a\"b", u""}));
    plat::SetModuleFileName(u"C:\\Program Files\\Tolvan\\Panel.exe");
    // An empty line yields the module's file name, which is why that is set first.
    EXPECT_EQ(Split(u""), (V{u"C:\\Program Files\\Tolvan\\Panel.exe"}));

    // Each argument after /u needs care to survive the round trip: a space, an inner quote, a
    // trailing backslash and an empty string.
    const V args{
        u"C:\\Program Files\\Tolvan\\Panel.exe", u"/u", u"with space", u"quo\"te", u"tail\\", u""};
    plat::SetCommandLineArguments(args);
    EXPECT_EQ(Split(GetCommandLineW()), args);
    plat::SetCommandLine(u"\"C:\\x.exe\" /q");
    EXPECT_EQ(std::u16string(GetCommandLineW()), u"\"C:\\x.exe\" /q");
}

}  // namespace
