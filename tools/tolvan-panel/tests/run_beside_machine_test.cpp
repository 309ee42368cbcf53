// The second half of `make run` on a real X server: the script serves the machine, opens the
// panel beside it once the machine's socket is up, and a stop of the script (Ctrl-C, or closing
// the panel) ends both programs cleanly: the machine writes its report and shuts its kernel layer
// down without leaks, the panel ends with status 0. Xlib comes last (its macros break gtest's).
// clang-format off
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "contract/device_interface_classes.h"
#include "outside/vornalib/vorna_lib.h"
#include "platform/testing/scratch_root.h"
#include "platform/testing/xvfb_server.h"
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A top-level window of some other program is mapped with a name (the panel's window or its
// message box).
bool NamedWindowShown(Display* d) {
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    bool found = false;
    XSync(d, False);
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !found; ++i) {
            XWindowAttributes attributes;
            char* name = nullptr;
            if (XGetWindowAttributes(d, children[i], &attributes) &&
                attributes.map_state == IsViewable && XFetchName(d, children[i], &name) && name) {
                found = std::string(name).find("Tolvan") != std::string::npos;
                XFree(name);
            }
        }
        if (children)
            XFree(children);
    }
    return found;
}

// Waits on a real clock, about `seconds` at most.
template <typename Pred>
bool WaitFor(Pred done, int seconds) {
    for (int i = 0; i < seconds * 20 && !done(); ++i)
        usleep(50000);
    return done();
}

// The script run in the machine's root with the build folder and `args`, its output in run.log.
struct RunningScript {
    pid_t pid = -1;
    std::string log;

    bool Start(const ptest::ScratchMachineRoot& machine, const std::vector<std::string>& extra) {
        log = machine.Host("run.log");
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        posix_spawn_file_actions_addchdir_np(&files, machine.Path().c_str());
        std::vector<std::string> args = {"/bin/bash", TOLVAN_RUN_SCRIPT, TOLVAN_BUILD_FOLDER};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int spawned = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&files);
        return spawned == 0;
    }
    std::string Output() const { return ReadAll(log); }
    bool WaitForPanel(Display* d) {
        const bool up = WaitFor(
            [&] {
                return Output().find("the control panel runs beside the machine") !=
                       std::string::npos;
            },
            120);
        return up && WaitFor([&] { return NamedWindowShown(d); }, 120);
    }
    // A stop of the script reaches both programs once; each ends on its own terms. The script's
    // exit status, -1 when it did not end.
    int Stop() {
        kill(pid, SIGTERM);
        int status = -1;
        bool ended = false;
        WaitFor([&] { return ended || (ended = waitpid(pid, &status, WNOHANG) == pid); }, 120);
        pid = -1;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~RunningScript() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

TEST(RunBesideMachine, StartsThePanelAgainstTheServedMachineAndAStopEndsBothCleanly) {
    const std::string problem = plat_test::CXvfbServer::Ensure();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    ptest::ScratchMachineRoot machine("run-beside");
    setenv("TOLVAN_ROOT", machine.Path().c_str(), 1);
    RunningScript script;
    ASSERT_TRUE(script.Start(machine, {}));
    EXPECT_TRUE(script.WaitForPanel(d)) << script.Output();

    EXPECT_EQ(script.Stop(), 0) << script.Output();
    const std::string output = script.Output();
    EXPECT_NE(output.find("serving the machine's driver"), std::string::npos) << output;
    EXPECT_NE(output.find("kernel layer shut down cleanly, no pool leaks"), std::string::npos)
        << output;
    EXPECT_TRUE(WaitFor([&] { return !NamedWindowShown(d); }, 30));
    unsetenv("TOLVAN_ROOT");
    XCloseDisplay(d);
}

// A 16-bit mono PCM wave file of a sine at half scale.
std::string SineWave(uint32_t rate, uint32_t frames, double frequency) {
    std::string wav;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            wav += char(v >> (8 * i));
    };
    auto u16 = [&](uint16_t v) {
        wav += char(v);
        wav += char(v >> 8);
    };
    wav += "RIFF";
    u32(36 + frames * 2);
    wav += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    wav += "data";
    u32(frames * 2);
    for (uint32_t i = 0; i < frames; ++i)
        u16(uint16_t(int16_t(std::lround(16384 * std::sin(2 * M_PI * frequency * i / rate)))));
    return wav;
}

