/*
 * Turns the band powers of a primary and a reference signal into a gain per frequency bin.
 * UpdateSnr smooths both powers; UpdateNoise then derives how likely each band holds no wanted
 * signal, the band gains and a new noise estimate; GetGain spreads the result over the bins,
 * restores voiced harmonics and averages over time. They must run in that order, since each reads
 * member arrays the previous one filled. m_absence changes meaning on the way: an absence value
 * after EstimateAbsence, a presence probability once UpdateNoise ends. m_copy and m_binWork are
 * scratch, overwritten by several steps.
 */
#include "driver/voice/enc_post_filter.h"

#include <cmath>
#include <cstring>

#include "driver/voice/voice_memory.h"
#include "driver/voice/voice_transforms.h"

namespace {

// Band ranges (inclusive) of the high-frequency groups at 16 kHz.
struct GroupEdges {
    LONG first;
    LONG last;
};
const GroupEdges kGroupEdges[4] = {{97, 105}, {106, 114}, {115, 124}, {125, 128}};
constexpr LONG kFirstGroup = 18;
constexpr LONG kCandidates = 151;
constexpr LONG kMaxHarmonics = 15;

// Maps value linearly from low..high onto 0..1 and clamps it outside; high must exceed low. With
// limits 0.8 and 2.4, a ratio of 1.6 gives 0.5.
float Fraction(float value, float low, float high) {
    // Everything computed every time, so that a loop of fractions runs side by side.
    const float ramp = (value - low) / (high - low);
    return value > high ? 1.0f : (value < low ? 0.0f : ramp);
}

}  // namespace

CEncPostFilter::CEncPostFilter(float frameMs, float hopMs, ULONG rate) : CBandGain(frameMs, rate) {
    if (!m_valid)
        return;
    // Cleared until every allocation has succeeded, so that an early return leaves the object
    // marked invalid.
    m_valid = 0;
    m_primaryTracker = voice::PoolNew<CMinStatTracker>(voice::kTagHea5, 1u, frameMs, hopMs, rate);
    m_referenceTracker = voice::PoolNew<CMinStatTracker>(voice::kTagHea5, 1u, frameMs, hopMs, rate);
    const SIZE_T nb = SIZE_T(m_bandCount);
    const SIZE_T k = SIZE_T(m_binCount);
    // One block holds all the arrays carved out below, eight per band first and then those per
    // bin. m_absenceCopy is its head, so it is the only one of them the destructor frees.
    m_absenceCopy = voice::PoolFloats(8 * nb + 7 * k, voice::kTagHea5);
    if (m_primaryTracker == nullptr || !m_primaryTracker->IsValid() ||
        m_referenceTracker == nullptr || !m_referenceTracker->IsValid() || m_absenceCopy == nullptr)
        return;
    m_primaryTracker->SetBandMode(0);
    m_referenceTracker->SetBandMode(0);
    m_primaryExcess = m_absenceCopy + nb;
    m_referenceExcess = m_primaryExcess + nb;
    m_referencePower = m_referenceExcess + nb;
    m_primaryPower = m_referencePower + nb;
    m_ratioHighBand = m_primaryPower + nb;
    m_bandFloor = m_ratioHighBand + nb;
    m_copy = m_bandFloor + nb;
    m_binFloor = m_copy + nb;
    m_binGain = m_binFloor + k;
    m_binGainAvg = m_binGain + k;
    m_primarySpectrum = m_binGainAvg + k;
    m_harmonicMask = m_primarySpectrum + k;
    m_binWork = m_harmonicMask + k;
    // An alias, not a copy: what UpdateSnr writes to m_primaryPower is seen through m_inputPower
    // too.
    m_inputPower = m_primaryPower;

    const CBandAnalyzer& analyzer = *m_analyzer;
    m_band500 = analyzer.BandOfFrequency(500.0f);
    m_band2000 = analyzer.BandOfFrequency(2000.0f);
    m_band3400 = analyzer.BandOfFrequency(3400.0f);
    m_band4000 = analyzer.BandOfFrequency(4000.0f);
    const float perHz = float(m_frameLength) / float(m_rate);
    m_bin100 = LONG(100.0f * perHz + 0.5f);
    m_bin500 = LONG(500.0f * perHz + 0.5f);
    // Four times the rounded 500 Hz bin, not a rounding of its own: at 0.0256 bins per Hz it is 4
    // * 13 = 52, where rounding 51.2 would give 51.
    m_bin2000 = 4 * m_bin500;
    m_bin4000 = LONG(4000.0f * perHz + 0.5f);
    if (m_bin4000 > m_binCount - 1)
        m_bin4000 = m_binCount - 1;
    m_snrBandStart = 6;
    m_snrBandEnd = m_band2000;
    m_topBand = m_rate == 16000 ? analyzer.BandOfFrequency(6000.0f) : m_band3400;
    // Away from 16 kHz the count equals kFirstGroup, so the loops over the high-frequency groups
    // run zero times.
    m_groups = m_rate == 16000 ? 22 : 18;
    m_binsPerHz = perHz;
    const LONG harmonics = m_maxHarmonics < kMaxHarmonics ? m_maxHarmonics : kMaxHarmonics;
    float weight = 1.0f;
    for (LONG h = 0; h < harmonics; ++h) {
        m_harmonicWeights[h] = weight;
        weight *= m_harmonicDecay;
    }
    // The pitch candidates run from 100 to 400 Hz in steps of 2 Hz. The bin of each harmonic is
    // worked out here once, so the search in ProtectHarmonics only has to sum table entries.
    for (LONG c = 0; c < kCandidates; ++c) {
        m_candidates[c] = 100.0f + 2.0f * float(c);
        // The harmonics to restore up to about 4 kHz, less one: 39 for 100 Hz, 9 for 400 Hz. This
        // is separate from m_harmonicCounts, which limits the search alone.
        m_candidateHarmonics[c] = LONG(4000.0f / m_candidates[c] + 0.5f) - 1;
        const float f0 = m_candidates[c];
        LONG count = 0;
        for (LONG h = 1; h <= harmonics && float(h) * f0 <= m_maxHarmonicFreq; ++h)
            m_harmonicBins[c][count++] = LONG(float(h) * f0 * m_binsPerHz + 0.5f);
        m_harmonicCounts[c] = count;
    }
    // Must precede Reset, which stops after the base class's part while the object is invalid.
    m_valid = 1;
    CEncPostFilter::Reset();
}

