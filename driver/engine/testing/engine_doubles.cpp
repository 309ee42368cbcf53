#include "driver/engine/testing/engine_doubles.h"

#include <algorithm>
#include <cstring>

#include "platform/kernel/clock.h"
#include "platform/kernel/irql.h"

// ---------------------------------------------------------------------------------------------
// Render output node double.

CTestRenderOutputNode::CTestRenderOutputNode(CTestEngineHost* host, const WAVEFORMATEX& format,
                                             ULONG ringFrames)
    : CDspUnknown(nullptr), m_host(host), m_format(format), m_ringFrames(ringFrames) {
    // The non-zero fill lets bytes that were never written be told from rendered silence.
    m_ring.assign(size_t{ringFrames} * format.nBlockAlign, 0xEE);
    // 2048 frames is the most a single Service call can take from the mixer.
    m_staging.assign(size_t{2048} * format.nBlockAlign, 0);
}

CTestRenderOutputNode::~CTestRenderOutputNode() {
    // The host drops its pointer here, which lets it create another output device later.
    m_host->NodeGone(this);
}

HRESULT CTestRenderOutputNode::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (IsEqualGUID(iid, IID_IDspNode)) {
        *out = static_cast<IDspNode*>(this);
    } else if (IsEqualGUID(iid, IID_IDspNodeControl) || IsEqualGUID(iid, IID_IUnknown)) {
        *out = static_cast<IDspNodeControl*>(this);
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    NonDelegatingAddRef();
    return S_OK;
}

NTSTATUS CTestRenderOutputNode::Connect(IUnknown* renderMixer) {
    IDspNode* mixer = nullptr;
    if (renderMixer == nullptr ||
        FAILED(renderMixer->QueryInterface(IID_IDspNode, reinterpret_cast<PVOID*>(&mixer)))) {
        return STATUS_UNSUCCESSFUL;
    }
    // A borrowed pointer: a reference held here would form a cycle with the one the mixer holds on
    // this node.
    m_mixer = mixer;
    mixer->Release();  // the mixer owns this node through its consumer reference
    return mixer->ConnectOutput(static_cast<IDspNodeControl*>(this));
}

// Half a second after Start at 48000 Hz this gives 24000; fractions of a frame are dropped. While
// stopped it stays at the value Stop saved.
ULONGLONG CTestRenderOutputNode::FramesPlayed() const {
    if (!m_running)
        return m_playedAtStop;
    return (KeQueryInterruptTime() - m_startTime) * m_format.nSamplesPerSec / plat::kTicksPerSecond;
}

NTSTATUS CTestRenderOutputNode::Start() {
    m_running = true;
    m_startTime = KeQueryInterruptTime();
    // The clock and the write count restart together, since the lead is the difference between
    // them.
    m_written = 0;
    return STATUS_SUCCESS;
}

NTSTATUS CTestRenderOutputNode::Stop() {
    // Must come before m_running is cleared, or FramesPlayed would return the value of the
    // previous stop.
    m_playedAtStop = FramesPlayed();
    m_running = false;
    return STATUS_SUCCESS;
}

// The position is the lead, that is the frames written but not yet played, and not the play
// position itself. It is 0 once playback has caught up.
NTSTATUS CTestRenderOutputNode::GetPosition(PULONG position) {
    if (stuckPosition) {
        *position = 0;
        return STATUS_SUCCESS;
    }
    const ULONGLONG played = FramesPlayed();
    *position = m_written > played ? static_cast<ULONG>(m_written - played) : 0;
    return STATUS_SUCCESS;
}

NTSTATUS CTestRenderOutputNode::SetPosition(ULONG frames) {
    // Puts the write point exactly this many frames ahead of the play position.
    m_written = FramesPlayed() + frames;
    return STATUS_SUCCESS;
}

NTSTATUS CTestRenderOutputNode::IsSpaceAvailable(ULONG frames) {
    const ULONGLONG played = FramesPlayed();
    const ULONGLONG ahead = m_written > played ? m_written - played : 0;
    // The answer is 1 or 0 and not a status code. With a ring of 4096 frames and 3072 ahead, 1024
    // more fit and 1025 do not.
    return ahead + frames <= m_ringFrames ? 1 : 0;
}

