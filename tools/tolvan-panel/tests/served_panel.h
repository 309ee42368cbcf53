// What the panel's tests on a real X server share: a scratch machine with the panel installed from
// the built image (a registry of its own), the panel started as the program starts it (in English,
// its main window a recording one), the served machine (`tolvan-sim --serve` in another process,
// with a headset and microphone signal of the test's choice) and the device binding that reaches
// it through the installed libraries, and tone files the tests play on it. Include it after gtest
// and before Xlib (whose macros break the panel's declarations).
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "panel/pages/handler.h"
#include "panel/pages/main_dialog.h"
#include "panel/pages/main_handler.h"
#include "panel/pages/panel_subsystems.h"
#include "panel/pages/ui_dialog.h"
#include "panel/shell/app_settings.h"
#include "panel/shell/driver_instance.h"
#include "panel/shell/lumivet_app.h"
#include "panel/testing/recording_main_dialog.h"
#include "panel/testing/temp_folder.h"
#include "platform/common/utf.h"
#include "platform/registry/registry_store.h"
#include "tools/tolvan-panel/panel_install.h"

namespace served_panel {

// A screenshot's path in the build folder, for a person to look at.
inline std::string Shot(const std::string& name) {
    const char* dir = getenv("TOLVAN_BINARY_DIR");
    return std::string(dir ? dir : ".") + "/" + name;
}

// A scratch machine with its own registry and the panel installed from the built image; the
// registry is let go again at the end.
struct CInstalledMachine {
    // Empty, or what went wrong.
    std::string Install() {
        if (plat::CRegistryStore::Open((folder.Root() / "registry.db").string(), &store) !=
            plat::RegResult::Ok)
            return "the registry cannot be opened";
        plat::SetRegistryStore(store);
        std::string problem;
        if (!panel_install::InstallProgram(TOLVAN_PANEL_IMAGE, &problem))
            return problem;
        return "";
    }
    ~CInstalledMachine() { plat::SetRegistryStore(nullptr); }

    TempFolder folder;
    std::shared_ptr<plat::CRegistryStore> store;
};

// The application object's folders and default settings, as the program starts them.
inline void StartEnglishPanel(CLumivetApp& app) {
    app.InitPaths();
    app.settings = std::make_unique<AppSettings>(app, 0x0409);
}

// The panel as the program starts it, in English, with or without its tray icon; Open shows the
// main window. It is a panel past its first start (no welcome opens over the tests' windows)
// unless `storedWelcome` leaves the welcome as the machine's settings have it (on a new machine:
// a first start).
struct CRunningPanel {
    explicit CRunningPanel(int systemTray, bool storedWelcome = false) : app(&subsystems) {
        StartEnglishPanel(app);
        app.settings->SystemTray = systemTray;
        if (!storedWelcome)
            app.settings->WelcomeMsg = 0;
        languageLoaded = app.LoadLanguage(u"en-US");
        subsystems.CreateMarkupController();
        dialog.modeless = 1;
        app.m_pMainWnd = &dialog;
    }
    ~CRunningPanel() {
        if (dialog.m_hWnd != nullptr)
            dialog.DestroyWindow();
        app.m_pMainWnd = nullptr;
    }
    bool Open() {
        if (!languageLoaded || !dialog.Create(CLumivetDlg::kTemplate, nullptr))
            return false;
        dialog.CWnd::ShowWindow(SW_SHOW);
        return true;
    }
    // Opens the main window on the page of that name, as when it was the one shown last.
    bool OpenOn(const std::u16string& page) {
        app.settings->LastAPOName = page;
        return Open();
    }
    // The handler of the page the main window shows, when it is the one named; else null.
    CBaseHandler* PageShown(const std::u16string& page) {
        CMainHandler* main = dialog.MainHandler();
        if (main == nullptr || main->currentPageName != page || !main->currentPage)
            return nullptr;
        return dynamic_cast<CBaseHandler*>(HandlerOfLayer(main->currentPage));
    }

