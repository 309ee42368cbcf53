// The recording path through the whole driver on the simulated machine, in virtual time: the
// microphone's isochronous packets, the USB capture stream, the capture link's 2 ms service, the
// capture pin stream and the port's copy into an application's buffer, with the simulated bus and
// headset that carry the packets. One iteration records one second; the "x_real_time" counter is
// seconds recorded per second of wall time.
//
// The microphone runs at the stored 44.1 kHz. Two cases: a stream in that format (44.1 kHz mono),
// and a 48 kHz stereo stream, which the pin stream's converter carries.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "driver/adapter/driver_entry.h"
#include "platform/kernel/clock.h"
#include "platform/ks/ks_request.h"
#include "platform/testing/scratch_root.h"
#include "platform/usb/audio_descriptors.h"
#include "sim/headset/audio_device10.h"
#include "sim/headset/default_headset.h"
#include "sim/headset/descriptor_builder.h"
#include "sim/machine/machine.h"

namespace {

// A recording-only headset: a microphone of `channels` at 44.1 and 48 kHz, 16-bit, playing a
// 1 kHz tone.
std::unique_ptr<sim::AudioDevice10> MakeMicrophone(UCHAR channels) {
    auto device = sim::MakeRecordingHeadset(channels, {44100, 48000});
    device->SetMicrophone(std::make_unique<sim::SineSource>(1000.0, 0.25));
    return device;
}

// A machine with the driver loaded, the microphone started and a recording running.
struct Recording {
    ptest::ScratchMachineRoot root{"bench-capture"};
    std::unique_ptr<sim::Machine> machine = std::make_unique<sim::Machine>();
    sim::AppStream app{1 << 20};
    PFILE_OBJECT filter = nullptr;
    PFILE_OBJECT pin = nullptr;
    bool ok = false;

    Recording(UCHAR channels, ULONG rate) {
        if (!NT_SUCCESS(machine->LoadDriver(DriverEntry)) ||
            !NT_SUCCESS(machine->Plug(MakeMicrophone(channels))))
            return;
        const auto recorders = machine->Interfaces(KSCATEGORY_CAPTURE);
        if (recorders.empty() || !NT_SUCCESS(machine->OpenFilter(recorders[0], &filter)))
            return;
        const auto format = plat::KsPcmFormat(channels, rate, 16);
        ok = NT_SUCCESS(machine->OpenPin(filter, 0, &format, sizeof(format), &pin)) &&
             NT_SUCCESS(machine->AttachStream(pin, &app)) &&
             NT_SUCCESS(machine->SetPinState(pin, KSSTATE_RUN));
    }
    ~Recording() {
        if (pin)
            machine->Close(pin);
        if (filter)
            machine->Close(filter);
        machine->Unplug();
        machine->UnloadDriver();
        machine.reset();
        plat::ResetKernel();
    }
};

void RecordSeconds(benchmark::State& state, UCHAR channels, ULONG rate) {
    Recording recording(channels, rate);
    if (!recording.ok) {
        state.SkipWithError("the recording did not start");
        return;
    }
    std::vector<uint8_t> drained(1 << 20);
    uint64_t bytes = 0;
    for (auto _ : state) {
        plat::AdvanceTime(1000 * plat::kTicksPerMs);
        bytes += recording.app.Read(drained.data(), drained.size());
    }
    state.counters["x_real_time"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bytes_per_second_recorded"] =
        double(bytes) / double(std::max<int64_t>(state.iterations(), 1));
}

void BM_CaptureDeviceFormat44kMono(benchmark::State& state) {
    RecordSeconds(state, 1, 44100);
}
void BM_CaptureConverted44kTo48kStereo(benchmark::State& state) {
    RecordSeconds(state, 2, 48000);
}

// The work runs on the machine's DPC, bus and worker threads: wall time is what counts.
BENCHMARK(BM_CaptureDeviceFormat44kMono)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK(BM_CaptureConverted44kTo48kStereo)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

}  // namespace
