// The tolvan-sim program run as a user runs it, from a test: in a process of its own, its output
// (stdout and stderr together) and exit status kept.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/scratch_root.h"
#include "sim/headset/default_headset.h"
#include "sim/headset/descriptor_builder.h"
#include "tools/tolvan-sim/programme.h"

extern char** environ;

namespace simtest {

struct ProgramRun {
    int status = -1;
    std::string output;
    std::string out;  // the output folder it was given ("" when none)
};

struct RunPlace {
    // The output folder: empty for one of the run's own in the scratch folder; "-" for none
    // (the arguments name it, or the default is meant).
    std::string out;
    // The machine's root: empty for one of the run's own; a name for one that runs of the same
    // name share; a path starting with '/' as it is.
    std::string root;
    // Bytes any one file the program writes may grow to (0: no limit), as a full disk allows; the
    // program starts with the signal a write past it raises as a shell leaves it (ending the
    // process), so that it must itself take the limit as a write's failure ("File too large").
    long fileSizeLimit = 0;
};

// Whether the run's output holds `text`.
inline bool Says(const ProgramRun& run, const std::string& text) {
    return run.output.find(text) != std::string::npos;
}

// Runs tolvan-sim with `arguments` in the place described.
inline ProgramRun RunProgram(const ptest::ScratchFolder& folder,
                             const std::vector<std::string>& arguments,
                             const RunPlace& place = {}) {
    static int runs = 0;
    const std::string name = "run" + std::to_string(runs++);
    const std::string log = folder.Host(name + ".log");
    ProgramRun run;
    std::vector<std::string> argv;
    if (place.fileSizeLimit > 0)
        // ulimit counts 512-byte blocks.
        argv = {"/bin/sh", "-c",
                "ulimit -f " + std::to_string((place.fileSizeLimit + 511) / 512) +
                    " && exec \"$0\" \"$@\"",
                TOLVAN_SIM};
    else
        argv = {TOLVAN_SIM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    if (place.out != "-") {
        run.out = place.out.empty() ? folder.Host(name + "-out") : place.out;
        argv.insert(argv.end(), {"--out", run.out});
    }
    const std::string root = place.root.empty()          ? folder.Host(name + "-root")
                             : place.root.front() == '/' ? place.root
                                                         : folder.Host(place.root + "-root");
    std::vector<std::string> environment = {"TOLVAN_ROOT=" + root};
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("TOLVAN_ROOT=", 0) != 0)
            environment.push_back(*e);
    std::vector<char*> args, envp;
    for (std::string& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t byDefault;
    sigemptyset(&byDefault);
    sigaddset(&byDefault, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attributes, &byDefault);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &files, &attributes, args.data(), envp.data()) == 0) {
        int raw = 0;
        waitpid(pid, &raw, 0);
        run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    run.output = text.str();
    return run;
}

// A short programme, for the speaker and the microphone alike, that keeps a run short; empty when
// it cannot be written.
inline std::string ShortProgramme(const ptest::ScratchFolder& folder) {
    sim::Programme programme = sim::DefaultProgramme();
    const std::string wav = folder.Host("short.wav");
    const std::vector<uint8_t> part(programme.bytes.begin(),
                                    programme.bytes.begin() + programme.bytes.size() / 40);
    std::string error;
    return sim::WritePcmWav(wav, part, 2, 48000, 2, &error) ? wav : std::string();
}

// Headphones alone, as a descriptor file holds them, with the maker's ids the driver lists:
// IT 1 USB streaming (2 ch) -> FU 2 (master mute, volume per channel) -> OT 3 headphones;
// interface 1 alt 1 16-bit stereo at `rates`, adaptive OUT 0x01 with the
// class-specific `endpointControls` (a sampling-frequency control unless told otherwise). No
// microphone.
inline std::string HeadphonesDescriptorFile(
    const std::vector<ULONG>& rates,
    UCHAR endpointControls = USB_AUDIO_EP_ATTRIBUTE_SAMPLING_FREQ) {
    namespace hs = sim::default_headset;
    sim::DescriptorBuilder b;
    b.Device(hs::kVendorId, hs::kProductId).UsbVersion(0x0110).MaxPacketSize0(64);
    b.Configuration();
    b.Interface(0, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL)
        .AcHeader()
        .InputTerminal(1, USB_AUDIO_TERMINAL_USB_STREAMING, 2, hs::kMicrophoneChannelConfig)
        .FeatureUnit(2, 1, {sim::kMute, sim::kVolume, sim::kVolume})
        .OutputTerminal(3, USB_AUDIO_TERMINAL_HEADPHONES, 2);
    b.Interface(1, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING);
    // A packet holds a millisecond's frames and one more, of 4 bytes.
    b.Interface(1, 1, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING)
        .AsGeneral(1, 1, USB_AUDIO_FORMAT_PCM)
        .FormatTypeI(2, 2, 16, rates)
        .AudioEndpoint(0x01, USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_SYNC_ADAPTIVE,
                       USHORT((*std::max_element(rates.begin(), rates.end()) / 1000 + 1) * 4), 1)
        .AsIsoEndpoint(endpointControls);
    sim::DeviceDescriptors d = b.Build();
    // The maker's ids that the driver lists, so no chip string is needed.
    d.device[8] = 0x7A;
    d.device[9] = 0x2E;
    d.device[10] = 0x01;
    d.device[11] = 0x0A;
    return std::string(d.device.begin(), d.device.end()) +
           std::string(d.configurations[0].begin(), d.configurations[0].end());
}

}  // namespace simtest
