#include "driver/engine/graph/render_mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/engine/dsp_alloc.h"
#include "driver/engine/graph/connection_module.h"
#include "driver/engine/graph/mix_bus.h"
#include "driver/engine/parameter_block.h"
#include "driver/engine/wdm_driver_context.h"

namespace {

struct Layout {
    ULONG code;
    ULONG kept;
    ULONG outputs;
    ULONG bassLayout;
    ULONG lfe;
};
constexpr Layout kLayouts[] = {
    {1, 1, 2, 2, 0},  {2, 4, 2, 2, 0},  {3, 3, 4, 4, 0},   {4, 4, 2, 2, 0},   {5, 5, 4, 4, 0},
    {6, 6, 6, 5, 1},  {7, 7, 8, 7, 1},  {19, 19, 6, 4, 1}, {20, 20, 6, 2, 1},
};

// Half-band interpolator: h[k] weighs the pair of inputs k and 35 - k positions behind.
constexpr float kInterpolator[18] = {
    -6.45986029e-06f, 4.39219912e-05f, -0.000144555204f, 0.000363999192f, -0.000784948352f, 0.00152267446f,
    -0.00273014139f,  0.00460334076f,  -0.00738883438f,  0.0113980426f,   -0.0170379393f,   0.0248792991f,
    -0.0358130336f,   0.0514326319f,   -0.0750921518f,   0.115522794f,    -0.204926863f,    0.634159148f};

void PutLe(PUCHAR p, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<UCHAR>(value >> (8 * i));
}

}  // namespace

CRenderMixer::CRenderMixer() : CDspUnknown(nullptr) {}

CRenderMixer::~CRenderMixer() {
    if (m_consumer != nullptr) {
        IDspNodeControl* consumer = m_consumer;
        m_consumer = nullptr;
        consumer->Release();
    }
    if (m_highRateMerge != nullptr) {
        CConnectionModule* merge = m_highRateMerge;
        m_highRateMerge = nullptr;
        merge->NonDelegatingRelease();
    }
    if (m_workBlock != nullptr) DspFree(m_workBlock);
}

void CRenderMixer::DestroyUnconnected() {
    NonDelegatingAddRef();
    NonDelegatingRelease();
}

HRESULT CRenderMixer::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (out == nullptr) return E_POINTER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IDspNodeControl)) {
        *out = static_cast<IDspNodeControl*>(this);
    } else if (IsEqualGUID(iid, IID_IDspNode)) {
        *out = static_cast<IDspNode*>(this);
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    NonDelegatingAddRef();
    return S_OK;
}

HRESULT CRenderMixer::Init(CWdmDriverContext* engine, CMixBus* mainBus, ULONG code, ULONG internalRate,
                           ULONG outputRate, ULONG inputChannels) {
    m_engine = engine;
    m_parameters = engine->GetParameterBlock();
    m_internalRate = internalRate;
    m_outputRate = outputRate;
    m_inputChannels = std::min(inputChannels, 8u);
    m_3dOn = m_parameters->Take3DEnable(DspParameterBlock::kConsumerRenderMixer);
    const Layout* layout = nullptr;
    for (const Layout& l : kLayouts) {
        if (l.code == code) layout = &l;
    }
    if (layout == nullptr) return E_INVALIDARG;
    m_code = layout->kept;
    m_outputChannels = layout->outputs;
    m_bassLayout = layout->bassLayout;
    m_hasLfe = layout->lfe;

    if ((outputRate == 96000 && internalRate == 48000) || (outputRate == 88200 && internalRate == 44100)) {
        m_conversion = kTwice;
    } else if ((outputRate == 192000 && internalRate == 48000) || (outputRate == 176400 && internalRate == 44100) ||
               outputRate == 8000) {
        // The 4x interpolator and 6:1 decimator stages are not part of this mixer yet.
        return STATUS_NOT_IMPLEMENTED;
    } else {
        m_conversion = kCopy;
    }

    // Eight working channels whatever the counts, so every down-mix finds its inputs.
    const SIZE_T floats = 8 * (kHistory + kBlock) + 8 * kOutputCapacity + 2 * kOutputCapacity + 8 * kOutputCapacity;
    m_workBlock = static_cast<float*>(DspAlloc(floats * sizeof(float)));
    if (m_workBlock == nullptr) return E_OUTOFMEMORY;
    std::memset(m_workBlock, 0, floats * sizeof(float));
    float* p = m_workBlock;
    for (auto& channel : m_working) {
        channel = p + kHistory;
        p += kHistory + kBlock;
    }
    for (auto& channel : m_output) {
        channel = p;
        p += kOutputCapacity;
    }
    for (auto& channel : m_inputScratch) {
        channel = p;
        p += kOutputCapacity;
    }
    for (auto& channel : m_dry) {
        channel = p;
        p += kOutputCapacity;
    }

    SetChannelMap(engine->GetChannelMap());
    m_source = mainBus;
    mainBus->ConnectOutput(static_cast<IDspNodeControl*>(this));
    m_parameters->SetMark(DspParameterBlock::kChannelLevelMark, DspParameterBlock::kConsumerRenderMixer);
    m_mixerOption = engine->GetMixerOption();
    m_sampleFormat = m_parameters->GetWord(DspParameterBlock::kOutputSampleFormat);
    return 0;
}

