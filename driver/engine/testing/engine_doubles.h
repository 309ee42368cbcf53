// Test doubles of the wave miniport's side of the engine: the engine host, the render output
// node with a ring played out on the kernel clock, and a render stream's data source. They
// behave as the miniport's objects do toward the engine, and record what the engine did.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "driver/engine/context/wdm_driver_context_interface.h"
#include "driver/engine/core/dsp_node_interfaces.h"
#include "driver/engine/core/dsp_unknown.h"
#include "driver/engine/core/engine_host_interface.h"
#include "platform/kernel/sync.h"
#include "platform/ks/ksmedia.h"

class CTestEngineHost;

// The render output node double: a ring of ringFrames frames that plays from Start at the
// output rate by the kernel's interrupt time; Service pulls one block from the render mixer.
class CTestRenderOutputNode : public CDspUnknown, public IDspNode, public IDspNodeControl {
public:
    CTestRenderOutputNode(CTestEngineHost* host, const WAVEFORMATEX& format, ULONG ringFrames);
    DSP_DELEGATING_UNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* out) override;

    // The node's input: the render mixer.
    NTSTATUS Connect(IUnknown* renderMixer);

    NTSTATUS Start() override;
    NTSTATUS Stop() override;
    NTSTATUS Service() override;
    NTSTATUS GetPosition(PULONG position) override;
    NTSTATUS SetPosition(ULONG frames) override;
    NTSTATUS IsSpaceAvailable(ULONG frames) override;

    const WAVEFORMATEX& Format() const { return m_format; }
    ULONG BytesPerFrame() const { return m_format.nBlockAlign; }
    ULONGLONG FramesWritten() const { return m_written; }
    ULONGLONG FramesPlayed() const;
    ULONG RingFrames() const { return m_ringFrames; }
    ULONG Services() const { return m_services; }
    bool Running() const { return m_running; }
    // Frames a Service wrote beyond the room between write and play positions (must stay 0).
    ULONGLONG Overruns() const { return m_overruns; }
    // Samples written that were not zero (silence check), and the sizes of every block.
    ULONGLONG NonZeroBytes() const { return m_nonZeroBytes; }
    const std::vector<ULONG>& BlockFrames() const { return m_blockFrames; }
    const std::vector<UCHAR>& Ring() const { return m_ring; }
    // Every byte written since creation, in order.
    const std::vector<UCHAR>& Captured() const { return m_captured; }
    ULONG CapturedFrames() const {
        return static_cast<ULONG>(m_captured.size() / m_format.nBlockAlign);
    }
    // A link whose position report is stuck at 0 (a broken output).
    bool stuckPosition = false;
    // Keeps every byte written in Captured(); benchmarks switch it off.
    bool capture = true;
    // From here a Service only has the render mixer write a block and moves the write position
    // on: no ring copy, counts or capture, so a benchmark times the engine and not this double.
    void SetBenchmarkMode() { m_benchmarkMode = true; }

protected:
    ~CTestRenderOutputNode() override;

private:
    CTestEngineHost* m_host;
    WAVEFORMATEX m_format;
    ULONG m_ringFrames;
    std::vector<UCHAR> m_ring;
    std::vector<UCHAR> m_staging;
    IDspNode* m_mixer = nullptr;  // the mixer holds this node; not counted here
    bool m_running = false;
    bool m_benchmarkMode = false;
    ULONGLONG m_startTime = 0;
    ULONGLONG m_playedAtStop = 0;
    ULONGLONG m_written = 0;  // frames written since start
    ULONG m_services = 0;
    ULONGLONG m_overruns = 0;
    ULONGLONG m_nonZeroBytes = 0;
    std::vector<ULONG> m_blockFrames;
    std::vector<UCHAR> m_captured;
};

