/*
 * Renders two or five sources to two ears by fast convolution in blocks of 512 frames. Each source
 * runs through its own pair of early filters, and the sum of the sources, 1024 frames later,
 * through one tail per ear; spectra of past blocks wait in two rings. LoadRoom fills the filter
 * spectra and SetLevel the cross filters, which ProcessBlock applies last. Both rewrite what
 * ProcessBlock reads and take no lock here, so they must not run at the same time as it.
 */
#include "driver/effects/spatial/room_virtualizer.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "driver/effects/spatial/room_tables.h"

namespace {

// Squared, the two weights add up to about 1 (0.759 + 0.240), so a back channel spreads over both
// sides at nearly unchanged power.
constexpr float kSideFold = 0.871f;
constexpr float kSideCross = 0.49f;
// The loudness gain in room_tables.cpp already counts on this doubling (its 4 g^2); changing it
// here alone would shift the room's level against the dry pair.
constexpr float kOutputGain = 2.0f;

// The side pair folded into the back pair (both results from the old back pair).
inline void FoldSides(float backLeft, float backRight, float sideLeft, float sideRight, float* left,
                      float* right) {
    *left = kSideFold * backLeft + kSideCross * backRight + sideLeft;
    *right = kSideCross * backLeft + kSideFold * backRight + sideRight;
}

// acc += a x b for spectra in the packed order: DC and Nyquist real, then (re, im) pairs.
void MultiplyAdd(const float* a, const float* b, float* acc) {
    // These two are real values sharing the first pair of slots; the complex product below would
    // mix DC with Nyquist.
    acc[0] += a[0] * b[0];
    acc[1] += a[1] * b[1];
    for (LONG k = 2; k < CRoomVirtualizer::kFft; k += 2) {
        acc[k] += a[k] * b[k] - a[k + 1] * b[k + 1];
        acc[k + 1] += a[k] * b[k + 1] + a[k + 1] * b[k];
    }
}

}  // namespace

CRoomVirtualizer::CRoomVirtualizer() {
    // Order 10 means 1024 points: one old block plus one new. Only the inverse divides by the
    // length, so the filters keep their scale through the round trip.
    if (ippsFFTInitAlloc_R_32f(&m_fft, 10, IPP_FFT_DIV_INV_BY_N, ippAlgHintNone) != ippStsNoErr)
        m_fft = nullptr;
    if (m_fft != nullptr)
        LoadRoom(1, 29);
    SetLevel(0);
    Init(kProcessingRate, kBlock, 6, 2, 1.0f);
    if (m_fft != nullptr)
        Format(kProcessingRate, 2);
}

CRoomVirtualizer::~CRoomVirtualizer() {
    if (m_fft != nullptr)
        ippsFFTFree_R_32f(m_fft);
}

