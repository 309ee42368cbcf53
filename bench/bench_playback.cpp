// The whole playback path: an application's buffer through the wave pin (the port's service), the
// DSP pin stream, the effects engine with its effects off, the render output node and link, and
// the USB render stream into isochronous packets. One iteration plays one second of a 48 kHz
// 16-bit programme (stereo, or 7.1 folded down to the headset's pair); x_real_time is seconds of
// audio per second of processor time, as on one core.
//
// BM_PlaybackPath runs it on the simulated machine on virtual time, the headset's DAC taking the
// packets. The machine's clock, DPC and worker threads hand the work to each other, so the time
// of an iteration is the processor time of the whole process over all its threads, and the
// simulated bus and headset are timed with the driver.
//
// BM_DriverPlayback times the driver's own path on one thread. The machine is built and the pin
// started as above, but the headset's isochronous end is a sink: the isochronous transfers the
// driver sends to the headset's device object stay with the sink (every other request still goes
// to the simulated bus), and the benchmark's own thread plays the host controller and the timer,
// millisecond by millisecond: it completes the transfers whose frames have passed, successful,
// at DISPATCH_LEVEL as a host controller's DPC does (the driver sends the next one from the
// completion), and every 2 ms runs the render link's timer DPC (the port's service of the pin,
// then the engine's render period). Kernel time stands still meanwhile (moving it would wake the
// platform's clock and DPC threads, whose hand-offs are what this leaves out), so the link's play
// position moves with completed transfers only: that changes when the engine renders a block,
// not how many it renders. The time of an iteration is the processor time of this thread.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <array>
#include <cmath>
#include <ctime>
#include <memory>
#include <vector>

#include "driver/device/driver_entry.h"
#include "driver/device/settings_store.h"
#include "driver/engine/feature_interfaces.h"
#include "driver/streaming/kernel_lib_wave_cyclic.h"
#include "driver/streaming/miniport_wave_stream_dsp.h"
#include "driver/streaming/phys_render.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/device_interface.h"
#include "platform/portcls/pin_client.h"
#include "platform/testing/scratch_root.h"
#include "platform/usb/urb.h"
#include "sim/headset/audio_device10.h"
#include "sim/machine/machine.h"
#include "sim/machine/render_session.h"

namespace {

constexpr DWORD kRate = 48000;
constexpr ULONG kStepMs = 10;

// The sink of the headset's isochronous transfers (see the file's opening comment). It replaces
// the bus's internal device-control routine while it lives; one sink at a time.
class IsoSink {
public:
    explicit IsoSink(PDEVICE_OBJECT pdo) : bus_(pdo->DriverObject) {
        active_ = this;
        original_ = bus_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL];
        bus_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = &IsoSink::Dispatch;
    }
    // Transfers still held must have been let go (Cancel).
    ~IsoSink() {
        bus_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = original_;
        active_ = nullptr;
    }
    IsoSink(const IsoSink&) = delete;
    IsoSink& operator=(const IsoSink&) = delete;

