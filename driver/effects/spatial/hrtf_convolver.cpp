#include "driver/effects/spatial/hrtf_convolver.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <numbers>
#include <type_traits>

#include "driver/engine/core/parameter_block.h"
#include "driver/engine/core/speaker_layouts.h"
#include "platform/dsp/float_vectors.h"

// The 256- and 512-bit vector helpers are always inlined into the functions built for those
// vectors, so the warning about their passing convention does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

using Words = DspParameterBlock;

constexpr float kInputScale = 3.0517578e-5f;  // 1 / 32768
constexpr float kCodedScale = 0.0055242716f;  // 1 / sqrt(32768)
constexpr ULONG kHeaderBytes = 71;

struct RateCode {
    UCHAR code;
    ULONG rate;
};
constexpr RateCode kRateCodes[] = {{0, 48000}, {1, 44100},   {2, 32000},
                                   {3, 22050}, {16, 192000}, {17, 96000}};

// Bytes of a record; past its length, zeros.
class RecordBytes {
public:
    explicit RecordBytes(const HrtfRecord& r) : m_record(r) {}
    UCHAR At(ULONG offset) const {
        return m_record.data != nullptr && offset < m_record.length ? m_record.data[offset] : 0;
    }
    ULONG U16(ULONG offset) const { return At(offset) | (ULONG{At(offset + 1)} << 8); }
    float Q14(ULONG offset) const {
        return static_cast<float>(static_cast<SHORT>(static_cast<USHORT>(U16(offset)))) / 16384.0f;
    }

private:
    HrtfRecord m_record;
};

// The products of both ears run in one pass over the bins, each ear's bins adding exactly
// what they added ear by ear. Every part comes as a parameter of its own, which is what lets
// the compiler run the bins side by side.
// Both ears += conj(current x input + previous x previous input) over every bin.
inline void AddSourceBins(ULONG bins, const float* xr, const float* xi, const float* pr,
                          const float* pi, const float* lcr, const float* lci, const float* lpr,
                          const float* lpi, const float* rcr, const float* rci, const float* rpr,
                          const float* rpi, float* __restrict ar, float* __restrict ai,
                          float* __restrict br, float* __restrict bi) {
    for (ULONG k = 0; k < bins; ++k) {
        ar[k] += lcr[k] * xr[k] - lci[k] * xi[k] + lpr[k] * pr[k] - lpi[k] * pi[k];
        ai[k] -= lcr[k] * xi[k] + lci[k] * xr[k] + lpr[k] * pi[k] + lpi[k] * pr[k];
        br[k] += rcr[k] * xr[k] - rci[k] * xi[k] + rpr[k] * pr[k] - rpi[k] * pi[k];
        bi[k] -= rcr[k] * xi[k] + rci[k] * xr[k] + rpr[k] * pi[k] + rpi[k] * pr[k];
    }
}

// Both ears += conj(filter x input) over bins begin to end - 1.
inline void AddLateBins(ULONG begin, ULONG end, const float* xr, const float* xi, const float* lr,
                        const float* li, const float* rr, const float* ri, float* __restrict ar,
                        float* __restrict ai, float* __restrict br, float* __restrict bi) {
    for (ULONG k = begin; k < end; ++k) {
        ar[k] += lr[k] * xr[k] - li[k] * xi[k];
        ai[k] -= lr[k] * xi[k] + li[k] * xr[k];
        br[k] += rr[k] * xr[k] - ri[k] * xi[k];
        bi[k] -= rr[k] * xi[k] + ri[k] * xr[k];
    }
}

// Everything both ears' spectra are summed from, bin by bin.
struct EarSums {
    // Per source: this block's spectrum, the last block's, and the four filters (left now,
    // right now, left before, right before), each as real parts then imaginary parts.
    struct Source {
        const float *xr, *xi, *pr, *pi;
        const float* h[4][2];
    };
    // Per late partition: its input spectrum and both ears' filters.
    struct Late {
        const float *xr, *xi, *lr, *li, *rr, *ri;
    };
    Source sources[CHrtfConvolver::kSources];
    Late late[CHrtfConvolver::kLatePartitions];
    // Per bin, the late partitions it takes (as a float, compared in lanes); per group of eight
    // bins, the partitions every bin of the group takes and those some bin takes.
    const float* lateCount;
    const UCHAR* groupAll;
    const UCHAR* groupAny;
    float *ar, *ai, *br, *bi;
};

