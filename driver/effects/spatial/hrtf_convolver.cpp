#include "driver/effects/spatial/hrtf_convolver.h"

#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "driver/engine/core/parameter_block.h"
#include "driver/engine/core/speaker_layouts.h"
#include "platform/dsp/float_vectors.h"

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

// The same loops built for AVX, where the processor has it: eight bins to a vector, each bin
// adding exactly what it adds four to a vector (this file is built without fused multiply-adds).
__attribute__((target("avx"))) void AddSourceBinsWide(
    ULONG bins, const float* xr, const float* xi, const float* pr, const float* pi,
    const float* lcr, const float* lci, const float* lpr, const float* lpi, const float* rcr,
    const float* rci, const float* rpr, const float* rpi, float* __restrict ar,
    float* __restrict ai, float* __restrict br, float* __restrict bi) {
    AddSourceBins(bins, xr, xi, pr, pi, lcr, lci, lpr, lpi, rcr, rci, rpr, rpi, ar, ai, br, bi);
}

__attribute__((target("avx"))) void AddLateBinsWide(ULONG begin, ULONG end, const float* xr,
                                                    const float* xi, const float* lr,
                                                    const float* li, const float* rr,
                                                    const float* ri, float* __restrict ar,
                                                    float* __restrict ai, float* __restrict br,
                                                    float* __restrict bi) {
    AddLateBins(begin, end, xr, xi, lr, li, rr, ri, ar, ai, br, bi);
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
    for (ULONG j = 0; j < frames; ++j) {
        const float lfe = headphones ? in[5][j] : 0.0f;
        m_input[0][at + j] = (in[0][j] + lfe) * kInputScale;
        m_input[1][at + j] = in[4][j] * kInputScale;
        m_input[2][at + j] = (in[1][j] + lfe) * kInputScale;
        m_input[3][at + j] = in[2][j] * kInputScale;
        m_input[4][at + j] = in[3][j] * kInputScale;
    }
    m_fill += frames;
    if (m_fill == kBlock) {
        RenderBlock();
        m_fill = 0;
    }
    for (ULONG j = 0; j < frames; ++j) {
        out[0][j] = scale * m_output[0][m_fill + j];
        out[1][j] = scale * m_output[1][m_fill + j];
    }
}

void CHrtfConvolver::Store(const Complex* bins, Spectrum* spectrum) {
    for (ULONG k = 0; k < kBins; ++k) {
        spectrum->re[k] = bins[k].re;
        spectrum->im[k] = bins[k].im;
    }
}

