/*
 * Turns six channels into two ear signals by convolving five sources with head-related filters,
 * then adds a diffuse tail. Render folds the LFE into the front pair, Convolve filters in the
 * frequency domain, and AddTail feeds the result through one delay line per ear. Source spectra,
 * overlaps and delay lines carry over from block to block, so blocks must arrive in order. Init
 * prepares the transform and the filter spectra, Reset clears the history and sets the tail's
 * low-pass, and both come before the first Render.
 */
#include "driver/effects/spatial/headphone_virtualizer.h"

#include <cmath>
#include <cstring>

#include "driver/effects/spatial/binaural_filters.h"
#include "driver/engine/core/parameter_block.h"

namespace {

using Words = DspParameterBlock;

// Channels 0 to 4 at -1.5 dB, the LFE at -3 dB, before the renderer.
const float kFrontTrim = std::sqrt(std::pow(10.0f, -0.3f));
const float kLfeTrim = std::sqrt(std::pow(10.0f, -0.6f));

// One all-pass lattice section of a tail line: where it starts, its delay, its two gains.
struct Lattice {
    // Both arrays are indexed by ear. Each offset is the sum of the delays before it (second ear:
    // 163 + 191 = 354), so the far end of one section is the near end of the next, and the table
    // order is the signal order.
    ULONG offset[2];
    ULONG delay[2];
    float g1, g2;
};
constexpr Lattice kLattices[] = {
    {{0, 0}, {173, 163}, 0.8f, 1.0f},       {{173, 163}, {223, 191}, 0.7f, 0.95f},
    {{396, 354}, {311, 337}, 0.6f, 0.9f},   {{707, 691}, {382, 439}, 0.5f, 0.85f},
    {{1089, 1130}, {443, 701}, 0.4f, 0.8f},
};
constexpr float kCrossFeed = 0.707f;
// Applied once, on the way into the lines, so it scales both output taps alike.
constexpr float kTailSend = 0.2f;

// Renderer channel of each convolved source: left, right, left surround, right surround, centre.
constexpr ULONG kSourceChannel[5] = {0, 1, 4, 5, 2};

constexpr ULONG kBlock = CHeadphoneVirtualizer::kBlock;

// The block zero-padded to a frame and transformed into split bins 0 to kBlock.
void Transform(const float* block, float* frame, const IppsFFTSpec_R_32f* fft, float* re,
               float* im) {
    // The zero half leaves room for the convolution to spread: 512 samples through 512 taps give
    // 1023, which fit 1024 points without wrapping round.
    std::memcpy(frame, block, kBlock * sizeof(float));
    std::memset(frame + kBlock, 0, kBlock * sizeof(float));
    ippsFFTFwd_RToPerm_32f_I(frame, fft, nullptr);
    // The Perm layout packs the two purely real bins, DC and Nyquist, into the first two floats;
    // the other bins follow as real and imaginary pairs.
    re[0] = frame[0];
    im[0] = 0.0f;
    re[kBlock] = frame[1];
    im[kBlock] = 0.0f;
    for (ULONG k = 1; k < kBlock; ++k) {
        re[k] = frame[2 * k];
        im[k] = frame[2 * k + 1];
    }
}

}  // namespace

CHeadphoneVirtualizer::CHeadphoneVirtualizer(CEngineContext* context)
    : CVirtualizerFrame(
          context, {Words::kHeadphoneCentreOn, Words::kHeadphoneCentreLevel,
                    Words::kHeadphoneBassOn, Words::kHeadphoneBassLevel, kFrontTrim, kLfeTrim}) {}

CHeadphoneVirtualizer::~CHeadphoneVirtualizer() {
    if (m_fft != nullptr)
        ippsFFTFree_R_32f(m_fft);
}

ULONG CHeadphoneVirtualizer::Init() {
    // An existing transform is kept when Init runs again. After a failure the pointer is null, so
    // the destructor frees nothing and a later Init can try again.
    if (m_fft == nullptr &&
        ippsFFTInitAlloc_R_32f(&m_fft, 10, IPP_FFT_NODIV_BY_ANY, ippAlgHintNone) != ippStsNoErr) {
        m_fft = nullptr;
        return 0;
    }
    for (ULONG s = 0; s < kSources; ++s) {
        for (ULONG ear = 0; ear < 2; ++ear) {
            const float* taps = kBinauralFilters[2 * s + ear];
            // Each filter is cut into block-long pieces, each transformed on its own: taps 0 to
            // 511, then 512 to 1023.
            for (ULONG p = 0; p < kPartitions; ++p) {
                Bins& h = m_filters[s][ear][p];
                Transform(taps + p * kBlock, m_frame, m_fft, h.re, h.im);
            }
        }
    }
    return 1;
}

ULONG CHeadphoneVirtualizer::Reset() {
    std::memset(m_previous, 0, sizeof(m_previous));
    std::memset(m_overlap, 0, sizeof(m_overlap));
    std::memset(m_lines, 0, sizeof(m_lines));
    for (auto& filter : m_tailLowPass)
        filter.SetCoefficients(&virtualizer::kLowPass7000);
    ResetFrame();
    return 1;
}

