#include "driver/effects/spatial/upmix_node.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "driver/effects/spatial/block_loops.h"
#include "driver/effects/spatial/mx2x_decoder.h"
#include "driver/effects/spatial/nexa_decoder.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/engine_context.h"
#include "driver/engine/core/speaker_layouts.h"

namespace {

enum Channel : ULONG { kFL = 0, kFR = 1, kSL = 2, kSR = 3, kC = 4, kLfe = 5, kBL = 6, kBR = 7 };
enum Pair : ULONG { kFrontPair = 0, kCentrePair = 1, kSurroundPair = 2, kBackPair = 3 };
// First channel of each pair, in pair order.
constexpr ULONG kPairChannel[4] = {kFL, kC, kSL, kBL};

constexpr float kDenormalGuard = 1e-12f;
// Make-up gains for the wide down-mix of the render mixer, which lowers these channels.
constexpr float kWideSurroundMakeUp = 1.0f / kMatrixSurroundWeight;
constexpr float kWideFrontMakeUp = 1.0f / kMatrixFrontWeight;
constexpr float kBasicSurround = static_cast<float>(kSurroundCopyLevel);
constexpr ULONG kMaxBalance = 14;
constexpr ULONG kMaxCentre = 7;

}  // namespace

CUpmixNode::CUpmixNode() : CDspUnknown(nullptr) {}

CUpmixNode::~CUpmixNode() {
    DestroyMx2x();
    DestroyNexa();
    DspReplaceReference(m_consumer, nullptr);
    DspFreeAndClear(m_bufferBlock);
}

HRESULT CUpmixNode::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (out == nullptr)
        return E_POINTER;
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

HRESULT CUpmixNode::Init(CEngineContext* engine, IUnknown* source, ULONG speakerCode, ULONG rate,
                         ULONG channelCount, ULONG sourceKind) {
    if (engine == nullptr || engine->GetParameterBlock() == nullptr || source == nullptr ||
        rate == 0 || channelCount < 2 || channelCount > kChannels ||
        sourceKind > kMultichannelSource || m_bufferBlock != nullptr) {
        return E_INVALIDARG;
    }
    m_engine = engine;
    m_parameters = engine->GetParameterBlock();
    m_speakerCode = speakerCode;
    m_rate = rate;
    m_channelCount = channelCount;
    m_sourceKind = sourceKind;
    m_vectorFlag = engine->GetVectorFlag();
    m_block = rate > 48000 ? kBaseBlock * (rate / 48000) : kBaseBlock;
    m_consumerBit = sourceKind == kMultichannelSource
                        ? DspParameterBlock::kConsumerMultichannelUpmix
                        : DspParameterBlock::kConsumerStereoUpmix;
    m_parameters->TakeEnvironment(m_environment, m_consumerBit);
    ComputeBasicGains();

    IDspNode* node = nullptr;
    const HRESULT query = source->QueryInterface(IID_IDspNode, reinterpret_cast<PVOID*>(&node));
    if (FAILED(query) || node == nullptr) {
        m_source = nullptr;
        return FAILED(query) ? query : E_NOINTERFACE;
    }
    node->Release();

    // The 7.1 multichannel path delays every channel by 5 ms (a whole number of four-frame
    // groups), the decoder's look-ahead, so that the derived backs stay in step.
    m_delay = 0;
    if (sourceKind == kMultichannelSource && speakerCode == SpeakerCode::k71) {
        m_delay = (rate * 5 / 1000 + 3) & ~3u;
    }
    const ULONG line = m_delay + m_block;
    m_bufferBlock = static_cast<float*>(DspAlloc((line * kChannels + 15) * sizeof(float)));
    if (m_bufferBlock == nullptr)
        return E_OUTOFMEMORY;
    std::memset(m_bufferBlock, 0, (line * kChannels + 15) * sizeof(float));
    m_restSilent = false;
    const auto address = reinterpret_cast<uintptr_t>(m_bufferBlock);
    float* start = reinterpret_cast<float*>((address + 15) & ~uintptr_t{15});
    for (ULONG c = 0; c < kChannels; ++c) {
        m_lineStarts[c] = start + c * line;
        m_blockBuffers[c] = m_lineStarts[c] + m_delay;
    }

    // Connected only once the node can run: a source must never hold a node that failed.
    m_source = node;
    m_source->ConnectOutput(static_cast<IDspNodeControl*>(this));

    m_parameters->SetMark(DspParameterBlock::kMx2xMark, DspParameterBlock::kAllConsumers);
    m_parameters->SetMark(DspParameterBlock::kNexaMark, DspParameterBlock::kAllConsumers);
    m_parameters->SetMark(DspParameterBlock::kEnvironmentMark, DspParameterBlock::kAllConsumers);
    return 0;
}

