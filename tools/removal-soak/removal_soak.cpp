/*
 * Plugs a simulated headset into one machine over and over, pulls it out while audio streams, and
 * judges each cycle by what remains: pending transfers, system threads, pool blocks. Run loads the
 * driver once, runs the cycles, has LastPlay check that a replugged headset still sounds, then
 * destroys the machine and compares the pool with its state before the machine existed. Cycle
 * streams through Stream or StreamAsio, and both call PullOut with their clients still open.
 * Faults are gathered as texts in a problems list, and a cycle passes when its list is empty. The
 * tone, the random generator and the figures live across cycles.
 */
#include "tools/removal-soak/removal_soak.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "contract/asio_requests.h"
#include "contract/device_interface_classes.h"
#include "driver/adapter/driver_entry.h"
#include "outside/asio/asio_streamer.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/debug.h"
#include "platform/kernel/mdl.h"
#include "platform/kernel/object.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/thread.h"
#include "platform/kernel/timer.h"
#include "sim/headset/default_headset.h"
#include "sim/headset/headset20.h"
#include "sim/machine/asio_process.h"
#include "sim/machine/capture_session.h"
#include "sim/machine/render_session.h"
#include "tools/tolvan-sim/effect_settings.h"

namespace soak {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr DWORD kRate = 48000;
constexpr WORD kChannels = 2;
// 48 frames of two 16-bit samples: 192 bytes a millisecond.
constexpr uint32_t kBytesPerMs = kRate / 1000 * kChannels * 2;
// The last play: how long the tone plays, and the stretch at its end the DAC's level is taken
// over (past the path's latency and the DAC's start).
constexpr uint32_t kLastPlayMs = 600;
constexpr uint32_t kMeasuredMs = 200;
// A DAC below this level has not played the tone (which the effects and the headset's volume
// leave well above it).
constexpr double kHeardDb = -50;

// Kernel interrupt time counts in 100 ns ticks; the fixed width keeps the log's columns aligned.
std::string Ms(ULONGLONG ticks) {
    char text[32];
    std::snprintf(text, sizeof(text), "%10.3f ms", double(ticks) / double(plat::kTicksPerMs));
    return text;
}

void Delay(uint32_t ms) {
    LARGE_INTEGER wait;
    // A negative due time is relative to now; a positive one would mean an absolute system time.
    wait.QuadPart = -LONGLONG(ms * plat::kTicksPerMs);
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
}

// Full-scale dB of the 16-bit samples' RMS.
double LevelDb(const std::vector<uint8_t>& bytes) {
    // Sums squares, so the mean is a power and takes 10 * log10 rather than 20. Samples that are
    // all 16384 give a ratio of 0.25, about -6 dB.
    double power = 0;
    const size_t samples = bytes.size() / 2;
    for (size_t i = 0; i < samples; ++i) {
        int16_t s;
        std::memcpy(&s, bytes.data() + 2 * i, 2);
        power += double(s) * s;
    }
    // Silence has no logarithm, so it gets a floor far below kHeardDb and fails that test like any
    // level too low. An empty buffer gets the same.
    if (samples == 0 || power == 0)
        return -200;
    return 10 * std::log10(power / double(samples) / (32768.0 * 32768.0));
}

// Music software's side of the ASIO interface, as a process of its own: its file, its event
// and the shared buffers the driver maps into it. It plays the tone on every output.
class AsioClient : public sim::AsioProcess, public asioclient::AudioCallbacks {
public:
    AsioClient(const std::u16string& link, const std::vector<uint8_t>& tone)
        : AsioProcess(link), tone_(tone) {}
    // Gives back the reference Start took on the event object; there is none when Start failed
    // before that step.
    ~AsioClient() override {
        if (event_)
            ObDereferenceObject(event_);
    }