// Both ears' sums in one pass over the bins, a vector of bins at a time, the sums kept in
// registers from the first source to the last partition. Each bin adds the same terms in the
// same order as the source and partition passes above (sources in order, then its partitions in
// order), so each gives the same floats; a partition that only some bins of a vector take is
// added to those bins alone, the others keeping their bits.
using Lanes8 = int __attribute__((vector_size(32)));
using Lanes16 = int __attribute__((vector_size(64)));

// `sum` in the lanes that are on, `kept` in the others, bit for bit.
template <typename V, typename Mask>
[[gnu::always_inline]] inline V Take(Mask on, V sum, V kept) {
    return reinterpret_cast<V>((reinterpret_cast<Mask>(sum) & on) |
                               (reinterpret_cast<Mask>(kept) & ~on));
}

template <typename V>
[[gnu::always_inline]] inline void SumEars(const EarSums& e) {
    using plat::vec::Load;
    using plat::vec::Store;
    using Mask = std::conditional_t<sizeof(V) == sizeof(Lanes8), Lanes8, Lanes16>;
    constexpr ULONG kWidth = sizeof(V) / sizeof(float);
    constexpr ULONG kGroups = kWidth / 8;
    for (ULONG k = 0; k < CHrtfConvolver::kBins; k += kWidth) {
        V ar{}, ai{}, br{}, bi{};
        for (const EarSums::Source& s : e.sources) {
            const V xr = Load<V>(s.xr + k), xi = Load<V>(s.xi + k);
            const V pr = Load<V>(s.pr + k), pi = Load<V>(s.pi + k);
            const V lcr = Load<V>(s.h[0][0] + k), lci = Load<V>(s.h[0][1] + k);
            const V rcr = Load<V>(s.h[1][0] + k), rci = Load<V>(s.h[1][1] + k);
            const V lpr = Load<V>(s.h[2][0] + k), lpi = Load<V>(s.h[2][1] + k);
            const V rpr = Load<V>(s.h[3][0] + k), rpi = Load<V>(s.h[3][1] + k);
            ar = ar + (lcr * xr - lci * xi + lpr * pr - lpi * pi);
            ai = ai - (lcr * xi + lci * xr + lpr * pi + lpi * pr);
            br = br + (rcr * xr - rci * xi + rpr * pr - rpi * pi);
            bi = bi - (rcr * xi + rci * xr + rpr * pi + rpi * pr);
        }
        ULONG all = e.groupAll[k / 8], any = e.groupAny[k / 8];
        for (ULONG g = 1; g < kGroups; ++g) {
            all = all < e.groupAll[k / 8 + g] ? all : e.groupAll[k / 8 + g];
            any = any > e.groupAny[k / 8 + g] ? any : e.groupAny[k / 8 + g];
        }
        ULONG p = 0;
        for (; p < all; ++p) {
            const EarSums::Late& l = e.late[p];
            const V xr = Load<V>(l.xr + k), xi = Load<V>(l.xi + k);
            const V lr = Load<V>(l.lr + k), li = Load<V>(l.li + k);
            const V rr = Load<V>(l.rr + k), ri = Load<V>(l.ri + k);
            ar = ar + (lr * xr - li * xi);
            ai = ai - (lr * xi + li * xr);
            br = br + (rr * xr - ri * xi);
            bi = bi - (rr * xi + ri * xr);
        }
        if (p < any) {
            const V count = Load<V>(e.lateCount + k);
            for (; p < any; ++p) {
                const EarSums::Late& l = e.late[p];
                const Mask on = count > (V{} + static_cast<float>(p));
                const V xr = Load<V>(l.xr + k), xi = Load<V>(l.xi + k);
                const V lr = Load<V>(l.lr + k), li = Load<V>(l.li + k);
                const V rr = Load<V>(l.rr + k), ri = Load<V>(l.ri + k);
                ar = Take(on, ar + (lr * xr - li * xi), ar);
                ai = Take(on, ai - (lr * xi + li * xr), ai);
                br = Take(on, br + (rr * xr - ri * xi), br);
                bi = Take(on, bi - (rr * xi + ri * xr), bi);
            }
        }
        Store(e.ar + k, ar);
        Store(e.ai + k, ai);
        Store(e.br + k, br);
        Store(e.bi + k, bi);
    }
}

