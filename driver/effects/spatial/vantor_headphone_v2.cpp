/*
 * Runs a table-driven signal-flow program on a circular delay memory, one frame at a time, to make
 * a headphone pair. Set only records a request; the next UpdateParams adopts it and clears the
 * memory. When the rate code or length no longer matches the compiled program, Compile turns the
 * table's relative delays into fixed offsets. RunFrames reads and writes through those offsets,
 * and since its steps share slots, their order is part of the result.
 */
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

const VantorProgram* FindVantorProgram(LONG rateCode) {
    for (const VantorProgram& p : kVantorPrograms) {
        if (p.rateCode == rateCode)
            return &p;
    }
    return nullptr;
}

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
    std::memset(m_memory, 0, 2 * kDefaultLength * sizeof(float));
}

void CVantorHeadphoneV2::Set(ULONG sampleRate, LONG channels) {
    DspTrace("CVantorHeadphoneV2::Set(), rate = %d, chans = %d", static_cast<int>(sampleRate),
             static_cast<int>(channels));
    // The running state stays untouched: UpdateParams compares the request with the current
    // values, so repeating the same Set leaves the delay memory playing.
    m_requestedChannels = channels;
    m_requestedRateCode = RateCodeOf(sampleRate);
}

float CVantorHeadphoneV2::Quantise(float v) {
    // The upper limit lies half a step below full scale: 32767.5 / 32768 would round up to 32768
    // and wrap to -32768 in 16 bits, so it becomes 32767 / 32768.
    if (v >= 0.9999847412109375f)
        v = 0.999969482421875f;
    else if (v < -0.9999847412109375f)
        v = -1.0f;
    // The added 65536 keeps the sum positive, so truncation always rounds down and the 0.5 turns
    // that into rounding to nearest; the mask drops the 65536 again. For v = -1.5 / 32768 the sum
    // is 65535, its low 16 bits are 0xFFFF and the result is -1.
    const auto whole = static_cast<LONG>(65536.5f + 32768.0f * v);
    return static_cast<float>(static_cast<SHORT>(static_cast<USHORT>(whole & 0xFFFF)));
}

void CVantorHeadphoneV2::UpdateParams(float* const* inputs, float* const* outputs, ULONG frames) {
    if (m_requestedRateCode != m_rateCode || m_requestedChannels != m_channels) {
        const VantorProgram* program = FindVantorProgram(m_requestedRateCode);
        // Counts from 0 to 7 are accepted, but RunFrames takes input only for 5 and 7; for the
        // others the program runs on zeros.
        if (program != nullptr && m_requestedChannels >= 0 && m_requestedChannels <= 7) {
            m_rateCode = m_requestedRateCode;
            m_channels = m_requestedChannels;
            m_position = 0;
            m_length = program->memoryLength;
            std::memset(m_memory, 0, 2 * static_cast<size_t>(m_length) * sizeof(float));
            DspTrace("CVantorHeadphoneV2::UpdateParams(), parameters updated");
        } else {
            // A refused request falls back to the current values, so it is not looked up again and
            // the old program plays on with its memory intact.
            m_requestedRateCode = m_rateCode;
            m_requestedChannels = m_channels;
        }
    }
    // Tested apart from the request, so the first call compiles even without a Set, and a new
    // channel count alone keeps the compiled program. After a failure the code -1 matches no rate
    // code, and the next call tries again.
    if (m_program.rateCode != m_rateCode || m_program.length != m_length) {
        const VantorProgram* program = FindVantorProgram(m_rateCode);
        if (program == nullptr || !Compile(*program))
            m_program.rateCode = -1;
    }
    if (m_program.rateCode == m_rateCode && m_program.length == m_length) {
        RunFrames(inputs, outputs, frames);
        return;
    }
    // Without a program that runs, the pair is silent.
    for (ULONG i = 0; i < frames; ++i)
        outputs[0][i] = outputs[1][i] = 0.0f;
}