    // Buffers for every channel, the buffer-switch event, and the start; the first failing
    // status, with the step in *step.
    NTSTATUS Start(std::string* step) {
        asio::ChannelCounts counts{};
        *step = "channel counts";
        NTSTATUS status = Request(asio::kGetChannelCounts, nullptr, 0, &counts, sizeof(counts));
        if (!NT_SUCCESS(status))
            return status;
        asio::BufferSizes sizes{};
        *step = "buffer sizes";
        status = Request(asio::kGetBufferSizes, nullptr, 0, &sizes, sizeof(sizes));
        if (!NT_SUCCESS(status))
            return status;
        frames_ = sizes.frames;
        // The request is the header with one entry per channel straight after it, outputs first.
        // Two outputs and one input give the entries {0,0}, {0,1} and {1,0}, and the header's
        // count must match their number.
        std::vector<uint8_t> request(sizeof(asio::BufferRequestHeader));
        const asio::BufferRequestHeader header{0, counts.outputs + counts.inputs, frames_};
        std::memcpy(request.data(), &header, sizeof(header));
        for (ULONG input = 0; input < 2; ++input)
            for (ULONG c = 0; c < (input ? counts.inputs : counts.outputs); ++c) {
                const asio::BufferRequestEntry entry{input, c};
                const auto* bytes = reinterpret_cast<const uint8_t*>(&entry);
                request.insert(request.end(), bytes, bytes + sizeof(entry));
            }
        // Room for one address per endpoint, which the driver fills with the places of its shared
        // buffers.
        std::vector<uint64_t> addresses(counts.endpoints);
        *step = "buffers";
        status = Request(asio::kCreateBuffers, request.data(), ULONG(request.size()),
                         addresses.data(), ULONG(addresses.size() * sizeof(uint64_t)));
        if (!NT_SUCCESS(status))
            return status;
        // Keeps the first buffer in use for each direction. `side` is a reference to the member
        // pointer, so assigning it sets render_ or capture_; a direction without such a buffer
        // stays null.
        for (uint64_t address : addresses) {
            auto* buffer = reinterpret_cast<asio::SharedBufferHeader*>(address);
            asio::SharedBufferHeader*& side = buffer->isInput ? capture_ : render_;
            if (!side && buffer->inUse)
                side = buffer;
        }
        HANDLE handle = nullptr;
        {
            // A handle has meaning only in the process whose table holds it, so the event is
            // created and looked up while the client's own process is current.
            plat::ScopedProcessContext in(Process());
            *step = "event";
            status = ZwCreateEvent(&handle, EVENT_ALL_ACCESS, nullptr, SynchronizationEvent, FALSE);
            if (!NT_SUCCESS(status))
                return status;
            PVOID object = nullptr;
            // Takes a reference on the object itself, so Follow can wait on it by pointer, without
            // the handle.
            status = ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType,
                                               UserMode, &object, nullptr);
            if (!NT_SUCCESS(status))
                return status;
            event_ = static_cast<PKEVENT>(object);
        }
        const uint64_t value = reinterpret_cast<ULONG_PTR>(handle);
        *step = "start";
        status = Request(asio::kStart, &value, sizeof(value), nullptr, 0);
        if (!NT_SUCCESS(status))
            return status;
        // Made only once the driver has started, so Follow and Figures, which use it unchecked,
        // may be called only after Start has succeeded.
        streamer_ = std::make_unique<asioclient::AsioStreamer>(render_, capture_, frames_, 2);
        streamer_->Begin(*this);
        return STATUS_SUCCESS;
    }
    // Waits for a buffer switch (at most one wake's time) and follows the buffers.
    void Follow(uint32_t wakeMs) {
        // The wait's result is not looked at: the buffers are followed after a timeout as well as
        // after a switch. The timeout also lets the caller's loop see its end time when no more
        // switches come.
        LARGE_INTEGER timeout;
        timeout.QuadPart = -LONGLONG(wakeMs * plat::kTicksPerMs);
        KeWaitForSingleObject(event_, Executive, UserMode, FALSE, &timeout);
        streamer_->Switch(*this);
    }
    const asioclient::StreamFigures& Figures() const { return streamer_->Figures(); }
    ULONG Frames() const { return frames_; }