HRESULT CRenderMixer::ConnectHighRateBus(CMixBus* highRateBus) {
    if (m_highRateMerge != nullptr) return 0;
    return CConnectionModule::ConnectMixer(&m_highRateMerge, highRateBus);
}

NTSTATUS CRenderMixer::ConnectOutput(IDspNodeControl* consumer) {
    if (consumer != nullptr) consumer->AddRef();
    IDspNodeControl* previous = m_consumer;
    m_consumer = consumer;
    if (previous != nullptr) previous->Release();
    return 0;
}

NTSTATUS CRenderMixer::Start() { return m_consumer != nullptr ? m_consumer->Start() : STATUS_UNSUCCESSFUL; }

NTSTATUS CRenderMixer::Stop() { return m_consumer != nullptr ? m_consumer->Stop() : STATUS_UNSUCCESSFUL; }

NTSTATUS CRenderMixer::Service() {
    if (m_consumer != nullptr) m_consumer->Service();
    return 0;
}

NTSTATUS CRenderMixer::GetPosition(PULONG position) {
    return m_consumer != nullptr ? m_consumer->GetPosition(position) : STATUS_UNSUCCESSFUL;
}

NTSTATUS CRenderMixer::SetPosition(ULONG position) {
    return m_consumer != nullptr ? m_consumer->SetPosition(position) : STATUS_UNSUCCESSFUL;
}

NTSTATUS CRenderMixer::IsSpaceAvailable(ULONG frames) {
    return m_consumer != nullptr ? m_consumer->IsSpaceAvailable(frames) : 0;
}

NTSTATUS CRenderMixer::Read(PUCHAR ring, ULONG ringSize, PULONG writeOffset) {
    const NTSTATUS read =
        m_inputChannels == 6 ? m_source->Read6(m_working, kBlock) : m_source->Read8(m_working, kBlock);
    if (read != 0) return read;
    if (m_parameters->TestMark(DspParameterBlock::k3DMark, DspParameterBlock::kConsumerRenderMixer) != 0) {
        m_3dOn = m_parameters->Take3DEnable(DspParameterBlock::kConsumerRenderMixer);
    }
    if (m_parameters->GetWord(DspParameterBlock::kLfeMute) != 0 && m_outputChannels > 4) {
        std::fill(m_working[5], m_working[5] + kBlock, 0.0f);
    }
    const ULONG frames = ConvertRate();
    if (m_highRateMerge != nullptr) {
        ULONG filled = 1;
        m_highRateMerge->ProcessIfActive(DspBufferTriple{m_output[0], m_output[1], &filled}, frames, 0);
    }
    WriteBlock(ring, ringSize, writeOffset, frames);
    return 0;
}

ULONG CRenderMixer::ConvertRate() {
    if (m_conversion == kTwice) {
        Interpolate2x();
        return 2 * kBlock;
    }
    for (ULONG c = 0; c < m_outputChannels; ++c) std::memcpy(m_output[c], m_working[c], kBlock * sizeof(float));
    return kBlock;
}

void CRenderMixer::Interpolate2x() {
    for (ULONG c = 0; c < m_outputChannels; ++c) {
        float* x = m_working[c];
        float* out = m_output[c];
        for (LONG i = 0; i < static_cast<LONG>(kBlock); ++i) {
            float sum = 0.0f;
            for (LONG k = 0; k < 18; ++k) sum += kInterpolator[k] * (x[i - 35 + k] + x[i - k]);
            out[2 * i] = sum;
            out[2 * i + 1] = x[i - 17];
        }
        std::memcpy(x - kHistory, x + kBlock - kHistory, kHistory * sizeof(float));
    }
}

void CRenderMixer::WriteBlock(PUCHAR ring, ULONG ringSize, PULONG writeOffset, ULONG frames) {
    const ULONG bytesPerFrame = GetBytesPerFrame();
    ULONG offset = *writeOffset;
    if (ring == nullptr || ringSize < bytesPerFrame || offset >= ringSize) return;
    // Never more than the ring holds, whatever the block.
    frames = std::min(frames, ringSize / bytesPerFrame);
    const ULONG total = frames * bytesPerFrame;
    ULONG first = frames;
    ULONG second = 0;
    if (total > ringSize - offset) {
        first = (ringSize - offset) / bytesPerFrame;
        second = (total - (ringSize - offset)) / bytesPerFrame;
    }
    if (first > 0) WriteFrames(0, first, ring + offset);
    if (second > 0) WriteFrames(first, second, ring);
    *writeOffset = (offset + total) % ringSize;
}

