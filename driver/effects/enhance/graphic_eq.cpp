#include "driver/effects/enhance/graphic_eq.h"

#include <cmath>

#include "driver/engine/core/engine_context.h"
#include "driver/engine/core/parameter_block.h"

namespace {

using Words = DspParameterBlock;

constexpr LONG kMinus96Db = -96 * 65536;
// A full-scale sine at a band centre reads 0 dB: 32768 x 0.5603, the peak of C x |H|.
constexpr float kMeterScale = 18360.0f;
// The top band's resonator peaks higher than the others; the meter takes that back.
constexpr float kTopBandCorrection = 1.6f;

struct CoefficientSet {
    float a[CGraphicEq::kBands];
    float b[CGraphicEq::kBands];
    float c[CGraphicEq::kBands];
};

// Octave bands from 31 Hz to 16 kHz. Set 1 serves 44.1 and 48 kHz (and any rate without a set
// of its own), set 2 96 kHz, set 3 192 kHz.
constexpr CoefficientSet kSets[3] = {
    {{-1.995705f, -1.991392f, -1.9827119f, -1.9651381f, -1.9291521f, -1.8539586f, -1.691687f,
      -1.3271182f, -0.4944247f, 0.7903675f},
     {0.99572325f, 0.99146473f, 0.98300177f, 0.96628755f, 0.933674f, 0.8714644f, 0.75744647f,
      0.5608058f, 0.24133289f, -0.027299348f},
     {0.0014429714f, 0.0023998315f, 0.004779354f, 0.009478837f, 0.018648716f, 0.036140032f,
      0.068198144f, 0.1234871f, 0.19198121f, 0.46214896f}},
    {{-1.9980292f, -1.9960546f, -1.992094f, -1.9834607f, -1.9666594f, -1.9322878f, -1.8605839f,
      -1.7062136f, -1.3602388f, -0.5690648f},
     {0.9980331f, 0.9960701f, 0.99215555f, 0.9837262f, 0.967713f, 0.93643534f, 0.876662f,
      0.76676226f, 0.5764026f, 0.26642555f},
     {0.00055302616f, 0.0011049666f, 0.002205608f, 0.004575653f, 0.009078044f, 0.017872302f,
      0.034678616f, 0.06557885f, 0.119101785f, 0.20625722f}},
    {{-1.9990151f, -1.9980292f, -1.9960546f, -1.9917634f, -1.9834607f, -1.9666594f, -1.9322878f,
      -1.8605839f, -1.7062136f, -1.3602388f},
     {0.99901605f, 0.9980331f, 0.9960701f, 0.99183f, 0.9837262f, 0.967713f, 0.93643534f, 0.876662f,
      0.76676226f, 0.5764026f},
     {0.00027664902f, 0.00055302616f, 0.0011049666f, 0.002297134f, 0.004575653f, 0.009078044f,
      0.017872302f, 0.034678616f, 0.06557885f, 0.119101785f}},
};

LONG SetForRate(ULONG rate) {
    return rate == 96000 ? 2 : rate == 192000 ? 3 : 1;
}

// A meter reading in 16.16 dB: -96 dB for silence and below, 0 dB at full scale and above.
LONG MeterDb(float v) {
    if (v == 0.0f)
        return kMinus96Db;
    if (v >= 1.0f)
        return 0;
    const double d = 20.0 * std::log10(static_cast<double>(v));
    if (d < -96.0)
        return kMinus96Db;
    return static_cast<LONG>(d * 65536.0);
}

}  // namespace

const float* CGraphicEq::Coefficients(LONG set, LONG table) {
    if (set < 1 || set > 3)
        return nullptr;
    const CoefficientSet& s = kSets[set - 1];
    return table == 0 ? s.a : table == 1 ? s.b : table == 2 ? s.c : nullptr;
}