    void Produce(uint64_t, uint8_t* out, size_t frames) override {
        // With no output buffer the channel count is 0: nothing is written, but the tone still
        // moves on.
        const size_t channels = render_ ? render_->channels : 0;
        for (size_t i = 0; i < frames; ++i) {
            // A frame of the tone is 4 bytes, left and right alike, so the first sample serves
            // every output. The remainder wraps it: frame 48000 is byte 192000, the tone's length,
            // and reads from 0 again.
            const uint8_t* sample = tone_.data() + (toneFrame_ * 4) % tone_.size();
            for (size_t c = 0; c < channels; ++c)
                std::memcpy(out + (i * channels + c) * 2, sample, 2);
            ++toneFrame_;
        }
    }
    void Consume(uint64_t, const uint8_t*, size_t) override {}

private:
    // Borrowed, not copied: the soak's tone must outlive the client.
    const std::vector<uint8_t>& tone_;
    PKEVENT event_ = nullptr;
    ULONG frames_ = 0;
    asio::SharedBufferHeader* render_ = nullptr;
    asio::SharedBufferHeader* capture_ = nullptr;
    std::unique_ptr<asioclient::AsioStreamer> streamer_;
    size_t toneFrame_ = 0;
};

}  // namespace

void CycleLog::Add(const std::string& line) {
    AddAt(KeQueryInterruptTime(), line);
}

// Times are shown from the log's start. They are unsigned, so one before the start is shown as 0
// instead of wrapping to a huge number.
void CycleLog::AddAt(ULONGLONG time, const std::string& line) {
    lines_.push_back(Ms(time >= start_ ? time - start_ : 0) + "  " + line);
}

RemovalSoak::RemovalSoak(const Options& options) : options_(options), random_(options.seed) {
    // Exactly 1000 periods in a second: the buffer repeats without a seam.
    tone_.resize(size_t(kRate) * kChannels * 2);
    // One second of interleaved stereo, 192000 bytes, the same sample in both channels.
    for (size_t n = 0; n < kRate; ++n) {
        const double v = kToneAmplitude * std::sin(2 * kPi * kToneHz * double(n) / kRate);
        // The factor 32767 keeps even an amplitude of 1 within int16_t.
        const int16_t s = int16_t(std::lround(v * 32767));
        for (size_t c = 0; c < kChannels; ++c)
            std::memcpy(&tone_[(n * kChannels + c) * 2], &s, 2);
    }
}

RemovalSoak::~RemovalSoak() = default;

// `from` is the machine log's length before a step, so only that step's lines are copied. They are
// added once the step is over but keep the times the machine gave them.
void RemovalSoak::TakeMachineSteps(size_t from, CycleLog& log) {
    const auto& lines = machine_->Log();
    const auto& times = machine_->LogTimes();
    for (size_t i = from; i < lines.size() && i < times.size(); ++i)
        log.AddAt(times[i], "machine: " + lines[i]);
}

void RemovalSoak::Print(const std::string& title, const CycleLog& log,
                        const std::vector<std::string>& problems) {
    std::printf("%s\n", title.c_str());
    for (const std::string& line : log.Lines())
        std::printf("    %s\n", line.c_str());
    for (const std::string& problem : problems)
        std::printf("  FAILED: %s\n", problem.c_str());
    // Flushed at once, so the report is already out if a later cycle stops the program.
    std::fflush(stdout);
}