// The engine host double: serves request 1 by creating the output node for the render mixer,
// answers speaker changes, and runs the render period under the miniport's engine lock.
class CTestEngineHost : public CDspUnknown, public IEngineHost {
public:
    explicit CTestEngineHost(ULONG ringFrames = 8192);
    DSP_DELEGATING_UNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* out) override;

    NTSTATUS CreateOutputDevice(ULONG requestId, IDspNodeControl** outNode, IUnknown* renderMixer,
                                const WAVEFORMATEX* format, ULONG lastArgument) override;
    NTSTATUS OnSpeakerConfigChanged(ULONG speakerConfig) override;
    // At DISPATCH_LEVEL: try-locks the engine lock and, when open, ticks the engine.
    NTSTATUS ServiceRenderPeriod() override;

    // The miniport's engine lock, taken by control calls at PASSIVE_LEVEL.
    void LockEngine();
    void UnlockEngine();

    void SetEngine(IWdmDriverContext* engine) { m_engine = engine; }
    void SetEngineOpen(bool open) { m_engineOpen = open; }
    CTestRenderOutputNode* OutputNode() const { return m_node; }
    void NodeGone(CTestRenderOutputNode* node);

    // Knobs and records.
    NTSTATUS speakerAnswer = 0;
    NTSTATUS failCreateWith = 0;  // non-zero: CreateOutputDevice fails with this status
    ULONG refuseChannels = 0;     // non-zero: formats of this many channels are refused
    ULONG outputDevicesCreated = 0;
    ULONG outputDevicesRefused = 0;
    std::vector<ULONG> speakerNotifications;
    ULONG ticksRun = 0;
    ULONG ticksSkipped = 0;  // the lock was busy

protected:
    ~CTestEngineHost() override = default;

private:
    ULONG m_ringFrames;
    CTestRenderOutputNode* m_node = nullptr;
    IWdmDriverContext* m_engine = nullptr;
    bool m_engineOpen = false;
    KMUTEX m_lock;
};

// A render stream's data source double: a cyclic buffer read without underrun checks.
class CTestVoiceDataSource : public CDspUnknown, public IVoiceDataSource {
public:
    CTestVoiceDataSource(ULONG bytesPerFrame, std::vector<UCHAR> cyclicBuffer);
    DSP_DELEGATING_UNKNOWN
    NTSTATUS ReadData(PVOID destination, ULONG frames) override;
    NTSTATUS SetSink(IUnknown* sink) override;
    IUnknown* Sink() const { return m_sink; }
    ULONGLONG BytesRead() const { return m_bytesRead; }

protected:
    ~CTestVoiceDataSource() override;

private:
    ULONG m_bytesPerFrame;
    std::vector<UCHAR> m_buffer;
    size_t m_readOffset = 0;
    ULONGLONG m_bytesRead = 0;
    IUnknown* m_sink = nullptr;
    KSPIN_LOCK m_lock;
};

// A mixing voice double: the control table a sound source drives (start, stop, volumes,
// position), recording every call.
class CTestVoice : public CDspUnknown, public IDspVolumeControl {
public:
    CTestVoice() : CDspUnknown(nullptr) {}
    DSP_DELEGATING_UNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* out) override;

    NTSTATUS Start() override;
    NTSTATUS Stop() override;
    NTSTATUS Service() override;
    NTSTATUS SetParameterPair(const ULONG* pair) override;
    NTSTATUS GetPosition(PULONG out) override;
    NTSTATUS SetChannelVolume(LONG channel, ULONG volume) override;

    ULONG position = 0;
    bool playing = false;
    ULONG starts = 0;
    ULONG stops = 0;
    ULONG services = 0;
    std::vector<std::pair<ULONG, ULONG>> pairs;
    std::vector<std::pair<LONG, ULONG>> volumes;

protected:
    ~CTestVoice() override = default;
};

// Wave formats and PCM bytes for sound-source tests.
WAVEFORMATEX PcmFormat(WORD channels, DWORD rate, WORD bits);
// An extensible format (tag 0xFFFE, 22 extra bytes) with a speaker mask.
WAVEFORMATEXTENSIBLE ExtensibleFormat(WORD channels, DWORD rate, WORD bits, DWORD mask);
// Little-endian interleaved samples of the given width (8-bit values are the unsigned bytes).
std::vector<UCHAR> PcmBytes(WORD bits, const std::vector<LONG>& samples);
