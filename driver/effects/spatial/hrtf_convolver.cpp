#include "driver/effects/spatial/hrtf_convolver.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include "driver/engine/core/parameter_block.h"
#include "driver/engine/core/speaker_layouts.h"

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
                for (ULONG k = 0; k < kBins; ++k)
                    m_lateFilters[k][p][ear] = bins[k];
            }
        }
    } else {
        std::memset(m_lateFilters, 0, sizeof(m_lateFilters));
        std::memset(m_lateRing, 0, sizeof(m_lateRing));
    }
    const ULONG sourceBits[kSources] = {1, 2, 1, 3, 4};
    // Left current, left previous, right current, right previous, into the per-bin slots
    // (left current, right current, left previous, right previous).
    const ULONG slots[4] = {0, 2, 1, 3};
    for (ULONG s = 0; s < kSources; ++s) {
        if ((flags & (1u << sourceBits[s])) != 0) {
            for (ULONG slot : slots) {
                DecodePartition(reader, width, step, bins);
                for (ULONG k = 0; k < kBins; ++k)
                    m_sourceFilters[s][k][slot] = bins[k];
            }
        } else {
            for (ULONG k = 0; k < kBins; ++k) {
                for (Complex& c : m_sourceFilters[s][k])
                    c = {0.0f, 0.0f};
                m_sourceRing[s][k][0] = m_sourceRing[s][k][1] = {0.0f, 0.0f};
            }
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
    for (ULONG j = 0; j < frames; ++j) {
        float* frame = m_input[m_fill + j];
        const float lfe = headphones ? in[5][j] : 0.0f;
        frame[0] = (in[0][j] + lfe) * kInputScale;
        frame[1] = in[4][j] * kInputScale;
        frame[2] = (in[1][j] + lfe) * kInputScale;
        frame[3] = in[2][j] * kInputScale;
        frame[4] = in[3][j] * kInputScale;
    }
    m_fill += frames;
    if (m_fill == kBlock) {
        RenderBlock();
        m_fill = 0;
    }
    for (ULONG j = 0; j < frames; ++j) {
        out[0][j] = scale * m_output[m_fill + j][0];
        out[1][j] = scale * m_output[m_fill + j][1];
    }
}

void CHrtfConvolver::RenderBlock() {
    if (m_mode == 0 || m_mode == 4) {
        for (ULONG k = 0; k < kBlock; ++k) {
            float left = 0.0f, right = 0.0f;
            for (ULONG s = 0; s < kSources; ++s) {
                left += m_matrix[s][0] * m_input[k][s];
                right += m_matrix[s][1] * m_input[k][s];
            }
            m_output[k][0] = left;
            m_output[k][1] = right;
        }
        return;
    }
    const float* a = m_window;
    for (ULONG s = 0; s < kSources; ++s) {
        for (ULONG k = 0; k < kBlock; ++k) {
            const float p = m_history[s][k], x = m_input[k][s];
            m_transform[k] = {a[kBlock - k] * p - a[k] * x, a[kBlock - k] * x + a[k] * p};
            m_history[s][k] = x;
        }
        ippsFFTFwd_CToC_32fc(reinterpret_cast<const Ipp32fc*>(m_transform),
                             reinterpret_cast<Ipp32fc*>(m_fftOut), m_fft, nullptr);
        if (s == 0) {
            m_ringIndex = m_ringIndex == 0 ? 1 : 0;
            std::memset(m_ears, 0, sizeof(m_ears));
            std::memset(m_lateSend, 0, sizeof(m_lateSend));
        }
        const ULONG now = m_ringIndex, before = 1 - m_ringIndex;
        for (ULONG k = 0; k < kBins; ++k) {
            Complex& slot = m_sourceRing[s][k][now];
            m_lateSend[k].re += m_sendGains[s] * slot.re;  // two blocks ago
            m_lateSend[k].im += m_sendGains[s] * slot.im;
            slot = m_fftOut[k];
            const Complex x = m_fftOut[k], p = m_sourceRing[s][k][before];
            const Complex* h = m_sourceFilters[s][k];
            for (ULONG ear = 0; ear < 2; ++ear) {
                const Complex hc = h[ear], hp = h[2 + ear];
                m_ears[ear][k].re += hc.re * x.re - hc.im * x.im + hp.re * p.re - hp.im * p.im;
                m_ears[ear][k].im -= hc.re * x.im + hc.im * x.re + hp.re * p.im + hp.im * p.re;
            }
        }
    }
    m_lateIndex = m_lateIndex == 0 ? kLatePartitions - 1 : m_lateIndex - 1;
    for (ULONG k = 0; k < kBins; ++k) {
        m_lateRing[k][m_lateIndex] = m_lateSend[k];
        for (ULONG p = 0; p < m_latePartitions[k]; ++p) {
            const Complex x = m_lateRing[k][(m_lateIndex + p) % kLatePartitions];
            for (ULONG ear = 0; ear < 2; ++ear) {
                const Complex h = m_lateFilters[k][p][ear];
                m_ears[ear][k].re += h.re * x.re - h.im * x.im;
                m_ears[ear][k].im -= h.re * x.im + h.im * x.re;
            }
        }
    }
    for (ULONG ear = 0; ear < 2; ++ear) {
        ippsFFTFwd_CToC_32fc(reinterpret_cast<const Ipp32fc*>(m_ears[ear]),
                             reinterpret_cast<Ipp32fc*>(m_fftOut), m_fft, nullptr);
        for (ULONG k = 0; k < kBlock; ++k)
            m_output[k][ear] = -(a[k] * m_fftOut[k].re + a[kBlock - k] * m_fftOut[k].im);
    }
}
