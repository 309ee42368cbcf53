#include "tools/tolvan-sim/serve.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "driver/adapter/driver_entry.h"
#include "outside/gateway/gateway_wire.h"
#include "platform/common/machine_root.h"
#include "sim/headset/audio_device10.h"
#include "sim/headset/default_headset.h"
#include "sim/headset/hid_function.h"
#include "sim/headset/signal_source.h"
#include "sim/machine/gateway_server.h"
#include "tools/tolvan-sim/dac_files.h"
#include "tools/tolvan-sim/headset_choice.h"
#include "tools/tolvan-sim/output_files.h"

namespace sim {
namespace {

// A signal reaches whichever thread it lands on; its handler only writes a byte that names it,
// and the serving loop acts on the bytes in order.
int g_signalPipe[2] = {-1, -1};
constexpr int kHandledSignals[] = {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, kPlugSignal};

enum class Asked : char { Stop = 's', VolumeDown = 'd', VolumeUp = 'u', Plug = 'p' };

void OnSignal(int number) {
    const Asked asked = number == SIGUSR1       ? Asked::VolumeDown
                        : number == SIGUSR2     ? Asked::VolumeUp
                        : number == kPlugSignal ? Asked::Plug
                                                : Asked::Stop;
    (void)!write(g_signalPipe[1], &asked, 1);
}

// The next thing asked of the server.
Asked WaitForSignal() {
    pollfd fd{g_signalPipe[0], POLLIN, 0};
    for (;;) {
        Asked asked = Asked::Stop;
        if (poll(&fd, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return Asked::Stop;
        }
        const ssize_t got = read(g_signalPipe[0], &asked, 1);
        if (got == 1)
            return asked;
        if (got < 0 && errno == EINTR)
            continue;
        return Asked::Stop;
    }
}

// A person at the headset turning its volume knob by one detent: the headset reports it on its
// HID interface, and the system moves the default playback volume, as for a real headset's knob.
// Until a program has chosen a default playback endpoint (the panel does) there is none to move,
// and that is said.
void TurnVolumeKnob(Machine& machine, const GatewayServer& server, Asked asked) {
    auto* headset = machine.Bus().DeviceAs<AudioDevice10>();
    bool turned = false;
    machine.Bus().WithDevice([&](plat::UsbDevice&) {
        if (HidFunction* hid = headset != nullptr ? headset->Hid() : nullptr) {
            hid->TurnKnob(asked == Asked::VolumeUp ? 1 : -1);
            turned = true;
        }
    });
    const bool moves = !server.DefaultEndpoint(0).empty();
    std::printf("tolvan-sim: the headset's volume knob %s%s\n",
                !turned                    ? "is not there to turn"
                : asked == Asked::VolumeUp ? "turned up one detent"
                                           : "turned down one detent",
                turned && !moves ? "; no volume moved: no program has chosen a default playback "
                                   "endpoint for it to move (the panel does as it starts)"
                                 : "");
    std::fflush(stdout);
}

// The microphone of the headset plugged in plays the signal; false when it has none.
bool PlayOnMicrophone(Machine& machine, const MicrophoneSignal& microphone) {
    auto* headset = machine.Bus().DeviceAs<AudioDevice10>();
    bool playing = false;
    machine.Bus().WithDevice([&](plat::UsbDevice&) {
        playing = headset && headset->SetMicrophone(std::make_unique<RecordedSource>(
                                 microphone.samples, microphone.rate, microphone.channels));
    });
    return playing;
}

// What the headset played in the session: a recording of each headset plugged in, the first
// served first, each taken out of the headset as it is pulled out (a headset plugged back in is
// a new one, whose recording starts empty).
struct PlayedSession {
    std::vector<SpeakerSink::Recording> plugIns;
    bool anySpeaker = false;  // whether any of them had a speaker endpoint

    // Takes what the headset on the port played (its first speaker endpoint, wherever its
    // descriptors put it) into the session.
    void Keep(Machine& machine) {
        SpeakerSink::Recording taken;
        machine.Bus().WithDevice([&](plat::UsbDevice& device) {
            auto* headset = dynamic_cast<AudioDevice10*>(&device);
            if (SpeakerSink* sink = headset ? headset->Speaker() : nullptr) {
                anySpeaker = true;
                taken = sink->TakeRecording();
            }
        });
        plugIns.push_back(std::move(taken));
    }
};

// A person pulling the headset's cable out, or plugging it back in: the machine's programs hear
// the headset's interfaces go and come as for a real one. The headset plugged back in is a new
// one of the same kind (its settings come back from the driver), its microphone playing the
// signal again. False when the driver refused it.
bool PullOrPlug(Machine& machine, GatewayServer& server, const HeadsetChoice& headset,
                const MicrophoneSignal* microphone, bool* plugged, PlayedSession* played) {
    bool ok = true;
    if (*plugged) {
        machine.Unplug();
        played->Keep(machine);
        *plugged = false;
        std::printf("tolvan-sim: the headset is pulled out\n");
    } else {
        std::string refusal;
        ok = NT_SUCCESS(PlugHeadset(machine, headset.Make(), &refusal));
        *plugged = true;
        if (!ok)
            std::printf("tolvan-sim: the headset is plugged back in; the driver refused it: %s\n",
                        refusal.c_str());
        else
            std::printf("tolvan-sim: the headset is plugged back in\n");
        if (ok && microphone)
            PlayOnMicrophone(machine, *microphone);
    }
    server.DevicesChanged();
    std::fflush(stdout);
    return ok;
}

// "plug-in 2": which headset of the session played a file, where there was more than one.
std::string PlugInWords(const DacStretch& stretch, size_t plugIns) {
    return plugIns > 1 ? ", plug-in " + std::to_string(stretch.plugIn + 1) : "";
}

// Writes what the session's headsets played to the output folder (dac_files.h) and says where;
// false when a file could not be written whole (it is removed, and said with the system's
// reason). Files an earlier session left there that this one did not write are removed, so
// that none is taken for this session's.
bool WritePlayed(const PlayedSession& played, const std::string& outDir) {
    const std::filesystem::path folder(outDir);
    std::vector<DacStretch> stretches;
    for (size_t i = 0; i < played.plugIns.size(); ++i)
        for (DacStretch& stretch : SplitAtFormatChanges(played.plugIns[i], i))
            stretches.push_back(std::move(stretch));
    const std::string first = (folder / "dac.wav").string();
    bool ok = true;
    std::vector<std::string> written;
    if (!played.anySpeaker) {
        std::printf("tolvan-sim: no %s: the headset has no speaker endpoint\n", first.c_str());
    } else if (stretches.empty()) {
        std::printf("tolvan-sim: no %s: the headset's speaker was sent nothing\n", first.c_str());
    } else {
        std::vector<std::string> lines;
        for (size_t i = 0; i < stretches.size(); ++i) {
            const DacStretch& stretch = stretches[i];
            const std::string path = (folder / DacFileName(stretch, i)).string();
            std::string error;
            if (!WriteDacStretch(stretch, path, &error)) {
                std::printf("tolvan-sim: %s; it held %s%s\n", error.c_str(),
                            DescribeStretch(stretch).c_str(),
                            PlugInWords(stretch, played.plugIns.size()).c_str());
                ok = false;
                continue;
            }
            written.push_back(DacFileName(stretch, i));
            lines.push_back(path + ": " + DescribeStretch(stretch) +
                            PlugInWords(stretch, played.plugIns.size()));
            if (!WriteDacHoles(stretch, (folder / DacHolesFileName(i)).string(), &error)) {
                std::printf("tolvan-sim: %s\n", error.c_str());
                ok = false;
            } else {
                written.push_back(DacHolesFileName(i));
            }
        }
        if (stretches.size() == 1 && lines.size() == 1) {
            std::printf("tolvan-sim: what the headset played is in %s\n", lines.front().c_str());
        } else if (!lines.empty()) {
            std::printf(
                "tolvan-sim: what the headset played is in %zu files, a new one at each change "
                "of the stream's format and at each plug-in:\n",
                lines.size());
            for (const std::string& line : lines)
                std::printf("tolvan-sim:   %s\n", line.c_str());
        }
    }
    const std::string removed = RemoveEarlierOutput(outDir, IsDacFileName, written);
    if (!removed.empty())
        std::printf("tolvan-sim: %s\n", removed.c_str());
    return ok;
}

constexpr int kServedHeaps = 4;

}  // namespace

int ServeMachine(const HeadsetChoice& headset, const MicrophoneSignal* microphone,
                 const std::string& outDir, const std::function<bool(Machine&)>& prepare,
                 std::vector<std::string>* failedSteps) {
    // The C library gives each new thread a heap of its own up to eight per core, each reserving
    // 64 MB of address space: with a thread per client, a machine held to a bounded address space
    // (ulimit -v) ran out of it with most of those heaps all but empty, and a thread then found
    // no memory at all. A few heaps shared by all threads serve the clients as well.
    mallopt(M_ARENA_MAX, kServedHeaps);
    // One machine serves a root: a second one is refused before it boots, so that it touches
    // neither the first one's registry nor its socket.
    const std::string socket = plat::MachineRoot() + "/" + gateway::kSocketName;
    std::string error;
    GatewayClaim claim;
    if (!claim.Take(socket, &error)) {
        std::printf("tolvan-sim: %s\n", error.c_str());
        return kExitFailed;
    }
    if (pipe2(g_signalPipe, O_CLOEXEC) != 0)
        return kExitFailed;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    for (int number : kHandledSignals)
        sigaction(number, &action, nullptr);

    Machine machine;
    bool ok = NT_SUCCESS(machine.LoadDriver(DriverEntry));
    bool refused = false;
    if (ok) {
        std::string refusal;
        ok = NT_SUCCESS(PlugHeadset(machine, headset.Make(), &refusal));
        // Without its package's files, or a registry that takes what it writes, the driver
        // cannot start any headset: that is no refusal of this one.
        const std::string diskCause = ok ? "" : DiskCauseOfNoStart(machine.PackageInstalled());
        refused = !ok && diskCause.empty();
        if (refused)
            std::printf("tolvan-sim: the driver refused the headset: %s\n", refusal.c_str());
        else if (!ok)
            std::printf("tolvan-sim: the headset's device did not start (%s): %s\n",
                        refusal.c_str(), diskCause.c_str());
    }
    if (ok)
        std::printf("tolvan-sim: the headset runs at %s speed\n",
                    machine.Bus().IsHighSpeed() ? "high" : "full");
    if (ok && prepare)
        ok = prepare(machine);
    if (ok && microphone) {
        if (PlayOnMicrophone(machine, *microphone))
            std::printf("tolvan-sim: the headset's microphone plays %s\n",
                        microphone->name.c_str());
        else
            std::printf("tolvan-sim: the headset has no microphone to play %s\n",
                        microphone->name.c_str());
    }
    GatewayServer server(machine);
    if (ok && microphone)
        // The file plays from its start for each program that starts listening, and runs on with
        // the headset's clock through any restart of the stream meanwhile.
        server.OnListenStarting([&machine](const std::u16string&) {
            machine.Bus().WithDevice([](plat::UsbDevice& device) {
                if (auto* headset = dynamic_cast<AudioDevice10*>(&device))
                    headset->RestartMicrophoneSignal();
            });
        });
    if (ok && !plat::PrepareMachineRoot()) {
        std::printf("tolvan-sim: cannot make the machine's root folder %s\n",
                    plat::MachineRoot().c_str());
        ok = false;
    }
    if (ok && !server.Start(std::move(claim), &error)) {
        std::printf("tolvan-sim: %s\n", error.c_str());
        ok = false;
    }
    if (ok) {
        std::printf("tolvan-sim: serving the machine's driver at %s until stopped\n",
                    socket.c_str());
        std::fflush(stdout);
        bool plugged = true;
        PlayedSession played;
        for (Asked asked; (asked = WaitForSignal()) != Asked::Stop;) {
            if (asked == Asked::Plug)
                ok = PullOrPlug(machine, server, headset, microphone, &plugged, &played) && ok;
            else
                TurnVolumeKnob(machine, server, asked);
        }
        server.Stop();
        if (plugged)
            played.Keep(machine);
        if (auto* device = machine.Bus().DeviceAs<AudioDevice10>()) {
            for (UCHAR channel : {1, 2}) {
                const auto volume = device->ControlValue(default_headset::kPlaybackFeatureUnit,
                                                         USB_AUDIO_VOLUME_CONTROL, channel);
                if (volume)
                    std::printf("tolvan-sim: the headset's volume, channel %u: %ld (1/256 dB)\n",
                                channel, static_cast<long>(*volume));
            }
        }
        if (!WritePlayed(played, outDir)) {
            ok = false;
            if (failedSteps)
                failedSteps->push_back("writing what the headset played");
        }
    } else {
        std::printf("tolvan-sim: the machine did not come up to be served\n");
    }
    machine.Unplug();
    machine.UnloadDriver();
    for (int number : kHandledSignals)
        signal(number, SIG_DFL);
    close(g_signalPipe[0]);
    close(g_signalPipe[1]);
    return refused ? kExitRefused : ok ? kExitRan : kExitFailed;
}

}  // namespace sim