void CGraphicEq::Init(float* const* buffers, LONG channels, CEngineContext* engine) {
    m_channels = channels < 0 ? 0 : channels > kMaxChannels ? kMaxChannels : channels;
    m_engine = engine;
    m_parameters = engine != nullptr ? engine->GetParameterBlock() : nullptr;
    m_coefficientSet = SetForRate(engine != nullptr ? engine->GetInternalRate() : 0);
    const CoefficientSet& set = kSets[m_coefficientSet - 1];
    m_a = set.a;
    m_b = set.b;
    m_c = set.c;
    if (m_parameters != nullptr) {
        // Every channel's gains are computed on the first block.
        m_parameters->ClearMark(Words::kEqMark, Words::kAllConsumers);
        m_parameters->SetMark(Words::kEqMark, (1u << m_channels) - 1);
    }
    for (LONG c = 0; c < kMaxChannels; ++c) {
        m_buffers[c] = buffers != nullptr ? buffers[c] : nullptr;
        for (LONG k = 0; k < kBands; ++k) {
            m_w1[c][k] = 0.0f;
            m_w2[c][k] = 0.0f;
        }
    }
    // The owner resets the meters at every start; until then they read silence, not full scale.
    ResetGainCache();
}

void CGraphicEq::ResetGainCache() {
    m_position = 0;
    for (LONG k = 0; k < kBands; ++k) {
        for (LONG h = 0; h < kHistory; ++h)
            m_history[k][h] = kMinus96Db;
        m_meters[k] = kMinus96Db;
    }
}

void CGraphicEq::UpdateGains() {
    const ULONG mask = m_parameters->GetWord(Words::kEqMark);
    if (mask == 0)
        return;
    for (LONG n = 0; n < m_channels; ++n) {
        const ULONG bit = 1u << n;
        if ((mask & bit) == 0)
            continue;
        // Cleared before the gains are read, so a change that lands meanwhile is taken on the
        // next block instead of being lost. Bits of channels beyond the count stay set.
        m_parameters->ClearMark(Words::kEqMark, bit);
        for (LONG k = 0; k < kBands; ++k) {
            const double db = m_parameters->GetLong(Words::kEqApplied + n * kBands + k) / 65536.0;
            m_gains[n][k] = static_cast<float>((std::pow(10.0, db / 20.0) - 1.0) * m_c[k]);
        }
    }
}

void CGraphicEq::Process(LONG frames) {
    if (m_parameters == nullptr || frames <= 0)
        return;
    const bool equalising = m_parameters->GetWord(Words::kEqOn) != 0;
    const bool metering = m_parameters->GetWord(Words::kLevelMetersOn) != 0;
    if (!equalising && !metering)
        return;
    UpdateGains();

    float peaks[kBands] = {};
    LONG peakChannels[kBands] = {};
    for (LONG n = 0; n < m_channels; ++n) {
        float* x = m_buffers[n];
        if (n == kLfeChannel || x == nullptr)
            continue;
        float* w1 = m_w1[n];
        float* w2 = m_w2[n];
        const float* g = m_gains[n];
        for (LONG i = 0; i < frames; ++i) {
            const float in = x[i];
            float sum = 0.0f;
            for (LONG k = 0; k < kBands; ++k) {
                const float w = (in - w1[k] * m_a[k]) + (0.0f - w2[k] * m_b[k]);
                const float band = w - w2[k];
                if (band > peaks[k]) {
                    peaks[k] = band;
                    peakChannels[k] = n;
                }
                w2[k] = w1[k];
                w1[k] = w;
                sum += g[k] * band;
            }
            if (equalising)
                x[i] = in + sum;
        }
    }
    UpdateMeters(peaks, peakChannels, equalising);
}

void CGraphicEq::UpdateMeters(const float* peaks, const LONG* peakChannels, bool equalising) {
    float p[kBands];
    for (LONG k = 0; k < kBands; ++k)
        p[k] = peaks[k];
    p[kBands - 1] /= kTopBandCorrection;
    for (LONG k = 0; k < kBands; ++k) {
        // Channel 0's gain stands for every channel: the display shows one row of bands.
        p[k] *= equalising ? m_c[k] + m_gains[0][k] : m_c[k];
        const float smart =
            m_parameters->GetFloat(Words::kEnhancementState0 + static_cast<ULONG>(peakChannels[k]));
        const float v = p[k] / kMeterScale * smart;
        m_history[k][m_position] = MeterDb(v);
        LONG meter = kMinus96Db;
        for (LONG h = 0; h < kHistory; ++h)
            meter = m_history[k][h] > meter ? m_history[k][h] : meter;
        m_meters[k] = meter;
    }
    if (++m_position == kHistory)
        m_position = 0;
    m_parameters->PutLevelMeters(m_meters);
}