    CPanelSubsystems subsystems;
    CLumivetApp app;
    panel_test::CRecordingMainDialog dialog;
    bool languageLoaded = false;
};

// The shown dialog of the panel built from the page of that name, or null.
inline CUIDialog* OpenDialog(CLumivetDlg& main, const std::u16string& page) {
    for (CUIDialog* open : main.openDialogs)
        if (open->markupPath.size() >= page.size() + 4 &&
            open->markupPath.compare(open->markupPath.size() - page.size() - 4, page.size(),
                                     page) == 0 &&
            open->m_hWnd != nullptr && IsWindowVisible(open->m_hWnd))
            return open;
    return nullptr;
}

// A control of the dialog's page by name, or null.
inline CxSkinCtrl* DialogControl(CUIDialog* dialog, const std::u16string& name) {
    auto* page = dialog ? dynamic_cast<CBaseHandler*>(dialog->attachedHandler) : nullptr;
    return page ? page->FindControl(name) : nullptr;
}

// `tolvan-sim --serve` in another process, in the installed machine's root (TOLVAN_ROOT, set for
// the test's whole run), writing its recordings to <root>/out and its log to <root>/sim.log.
// Asked to stop, the server writes what the headset played (dac.wav); a test that ends early
// kills it.
class CServedMachine {
public:
    explicit CServedMachine(CInstalledMachine& machine)
        : root_(machine.folder.Root().string()), out_(root_ + "/out") {
        setenv("TOLVAN_ROOT", root_.c_str(), 1);
    }
    ~CServedMachine() {
        Stop(SIGKILL);
        unsetenv("TOLVAN_ROOT");
    }
    CServedMachine(const CServedMachine&) = delete;
    CServedMachine& operator=(const CServedMachine&) = delete;

    // Starts the server with the extra arguments (--headset, --mic...); false when it cannot be
    // started. Waiting for it to serve is the caller's (Serving).
    bool Start(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {
            std::string(TOLVAN_BUILD_FOLDER) + "/tools/tolvan-sim/tolvan-sim", "--serve", "--out",
            out_};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = root_ + "/sim.log";
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const bool started =
            posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        if (!started)
            pid_ = -1;
        return started;
    }
    // Whether the server says it serves its socket.
    bool Serving() const { return Log().find("serving the machine's driver") != std::string::npos; }
    std::string Log() const {
        std::ifstream in(root_ + "/sim.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Stops the server with the signal and waits for it; its exit status, -1 when it was not
    // running or did not exit.
    int Stop(int signal) {
        if (pid_ <= 0)
            return -1;
        kill(pid_, signal);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Sends the running server a signal (SIGUSR1 and SIGUSR2 turn the headset's volume knob one
    // detent down and up); false when it is not running.
    bool Signal(int signal) const { return pid_ > 0 && kill(pid_, signal) == 0; }
    // What the headset played, once the server has stopped.
    std::string DacPath() const { return out_ + "/dac.wav"; }
    const std::string& Root() const { return root_; }

private:
    std::string root_;
    std::string out_;
    pid_t pid_ = -1;
};

// The device binding of the installed program, made the process-wide one while it lives, as the
// program makes it (its data folder created).
struct CServedBinding {
    explicit CServedBinding(const std::string& root)
        : binding((MakeDataFolder(root), panel_install::kProgramFolder),
                  u"C:\\ProgramData\\Tolvan2\\", 1) {
        SetDriverInstance(&binding);
    }
    ~CServedBinding() { SetDriverInstance(nullptr); }

    // The program's data folder with its preset folder, as the program's start makes them.
    static void MakeDataFolder(const std::string& root) {
        std::filesystem::create_directories(root + "/C/ProgramData/Tolvan2/EffectPlugins");
    }

    CDriverInstance binding;
};

// Plays a tone file of the machine's disk ("C:\\...") on the speaker (test-tone numbering)
// through the binding, and waits with `until` (the tests' pump with its guard) for the panel's
// main window to hear that it ended. A failure says which of the two did not happen, and what
// the server wrote meanwhile when there is one.
template <class Until>
::testing::AssertionResult PlayToItsEnd(CServedBinding& bound, CRunningPanel& panel,
                                        const std::string& path, int speaker, Until until,
                                        const CServedMachine* server = nullptr) {
    const int ended = panel.dialog.tonesEnded;
    const size_t logged = server ? server->Log().size() : 0;
    if (!bound.binding.PlayTestSound(plat::U16(path), speaker))
        return ::testing::AssertionFailure() << "the binding did not play " << path;
    if (until([&] { return panel.dialog.tonesEnded > ended; }))
        return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << path << " was played, but the main window did not hear it end (tones ended: "
            << panel.dialog.tonesEnded << ")";
    if (server)
        failure << "; the server wrote meanwhile:\n" << server->Log().substr(logged);
    return failure;
}

}  // namespace served_panel
