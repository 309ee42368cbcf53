/*
 * Fits the block-based reverb engine into a graph whose calls may have any length. Init allocates
 * the buffers, initialises the engine and connects to the source; the Process methods cut a call
 * into pieces of at most one engine block. ProcessPiece pulls input, runs the engine when a whole
 * block has gathered, and delivers from the front of an output queue, which delays the sound by
 * about half a block or more. Start and Stop switch the engine's input flag rather than the
 * processing, so a tail rings on after Stop.
 */
#include "driver/engine/context/reverb_node.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "driver/engine/context/reverb_engine.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/engine_context.h"
#include "driver/engine/core/parameter_block.h"

namespace {

// The standalone consumer takes integers; a sample beyond their range saturates instead of
// wrapping into a click of the opposite sign.
int32_t ToInteger(float sample) {
    if (!(sample == sample))
        return 0;
    // 2147483520 is the largest float below 2^31; the next one up does not fit int32_t, and
    // casting it would be undefined.
    if (sample >= 2147483520.0f)
        return INT32_MAX;
    if (sample <= -2147483648.0f)
        return INT32_MIN;
    return static_cast<int32_t>(sample);
}

// The node runs with the plain producers (pass 0); in the 3D pass (1) or with any other word it
// does nothing.
bool IsPlainPass(LONG mode) {
    return mode == 0;
}

// The word is signed 16.16 fixed point in decibels: 0xFFFA0000 is -393216 / 65536 = -6 dB, a gain
// of about 0.5.
float GainOf16_16Db(ULONG word) {
    const double db = static_cast<double>(static_cast<LONG>(word)) / 65536.0;
    return static_cast<float>(std::pow(10.0, db / 20.0));
}

}  // namespace

CReverbNode::CReverbNode() : CDspUnknown(nullptr) {}

CReverbNode::~CReverbNode() {
    if (m_consumer != nullptr) {
        IDspNodeControl* consumer = m_consumer;
        m_consumer = nullptr;
        consumer->Release();
    }
    // The reverb engine itself belongs to whoever created it.
    if (m_reverbEngine != nullptr)
        m_reverbEngine->Free();
    DspFree(m_memory);
}

// The engine context may be null only in standalone use, where no bus is attached and no return
// gains are applied.
HRESULT CReverbNode::Init(CEngineContext* engine, CReverbEngine* reverbEngine, IDspNode* source,
                          ULONG rate, ULONG standalone) {
    if (reverbEngine == nullptr || source == nullptr || (engine == nullptr && standalone == 0))
        return E_INVALIDARG;
    if (m_memory != nullptr)
        return E_FAIL;  // initialised once per graph build
    m_engine = engine;
    m_parameters = engine != nullptr ? engine->GetParameterBlock() : nullptr;
    m_reverbEngine = reverbEngine;
    m_source = source;
    m_standalone = standalone;
    if (standalone == 0) {
        const HRESULT attached = engine->AttachToMainBus(static_cast<IDspNode*>(this), rate);
        if (FAILED(attached))
            return attached;
    }
    // Makes the first UpdateReturnGains load the gains even if nothing has changed them.
    if (m_parameters != nullptr)
        m_parameters->PutWord(DspParameterBlock::kReverbReturnChanged, 1);

    // About 2.9 ms in whole samples: 128 at 44100 Hz, 139 at 48000 Hz. Rates below 345 Hz give 0
    // and are refused.
    m_block = rate * 128 / 44100;
    if (m_block == 0)
        return E_FAIL;
    // Two blocks per buffer: an input fill below one block plus a call of up to one block, and
    // on the output side the half-block lag grown to cover calls that are not whole blocks.
    const SIZE_T count = SIZE_T{2} * m_block;
    m_memory = static_cast<float*>(DspAlloc(count * kBufferCount * sizeof(float)));
    if (m_memory == nullptr)
        return E_OUTOFMEMORY;
    std::memset(m_memory, 0, count * kBufferCount * sizeof(float));
    for (ULONG b = 0; b < kBufferCount; ++b)
        m_buffers[b] = m_memory + b * count;
    m_inputFill = 0;
    // The output queue starts with half a block of silence; calls of exactly one block keep that
    // lag unchanged.
    m_outputFill = m_block / 2;

    if (reverbEngine->Init(rate, 1, m_block) != 0)
        return E_FAIL;
    return source->ConnectOutput(static_cast<IDspNodeControl*>(this));
}