namespace {

// One sample in each output format, as the device takes it.
struct Pcm16 {
    static constexpr ULONG kBytes = 2;
    static void Put(PUCHAR p, float x) {
        int32_t v;
        if (x >= 32767.0f) v = 32767;
        else if (x <= -32768.0f) v = -32768;
        else v = static_cast<int32_t>(x >= 0.0f ? x + 0.5f : x - 0.5f);
        PutLe(p, static_cast<uint32_t>(v), 2);
    }
};

int32_t To24(float x) {
    const float y = x * 256.0f;
    if (y >= 8388607.0f) return 8388607;
    if (y <= -8388608.0f) return -8388608;
    return static_cast<int32_t>(y);
}

struct Pcm24 {
    static constexpr ULONG kBytes = 3;
    static void Put(PUCHAR p, float x) { PutLe(p, static_cast<uint32_t>(To24(x)), 3); }
};

struct Pcm24In32High {
    static constexpr ULONG kBytes = 4;
    static void Put(PUCHAR p, float x) { PutLe(p, static_cast<uint32_t>(To24(x)) << 8, 4); }
};

struct Pcm24In32Low {
    static constexpr ULONG kBytes = 4;
    static void Put(PUCHAR p, float x) { PutLe(p, static_cast<uint32_t>(To24(x)), 4); }
};

struct Float32 {
    static constexpr ULONG kBytes = 4;
    static void Put(PUCHAR p, float x) {
        float v;
        if (x >= 32768.0f) v = 1.0f;
        else if (x <= -32768.0f) v = -1.0f;
        else v = x * 3.0517578e-05f;
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        PutLe(p, bits, 4);
    }
};

struct Unwritten {
    static constexpr ULONG kBytes = 4;
    static void Put(PUCHAR p, float) { PutLe(p, 0, 4); }
};

template <typename Format>
void WriteInterleaved(const float* const* sources, ULONG channels, ULONG first, ULONG count, PUCHAR p) {
    for (ULONG f = first; f < first + count; ++f) {
        for (ULONG k = 0; k < channels; ++k, p += Format::kBytes) Format::Put(p, sources[k][f]);
    }
}

}  // namespace

void CRenderMixer::WriteFrames(ULONG first, ULONG count, PUCHAR destination) const {
    const float* sources[8];
    for (ULONG k = 0; k < m_outputChannels; ++k) sources[k] = m_output[m_outputMap[k]];
    switch (m_sampleFormat) {
        case 0: WriteInterleaved<Pcm16>(sources, m_outputChannels, first, count, destination); break;
        case 1: WriteInterleaved<Pcm24>(sources, m_outputChannels, first, count, destination); break;
        case 2: WriteInterleaved<Pcm24In32High>(sources, m_outputChannels, first, count, destination); break;
        case 3: WriteInterleaved<Pcm24In32Low>(sources, m_outputChannels, first, count, destination); break;
        case 5: WriteInterleaved<Float32>(sources, m_outputChannels, first, count, destination); break;
        default: WriteInterleaved<Unwritten>(sources, m_outputChannels, first, count, destination); break;
    }
}

void CRenderMixer::SetChannelMap(const ULONG* map) {
    const ULONG entries = std::min(std::max(m_outputChannels, m_inputChannels), 8u);
    for (ULONG i = 0; i < entries; ++i) m_channelMap[i] = map[i];
    auto suits = [this](ULONG value) {
        switch (m_outputChannels) {
            case 2: return value <= 1;
            case 4: return value < 4;
            case 6: return value != 6 && value != 7;
            default: return true;
        }
    };
    if (m_outputChannels != 2 && m_outputChannels != 4 && m_outputChannels != 6) {
        std::memcpy(m_outputMap, m_channelMap, sizeof(m_outputMap));
        return;
    }
    ULONG next = 0;
    for (ULONG k = 0; k < m_outputChannels; ++k) {
        for (ULONG i = next; i < 8; ++i) {
            if (suits(m_channelMap[i])) {
                m_outputMap[k] = m_channelMap[i];
                next = i + 1;
                break;
            }
        }
    }
}

HRESULT CRenderMixer::GetPeakMeters(USHORT* meters, ULONG count) const {
    if (meters == nullptr || count != m_outputChannels) return E_INVALIDARG;
    USHORT peaks[8];
    std::memcpy(peaks, m_parameters->WordAddress(DspParameterBlock::kPeakMeters), sizeof(peaks));
    std::fill(meters, meters + count, USHORT{0});
    ULONG k = 0;
    auto put = [&](ULONG a, ULONG b) {
        meters[k++] = peaks[a];
        meters[k++] = peaks[b];
    };
    put(0, 1);
    if (m_outputChannels >= 6) put(4, 5);
    if (m_outputChannels >= 4) put(2, 3);
    if (m_outputChannels == 8) put(6, 7);
    return 0;
}
