/*
 * Collects the mixer's calls into 512-frame blocks and turns each full block into a stereo pair.
 * Process stores the input and plays from the last finished block; the call that completes a block
 * first sends it through RunBlock, where the derived class's Render does the actual virtualising.
 * m_fill is both the write position in the input and, once advanced, the read position in the
 * output.
 */
#include "driver/effects/spatial/virtualizer_frame.h"

#include <cstring>

#include "driver/engine/core/engine_context.h"
#include "driver/engine/core/parameter_block.h"

namespace {
constexpr float kGuard = 1e-12f;
constexpr float kCentreFeed = 0.707f;
}  // namespace

CVirtualizerFrame::CVirtualizerFrame(CEngineContext* context, const Settings& settings)
    : m_parameters(context->GetParameterBlock()), m_settings(settings) {}

void CVirtualizerFrame::ResetFrame() {
    std::memset(m_input, 0, sizeof(m_input));
    std::memset(m_output, 0, sizeof(m_output));
    m_fill = 0;
    m_centre.Reset();
    // The engine's samples are in 16-bit scale: the enhancer's harmonics and its limiter
    // threshold are taken against that full scale.
    m_bass.Reset(32768.0f);
}

ULONG CVirtualizerFrame::Process(float* const* inputs, float* const* outputs, ULONG frames) {
    // The last test catches a change of call size within a block: with 384 frames stored, a call
    // of 256 would overrun the buffers and is refused, while 128 completes the block.
    if (frames == 0 || frames > kBlock || kBlock % frames != 0 || m_fill + frames > kBlock)
        return 0;
    m_centre.SetLevel(m_parameters->GetFloat(m_settings.centreLevelWord));
    m_bass.SetLevel(m_parameters->GetFloat(m_settings.bassLevelWord));
    TakeSettings();

    for (ULONG c = 0; c < 8; ++c)
        std::memcpy(m_input[c] + m_fill, inputs[c], frames * sizeof(float));
    m_fill += frames;
    if (m_fill == kBlock) {
        RunBlock();
        m_fill = 0;
    }
    // With calls of 128 frames, the first returns frames 128 to 255 of the previous block, and the
    // fourth, having run the new block, returns its frames 0 to 127, 384 frames after they came
    // in.
    for (ULONG c = 0; c < 2; ++c)
        std::memcpy(outputs[c], m_output[c] + m_fill, frames * sizeof(float));
    return 1;
}

void CVirtualizerFrame::RunBlock() {
    for (ULONG c = 0; c < 5; ++c) {
        for (ULONG i = 0; i < kBlock; ++i)
            m_input[c][i] *= m_settings.frontTrim;
    }
    for (ULONG i = 0; i < kBlock; ++i)
        m_input[5][i] *= m_settings.lfeTrim;

    if (m_parameters->GetWord(m_settings.centreOnWord) != 0 && m_centre.GetLevel() > 0.0f) {
        for (ULONG i = 0; i < kBlock; ++i) {
            m_x[i] = m_input[0][i] + kCentreFeed * m_input[4][i];
            m_y[i] = m_input[1][i] + kCentreFeed * m_input[4][i];
        }
        m_centre.Process(m_x, m_y, m_extracted);
        for (ULONG i = 0; i < kBlock; ++i)
            m_input[4][i] += m_extracted[i];
    }

    // Renderer order: left, right, centre, LFE, left surround, right surround; the backs join
    // their side.
    const ULONG sources[6] = {0, 1, 4, 5, 2, 3};
    for (ULONG k = 0; k < 6; ++k)
        std::memcpy(m_work[k], m_input[sources[k]], sizeof(m_work[k]));
    for (ULONG i = 0; i < kBlock; ++i) {
        m_work[4][i] += m_input[6][i];
        m_work[5][i] += m_input[7][i];
    }
    // A silent channel thus still holds one non-zero sample, while in a sample of ordinary size
    // the addition is lost in float rounding.
    for (auto& channel : m_work)
        channel[0] += kGuard;
    const float* six[6] = {m_work[0], m_work[1], m_work[2], m_work[3], m_work[4], m_work[5]};
    Render(six, m_output[0], m_output[1]);

    if (m_parameters->GetWord(m_settings.bassOnWord) != 0 && m_bass.GetLevel() != 0.0f)
        m_bass.Process(m_output[0], m_output[1]);
}
