/*
 * Wraps the matrix core for the engine: it scales a stereo float block into double work arrays,
 * runs the core in place on them, and writes the result to the engine's outputs. Init must succeed
 * before Process; it resets the core, sets defaults and, for the stereo path, allocates the
 * scratch buffer and crossovers that Destroy frees. The setters only store values, apart from a
 * few that clear buffers, and RunCore packs them into the control words on the next block. The
 * stereo path then delays the rear channels and filters them, while the four-channel path returns
 * before either.
 */
#include "driver/effects/spatial/mx2x_decoder.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "driver/effects/spatial/allpass_crossover.h"
#include "driver/effects/spatial/dsp_no_op.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/engine_context.h"
#include "driver/engine/core/parameter_block.h"

namespace {

// Engine output slots of the decoder's channels.
enum EngineSlot : ULONG {
    kOutL = 0,
    kOutR = 1,
    kOutLS = 2,
    kOutRS = 3,
    kOutC = 4,
    kOutLfe = 5,
    kOutLB = 6,
    kOutRB = 7
};
// Decoder work arrays.
enum Work : ULONG {
    // Same order as the core's channel numbers, which differs from the engine slots: centre is
    // array 1 here but output slot 4.
    kWorkL = 0,
    kWorkC = 1,
    kWorkR = 2,
    kWorkLS = 3,
    kWorkRS = 4,
    kWorkLfe = 5,
    kWorkLB = 6,
    kWorkRB = 7
};

constexpr float kCrossoverFrequency = 80.0f;

// The stereo path writes outputs 0 to 5 (6 and 7 only when given); the four-channel path reads
// and writes the surround and back outputs.
bool HasBuffers(const float* const* input, float* const* output, ULONG fourChannel) {
    // The input pair is needed on both paths, so it is tested before the paths divide.
    if (input == nullptr || output == nullptr || input[0] == nullptr || input[1] == nullptr)
        return false;
    if (fourChannel != 0) {
        return output[kOutLS] != nullptr && output[kOutRS] != nullptr &&
               output[kOutLB] != nullptr && output[kOutRB] != nullptr;
    }
    for (ULONG c = kOutL; c <= kOutLfe; ++c) {
        if (output[c] == nullptr)
            return false;
    }
    return true;
}

}  // namespace

// Allocates nothing; that is left to Init, which can report failure. Without a context there is no
// parameter block, so later reads test m_parameters first.
CMx2xDecoder::CMx2xDecoder(CEngineContext* context)
    : m_context(context),
      m_parameters(context != nullptr ? context->GetParameterBlock() : nullptr),
      m_crossovers{nullptr, nullptr, nullptr, nullptr},
      m_scratch(nullptr) {}

// Gives 0 for the four-channel path, 2 or 4 after a full stereo Init, and fewer if an allocation
// failed part way.
ULONG CMx2xDecoder::GetCrossoverCount() const {
    return static_cast<ULONG>(
        std::count_if(std::begin(m_crossovers), std::end(m_crossovers),
                      [](const CAllpassCrossover* c) { return c != nullptr; }));
}

void CMx2xDecoder::ClearBuffers() {
    std::memset(m_work, 0, sizeof(m_work));
    std::memset(m_delayLines, 0, sizeof(m_delayLines));
}

ULONG CMx2xDecoder::Init(ULONG layout, ULONG fourChannel, ULONG rate) {
    // A second Init must not leak what the first one allocated.
    Destroy();
    m_command = CMx2xCore::kReset;
    // A reset does not read the record, so m_coreParams need not be filled yet.
    m_coreResult = m_core.Run(m_command, m_coreParams);
    m_layout = std::min<ULONG>(layout, 9);
    m_fourChannel = fourChannel != 0 ? 1 : 0;
    m_rate = rate;
    m_outputGain = 1.0;
    m_enable = 0;
    m_rateCode = rate == 44100 ? 1 : 2;
    m_mode = 3;
    m_imageShift = 7;
    m_centreSpread = 3;
    m_wrap = 0;
    m_variant = {};
    // Each channel is a contiguous array of its own, hence stride 1 and offset 0.
    for (ULONG c = 0; c < 8; ++c) {
        m_channels[c] = m_work[c];
        m_strides[c] = 1;
        m_offsets[c] = 0;
    }
    ClearBuffers();
    // The four-channel path uses neither scratch buffer nor crossovers, so Init ends here.
    if (m_fourChannel != 0)
        return 1;

    m_scratch = static_cast<float*>(DspAlloc(kMaxFrames * sizeof(float)));
    if (m_scratch == nullptr)
        return 0;
    // With the upmix feeding a virtualiser or fold-down the backs are never split.
    const ULONG count =
        m_parameters != nullptr && m_parameters->IsUpmixToOutputActive() != 0 ? 2 : 4;
    const float internalRate = static_cast<float>(m_context->GetInternalRate());
    for (ULONG i = 0; i < count; ++i) {
        m_crossovers[i] = NewInEngineBlock<CAllpassCrossover>(kCrossoverFrequency, internalRate);
        // Whatever was allocated before the failure stays owned by this object until Destroy or
        // the next Init frees it.
        if (m_crossovers[i] == nullptr)
            return 0;
    }
    return 1;
}

