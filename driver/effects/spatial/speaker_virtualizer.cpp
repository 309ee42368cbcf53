/*
 * Renders six channels onto a pair of speakers, block by block. Fronts and surrounds are each
 * convolved with a same-side and a cross filter and summed per speaker; the two sums then pass
 * through a symmetric crosstalk filter, and the centre and LFE are added last from a delay line.
 * Path history, crosstalk history and the delay line carry over between blocks, so blocks must be
 * rendered in sequence, and Reset clears them all for a new stream.
 */
#include "driver/effects/spatial/speaker_virtualizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/engine/core/engine_context.h"
#include "driver/engine/core/parameter_block.h"

namespace {

using Words = DspParameterBlock;
constexpr ULONG kTaps = CSpeakerVirtualizer::kTaps;

// Path filters measured for a pair of speakers at +-30 degrees: A front same side, B front
// cross, C surround same side, D surround cross.
constexpr float kFilterA[kTaps] = {
    0.2252957f,    0.3055513f,   -0.3862712f,   -0.0470501f,  -0.2275213f,   0.3066328f,
    0.4455606f,    0.128194f,    0.1786509f,    0.3550057f,   0.1119166f,    -0.06093876f,
    0.0803763f,    0.04466392f,  -0.1368905f,   -0.06017044f, 0.006869148f,  -0.04003437f,
    -0.1178417f,   0.06962918f,  -0.008675685f, -0.0416975f,  -0.02034498f,  0.08481448f,
    -0.002084912f, -0.01080216f, 0.0005759196f, -0.00258903f, -0.001358988f, 0.03294643f,
    0.007109965f,  -0.01028246f};
constexpr float kFilterB[kTaps] = {
    0.04899535f,  0.09847471f,  -0.02308812f,  -0.01893483f, -0.01781705f,  -0.005244824f,
    0.0837251f,   0.1122476f,   0.1017845f,    0.1551385f,   0.1605645f,    0.03884735f,
    0.04243997f,  0.0725092f,   0.01377912f,   0.003474075f, 0.0303103f,    -0.02546857f,
    -0.01393674f, 0.003788165f, -0.005945309f, -0.01096617f, 0.02446561f,   0.01220699f,
    0.00459335f,  0.01267602f,  0.01420068f,   0.01007692f,  -0.009208053f, -0.02527203f,
    -0.02693828f, -0.0316401f};
constexpr float kFilterC[kTaps] = {
    0.1245815f,   0.5005312f,   -0.3914445f,  -0.2639035f,  0.0925465f,   0.04030642f, 0.3256118f,
    0.2952731f,   0.3660966f,   0.1191512f,   0.1513343f,   0.06009045f,  0.1281463f,  -0.06218655f,
    -0.05726627f, -0.1117481f,  0.03148587f,  -0.0267217f,  -0.04846309f, -0.1156093f, 0.04773329f,
    0.04450926f,  0.008299179f, -0.09858125f, 0.05389411f,  0.0735892f,   0.03440053f, -0.06107347f,
    -0.04539551f, 0.02283196f,  0.04387521f,  -0.001426133f};
constexpr float kFilterD[kTaps] = {
    0.01403552f,   0.04651465f,   0.01972473f,   0.002555126f,  0.00478909f,  0.002010811f,
    0.0226707f,    0.03681003f,   0.06253206f,   0.1089637f,    0.1239774f,   0.08061816f,
    0.007800835f,  -0.002498459f, -0.003855387f, -0.005708915f, -0.00764904f, -0.01048901f,
    -0.003235233f, 0.01109385f,   0.02018106f,   0.02147395f,   0.02018295f,  0.02208384f,
    0.01509844f,   -0.000513754f, -0.008929791f, 0.002985016f,  0.02167999f,  0.02821606f,
    0.02699231f,   0.02962284f};
// Crosstalk cancellation: P on the direct path, Q on the cross path.
constexpr float kFilterP[kTaps] = {
    0.7683675f,  0.004006582f, -0.02687722f, -0.1453843f,   -0.09188947f,  0.1394515f,
    0.2511058f,  0.125594f,    -0.04293108f, -0.07243464f,  -0.02286775f,  -0.01871067f,
    0.2351823f,  0.0031552f,   0.00957973f,  -0.02645148f,  -0.0164864f,   0.04769829f,
    0.07808717f, 0.04134202f,  -0.01033319f, -0.02160947f,  -0.003136113f, 0.006647721f,
    0.09177067f, 0.006320763f, 0.001576966f, -0.009382226f, -0.004986211f, 0.0153032f,
    0.02597214f, 0.01794522f};
constexpr float kFilterQ[kTaps] = {
    -0.1081029f,  -0.06348452f,  0.04737876f,   0.07424489f, 0.008829509f, -0.00636239f,
    -0.4423265f,  -0.002216551f, 0.01528951f,   0.0837488f,  0.05270065f,  -0.08015718f,
    -0.144672f,   -0.07218308f,  0.02452904f,   0.0417704f,  0.01298431f,  0.01085538f,
    -0.1355075f,  -0.001727206f, -0.005686246f, 0.01530956f, 0.009313752f, -0.02735926f,
    -0.04510714f, -0.0237017f,   0.005773975f,  0.01252302f, 0.001633006f, -0.003737387f,
    -0.05297964f, -0.003549332f};

// Front channels at -2.5 dB, the LFE at -4 dB, before the renderer.
const float kFrontTrim = std::sqrt(std::pow(10.0f, -0.5f));
// The square root halves the exponent: this is 10^-0.4, about 0.398, and the front trim 10^-0.25,
// about 0.562.
const float kLfeTrim = std::sqrt(std::pow(10.0f, -0.8f));
// About 1/sqrt(2): fed to two speakers, the centre keeps its total power, as 0.5 + 0.5 = 1.
constexpr float kCentreFeed = 0.707f;

// Row numbers of m_frame and m_previous; the loops over four paths in Render rely on them running
// from 0 to 3.
enum Path : ULONG { kL = 0, kR = 1, kSL = 2, kSR = 3 };

// out[k] += sum h[j] frame[kBlock + k - j - delay]: the frame holds the previous block, then
// the new one. Tap by tap over the whole block, so the inner loop runs over contiguous samples.
void AddPath(const float* frame, const float* h, ULONG delay, float* __restrict out) {
    // Points at the input sample that tap 0 needs for output 0. With 32 taps and a delay of 10,
    // that output reaches back 41 samples into the previous block, so delay + kTaps - 1 must not
    // exceed kBlock.
    const float* base = frame + CSpeakerVirtualizer::kBlock - delay;
    for (ULONG j = 0; j < kTaps; ++j) {
        const float tap = h[j];
        const float* __restrict x = base - j;
        for (ULONG k = 0; k < CSpeakerVirtualizer::kBlock; ++k)
            out[k] += tap * x[k];
    }
}

// left = P * l + Q * r and right = P * r + Q * l over a block; l and r hold 31 samples of
// history before the block.
void CrossTalk(const float* l, const float* r, const float* p, const float* q,
               float* __restrict left, float* __restrict right) {
    // The outputs are cleared before the inputs are read, so l and r must not be the output
    // buffers; Render passes copies.
    std::fill(left, left + CSpeakerVirtualizer::kBlock, 0.0f);
    std::fill(right, right + CSpeakerVirtualizer::kBlock, 0.0f);
    for (ULONG j = 0; j < kTaps; ++j) {
        const float pj = p[j], qj = q[j];
        // Tap 0 starts at index 31, the first sample of the block, and tap 31 at index 0, the
        // oldest sample of history.
        const float* __restrict pl = l + kTaps - 1 - j;
        const float* __restrict pr = r + kTaps - 1 - j;
        for (ULONG k = 0; k < CSpeakerVirtualizer::kBlock; ++k) {
            left[k] += pj * pl[k] + qj * pr[k];
            right[k] += pj * pr[k] + qj * pl[k];
        }
    }
}

}  // namespace

