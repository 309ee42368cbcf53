// The frame the eight-channel headphone and speaker virtualisers share: 512-frame blocks
// gathered from the mixer's calls (any divisor of 512 frames a call, so the output trails the
// input by 512 - frames), the trims, the centre extractor ahead of the renderer, the fold of the
// back pair into the surrounds, and the bass enhancer behind it. A renderer of its own turns the
// six channels into the pair. Settings are read from the parameter block on every call.
#pragma once

#include "driver/effects/spatial/virtualizer_modules.h"
#include "platform/kernel/ntdef.h"

class CEngineContext;
class DspParameterBlock;

class CVirtualizerFrame {
public:
    static constexpr ULONG kBlock = virtualizer::kBlock;

    // The parameter-block words and trims that tell the two virtualisers apart.
    struct Settings {
        ULONG centreOnWord, centreLevelWord, bassOnWord, bassLevelWord;
        float frontTrim, lfeTrim;
    };

    CVirtualizerFrame(CEngineContext* context, const Settings& settings);
    virtual ~CVirtualizerFrame() = default;

    // inputs: eight channels in engine order; outputs: two channels (may be inputs 0 and 1).
    // frames must divide 512; other counts are refused with 0 and leave the outputs alone.
    ULONG Process(float* const* inputs, float* const* outputs, ULONG frames);

    // The renderer alone on one block: left, right, centre, LFE, left and right surround in,
    // the pair out.
    virtual void Render(const float* const* six, float* left, float* right) = 0;

protected:
    // Clears the frame and its modules to their defaults.
    void ResetFrame();
    // Called at the start of every Process for the renderer's own settings.
    virtual void TakeSettings() {}

    DspParameterBlock* m_parameters;

private:
    void RunBlock();

    Settings m_settings;
    virtualizer::CentreExtractor m_centre;
    virtualizer::BassEnhancer m_bass;
    float m_input[8][kBlock] = {};
    float m_output[2][kBlock] = {};
    float m_work[6][kBlock] = {};
    float m_x[kBlock] = {};
    float m_y[kBlock] = {};
    float m_extracted[kBlock] = {};
    ULONG m_fill = 0;
};
