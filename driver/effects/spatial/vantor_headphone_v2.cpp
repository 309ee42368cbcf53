#include "driver/effects/spatial/vantor_headphone_v2.h"

#include <cstring>

#include "driver/engine/core/dsp_trace.h"

namespace {

constexpr float kScale = 3.0517578e-5f;  // 1 / 32768
constexpr float kLfeFeed = 0.707f;
constexpr LONG kDefaultLength = 3588;

struct RateCode {
    ULONG rate;
    LONG code;
};
constexpr RateCode kRateCodes[] = {
    {48000, 0}, {44100, 1}, {32000, 2}, {96000, 16}, {88200, 17},
};

}  // namespace

CVantorHeadphoneV2::CVantorHeadphoneV2() {
    DspTrace("CVantorHeadphoneV2::CVantorHeadphoneV2()");
}

CVantorHeadphoneV2::~CVantorHeadphoneV2() = default;

LONG CVantorHeadphoneV2::RateCodeOf(ULONG sampleRate) {
    for (const RateCode& r : kRateCodes) {
        if (r.rate == sampleRate)
            return r.code;
    }
    return 1;
}

void CVantorHeadphoneV2::Init() {
    DspTrace("CVantorHeadphoneV2::Init()");
    m_rateCode = m_channels = m_requestedRateCode = m_requestedChannels = 0;
    m_base = m_memory;
    m_position = 0;
    m_length = kDefaultLength;
    std::memset(m_memory, 0, kDefaultLength * sizeof(float));
}

void CVantorHeadphoneV2::Set(ULONG sampleRate, LONG channels) {
    DspTrace("CVantorHeadphoneV2::Set(), rate = %d, chans = %d", static_cast<int>(sampleRate),
             static_cast<int>(channels));
    m_requestedChannels = channels;
    m_requestedRateCode = RateCodeOf(sampleRate);
}

// Every address of a program lies less than one memory length away from the write position,
// so one correction either way brings it into the memory.
LONG CVantorHeadphoneV2::Wrap(LONG address) const {
    if (address < 0)
        return address + m_length;
    return address >= m_length ? address - m_length : address;
}

float CVantorHeadphoneV2::Quantise(float v) {
    if (v >= 0.9999847412109375f)
        v = 0.999969482421875f;
    else if (v < -0.9999847412109375f)
        v = -1.0f;
    const auto whole = static_cast<LONG>(65536.5f + 32768.0f * v);
    return static_cast<float>(static_cast<SHORT>(static_cast<USHORT>(whole & 0xFFFF)));
}

void CVantorHeadphoneV2::UpdateParams(float* const* inputs, float* const* outputs, ULONG frames) {
    if (m_requestedRateCode != m_rateCode || m_requestedChannels != m_channels) {
        const VantorProgram* program = FindVantorProgram(m_requestedRateCode);
        if (program != nullptr && m_requestedChannels >= 0 && m_requestedChannels <= 7) {
            m_rateCode = m_requestedRateCode;
            m_channels = m_requestedChannels;
            m_position = 0;
            m_length = program->memoryLength;
            std::memset(m_memory, 0, static_cast<size_t>(m_length) * sizeof(float));
            DspTrace("CVantorHeadphoneV2::UpdateParams(), parameters updated");
        } else {
            m_requestedRateCode = m_rateCode;
            m_requestedChannels = m_channels;
        }
    }
    for (ULONG i = 0; i < frames; ++i) {
        float left = 0.0f, right = 0.0f;
        RunFrame(inputs, i, &left, &right);
        outputs[0][i] = left;
        outputs[1][i] = right;
    }
}

