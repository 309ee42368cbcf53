#include "driver/effects/spatial/hrtf_convolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "driver/effects/spatial/tests/spatial_engine.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/speaker_layouts.h"
#include "platform/dsp/float_vectors.h"
#include "platform/dsp/ipp_fft.h"
#include "platform/testing/output_hash.h"

using spatial_test::Noise;
using spatial_test::SpatialEngine;
using Words = DspParameterBlock;
using cd = std::complex<double>;

namespace {

constexpr ULONG kN = 512;

// Writes records in the coefficient file's record layout: header fields, then the coded
// partitions (groups of a 5-bit exponent and sixteen 12-bit values, least significant bit
// first). The test double of the file's authoring tool; it keeps the values it coded.
class RecordWriter {
public:
    RecordWriter(UCHAR room, UCHAR rateCode, UCHAR flags) : m_bytes(71, 0) {
        m_bytes[0] = 2;
        m_bytes[9] = room;
        m_bytes[10] = rateCode;
        m_bytes[11] = flags;
        m_bytes[12] = 12;  // mantissa width
        m_bytes[13] = 13;  // values scaled by 2^-12
    }
    void SendGain(ULONG s, double g) { Put16(14 + 2 * s, Q14(g)); }
    void LateCount(ULONG p, ULONG c) { Put16(24 + 2 * p, c); }
    void Matrix(ULONG s, double left, double right) {
        Put16(48 + 4 * s, Q14(left));
        Put16(50 + 4 * s, Q14(right));
    }
    // One partition of 512 coded values from the noise; returns them as the reader sees them.
    std::vector<double> Partition(Noise& noise) {
        std::vector<double> d(kN);
        for (ULONG g = 0; g < 32; ++g) {
            PutBits(12, 5);
            for (ULONG v = 0; v < 16; ++v) {
                const auto value = static_cast<LONG>(std::lround(noise.Next() * 2047.0));
                PutBits(static_cast<ULONG>(value) & 0xFFF, 12);
                d[g * 16 + v] = value / 4096.0;
            }
        }
        return d;
    }
    HrtfRecord Finish() {
        const auto length = static_cast<ULONG>(m_bytes.size());
        for (ULONG i = 0; i < 4; ++i)
            m_bytes[1 + i] = static_cast<UCHAR>(length >> (8 * i));
        return {m_bytes.data(), length};
    }

private:
    static ULONG Q14(double g) {
        return static_cast<USHORT>(static_cast<SHORT>(std::lround(g * 16384)));
    }
    void Put16(ULONG at, ULONG v) {
        m_bytes[at] = static_cast<UCHAR>(v);
        m_bytes[at + 1] = static_cast<UCHAR>(v >> 8);
    }
    void PutBits(ULONG value, ULONG bits) {
        for (ULONG i = 0; i < bits; ++i, ++m_bit) {
            if (m_bit / 8 + 71 >= m_bytes.size())
                m_bytes.push_back(0);
            m_bytes[71 + m_bit / 8] |= static_cast<UCHAR>(((value >> i) & 1u) << (m_bit % 8));
        }
    }
    std::vector<UCHAR> m_bytes;
    ULONG m_bit = 0;
};

// A full set: record 0 is room 1 at 48 kHz (the reset build), the rest whatever the test adds,
// padded with plain gain-matrix records so that every record parses.
struct RecordSet {
    std::vector<RecordWriter> writers;
    std::vector<HrtfRecord> records;
    // Record 0 with every source coded (flags 0x1F): the sources' sends and the late tail's
    // partition counts; its partitions are the test's to add.
    RecordWriter& EverySourceCoded(const double (&send)[5], const ULONG (&lateCounts)[12]) {
        writers.emplace_back(1, 0, 0x1F);
        RecordWriter& w = writers[0];
        for (ULONG s = 0; s < 5; ++s)
            w.SendGain(s, send[s]);
        for (ULONG p = 0; p < 12; ++p)
            w.LateCount(p, lateCounts[p]);
        return w;
    }
    void Finish() {
        while (writers.size() < CHrtfConvolver::kRecords)
            writers.emplace_back(0, 1, 0);
        for (auto& w : writers)
            records.push_back(w.Finish());
    }
};

class HrtfConvolverTest : public spatial_test::PoolLeakCheck {
protected:
    HrtfConvolverTest() : engine(48000, 8, SpeakerCode::kHeadphones) {
        ippSetMemoryHooks(&kIppMemoryHooks);
        engine.Parameters()->PutWord(Words::kVantorHeadphoneOn, 1);
    }
    std::unique_ptr<CHrtfConvolver> Make(RecordSet& set) {
        auto c = std::make_unique<CHrtfConvolver>(
            set.records.data(), static_cast<ULONG>(set.records.size()), engine.Parameters());
        EXPECT_EQ(c->InitFft(), 1u);
        return c;
    }
    // Runs six channels through in 128-frame calls; returns the two outputs.
    static void Run(CHrtfConvolver& c, const std::vector<float> (&in)[6], std::vector<float>* l,
                    std::vector<float>* r) {
        std::vector<float> block(6 * 128);
        float* ch[6];
        for (ULONG k = 0; k < 6; ++k)
            ch[k] = block.data() + k * 128;
        for (size_t done = 0; done < in[0].size(); done += 128) {
            for (ULONG k = 0; k < 6; ++k)
                std::copy(in[k].begin() + done, in[k].begin() + done + 128, ch[k]);
            c.Process(ch, ch, 128);
            l->insert(l->end(), ch[0], ch[0] + 128);
            r->insert(r->end(), ch[1], ch[1] + 128);
        }
    }
    SpatialEngine engine;
};

// A gain-matrix record (room byte 4) turns the five sources into the pair with the header's
// gains, one block less one call late.
TEST_F(HrtfConvolverTest, GainMatrixRecordGivesItsMatrix) {
    RecordSet set;
    set.writers.emplace_back(1, 0, 0);
    set.writers.emplace_back(4, 0, 0);
    const double gains[5][2] = {
        {1.0, 0.25}, {0.5, 0.5}, {0.25, 1.0}, {0.75, -0.125}, {-0.125, 0.75}};
    for (ULONG s = 0; s < 5; ++s)
        set.writers[1].Matrix(s, gains[s][0], gains[s][1]);
    set.Finish();
    auto c = Make(set);
    ASSERT_EQ(c->LoadFilters(), 1u);
    c->SetRoom(4, 48000);
    // Buffers FL, FR, SL, SR, C, LFE; the sources are FL, C, FR, SL, SR.
    const float level[6] = {1000, 2000, 3000, 4000, 5000, 0};
    std::vector<float> in[6];
    for (ULONG k = 0; k < 6; ++k)
        in[k].assign(1024, level[k]);
    std::vector<float> l, r;
    Run(*c, in, &l, &r);
    EXPECT_EQ(c->GetMode(), 4u);
    const double source[5] = {1000, 5000, 2000, 3000, 4000};
    double el = 0, er = 0;
    for (ULONG s = 0; s < 5; ++s) {
        el += gains[s][0] * source[s];
        er += gains[s][1] * source[s];
    }
    EXPECT_EQ(l[383], 0.0f);
    EXPECT_NEAR(l[384], el, 1e-2);
    EXPECT_NEAR(r[384], er, 1e-2);
    EXPECT_NEAR(l[1000], el, 1e-2);
}

// The transform path against a slow evaluation of the same lapped transform in double
// precision (direct DFTs), with coded filters for every source and a late tail.
TEST_F(HrtfConvolverTest, TransformMatchesSlowEvaluation) {
    RecordSet set;
    static constexpr double kSend[5] = {0.5, 0.25, 0.5, 0.75, 0.75};
    const ULONG counts[12] = {64, 48, 32, 16, 8, 4, 2, 1, 0, 0, 0, 0};
    RecordWriter& w = set.EverySourceCoded(kSend, counts);
    Noise noise(21);
    std::vector<double> late[2][12];
    for (auto& ear : late) {
        for (auto& p : ear)
            p = w.Partition(noise);
    }
    // Per source: left p0, left p1, right p0, right p1.
    std::vector<double> src[5][4];
    for (auto& s : src) {
        for (auto& p : s)
            p = w.Partition(noise);
    }
    set.Finish();
    auto c = Make(set);
    ASSERT_EQ(c->LoadFilters(), 1u);
    c->SetRoom(1, 48000);

    constexpr ULONG kBlocks = 4;
    std::vector<float> in[6];
    spatial_test::FillNoise(in, kBlocks * kN, 8000.0f, 4);
    std::vector<float> l, r;
    Run(*c, in, &l, &r);

    // Four bins to a vector give the same floats as the processor's widest.
    {
        const size_t previous = plat::vec::LimitFloatWidth(4);
        auto narrow = Make(set);
        ASSERT_EQ(narrow->LoadFilters(), 1u);
        narrow->SetRoom(1, 48000);
        std::vector<float> narrowL, narrowR;
        Run(*narrow, in, &narrowL, &narrowR);
        plat::vec::LimitFloatWidth(previous);
        EXPECT_EQ(narrowL, l);
        EXPECT_EQ(narrowR, r);
    }

    // The slow evaluation.
    double a[kN + 1];
    for (ULONG k = 0; k <= kN; ++k)
        a[k] = std::sin(std::numbers::pi * k / 1024.0) / std::sqrt(2.0);
    const auto dft = [](const std::vector<cd>& z) {
        std::vector<cd> out(kN);
        for (ULONG k = 0; k < kN; ++k) {
            cd sum = 0;
            for (ULONG n = 0; n < kN; ++n)
                sum += z[n] * std::polar(1.0, -2.0 * std::numbers::pi * double(k) * n / kN);
            out[k] = sum;
        }
        return out;
    };
    const auto filter = [&](const std::vector<double>& d) {
        std::vector<cd> z(kN);
        for (ULONG i = 0; i < kN; ++i)
            z[i] = d[i] / std::sqrt(32768.0) * cd(a[kN - i], a[i]);
        return dft(z);
    };
    std::vector<cd> hs[5][4], hl[2][12];
    for (ULONG s = 0; s < 5; ++s) {
        for (ULONG p = 0; p < 4; ++p)
            hs[s][p] = filter(src[s][p]);
    }
    for (ULONG e = 0; e < 2; ++e) {
        for (ULONG p = 0; p < 12; ++p)
            hl[e][p] = filter(late[e][p]);
    }
    std::vector<ULONG> parts(kN, 0);
    for (ULONG p = 0; p < 12; ++p) {
        for (ULONG k = 0; k < counts[p]; ++k) {
            ++parts[k];
            ++parts[kN - 1 - k];
        }
    }
    const ULONG order[5] = {0, 4, 1, 2, 3};  // sources from the buffers FL, C, FR, SL, SR
    const auto sample = [&](ULONG ch, long n) {
        if (n < 0)
            return 0.0;
        const double lfe = ch == 0 || ch == 1 ? in[5][size_t(n)] : 0.0;
        return (in[ch][size_t(n)] + lfe) / 32768.0;
    };
    std::vector<std::vector<cd>> spectra[5];  // per source, per block
    std::vector<std::vector<cd>> sends;       // per block
    double worst = 0.0, peak = 0.0;
    for (ULONG b = 0; b < kBlocks; ++b) {
        for (ULONG s = 0; s < 5; ++s) {
            std::vector<cd> z(kN);
            for (ULONG k = 0; k < kN; ++k) {
                const double x = sample(order[s], long(b * kN + k));
                const double p = sample(order[s], long(b * kN + k) - long(kN));
                z[k] = cd(a[kN - k] * p - a[k] * x, a[kN - k] * x + a[k] * p);
            }
            spectra[s].push_back(dft(z));
        }
        std::vector<cd> send(kN);
        for (ULONG s = 0; s < 5 && b >= 2; ++s) {
            for (ULONG k = 0; k < kN; ++k)
                send[k] += kSend[s] * spectra[s][b - 2][k];
        }
        sends.push_back(send);
        std::vector<cd> ears[2] = {std::vector<cd>(kN), std::vector<cd>(kN)};
        for (ULONG e = 0; e < 2; ++e) {
            for (ULONG k = 0; k < kN; ++k) {
                cd sum = 0;
                for (ULONG s = 0; s < 5; ++s) {
                    // Coded per ear as the current partition, then the previous one.
                    sum += std::conj(hs[s][2 * e][k] * spectra[s][b][k]);
                    if (b >= 1)
                        sum += std::conj(hs[s][2 * e + 1][k] * spectra[s][b - 1][k]);
                }
                for (ULONG p = 0; p < parts[k] && p <= b; ++p)
                    sum += std::conj(hl[e][p][k] * sends[b - p][k]);
                ears[e][k] = sum;
            }
        }
        for (ULONG e = 0; e < 2; ++e) {
            const std::vector<cd> y = dft(ears[e]);
            const std::vector<float>& got = e == 0 ? l : r;
            for (ULONG k = 0; k < kN; ++k) {
                const double expected = -32768.0 * (a[k] * y[k].real() + a[kN - k] * y[k].imag());
                const size_t at = b * kN + 384 + k;
                if (at >= got.size())
                    break;
                worst = std::max(worst, std::fabs(got[at] - expected));
                peak = std::max(peak, std::fabs(expected));
            }
        }
    }
    EXPECT_GT(peak, 100.0);
    EXPECT_LT(worst, peak * 1e-4) << "peak " << peak;
}

// The rendered pair to the bit: every source coded, a late tail whose per-bin lengths change
// inside groups of eight and sixteen bins (odd counts from both ends) and reach all twelve
// partitions, the LFE folded in, long enough for the last partition to take its input. With the
// transforms on their 4-float path (no fused multiply-add, so the same floats in every build) it
// is the recorded pair at every vector width the bins may run on (plain, 4, 8 and 16); on the
// processor's widest transforms, whose fused multiply-adds an optimising build may form where it
// can, every width of the bins gives the plain loops' bits.
TEST_F(HrtfConvolverTest, RenderedPairAsRecordedAtEveryWidth) {
    RecordSet set;
    static constexpr double kSend[5] = {0.5, -0.25, 0.75, 0.375, -0.625};
    const ULONG counts[12] = {203, 77, 61, 45, 37, 29, 21, 13, 9, 5, 3, 1};
    RecordWriter& w = set.EverySourceCoded(kSend, counts);
    Noise noise(77);
    for (ULONG p = 0; p < 24 + 20; ++p)
        w.Partition(noise);
    set.Finish();
    std::vector<float> in[6];
    spatial_test::FillNoise(in, 16 * kN, 12000.0f, 13);
    const auto hash = [](const std::vector<float>& l, const std::vector<float>& r) {
        ptest::CWordHash h;
        h.Add(l);
        h.Add(r);
        return h.value;
    };
    const auto render = [&](size_t width) {
        const size_t previous = plat::vec::LimitFloatWidth(width);
        auto c = Make(set);
        EXPECT_EQ(c->LoadFilters(), 1u);
        c->SetRoom(1, 48000);
        std::vector<float> l, r;
        Run(*c, in, &l, &r);
        plat::vec::LimitFloatWidth(previous);
        float peak = 0.0f;
        for (float v : l)
            peak = std::max(peak, std::fabs(v));
        EXPECT_GT(peak, 100.0f) << "bins " << width << " wide";
        return hash(l, r);
    };
    const size_t widths[] = {16, 8, 4, 1};
    const size_t previousFft = plat::LimitFftVectorWidth(4);
    for (size_t width : widths)
        EXPECT_EQ(render(width), 0xcc72ce34d3d40484ull) << "bins " << width << " wide";
    plat::LimitFftVectorWidth(previousFft);
    const uint64_t plain = render(1);
    for (size_t width : widths)
        EXPECT_EQ(render(width), plain) << "bins " << width << " wide, widest transforms";
}

// A room that no record has keeps the filters of room 1 at 48 kHz; with the headphone switch
// off the outputs are left alone; a frame count that does not divide the block is refused.
TEST_F(HrtfConvolverTest, MissingRoomsSwitchedOffAndStraddlingCalls) {
    RecordSet set;
    set.writers.emplace_back(1, 0, 0x02);
    Noise noise(8);
    for (ULONG p = 0; p < 8; ++p)  // front left and right: four partitions each
        set.writers[0].Partition(noise);
    set.Finish();
    std::vector<float> in[6];
    spatial_test::FillNoise(in, 2048, 5000.0f, 2);
    std::vector<float> outputs[2][2];
    for (ULONG room : {1u, 7u}) {
        auto c = Make(set);
        ASSERT_EQ(c->LoadFilters(), 1u);
        c->SetRoom(room, 48000);
        Run(*c, in, &outputs[room == 1 ? 0 : 1][0], &outputs[room == 1 ? 0 : 1][1]);
        EXPECT_EQ(c->GetMode(), 1u);
    }
    EXPECT_EQ(outputs[0][0], outputs[1][0]);
    EXPECT_EQ(outputs[0][1], outputs[1][1]);

    auto c = Make(set);
    ASSERT_EQ(c->LoadFilters(), 1u);
    std::vector<float> block(6 * 512, 3.0f);
    float* ch[6];
    for (ULONG k = 0; k < 6; ++k)
        ch[k] = block.data() + k * 512;
    engine.Parameters()->PutWord(Words::kVantorHeadphoneOn, 0);
    c->Process(ch, ch, 128);
    for (float v : block)
        ASSERT_EQ(v, 3.0f);
    engine.Parameters()->PutWord(Words::kVantorHeadphoneOn, 1);
    c->Process(ch, ch, 0);
    c->Process(ch, ch, 100);
    c->Process(ch, ch, 480);
    for (float v : block)
        ASSERT_EQ(v, 3.0f);
}

// Records the store cannot carry are refused and leave the filters as they were: a kind other
// than 2, a rate code without a rate, late counts that give a bin more than twelve partitions.
// A record cut short reads zeros past its end.
TEST_F(HrtfConvolverTest, BadRecordsAreRefused) {
    struct Case {
        const char* name;
        UCHAR kind, rateCode;
        ULONG lateCount;
        ULONG length;  // 0: the whole record
        ULONG loads;
    };
    const Case cases[] = {
        {"kind 1", 1, 0, 0, 0, 0},
        {"rate code 5", 2, 5, 0, 0, 0},
        {"late counts overlap", 2, 0, 300, 0, 0},
        {"late count past the bins", 2, 0, 600, 0, 0},
        {"cut short", 2, 0, 0, 20, 1},
        {"header only", 2, 0, 0, 11, 1},
    };
    for (const Case& c : cases) {
        RecordSet set;
        set.writers.emplace_back(1, c.rateCode, 0x1F);
        Noise noise(1);
        for (ULONG p = 0; p < 44; ++p)
            set.writers[0].Partition(noise);
        for (ULONG p = 0; p < 12; ++p)
            set.writers[0].LateCount(p, c.lateCount);
        set.Finish();
        std::vector<UCHAR> bytes(set.records[0].data, set.records[0].data + set.records[0].length);
        bytes[0] = c.kind;
        set.records[0] = {bytes.data(), c.length != 0 ? c.length : ULONG(bytes.size())};
        auto convolver = Make(set);
        EXPECT_EQ(convolver->LoadFilters(), c.loads) << c.name;
    }
    CHrtfConvolver empty(nullptr, 0, engine.Parameters());
    EXPECT_EQ(empty.InitFft(), 1u);
    EXPECT_EQ(empty.LoadFilters(), 0u);
}

}  // namespace
