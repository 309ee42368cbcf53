#include "tools/tolvan-sim/serve.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "driver/adapter/driver_entry.h"
#include "outside/gateway/gateway_wire.h"
#include "platform/common/machine_root.h"
#include "sim/headset/audio_device10.h"
#include "sim/headset/default_headset.h"
#include "sim/headset/signal_source.h"
#include "sim/machine/gateway_server.h"
#include "tools/tolvan-sim/headset_choice.h"

namespace sim {
namespace {

// The stop signal reaches whichever thread it lands on; its handler only writes a byte that the
// serving loop waits for.
int g_stopPipe[2] = {-1, -1};

void OnStop(int) {
    const char byte = 1;
    (void)!write(g_stopPipe[1], &byte, 1);
}

void WaitForStop() {
    pollfd fd{g_stopPipe[0], POLLIN, 0};
    while (poll(&fd, 1, -1) < 0 && errno == EINTR) {
    }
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

}  // namespace

int ServeMachine(std::unique_ptr<AudioDevice10> plugged, const MicrophoneSignal* microphone,
                 const std::string& outDir) {
    if (pipe2(g_stopPipe, O_CLOEXEC) != 0)
        return kExitFailed;
    struct sigaction action {};
    action.sa_handler = OnStop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    Machine machine;
    bool ok = NT_SUCCESS(machine.LoadDriver(DriverEntry));
    bool refused = false;
    if (ok) {
        std::string refusal;
        refused = !NT_SUCCESS(PlugHeadset(machine, std::move(plugged), &refusal));
        if (refused)
            std::printf("tolvan-sim: the driver refused the headset: %s\n", refusal.c_str());
        ok = !refused;
    }
    if (ok)
        std::printf("tolvan-sim: the headset runs at %s speed\n",
                    machine.Bus().IsHighSpeed() ? "high" : "full");
    if (ok && microphone) {
        auto* headset = machine.Bus().DeviceAs<AudioDevice10>();
        bool playing = false;
        machine.Bus().WithDevice([&](plat::UsbDevice&) {
            playing = headset && headset->SetMicrophone(std::make_unique<RecordedSource>(
                                     microphone->samples, microphone->rate, microphone->channels));
        });
        if (playing)
            std::printf("tolvan-sim: the headset's microphone plays %s\n",
                        microphone->name.c_str());
        else
            std::printf("tolvan-sim: the headset has no microphone to play %s\n",
                        microphone->name.c_str());
    }
    GatewayServer server(machine);
    const std::string socket = plat::MachineRoot() + "/" + gateway::kSocketName;
    std::string error;
    if (ok && !plat::PrepareMachineRoot()) {
        std::printf("tolvan-sim: cannot make the machine's root folder %s\n",
                    plat::MachineRoot().c_str());
        ok = false;
    }
    if (ok && !server.Start(socket, &error)) {
        std::printf("tolvan-sim: %s\n", error.c_str());
        ok = false;
    }
    if (ok) {
        std::printf("tolvan-sim: serving the machine's driver at %s until stopped\n",
                    socket.c_str());
        std::fflush(stdout);
        WaitForStop();
        server.Stop();
        if (auto* headset = machine.Bus().DeviceAs<AudioDevice10>()) {
            for (UCHAR channel : {1, 2}) {
                const auto volume = headset->ControlValue(default_headset::kPlaybackFeatureUnit,
                                                          USB_AUDIO_VOLUME_CONTROL, channel);
                if (volume)
                    std::printf("tolvan-sim: the headset's volume, channel %u: %ld (1/256 dB)\n",
                                channel, static_cast<long>(*volume));
            }
            const std::string dac = (std::filesystem::path(outDir) / "dac.wav").string();
            if (const SpeakerSink* sink = headset->Speaker(default_headset::kPlaybackEndpoint);
                sink && WriteDac(*sink, dac))
                std::printf("tolvan-sim: what the headset played is in %s\n", dac.c_str());
        }
    } else {
        std::printf("tolvan-sim: the machine did not come up to be served\n");
    }
    machine.Unplug();
    machine.UnloadDriver();
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    close(g_stopPipe[0]);
    close(g_stopPipe[1]);
    return refused ? kExitRefused : ok ? kExitRan : kExitFailed;
}

}  // namespace sim