__attribute__((target("avx"))) void SumEarsWide(const EarSums& e) {
    SumEars<plat::vec::v8>(e);
}

__attribute__((target("avx512f"))) void SumEarsWidest(const EarSums& e) {
    SumEars<plat::vec::v16>(e);
}

// One block's steps before and after the transforms, on split arrays; every element computed
// alone, so each vector width gives the same floats.
struct BlockSteps {
    const float* up;    // the window, a[k]
    const float* down;  // the window reversed, a[kBlock - k]
    float* re;          // the transform's input, real and imaginary parts
    float* im;
};

// The lapped block of a source: this block's input x against the last one's (history, which
// then takes x).
template <typename V>
[[gnu::always_inline]] inline void Lap(const BlockSteps& b, const float* x, float* history) {
    using plat::vec::Load;
    using plat::vec::Store;
    for (ULONG k = 0; k < CHrtfConvolver::kBlock; k += sizeof(V) / sizeof(float)) {
        const V p = Load<V>(history + k), v = Load<V>(x + k);
        const V down = Load<V>(b.down + k), up = Load<V>(b.up + k);
        Store(b.re + k, down * p - up * v);
        Store(b.im + k, down * v + up * p);
        Store(history + k, v);
    }
}

// send += gain x spectrum, over both parts.
template <typename V>
[[gnu::always_inline]] inline void Send(float gain, const float* re, const float* im, float* sendRe,
                                        float* sendIm) {
    using plat::vec::Load;
    using plat::vec::Store;
    for (ULONG k = 0; k < CHrtfConvolver::kBins; k += sizeof(V) / sizeof(float)) {
        Store(sendRe + k, Load<V>(sendRe + k) + gain * Load<V>(re + k));
        Store(sendIm + k, Load<V>(sendIm + k) + gain * Load<V>(im + k));
    }
}

// An ear's block from its transformed spectrum (yr, yi): -(a[k] yr + a[kBlock - k] yi).
template <typename V>
[[gnu::always_inline]] inline void Unlap(const BlockSteps& b, const float* yr, const float* yi,
                                         float* out) {
    using plat::vec::Load;
    using plat::vec::Store;
    for (ULONG k = 0; k < CHrtfConvolver::kBlock; k += sizeof(V) / sizeof(float))
        Store(out + k,
              -(Load<V>(b.up + k) * Load<V>(yr + k) + Load<V>(b.down + k) * Load<V>(yi + k)));
}

__attribute__((target("avx"))) void LapWide(const BlockSteps& b, const float* x, float* history) {
    Lap<plat::vec::v8>(b, x, history);
}
__attribute__((target("avx512f"))) void LapWidest(const BlockSteps& b, const float* x,
                                                  float* history) {
    Lap<plat::vec::v16>(b, x, history);
}
__attribute__((target("avx"))) void SendWide(float gain, const float* re, const float* im,
                                             float* sendRe, float* sendIm) {
    Send<plat::vec::v8>(gain, re, im, sendRe, sendIm);
}
__attribute__((target("avx512f"))) void SendWidest(float gain, const float* re, const float* im,
                                                   float* sendRe, float* sendIm) {
    Send<plat::vec::v16>(gain, re, im, sendRe, sendIm);
}
__attribute__((target("avx"))) void UnlapWide(const BlockSteps& b, const float* yr, const float* yi,
                                              float* out) {
    Unlap<plat::vec::v8>(b, yr, yi, out);
}
__attribute__((target("avx512f"))) void UnlapWidest(const BlockSteps& b, const float* yr,
                                                    const float* yi, float* out) {
    Unlap<plat::vec::v16>(b, yr, yi, out);
}

}  // namespace

