#include "panel/skin/class_registry.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "panel/skin/skin_image_cache.h"
#include "panel/skin/skin_utilities.h"
#include "platform/testing/scratch_root.h"
#include "platform/win32/last_error.h"
#include "platform/win32/shell_execute.h"
#include "platform/win32/system_info.h"

namespace {

// Handler class doubles: the registry only hands their pointers back, never looks inside.
int g_firstMade = 0;
int g_secondMade = 0;
int g_instanceDouble = 0;
CDynamicObject* MakeFirst() {
    ++g_firstMade;
    return reinterpret_cast<CDynamicObject*>(&g_instanceDouble);
}
CDynamicObject* MakeSecond() {
    ++g_secondMade;
    return nullptr;
}

TEST(CDynamicClass, RegistryCreatesByExactNameAndKeepsTheFirstRegistration) {
    ClearClassRegistry();
    g_firstMade = g_secondMade = 0;
    CDynamicClass* first = RegisterDynamicClass(u"MainPage", MakeFirst);
    CDynamicClass* again = RegisterDynamicClass(u"MainPage", MakeSecond);
    EXPECT_EQ(first, again);
    ASSERT_EQ(FindDynamicClass(u"MainPage"), first);
    EXPECT_EQ(first->className, u"MainPage");
    EXPECT_EQ(first->CreateObject(), reinterpret_cast<CDynamicObject*>(&g_instanceDouble));
    EXPECT_EQ(g_firstMade, 1);
    EXPECT_EQ(g_secondMade, 0);

    // Unknown and differently cased names are refused.
    EXPECT_EQ(FindDynamicClass(u"mainpage"), nullptr);
    EXPECT_EQ(FindDynamicClass(u"MainPage "), nullptr);
    EXPECT_EQ(FindDynamicClass(u""), nullptr);

    CDynamicClass empty;
    EXPECT_EQ(empty.CreateObject(), nullptr);
    EXPECT_TRUE(empty.className.empty());
}

TEST(CDynamicClass, ClearingLeavesAFreshEmptyRegistry) {
    RegisterDynamicClass(u"A", MakeFirst);
    RegisterDynamicClass(u"B", MakeFirst);
    ClearClassRegistry();
    EXPECT_TRUE(GetClassRegistry().empty());
    EXPECT_EQ(FindDynamicClass(u"A"), nullptr);
    ClearClassRegistry();  // twice is harmless
    EXPECT_TRUE(GetClassRegistry().empty());
}

TEST(CDynamicClass, ShutdownFreesTheRegistryAndTheImageCache) {
    RegisterDynamicClass(u"A", MakeFirst);
    GetSkinImageCache();
    ShutdownSkinLibrary();
    EXPECT_TRUE(GetClassRegistry().empty());
    EXPECT_EQ(GetSkinImageCache()->Size(), 0u);
    ShutdownSkinLibrary();  // a second shutdown finds nothing to free
    EXPECT_TRUE(GetClassRegistry().empty());
}

OSVERSIONINFOW Version(DWORD platform, DWORD major, DWORD minor,
                       const char16_t* servicePack = u"") {
    OSVERSIONINFOW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    info.dwPlatformId = platform;
    info.dwMajorVersion = major;
    info.dwMinorVersion = minor;
    for (int i = 0; servicePack[i] != 0 && i < 127; ++i)
        info.szCSDVersion[i] = servicePack[i];
    return info;
}

TEST(SystemTools, OsVersionClassTable) {
    struct Case {
        DWORD platform, major, minor;
        const char16_t* servicePack;
        int expected;
    };
    const Case cases[] = {
        {1, 4, 0, u"", 0},  {1, 4, 10, u" A", 2}, {1, 4, 10, u"", 1}, {1, 4, 90, u"", 3},
        {1, 4, 3, u"", 20}, {1, 5, 0, u"", 20},   {2, 3, 51, u"", 4}, {2, 4, 0, u"", 4},
        {2, 5, 0, u"", 5},  {2, 5, 1, u"", 6},    {2, 5, 2, u"", 6},  {2, 6, 0, u"", 7},
        {2, 6, 1, u"", 9},  {2, 6, 2, u"", 7},    {2, 7, 0, u"", 20}, {2, 10, 0, u"", 20},
        {0, 6, 1, u"", 20},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetOsVersionClassOf(Version(c.platform, c.major, c.minor, c.servicePack)),
                  c.expected)
            << c.platform << " " << c.major << "." << c.minor;
    }
}