// Overlap-add convolution with the filter in two partitions. The current spectrum meets the first
// partition and the previous block's spectrum the second, so the later taps arrive one block late,
// as they should. Summing the sources as spectra leaves just one inverse transform per ear.
void CHeadphoneVirtualizer::Convolve(const float* const* five, float* left, float* right) {
    std::memset(m_sumBins, 0, sizeof(m_sumBins));
    for (ULONG s = 0; s < kSources; ++s) {
        Bins& x = m_current;
        Transform(five[s], m_frame, m_fft, x.re, x.im);
        const Bins& p = m_previous[s];
        for (ULONG ear = 0; ear < 2; ++ear) {
            const Bins& h0 = m_filters[s][ear][0];
            const Bins& h1 = m_filters[s][ear][1];
            float* __restrict re = m_sumBins[ear].re;
            float* __restrict im = m_sumBins[ear].im;
            for (ULONG k = 0; k < kBins; ++k) {
                re[k] += x.re[k] * h0.re[k] - x.im[k] * h0.im[k] + p.re[k] * h1.re[k] -
                         p.im[k] * h1.im[k];
                im[k] += x.re[k] * h0.im[k] + x.im[k] * h0.re[k] + p.re[k] * h1.im[k] +
                         p.im[k] * h1.re[k];
            }
        }
        // Must wait until both ears are done, because p still refers to the previous block's
        // spectrum.
        std::memcpy(&m_previous[s], &x, sizeof(x));
    }
    float* out[2] = {left, right};
    // The transform was set up without scaling in either direction, so the round trip multiplies
    // by its length, which is divided out here.
    constexpr float kScale = 1.0f / static_cast<float>(CHeadphoneVirtualizer::kFftSize);
    for (ULONG ear = 0; ear < 2; ++ear) {
        // The products of real signals' spectra: DC and Nyquist stay real.
        const Bins& sum = m_sumBins[ear];
        float* frame = m_frame;
        frame[0] = sum.re[0];
        frame[1] = sum.re[kBlock];
        for (ULONG k = 1; k < kBlock; ++k) {
            frame[2 * k] = sum.re[k];
            frame[2 * k + 1] = sum.im[k];
        }
        ippsFFTInv_PermToR_32f_I(frame, m_fft, nullptr);
        for (ULONG i = 0; i < kBlock; ++i) {
            // The stored half is read before it is replaced. An impulse at sample 511 spreads
            // through the first partition over positions 511 to 1022: one output falls in this
            // block, and the other 511 wait in the overlap.
            out[ear][i] = frame[i] * kScale + m_overlap[ear][i];
            m_overlap[ear][i] = frame[kBlock + i] * kScale;
        }
    }
}

void CHeadphoneVirtualizer::Render(const float* const* six, float* left, float* right) {
    // The LFE joins the front pair.
    float* fronts[2] = {m_rendered[0], m_rendered[1]};
    for (ULONG c = 0; c < 2; ++c) {
        for (ULONG i = 0; i < kBlock; ++i)
            fronts[c][i] = six[c][i] + six[3][i];
    }
    const float* five[kSources] = {fronts[0], fronts[1], six[kSourceChannel[2]],
                                   six[kSourceChannel[3]], six[kSourceChannel[4]]};
    float dry[2][kBlock];
    Convolve(five, dry[0], dry[1]);
    // Replaces the front mix, no longer needed after the convolution, with the two ear signals
    // that AddTail takes as its input.
    std::memcpy(m_rendered, dry, sizeof(dry));
    std::memcpy(left, dry[0], sizeof(dry[0]));
    std::memcpy(right, dry[1], sizeof(dry[1]));
    AddTail(left, right);
}

void CHeadphoneVirtualizer::AddTail(float* left, float* right) {
    float* out[2] = {left, right};
    // What the passes write into the lines: the rendered block low-passed, one filter per ear
    // running on through the block as it would pass by pass.
    virtualizer::IirStage::ProcessPair(m_tailLowPass[0], m_rendered[0], m_segment[0],
                                       m_tailLowPass[1], m_rendered[1], m_segment[1], kBlock);
    // The pass length must divide the block, or the frames left over would get no tail and never
    // enter the lines.
    for (ULONG pass = 0; pass < kBlock / kPass; ++pass) {
        const ULONG base = pass * kPass;
        for (ULONG ear = 0; ear < 2; ++ear) {
            for (const Lattice& l : kLattices) {
                // A section's delay is longer than a pass, so the two runs it touches are apart.
                float* __restrict near = m_lines[ear] + l.offset[ear];
                float* __restrict far = near + l.delay[ear];
                // The second step uses the near value just updated. In the first section, near 0.5
                // and far 0.25 become 0.5 + 0.8 * 0.25 = 0.7 and 0.25 - 0.7 = -0.45.
                for (ULONG j = 0; j < kPass; ++j) {
                    near[j] += l.g1 * far[j];
                    far[j] -= l.g2 * near[j];
                }
            }
        }
        // Both lines must have been through their sections first, since each ear also reads the
        // other's line. Higher indices are older, so the index falls as time advances: the crossed
        // tap is kLine samples late, the ear's own kLineKeep later still.
        for (ULONG ear = 0; ear < 2; ++ear) {
            const float* own = m_lines[ear];
            const float* other = m_lines[1 - ear];
            for (ULONG k = 0; k < kPass; ++k)
                out[ear][base + k] = m_rendered[ear][base + k] + kCrossFeed * other[kLine - 1 - k] +
                                     own[kLine + kLineKeep - 1 - k];
        }
        // A separate loop, because shifting one line before both ears are written would move the
        // samples the other ear still has to read.
        for (ULONG ear = 0; ear < 2; ++ear) {
            float* line = m_lines[ear];
            // Source and destination overlap, hence memmove. The oldest kPass samples drop off the
            // end.
            std::memmove(line + kPass, line, (kLine + kLineKeep - kPass) * sizeof(float));
            // Newest sample at index 0.
            for (ULONG k = 0; k < kPass; ++k)
                line[kPass - 1 - k] = kTailSend * m_segment[ear][base + k];
        }
    }
}