CEncPostFilter::~CEncPostFilter() {
    voice::PoolDelete(m_primaryTracker);
    voice::PoolDelete(m_referenceTracker);
    voice::PoolFree(m_absenceCopy);
}

void CEncPostFilter::Reset() {
    CBandGain::Reset();
    if (!m_valid)
        return;
    m_noiseDominant = 1;
    SetFloors(0.05f, 0.05f, 0.05f);
    std::memset(m_binGain, 0, sizeof(float) * size_t(m_binCount));
    std::memset(m_binGainAvg, 0, sizeof(float) * size_t(m_binCount));
    std::memset(m_absence, 0, sizeof(float) * size_t(m_bandCount));
    m_ratioLowLow = 3.0f;
    m_ratioLowHigh = 2.0f;
    // Upper limits of the primary-to-reference excess ratio: at or above them a band counts as
    // fully present. The lower limits just set, 3 and 2, stay below them in every band, as
    // Fraction needs.
    for (LONG b = 0; b < m_bandCount; ++b)
        m_ratioHighBand[b] = b <= m_band500 ? 8.0f : (b < m_band4000 ? 5.0f : 3.0f);
    m_groupLow = 2.0f;
    for (LONG g = kFirstGroup; g < 22; ++g)
        m_groupHigh[g] = 3.0f;
}

// f1 holds below 2 kHz, f2 from there to 4 kHz and f3 above; at rates other than 16 kHz f1 holds
// everywhere. The bin floors are expanded from the band floors, so the two must change together.
void CEncPostFilter::SetFloors(float f1, float f2, float f3) {
    m_gainFloor = f1;
    for (LONG b = 0; b < m_bandCount; ++b) {
        if (m_rate != 16000 || b < m_band2000)
            m_bandFloor[b] = f1;
        else
            m_bandFloor[b] = b < m_band4000 ? f2 : f3;
    }
    m_analyzer->Expand(m_binFloor, m_bandFloor);
}