NTSTATUS CRoomVirtualizer::Format(ULONG streamRate, LONG outputChannels) {
    if (m_fft == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    m_streamRate = streamRate;
    m_inputChannels = kSources;
    m_outputChannels = std::clamp<LONG>(outputChannels, 1, 2);
    m_nominalBlock = 256;
    m_processingRate = kProcessingRate;
    m_processingBlock = kBlock;
    const NTSTATUS status = SetFormat();
    PrepareState();
    return status;
}

LONG CRoomVirtualizer::ProcessChannels(float* const* channels, LONG frames) {
    LONG blocks = 0;
    float* sources[kSources];
    for (LONG s = 0; s < kSources; ++s)
        sources[s] = m_sources[s];
    for (LONG done = 0; done < frames;) {
        const LONG n = std::min(frames - done, kBlock);
        const float* in[8];
        for (LONG c = 0; c < 8; ++c)
            in[c] = channels[c] + done;
        // The same mix the core makes of eight inputs: the LFE into both fronts at full level,
        // the side pair folded into the back pair.
        for (LONG i = 0; i < n; ++i) {
            m_sources[0][i] = in[0][i] + in[3][i];
            m_sources[1][i] = in[1][i] + in[3][i];
            m_sources[2][i] = in[2][i];
            FoldSides(in[4][i], in[5][i], in[6][i], in[7][i], &m_sources[3][i], &m_sources[4][i]);
        }
        // The output goes back into channels 0 and 1, which is why the sources were copied out
        // first.
        float* outputs[2] = {channels[0] + done, channels[1] + done};
        // Tells ProcessBlock that the five buffers are finished sources; without the flag a count
        // of 5 matches no layout and the samples would not be read.
        m_foldedInputs = true;
        blocks += ProcessBlocks(outputs, 2, sources, kSources, n);
        m_foldedInputs = false;
        done += n;
    }
    return blocks;
}

// Forgets the signal but keeps the loaded room and the cross filters.
void CRoomVirtualizer::PrepareState() {
    std::memset(m_previous, 0, sizeof(m_previous));
    std::memset(m_earlyRing, 0, sizeof(m_earlyRing));
    std::memset(m_tailRing, 0, sizeof(m_tailRing));
    std::memset(m_out, 0, sizeof(m_out));
    std::memset(m_sumHistory, 0, sizeof(m_sumHistory));
    std::memset(m_differenceHistory, 0, sizeof(m_differenceHistory));
    m_earlyIndex = 0;
    m_tailIndex = 0;
}

void CRoomVirtualizer::ApplyRoom(LONG room, LONG presetCode) {
    // The setting counts from large to small, the tables from small to large: 0 becomes 3, 1
    // becomes 2, 2 becomes 1, and other values land on medium.
    const LONG index = room == 0 ? 3 : room == 1 ? 2 : room == 2 ? 1 : 2;
    const LONG codes[] = {25, 29, 30, 31, 34, 35, 39, 40};
    const bool known = std::find(std::begin(codes), std::end(codes), presetCode) != std::end(codes);
    // Code 24 is not in the list but arrives as the fallback, so every result is a pair that has
    // tables.
    LoadRoom(index, known ? presetCode : 24);
}

// Cuts a filter into 512-tap pieces, each zero-padded to 1024 before its transform; the padding
// confines circular wrap-around to the half of the result that ProcessBlock drops.
void CRoomVirtualizer::PartitionFilter(const float* taps, LONG partitions, float* spectra) {
    for (LONG p = 0; p < partitions; ++p) {
        float* slot = spectra + p * kFft;
        std::memcpy(slot, taps + p * kBlock, kBlock * sizeof(float));
        std::memset(slot + kBlock, 0, kBlock * sizeof(float));
        ippsFFTFwd_RToPerm_32f_I(slot, m_fft, nullptr);
    }
}

void CRoomVirtualizer::LoadRoom(LONG roomIndex, LONG presetCode) {
    const ULONG tail = room::TailLength(roomIndex, presetCode);
    // A length of 0 marks a pair without tables; returning here leaves the previous room in place.
    if (m_fft == nullptr || tail == 0)
        return;
    m_roomIndex = roomIndex;
    m_presetCode = presetCode;
    // The taps are built in the tail spectra's space before those are filled.
    float* taps = &m_tail[0][0][0];
    for (ULONG f = 0; f < 10; ++f) {
        room::EarlyFilter(roomIndex, presetCode, f, taps);
        PartitionFilter(taps, kEarlyPartitions, &m_early[f][0][0]);
    }
    // The tail lengths are multiples of 512: 3072 taps make 6 partitions, 7168 make 14.
    m_tailPartitions = static_cast<LONG>(tail) / kBlock;
    // The left ear goes first: its scratch lies in the right ear's space, so the reverse order
    // would overwrite finished right spectra.
    for (ULONG ear = 0; ear < 2; ++ear) {
        // Built at the end of the right ear's space and moved forward partition by partition,
        // never overtaking the spectra being written.
        float* scratch = &m_tail[1][0][0] + kMaxTailPartitions * kFft - tail;
        room::TailFilter(roomIndex, presetCode, ear, scratch);
        float* spectra = &m_tail[ear][0][0];
        for (LONG p = 0; p < m_tailPartitions; ++p) {
            // The detour through m_frame matters for the right ear: with a tail of the maximum
            // length, the last spectrum covers the very taps it is made from.
            std::memmove(m_frame, scratch + p * kBlock, kBlock * sizeof(float));
            std::memset(m_frame + kBlock, 0, kBlock * sizeof(float));
            ippsFFTFwd_RToPerm_32f_I(m_frame, m_fft, nullptr);
            std::memcpy(spectra + p * kFft, m_frame, kFft * sizeof(float));
        }
    }
}

void CRoomVirtualizer::SetLevel(LONG level) {
    if (level == m_level)
        return;
    m_level = level;
    float a[kCrossTaps], b[kCrossTaps];
    if (room::CrossFilters(level, a, b)) {
        m_crossLength = kCrossTaps;
        m_crossReach = 1;
        for (LONG j = 0; j < kCrossTaps; ++j) {
            // Filtering sum and difference takes two convolutions instead of four. At level 20,
            // b[4] is -0.25, so the sum filter holds -0.25 there and the difference filter 0.25;
            // the last non-zero tap is 5, giving a reach of 6.
            m_sumFilter[j] = a[j] + b[j];
            m_differenceFilter[j] = a[j] - b[j];
            if (m_sumFilter[j] != 0.0f || m_differenceFilter[j] != 0.0f)
                m_crossReach = j + 1;
        }
    } else {
        m_crossLength = 1;
        m_crossReach = 1;
        m_sumFilter[0] = 1.0f;
        m_differenceFilter[0] = 1.0f;
    }
    // CrossFilter does not update the histories while bypassed, so they would be stale once a
    // level with filters returns.
    std::memset(m_sumHistory, 0, sizeof(m_sumHistory));
    std::memset(m_differenceHistory, 0, sizeof(m_differenceHistory));
}

void CRoomVirtualizer::ProcessBlock(float* const* outputs, LONG outputCount, float* const* inputs,
                                    LONG inputCount, LONG frames) {
    if (m_fft == nullptr || frames != kBlock || outputCount < 2)
        return;
    const LONG n = kEarlyPartitions;
    const LONG m = m_tailPartitions;
    const bool folded = m_foldedInputs && inputCount == kSources;
    const bool all = folded || inputCount == 6 || inputCount == 8;
    const LONG sources = all ? 5 : 2;
    const LONG r = m_earlyIndex, t = m_tailIndex;

    // The tail hears the sources' spectra of two blocks ago (1024 frames after the early part).
    float* tailIn = m_tailRing[t];
    // Must come before the new spectra are stored: slot r still holds the oldest block, which the
    // source loop overwrites.
    std::memset(tailIn, 0, kFft * sizeof(float));
    for (LONG s = 0; s < sources; ++s) {
        for (LONG k = 0; k < kFft; ++k)
            tailIn[k] += m_earlyRing[s][r][k];
    }

    // Writes into the caller's channels 4 and 5, where the source loop then picks up the folded
    // pair.
    if (inputCount == 8) {
        for (LONG i = 0; i < kBlock; ++i)
            FoldSides(inputs[4][i], inputs[5][i], inputs[6][i], inputs[7][i], &inputs[4][i],
                      &inputs[5][i]);
    }
    if (inputCount == 2 || all) {
        for (LONG s = 0; s < sources; ++s) {
            float* frame = m_earlyRing[s][r];
            // The previous block fills the first half of the frame and the new one the second, as
            // overlap-save needs.
            std::memcpy(frame, m_previous[s], kBlock * sizeof(float));
            float* current = frame + kBlock;
            if (!all || folded) {
                std::memcpy(current, inputs[s], kBlock * sizeof(float));
            } else {
                // The LFE goes into both front sources at full level.
                const LONG channel[5] = {0, 1, 2, 4, 5};
                for (LONG i = 0; i < kBlock; ++i)
                    current[i] = inputs[channel[s]][i] + (s < 2 ? inputs[3][i] : 0.0f);
            }
            std::memcpy(m_previous[s], current, kBlock * sizeof(float));
            ippsFFTFwd_RToPerm_32f_I(frame, m_fft, nullptr);
        }
    }

    std::memset(m_out, 0, sizeof(m_out));
    for (LONG p = 0; p < n; ++p) {
        // This slot holds the block from p steps back, which belongs to filter partition p.
        const LONG slot = (r + p) % n;
        for (LONG s = 0; s < sources; ++s) {
            MultiplyAdd(m_earlyRing[s][slot], m_early[2 * s][p], m_out[0]);
            MultiplyAdd(m_earlyRing[s][slot], m_early[2 * s + 1][p], m_out[1]);
        }
    }
    for (LONG q = 0; q < m; ++q) {
        const LONG slot = (t + q) % m;
        MultiplyAdd(m_tailRing[slot], m_tail[0][q], m_out[0]);
        MultiplyAdd(m_tailRing[slot], m_tail[1][q], m_out[1]);
    }
    for (LONG ear = 0; ear < 2; ++ear) {
        ippsFFTInv_PermToR_32f_I(m_out[ear], m_fft, nullptr);
        // The first half of the inverse contains wrapped-around samples; only the second is a true
        // linear convolution.
        for (LONG k = 0; k < kBlock; ++k)
            outputs[ear][k] = kOutputGain * m_out[ear][kBlock + k];
    }
    // Both indices step backwards so that the next block lands just before the newest one; with 6
    // tail partitions the index runs 0, 5, 4 and so on.
    m_earlyIndex = (r + n - 1) % n;
    m_tailIndex = m > 0 ? (t + m - 1) % m : 0;
    CrossFilter(outputs[0], outputs[1]);
}

void CRoomVirtualizer::CrossFilter(float* left, float* right) {
    if (m_crossLength <= 1)
        return;
    constexpr LONG kHistory = kCrossTaps - 1;
    float* s = m_sumHistory + kHistory;
    float* d = m_differenceHistory + kHistory;
    for (LONG i = 0; i < kBlock; ++i) {
        // New samples follow the 255 old ones, so even tap 255 can read back without wrapping.
        s[i] = left[i] + right[i];
        d[i] = left[i] - right[i];
    }
    // Tap by tap over the block, and only as far as the filters reach: taps past the last
    // non-zero one add nothing.
    float sum[kBlock] = {};
    float difference[kBlock] = {};
    for (LONG j = 0; j < m_crossReach; ++j) {
        const float hs = m_sumFilter[j], hd = m_differenceFilter[j];
        const float* __restrict xs = s - j;
        const float* __restrict xd = d - j;
        for (LONG i = 0; i < kBlock; ++i) {
            sum[i] += hs * xs[i];
            difference[i] += hd * xd[i];
        }
    }
    for (LONG i = 0; i < kBlock; ++i) {
        // The halved total equals a x left + b x right, and the halved difference below b x left +
        // a x right.
        left[i] = (sum[i] + difference[i]) * 0.5f;
        right[i] = (sum[i] - difference[i]) * 0.5f;
    }
    std::memmove(m_sumHistory, m_sumHistory + kBlock, kHistory * sizeof(float));
    std::memmove(m_differenceHistory, m_differenceHistory + kBlock, kHistory * sizeof(float));
}