void CHrtfConvolver::SendAndStore(float gain, const Complex* bins, Spectrum* slot, Spectrum* send) {
    const auto* interleaved = reinterpret_cast<const float*>(bins);
    const __m128 g = _mm_set1_ps(gain);
    for (ULONG k = 0; k < kBins; k += 4) {
        _mm_storeu_ps(send->re + k, _mm_add_ps(_mm_loadu_ps(send->re + k),
                                               _mm_mul_ps(g, _mm_loadu_ps(slot->re + k))));
        _mm_storeu_ps(send->im + k, _mm_add_ps(_mm_loadu_ps(send->im + k),
                                               _mm_mul_ps(g, _mm_loadu_ps(slot->im + k))));
        const __m128 front = _mm_loadu_ps(interleaved + 2 * k);
        const __m128 back = _mm_loadu_ps(interleaved + 2 * k + 4);
        _mm_storeu_ps(slot->re + k, _mm_shuffle_ps(front, back, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(slot->im + k, _mm_shuffle_ps(front, back, _MM_SHUFFLE(3, 1, 3, 1)));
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
    const bool wide = plat::vec::FloatWidth() >= 8;
    const float* a = m_window;
    const float* ar = m_windowReversed;  // ar[k] = a[kBlock - k]
    m_ringIndex = m_ringIndex == 0 ? 1 : 0;
    const ULONG now = m_ringIndex, before = 1 - m_ringIndex;
    // The late tail's newest input is summed straight into its ring slot, which held the one
    // input no partition reaches any more.
    m_lateIndex = m_lateIndex == 0 ? kLatePartitions - 1 : m_lateIndex - 1;
    Spectrum& send = m_lateRing[m_lateIndex];
    Clear(&send);
    std::memset(&m_ears, 0, sizeof(m_ears));
    for (ULONG s = 0; s < kSources; ++s) {
        const float* x = m_input[s];
        float* history = m_history[s];
        auto* lapped = reinterpret_cast<float*>(m_transform);
        for (ULONG k = 0; k < kBlock; k += 4) {
            const __m128 p = _mm_loadu_ps(history + k);
            const __m128 v = _mm_loadu_ps(x + k);
            const __m128 down = _mm_loadu_ps(ar + k);
            const __m128 up = _mm_loadu_ps(a + k);
            const __m128 re = _mm_sub_ps(_mm_mul_ps(down, p), _mm_mul_ps(up, v));
            const __m128 im = _mm_add_ps(_mm_mul_ps(down, v), _mm_mul_ps(up, p));
            _mm_storeu_ps(lapped + 2 * k, _mm_unpacklo_ps(re, im));
            _mm_storeu_ps(lapped + 2 * k + 4, _mm_unpackhi_ps(re, im));
            _mm_storeu_ps(history + k, v);
        }
        ippsFFTFwd_CToC_32fc(reinterpret_cast<const Ipp32fc*>(m_transform),
                             reinterpret_cast<Ipp32fc*>(m_fftOut), m_fft, nullptr);
        // The slot of this block holds the spectrum of two blocks ago until it is replaced:
        // it goes to the late tail's input as the new spectrum takes its place.
        Spectrum& slot = m_sourceRing[s][now];
        const float gain = m_sendGains[s];
        SendAndStore(gain, m_fftOut, &slot, &send);
        const Spectrum& xs = slot;
        const Spectrum& ps = m_sourceRing[s][before];
        const Spectrum* h = m_sourceFilters[s];  // left now, right now, left before, right before
        (wide ? AddSourceBinsWide : AddSourceBins)(
            kBins, xs.re, xs.im, ps.re, ps.im, h[0].re, h[0].im, h[2].re, h[2].im, h[1].re, h[1].im,
            h[3].re, h[3].im, m_ears[0].re, m_ears[0].im, m_ears[1].re, m_ears[1].im);
    }
    // Partition by partition, each bin still adds its partitions in order.
    for (ULONG p = 0; p < kLatePartitions; ++p) {
        const Spectrum& x = m_lateRing[(m_lateIndex + p) % kLatePartitions];
        const Spectrum& hl = m_lateFilters[p][0];
        const Spectrum& hr = m_lateFilters[p][1];
        for (ULONG r = 0; r < m_lateRunCount[p]; ++r) {
            (wide ? AddLateBinsWide : AddLateBins)(
                m_lateRuns[p][r].begin, m_lateRuns[p][r].end, x.re, x.im, hl.re, hl.im, hr.re,
                hr.im, m_ears[0].re, m_ears[0].im, m_ears[1].re, m_ears[1].im);
        }
    }
    const __m128 sign = _mm_set1_ps(-0.0f);
    for (ULONG ear = 0; ear < 2; ++ear) {
        auto* spectrum = reinterpret_cast<float*>(m_transform);
        for (ULONG k = 0; k < kBins; k += 4) {
            const __m128 re = _mm_loadu_ps(m_ears[ear].re + k);
            const __m128 im = _mm_loadu_ps(m_ears[ear].im + k);
            _mm_storeu_ps(spectrum + 2 * k, _mm_unpacklo_ps(re, im));
            _mm_storeu_ps(spectrum + 2 * k + 4, _mm_unpackhi_ps(re, im));
        }
        ippsFFTFwd_CToC_32fc(reinterpret_cast<const Ipp32fc*>(m_transform),
                             reinterpret_cast<Ipp32fc*>(m_fftOut), m_fft, nullptr);
        const auto* y = reinterpret_cast<const float*>(m_fftOut);
        float* out = m_output[ear];
        for (ULONG k = 0; k < kBlock; k += 4) {
            const __m128 front = _mm_loadu_ps(y + 2 * k);
            const __m128 back = _mm_loadu_ps(y + 2 * k + 4);
            const __m128 re = _mm_shuffle_ps(front, back, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 im = _mm_shuffle_ps(front, back, _MM_SHUFFLE(3, 1, 3, 1));
            const __m128 sum = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(a + k), re),
                                          _mm_mul_ps(_mm_loadu_ps(ar + k), im));
            _mm_storeu_ps(out + k, _mm_xor_ps(sum, sign));
        }
    }
}