// Streams as two applications would, one playing and one recording. The first failure ends it
// early with an entry in problems, and the headset is then still plugged in: Cycle unplugs it.
void RemovalSoak::Stream(uint32_t ms, CycleLog& log, std::vector<std::string>& problems) {
    const auto players = machine_->Interfaces(KSCATEGORY_RENDER);
    const auto recorders = machine_->Interfaces(KSCATEGORY_CAPTURE);
    if (players.empty() || recorders.empty()) {
        problems.push_back("the started headset offers no speaker or no microphone filter");
        return;
    }
    sim::RenderSession player(*machine_);
    sim::CaptureSession recorder(*machine_);
    NTSTATUS status = player.Open(players.front(), sim::WaveFormatOf(kChannels, kRate, 16));
    log.Add("playback opened: " + sim::StatusText(status));
    if (!NT_SUCCESS(status))
        problems.push_back("the speaker's pin did not open: " + sim::StatusText(status));
    status = recorder.Open(recorders.front(), {{sim::default_headset::kMicrophoneChannels, kRate}});
    log.Add("recording opened: " + sim::StatusText(status));
    if (!NT_SUCCESS(status))
        problems.push_back("the microphone's pin did not open: " + sim::StatusText(status));
    // Checked only after both opens, so one log shows how each of them went.
    if (!problems.empty())
        return;

    // Writes until the player takes nothing more, wrapping at the tone's end. At byte 191000 the
    // first write offers the last 1000 bytes; if they are all taken, the next offers the tone from
    // its start. `taken` begins at 1 only to enter the loop. toneAt_ stays below the tone's size,
    // so a write is never offered 0 bytes, and the next cycle goes on from where this one stopped.
    auto topUp = [&] {
        for (size_t taken = 1; taken != 0;) {
            taken = player.Write(tone_.data() + toneAt_, tone_.size() - toneAt_);
            toneAt_ = (toneAt_ + taken) % tone_.size();
        }
    };
    // Fills the buffer before the start, so that the first sound played is the tone.
    topUp();
    const NTSTATUS played = player.Start();
    const NTSTATUS recording = recorder.Start();
    log.Add("playing: " + sim::StatusText(played) + ", recording: " + sim::StatusText(recording));
    if (!NT_SUCCESS(played) || !NT_SUCCESS(recording)) {
        problems.push_back("the pins did not run");
        return;
    }
    std::vector<uint8_t> recorded;
    // Measured on the kernel's clock, so it holds in virtual and in real time. The loop may run
    // past the end by part of a wake.
    const ULONGLONG end = KeQueryInterruptTime() + ULONGLONG(ms) * plat::kTicksPerMs;
    while (KeQueryInterruptTime() < end) {
        Delay(kAppWakeMs);
        topUp();
        recorder.Take(&recorded);
    }
    // Read for the log alone. 48000 bytes played are 250 ms; the recording's divisor is 96 bytes a
    // millisecond for each microphone channel.
    KSAUDIO_POSITION position{};
    player.Position(&position);
    log.Add("streamed " + std::to_string(ms) + " ms: played " +
            std::to_string(position.PlayOffset / kBytesPerMs) + " ms, recorded " +
            std::to_string(recorded.size() /
                           (kBytesPerMs / kChannels * sim::default_headset::kMicrophoneChannels)) +
            " ms");

    // Pulled out while both stream; the applications close only afterwards.
    PullOut(log, problems);
    // Asked through a session that is still open. Only this one status passes: success and any
    // other error are both problems, a stricter rule than the ASIO client's, where any failure
    // will do.
    const NTSTATUS after = player.Position(&position);
    if (after != STATUS_DEVICE_NOT_CONNECTED)
        problems.push_back("the playback still answers after the removal: " +
                           sim::StatusText(after));
    player.Close();
    recorder.Close();
    log.Add("the applications closed");
}