ULONG CMx2xDecoder::SetEnable(ULONG enable) {
    // Only a change from off to on clears the buffers, so repeating the call while enabled does
    // not cut the delayed sound. The core's own look-ahead is not touched.
    if (m_enable == 0 && enable != 0)
        ClearBuffers();
    m_enable = enable;
    return 1;
}

ULONG CMx2xDecoder::SetMode(ULONG mode) {
    // The mode selects more than the core's tables: WriteStereoOutputs takes its delays from it,
    // and Process decides by it whether the decoded sound is used.
    m_mode = std::min<ULONG>(mode, 10);
    return 1;
}

ULONG CMx2xDecoder::SetImageShift(ULONG shift) {
    m_imageShift = shift < 15 ? shift : 14;
    // Tests the stored value, so larger requests count as 14 too, and every such call clears
    // again, not just the first.
    if (m_imageShift == 14)
        m_core.ClearLookAheadAndShelves();
    return 1;
}

ULONG CMx2xDecoder::SetCentreSpread(ULONG spread) {
    m_centreSpread = std::min<ULONG>(spread, 7);
    return 1;
}

ULONG CMx2xDecoder::SetWrap(ULONG wrap) {
    m_wrap = wrap != 0 ? 1 : 0;
    return 1;
}

ULONG CMx2xDecoder::SetVariant(const Mx2xVariant& variant) {
    // Reduced to 0 or 1 because RunCore shifts these words into single-bit fields, where a larger
    // value would spill into the neighbouring ones.
    for (ULONG i = 0; i < 3; ++i)
        m_variant.words[i] = variant.words[i] != 0 ? 1 : 0;
    // Kept as the core's balance-hold bit: automatic balance on means no hold.
    m_variant.words[3] = variant.words[3] != 0 ? 0 : 1;
    return 1;
}

void CMx2xDecoder::RunCore(ULONG frames) {
    for (ULONG c = 0; c < 8; ++c) {
        // Inputs and outputs name the same arrays; the core reads each group of eight frames
        // before it writes over them.
        m_coreParams.inputs[c] = m_channels[c] + m_offsets[c];
        m_coreParams.inputStrides[c] = m_strides[c];
        m_coreParams.outputs[c] = m_channels[c] + m_offsets[c];
        m_coreParams.outputStrides[c] = m_strides[c];
    }
    m_coreParams.control1 = m_rateCode << 12 | m_mode << 5 | m_layout;
    // With the defaults from Init this is 7 << 8 | 3 << 4 = 0x730. Each setter's upper limit keeps
    // its value inside its field.
    m_coreParams.control2 = m_variant.words[0] << 12 | m_imageShift << 8 | m_centreSpread << 4 |
                            m_wrap << 3 | m_variant.words[2] << 2 | m_variant.words[1] << 1 |
                            m_variant.words[3];
    // 480 frames make 60 steps. A remainder would be dropped, which is why Process refuses block
    // sizes that are not a multiple of 8.
    m_coreParams.steps = frames >> 3;
    m_coreParams.outputGain = m_outputGain;
    m_command = CMx2xCore::kProcess;
    m_coreResult = m_core.Run(m_command, m_coreParams);
}

void CMx2xDecoder::DelayInto(ULONG line, const double* source, float* destination, ULONG frames,
                             ULONG delay, double scale) {
    if (delay == 0) {
        for (ULONG n = 0; n < frames; ++n)
            destination[n] = static_cast<float>(scale * source[n]);
        return;
    }
    double* l = m_delayLines[line];
    // The line starts with the last delay samples of earlier blocks, and the new block is appended
    // behind them. Reading from the start therefore yields the signal delay samples late.
    std::memcpy(l + delay, source, frames * sizeof(double));
    for (ULONG n = 0; n < frames; ++n)
        destination[n] = static_cast<float>(scale * l[n]);
    // Keeps the newest delay samples for the next block. The ranges overlap when the block is
    // shorter than the delay, as with 480 frames and 960 samples, so memcpy would not do.
    std::memmove(l, l + frames, delay * sizeof(double));
}