// The coded filter data: fields least significant bit first.
class BitReader {
public:
    BitReader(const RecordBytes& bytes, ULONG start) : m_bytes(bytes), m_bit(start * 8ull) {}
    ULONG Take(ULONG bits) {
        ULONG value = 0;
        for (ULONG i = 0; i < bits; ++i, ++m_bit)
            value |= ULONG{(m_bytes.At(static_cast<ULONG>(m_bit / 8)) >> (m_bit % 8)) & 1u} << i;
        return value;
    }

private:
    const RecordBytes& m_bytes;
    unsigned long long m_bit;
};

CHrtfConvolver::CHrtfConvolver(const HrtfRecord* records, ULONG recordCount,
                               DspParameterBlock* parameters)
    : m_recordCount(records != nullptr ? (recordCount < kRecords ? recordCount : kRecords) : 0),
      m_parameters(parameters) {
    for (ULONG i = 0; i < m_recordCount; ++i)
        m_records[i] = records[i];
    for (ULONG k = 0; k <= kBlock; ++k)
        m_window[k] = static_cast<float>(std::sin(std::numbers::pi * k / 1024.0) / std::sqrt(2.0));
    for (ULONG k = 0; k < kBlock; ++k)
        m_windowReversed[k] = m_window[kBlock - k];
}

CHrtfConvolver::~CHrtfConvolver() {
    if (m_fft != nullptr)
        ippsFFTFree_C_32fc(m_fft);
}

ULONG CHrtfConvolver::InitFft() {
    if (m_fft == nullptr &&
        ippsFFTInitAlloc_C_32fc(&m_fft, 9, IPP_FFT_NODIV_BY_ANY, ippAlgHintNone) != ippStsNoErr) {
        m_fft = nullptr;
    }
    return m_fft != nullptr ? 1 : 0;
}

ULONG CHrtfConvolver::LoadFilters() {
    if (m_recordCount == 0 || m_fft == nullptr)
        return 0;
    std::memset(m_history, 0, sizeof(m_history));
    std::memset(m_sourceRing, 0, sizeof(m_sourceRing));
    std::memset(m_lateRing, 0, sizeof(m_lateRing));
    bool complete = true;
    for (ULONG i = 0; i < kRecords; ++i) {
        m_directory[i] = {0, 0};
        if (i >= m_recordCount) {
            complete = false;
            continue;
        }
        const RecordBytes bytes(m_records[i]);
        bool valid = bytes.At(0) == 2;
        ULONG rate = 0;
        for (const RateCode& r : kRateCodes) {
            if (r.code == bytes.At(10))
                rate = r.rate;
        }
        valid = valid && rate != 0;
        if (!valid) {
            complete = false;
            continue;
        }
        m_directory[i] = {rate, bytes.At(9)};
    }
    const ULONG built = BuildFilters(1, 48000);
    if (!complete || built == 0)
        return 0;
    std::memset(m_input, 0, sizeof(m_input));
    std::memset(m_output, 0, sizeof(m_output));
    std::memset(m_ears, 0, sizeof(m_ears));
    m_fill = 0;
    m_rebuild = 0;
    return 1;
}

void CHrtfConvolver::SetRoom(ULONG room, ULONG sampleRate) {
    m_room = room;
    m_rate = sampleRate;
    m_rebuild = 1;
}

bool CHrtfConvolver::DecodePartition(BitReader& reader, ULONG width, float step, Complex* bins) {
    float d[kBlock];
    for (ULONG g = 0; g < 32; ++g) {
        const ULONG e = reader.Take(5);
        const ULONG b = e < width ? e : width;
        for (ULONG v = 0; v < 16; ++v) {
            LONG value = 0;
            if (b > 0) {
                const ULONG raw = reader.Take(b);
                // Two's complement of b bits.
                value = (raw & (1u << (b - 1))) != 0 ? static_cast<LONG>(raw) - (1L << b)
                                                     : static_cast<LONG>(raw);
                if (e > width)
                    value *= 1L << (e - width);
            }
            d[g * 16 + v] = static_cast<float>(value) * step;
        }
    }
    for (ULONG i = 0; i < kBins; ++i) {
        const float c = d[i] * kCodedScale;
        m_transform[i] = {c * m_window[kBlock - i], c * m_window[i]};
    }
    ippsFFTFwd_CToC_32fc(reinterpret_cast<const Ipp32fc*>(m_transform),
                         reinterpret_cast<Ipp32fc*>(bins), m_fft, nullptr);
    return true;
}