// The speaker's recording of the served machine (dac.wav, 16-bit stereo): zero crossings per
// second of the left channel over the frames that are not silent.
double CrossingsPerSecondOfSound(const std::string& wav) {
    const size_t data = wav.find("data");
    if (data == std::string::npos || wav.size() < data + 8)
        return 0;
    uint32_t rate = 0;
    std::memcpy(&rate, wav.data() + 24, 4);
    size_t frames = 0, crossings = 0;
    int16_t previous = 0;
    for (size_t i = data + 8; i + 3 < wav.size(); i += 4) {
        int16_t s = 0;
        std::memcpy(&s, wav.data() + i, 2);
        if (std::abs(s) < 64 && std::abs(previous) < 64) {
            previous = s;
            continue;
        }
        ++frames;
        crossings += (s >= 0) != (previous >= 0);
        previous = s;
    }
    return frames ? double(crossings) * rate / double(frames) : 0;
}

TEST(RunBesideMachine, TheServedMachinesMicrophonePlaysTheFileGivenWithMic) {
    const std::string problem = plat_test::CXvfbServer::Ensure();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    ptest::ScratchMachineRoot machine("run-beside-mic");
    setenv("TOLVAN_ROOT", machine.Path().c_str(), 1);
    // A second of 2.5 kHz; the headset's own tone is 1 kHz.
    machine.WriteBytes("voice.wav", SineWave(48000, 48000, 2500));
    RunningScript script;
    ASSERT_TRUE(script.Start(machine, {"--mic", machine.Host("voice.wav")}));
    ASSERT_TRUE(script.WaitForPanel(d)) << script.Output();
    EXPECT_NE(script.Output().find("the headset's microphone plays " + machine.Host("voice.wav")),
              std::string::npos)
        << script.Output();

    // Listening to the microphone through the configuration library, as the panel's microphone
    // page does: the speaker plays what the microphone hears.
    const std::string library = std::string(TOLVAN_PANEL_IMAGE) + "/Driver/x64/vista/vornaLib.dll";
    void* module = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto init = reinterpret_cast<PFN_VornaLibInitWithGUID>(dlsym(module, "VornaLibInitWithGUID"));
    auto uninit = reinterpret_cast<PFN_VornaLibUnInit>(dlsym(module, "VornaLibUnInit"));
    auto list = reinterpret_cast<PFN_CreateDeviceList>(dlsym(module, "CreateDeviceList"));
    auto entry = reinterpret_cast<PFN_GetDeviceById>(dlsym(module, "GetDeviceById"));
    auto property = reinterpret_cast<PFN_PropertyControl>(dlsym(module, "PropertyControl"));
    auto listen = reinterpret_cast<PFN_RunListen2Device>(dlsym(module, "RunListen2Device"));
    auto stopListen = reinterpret_cast<PFN_StopListen2Device>(dlsym(module, "StopListen2Device"));
    ASSERT_TRUE(init && uninit && list && entry && property && listen && stopListen);
    ASSERT_EQ(init(&GUID_EnumPrivateInterface), kVornaOk);
    ASSERT_EQ(list(), kVornaOk);
    VornaDeviceEntry speaker{}, microphone{};
    ASSERT_EQ(entry(0, 0, &speaker), kVornaOk);
    ASSERT_EQ(entry(1, 0, &microphone), kVornaOk);
    std::vector<uint8_t> value(kVornaBufferBytes), channel(kVornaBufferBytes);
    const int32_t on = 1;
    std::memcpy(value.data(), &on, sizeof(on));
    void* v = value.data();
    void* c = channel.data();
    ASSERT_EQ(property(&speaker.identity, u"DefaultDeviceControl", &v, &c, 1), kVornaOk);
    ASSERT_EQ(listen(&microphone.identity), kVornaOk);
    usleep(1500000);  // the second of signal and some of the silence after it, in real time
    EXPECT_EQ(stopListen(&microphone.identity), kVornaOk);
    uninit();
    dlclose(module);

    EXPECT_EQ(script.Stop(), 0) << script.Output();
    const std::string dac = ReadAll(machine.Host("tolvan-sim-out/served/dac.wav"));
    ASSERT_FALSE(dac.empty()) << script.Output();
    EXPECT_NEAR(CrossingsPerSecondOfSound(dac), 5000.0, 250.0);  // two per period
    EXPECT_TRUE(WaitFor([&] { return !NamedWindowShown(d); }, 30));
    unsetenv("TOLVAN_ROOT");
    XCloseDisplay(d);
}

TEST(RunBesideMachine, WithoutADisplayItSaysSoAndStartsNothing) {
    ptest::ScratchMachineRoot machine("run-beside-none");
    const std::string command = std::string("DISPLAY= /bin/bash ") + TOLVAN_RUN_SCRIPT + " " +
                                TOLVAN_BUILD_FOLDER + " > " + machine.Host("run.log") + " 2>&1";
    EXPECT_EQ(system(command.c_str()), 0);
    const std::string output = ReadAll(machine.Host("run.log"));
    EXPECT_NE(output.find("no display to show the control panel on"), std::string::npos) << output;
    EXPECT_EQ(output.find("serving"), std::string::npos) << output;
}

}  // namespace
