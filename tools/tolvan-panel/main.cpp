// tolvan-panel: the headset's control panel on the simulated machine. It installs itself into
// the machine's program folder (the machine root of tolvan-sim: $TOLVAN_ROOT, else the build
// tree's), then runs as the panel does on Windows: one instance, the device binding loaded from
// its folder, the main window on the display. Its switches are the panel's own: /d (run without
// a headset), /h (start hidden), /u (delete the data files), /q (quit), /i (factory default).
#include <cstdio>
#include <string>
#include <vector>

#include "panel/pages/panel_subsystems.h"
#include "platform/common/utf.h"
#include "platform/mfc/win_app.h"
#include "platform/win32/system_info.h"
#include "platform/win32/user/winuser.h"
#include "tools/tolvan-panel/panel_install.h"

// In the sanitizer build: pango's font map keeps the fontconfig patterns it matched until the
// process ends, linked in a way the leak checker cannot follow; only fontconfig's own blocks are
// excused.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

int main(int argc, char** argv) {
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
    if (!plat::SelectWindowBackend(std::getenv("TOLVAN_WINDOWS") ? std::getenv("TOLVAN_WINDOWS")
                                                                 : "x11")) {
        std::fprintf(stderr, "tolvan-panel: no display to show the panel on (set DISPLAY)\n");
        return 1;
    }
    CPanelSubsystems subsystems;
    int exitCode = 0;
    {
        CLumivetApp app(&subsystems);
        exitCode = AfxWinMain();
    }
    // What the skin lacks is told, never fatal: the panel runs with what it could build.
    const std::u16string problems = subsystems.DescribeSkinProblems();
    if (!problems.empty())
        std::fprintf(stderr, "tolvan-panel: the skin has problems:\n%s",
                     plat::Utf16ToUtf8(problems).c_str());
    return exitCode;
}