bool CVantorHeadphoneV2::Compile(const VantorProgram& program) {
    const LONG length = m_length;
    const float* t = program.table;
    const float* const end = program.table + program.tableLength;
    const LONG k = program.earlyTaps;
    if (length <= 0 || static_cast<ULONG>(length) > kMemory || k < 0 || k > kMaxEarlyTaps)
        return false;
    // Addresses are walked relative to the write position (0 and below); an offset is how far
    // behind it the address lies, in the memory.
    const auto offset = [length](LONG address) {
        // With a length of 3588, address -100 gives offset 100 and address -3600 wraps round to
        // 12.
        const LONG c = -address % length;
        return c < 0 ? c + length : c;
    };
    Compiled& c = m_program;
    c.earlyTaps = k;
    LONG cursor = 0;
    for (LONG g = 0; g < 4; ++g) {
        if (end - t < 1 + k)
            return false;
        // Each delay counts from where the last group ended. With k = 2 and delays of 100 and 50,
        // the first group reads offsets 100 and 101, the cursor moves to -102, and the second
        // group reads 152 and 153.
        cursor -= static_cast<LONG>(*t++);
        for (LONG j = 0; j < k; ++j) {
            c.early[g][j] = offset(cursor - j);
            c.earlyCoefficient[g][j] = *t++;
        }
        cursor -= k;
    }
    const LONG c0 = cursor;
    if (end - t < 37)
        return false;
    c.t = t;
    c.c0 = offset(c0);
    for (LONG s = 0; s < 4; ++s) {
        // Seven slots at a spacing of six: the last slot of one section is the first of the next,
        // which is how RunFrames hands a section its input.
        for (LONG j = 0; j <= 6; ++j)
            c.diffusion[s][j] = offset(c0 - 6 * s - j);
    }
    const float* s = t + 36;
    // The diffusion sections end at c0 - 24, so the first sparse tap reads what was written there
    // two frames earlier.
    LONG p = c0 - 26;
    LONG q0 = 0;
    LONG taps = 0;
    for (LONG section = 0; section < 7; ++section) {
        c.sparseBegin[section] = taps;
        if (s >= end)
            return false;
        const auto n = static_cast<LONG>(*s++);
        if (n < 0 || end - s < n)
            return false;
        for (LONG j = 0; j < n; ++j) {
            // A skipped tap still takes up its delay, because the offsets come from j and not from
            // taps.
            if (s[j] == 0.0f)
                continue;
            if (taps == kMaxSparseTaps)
                return false;
            c.sparse[taps] = offset(p - 2 * j);
            c.sparseCoefficient[taps++] = s[j];
        }
        s += n;
        // This is the slot just behind the last tap. With p = -100 and n = 3 the taps lie at 100,
        // 102 and 104, e is -105, and the next section starts at 107.
        const LONG e = p - 2 * n + 1;
        if (section < 6) {
            c.sparseEnd[section] = offset(e);
            p = e - 2;
        } else {
            q0 = e;
        }
    }
    c.sparseBegin[7] = taps;
    // The output part takes 63 values: two rows of 7 mix coefficients, two rows of 15 output
    // terms, then four feedback rows of 4, with a delay after each of the first three (v[48],
    // v[53] and v[58]).
    if (end - s < 63)
        return false;
    c.v = s;
    for (LONG j = 0; j <= 10; ++j) {
        c.left[j] = offset(q0 - j);
        c.right[j] = offset(q0 - 10 - j);
    }
    p = q0 - 20;
    c.feedback[0] = offset(p);
    p -= static_cast<LONG>(c.v[48]);
    c.feedback[1] = offset(p);
    p -= static_cast<LONG>(c.v[53]);
    c.feedback[2] = offset(p);
    p -= static_cast<LONG>(c.v[58]);
    c.feedback[3] = offset(p);
    c.plainDiffusion = c.t[9] == 0.0f && c.t[10] == 0.0f && c.t[11] == 0.0f && c.t[12] == 0.0f;
    for (LONG side = 0; side < 2; ++side) {
        c.mixCount[side] = 0;
        for (LONG r = 0; r < 7; ++r) {
            const float coefficient = c.v[7 * side + r];
            if (coefficient != 0.0f) {
                c.mixSection[side][c.mixCount[side]] = r;
                c.mixCoefficient[side][c.mixCount[side]++] = coefficient;
            }
        }
        c.termCount[side] = 0;
        for (LONG j = 0; j < 15; ++j) {
            const float coefficient = c.v[14 + 15 * side + j];
            if (coefficient != 0.0f) {
                c.termIndex[side][c.termCount[side]] = j;
                c.termCoefficient[side][c.termCount[side]++] = coefficient;
            }
        }
    }
    const LONG rowStart[4] = {44, 49, 54, 59};
    for (LONG row = 0; row < 4; ++row) {
        c.rowCount[row] = 0;
        for (LONG z = 0; z < 4; ++z) {
            const float coefficient = c.v[rowStart[row] + z];
            if (coefficient != 0.0f) {
                c.rowInput[row][c.rowCount[row]] = z;
                c.rowCoefficient[row][c.rowCount[row]++] = coefficient;
            }
        }
    }
    c.rateCode = program.rateCode;
    c.length = length;
    return true;
}

