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
#include <fstream>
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
#include "tools/tolvan-sim/headset_choice.h"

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
void TurnVolumeKnob(Machine& machine, Asked asked) {
    auto* headset = machine.Bus().DeviceAs<AudioDevice10>();
    bool turned = false;
    machine.Bus().WithDevice([&](plat::UsbDevice&) {
        if (HidFunction* hid = headset != nullptr ? headset->Hid() : nullptr) {
            hid->TurnKnob(asked == Asked::VolumeUp ? 1 : -1);
            turned = true;
        }
    });
    std::printf("tolvan-sim: the headset's volume knob %s\n", !turned ? "is not there to turn"
                                                              : asked == Asked::VolumeUp
                                                                  ? "turned up one detent"
                                                                  : "turned down one detent");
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

// A person pulling the headset's cable out, or plugging it back in: the machine's programs hear
// the headset's interfaces go and come as for a real one. The headset plugged back in is a new
// one of the same kind (its settings come back from the driver), its microphone playing the
// signal again. False when the driver refused it.
bool PullOrPlug(Machine& machine, GatewayServer& server, const HeadsetChoice& headset,
                const MicrophoneSignal* microphone, bool* plugged) {
    bool ok = true;
    if (*plugged) {
        machine.Unplug();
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

void Put16(std::ofstream& out, uint16_t v) {
    const char b[2] = {char(v), char(v >> 8)};
    out.write(b, 2);
}
void Put32(std::ofstream& out, uint32_t v) {
    const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    out.write(b, 4);
}

// What the headphones or speakers played (the bytes the speaker received at the headset's volume
// and mute), in the format of its first packet, as a PCM wave file.
bool WriteDac(const SpeakerSink& sink, const std::string& path) {
    if (sink.Packets().empty())
        return false;
    const StreamFormat& f = sink.Packets().front().format;
    const std::vector<uint8_t>& data = sink.Output();
    std::ofstream out(path, std::ios::binary);
    out.write("RIFF", 4);
    Put32(out, uint32_t(36 + data.size()));
    out.write("WAVEfmt ", 8);
    Put32(out, 16);
    Put16(out, 1);
    Put16(out, f.channels);
    Put32(out, f.rate);
    Put32(out, f.rate * f.BlockAlign());
    Put16(out, uint16_t(f.BlockAlign()));
    Put16(out, uint16_t(f.subframeSize * 8));
    out.write("data", 4);
    Put32(out, uint32_t(data.size()));
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return bool(out);
}

// Where what the headphones played is not whole (SpeakerSink::Holes), one line per hole: the
// frame of the recording that follows it and how many frames went missing there.
bool WriteDacHoles(const SpeakerSink& sink, const std::string& path) {
    std::ofstream out(path);
    for (const auto& [frame, missing] : sink.Holes())
        out << frame << ' ' << missing << '\n';
    return bool(out);
}

constexpr int kServedHeaps = 4;

}  // namespace

int ServeMachine(const HeadsetChoice& headset, const MicrophoneSignal* microphone,
                 const std::string& outDir, const std::function<bool(Machine&)>& prepare) {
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
        // Without its package's files the driver cannot start any headset: that is no refusal
        // of this one.
        refused = !ok && machine.PackageInstalled();
        if (refused)
            std::printf("tolvan-sim: the driver refused the headset: %s\n", refusal.c_str());
        else if (!ok)
            std::printf(
                "tolvan-sim: the headset's device did not start (%s): the driver's package was "
                "not installed (said above)\n",
                refusal.c_str());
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
        for (Asked asked; (asked = WaitForSignal()) != Asked::Stop;) {
            if (asked == Asked::Plug)
                ok = PullOrPlug(machine, server, headset, microphone, &plugged) && ok;
            else
                TurnVolumeKnob(machine, asked);
        }
        server.Stop();
        if (auto* device = machine.Bus().DeviceAs<AudioDevice10>()) {
            for (UCHAR channel : {1, 2}) {
                const auto volume = device->ControlValue(default_headset::kPlaybackFeatureUnit,
                                                         USB_AUDIO_VOLUME_CONTROL, channel);
                if (volume)
                    std::printf("tolvan-sim: the headset's volume, channel %u: %ld (1/256 dB)\n",
                                channel, static_cast<long>(*volume));
            }
            // The headset's first speaker endpoint, wherever its descriptors put it.
            const std::string dac = (std::filesystem::path(outDir) / "dac.wav").string();
            const SpeakerSink* sink = device->Speaker();
            if (sink == nullptr) {
                std::printf("tolvan-sim: no %s: the headset has no speaker endpoint\n",
                            dac.c_str());
            } else if (sink->Packets().empty()) {
                std::printf("tolvan-sim: no %s: the headset's speaker was sent nothing\n",
                            dac.c_str());
            } else if (!WriteDac(*sink, dac)) {
                std::printf("tolvan-sim: cannot write %s: %s\n", dac.c_str(), std::strerror(errno));
                ok = false;
            } else {
                std::printf("tolvan-sim: what the headset played is in %s%s\n", dac.c_str(),
                            sink->RecordingCut()
                                ? " (up to where the machine had no memory to record more)"
                                : "");
                WriteDacHoles(*sink, (std::filesystem::path(outDir) / "dac-holes.txt").string());
            }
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