const float* CSpeakerVirtualizer::PathFilter(Filter which) {
    // Indexed directly by the enumerator and without a range check, so the order here must follow
    // that of Filter.
    static const float* const kFilters[] = {kFilterA, kFilterB, kFilterC,
                                            kFilterD, kFilterP, kFilterQ};
    return kFilters[which];
}

CSpeakerVirtualizer::CSpeakerVirtualizer(CEngineContext* context)
    : CVirtualizerFrame(context,
                        {Words::kSpeakerCentreOn, Words::kSpeakerCentreLevel, Words::kSpeakerBassOn,
                         Words::kSpeakerBassLevel, kFrontTrim, kLfeTrim}) {
    // The crosstalk pair is read from these members, while Render takes the four path filters
    // straight from the constant tables.
    std::memcpy(m_p, kFilterP, sizeof(m_p));
    std::memcpy(m_q, kFilterQ, sizeof(m_q));
}

// Clears all the sample history, so nothing of an earlier stream sounds in the next, and returns
// to no spread with crosstalk filtering and the LFE feed on. The spread stays 0 until TakeSettings
// runs again.
ULONG CSpeakerVirtualizer::Reset() {
    std::memset(m_previous, 0, sizeof(m_previous));
    std::memset(m_frame, 0, sizeof(m_frame));
    std::memset(m_crossHistory, 0, sizeof(m_crossHistory));
    std::memset(m_centreLine, 0, sizeof(m_centreLine));
    m_centreIndex = 0;
    m_lfeIntoCentre = 1;
    m_crosstalk = 1;
    m_spread = 0.0f;
    ResetFrame();
    return 1;
}