// The removal both kinds of stream share, and the only one that is timed; the unplugs that tidy up
// in Cycle and LastPlay do not count toward the slowest.
void RemovalSoak::PullOut(CycleLog& log, std::vector<std::string>& problems) {
    const size_t steps = machine_->Log().size();
    const ULONGLONG pulled = KeQueryInterruptTime();
    const NTSTATUS status = machine_->Unplug();
    // Covers the Unplug call alone, since the clock is read again before any logging.
    const double removalMs = double(KeQueryInterruptTime() - pulled) / plat::kTicksPerMs;
    TakeMachineSteps(steps, log);
    figures_.slowestRemovalMs = std::max(figures_.slowestRemovalMs, removalMs);
    char took[96];
    std::snprintf(took, sizeof(took), "the removal took %.1f ms", removalMs);
    log.Add(took);
    // A removal of exactly the limit passes. A slow one is a problem even when its status is
    // success.
    if (removalMs > options_.removalLimitMs)
        problems.push_back(std::string(took) + ", more than " +
                           std::to_string(options_.removalLimitMs) + " ms");
    if (!NT_SUCCESS(status))
        problems.push_back("the removal failed: " + sim::StatusText(status));
}

// Same course as Stream, with one ASIO client in place of the two applications.
void RemovalSoak::StreamAsio(uint32_t ms, CycleLog& log, std::vector<std::string>& problems) {
    const std::u16string link =
        machine_->FindInterface(GUID_AsioPrivateInterface, kAsioReferenceString);
    if (link.empty()) {
        problems.push_back("the started headset offers no ASIO interface");
        return;
    }
    {
        // The inner block ends the client's life before the count of mappings below; counted
        // earlier, its own buffers would still be in it.
        AsioClient client(link, tone_);
        // If the open failed, Start is skipped and the message below names no step.
        NTSTATUS status = client.openStatus;
        log.Add("ASIO opened: " + sim::StatusText(status));
        std::string step;
        if (NT_SUCCESS(status))
            status = client.Start(&step);
        if (!NT_SUCCESS(status)) {
            problems.push_back("the ASIO client did not start (" + step +
                               "): " + sim::StatusText(status));
            return;
        }
        log.Add("ASIO started: " + std::to_string(client.Frames()) + "-frame buffers");
        const ULONGLONG end = KeQueryInterruptTime() + ULONGLONG(ms) * plat::kTicksPerMs;
        while (KeQueryInterruptTime() < end)
            client.Follow(kAppWakeMs);
        const asioclient::StreamFigures& f = client.Figures();
        log.Add("ASIO streamed " + std::to_string(ms) + " ms: " + std::to_string(f.bufferSwitches) +
                " buffer switches");
        // Pulled out while the client streams; it closes only afterwards.
        PullOut(log, problems);
        ULONG rate = 0;
        const NTSTATUS after = client.Request(asio::kGetSampleRate, nullptr, 0, &rate, 4);
        log.Add("ASIO request after the removal: " + sim::StatusText(after));
        if (NT_SUCCESS(after))
            problems.push_back("the ASIO interface still answers after the removal");
    }
    log.Add("the ASIO client closed and ended");
    // Counts the mappings of all processes, so it must be zero once the client is gone.
    const SIZE_T mapped = plat::OutstandingUserMappings();
    if (mapped != 0)
        problems.push_back(std::to_string(mapped) + " buffers still mapped into a process");
}

NTSTATUS RemovalSoak::Plug() {
    // The hires choice comes first: with --asio as well, the same headset is plugged in and only
    // the client differs.
    if (options_.headset == "hires")
        return machine_->Plug(sim::MakeHeadset20());
    return options_.asio ? machine_->Plug(sim::MakeAsioHeadset()) : machine_->PlugDefaultHeadset();
}

// Decides in the same order as Plug, so that the settings fit the headset plugged in; a new
// headset needs a branch in both.
const char* RemovalSoak::Effects() const {
    if (options_.headset == "hires")
        return kHiresEffects;
    return options_.asio ? kAsioChipEffects : kEffects;
}