void CUpmixNode::ComputeBasicGains() {
    // Out-of-range settings would take square roots of negative numbers.
    const double x = std::min(m_environment[1], kMaxBalance) / double{kMaxBalance};
    const double y =
        (double{kMaxCentre} - std::min(m_environment[2], kMaxCentre)) / double{kMaxCentre};
    const double g1 = std::sqrt(x);
    const double g2 = std::sqrt(1.0 - x);
    double front = g1 * std::sqrt(1.0 - y / 2.0);
    double centre = g1 * std::sqrt(y);
    double surround = g2 * kSurroundCopyLevel;
    // On a stereo output the render mixer folds the spread pair back: each front channel gets
    // its own copy, the centre at the fold weight and the surround and back copies whole. Those
    // copies add up, so a full-scale pair (the same sample on both sides at worst) would come
    // back several dB above full scale and clip. Only that excess is taken out, by one factor
    // for every channel, so the balance and centre settings keep their proportions.
    if (m_speakerCode == SpeakerCode::kStereo || m_speakerCode == SpeakerCode::kHeadphones) {
        const double folded = front + 2.0 * double{kCentreFold} * centre + 2.0 * surround;
        if (folded > 1.0) {
            front /= folded;
            centre /= folded;
            surround /= folded;
        }
    }
    m_basicGains[0] = static_cast<float>(front);
    m_basicGains[1] = static_cast<float>(centre);
    m_basicGains[2] = static_cast<float>(surround);
}

NTSTATUS CUpmixNode::ConnectOutput(IDspNodeControl* consumer) {
    DspReplaceReference(m_consumer, consumer);
    return 0;
}