TEST(SystemTools, LaunchersAskTheShellForTheToolsOfThisWindowsVersion) {
    plat::SetShellExecuteMode(plat::ShellExecuteMode::Record);
    plat::TakeShellExecuteRecords();
    ASSERT_EQ(GetOsVersionClass(), 7);  // the platform reports 6.2

    EXPECT_GT(reinterpret_cast<INT_PTR>(LaunchSoundControlPanel()), 32);
    EXPECT_GT(reinterpret_cast<INT_PTR>(LaunchSoundRecorder()), 32);
    EXPECT_GT(reinterpret_cast<INT_PTR>(LaunchVolumeMixer()), 32);
    EXPECT_GT(reinterpret_cast<INT_PTR>(LaunchMediaPlayer()), 32);
    auto records = plat::TakeShellExecuteRecords();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].file, u"control.exe");
    EXPECT_EQ(records[0].parameters, u"mmsys.cpl");
    EXPECT_EQ(records[0].showCommand, 1);
    EXPECT_TRUE(records[0].operation.empty());
    EXPECT_EQ(records[1].file, u"SoundRecorder.exe");
    EXPECT_EQ(records[2].file, u"sndvol.exe");
    EXPECT_EQ(records[3].file, u"wmplayer.exe");
}

TEST(ShellExecute, OnlyKnownToolsWithTheirOwnParametersWouldStart) {
    plat::SetShellExecuteMode(plat::ShellExecuteMode::Record);
    plat::TakeShellExecuteRecords();
    struct Case {
        const char16_t* operation;
        const char16_t* file;
        const char16_t* parameters;
        bool starts;
    };
    const Case cases[] = {
        {nullptr, u"SNDVOL.EXE", nullptr, true},
        {u"open", u"wmplayer.exe", nullptr, true},
        {nullptr, u"control.exe", u"mmsys.cpl", true},
        {nullptr, u"control.exe", u"mmsys.cpl & rm -rf /", false},
        {nullptr, u"control.exe", nullptr, false},
        {nullptr, u"C:\\evil\\sndvol.exe", nullptr, false},
        {nullptr, u"/bin/sh", nullptr, false},
        {nullptr, u"sndvol.exe", u"--anything", false},
        {u"runas", u"sndvol.exe", nullptr, false},
        {nullptr, nullptr, nullptr, false},
        // Web addresses: http and https only, whole, and with no parameters of the request's.
        {u"open", u"https://www.orvalu.example/tolvan", nullptr, true},
        {nullptr, u"HTTP://example.org/a?b=c&d", nullptr, true},
        {u"open", u"file:///etc/passwd", nullptr, false},
        {u"open", u"javascript:alert(1)", nullptr, false},
        {u"open", u"https://", nullptr, false},
        {u"open", u"https://example.org/a b", nullptr, false},
        {u"open", u"https://example.org/\n--help", nullptr, false},
        // Blanks and marks that are not ASCII: a no-break space, a line separator, a direction
        // override (the address shown is not the one sent), a zero-width space, a C1 control.
        {u"open", u"https://example.org/a\u00A0b", nullptr, false},
        {u"open", u"https://example.org/a\u2028--help", nullptr, false},
        {u"open", u"https://example.org/\u202Egnp.exe", nullptr, false},
        {u"open", u"https://exam\u200Bple.org", nullptr, false},
        {u"open", u"https://example.org/\u0085", nullptr, false},
        {u"open", u"https://ex\u00E4mple.org/\u00FCber", nullptr, true},
        {u"open", u"https://example.org", u"--new-window", false},
        {u"runas", u"https://example.org", nullptr, false},
    };
    for (const auto& c : cases) {
        INT_PTR result = reinterpret_cast<INT_PTR>(
            ShellExecuteW(nullptr, c.operation, c.file, c.parameters, nullptr, 1));
        EXPECT_EQ(result > 32, c.starts)
            << (c.file ? std::string(c.file, c.file + std::char_traits<char16_t>::length(c.file))
                       : "null");
    }
    EXPECT_EQ(plat::TakeShellExecuteRecords().size(), std::size(cases));
    EXPECT_TRUE(plat::ShellExecuteCommandFor(u"notepad.exe", u"").empty());
    auto command = plat::ShellExecuteCommandFor(u"sndvol32.exe", u"");
    ASSERT_EQ(command.size(), 1u);
    EXPECT_EQ(command[0][0], '/');
}