HRESULT CReverbNode::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (out == nullptr)
        return E_POINTER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IDspNodeControl)) {
        *out = static_cast<IDspNodeControl*>(this);
        NonDelegatingAddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

NTSTATUS CReverbNode::Start() {
    m_started = 1;
    if (m_standalone == 0 && m_consumer != nullptr)
        m_consumer->Start();
    return 0;
}

NTSTATUS CReverbNode::Stop() {
    // The engine receives this flag as its input-present argument, so samples read after Stop are
    // ignored while the tail decays.
    m_started = 0;
    if (m_standalone == 0 && m_consumer != nullptr)
        m_consumer->Stop();
    return 0;
}

NTSTATUS CReverbNode::ConnectOutput(IDspNodeControl* consumer) {
    DspReplaceReference(m_consumer, consumer);
    return 0;
}

void CReverbNode::UpdateReturnGains() {
    if (m_parameters == nullptr ||
        m_parameters->GetWord(DspParameterBlock::kReverbReturnChanged) == 0)
        return;
    m_frontGain = GainOf16_16Db(m_parameters->GetWord(DspParameterBlock::kReverbReturnFront));
    m_rearGain = GainOf16_16Db(m_parameters->GetWord(DspParameterBlock::kReverbReturnRear));
    m_parameters->PutWord(DspParameterBlock::kReverbReturnChanged, 0);
}

// frames must not exceed B. The input fill is below B on entry and at most 2B - 1 after the read,
// so one engine run is enough and leaves less than a block.
void CReverbNode::ProcessPiece(const DspBufferTriple& front, const DspBufferTriple* rear,
                               ULONG offset, ULONG frames) {
    const ULONG B = m_block;
    float* const* buf = m_buffers;

    m_source->ReadStereo(buf[kInLeft] + m_inputFill, buf[kInRight] + m_inputFill, frames);
    m_inputFill += frames;
    if (m_inputFill >= B) {
        const ULONG o = m_outputFill;
        // The new block goes behind what is already queued; the final 0 makes the engine overwrite
        // the leftovers there.
        m_tailActive = m_reverbEngine->RunBlock(buf[kInLeft], buf[kInRight], m_started,
                                                buf[kFrontLeft] + o, buf[kFrontRight] + o,
                                                buf[kRearLeft] + o, buf[kRearRight] + o, 0);
        m_inputFill -= B;
        for (ULONG b : {kInLeft, kInRight})
            std::memmove(buf[b], buf[b] + B, m_inputFill * sizeof(float));
        m_outputFill += B;
    }
    if (m_outputFill < frames) {
        // Calls that are not whole blocks can ask for more than the half-block lag holds: the
        // lag grows once, to the most such calls can need (B - 1), with silence in front,
        // instead of reading past the fill.
        const ULONG gap = B - 1 + frames - m_inputFill - m_outputFill;
        for (ULONG b = kFrontLeft; b < kBufferCount; ++b) {
            std::memmove(buf[b] + gap, buf[b], m_outputFill * sizeof(float));
            std::fill(buf[b], buf[b] + gap, 0.0f);
        }
        m_outputFill += gap;
    }

    float* fl = buf[kFrontLeft];
    float* fr = buf[kFrontRight];
    float* rl = buf[kRearLeft];
    float* rr = buf[kRearRight];
    if (m_standalone == 0) {
        UpdateReturnGains();
        // Only the frames leaving now are scaled; the rest get their gain when they reach the
        // front, so none is scaled twice.
        if (m_frontGain != 1.0f) {
            for (ULONG i = 0; i < frames; ++i)
                fl[i] *= m_frontGain, fr[i] *= m_frontGain;
        }
        if (m_rearGain != 1.0f) {
            for (ULONG i = 0; i < frames; ++i)
                rl[i] *= m_rearGain, rr[i] *= m_rearGain;
        }
    }
    // The fold comes after the gains, so the rear channels keep their own level in the front pair.
    if (rear == nullptr) {
        for (ULONG i = 0; i < frames; ++i)
            fl[i] += rl[i], fr[i] += rr[i];
    }

    const DspBufferTriple* pairs[2] = {&front, rear};
    const float* outputs[2][2] = {{fl, fr}, {rl, rr}};
    for (ULONG p = 0; p < 2; ++p) {
        if (pairs[p] == nullptr)
            continue;
        for (ULONG ch = 0; ch < 2; ++ch) {
            float* target = (ch == 0 ? pairs[p]->left : pairs[p]->right) + offset;
            const float* source = outputs[p][ch];
            if (m_standalone != 0) {
                // The integer's bits are stored in the float buffer, hence memcpy instead of an
                // assignment; the target is overwritten, not mixed.
                for (ULONG i = 0; i < frames; ++i) {
                    const int32_t value = ToInteger(source[i]);
                    std::memcpy(&target[i], &value, sizeof(value));
                }
            } else if (*front.filled != 0) {
                for (ULONG i = 0; i < frames; ++i)
                    target[i] += source[i];
            } else {
                std::memcpy(target, source, frames * sizeof(float));
            }
        }
    }

    m_outputFill -= frames;
    for (ULONG b = kFrontLeft; b < kBufferCount; ++b) {
        std::memmove(buf[b], buf[b] + frames, m_outputFill * sizeof(float));
    }
}

NTSTATUS CReverbNode::Process2(const DspBufferTriple& front, const DspBufferTriple& rear,
                               ULONG frames, LONG mode) {
    if (!IsPlainPass(mode) || m_memory == nullptr)
        return 0;
    // ProcessPiece looks at the front flag alone to choose between adding and copying, so an
    // unfilled rear pair must be zeroed first or stale samples would be mixed in.
    if (*front.filled != 0 && *rear.filled == 0) {
        std::fill(rear.left, rear.left + frames, 0.0f);
        std::fill(rear.right, rear.right + frames, 0.0f);
    }
    for (ULONG done = 0; done < frames;) {
        const ULONG piece = std::min(frames - done, m_block);
        ProcessPiece(front, &rear, done, piece);
        done += piece;
    }
    // Set only after the last piece: raised earlier, the flag would make later pieces add to
    // samples nobody has written yet.
    if (m_tailActive != 0)
        *front.filled = *rear.filled = 1;
    return 0;
}

NTSTATUS CReverbNode::Process1(const DspBufferTriple& a, ULONG frames, LONG mode) {
    if (!IsPlainPass(mode) || m_memory == nullptr)
        return 0;
    for (ULONG done = 0; done < frames;) {
        const ULONG piece = std::min(frames - done, m_block);
        ProcessPiece(a, nullptr, done, piece);
        done += piece;
    }
    if (m_tailActive != 0)
        *a.filled = 1;
    return 0;
}

// Only the first and third pairs are used, as front and rear; the second is left untouched.
NTSTATUS CReverbNode::Process3(const DspBufferTriple& a, const DspBufferTriple&,
                               const DspBufferTriple& c, ULONG frames, LONG mode) {
    return Process2(a, c, frames, mode);
}

NTSTATUS CReverbNode::Process4(const DspBufferTriple& a, const DspBufferTriple&,
                               const DspBufferTriple& c, const DspBufferTriple&, ULONG frames,
                               LONG mode) {
    return Process2(a, c, frames, mode);
}