LONG CEncPostFilter::UpdateSnr(const float* x, const float* aux) {
    m_primaryTracker->Process(x, nullptr);
    // Without a reference both trackers follow the primary signal. Their excess ratios then stay
    // near 1, under the lower limits, and the bands read as absent.
    m_referenceTracker->Process(aux != nullptr ? aux : x, nullptr);
    const LONG nb = m_bandCount;
    std::memcpy(m_primaryPower, m_primaryTracker->SmoothPower(), sizeof(float) * size_t(nb));
    std::memcpy(m_referencePower, m_referenceTracker->SmoothPower(), sizeof(float) * size_t(nb));
    // Only the bands from 500 Hz up to m_topBand are smoothed across frequency; the others keep
    // the trackers' values copied above.
    const LONG span = m_topBand - m_band500;
    if (span > 0) {
        SmoothAcross(m_copy + m_band500, m_primaryTracker->SmoothPower() + m_band500, m_bandWindow,
                     1, span);
        std::memcpy(m_primaryPower + m_band500, m_copy + m_band500, sizeof(float) * size_t(span));
        SmoothAcross(m_copy + m_band500, m_referenceTracker->SmoothPower() + m_band500,
                     m_bandWindow, 1, span);
        std::memcpy(m_referencePower + m_band500, m_copy + m_band500, sizeof(float) * size_t(span));
    }
    return CBandGain::UpdateSnr(x, aux);
}

void CEncPostFilter::EstimateAbsence() {
    const LONG nb = m_bandCount;
    const float floor = m_powerFloor;
    const float* noise1 = m_primaryTracker->NoisePower();
    const float* noise2 = m_referenceTracker->NoisePower();
    double sumPower = 0.0;
    double sumNoise = 0.0;
    for (LONG b = m_snrBandStart; b < m_snrBandEnd; ++b) {
        sumPower += m_primaryPower[b];
        sumNoise += noise1[b];
    }
    // The power-to-noise ratio of the whole low range limits every band: with a global ratio of
    // 1.6, qGlobal is 0.5, and a band whose own ratio is 2.4 (q = 0) still gets 0.5.
    const float global = float(sumPower / (sumNoise > floor ? sumNoise : double(floor)));
    const float qGlobal = 1.0f - Fraction(global, 0.8f, 2.4f);
    float* qs = m_primaryTracker->MutableAbsence();
    for (LONG b = m_firstBand; b < nb; ++b) {
        const float rb = m_primaryPower[b] / (noise1[b] > floor ? noise1[b] : floor);
        const float q = 1.0f - Fraction(rb, 0.8f, 2.4f);
        qs[b] = q > qGlobal ? q : qGlobal;
    }
    for (LONG b = 0; b < nb; ++b) {
        const float e1 = m_primaryPower[b] - noise1[b];
        const float e2 = m_referencePower[b] - noise2[b];
        // The primary excess may be zero, but the reference excess is a divisor below and is held
        // at the power floor.
        m_primaryExcess[b] = e1 > 0.0f ? e1 : 0.0f;
        m_referenceExcess[b] = e2 > floor ? e2 : floor;
    }
    for (LONG g = kFirstGroup; g < m_groups; ++g) {
        const GroupEdges& edges = kGroupEdges[g - kFirstGroup];
        // Both sums start at the floor. A group of nine bands without excess on either side gives
        // 1 / (1 + 9) = 0.1, which is below m_groupLow and so means no presence.
        double s1 = floor;
        double s2 = floor;
        for (LONG b = edges.first; b <= edges.last && b < nb; ++b) {
            s1 += m_primaryExcess[b];
            s2 += m_referenceExcess[b];
        }
        m_groupRatio[g] = float(s1 / s2);
        m_groupPresence[g] = Fraction(m_groupRatio[g], m_groupLow, m_groupHigh[g]);
    }
    // m_absenceCopy is only scratch for the ratios here; UpdateNoise overwrites it with the
    // finished absence.
    for (LONG b = 0; b < nb; ++b)
        m_absenceCopy[b] = m_primaryExcess[b] / m_referenceExcess[b];
    for (LONG b = m_firstBand; b < nb; ++b) {
        const float low = b < m_band3400 ? m_ratioLowLow : m_ratioLowHigh;
        // With limits 3 and 8, a ratio of 5 gives a presence of 0.4 and an absence of 0.6. The
        // larger of this and the primary-only value qs wins, so both tests must agree before a
        // band counts as present.
        const float presence = Fraction(m_absenceCopy[b], low, m_ratioHighBand[b]);
        const float q = 1.0f - presence;
        m_absence[b] = q > qs[b] ? q : qs[b];
    }
    for (LONG g = kFirstGroup; g < m_groups; ++g) {
        const GroupEdges& edges = kGroupEdges[g - kFirstGroup];
        for (LONG b = edges.first; b <= edges.last && b < nb; ++b)
            m_absence[b] = 1.0f - (1.0f - m_absence[b]) * m_groupPresence[g];
    }
    for (LONG b = m_firstBand; b < nb; ++b) {
        const float smooth = 0.95f * m_absenceSmooth[b] + 0.05f * m_absence[b];
        // The cap keeps 1 - qs at 0.01 or more, so the probability in UpdateNoise neither loses
        // its numerator nor sticks at zero.
        m_absenceSmooth[b] = smooth < 0.99f ? smooth : 0.99f;
    }
}