// The first line a program double wrote to `file`, waiting for it; empty when none came. Bounded
// only so that a program that never ran fails instead of hanging.
std::string FirstLineWritten(const std::string& file) {
    std::string text;
    for (int i = 0; i < 600 && text.find('\n') == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in(file);
        std::stringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    return text;
}

// A web address is opened by the desktop's opener, xdg-open found on PATH, run without a shell with
// the address as its single argument (a double of it here writes each argument it gets on a line);
// without one the request fails as one with no program for it.
TEST(ShellExecute, AWebAddressOpensWithTheDesktopsOpenerAsItsOneArgument) {
    ptest::ScratchFolder scratch("url-opener");
    const std::string heard = scratch.Host("heard.txt");
    scratch.WriteBytes("bin/xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                                           heard + "'; done\n");
    ASSERT_EQ(chmod(scratch.Host("bin/xdg-open").c_str(), 0755), 0);
    scratch.MakeDirs("empty");
    // A folder named as the opener, earlier on PATH, is not the opener.
    scratch.MakeDirs("decoy/xdg-open");
    ASSERT_EQ(chmod(scratch.Host("decoy/xdg-open").c_str(), 0755), 0);
    const char* path = getenv("PATH");
    const std::string savedPath = path ? path : "";
    plat::SetShellExecuteMode(plat::ShellExecuteMode::Launch);

    setenv("PATH",
           ("relative:" + scratch.Host("empty") + ":" + scratch.Host("decoy") + ":" +
            scratch.Host("bin"))
               .c_str(),
           1);
    const char16_t* link = u"https://example.org/a;b&c=$(id)'\"";
    EXPECT_GT(reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, u"open", link, nullptr, nullptr, 1)),
              32);
    EXPECT_EQ(FirstLineWritten(heard), "https://example.org/a;b&c=$(id)'\"\n");

    setenv("PATH", (scratch.Host("empty") + ":" + scratch.Host("decoy")).c_str(), 1);
    SetLastError(0);
    EXPECT_EQ(reinterpret_cast<INT_PTR>(
                  ShellExecuteW(nullptr, u"open", u"https://example.org", nullptr, nullptr, 1)),
              SE_ERR_NOASSOC);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_ASSOCIATION));
    setenv("PATH", savedPath.c_str(), 1);
    plat::SetShellExecuteMode(plat::ShellExecuteMode::Record);
    plat::TakeShellExecuteRecords();
}

// The panel ignores SIGPIPE, and an ignored signal stays ignored across exec: the opener (and the
// browser it starts) would then not end when its reader goes. It starts with SIGPIPE at its
// default, as from a shell; the double writes the mask of the signals it ignores.
TEST(ShellExecute, TheOpenerStartsWithTheSignalsItsCallerIgnoresAtTheirDefault) {
    ptest::ScratchFolder scratch("url-opener-signals");
    const std::string heard = scratch.Host("heard.txt");
    scratch.WriteBytes("bin/xdg-open",
                       "#!/bin/sh\nsed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status > '" + heard +
                           ".part'\nmv '" + heard + ".part' '" + heard + "'\n");
    ASSERT_EQ(chmod(scratch.Host("bin/xdg-open").c_str(), 0755), 0);
    const char* path = getenv("PATH");
    const std::string savedPath = path ? path : "";
    setenv("PATH", (scratch.Host("bin") + ":" + savedPath).c_str(), 1);
    plat::SetShellExecuteMode(plat::ShellExecuteMode::Launch);
    struct sigaction ignore = {};
    struct sigaction saved = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved);

    EXPECT_GT(reinterpret_cast<INT_PTR>(
                  ShellExecuteW(nullptr, u"open", u"https://example.org", nullptr, nullptr, 1)),
              32);
    const std::string mask = FirstLineWritten(heard);

    sigaction(SIGPIPE, &saved, nullptr);
    setenv("PATH", savedPath.c_str(), 1);
    plat::SetShellExecuteMode(plat::ShellExecuteMode::Record);
    plat::TakeShellExecuteRecords();
    ASSERT_FALSE(mask.empty()) << "the opener did not run";
    const unsigned long long ignored = std::stoull(mask, nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << "the opener ignores SIGPIPE: " << mask;
}

}  // namespace
