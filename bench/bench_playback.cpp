// The whole playback path on the simulated machine: an application's buffer through the wave pin
// (the port's service), the DSP pin stream, the effects engine with its effects off, the render
// output node and link, and the USB render stream into the headset's isochronous packets, all on
// virtual time. One iteration plays one second of a 48 kHz 16-bit programme (stereo, or 7.1
// folded down to the headset's pair). The time of an iteration is the processor time the whole
// process spent on it, over all its threads (the simulated machine's clock, DPC and worker
// threads hand the work to each other, so wall time mostly measures the host's scheduling);
// x_real_time is seconds of audio per second of that time, as on one core. The simulated bus and
// headset are timed with the driver: the driver's own share is smaller.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cmath>
#include <memory>
#include <vector>

#include "driver/device/driver_entry.h"
#include "driver/engine/feature_interfaces.h"
#include "driver/streaming/kernel_lib_wave_cyclic.h"
#include "driver/streaming/miniport_wave_stream_dsp.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/device_interface.h"
#include "platform/portcls/pin_client.h"
#include "platform/testing/scratch_root.h"
#include "sim/headset/audio_device10.h"
#include "sim/machine/machine.h"
#include "sim/machine/render_session.h"

namespace {

constexpr DWORD kRate = 48000;
constexpr ULONG kStepMs = 10;

class PlaybackPath {
public:
    explicit PlaybackPath(WORD channels) {
        machine_ = std::make_unique<sim::Machine>();
        ok_ = NT_SUCCESS(machine_->LoadDriver(DriverEntry)) &&
              NT_SUCCESS(machine_->PlugDefaultHeadset());
        const auto links = machine_->Interfaces(KSCATEGORY_RENDER);
        session_ = std::make_unique<sim::RenderSession>(*machine_);
        ok_ = ok_ && !links.empty() &&
              NT_SUCCESS(session_->Open(links.front(), sim::WaveFormatOf(channels, kRate, 16)));
        ok_ = ok_ && EffectsOff();
        // A second of tones, a different pitch on every channel.
        programme_.resize(size_t(kRate) * channels * sizeof(int16_t));
        auto* samples = reinterpret_cast<int16_t*>(programme_.data());
        for (size_t n = 0; n < kRate; ++n)
            for (WORD c = 0; c < channels; ++c)
                samples[n * channels + c] =
                    int16_t(8000 * std::sin(2 * M_PI * (250.0 + 125.0 * c) * double(n) / kRate));
        TopUp();
        ok_ = ok_ && NT_SUCCESS(session_->Start());
    }
    ~PlaybackPath() {
        session_.reset();
        machine_.reset();
        plat::ResetDeviceInterfaceStates();
        plat::ResetKernel();
    }
    bool Ok() const { return ok_; }

    // One second: the application tops its buffer up every step while the path runs.
    void PlaySecond() {
        for (ULONG ms = 0; ms < 1000; ms += kStepMs) {
            TopUp();
            plat::AdvanceTime(kStepMs * plat::kTicksPerMs);
        }
        machine_->Bus().WithDevice([this](plat::UsbDevice& device) {
            sim::SpeakerSink* speaker = static_cast<sim::AudioDevice10&>(device).Speaker();
            packets_ += speaker->Packets().size();
            speaker->Clear();  // the recording would only grow
        });
    }
    uint64_t Packets() const { return packets_; }

private:
    // As the playback tests do: the environment and bass management, on by default, go off.
    bool EffectsOff() {
        auto* stream = dynamic_cast<CMiniportWaveStreamDsp*>(plat::PcPinStream(session_->Pin()));
        CKernelLibWaveCyclic* miniport = stream ? stream->GetMiniport() : nullptr;
        if (!miniport || !miniport->GetEngine())
            return false;
        CKernelMutex& lock = miniport->GetEngineLock();
        lock.Lock();
        const bool off = miniport->GetEngine()->EnableEnvironment(0) == S_OK &&
                         miniport->GetEngine()->SetBassManagementBypass(1) == S_OK;
        lock.Unlock();
        return off;
    }
    void TopUp() {
        for (;;) {
            const size_t taken =
                session_->Write(programme_.data() + offset_, programme_.size() - offset_);
            offset_ = (offset_ + taken) % programme_.size();
            if (taken == 0 || offset_ != 0)
                return;
        }
    }

    ptest::ScratchMachineRoot root_{"bench-playback"};
    std::unique_ptr<sim::Machine> machine_;
    std::unique_ptr<sim::RenderSession> session_;
    std::vector<uint8_t> programme_;
    size_t offset_ = 0;
    uint64_t packets_ = 0;
    bool ok_ = false;
};

// Processor time of the whole process so far, in seconds.
double ProcessSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_PlaybackPath(benchmark::State& state) {
    PlaybackPath path(WORD(state.range(0)));
    if (!path.Ok()) {
        state.SkipWithError("the playback path did not start");
        return;
    }
    for (auto _ : state) {
        const double before = ProcessSeconds();
        path.PlaySecond();
        state.SetIterationTime(ProcessSeconds() - before);
    }
    state.counters["x_real_time"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["packets_per_s"] =
        benchmark::Counter(double(path.Packets()) / double(state.iterations()));
}
BENCHMARK(BM_PlaybackPath)
    ->ArgName("channels")
    ->Arg(2)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
