#include "driver/engine/blocks/block_processor.h"

#include <algorithm>
#include <cstring>

#include "driver/engine/blocks/channel_mix.h"
#include "driver/engine/core/dsp_alloc.h"
#include "platform/dsp/float_vectors.h"

// The 256-bit vector helpers are always inlined into the function built for those vectors, so the
// warning about their passing convention does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

// Keeps the IIR states of the derived engines away from denormal numbers.
constexpr float kDenormalOffset = 1.0e-10f;

void CopyFloats(float* out, const float* in, LONG n) {
    if (out != in)
        std::memmove(out, in, sizeof(float) * static_cast<size_t>(n));
}

// V frames at a time in vector lanes, the same one addition per sample as one at a time; returns
// the frames done.
template <typename V>
[[gnu::always_inline]] inline LONG OffsetLanes(float* gathered, const float* source, float offset,
                                               LONG n) {
    constexpr LONG kWidth = sizeof(V) / sizeof(float);
    LONG i = 0;
    for (; i + kWidth <= n; i += kWidth)
        plat::vec::Store(gathered + i, plat::vec::Load<V>(source + i) + offset);
    return i;
}

__attribute__((target("avx"))) LONG OffsetEight(float* gathered, const float* source, float offset,
                                                LONG n) {
    return OffsetLanes<plat::vec::v8>(gathered, source, offset, n);
}

// Eight frames at a time where the processor has 256-bit vectors, then four, then one.
void GatherWithOffset(float* gathered, const float* source, float offset, LONG n) {
    const size_t width = plat::vec::FloatWidth();
    LONG i = width >= 8 ? OffsetEight(gathered, source, offset, n) : 0;
    if (width >= 4)
        i += OffsetLanes<plat::vec::v4>(gathered + i, source + i, offset, n - i);
    for (; i < n; ++i)
        gathered[i] = source[i] + offset;
}

}  // namespace

CBlockProcessor::~CBlockProcessor() {
    FreeBuffers();
}

void CBlockProcessor::Init(ULONG sampleRate, LONG nominalBlock, LONG inputChannels,
                           LONG outputChannels, float scale) {
    FreeBuffers();
    m_nominalBlock = nominalBlock;
    m_inputChannels = inputChannels;
    m_outputChannels = outputChannels;
    m_scale = scale;
    ClearRunState();
    m_splitMode = 0;
    m_highBandDelay = 0;
    m_latency = 0;
}

void CBlockProcessor::ClearRunState() {
    m_fill = 0;
    m_pending = 0;
    m_direction = 0;
    m_ratio = 1;
    m_splitActive = FALSE;
}

