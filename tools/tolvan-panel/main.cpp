// tolvan-panel: the headset's control panel on the simulated machine. It installs itself into
// the machine's program folder (the machine root of tolvan-sim: $TOLVAN_ROOT, else the build
// tree's), then runs as the panel does on Windows: one instance, the device binding loaded from
// its folder, the main window on the display. Its switches are the panel's own: /d (run without
// a headset), /h (start hidden), /u (delete the data files), /q (quit), /i (factory default).
// SIGINT and SIGTERM end it as closing it does; so does the end of its display, with a failure.
// `tolvan-panel --check-display` only answers whether a display can show the panel (status 0) or
// not (status 1), for scripts that start it.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "outside/gateway/gateway_wire.h"
#include "panel/pages/main_dialog.h"
#include "panel/pages/panel_subsystems.h"
#include "platform/common/machine_root.h"
#include "platform/common/utf.h"
#include "platform/gdiplus/gdiplus_cairo.h"
#include "platform/mfc/win_app.h"
#include "platform/win32/debug_output.h"
#include "platform/win32/system_info.h"
#include "platform/win32/thread.h"
#include "platform/win32user/shellapi.h"
#include "platform/win32user/window_backend_interface.h"
#include "platform/win32user/winuser.h"
#include "tools/tolvan-panel/device_change_watcher.h"
#include "tools/tolvan-panel/mixer_watcher.h"
#include "tools/tolvan-panel/panel_install.h"

// In the sanitizer build: pango's font map keeps the fontconfig patterns it matched until the
// process ends, linked in a way the leak checker cannot follow; and the X extension library's
// records of a connection its server dropped are let go by nobody. Only those libraries' own
// blocks are excused.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libXext.so\n";
}

namespace {

// A stop signal lands on any thread; its handler only writes a byte, and a watcher thread turns
// it into WM_QUIT for the window thread, whose loops (the modal ones included) then end in order.
int g_stopPipe[2] = {-1, -1};
constexpr char kStopByte = 1;
constexpr char kEndWatchByte = 0;

void OnStopSignal(int) {
    const int saved = errno;
    (void)!write(g_stopPipe[1], &kStopByte, 1);
    errno = saved;
}

class CStopWatcher {
public:
    CStopWatcher() {
        if (pipe(g_stopPipe) != 0)
            return;
        // The window thread's queue exists before a stop can be posted to it.
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
        const DWORD windowThread = GetCurrentThreadId();
        watcher = std::thread([windowThread] {
            char byte = kEndWatchByte;
            for (;;) {
                const ssize_t n = read(g_stopPipe[0], &byte, 1);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n != 1 || byte == kEndWatchByte)
                    return;
                PostThreadMessageW(windowThread, WM_QUIT, 0, 0);
            }
        });
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
    }
    ~CStopWatcher() {
        if (!watcher.joinable())
            return;
        // The program is ending anyway: a late stop must not cut its last steps short.
        signal(SIGINT, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
        (void)!write(g_stopPipe[1], &kEndWatchByte, 1);
        watcher.join();
        close(g_stopPipe[0]);
        close(g_stopPipe[1]);
    }

private:
    std::thread watcher;
};

const char* WindowBackendName() {
    const char* chosen = std::getenv("TOLVAN_WINDOWS");
    return chosen ? chosen : "x11";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--check-display") == 0)
        return plat::SelectWindowBackend(WindowBackendName()) ? 0 : 1;
    // An X server that ends while the panel writes to it would otherwise kill the panel with
    // SIGPIPE before the display's loss can be reported and the panel end in order; the write's
    // error reaches the same handler as a read's.
    signal(SIGPIPE, SIG_IGN);
    // The fonts are read while the program installs itself and meets the display.
    plat::BeginLoadingFonts();
    const char* image = std::getenv("TOLVAN_PANEL_IMAGE");
    std::string problem;
    if (!panel_install::InstallProgram(image && *image ? image : TOLVAN_PANEL_IMAGE, &problem)) {
        std::fprintf(stderr, "tolvan-panel: cannot install the panel: %s\n", problem.c_str());
        return 1;
    }
    std::vector<std::u16string> arguments = {std::u16string(panel_install::kProgramFolder) +
                                             panel_install::kProgramName};
    for (int i = 1; i < argc; ++i)
        arguments.push_back(plat::Utf8ToUtf16(argv[i]));
    plat::SetCommandLineArguments(arguments);
    if (!plat::SelectWindowBackend(WindowBackendName())) {
        std::fprintf(stderr, "tolvan-panel: no display to show the panel on (set DISPLAY)\n");
        return 1;
    }
    // The program icon, which a Windows program carries as its resource, is the skin's drawing.
    const std::u16string iconPath =
        std::u16string(panel_install::kProgramFolder) + u"Skin\\Tolvan2\\Main\\SystemTray.ico";
    if (HICON icon = static_cast<HICON>(
            LoadImageW(nullptr, iconPath.c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE))) {
        plat::SetIconResource(CLumivetDlg::kAppIconResource, icon);
        DestroyIcon(icon);
    }
    CPanelSubsystems subsystems;
    CStopWatcher stopWatcher;
    // The machine's device changes reach the windows as the system's broadcasts, and its
    // headsets' volume and mute changes the windows that opened their mixers; without a running
    // machine there are none to tell, and the panel says so when it finds no headset. The mixers
    // follow the devices before the windows hear of a change.
    const std::string socket = plat::MachineRoot() + "/" + gateway::kSocketName;
    panel_install::CMixerWatcher mixers;
    std::string watchProblem;
    const bool mixersWatched = mixers.Start(socket, &watchProblem);
    panel_install::CDeviceChangeWatcher deviceChanges;
    if (!deviceChanges.Start(
            socket, kAudioInterfaceClass, &watchProblem,
            mixersWatched ? std::function<void()>([&] { mixers.Rescan(); }) : nullptr))
        OutputDebugStringW(
            plat::Utf8ToUtf16("tolvan-panel: no device-change broadcasts: " + watchProblem + "\n")
                .c_str());
    int exitCode = 0;
    {
        CLumivetApp app(&subsystems);
        exitCode = AfxWinMain();
    }
    // A panel whose display went away ends with a failure, as the display's other programs do.
    if (plat::DisplayLost()) {
        std::fprintf(stderr, "tolvan-panel: the display %s went away; the panel ends\n",
                     std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
        return 1;
    }
    // What the skin lacks is told, never fatal: the panel runs with what it could build. Only a
    // main window that could not be built at all ends it, with a failure.
    const std::u16string problems = subsystems.DescribeSkinProblems();
    if (exitCode != 0)
        std::fprintf(
            stderr, "tolvan-panel: the main window could not be built from the skin:\n%s",
            problems.empty() ? "(no problem was reported)\n" : plat::Utf16ToUtf8(problems).c_str());
    else if (!problems.empty())
        std::fprintf(stderr, "tolvan-panel: the skin has problems:\n%s",
                     plat::Utf16ToUtf8(problems).c_str());
    return exitCode;
}