ULONG CHrtfConvolver::BuildFilters(ULONG room, ULONG sampleRate) {
    if (m_fft == nullptr)
        return 0;
    ULONG found = kRecords;
    for (ULONG i = 0; i < kRecords && found == kRecords; ++i) {
        if (m_directory[i].rate == sampleRate && m_directory[i].room == room &&
            m_directory[i].rate != 0)
            found = i;
    }
    if (found == kRecords)
        return 0;
    const RecordBytes bytes(m_records[found]);

    // Late partitions per bin: each count covers bins from both ends. A record that gives a
    // bin more than the twelve partitions the store holds is outside what it can carry.
    ULONG partitions[kBins] = {};
    for (ULONG p = 0; p < kLatePartitions; ++p) {
        const ULONG c = bytes.U16(24 + 2 * p);
        if (c > kBins)
            return 0;
        for (ULONG k = 0; k < c; ++k) {
            ++partitions[k];
            ++partitions[kBins - 1 - k];
        }
    }
    for (ULONG count : partitions) {
        if (count > kLatePartitions)
            return 0;
    }

    m_mode = bytes.At(9);
    for (ULONG s = 0; s < kSources; ++s) {
        m_sendGains[s] = bytes.Q14(14 + 2 * s);
        m_matrix[s][0] = bytes.Q14(48 + 4 * s);
        m_matrix[s][1] = bytes.Q14(50 + 4 * s);
    }
    std::memcpy(m_latePartitions, partitions, sizeof(partitions));
    FindLateRuns();

    const ULONG flags = bytes.At(11);
    const ULONG width = bytes.At(12);
    const LONG exponent = bytes.At(13);
    const auto step = static_cast<float>(std::ldexp(1.0, -(exponent - 1)));
    BitReader reader(bytes, kHeaderBytes + bytes.At(69));
    Complex bins[kBins];
    if ((flags & 1) != 0) {
        for (ULONG ear = 0; ear < 2; ++ear) {
            for (ULONG p = 0; p < kLatePartitions; ++p) {
                DecodePartition(reader, width, step, bins);
                Store(bins, &m_lateFilters[p][ear]);
            }
        }
    } else {
        std::memset(m_lateFilters, 0, sizeof(m_lateFilters));
        std::memset(m_lateRing, 0, sizeof(m_lateRing));
    }
    const ULONG sourceBits[kSources] = {1, 2, 1, 3, 4};
    // Left current, left previous, right current, right previous, into the slots (left
    // current, right current, left previous, right previous).
    const ULONG slots[4] = {0, 2, 1, 3};
    for (ULONG s = 0; s < kSources; ++s) {
        if ((flags & (1u << sourceBits[s])) != 0) {
            for (ULONG slot : slots) {
                DecodePartition(reader, width, step, bins);
                Store(bins, &m_sourceFilters[s][slot]);
            }
        } else {
            for (Spectrum& filter : m_sourceFilters[s])
                Clear(&filter);
            for (Spectrum& spectrum : m_sourceRing[s])
                Clear(&spectrum);
        }
    }
    return 1;
}