void CSpeakerVirtualizer::TakeSettings() {
    // Beyond 1 the fronts would turn over and the surrounds grow past the input.
    const float spread = m_parameters->GetFloat(Words::kSpeakerFrontSpread);
    // The finite test has to come first, since clamp lets a NaN through. An infinite setting
    // becomes 0, not 1.
    m_spread = std::isfinite(spread) ? std::clamp(spread, 0.0f, 1.0f) : 0.0f;
}

// The channels in six are front left, front right, centre, LFE, surround left and surround right.
// The outputs are cleared before the centre and LFE are read, so those two inputs must not share
// memory with left or right.
void CSpeakerVirtualizer::Render(const float* const* six, float* left, float* right) {
    const float w = m_spread;
    // Front spread: part of each front moves into its surround path.
    for (ULONG i = 0; i < kBlock; ++i) {
        const float l = six[0][i], r = six[1][i];
        // With w = 0.25 a front sample of 1000 leaves 750 here and adds 250 to the surround on its
        // side; at w = 1 the front path is silent.
        m_frame[kL][kBlock + i] = (1.0f - w) * l;
        m_frame[kR][kBlock + i] = (1.0f - w) * r;
        m_frame[kSL][kBlock + i] = six[4][i] + w * l;
        m_frame[kSR][kBlock + i] = six[5][i] + w * r;
    }
    // The first half of each frame is the block before, which the delayed taps reach back into.
    for (ULONG p = 0; p < 4; ++p)
        std::memcpy(m_frame[p], m_previous[p], sizeof(m_previous[p]));

    std::fill(left, left + kBlock, 0.0f);
    std::fill(right, right + kBlock, 0.0f);
    // AddPath accumulates, so the order of these calls does not matter to the design, but left and
    // right must mirror each other: the same filter and delay for each matching pair. Surrounds
    // share the same-side delay with the fronts and have a cross delay of their own.
    AddPath(m_frame[kL], kFilterA, kSameSideDelay, left);
    AddPath(m_frame[kL], kFilterB, kFrontCrossDelay, right);
    AddPath(m_frame[kR], kFilterB, kFrontCrossDelay, left);
    AddPath(m_frame[kR], kFilterA, kSameSideDelay, right);
    AddPath(m_frame[kSL], kFilterC, kSameSideDelay, left);
    AddPath(m_frame[kSL], kFilterD, kSurroundCrossDelay, right);
    AddPath(m_frame[kSR], kFilterD, kSurroundCrossDelay, left);
    AddPath(m_frame[kSR], kFilterC, kSameSideDelay, right);
    // The next block's history, kept as whole numbers.
    for (ULONG p = 0; p < 4; ++p) {
        // Truncation goes towards zero, 12.7 to 12 and -12.7 to -12, so samples must be on an
        // integer scale: history within a full scale of 1.0 would nearly all become zero. The
        // current block is filtered untruncated.
        for (ULONG i = 0; i < kBlock; ++i)
            m_previous[p][i] = std::trunc(m_frame[p][kBlock + i]);
    }

    if (m_crosstalk != 0) {
        float* sums[2] = {left, right};
        for (ULONG c = 0; c < 2; ++c) {
            // Old history goes in front of the new sums before it is replaced by the last 31
            // samples of the joined frame. The sums are saved before filtering, because CrossTalk
            // overwrites left and right.
            std::memcpy(m_crossFrame[c], m_crossHistory[c], sizeof(m_crossHistory[c]));
            std::memcpy(m_crossFrame[c] + kTaps - 1, sums[c], kBlock * sizeof(float));
            std::memcpy(m_crossHistory[c], m_crossFrame[c] + kBlock, sizeof(m_crossHistory[c]));
        }
        CrossTalk(m_crossFrame[0], m_crossFrame[1], m_p, m_q, left, right);
    }

    // The centre (and the LFE) reach both speakers alike, delayed to meet the filtered paths.
    for (ULONG i = 0; i < kBlock; ++i) {
        // Added after the crosstalk stage, so the centre and LFE bypass both the path filters and
        // the cancellation.
        float c = kCentreFeed * six[2][i];
        if (m_lfeIntoCentre != 0)
            c += kCentreFeed * six[3][i];
        // Reading a slot before overwriting it gives a delay of exactly kCentreDelay samples: in a
        // line of 3, the sample written at frame 0 comes out at frame 3. The index persists
        // between blocks, so the block length need not be a multiple of the delay.
        const float delayed = m_centreLine[m_centreIndex];
        m_centreLine[m_centreIndex] = c;
        m_centreIndex = m_centreIndex + 1 == kCentreDelay ? 0 : m_centreIndex + 1;
        left[i] += delayed;
        right[i] += delayed;
    }
}