void CVantorHeadphoneV2::RunFrame(float* const* in, ULONG i, float* outLeft, float* outRight) {
    const VantorProgram* program = FindVantorProgram(m_rateCode);
    if (program == nullptr)
        return;
    const float* t = program->table;
    const LONG k = program->earlyTaps;

    const LONG q = m_position;
    m_position = Wrap(q + 1);

    // Early reflections.
    LONG cursor = q;
    float e[4];
    for (float& eg : e) {
        cursor -= static_cast<LONG>(*t++);
        eg = 0.0f;
        for (LONG j = 0; j < k; ++j)
            eg += At(cursor - j) * *t++;
        cursor -= k;
    }
    const LONG c0 = cursor;

    // Inputs.
    float a = 0, b = 0, c = 0, ee = 0, f = 0, g = 0, h = 0;
    if (m_channels == 5 || m_channels == 7) {
        a = kScale * in[0][i] + kLfeFeed * kScale * in[5][i];
        b = kScale * in[1][i] + kLfeFeed * kScale * in[5][i];
        c = kScale * in[4][i];
        if (m_channels == 5) {
            ee = kScale * in[2][i];
            f = kScale * in[3][i];
        } else {
            g = kScale * in[2][i];
            h = kScale * in[3][i];
            ee = kScale * in[6][i];
            f = kScale * in[7][i];
        }
    }

    const float* T = t;
    float x[6];
    x[1] = T[0] * b + T[1] * f;
    x[2] = T[2] * a + T[3] * ee;
    x[3] = T[4] * g + T[5] * c;
    x[4] = T[6] * h + T[7] * c;
    x[5] = T[13] * c;
    At(c0) = x[1];

    // Diffusion sections.
    float y[5];
    for (LONG s = 1; s <= 4; ++s) {
        const LONG base = c0 - 6 * (s - 1);
        y[s] =
            2.0f * (T[8] * x[s] + T[9] * At(base - 1) + T[10] * At(base - 2) +
                    T[11] * (At(base - 3) + At(base - 5)) + T[12] * (At(base - 4) + At(base - 6)));
        At(base - 2) = y[s];
        At(base - 4) = 0.0f;
        At(base - 6) = x[s + 1];
    }
    const float z1 = y[1] + e[0], z2 = y[2] + e[1], z3 = y[3] + e[2], z4 = y[4] + e[3];
    const float w1 = T[14] * a + T[15] * e[3];
    const float w2 = T[16] * b + T[17] * e[0];
    const float w3 = T[20] * ee + T[21] * e[1];
    const float w4 = T[22] * f + T[23] * e[2];

    // Sparse sections, every other slot.
    const float* s = T + 36;
    LONG p = c0 - 26;
    LONG q0 = 0;
    float r[7];
    for (int section = 0; section < 7; ++section) {
        const auto n = static_cast<LONG>(*s++);
        r[section] = 0.0f;
        for (LONG j = 0; j < n; ++j)
            r[section] += At(p - 2 * j) * s[j];
        s += n;
        const LONG end = p - 2 * n + 1;
        if (section < 6) {
            At(end) = 0.0f;
            p = end - 2;
        } else {
            q0 = end;
        }
    }
    const float* v = s;

    float s1 = 0.0f, s2 = 0.0f;
    for (int j = 0; j < 7; ++j) {
        s1 += v[j] * r[j];
        s2 += v[7 + j] * r[j];
    }
    At(q0) = s1;

    // Output sums, each slot read before it is written.
    const float cc = T[13] * c;
    const float gg = T[18] * g;
    const float hh = T[19] * h;
    float m[11];
    for (LONG j = 1; j <= 10; ++j)
        m[j] = At(q0 - j);
    const float left = v[14] * s1 + v[15] * m[1] + v[16] * m[2] + v[17] * cc + v[18] * m[3] +
                       v[19] * m[4] + v[20] * w1 + v[21] * m[5] + v[22] * m[6] + v[23] * gg +
                       v[24] * m[7] + v[25] * m[8] + v[26] * w3 + v[27] * m[9] + v[28] * m[10];
    At(q0 - 2) = cc;
    At(q0 - 4) = w1;
    At(q0 - 6) = gg;
    At(q0 - 8) = w3;
    At(q0 - 10) = s2;

    const LONG q1 = q0 - 10;
    for (LONG j = 1; j <= 10; ++j)
        m[j] = At(q1 - j);
    const float right = v[29] * s2 + v[30] * m[1] + v[31] * m[2] + v[32] * cc + v[33] * m[3] +
                        v[34] * m[4] + v[35] * w2 + v[36] * m[5] + v[37] * m[6] + v[38] * hh +
                        v[39] * m[7] + v[40] * m[8] + v[41] * w4 + v[42] * m[9] + v[43] * m[10];
    At(q1 - 2) = cc;
    At(q1 - 4) = w2;
    At(q1 - 6) = hh;
    At(q1 - 8) = w4;

    // Feedback rows.
    p = q1 - 10;
    At(p) = v[44] * z1 + v[45] * z2 + v[46] * z3 + v[47] * z4;
    p -= static_cast<LONG>(v[48]);
    At(p) = v[49] * z1 + v[50] * z2 + v[51] * z3 + v[52] * z4;
    p -= static_cast<LONG>(v[53]);
    At(p) = v[54] * z1 + v[55] * z2 + v[56] * z3 + v[57] * z4;
    p -= static_cast<LONG>(v[58]);
    At(p) = v[59] * z1 + v[60] * z2 + v[61] * z3 + v[62] * z4;

    *outLeft = Quantise(left);
    *outRight = Quantise(right);
}