LONG CEncPostFilter::UpdateNoise(const float*, const float*) {
    EstimateAbsence();
    const LONG nb = m_bandCount;
    // Saved because m_absence is about to be overwritten with the presence probability, while the
    // noise update at the end still needs the absence.
    std::memcpy(m_absenceCopy, m_absence, sizeof(float) * size_t(nb));
    // Three passes over the bands, each band touching only its own entries: the gains and
    // exponents, the exponentials (library calls), then the probabilities, so that the first and
    // the last run in vector lanes around the calls.
    const LONG first = m_firstBand;
    float* const absence = m_absence;
    const float* const snrPrio = m_snrPrio;
    const float* const bandFloor = m_bandFloor;
    const float* const prevSnrPost = m_prevSnrPost;
    const float* const absenceSmooth = m_absenceSmooth;
    float* const gain = m_gain;
    float* const decay = m_work;
    for (LONG b = first; b < nb; ++b) {
        const float q = absence[b];
        const float xi = snrPrio[b];
        const float wiener = xi / (1.0f + xi);
        const float g = (1.0f - q) * wiener;
        const float floored = g < bandFloor[b] ? bandFloor[b] : g;
        gain[b] = floored < 1.0f ? floored : 1.0f;
        decay[b] = prevSnrPost[b] * (1.0f - q) * wiener;
    }
    // Past v = 87 the exponential is below the smallest normal float and the product cannot
    // reach the last bit of 1 - qs (at least 0.01), so it is left out: the same denominator,
    // without the slow subnormal arithmetic.
    for (LONG b = first; b < nb; ++b) {
        const float v = decay[b];
        decay[b] = v >= 87.0f ? 0.0f : std::exp(-v);
    }
    const float probFloor = m_probFloor;
    for (LONG b = first; b < nb; ++b) {
        const float xi = snrPrio[b];
        const float qs = absenceSmooth[b];
        const float denominator = (1.0f + xi) * qs * decay[b] + (1.0f - qs);
        // From here on m_absence holds presence. With qs = 0.5, a band with xi = 0 and exponential
        // 1 gets 0.5, and one whose exponential has vanished gets 1.
        absence[b] = (1.0f - qs) / (denominator < probFloor ? probFloor : denominator);
    }
    std::memcpy(m_copy, m_absence, sizeof(float) * size_t(nb));
    for (LONG b = 1; b < nb - 1; ++b)
        m_absence[b] = 0.2f * m_copy[b - 1] + 0.6f * m_copy[b] + 0.2f * m_copy[b + 1];
    const float* noise1 = m_primaryTracker->NoisePower();
    for (LONG b = m_firstBand; b < nb; ++b) {
        // Full presence makes alpha 1 and holds the old noise; no presence lets it follow the
        // input at m_noiseAlpha.
        const float alpha = m_noiseAlpha + (1.0f - m_noiseAlpha) * m_absence[b];
        float lambda = alpha * m_noisePower[b] + (1.0f - alpha) * m_primaryPower[b];
        const float above = lambda - noise1[b];
        // The primary tracker's noise is the lower bound, and what lies above it counts only as
        // far as the band is absent: absence 0 falls back to the tracker's value, absence 1 keeps
        // the whole excess.
        lambda = noise1[b] + (above > 0.0f ? above : 0.0f) * m_absenceCopy[b];
        m_noisePower[b] = lambda;
    }
    const LONG span = m_topBand - m_band500;
    if (span > 0) {
        SmoothAcross(m_copy + m_band500, m_noisePower + m_band500, m_bandWindow, 1, span);
        std::memcpy(m_noisePower + m_band500, m_copy + m_band500, sizeof(float) * size_t(span));
    }
    return 0;
}