void CMx2xDecoder::WriteStereoOutputs(float* const* output, ULONG frames, double scale) {
    ULONG surroundMs = 0, backMs = 0;
    switch (m_mode) {
        case 2:
            backMs = 10;
            break;
        case 3:
            surroundMs = 10;
            backMs = 20;
            break;
        case 7:
            surroundMs = 10;
            break;
        default:
            break;
    }
    // The lines hold 960 samples of delay: at rates above 48 kHz the longest delays are cut to
    // that rather than run past the line.
    const ULONG surroundDelay = std::min<ULONG>(m_rate * surroundMs / 1000, kMaxDelay);
    // 20 ms is 882 samples at 44100 Hz and 960 at 48000 Hz; at 96000 Hz the 1920 samples are cut
    // to 960.
    const ULONG backDelay = std::min<ULONG>(m_rate * backMs / 1000, kMaxDelay);
    for (ULONG n = 0; n < frames; ++n) {
        output[kOutL][n] = static_cast<float>(scale * m_work[kWorkL][n]);
        output[kOutR][n] = static_cast<float>(scale * m_work[kWorkR][n]);
        output[kOutC][n] = static_cast<float>(scale * m_work[kWorkC][n]);
        output[kOutLfe][n] = 0.0f;
    }
    DelayInto(0, m_work[kWorkLS], output[kOutLS], frames, surroundDelay, scale);
    DelayInto(1, m_work[kWorkRS], output[kOutRS], frames, surroundDelay, scale);
    // Layout 9 is the only one for which the core writes both back channels.
    if (m_context->GetChannelCount() == 8 && m_layout == 9 && output[kOutLB] != nullptr &&
        output[kOutRB] != nullptr) {
        DelayInto(2, m_work[kWorkLB], output[kOutLB], frames, backDelay, scale);
        DelayInto(3, m_work[kWorkRB], output[kOutRB], frames, backDelay, scale);
    }
}

ULONG CMx2xDecoder::Process(const float* const* input, float* const* output, ULONG frames,
                            ULONG fourChannel) {
    // Refused before anything is changed, so outputs and decoder state stay as they were. Zero
    // frames pass and merely run the core's setup.
    if (frames > kMaxFrames || frames % 8 != 0 || !HasBuffers(input, output, fourChannel))
        return 0;
    const double scale =
        m_parameters != nullptr && m_parameters->GetWord(DspParameterBlock::kOutputBoost) != 0
            ? kBoostedOutputScale
            : kOutputScale;
    // Channels the layout does not write read as silence, never as an older block.
    for (ULONG c = 0; c < 8; ++c) {
        if (c != kWorkL && c != kWorkR)
            std::fill(m_work[c], m_work[c] + frames, 0.0);
    }
    // The input is copied to the work arrays before any output is written, so the block may be
    // processed in place.
    for (ULONG n = 0; n < frames; ++n) {
        m_work[kWorkL][n] = input[0][n] * kInputScale;
        m_work[kWorkR][n] = input[1][n] * kInputScale;
    }
    RunCore(frames);

    const bool eightChannels = m_context->GetChannelCount() == 8;
    if (fourChannel != 0) {
        for (ULONG n = 0; n < frames; ++n) {
            output[kOutLS][n] = static_cast<float>(scale * m_work[kWorkL][n]);
            output[kOutRS][n] = static_cast<float>(scale * m_work[kWorkR][n]);
            // The backs are added to what the caller already has there, whereas the two surround
            // outputs are overwritten.
            output[kOutLB][n] += static_cast<float>(scale * m_work[kWorkLS][n]);
            output[kOutRB][n] += static_cast<float>(scale * m_work[kWorkRS][n]);
        }
        return 1;
    }

    if (m_mode == 2 || m_mode == 3 || m_mode == 7) {
        WriteStereoOutputs(output, frames, scale);
    } else {
        // Modes without a stereo-path output pass the input on in the front pair; every other
        // channel is silenced so nothing of an earlier block is played again.
        if (output[kOutL] != input[0])
            std::copy(input[0], input[0] + frames, output[kOutL]);
        if (output[kOutR] != input[1])
            std::copy(input[1], input[1] + frames, output[kOutR]);
        for (ULONG c = kOutLS; c <= kOutLfe; ++c)
            std::fill(output[c], output[c] + frames, 0.0f);
        if (eightChannels) {
            for (ULONG c = kOutLB; c <= kOutRB; ++c) {
                if (output[c] != nullptr)
                    std::fill(output[c], output[c] + frames, 0.0f);
            }
        }
    }

    // The surrounds carry no bass: only their high bands are kept.
    if (m_crossovers[0] != nullptr)
        m_crossovers[0]->Process(output[kOutLS], output[kOutLS], m_scratch, frames);
    if (m_crossovers[1] != nullptr)
        m_crossovers[1]->Process(output[kOutRS], output[kOutRS], m_scratch, frames);
    // Init builds no back crossovers while the upmix is active, and the flag may have changed
    // since then, so both the flag and the pointers are tested.
    if (m_parameters != nullptr && m_parameters->IsUpmixToOutputActive() == 0 && eightChannels &&
        m_crossovers[2] != nullptr && m_crossovers[3] != nullptr && output[kOutLB] != nullptr &&
        output[kOutRB] != nullptr) {
        m_crossovers[2]->Process(output[kOutLB], output[kOutLB], m_scratch, frames);
        m_crossovers[3]->Process(output[kOutRB], output[kOutRB], m_scratch, frames);
    }
    return 1;
}

void CMx2xDecoder::Destroy() {
    for (CAllpassCrossover*& crossover : m_crossovers) {
        if (crossover == nullptr)
            continue;
        DspNoOp(crossover);
        DspFree(crossover);
        // Clearing the pointer lets Destroy run again without a double free, as it does at the
        // start of every Init.
        crossover = nullptr;
    }
    DspFreeAndClear(m_scratch);
}
