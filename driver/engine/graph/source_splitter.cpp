/*
 * Fetches each multichannel block from the source once and hands it out in two parts. ReadStereo
 * has the source fill the work channels through m_table and copies out channels 0 and 1. ReadData
 * makes no call on the source and delivers channels 2 and up from those same work channels, so it
 * has to follow ReadStereo with the same frame count. Both share m_areas, where every channel has
 * a stretch of history followed by the current block. Control calls fan out to the one or two
 * voices that SetSink has registered.
 */
#include "driver/engine/graph/source_splitter.h"

#include <algorithm>
#include <cstring>

#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/parameter_block.h"
#include "driver/engine/core/speaker_layouts.h"

namespace {

// Front attenuation while the stereo path is upmixed for headphones or stereo speakers without
// a virtualiser or decoder of its own, and the surround levels of the two multichannel paths.
constexpr float kFrontUpmixed = kMatrixFrontWeight;
// The Fixed constants are the 16-bit path's factors in units of 1/32768: 12321 / 32768 is about
// 0.376. A float factor and its Fixed partner must change together, or the two sample formats play
// at different levels.
constexpr LONG kFrontUpmixedFixed = 12321;
constexpr float kSurroundUnderMx2x = 0.30016902f;
constexpr LONG kSurroundUnderMx2xFixed = 9836;
constexpr float kOtherUnderMx2x = kMinus3Db;
constexpr LONG kOtherUnderMx2xFixed = 23197;
constexpr float kSurroundToOutput = kMatrixSurroundWeight;
constexpr LONG kSurroundToOutputFixed = 13894;

}  // namespace

CSourceSplitter::CSourceSplitter(DspParameterBlock* parameters, IUnknown* outer)
    : CDspUnknown(outer), m_parameters(parameters) {}

CSourceSplitter::~CSourceSplitter() {
    // The slot is emptied before the Release, so a call back into the splitter during it finds no
    // voice there. The references come from the QueryInterface in SetSink.
    for (IDspVolumeControl*& voice : m_voices) {
        IDspVolumeControl* held = voice;
        voice = nullptr;
        if (held != nullptr)
            held->Release();
    }
    DspFree(m_areas);
}

ULONG CSourceSplitter::Init(IDspBufferDataSource* source, ULONG rate, ULONG channels, ULONG bits,
                            ULONG speakerConfig) {
    const ULONG bytes = bits / 8;
    // A non-null m_areas means an earlier Init got its memory, so a further call returns 0 and
    // leaves the existing state alone.
    if (source == nullptr || m_parameters == nullptr || (bytes != 2 && bytes != 4) || rate == 0 ||
        rate > 192000 || channels < 2 || channels > 8 || m_areas != nullptr) {
        return 0;
    }
    m_source = source;
    m_channels = channels;
    m_bytesPerSample = bytes;
    // At 48000 Hz the delay is 240 frames and the block 256; at 96000 Hz they are 480 and 512. At
    // 44100 Hz the delay is 220, the half frame being dropped, and the block stays 256.
    m_delay = rate * 5 / 1000;
    m_code = speakerConfig;
    m_block = rate <= 48000 ? 256 : rate * 256 / 48000;
    const SIZE_T size = (SIZE_T{channels} * (m_delay + m_block) + m_block) * bytes;
    m_areas = static_cast<PUCHAR>(DspAlloc(size));
    if (m_areas == nullptr)
        return 0;
    // The history has to start as silence, because the first delayed output is taken from it
    // before any block has moved through.
    std::memset(m_areas, 0, size);
    // Work channels past the engine's count (a source wider than the engine) land in the spare.
    PUCHAR spare = m_areas + SIZE_T{channels} * (m_delay + m_block) * bytes;
    for (ULONG c = 0; c < 8; ++c)
        m_table[c] = c < channels ? Block(c) : spare;
    // Registration comes last, when the areas and the table are ready for a read.
    return NT_SUCCESS(source->SetSink(Control())) ? 1 : 0;
}

PUCHAR CSourceSplitter::Area(ULONG channel) const {
    return m_areas + SIZE_T{channel} * (m_delay + m_block) * m_bytesPerSample;
}

HRESULT CSourceSplitter::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (out == nullptr)
        return E_POINTER;
    // IUnknown is answered with the control interface, the same pointer Init gives the source, so
    // that identity comparisons hold.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IDspSoundBuffer)) {
        *out = Control();
    } else if (IsEqualGUID(iid, IID_IDspBufferDataSource)) {
        *out = DataSource();
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    NonDelegatingAddRef();
    return S_OK;
}

void CSourceSplitter::Scale(PUCHAR samples, ULONG count, float factor, LONG fixed) const {
    if (m_bytesPerSample == 4) {
        auto* x = reinterpret_cast<float*>(samples);
        for (ULONG i = 0; i < count; ++i)
            x[i] *= factor;
    } else {
        // 16-bit samples: fixed-point multiply with a half step added before the shift.
        auto* x = reinterpret_cast<SHORT*>(samples);
        // With fixed = 9836 a sample of 1000 becomes (9836000 + 16384) >> 15 = 300. The factors
        // used here are all below 1, so the result fits a SHORT without clamping.
        for (ULONG i = 0; i < count; ++i)
            x[i] = static_cast<SHORT>((x[i] * fixed + 16384) >> 15);
    }
}