void CHrtfConvolver::Process(float* const* in, float* const* out, ULONG frames) {
    const ULONG code = m_parameters->GetWord(Words::kSpeakerCode);
    if ((code == SpeakerCode::kHeadphones &&
         m_parameters->GetWord(Words::kVantorHeadphoneOn) == 0) ||
        (code == SpeakerCode::kStereo && m_parameters->GetWord(Words::kSpeakerConvolverOn) == 0))
        return;
    // The output of a call is read from the block at the fill position the call leaves, so only
    // counts that divide the block keep every read inside it.
    if (frames == 0 || kBlock % frames != 0 || m_fill + frames > kBlock)
        return;
    const float scale = m_parameters->GetWord(Words::kOutputBoost) != 0 ? 65536.0f : 32768.0f;
    if (m_rebuild != 0) {
        if (LoadFilters() != 0)
            BuildFilters(m_room, m_rate);
        else
            m_rebuild = 1;
    }
    const bool headphones = code == SpeakerCode::kHeadphones;
    const ULONG at = m_fill;
    // Sources in their order (front left, centre, front right, left and right surround) from
    // the buffers; the front pair takes the LFE on headphones and a zero otherwise.
    const ULONG buffers[kSources] = {0, 4, 1, 2, 3};
    for (ULONG s = 0; s < kSources; ++s) {
        float* __restrict to = m_input[s] + at;
        const float* __restrict x = in[buffers[s]];
        if (s == 1 || s == 3 || s == 4) {
            for (ULONG j = 0; j < frames; ++j)
                to[j] = x[j] * kInputScale;
        } else if (headphones) {
            const float* __restrict lfe = in[5];
            for (ULONG j = 0; j < frames; ++j)
                to[j] = (x[j] + lfe[j]) * kInputScale;
        } else {
            for (ULONG j = 0; j < frames; ++j)
                to[j] = (x[j] + 0.0f) * kInputScale;
        }
    }
    m_fill += frames;
    if (m_fill == kBlock) {
        RenderBlock();
        m_fill = 0;
    }
    for (ULONG ear = 0; ear < 2; ++ear) {
        float* __restrict to = out[ear];
        const float* __restrict y = m_output[ear] + m_fill;
        for (ULONG j = 0; j < frames; ++j)
            to[j] = scale * y[j];
    }
}

void CHrtfConvolver::Store(const Complex* bins, Spectrum* spectrum) {
    for (ULONG k = 0; k < kBins; ++k) {
        spectrum->re[k] = bins[k].re;
        spectrum->im[k] = bins[k].im;
    }
}

void CHrtfConvolver::Clear(Spectrum* spectrum) {
    std::memset(spectrum, 0, sizeof(*spectrum));
}

void CHrtfConvolver::FindLateRuns() {
    for (ULONG p = 0; p < kLatePartitions; ++p) {
        ULONG count = 0;
        for (ULONG k = 0; k < kBins;) {
            if (m_latePartitions[k] <= p) {
                ++k;
                continue;
            }
            const ULONG begin = k;
            while (k < kBins && m_latePartitions[k] > p)
                ++k;
            m_lateRuns[p][count++] = {static_cast<USHORT>(begin), static_cast<USHORT>(k)};
        }
        m_lateRunCount[p] = count;
    }
    for (ULONG g = 0; g < kBins / 8; ++g) {
        ULONG all = kLatePartitions, any = 0;
        for (ULONG k = 8 * g; k < 8 * g + 8; ++k) {
            all = m_latePartitions[k] < all ? m_latePartitions[k] : all;
            any = m_latePartitions[k] > any ? m_latePartitions[k] : any;
            m_lateCount[k] = static_cast<float>(m_latePartitions[k]);
        }
        m_lateGroupAll[g] = static_cast<UCHAR>(all);
        m_lateGroupAny[g] = static_cast<UCHAR>(any);
    }
}