bool RemovalSoak::Cycle(uint32_t index) {
    CycleLog log(KeQueryInterruptTime());
    std::vector<std::string> problems;
    // The debug capture, pool snapshot and thread count are all taken before the plug, so whatever
    // is over at the end belongs to this cycle.
    plat::ScopedDebugCapture debug;
    const plat::PoolSnapshot pool = plat::TakePoolSnapshot();
    const LONG threads = plat::SystemThreadsRunning();
    std::uniform_int_distribution<uint32_t> streamMs(options_.minStreamMs, options_.maxStreamMs);
    // Drawn once a cycle, before anything can fail, so the lengths of later cycles depend on the
    // seed and not on earlier failures. Both ends of the range can occur.
    const uint32_t ms = streamMs(random_);

    size_t steps = machine_->Log().size();
    NTSTATUS status = Plug();
    TakeMachineSteps(steps, log);
    if (!NT_SUCCESS(status)) {
        problems.push_back("the headset was refused: " + sim::StatusText(status));
    } else {
        std::vector<sim::EffectValue> values;
        std::vector<std::string> applied;
        std::string error;
        // The settings are applied only if they parse, and `error` holds the message of whichever
        // step failed. Without the effects the cycle does not stream.
        if (!sim::ParseEffectSettings(Effects(), &values, &error) ||
            !sim::ApplyEffectSettings(*machine_, values, &applied, &error))
            problems.push_back("the effects were not switched on: " + error);
        else
            log.Add("effects on: " + std::string(Effects()));
        if (problems.empty() && options_.asio)
            StreamAsio(ms, log, problems);
        else if (problems.empty())
            Stream(ms, log, problems);
    }
    // A refused or half-streamed headset goes too: the next cycle starts from an empty port.
    if (machine_->Pdo() != nullptr) {
        steps = machine_->Log().size();
        machine_->Unplug();
        TakeMachineSteps(steps, log);
    }

    // Counted only after the headset is gone on every path, so transfers and threads of a running
    // stream are not mistaken for leftovers.
    const size_t pending = machine_->Bus().PendingTransfers();
    const LONG threadsAfter = plat::SystemThreadsRunning();
    const std::string leaks = plat::PoolLeakReport(pool);
    log.Add("after the removal: " + std::to_string(pending) + " transfers pending, " +
            std::to_string(threadsAfter) + " system threads (" + std::to_string(threads) +
            " before)");
    if (pending != 0)
        problems.push_back(std::to_string(pending) + " transfers still pending on the bus");
    if (threadsAfter != threads)
        problems.push_back(std::to_string(threadsAfter - threads) +
                           " system threads more than before the plug");
    if (!leaks.empty()) {
        // Counts cycles that left blocks behind, not the blocks.
        ++figures_.leaks;
        problems.push_back("the pool holds more than before the plug:\n" + leaks);
    }
    // The driver's debug output of the whole cycle, in its order (it carries no times).
    for (const std::string& line : debug.Lines())
        log.Add("driver said: " + line);

    // A refused plug counts as a cycle too, and several problems in one cycle make one failure.
    ++figures_.cycles;
    if (!problems.empty())
        ++figures_.failures;
    if (!problems.empty() || options_.verbose)
        Print("cycle " + std::to_string(index + 1) + " (streamed " + std::to_string(ms) + " ms)",
              log, problems);
    return problems.empty();
}