NTSTATUS CTestRenderOutputNode::Service() {
    ++m_services;
    if (m_mixer == nullptr)
        return STATUS_UNSUCCESSFUL;
    ULONG offset = 0;
    // The mixer reports the bytes it delivered through offset: 4096 bytes of 16-bit stereo make
    // 1024 frames. Any non-zero status goes back to the caller before the write position moves.
    const NTSTATUS status =
        m_mixer->Read(m_staging.data(), static_cast<ULONG>(m_staging.size()), &offset);
    if (status != 0)
        return status;
    const ULONG bpf = BytesPerFrame();
    const ULONG frames = offset / bpf;
    // Benchmark mode only moves the write position, so copying and bookkeeping stay out of the
    // timing.
    if (m_benchmarkMode) {
        m_written += frames;
        return STATUS_SUCCESS;
    }
    m_blockFrames.push_back(frames);
    const ULONGLONG played = FramesPlayed();
    const ULONGLONG ahead = m_written > played ? m_written - played : 0;
    // With 900 frames ahead in a ring of 1000, a block of 200 counts 100 overrun frames. The block
    // is written all the same, over frames not yet played.
    if (ULONGLONG{ahead} + frames > m_ringFrames)
        m_overruns += ULONGLONG{ahead} + frames - m_ringFrames;
    for (ULONG f = 0; f < frames; ++f) {
        // The wrap is taken for each frame, so a block may cross the end of the ring.
        const size_t at = static_cast<size_t>((m_written + f) % m_ringFrames) * bpf;
        std::memcpy(&m_ring[at], &m_staging[size_t{f} * bpf], bpf);
        for (ULONG b = 0; b < bpf; ++b)
            m_nonZeroBytes += m_staging[size_t{f} * bpf + b] != 0;
    }
    if (capture)
        m_captured.insert(m_captured.end(), m_staging.begin(),
                          m_staging.begin() + size_t{frames} * bpf);
    m_written += frames;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Engine host double.

CTestEngineHost::CTestEngineHost(ULONG ringFrames)
    : CDspUnknown(nullptr), m_ringFrames(ringFrames) {
    KeInitializeMutex(&m_lock, 0);
}

HRESULT CTestEngineHost::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (IsEqualGUID(iid, IID_IEngineHost) || IsEqualGUID(iid, IID_IUnknown)) {
        *out = static_cast<IEngineHost*>(this);
        NonDelegatingAddRef();
        return S_OK;
    }
    *out = nullptr;
    // An unknown identifier gets this status here, while the node and voice doubles answer
    // E_NOINTERFACE.
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CTestEngineHost::CreateOutputDevice(ULONG requestId, IDspNodeControl** outNode,
                                             IUnknown* renderMixer, const WAVEFORMATEX* format,
                                             ULONG) {
    if (requestId != 1)
        return STATUS_NOT_IMPLEMENTED;
    // A test forces a failure this way; it is checked before the format, so even a good format is
    // refused.
    if (failCreateWith != 0) {
        ++outputDevicesRefused;
        return failCreateWith;
    }
    static const ULONG kRates[] = {96000, 88200, 48000, 44100, 192000, 176400, 8000};
    const bool rateOk =
        std::find(std::begin(kRates), std::end(kRates), format->nSamplesPerSec) != std::end(kRates);
    const bool channelsOk = format->nChannels == 2 || format->nChannels == 4 ||
                            format->nChannels == 6 || format->nChannels == 8;
    // A second device is refused while the first node lives, and refuseChannels turns down one
    // otherwise valid channel count.
    if (m_node != nullptr || !rateOk || !channelsOk || format->nChannels == refuseChannels) {
        ++outputDevicesRefused;
        return STATUS_UNSUCCESSFUL;
    }
    auto* node = new CTestRenderOutputNode(this, *format, m_ringFrames);
    if (node == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Stored before Connect, so that NodeGone can clear it if the node is destroyed on the way.
    m_node = node;
    // Connecting must leave the mixer holding a reference; a count of 0 means that nothing would
    // keep the node alive.
    if (!NT_SUCCESS(node->Connect(renderMixer)) || node->GetReferenceCount() == 0) {
        // Raising and dropping the count sends an unowned node through its normal release, and its
        // destructor then clears m_node through NodeGone.
        node->NonDelegatingAddRef();
        node->NonDelegatingRelease();
        ++outputDevicesRefused;
        return STATUS_UNSUCCESSFUL;
    }
    // No reference is added for the caller; the mixer's keeps the node alive.
    if (outNode != nullptr)
        *outNode = static_cast<IDspNodeControl*>(node);
    ++outputDevicesCreated;
    return STATUS_SUCCESS;
}

void CTestEngineHost::NodeGone(CTestRenderOutputNode* node) {
    // The comparison keeps a node that is not the current one from clearing the pointer.
    if (m_node == node)
        m_node = nullptr;
}

NTSTATUS CTestEngineHost::OnSpeakerConfigChanged(ULONG speakerConfig) {
    speakerNotifications.push_back(speakerConfig);
    return speakerAnswer;
}

NTSTATUS CTestEngineHost::ServiceRenderPeriod() {
    // At this level a thread must not block, which is why the wait below has a zero timeout.
    plat::ScopedIrql dispatch(DISPATCH_LEVEL);
    LARGE_INTEGER noWait;
    noWait.QuadPart = 0;
    if (KeWaitForSingleObject(&m_lock, Executive, KernelMode, FALSE, &noWait) != STATUS_SUCCESS) {
        // When the engine lock is taken, the period is counted as skipped and still reported as a
        // success.
        ++ticksSkipped;
        return STATUS_SUCCESS;
    }
    if (m_engine != nullptr && m_engineOpen) {
        m_engine->RenderTick();
        ++ticksRun;
    }
    KeReleaseMutex(&m_lock, FALSE);
    return STATUS_SUCCESS;
}

// Waits without limit, so it belongs below DISPATCH_LEVEL. Ticks are skipped until UnlockEngine.
void CTestEngineHost::LockEngine() {
    KeWaitForSingleObject(&m_lock, Executive, KernelMode, FALSE, nullptr);
}

void CTestEngineHost::UnlockEngine() {
    KeReleaseMutex(&m_lock, FALSE);
}

// ---------------------------------------------------------------------------------------------
// Voice data source double.

CTestVoiceDataSource::CTestVoiceDataSource(ULONG bytesPerFrame, std::vector<UCHAR> cyclicBuffer)
    : CDspUnknown(nullptr), m_bytesPerFrame(bytesPerFrame), m_buffer(std::move(cyclicBuffer)) {
    KeInitializeSpinLock(&m_lock);
}

CTestVoiceDataSource::~CTestVoiceDataSource() {
    // Gives back the sink reference if the voice never left.
    if (m_sink != nullptr)
        m_sink->Release();
}

NTSTATUS CTestVoiceDataSource::ReadData(PVOID destination, ULONG frames) {
    KIRQL old;
    KeAcquireSpinLock(&m_lock, &old);
    auto* out = static_cast<UCHAR*>(destination);
    const size_t bytes = size_t{frames} * m_bytesPerFrame;
    // Always delivers: whatever the application wrote or not, the ring is read round.
    for (size_t done = 0; done < bytes && !m_buffer.empty();) {
        // With a ring of 1000 bytes at offset 900, a request for 250 copies 100, wraps and copies
        // 150, leaving the offset at 150. An empty ring skips the loop and leaves the destination
        // untouched.
        const size_t piece = std::min(bytes - done, m_buffer.size() - m_readOffset);
        std::memcpy(out + done, m_buffer.data() + m_readOffset, piece);
        done += piece;
        m_readOffset = (m_readOffset + piece) % m_buffer.size();
    }
    // Counts the bytes asked for, even when an empty ring supplied none.
    m_bytesRead += bytes;
    KeReleaseSpinLock(&m_lock, old);
    return STATUS_SUCCESS;
}

NTSTATUS CTestVoiceDataSource::SetSink(IUnknown* sink) {
    DspReplaceReference(m_sink, sink);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Mixing voice double.

HRESULT CTestVoice::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    // Answering the sound-buffer identifier lets CSoundBuffer::SetSink find the volume entry, so
    // it does not fall back to a plain control.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IDspNodeControl) ||
        IsEqualGUID(iid, IID_IDspSoundBuffer)) {
        *out = static_cast<IDspVolumeControl*>(this);
        NonDelegatingAddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

NTSTATUS CTestVoice::Start() {
    playing = true;
    // Repeated calls count too, so a test can notice a superfluous start.
    ++starts;
    return 0;
}

NTSTATUS CTestVoice::Stop() {
    playing = false;
    ++stops;
    return 0;
}

NTSTATUS CTestVoice::Service() {
    ++services;
    return 0;
}

NTSTATUS CTestVoice::SetParameterPair(const ULONG* pair) {
    // The values are copied in call order, so the caller's array need not outlive the call; pair
    // must not be null.
    pairs.emplace_back(pair[0], pair[1]);
    return 0;
}

NTSTATUS CTestVoice::GetPosition(PULONG out) {
    *out = position;
    return 0;
}

NTSTATUS CTestVoice::SetChannelVolume(LONG channel, ULONG volume) {
    volumes.emplace_back(channel, volume);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Formats and samples.

WAVEFORMATEX PcmFormat(WORD channels, DWORD rate, WORD bits) {
    WAVEFORMATEX format = {};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = channels;
    format.nSamplesPerSec = rate;
    format.wBitsPerSample = bits;
    // Six channels of 16 bits make 12 bytes per frame, and 576000 bytes per second at 48000 Hz.
    format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    format.nAvgBytesPerSec = format.nBlockAlign * rate;
    return format;
}

WAVEFORMATEXTENSIBLE ExtensibleFormat(WORD channels, DWORD rate, WORD bits, DWORD mask) {
    WAVEFORMATEXTENSIBLE format = {};
    format.Format = PcmFormat(channels, rate, bits);
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    // These are the bytes that follow the plain WAVEFORMATEX, and the least CSoundBuffer::Init
    // needs to keep the format whole.
    format.Format.cbSize = 22;
    format.Samples.wValidBitsPerSample = bits;
    format.dwChannelMask = mask;
    format.SubFormat = KsSubFormatFromTag(WAVE_FORMAT_PCM);
    return format;
}

std::vector<UCHAR> PcmBytes(WORD bits, const std::vector<LONG>& samples) {
    std::vector<UCHAR> bytes;
    const ULONG width = bits / 8;
    for (LONG sample : samples) {
        // Unsigned, so the shifts below bring in zeros. The low bytes go out first and the excess
        // high ones are dropped: -2 at 16 bits becomes FE FF. Values are not rescaled, so 8-bit
        // samples must already be in their unsigned form, with 128 as silence.
        const auto word = static_cast<ULONG>(sample);
        for (ULONG b = 0; b < width; ++b)
            bytes.push_back(static_cast<UCHAR>(word >> (8 * b)));
    }
    return bytes;
}