NTSTATUS CBlockProcessor::ValidateFormat() const {
    if (m_inputChannels < 1 || m_inputChannels > kMaxChannels)
        return STATUS_INVALID_PARAMETER;
    // Processing buffers exist per input channel, so there can be no more outputs than inputs.
    if (m_outputChannels < 1 || m_outputChannels > m_inputChannels)
        return STATUS_INVALID_PARAMETER;
    if (m_streamRate == 0 || m_processingRate == 0 || m_processingBlock < 1)
        return STATUS_INVALID_PARAMETER;
    if (m_direction == 0)
        return STATUS_SUCCESS;
    if (m_ratio > RateConverter::kMaxRatio)
        return STATUS_INVALID_PARAMETER;
    // Every zero-phase pass takes at most one buffer of frames.
    if (m_streamBlock < 1 || m_streamBlock > ZeroPhaseFilter::kCapacity)
        return STATUS_INVALID_PARAMETER;
    if (m_processingBlock > ZeroPhaseFilter::kCapacity)
        return STATUS_INVALID_PARAMETER;
    // Interpolating the stream block must fill the whole processing block.
    if (m_direction < 0 && m_processingBlock % m_ratio != 0)
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

NTSTATUS CBlockProcessor::SetFormat() {
    FreeBuffers();
    ClearRunState();
    DeriveRateRatio(m_streamRate, m_processingRate, &m_direction, &m_ratio);
    m_streamBlock = m_direction == 0  ? m_processingBlock
                    : m_direction > 0 ? m_ratio * m_processingBlock
                                      : m_processingBlock / m_ratio;
    NTSTATUS status = ValidateFormat();
    if (!NT_SUCCESS(status))
        return status;
    // The high band above the processing band is only kept when decimating by a true ratio:
    // at ratio 1 there is no band above the processing rate's Nyquist frequency to keep.
    m_splitActive = m_splitMode != 0 && m_direction == 1 && m_ratio >= 2;
    m_highBandDelay = m_direction != 0 ? RateConverter::kLookAhead + m_latency * m_ratio : 0;
    status = AllocateChannels();
    if (!NT_SUCCESS(status)) {
        FreeBuffers();
        return status;
    }
    m_ready = TRUE;
    return STATUS_SUCCESS;
}

NTSTATUS CBlockProcessor::AllocateChannels() {
    // At equal rates a processing block is a stream block: the engine works in the stream
    // buffers themselves instead of copies of them. The gathered input is only read by the
    // block step, and the previous block's output has been handed back in full before the
    // block step writes the next one.
    const bool sameBlock = m_direction == 0;
    for (LONG k = 0; k < m_outputChannels; ++k) {
        m_streamOutputs[k] = DspAllocZeroed<float>(m_streamBlock);
        if (m_streamOutputs[k] == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (LONG c = 0; c < m_inputChannels; ++c) {
        m_streamInputs[c] = DspAllocZeroed<float>(m_streamBlock);
        m_processingInputs[c] =
            sameBlock ? m_streamInputs[c] : DspAllocZeroed<float>(m_processingBlock);
        m_processingOutputs[c] = sameBlock && c < m_outputChannels
                                     ? m_streamOutputs[c]
                                     : DspAllocZeroed<float>(m_processingBlock);
        if (m_streamInputs[c] == nullptr || m_processingInputs[c] == nullptr ||
            m_processingOutputs[c] == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        if (m_splitActive) {
            m_highBands[c] = DspAllocZeroed<float>(m_streamBlock);
            if (m_highBands[c] == nullptr)
                return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    for (LONG g = 0; g * kChannelLanes < m_inputChannels; ++g) {
        if (m_direction != 0) {
            m_rateConverters[g] = NewInEngineBlock<RateConverterLanes>();
            if (m_rateConverters[g] == nullptr)
                return STATUS_INSUFFICIENT_RESOURCES;
            NTSTATUS status = m_rateConverters[g]->Init(m_streamRate, m_processingRate);
            if (!NT_SUCCESS(status))
                return status;
        }
        if (m_splitActive) {
            const ButterworthRow* row = GetButterworthRow(m_ratio - 2);
            m_splitFilters[g] = NewInEngineBlock<ZeroPhaseFilterLanes>();
            if (m_splitFilters[g] == nullptr)
                return STATUS_INSUFFICIENT_RESOURCES;
            NTSTATUS status =
                m_splitFilters[g]->Init(RateConverter::kLookAhead, row->highPass, row->denominator);
            if (!NT_SUCCESS(status))
                return status;
        }
    }
    if (m_splitActive) {
        m_splitLanes = static_cast<ChannelLanes*>(
            DspAlloc(sizeof(ChannelLanes) * static_cast<size_t>(ZeroPhaseFilterLanes::kCapacity)));
        if (m_splitLanes == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
    }
    return CreateHighBandDelayLines();
}

NTSTATUS CBlockProcessor::CreateHighBandDelayLines() {
    if (!m_splitActive)
        return STATUS_SUCCESS;
    for (LONG c = 0; c < m_inputChannels; ++c) {
        if (m_highBandDelays[c] == nullptr)
            m_highBandDelays[c] = NewInEngineBlock<SampleHistory>();
        if (m_highBandDelays[c] == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        m_highBandDelays[c]->Init(m_highBandDelay, m_streamBlock);
        if (!m_highBandDelays[c]->IsValid())
            return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

LONG CBlockProcessor::ProcessBlocks(float* const* outputs, LONG outputCount, float* const* inputs,
                                    LONG inputCount, LONG frames) {
    if (frames <= 0 || outputs == nullptr || inputs == nullptr)
        return 0;
    const LONG ins = std::min(inputCount, m_inputChannels);
    const LONG outs = std::min(outputCount, m_outputChannels);
    if (!m_ready || ins < 1) {
        PassThrough(outputs, outputCount, inputs, inputCount, frames);
        return 0;
    }

    const float offset = m_scale * kDenormalOffset;
    float* inputCursors[kMaxChannels];
    float* outputCursors[kMaxChannels];
    for (LONG c = 0; c < ins; ++c)
        inputCursors[c] = inputs[c];
    for (LONG k = 0; k < outs; ++k)
        outputCursors[k] = outputs[k];

    LONG left = frames;
    LONG chunk = std::min(m_streamBlock - m_pending, left);
    while (chunk > 0) {
        for (LONG c = 0; c < ins; ++c) {
            GatherWithOffset(m_streamInputs[c] + m_fill, inputCursors[c], offset, chunk);
            inputCursors[c] += chunk;
        }
        for (LONG k = 0; k < outs; ++k) {
            std::memcpy(outputCursors[k], m_streamOutputs[k] + m_fill,
                        sizeof(float) * static_cast<size_t>(chunk));
            outputCursors[k] += chunk;
        }
        m_fill += chunk;
        left -= chunk;
        if (m_fill == m_streamBlock) {
            ConvertInputs();
            ProcessBlock(m_processingOutputs, outs, m_processingInputs, ins, m_processingBlock);
            ConvertOutputs();
            m_fill = 0;
        }
        chunk = std::min(m_streamBlock, left);
    }
    // Counted in 64 bits: pending plus a caller's frame count can pass 2^31.
    const LONGLONG total = static_cast<LONGLONG>(m_pending) + frames;
    m_pending = static_cast<LONG>(total % m_streamBlock);
    return static_cast<LONG>(total / m_streamBlock);
}

void CBlockProcessor::ConvertInputs() {
    // At equal rates the engine reads the stream buffers themselves.
    if (m_direction == 0)
        return;
    const LONG n = m_streamBlock;
    for (LONG first = 0, g = 0; first < m_inputChannels; first += kChannelLanes, ++g) {
        const LONG count = std::min(kChannelLanes, m_inputChannels - first);
        if (m_direction < 0) {
            m_rateConverters[g]->Interpolate(m_processingInputs + first, m_streamInputs + first,
                                             count, n);
        } else {
            m_rateConverters[g]->Decimate(m_processingInputs + first, m_streamInputs + first, count,
                                          n);
            if (m_splitActive) {
                GatherLanes(m_splitLanes, m_streamInputs + first, count, n);
                m_splitFilters[g]->Process(m_splitLanes, m_splitLanes, n);
                ScatterLanes(m_highBands + first, count, m_splitLanes, n);
            }
        }
    }
}

void CBlockProcessor::ConvertOutputs() {
    // At equal rates the engine wrote the stream buffers themselves.
    if (m_direction == 0)
        return;
    const LONG n = m_streamBlock;
    for (LONG first = 0, g = 0; first < m_outputChannels; first += kChannelLanes, ++g) {
        const LONG count = std::min(kChannelLanes, m_outputChannels - first);
        if (m_direction < 0) {
            m_rateConverters[g]->Decimate(m_streamOutputs + first, m_processingOutputs + first,
                                          count, m_processingBlock);
        } else {
            m_rateConverters[g]->Interpolate(m_streamOutputs + first, m_processingOutputs + first,
                                             count, m_processingBlock);
        }
    }
    if (!m_splitActive)
        return;
    for (LONG k = 0; k < m_outputChannels; ++k) {
        // The high band passed one look-ahead; the delay lines it up with the low band.
        m_highBandDelays[k]->Push(m_highBands[k], n);
        AddBuffers(m_streamOutputs[k], m_highBandDelays[k]->Data(), m_streamOutputs[k], n);
    }
}

void CBlockProcessor::PassThrough(float* const* outputs, LONG outputCount, float* const* inputs,
                                  LONG inputCount, LONG frames) {
    for (LONG k = 0; k < outputCount && k < inputCount && k < kMaxChannels; ++k) {
        if (outputs[k] != nullptr && inputs[k] != nullptr)
            CopyFloats(outputs[k], inputs[k], frames);
    }
}

void CBlockProcessor::Reset() {
    for (LONG c = 0; c < kMaxChannels; ++c) {
        if (m_streamInputs[c] != nullptr)
            std::memset(m_streamInputs[c], 0, sizeof(float) * static_cast<size_t>(m_streamBlock));
        if (m_streamOutputs[c] != nullptr)
            std::memset(m_streamOutputs[c], 0, sizeof(float) * static_cast<size_t>(m_streamBlock));
        if (m_highBandDelays[c] != nullptr)
            m_highBandDelays[c]->Clear();
    }
    for (LONG g = 0; g < kGroups; ++g) {
        if (m_rateConverters[g] != nullptr)
            m_rateConverters[g]->Clear();
        if (m_splitFilters[g] != nullptr)
            m_splitFilters[g]->Clear();
    }
    m_fill = 0;
    m_pending = 0;
}

void CBlockProcessor::SetLatency(LONG latency) {
    if (latency == m_latency || latency < 0)
        return;
    m_latency = latency;
    if (!m_splitActive || m_direction == 0)
        return;
    m_highBandDelay = RateConverter::kLookAhead + m_latency * m_ratio;
    if (!NT_SUCCESS(CreateHighBandDelayLines())) {
        // A high band that cannot be delayed would come out misaligned with the low band.
        FreeBuffers();
    }
}

void CBlockProcessor::FreeBuffers() {
    m_ready = FALSE;
    for (LONG c = 0; c < kMaxChannels; ++c) {
        // Processing buffers that are the stream buffers themselves are freed once, as those.
        if (m_processingInputs[c] == m_streamInputs[c])
            m_processingInputs[c] = nullptr;
        if (m_processingOutputs[c] == m_streamOutputs[c])
            m_processingOutputs[c] = nullptr;
        DspFreeAndClear(m_streamInputs[c]);
        DspFreeAndClear(m_streamOutputs[c]);
        DspFreeAndClear(m_processingInputs[c]);
        DspFreeAndClear(m_processingOutputs[c]);
        DspFreeAndClear(m_highBands[c]);
        DeleteInEngineBlock(m_highBandDelays[c]);
    }
    for (LONG g = 0; g < kGroups; ++g) {
        DeleteInEngineBlock(m_splitFilters[g]);
        DeleteInEngineBlock(m_rateConverters[g]);
    }
    DspFreeAndClear(m_splitLanes);
}