void CEncPostFilter::GetGain(float* out) {
    if (!m_valid) {
        for (LONG k = 0; k < m_binCount; ++k)
            out[k] = 1.0f;
        return;
    }
    const LONG nb = m_bandCount;
    const LONG bins = m_binCount;
    const LONG first = m_firstBand;
    const float* const gain = m_gain;
    const float* const absence = m_absence;
    const float* const bandFloor = m_bandFloor;
    float* const copy = m_copy;
    for (LONG b = 0; b < nb; ++b)
        copy[b] = b >= first ? gain[b] * absence[b] : bandFloor[b];
    m_analyzer->Expand(m_binGain, m_copy);
    ProtectHarmonics(m_binGain);
    // Halves the distance to the new gain at each call. After Reset a steady gain of 1 comes out
    // as 0.5, 0.75, 0.875.
    for (LONG k = m_firstBand; k < bins; ++k)
        m_binGainAvg[k] = 0.5f * (m_binGainAvg[k] + m_binGain[k]);
    for (LONG k = m_firstBand; k < m_bin500 && k < bins; ++k)
        out[k] = m_binGainAvg[k];
    if (m_bin500 < bins)
        SmoothAcross(out + m_bin500, m_binGainAvg + m_bin500, m_binWindow, 1, bins - m_bin500);
    // The mask is rewritten only in voiced frames, so without this test an old one would be
    // applied. A masked bin gains half as much again, up to 1: 0.5 becomes 0.75, 0.8 stops at 1.
    if (m_voiced)
        for (LONG k = m_bin2000; k < m_bin4000; ++k) {
            const float m = m_harmonicMask[k];
            const float v = (1.0f - m) * out[k] + 1.5f * m * out[k];
            out[k] = v < 1.0f ? v : 1.0f;
        }
    for (LONG k = 0; k < m_firstBand && k < bins; ++k)
        out[k] = m_bandFloor[k];
}

void CEncPostFilter::ProtectHarmonics(float* g) {
    const LONG bins = m_binCount;
    // The cut comes before the floor below, so it cannot push a bin under its floor.
    if (m_noiseDominant)
        for (LONG k = m_bin500; k < m_bin2000; ++k)
            g[k] *= 0.3f;
    const float* const binFloor = m_binFloor;
    for (LONG k = m_firstBand; k < bins; ++k)
        g[k] = g[k] < binFloor[k] ? binFloor[k] : g[k];
    const LONG regions[4] = {m_bin100, m_bin500, m_bin2000, m_bin4000};
    m_lowGainCount = 0;
    for (int r = 0; r < 3; ++r) {
        const LONG from = regions[r];
        const LONG to = regions[r + 1];
        if (to <= from)
            continue;
        float sum = 0.0f;
        for (LONG k = from; k < to; ++k)
            sum += g[k];
        if (sum / float(to - from) < 0.15f)
            ++m_lowGainCount;
    }
    // Two weak regions of the three close everything from 500 Hz up: means of 0.10, 0.12 and 0.40
    // count two. The bins below 500 Hz keep their gains.
    if (m_lowGainCount >= 2)
        for (LONG k = m_bin500; k < bins; ++k)
            g[k] = m_binFloor[k];
    for (LONG k = 0; k < bins; ++k)
        m_binWork[k] = m_primarySpectrum[k] * g[k];
    m_voiced = 0;
    if (m_noiseDominant || m_lowGainCount >= 2)
        return;
    m_voiced = 1;
    LONG best = 0;
    for (LONG c = 0; c < kCandidates; ++c) {
        float sum = 0.0f;
        for (LONG h = 0; h < m_harmonicCounts[c]; ++h) {
            const LONG k = m_harmonicBins[c][h];
            if (k < bins)
                sum += m_harmonicWeights[h] * m_binWork[k];
        }
        m_candidateSums[c] = sum;
        // The sum is stored first, so candidate 0 is compared with itself and needs no starting
        // maximum. On a tie the lower pitch stays; if all sums are zero the result is 100 Hz.
        if (sum > m_candidateSums[best])
            best = c;
    }
    m_f0 = m_candidates[best];
    std::memset(m_harmonicMask, 0, sizeof(float) * size_t(bins));
    // Reuses m_binWork for the absence per bin, so the pitch search must be over by now.
    m_analyzer->Expand(m_binWork, m_primaryTracker->Absence());
    LONG last = m_firstBand;
    for (LONG h = 1; h <= m_candidateHarmonics[best]; ++h) {
        const LONG k = LONG(float(h) * m_f0 * m_binsPerHz + 0.5f);
        // Keeps the three mask writes, k - 1 to k + 1, inside the array.
        if (k < 1 || k + 1 >= bins)
            break;
        if (m_binWork[k] < 0.3f)
            g[k] = 1.0f;
        m_harmonicMask[k - 1] = m_harmonicMask[k] = m_harmonicMask[k + 1] = 1.0f;
        last = k;
    }
    // Between the harmonics the gain drops to the floor, and under the mask it stays as it is.
    // Bins above the last harmonic reached are left alone.
    for (LONG k = m_firstBand; k <= last; ++k)
        g[k] = m_binFloor[k] + (g[k] - m_binFloor[k]) * m_harmonicMask[k];
}