    // One frame on: the transfers whose last frame has passed complete. DISPATCH_LEVEL.
    void Tick() {
        ++frame_;
        while (count_ != 0 && Front().due <= frame_) {
            const Held held = Front();
            head_ = (head_ + 1) % held_.size();
            --count_;
            Complete(held.irp, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
        }
    }
    // Completes whatever is held as cancelled, so a stream that stops finds nothing in flight.
    void Cancel() {
        plat::ScopedDpcContext dpc;
        while (count_ != 0) {
            const Held held = Front();
            head_ = (head_ + 1) % held_.size();
            --count_;
            Complete(held.irp, STATUS_CANCELLED, USBD_STATUS_CANCELED);
        }
    }
    uint64_t Packets() const { return packets_; }
    uint64_t Bytes() const { return bytes_; }

private:
    struct Held {
        PIRP irp;
        ULONG due;  // the frame after the transfer's last one
    };

    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
        if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB ||
            !urb || urb->UrbHeader.Function != URB_FUNCTION_ISOCH_TRANSFER ||
            active_->count_ == active_->held_.size())
            return active_->original_(device, irp);
        return active_->Hold(irp, urb->UrbIsochronousTransfer);
    }

    // As soon as possible: right after the pipe's previous transfer, or the next frame when idle.
    NTSTATUS Hold(PIRP irp, const _URB_ISOCH_TRANSFER& iso) {
        const ULONG start = pipeEnd_ > frame_ ? pipeEnd_ : frame_ + 1;
        pipeEnd_ = start + (iso.NumberOfPackets ? iso.NumberOfPackets : 1);  // full speed
        held_[(head_ + count_) % held_.size()] = {irp, pipeEnd_};
        ++count_;
        IoMarkIrpPending(irp);
        return STATUS_PENDING;
    }

    void Complete(PIRP irp, NTSTATUS status, USBD_STATUS usbd) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        auto& iso = static_cast<PURB>(stack->Parameters.Others.Argument1)->UrbIsochronousTransfer;
        for (ULONG k = 0; k < iso.NumberOfPackets; ++k) {
            iso.IsoPacket[k].Status = usbd;
            if (NT_SUCCESS(status))
                bytes_ += iso.IsoPacket[k].Length;
        }
        if (NT_SUCCESS(status))
            packets_ += iso.NumberOfPackets;
        iso.Hdr.Status = usbd;
        iso.ErrorCount = 0;
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }

    const Held& Front() const { return held_[head_]; }

    static inline IsoSink* active_ = nullptr;
    PDRIVER_OBJECT bus_;
    PDRIVER_DISPATCH original_ = nullptr;
    std::array<Held, 16> held_{};
    size_t head_ = 0;
    size_t count_ = 0;
    ULONG frame_ = 0;
    ULONG pipeEnd_ = 0;
    uint64_t packets_ = 0;
    uint64_t bytes_ = 0;
};

class PlaybackPath {
public:
    // `deviceRate`: the rate the headset runs at; the driver's default is 44.1 kHz, to which the
    // engine converts. With `sink`, the isochronous transfers go to an IsoSink.
    PlaybackPath(WORD channels, DWORD deviceRate, bool sink) {
        machine_ = std::make_unique<sim::Machine>();
        ok_ = NT_SUCCESS(machine_->LoadDriver(DriverEntry)) &&
              NT_SUCCESS(machine_->PlugDefaultHeadset());
        auto links = machine_->Interfaces(KSCATEGORY_RENDER);
        ok_ = ok_ && !links.empty();
        const auto format = sim::WaveFormatOf(channels, kRate, 16);
        if (ok_ && deviceRate != CKernelLibWaveCyclic::kDefaultRate) {
            ok_ = StoreDeviceRate(links.front(), format, deviceRate);
            links = machine_->Interfaces(KSCATEGORY_RENDER);
            ok_ = ok_ && !links.empty();
        }
        // Before the pin is made: the first pin stream opens the engine, which starts the link.
        if (ok_ && sink)
            sink_ = std::make_unique<IsoSink>(machine_->Pdo());
        session_ = std::make_unique<sim::RenderSession>(*machine_);
        ok_ = ok_ && NT_SUCCESS(session_->Open(links.front(), format));
        miniport_ = ok_ ? Miniport() : nullptr;
        ok_ = ok_ && miniport_ && EffectsOff();
        // A second of tones, a different pitch on every channel.
        programme_.resize(size_t(kRate) * channels * sizeof(int16_t));
        auto* samples = reinterpret_cast<int16_t*>(programme_.data());
        for (size_t n = 0; n < kRate; ++n)
            for (WORD c = 0; c < channels; ++c)
                samples[n * channels + c] =
                    int16_t(8000 * std::sin(2 * M_PI * (250.0 + 125.0 * c) * double(n) / kRate));
        TopUp();
        ok_ = ok_ && NT_SUCCESS(session_->Start());
        link_ = ok_ ? static_cast<CPhysRender*>(miniport_->GetRenderLink()) : nullptr;
        ok_ = ok_ && link_;
    }
    ~PlaybackPath() {
        if (sink_) {
            sink_->Cancel();
            session_->Stop();
            sink_.reset();
        }
        session_.reset();
        machine_.reset();
        plat::ResetDeviceInterfaceStates();
        plat::ResetKernel();
    }
    bool Ok() const { return ok_; }

    // One second on the simulated machine: the application tops its buffer up every step while
    // the path runs.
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