// Shows that the driver still works after all the removals: a replugged headset must play, judged
// by what reaches its DAC and not by statuses alone.
bool RemovalSoak::LastPlay() {
    CycleLog log(KeQueryInterruptTime());
    std::vector<std::string> problems;
    size_t steps = machine_->Log().size();
    NTSTATUS status = Plug();
    TakeMachineSteps(steps, log);
    const auto players = machine_->Interfaces(KSCATEGORY_RENDER);
    auto* headset = machine_->Bus().DeviceAs<sim::AudioDevice10>();
    if (!NT_SUCCESS(status) || players.empty() || !headset || !headset->Speaker()) {
        problems.push_back("the replugged headset was refused: " + sim::StatusText(status));
    } else {
        sim::RenderSession player(*machine_);
        status = player.Open(players.front(), sim::WaveFormatOf(kChannels, kRate, 16));
        std::vector<uint8_t> programme;
        // Adds whole seconds of tone until the play is covered, then cuts: 600 ms takes one
        // second, cut to 115200 bytes.
        for (uint32_t ms = 0; ms < kLastPlayMs; ms += 1000)
            programme.insert(programme.end(), tone_.begin(), tone_.end());
        programme.resize(size_t(kLastPlayMs) * kBytesPerMs);
        if (NT_SUCCESS(status))
            status = player.Play(programme, 0, 0);
        log.Add("played " + std::to_string(kLastPlayMs) +
                " ms of the tone: " + sim::StatusText(status));
        player.Close();
        std::vector<uint8_t> heard;
        machine_->Bus().WithDevice([&](plat::UsbDevice&) { heard = headset->Speaker()->Output(); });
        // The last 200 ms are 38400 bytes; a shorter output is measured whole.
        const size_t measured = size_t(kMeasuredMs) * kBytesPerMs;
        if (heard.size() > measured)
            heard.erase(heard.begin(), heard.end() - measured);
        figures_.lastPlayDb = LevelDb(heard);
        char text[96];
        std::snprintf(text, sizeof(text), "the DAC's last %u ms: %.1f dB of full scale",
                      kMeasuredMs, figures_.lastPlayDb);
        log.Add(text);
        // The level is judged only when the play succeeded, so one fault is not reported twice.
        if (!NT_SUCCESS(status))
            problems.push_back("the replugged headset did not play: " + sim::StatusText(status));
        else if (figures_.lastPlayDb < kHeardDb)
            problems.push_back("the replugged headset's DAC did not hear the tone");
    }
    steps = machine_->Log().size();
    if (machine_->Pdo() != nullptr)
        machine_->Unplug();
    TakeMachineSteps(steps, log);
    figures_.lastPlayOk = problems.empty();
    // Printed on success too, unlike a cycle's log.
    Print(std::string("the headset plugged in again after the last cycle: ") +
              (problems.empty() ? "plays" : "FAILED"),
          log, problems);
    return problems.empty();
}

bool RemovalSoak::Run() {
    // Taken before the machine exists, so the check at the end also covers what the driver
    // allocated while loading, which the snapshots in Cycle already count as present.
    const plat::PoolSnapshot atBoot = plat::TakePoolSnapshot();
    bool ok = true;
    {
        // The block owns the machine, and its end destroys it; the last pool check has to come
        // after that.
        auto machine = std::make_unique<sim::Machine>();
        machine_ = machine.get();
        const NTSTATUS loaded = machine->LoadDriver(DriverEntry);
        if (!NT_SUCCESS(loaded)) {
            std::printf("removal-soak: the driver did not load: %s\n",
                        sim::StatusText(loaded).c_str());
            return false;
        }
        for (uint32_t i = 0; i < options_.cycles; ++i) {
            // The call stands before `&& ok` so that it runs even after a failure; the other way
            // round, the first failed cycle would end the soak's work. LastPlay below is called
            // the same way.
            ok = Cycle(i) && ok;
            // Progress every 100 cycles, left out after the last one, where the closing figures
            // follow.
            if ((i + 1) % 100 == 0 && i + 1 < options_.cycles) {
                std::printf("removal-soak: %u cycles, %u failed\n", i + 1, figures_.failures);
                std::fflush(stdout);
            }
        }
        ok = LastPlay() && ok;
        // Cleared just before the machine it points to is destroyed.
        machine_ = nullptr;
    }
    const std::string leaks = plat::PoolLeakReport(atBoot);
    if (!leaks.empty()) {
        std::printf("removal-soak: the driver left pool blocks behind when it unloaded:\n%s",
                    leaks.c_str());
        ok = false;
    }
    return ok;
}

}  // namespace soak