void CVantorHeadphoneV2::RunFrames(float* const* in, float* const* outputs, ULONG frames) {
    const Compiled& c = m_program;
    const float* const T = c.t;
    const LONG k = c.earlyTaps;
    const LONG length = m_length;
    float* const memory = m_memory;
    const bool five = m_channels == 5;
    const bool fed = five || m_channels == 7;

    for (ULONG i = 0; i < frames; ++i) {
        const LONG q = m_position;
        m_position = q + 1 == length ? 0 : q + 1;
        // R[-o] is the slot o behind the write position.
        const float* const R = memory + q + length;
        // R points into the second copy, so R[-o] needs no wrapping for offsets below the length.
        // That holds only as long as every write reaches both copies.
        const auto write = [memory, q, length](LONG o, float value) {
            LONG a = q - o;
            if (a < 0)
                a += length;
            memory[a] = value;
            memory[a + length] = value;
        };

        // Early reflections.
        float e[4];
        for (LONG g = 0; g < 4; ++g) {
            e[g] = 0.0f;
            for (LONG j = 0; j < k; ++j)
                e[g] += R[-c.early[g][j]] * c.earlyCoefficient[g][j];
        }

        // Inputs.
        float a = 0, b = 0, cc0 = 0, ee = 0, f = 0, g = 0, h = 0;
        // Samples in 16-bit scale are brought to about -1 to 1. With five channels, SL and SR take
        // the paths ee and f, which carry the back pair when there are seven, and g and h stay 0.
        if (fed) {
            a = kScale * in[0][i] + kLfeFeed * kScale * in[5][i];
            b = kScale * in[1][i] + kLfeFeed * kScale * in[5][i];
            cc0 = kScale * in[4][i];
            if (five) {
                ee = kScale * in[2][i];
                f = kScale * in[3][i];
            } else {
                g = kScale * in[2][i];
                h = kScale * in[3][i];
                ee = kScale * in[6][i];
                f = kScale * in[7][i];
            }
        }

        float x[6];
        x[1] = T[0] * b + T[1] * f;
        x[2] = T[2] * a + T[3] * ee;
        x[3] = T[4] * g + T[5] * cc0;
        x[4] = T[6] * h + T[7] * cc0;
        x[5] = T[13] * cc0;
        write(c.c0, x[1]);

        // Diffusion sections.
        float y[5];
        for (LONG s = 1; s <= 4; ++s) {
            const LONG* d = c.diffusion[s - 1];
            // A second-order recursive filter: d[1] and d[2] hold the section's input from one and
            // two frames back, d[3] and d[4] its output. The zero written at d[4] ends that
            // history, so d[5] and d[6] read 0. The writes below must follow these reads.
            y[s] = c.plainDiffusion
                       ? 2.0f * (T[8] * x[s])
                       : 2.0f * (T[8] * x[s] + T[9] * R[-d[1]] + T[10] * R[-d[2]] +
                                 T[11] * (R[-d[3]] + R[-d[5]]) + T[12] * (R[-d[4]] + R[-d[6]]));
            write(d[2], y[s]);
            write(d[4], 0.0f);
            write(d[6], x[s + 1]);
        }
        const float z[4] = {y[1] + e[0], y[2] + e[1], y[3] + e[2], y[4] + e[3]};
        const float w1 = T[14] * a + T[15] * e[3];
        const float w2 = T[16] * b + T[17] * e[0];
        const float w3 = T[20] * ee + T[21] * e[1];
        const float w4 = T[22] * f + T[23] * e[2];

        // Sparse sections, every other slot.
        float r[7];
        for (LONG section = 0; section < 7; ++section) {
            r[section] = 0.0f;
            for (LONG j = c.sparseBegin[section]; j < c.sparseBegin[section + 1]; ++j)
                r[section] += R[-c.sparse[j]] * c.sparseCoefficient[j];
            // Clearing the slot behind the last tap keeps what has passed through one section from
            // running on into the next.
            if (section < 6)
                write(c.sparseEnd[section], 0.0f);
        }

        float mix[2];
        for (LONG side = 0; side < 2; ++side) {
            mix[side] = 0.0f;
            for (LONG j = 0; j < c.mixCount[side]; ++j)
                mix[side] += c.mixCoefficient[side][j] * r[c.mixSection[side][j]];
        }
        const float s1 = mix[0], s2 = mix[1];
        write(c.left[0], s1);

        // Output sums, each slot read before it is written: the fifteen values in the order of
        // the side's terms (the lead, the ten slots of its window and its four direct values).
        const float cc = T[13] * cc0;
        // The fifteen values are five signals, each as it is now and as it was one and two frames
        // back: the lead, cc and the three in own. Each write below replaces a signal that has
        // reached its second frame with the next one, so value[4] is cc from one frame back.
        const auto sum = [R, &write, cc](LONG count, const LONG* index, const float* coefficient,
                                         const LONG* slots, float lead, const float(&own)[3]) {
            const float value[15] = {lead,         R[-slots[1]], R[-slots[2]], cc,
                                     R[-slots[3]], R[-slots[4]], own[0],       R[-slots[5]],
                                     R[-slots[6]], own[1],       R[-slots[7]], R[-slots[8]],
                                     own[2],       R[-slots[9]], R[-slots[10]]};
            float out = 0.0f;
            for (LONG j = 0; j < count; ++j)
                out += coefficient[j] * value[index[j]];
            write(slots[2], cc);
            write(slots[4], own[0]);
            write(slots[6], own[1]);
            write(slots[8], own[2]);
            return out;
        };
        const float left = sum(c.termCount[0], c.termIndex[0], c.termCoefficient[0], c.left, s1,
                               {w1, T[18] * g, w3});
        // This must follow the left sum, which still reads w3 from two frames back in left[10].
        // The same slot is right[0], where s2 starts its way through the right window.
        write(c.left[10], s2);
        const float right = sum(c.termCount[1], c.termIndex[1], c.termCoefficient[1], c.right, s2,
                                {w2, T[19] * h, w4});

        // Feedback rows.
        for (LONG row = 0; row < 4; ++row) {
            float value = 0.0f;
            for (LONG j = 0; j < c.rowCount[row]; ++j)
                value += c.rowCoefficient[row][j] * z[c.rowInput[row][j]];
            // Row 0 writes to the slot that is also right[10], so the rows must come after the
            // right sum.
            write(c.feedback[row], value);
        }

        // The inputs of this frame are read: the outputs may be inputs 0 and 1.
        outputs[0][i] = Quantise(left);
        outputs[1][i] = Quantise(right);
    }
}