void CHrtfConvolver::RenderBlock() {
    if (m_mode == 0 || m_mode == 4) {
        for (ULONG k = 0; k < kBlock; ++k) {
            float left = 0.0f, right = 0.0f;
            for (ULONG s = 0; s < kSources; ++s) {
                left += m_matrix[s][0] * m_input[s][k];
                right += m_matrix[s][1] * m_input[s][k];
            }
            m_output[0][k] = left;
            m_output[1][k] = right;
        }
        return;
    }
    const size_t width = plat::vec::FloatWidth();
    m_ringIndex = m_ringIndex == 0 ? 1 : 0;
    const ULONG now = m_ringIndex, before = 1 - m_ringIndex;
    // The late tail's newest input is summed straight into its ring slot, which held the one
    // input no partition reaches any more.
    m_lateIndex = m_lateIndex == 0 ? kLatePartitions - 1 : m_lateIndex - 1;
    Spectrum& send = m_lateRing[m_lateIndex];
    Clear(&send);
    // Below eight lanes each source's terms and then each late partition's are added to the
    // ears' sums in memory; from eight, once every spectrum is in, one pass sums them all.
    const bool summedInOnePass = width >= 8;
    if (!summedInOnePass)
        std::memset(&m_ears, 0, sizeof(m_ears));
    auto* work = reinterpret_cast<float*>(m_transform);
    const BlockSteps steps{m_window, m_windowReversed, work, work + kBins};
    const auto lap = width >= 16 ? LapWidest : width >= 8 ? LapWide : Lap<plat::vec::v4>;
    const auto addToSend = width >= 16 ? SendWidest : width >= 8 ? SendWide : Send<plat::vec::v4>;
    for (ULONG s = 0; s < kSources; ++s) {
        lap(steps, m_input[s], m_history[s]);
        // The slot of this block holds the spectrum of two blocks ago until it is replaced:
        // it goes to the late tail's input, and the new spectrum takes its place.
        Spectrum& slot = m_sourceRing[s][now];
        addToSend(m_sendGains[s], slot.re, slot.im, send.re, send.im);
        ippsFFTFwd_CToC_32f(steps.re, steps.im, slot.re, slot.im, m_fft, nullptr);
        if (summedInOnePass)
            continue;
        const Spectrum& xs = slot;
        const Spectrum& ps = m_sourceRing[s][before];
        const Spectrum* h = m_sourceFilters[s];  // left now, right now, left before, right before
        AddSourceBins(kBins, xs.re, xs.im, ps.re, ps.im, h[0].re, h[0].im, h[2].re, h[2].im,
                      h[1].re, h[1].im, h[3].re, h[3].im, m_ears[0].re, m_ears[0].im, m_ears[1].re,
                      m_ears[1].im);
    }
    if (summedInOnePass) {
        EarSums sums;
        for (ULONG s = 0; s < kSources; ++s) {
            const Spectrum& xs = m_sourceRing[s][now];
            const Spectrum& ps = m_sourceRing[s][before];
            EarSums::Source& source = sums.sources[s];
            source = {xs.re, xs.im, ps.re, ps.im, {}};
            for (ULONG f = 0; f < 4; ++f)
                source.h[f][0] = m_sourceFilters[s][f].re,
                source.h[f][1] = m_sourceFilters[s][f].im;
        }
        for (ULONG p = 0; p < kLatePartitions; ++p) {
            const Spectrum& x = m_lateRing[(m_lateIndex + p) % kLatePartitions];
            const Spectrum& hl = m_lateFilters[p][0];
            const Spectrum& hr = m_lateFilters[p][1];
            sums.late[p] = {x.re, x.im, hl.re, hl.im, hr.re, hr.im};
        }
        sums.lateCount = m_lateCount;
        sums.groupAll = m_lateGroupAll;
        sums.groupAny = m_lateGroupAny;
        sums.ar = m_ears[0].re;
        sums.ai = m_ears[0].im;
        sums.br = m_ears[1].re;
        sums.bi = m_ears[1].im;
        (width >= 16 ? SumEarsWidest : SumEarsWide)(sums);
    } else {
        // Partition by partition, each bin still adds its partitions in order.
        for (ULONG p = 0; p < kLatePartitions; ++p) {
            const Spectrum& x = m_lateRing[(m_lateIndex + p) % kLatePartitions];
            const Spectrum& hl = m_lateFilters[p][0];
            const Spectrum& hr = m_lateFilters[p][1];
            for (ULONG r = 0; r < m_lateRunCount[p]; ++r) {
                AddLateBins(m_lateRuns[p][r].begin, m_lateRuns[p][r].end, x.re, x.im, hl.re, hl.im,
                            hr.re, hr.im, m_ears[0].re, m_ears[0].im, m_ears[1].re, m_ears[1].im);
            }
        }
    }
    const auto unlap = width >= 16 ? UnlapWidest : width >= 8 ? UnlapWide : Unlap<plat::vec::v4>;
    auto* spectrum = reinterpret_cast<float*>(m_fftOut);
    for (ULONG ear = 0; ear < 2; ++ear) {
        ippsFFTFwd_CToC_32f(m_ears[ear].re, m_ears[ear].im, spectrum, spectrum + kBins, m_fft,
                            nullptr);
        unlap(steps, spectrum, spectrum + kBins, m_output[ear]);
    }
}