    // One second on this thread alone, into the sink.
    void DriveSecond() {
        for (ULONG ms = 0; ms < 1000; ++ms) {
            if (ms % kStepMs == 0)
                TopUp();
            plat::ScopedDpcContext dpc;
            sink_->Tick();
            if (ms % CPhysRender::kTimerPeriod == 0)
                CPhysRender::TimerDpc(nullptr, link_, nullptr, nullptr);
        }
    }

    uint64_t Packets() const { return sink_ ? sink_->Packets() : packets_; }
    uint64_t Bytes() const { return sink_ ? sink_->Bytes() : 0; }
    // Bytes the port took out of the application's buffer.
    uint64_t AppBytes() { return session_->Stream()->TotalMoved(); }

private:
    CKernelLibWaveCyclic* Miniport() {
        auto* stream = dynamic_cast<CMiniportWaveStreamDsp*>(plat::PcPinStream(session_->Pin()));
        return stream ? stream->GetMiniport() : nullptr;
    }
    // The endpoint's stored output format becomes 16-bit stereo at `rate`, and the device starts
    // again so that its wave filter reads it (a pin is opened once to find the endpoint).
    bool StoreDeviceRate(const std::u16string& link,
                         const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& format, DWORD rate) {
        session_ = std::make_unique<sim::RenderSession>(*machine_);
        miniport_ = NT_SUCCESS(session_->Open(link, format)) ? Miniport() : nullptr;
        if (!miniport_)
            return false;
        WAVEFORMATEXTENSIBLE stored{};
        stored.Format = sim::WaveFormatOf(2, rate, 16).WaveFormatExt.Format;
        stored.Format.wFormatTag = WAVE_FORMAT_PCM;
        stored.Format.cbSize = 0;
        const NTSTATUS written =
            AccessIndexedSettingsValue(machine_->Fdo(), kSettingsWrite, &stored, sizeof(stored),
                                       u"CurrentFormat", LONG(miniport_->GetInstance()));
        session_.reset();
        miniport_ = nullptr;
        return NT_SUCCESS(written) && NT_SUCCESS(machine_->StopAndStart());
    }
    // As the playback tests do: the environment and bass management, on by default, go off.
    bool EffectsOff() {
        if (!miniport_->GetEngine())
            return false;
        CKernelMutex& lock = miniport_->GetEngineLock();
        lock.Lock();
        const bool off = miniport_->GetEngine()->EnableEnvironment(0) == S_OK &&
                         miniport_->GetEngine()->SetBassManagementBypass(1) == S_OK;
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
    std::unique_ptr<IsoSink> sink_;
    CKernelLibWaveCyclic* miniport_ = nullptr;
    CPhysRender* link_ = nullptr;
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

// Processor time of the calling thread so far, in seconds.
double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void BM_PlaybackPath(benchmark::State& state) {
    PlaybackPath path(WORD(state.range(0)), CKernelLibWaveCyclic::kDefaultRate, false);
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

void BM_DriverPlayback(benchmark::State& state) {
    PlaybackPath path(WORD(state.range(0)), DWORD(state.range(1)), true);
    if (!path.Ok()) {
        state.SkipWithError("the playback path did not start");
        return;
    }
    path.DriveSecond();  // past the start, where the link's ring fills
    const uint64_t packets = path.Packets();
    const uint64_t bytes = path.Bytes();
    const uint64_t appBytes = path.AppBytes();
    for (auto _ : state) {
        const double before = ThreadSeconds();
        path.DriveSecond();
        state.SetIterationTime(ThreadSeconds() - before);
    }
    const double seconds = double(state.iterations());
    state.counters["x_real_time"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
    // 1000 packets a second, and the device rate's frames of 4 bytes, when nothing is lost.
    state.counters["packets_per_s"] =
        benchmark::Counter(double(path.Packets() - packets) / seconds);
    state.counters["bytes_per_s"] = benchmark::Counter(double(path.Bytes() - bytes) / seconds);
    // And the application's second of audio, taken by the port and rendered by the engine.
    state.counters["app_bytes_per_s"] =
        benchmark::Counter(double(path.AppBytes() - appBytes) / seconds);
}
BENCHMARK(BM_DriverPlayback)
    ->ArgNames({"channels", "device_rate"})
    ->Args({2, 48000})
    ->Args({8, 48000})
    ->Args({2, 44100})
    ->Args({8, 44100})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