NTSTATUS CSourceSplitter::ReadStereo(float* mono, float* left, float* right, ULONG frames) {
    if (m_areas == nullptr || mono == nullptr || left == nullptr || right == nullptr)
        return E_INVALIDARG;
    frames = std::min(frames, m_block);
    m_source->ReadData(m_table, frames);
    const ULONG code = m_code;
    const ULONG upmix = m_parameters->GetWord(DspParameterBlock::kUpmixMode);
    if ((upmix & 1) != 0 && (code == 1 || code == 4) && m_parameters->IsVirtualizerActive() == 0 &&
        m_parameters->IsMx2xActive() == 0 && m_parameters->IsNexaActive() == 0 &&
        m_parameters->GetWord(DspParameterBlock::kEnvironmentOn) == 0) {
        // Scaling in place is harmless to the other voice: ReadData clears channels 0 and 1 and
        // does not read these two blocks.
        Scale(Block(0), frames, kFrontUpmixed, kFrontUpmixedFixed);
        Scale(Block(1), frames, kFrontUpmixed, kFrontUpmixedFixed);
    }
    const SIZE_T bytes = SIZE_T{frames} * m_bytesPerSample;
    std::memcpy(left, Block(0), bytes);
    std::memcpy(right, Block(1), bytes);
    std::memset(mono, 0, bytes);
    return 0;
}

NTSTATUS CSourceSplitter::ReadData(PVOID channels, ULONG frames) {
    if (m_areas == nullptr || channels == nullptr)
        return E_INVALIDARG;
    frames = std::min(frames, m_block);
    PVOID const* out = static_cast<PVOID const*>(channels);
    const SIZE_T bytes = SIZE_T{frames} * m_bytesPerSample;
    // The front pair is heard through the stereo voice; silence here keeps it from being played
    // twice.
    std::memset(out[0], 0, bytes);
    std::memset(out[1], 0, bytes);
    const bool upmixed = (m_parameters->GetWord(DspParameterBlock::kUpmixMode) & 1) != 0;
    if (m_parameters->IsMx2xActive() != 0 && m_code != 7) {
        // The decoder delays its front pair; the other channels wait as long, from the history.
        const SIZE_T history = SIZE_T{m_delay} * m_bytesPerSample;
        for (ULONG c = 2; c < m_channels; ++c) {
            PUCHAR area = Area(c);
            if ((c == 2 || c == 3) && upmixed)
                Scale(area, frames, kSurroundUnderMx2x, kSurroundUnderMx2xFixed);
            else
                Scale(area, frames, kOtherUnderMx2x, kOtherUnderMx2xFixed);
            // Output starts at the oldest history frame. With a delay of 240 and 256 frames, it is
            // the 240 held frames and the first 16 of the new block.
            std::memcpy(out[c], area, bytes);
            // The last delay frames of history plus block become the next history. Ranges overlap
            // when frames is smaller than the delay, hence memmove. The scaled frames are the ones
            // dropped, so no sample is scaled twice.
            std::memmove(area, area + bytes, history);
        }
        return 0;
    }
    if (m_parameters->IsUpmixToOutputActive() != 0) {
        for (ULONG c = 2; c < 4 && c < m_channels; ++c) {
            Scale(Block(c), frames, kSurroundToOutput, kSurroundToOutputFixed);
        }
    }
    for (ULONG c = 2; c < m_channels; ++c)
        std::memcpy(out[c], Block(c), bytes);
    return 0;
}

NTSTATUS CSourceSplitter::SetSink(IUnknown* sink) {
    if (sink == nullptr) {
        // Slot 1 fills only when slot 0 is taken and is emptied first, so a lone voice sits in
        // slot 0.
        DspReplaceReference(m_voices[1] != nullptr ? m_voices[1] : m_voices[0], nullptr);
        return 0;
    }
    if (m_voices[0] != nullptr && m_voices[1] != nullptr)
        return DSPERR_BADFORMAT;
    IDspVolumeControl* voice = nullptr;
    const HRESULT result =
        sink->QueryInterface(IID_IDspSoundBuffer, reinterpret_cast<PVOID*>(&voice));
    if (FAILED(result))
        return result;
    m_voices[m_voices[0] == nullptr ? 0 : 1] = voice;
    return 0;
}

NTSTATUS CSourceSplitter::Start() {
    // The voices' own results are dropped here and in the calls below.
    ForEachVoice([](IDspVolumeControl* v) { v->Start(); });
    return 0;
}

NTSTATUS CSourceSplitter::Stop() {
    ForEachVoice([](IDspVolumeControl* v) { v->Stop(); });
    return 0;
}

NTSTATUS CSourceSplitter::SetParameterPair(const ULONG* pair) {
    if (pair == nullptr)
        return E_POINTER;
    ForEachVoice([pair](IDspVolumeControl* v) { v->SetParameterPair(pair); });
    return 0;
}

NTSTATUS CSourceSplitter::SetChannelVolume(LONG channel, ULONG volume) {
    ForEachVoice([=](IDspVolumeControl* v) { v->SetChannelVolume(channel, volume); });
    return 0;
}