NTSTATUS CUpmixNode::Start() {
    if (m_consumer == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    return m_consumer->Start();
}

NTSTATUS CUpmixNode::Stop() {
    if (m_consumer == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    return m_consumer->Stop();
}

void CUpmixNode::DestroyMx2x() {
    if (m_mx2x == nullptr)
        return;
    m_mx2x->Destroy();
    DspFree(m_mx2x);
    m_mx2x = nullptr;
}

void CUpmixNode::DestroyNexa() {
    DeleteInEngineBlock(m_nexa);
}

void CUpmixNode::PickUpParameters() {
    DspParameterBlock& p = *m_parameters;
    const ULONG bit = m_consumerBit;
    // Both nodes follow the environment switch: the multichannel node's back derivation is
    // part of the same setting.
    if (p.IsEnvironmentChanged(bit) != 0) {
        p.TakeEnvironment(m_environment, bit);
        ComputeBasicGains();
    }
    if (m_sourceKind == kMultichannelSource) {
        if (m_speakerCode == SpeakerCode::k71 && p.IsMx2xChanged(bit) != 0)
            TakeAndApplyMx2x();
        return;
    }
    if (p.IsMx2xChanged(bit) != 0)
        TakeAndApplyMx2x();
    if (p.IsNexaChanged(bit) != 0) {
        ULONG words[4];
        p.TakeNexa(words, bit);
        m_nexaRecord = {words[0], words[1], std::bit_cast<float>(words[2]), words[3]};
        ApplyNexa();
    }
}

void CUpmixNode::TakeAndApplyMx2x() {
    ULONG words[5];
    m_parameters->TakeMx2x(words, m_consumerBit);
    m_mx2xRecord = {words[0], words[1], words[2], words[3], words[4]};
    ApplyMx2x();
}

void CUpmixNode::ApplyMx2x() {
    const Mx2xParamRecord& r = m_mx2xRecord;
    if (r.enable == 0) {
        DestroyMx2x();
        return;
    }
    const bool multichannel = m_sourceKind == kMultichannelSource;
    if (m_mx2x == nullptr) {
        if (multichannel && m_speakerCode != SpeakerCode::k71)
            return;
        m_mx2x = NewInEngineBlock<CMx2xDecoder>(m_engine);
        if (m_mx2x == nullptr)
            return;
        const ULONG layout = multichannel ? 6 : m_engine->GetChannelCount() == 6 ? 7 : 9;
        if (m_mx2x->Init(layout, m_sourceKind, m_rate) == 0) {
            DestroyMx2x();
            return;
        }
    }
    m_mx2x->SetEnable(r.enable);
    m_mx2x->SetMode(r.mode);

    struct Settings {
        ULONG spread, shift, wrap;
        Mx2xVariant variant;
    };
    Settings s;
    if (r.mode == 2 && !multichannel) {
        s = {r.centreSpread, r.imageShift, r.wrap, {{0, 1, 1, 0}}};
    } else if (r.mode == 2) {
        s = {3, 3, 0, {{1, 0, 0, 0}}};
    } else if (r.mode == 3 && !multichannel) {
        s = {0, 3, 0, {{0, 0, 0, 1}}};
    } else if (r.mode == 3) {
        s = {0, 3, 0, {{1, 0, 0, 0}}};
    } else if (m_speakerCode == SpeakerCode::kStereo) {
        s = {0, 3, 0, {{1, 0, 1, 0}}};
    } else if (m_speakerCode == SpeakerCode::kHeadphones) {
        s = {0, 3, 0, {{1, 0, 0, 0}}};
    } else {
        return;  // the decoder keeps its previous settings and variant
    }
    m_mx2x->SetCentreSpread(s.spread);
    m_mx2x->SetImageShift(s.shift);
    m_mx2x->SetWrap(s.wrap);
    m_mx2x->SetVariant(s.variant);
}

void CUpmixNode::ApplyNexa() {
    const NexaParamRecord& r = m_nexaRecord;
    if (r.enable == 0) {
        DestroyNexa();
        return;
    }
    if (m_nexa == nullptr) {
        const ULONG channels = m_engine->GetChannelCount();
        if (channels != 6 && channels != 8)
            return;
        m_nexa = NewInEngineBlock<CNexaDecoder>(channels == 8 ? 7 : 5, m_rate);
        if (m_nexa == nullptr)
            return;
    }
    m_nexa->SetGain(r.gain);
    m_nexa->SetMode(r.mode);
    m_nexa->SetStep(r.step);
}

void CUpmixNode::Zero(ULONG channel) {
    std::fill(m_blockBuffers[channel], m_blockBuffers[channel] + m_block, 0.0f);
}

void CUpmixNode::Scale(ULONG channel, float gain, bool fromLineStart) {
    spatial::ScaleBlock(fromLineStart ? m_lineStarts[channel] : m_blockBuffers[channel], gain,
                        m_block);
}

void CUpmixNode::DenormalGuard() {
    for (ULONG c = 0; c < m_channelCount; ++c)
        m_blockBuffers[c][0] += kDenormalGuard;
}

bool CUpmixNode::PullStereo() {
    m_filled[kFrontPair] = 0;
    m_source->Process1({m_blockBuffers[kFL], m_blockBuffers[kFR], &m_filled[kFrontPair]}, m_block,
                       0);
    if (m_filled[kFrontPair] == 0) {
        // The source may have written the front pair; the channels behind it still hold the
        // last silent block (zeros and the guard, which is taken off to be added again) when
        // nothing was processed since.
        for (ULONG c = 0; c < m_channelCount; ++c) {
            if (c >= 2 && m_restSilent)
                m_blockBuffers[c][0] = 0.0f;
            else
                Zero(c);
        }
        m_restSilent = true;
        return false;
    }
    m_restSilent = false;
    return true;
}

bool CUpmixNode::PullMultichannel() {
    std::fill(std::begin(m_filled), std::end(m_filled), 0u);
    auto pair = [&](ULONG p) {
        const ULONG c = kPairChannel[p];
        return DspBufferTriple{m_blockBuffers[c], m_blockBuffers[c + 1], &m_filled[p]};
    };
    m_source->Process4(pair(kFrontPair), pair(kCentrePair), pair(kSurroundPair), pair(kBackPair),
                       m_block, 0);
    for (ULONG p = 0; p < 4; ++p) {
        if (m_filled[p] == 0) {
            Zero(kPairChannel[p]);
            Zero(kPairChannel[p] + 1);
        }
    }
    if (m_delayedOutput) {
        // The block that leaves now is the first block-length frames from the line starts.
        // Every one of them is lowered, whether or not this block filled the pair, so that the
        // part of an earlier block still in the line never leaves unlowered. The surround pair
        // is replaced by the decoder.
        for (ULONG c : {kFL, kFR, kC, kLfe, kBL, kBR})
            Scale(c, kMinus3Db, true);
    }
    // Only a block whose front pair came is processed; the other pairs pass as they came.
    return m_filled[kFrontPair] != 0;
}

bool CUpmixNode::WideSurroundMakeUp() const {
    const DspParameterBlock& p = *m_parameters;
    return (p.IsUpmixToOutputActive() != 0 || p.IsUpmixToStereoActive() != 0) &&
           p.GetWord(DspParameterBlock::kWideSurround) != 0;
}

void CUpmixNode::RunMx2x(const ULONG* inputChannels, float* const* outputs, ULONG fourChannel) {
    // The decoder takes at most 128 frames a call; longer blocks (internal rates above 48 kHz)
    // run in 128-frame pieces.
    for (ULONG offset = 0; offset < m_block; offset += kBaseBlock) {
        const float* input[4];
        for (ULONG i = 0; i < 4; ++i)
            input[i] = m_blockBuffers[inputChannels[i]] + offset;
        float* output[kChannels];
        for (ULONG c = 0; c < kChannels; ++c)
            output[c] = outputs[c] != nullptr ? outputs[c] + offset : nullptr;
        m_mx2x->Process(input, output, std::min(kBaseBlock, m_block - offset), fourChannel);
    }
}

void CUpmixNode::ProcessStereo() {
    DspParameterBlock& p = *m_parameters;
    const bool eight = m_channelCount == kChannels;
    if (m_mx2x != nullptr && p.IsMx2xActive() != 0) {
        static constexpr ULONG kInputs[4] = {kFL, kFR, kFL, kFR};
        float* outputs[kChannels];
        for (ULONG c = 0; c < kChannels; ++c)
            outputs[c] = c < 6 || eight ? m_blockBuffers[c] : nullptr;
        RunMx2x(kInputs, outputs, 0);
        if (m_speakerCode != SpeakerCode::k71) {
            Zero(kBL);
            Zero(kBR);
        }
        if (p.IsUpmixToOutputActive() != 0 && p.GetWord(DspParameterBlock::kWideSurround) != 0) {
            Scale(kSL, kWideSurroundMakeUp);
            Scale(kSR, kWideSurroundMakeUp);
        }
        DenormalGuard();
        return;
    }
    if (m_nexa != nullptr && p.IsNexaActive() != 0) {
        if (m_nexaRecord.enable != 0) {
            for (ULONG offset = 0; offset < m_block; offset += CNexaDecoder::kBlockFrames) {
                const float* inputs[2] = {m_blockBuffers[kFL] + offset,
                                          m_blockBuffers[kFR] + offset};
                float* outputs[kChannels];
                for (ULONG c = 0; c < kChannels; ++c) {
                    outputs[c] = c < 6 || eight ? m_blockBuffers[c] + offset : nullptr;
                }
                m_nexa->ProcessBlock(inputs, outputs);
            }
        }
        DenormalGuard();
        return;
    }
    if (m_environment[0] != 0) {
        const float front = m_basicGains[0], centre = m_basicGains[1], surround = m_basicGains[2];
        // Every channel has a block of its own, so the loop runs on whole vectors.
        float* __restrict fl = m_blockBuffers[kFL];
        float* __restrict fr = m_blockBuffers[kFR];
        float* __restrict sl = m_blockBuffers[kSL];
        float* __restrict sr = m_blockBuffers[kSR];
        float* __restrict c = m_blockBuffers[kC];
        float* __restrict bl = m_blockBuffers[kBL];
        float* __restrict br = m_blockBuffers[kBR];
        for (ULONG n = 0; n < m_block; ++n) {
            const float l = fl[n], r = fr[n];
            sl[n] = bl[n] = l * surround;
            sr[n] = br[n] = r * surround;
            c[n] = (l + r) * centre;
            fl[n] = l * front;
            fr[n] = r * front;
        }
        return;
    }
    for (ULONG c = 2; c < m_channelCount; ++c) {
        Zero(c);
        m_blockBuffers[c][0] = kDenormalGuard;
    }
    if ((p.GetWord(DspParameterBlock::kUpmixMode) & 1) != 0 &&
        (m_speakerCode == SpeakerCode::kStereo || m_speakerCode == SpeakerCode::kHeadphones) &&
        p.IsVirtualizerActive() == 0 && p.GetWord(DspParameterBlock::kWideSurround) != 0) {
        Scale(kFL, kWideFrontMakeUp);
        Scale(kFR, kWideFrontMakeUp);
    }
}

void CUpmixNode::ProcessMultichannel() {
    DspParameterBlock& p = *m_parameters;
    if (p.IsMx2xActive() != 0) {
        if (m_speakerCode == SpeakerCode::k71) {
            if (m_mx2x != nullptr) {
                // The surround pair is decoded into new surrounds and added backs, written at
                // the line starts where the delayed block leaves from.
                static constexpr ULONG kInputs[4] = {kSL, kSR, kBL, kBR};
                RunMx2x(kInputs, m_lineStarts, 1);
            }
        } else if (WideSurroundMakeUp()) {
            Scale(kSL, kWideSurroundMakeUp);
            Scale(kSR, kWideSurroundMakeUp);
        }
        return;
    }
    if (m_environment[0] != 0) {
        float* __restrict sl = m_blockBuffers[kSL];
        float* __restrict sr = m_blockBuffers[kSR];
        float* __restrict bl = m_blockBuffers[kBL];
        float* __restrict br = m_blockBuffers[kBR];
        for (ULONG n = 0; n < m_block; ++n) {
            sl[n] *= kBasicSurround;
            sr[n] *= kBasicSurround;
            bl[n] += sl[n];
            br[n] += sr[n];
        }
        return;
    }
    if (WideSurroundMakeUp()) {
        Scale(kSL, kWideSurroundMakeUp);
        Scale(kSR, kWideSurroundMakeUp);
    }
}

NTSTATUS CUpmixNode::Service() {
    if (m_bufferBlock == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    PickUpParameters();
    if (m_source != nullptr) {
        const bool multichannel = m_sourceKind == kMultichannelSource;
        m_delayedOutput = multichannel && m_delay != 0 && m_parameters->IsMx2xActive() != 0;
        if (m_delayedOutput) {
            for (ULONG c = 0; c < kChannels; ++c) {
                if (m_wasDelayed) {
                    // The last delay frames of the line become the start of the next block out.
                    std::memmove(m_lineStarts[c], m_lineStarts[c] + m_block,
                                 m_delay * sizeof(float));
                } else {
                    // Whatever the lines held from an earlier delayed stretch is out of date.
                    std::fill(m_lineStarts[c], m_blockBuffers[c], 0.0f);
                }
            }
        }
        m_wasDelayed = m_delayedOutput;
        const bool filled = multichannel ? PullMultichannel() : PullStereo();
        DenormalGuard();
        if (filled) {
            if (multichannel)
                ProcessMultichannel();
            else
                ProcessStereo();
        }
    }
    if (m_consumer != nullptr)
        m_consumer->Service();
    return 0;
}

NTSTATUS CUpmixNode::MixOut(const DspBufferTriple* const* pairs, ULONG pairCount) {
    if (m_bufferBlock == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    // On the delayed path every channel leaves from its line start; the lines move on at the
    // start of the next block, so a block is moved once however often it is mixed out.
    float* const* source = m_delayedOutput ? m_lineStarts : m_blockBuffers;
    for (ULONG p = 0; p < pairCount; ++p) {
        const DspBufferTriple& d = *pairs[p];
        if (d.left == nullptr || d.right == nullptr || d.filled == nullptr)
            continue;
        const float* l = source[kPairChannel[p]];
        const float* r = source[kPairChannel[p] + 1];
        // A pair already holding another producer's mix is added to; an empty one is
        // overwritten. Each pair is judged by its own flag, so no producer's mix is lost. A pair
        // of the bus is never one of this node's own blocks.
        if (*d.filled != 0) {
            spatial::AddBlock(d.left, l, m_block);
            spatial::AddBlock(d.right, r, m_block);
        } else {
            spatial::CopyBlock(l, d.left, m_block);
            spatial::CopyBlock(r, d.right, m_block);
        }
        *d.filled = 1;
    }
    return 0;
}

NTSTATUS CUpmixNode::Process3(const DspBufferTriple& front, const DspBufferTriple& centre,
                              const DspBufferTriple& surround, ULONG, LONG) {
    const DspBufferTriple* pairs[3] = {&front, &centre, &surround};
    return MixOut(pairs, 3);
}

NTSTATUS CUpmixNode::Process4(const DspBufferTriple& front, const DspBufferTriple& centre,
                              const DspBufferTriple& surround, const DspBufferTriple& back, ULONG,
                              LONG) {
    const DspBufferTriple* pairs[4] = {&front, &centre, &surround, &back};
    return MixOut(pairs, 4);
}
