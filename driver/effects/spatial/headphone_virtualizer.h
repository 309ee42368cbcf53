// The eight-channel headphone virtualiser: renders the render mixer's eight channels binaurally
// for headphones. Each of five virtual speakers (fronts at 30 degrees, surrounds at 110, centre)
// is convolved with the head-related responses of its direction for either ear, the LFE joins
// the fronts, and a late diffuse tail (all-pass lattices on a line per ear, fed with the
// low-passed render) adds the sense of a room. Created by the engine's headphone-virtualiser
// switch and kept in the parameter block, which frees it; run by the render mixer on headphones
// while the switch is on.
#pragma once

#include "driver/effects/spatial/virtualizer_frame.h"
#include "platform/dsp/ipp_fft.h"

class CHeadphoneVirtualizer final : public CVirtualizerFrame {
public:
    static constexpr ULONG kFftSize = 2 * kBlock;
    static constexpr ULONG kBins = kBlock + 1;
    static constexpr ULONG kPartitions = 2;
    static constexpr ULONG kSources = 5;
    static constexpr ULONG kLine = 2048;
    static constexpr ULONG kLineKeep = 20;
    static constexpr ULONG kPass = 128;

    explicit CHeadphoneVirtualizer(CEngineContext* context);
    ~CHeadphoneVirtualizer() override;
    CHeadphoneVirtualizer(const CHeadphoneVirtualizer&) = delete;
    CHeadphoneVirtualizer& operator=(const CHeadphoneVirtualizer&) = delete;

    // Makes the transform plan and the filter spectra: 1, or 0 when the plan cannot be made.
    ULONG Init();
    ULONG Reset();
    void Render(const float* const* six, float* left, float* right) override;
    // The convolution alone (no LFE fold, no tail): five sources, left, right, left surround,
    // right surround, centre, onto the two ears.
    void Convolve(const float* const* five, float* left, float* right);

private:
    // The late tail over the rendered block (kept in m_rendered), added into the pair.
    void AddTail(float* left, float* right);

    // The bins a block's product uses, real and imaginary parts apart so that the per-bin work
    // runs over many bins at once.
    struct Bins {
        float re[kBins];
        float im[kBins];
    };

    // Every signal transformed is real: the real transform gives the bins at half the work.
    IppsFFTSpec_R_32f* m_fft = nullptr;
    // [source][ear][partition]
    Bins m_filters[kSources][2][kPartitions] = {};
    Bins m_previous[kSources] = {};
    Bins m_current = {};
    Bins m_sumBins[2] = {};
    // A frame of the real transform: time samples, or the packed spectrum (DC, Nyquist, then
    // the real and imaginary parts of bins 1 to kBlock - 1).
    float m_frame[kFftSize] = {};
    float m_overlap[2][kBlock] = {};
    float m_rendered[2][kBlock] = {};
    float m_lines[2][kLine + kLineKeep] = {};
    float m_segment[2][kBlock] = {};
    virtualizer::IirStage m_tailLowPass[2];
};
