/*
 * Turns a stereo send into four output channels, one fixed block at a time. RunBlock sets the
 * order: WriteInput stores the send, FeedLines adds the delayed send to the line buffers and mixes
 * them into the line rings, DecayLines attenuates the new samples, Output4 sums early taps and
 * line buffers, and ReadLines loads the buffers for the next pass. A shared tail counter decides
 * whether these steps compute or stand silent. SetParams has an effect only once Init has
 * allocated the lines, and it places delays relative to the current ring positions, so it belongs
 * between blocks.
 */
#include "driver/engine/context/reverb_engine.h"

#include "platform/kernel/crt.h"

#include <cstring>

#include "driver/engine/core/dsp_alloc.h"
#include "platform/kernel/clock.h"

namespace {

// Early-tap spacings per line (in samples at 11025 Hz), left and right, and the spread of the
// line lengths; primes so that no two taps or loops line up.
constexpr ULONG kTapLeft[CReverbEngine::kLines] = {37, 70, 131, 175};
constexpr ULONG kTapRight[CReverbEngine::kLines] = {41, 83, 109, 146};
constexpr double kLineSpread[CReverbEngine::kLines] = {0.477, 0.891, 0.153, 0.633};

// Keeps the recirculating network out of denormal numbers.
constexpr float kDenormalGuard = 1e-12f;

// One random draw as a spread of +-5 %.
double DrawSpread() {
    // The formula takes rand() as 0 to 32767: 0 gives -0.05 and 32767 gives +0.05.
    const int u = rand();
    return 0.05 * (2.0 * u - 32767.0) / 32767.0;
}

// A sample count from a computed delay, kept within what the rings can hold; a value that is not
// a number counts as no delay.
LONGLONG Samples(double value, ULONG limit) {
    if (!(value > 0.0))
        return 0;
    // The cap precedes the cast, because converting a double too large for the integer type is
    // undefined.
    if (value > limit)
        return limit;
    return static_cast<LONGLONG>(value);
}

// Amplitude gain for a level in hundredths of a decibel: -2000 is -20 dB and gives 10^-1 = 0.1.
double Level(LONGLONG millibels) {
    return std::pow(10.0, static_cast<double>(millibels) / 2000.0);
}

enum class ReadOp { kCopy, kScale, kAccumulate };

// Reads n samples of a ring from pos on, continuing at 0 past the end.
void RingRead(const float* ring, ULONG length, ULONG pos, float* out, ULONG n, float gain,
              ReadOp op) {
    ULONG i = 0;
    while (i < n) {
        // pos must be below length: at pos == length the run would be 0 and the loop would not
        // advance. Reading 128 samples from 44000 in a ring of 44032 takes runs of 32 and 96.
        const ULONG run = std::min(n - i, length - pos);
        const float* in = ring + pos;
        switch (op) {
            case ReadOp::kCopy:
                std::memcpy(out + i, in, run * sizeof(float));
                break;
            case ReadOp::kScale:
                for (ULONG k = 0; k < run; ++k)
                    out[i + k] = gain * in[k];
                break;
            case ReadOp::kAccumulate:
                for (ULONG k = 0; k < run; ++k)
                    out[i + k] += gain * in[k];
                break;
        }
        i += run;
        pos = 0;
    }
}

void RingWrite(float* ring, ULONG length, ULONG pos, const float* in, ULONG n, float gain,
               bool accumulate) {
    ULONG i = 0;
    while (i < n) {
        const ULONG run = std::min(n - i, length - pos);
        float* out = ring + pos;
        if (accumulate) {
            for (ULONG k = 0; k < run; ++k)
                out[k] += gain * in[i + k];
        } else {
            for (ULONG k = 0; k < run; ++k)
                out[k] = gain * in[i + k];
        }
        i += run;
        pos = 0;
    }
}

void RingScale(float* ring, ULONG length, ULONG pos, ULONG n, float gain) {
    for (ULONG i = 0; i < n; ++i) {
        ring[pos] *= gain;
        if (++pos == length)
            pos = 0;
    }
}

void RingAdd(float* ring, ULONG length, ULONG pos, ULONG n, float value) {
    for (ULONG i = 0; i < n; ++i) {
        ring[pos] += value;
        if (++pos == length)
            pos = 0;
    }
}

}  // namespace

void* CReverbEngineBase::operator new(size_t size) noexcept {
    return DspAlloc(size);
}

void CReverbEngineBase::operator delete(void* block) noexcept {
    DspFree(block);
}

// The C++ remainder keeps the sign of the dividend, so the length is added and the remainder taken
// again: in a ring of 44032, -100 becomes 43932. The ring length must not be zero.
ULONG CReverbEngine::Wrap(LONGLONG position) const {
    const auto length = static_cast<LONGLONG>(m_ringLength);
    return static_cast<ULONG>(((position % length) + length) % length);
}

LONG CReverbEngine::Init(ULONG rate, ULONG channels, ULONG block) {
    if (m_inputRings != nullptr || m_lines != nullptr)
        Free();
    // A block longer than a second leaves no ring; the kernels run sample by sample, so any
    // other length (odd ones included) is served.
    if (rate == 0 || block == 0 || block > rate)
        return kInitFailed;
    m_rate = rate;
    m_channels = channels;
    m_block = block;
    m_lineCount = kLines;
    // Whole blocks let both write positions land exactly on the ring's end, so a block write does
    // not straddle it. At 44100 Hz with a block of 128 the ring is 344 x 128 = 44032 samples.
    m_ringLength = (rate / block) * block;
    m_linePosition = 0;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    srand(static_cast<unsigned int>(now.QuadPart));

    m_inputRings = DspAllocZeroed<float>(2 * m_ringLength);
    m_lines = static_cast<Line*>(DspAlloc(sizeof(Line) * kLines));
    // Cleared so that Free finds null pointers in lines the allocation loop did not reach.
    if (m_lines != nullptr)
        std::memset(m_lines, 0, sizeof(Line) * kLines);
    if (m_inputRings == nullptr || m_lines == nullptr)
        return kInitFailed;
    for (ULONG i = 0; i < kLines; ++i) {
        m_lines[i].ring = DspAllocZeroed<float>(m_ringLength);
        m_lines[i].block = DspAllocZeroed<float>(m_block);
        if (m_lines[i].ring == nullptr || m_lines[i].block == nullptr)
            return kInitFailed;
    }
    return 0;
}

LONG CReverbEngine::Free() {
    if (m_lines != nullptr) {
        for (ULONG i = 0; i < kLines; ++i) {
            DspFreeAndClear(m_lines[i].ring);
            DspFreeAndClear(m_lines[i].block);
        }
        DspFree(m_lines);
        m_lines = nullptr;
    }
    DspFreeAndClear(m_inputRings);
    return Reset();
}

// Leaves tail length and gains at zero, so the engine stays silent until SetParams runs again with
// its words marked as changed. Old ring contents remain until Resume clears them.
LONG CReverbEngine::Reset() {
    // Positions and gains only: the blocks are given back by Free alone, so a reset of a live
    // engine cannot lose them.
    m_tailLength = m_tailCounter = 0;
    m_inputPosition = m_linePosition = m_readShift = m_lateShift = 0;
    for (ULONG i = 0; i < kLines; ++i) {
        m_tapLeft[i] = m_tapRight[i] = m_lineInput[i] = m_lineRead[i] = 0;
        if (m_lines != nullptr) {
            m_lines[i].gainLeft = m_lines[i].gainRight = m_lines[i].gainIn = m_lines[i].decay =
                0.0f;
        }
    }
    m_diagonal = m_offDiagonal = 0.0f;
    if (m_lines == nullptr && m_inputRings == nullptr) {
        m_rate = m_channels = m_block = m_lineCount = m_ringLength = 0;
    }
    return 0;
}

// ReadLines fetches a block that FeedLines writes back only in the next pass, hence the extra
// block: a read position 3000 samples behind the write position makes a loop of 3128 with a block
// of 128.
ULONG CReverbEngine::GetLoopLength(ULONG line) const {
    if (m_ringLength == 0)
        return 0;
    return Wrap(static_cast<LONGLONG>(m_linePosition) - m_lineRead[line] + m_block);
}

// The order of the sections matters: delays are placed before the decay gains that measure them,
// and a bit that serves two sections is cleared only after the second. Bits 1, 5, 12, 13 and 16
// come back as they were.
LONG CReverbEngine::SetParams(const ReverbEngineParams* params, ULONG* mask) {
    if (params == nullptr || mask == nullptr || m_lines == nullptr)
        return 0;
    const ReverbEngineParams& p = *params;
    ULONG& m = *mask;
    const double rate = m_rate;
    const auto R = static_cast<LONGLONG>(m_ringLength);
    // Integer division: 44100 and 48000 both give 4, and a rate below 11025 gives 0, which removes
    // the tap spacings.
    const double perTap = static_cast<double>(m_rate / 11025);
    const auto bit = [&m](ULONG word) { return (m & (1u << word)) != 0; };
    const auto clear = [&m](ULONG word) { m &= ~(1u << word); };

    if (m & kReverbMaskLevels) {
        m &= ~kReverbMaskLevels;
        m |= 1u;
    }
    clear(2);

    if (bit(3) || bit(4)) {
        const double t = p.DecayHFRatio >= 1.0f ? static_cast<double>(p.DecayTime) * p.DecayHFRatio
                                                : p.DecayTime;
        // Counted in blocks, a quarter longer than the longer of the two decay times. 2 s at 44100
        // Hz with a block of 128 gives 861.8, cut to 861.
        const double blocks = 1.25 * t * rate / m_block + 0.5;
        // A bad time gives no tail rather than an endless one.
        m_tailLength = static_cast<ULONG>(Samples(blocks, 0x7FFFFFFF));
        if (m_tailCounter != 0)
            m_tailCounter = m_tailLength;
        // Handled: left set, every later update would restart a running tail.
        clear(4);
    }

    if (bit(7)) {
        const LONGLONG d = Samples(static_cast<double>(p.ReflectionsDelay) * rate, m_ringLength);
        for (ULONG i = 0; i < kLines; ++i) {
            const LONGLONG tl = Samples(perTap * kTapLeft[i] * (1.0 + DrawSpread()), m_ringLength);
            // Spacing and delay can each reach the ring length, so the sum may be negative until
            // Wrap folds it. The mask rounds down to a multiple of 16, adding up to 15 samples of
            // delay: 44032 - 148 - 308 = 43576 becomes 43568.
            m_tapLeft[i] = Wrap(R - tl - d + m_inputPosition) & ~15u;
            const LONGLONG tr = Samples(perTap * kTapRight[i] * (1.0 + DrawSpread()), m_ringLength);
            m_tapRight[i] = Wrap(R - tr - d + m_inputPosition) & ~15u;
        }
        clear(7);
        // The late input taps include ReflectionsDelay too, so they must be redrawn along with the
        // early ones.
        m |= 1u << 9;
    }

    if (bit(9)) {
        const LONGLONG d2 =
            Samples((static_cast<double>(p.ReverbDelay) + p.ReflectionsDelay) * rate, m_ringLength);
        for (ULONG i = 0; i < kLines; ++i) {
            const LONGLONG t = Samples(perTap * kTapLeft[i] * (1.0 + DrawSpread()), m_ringLength);
            m_lineInput[i] = Wrap(R - t - d2 + m_inputPosition) & ~15u;
        }
        m_lateShift = 0;
        clear(9);
    }

    if (bit(10) || bit(11) || bit(14) || bit(15)) {
        const double size = p.EnvironmentSize;
        // Both branches give 17.5 at size 2.5, so the path length has no jump there.
        const double distance = size < 2.5 ? (size + 1.0) * 5.0 : size + 15.0;
        for (ULONG i = 0; i < kLines; ++i) {
            const double s = rate * (1.0 + p.Diffusion * kLineSpread[i] * (1.0 + DrawSpread()));
            // Travel time at 330 metres per second, in samples. Size 7.5 gives 22.5 m, which at
            // 44100 Hz with Diffusion 0 is 3007 samples on every line; a higher Diffusion
            // lengthens each line by a different amount.
            const LONGLONG delay = Samples(std::floor(distance / 330.0 * s + 0.5), m_ringLength);
            m_lineRead[i] = Wrap(static_cast<LONGLONG>(m_linePosition) - delay + R) & ~7u;
        }
        m_readShift = 0;
        clear(11);
    }

    if (m & kReverbMaskFeedback) {
        // Householder matrix: lossless, so the decay gains alone set the decay.
        m_offDiagonal = 2.0f / kLines;
        // With four lines the weights are -0.5 here and 0.5 elsewhere: a lone 1 becomes -0.5, 0.5,
        // 0.5, 0.5, whose squares again sum to 1.
        m_diagonal = 2.0f / kLines - 1.0f;
        m &= ~kReverbMaskFeedback;
    }

    if (bit(0) || bit(6)) {
        const double g = Level(static_cast<LONGLONG>(p.Room) + p.Reflections);
        // Later taps are quieter: the factor falls linearly from 1 at the shortest spacing (37
        // left, 41 right) to 0.5 at the longest (175 and 146). The draw also picks the sign, by
        // opposite rules for left and right.
        for (ULONG i = 0; i < kLines; ++i) {
            const double x = DrawSpread();
            double gl =
                (1.0 - (static_cast<double>(kTapLeft[i]) - 37.0) * 0.5 / 138.0) * (1.0 + x) * g;
            if (x <= 0.0)
                gl = -gl;
            const double y = DrawSpread();
            double gr =
                (1.0 - (static_cast<double>(kTapRight[i]) - 41.0) * 0.5 / 105.0) * (1.0 + y) * g;
            if (y > 0.0)
                gr = -gr;
            m_lines[i].gainLeft = static_cast<float>(gl);
            m_lines[i].gainRight = static_cast<float>(gr);
        }
        clear(6);
    }

    if (bit(0) || bit(8)) {
        const auto g = static_cast<float>(Level(static_cast<LONGLONG>(p.Room) + p.Reverb));
        for (ULONG i = 0; i < kLines; ++i)
            m_lines[i].gainIn = (i % 2 == 0) ? g : -g;
        clear(0);
        clear(8);
    }

    if (bit(3) || bit(10)) {
        for (ULONG i = 0; i < kLines; ++i) {
            // A loop of 4410 samples at 44100 Hz lasts 0.1 s; with DecayTime 1 s its gain is
            // 10^-0.3, about 0.5, and ten passes reach 10^-3.
            const double loop = GetLoopLength(i);
            // A loop decays by 60 dB in DecayTime; no time at all means no recirculation.
            m_lines[i].decay =
                p.DecayTime > 0.0f
                    ? static_cast<float>(std::pow(10.0, -3.0 * loop / rate / p.DecayTime))
                    : 0.0f;
        }
        clear(3);
        clear(10);
    }

    clear(14);
    clear(15);
    return 0;
}

// A block with input sets the counter back to the full tail, so the tail is measured from the last
// input. Resume has to come before the ring writes because it clears the rings.
LONG CReverbEngine::WriteInput(const float* left, const float* right, ULONG inputPresent) {
    const ULONG B = m_block;
    const ULONG R = m_ringLength;
    float* ringLeft = m_inputRings;
    float* ringRight = m_inputRings + R;
    if (inputPresent != 0) {
        if (m_tailCounter == 0)
            Resume();
        RingWrite(ringLeft, R, m_inputPosition, left, B, 1.0f, false);
        RingWrite(ringRight, R, m_inputPosition, right, B, 1.0f, false);
        // A tail length of 0 leaves the counter at 0, and the engine then stays silent despite the
        // input.
        m_tailCounter = m_tailLength;
    } else if (m_tailCounter > 0) {
        --m_tailCounter;
        for (float* ring : {ringLeft, ringRight}) {
            ULONG pos = m_inputPosition;
            for (ULONG i = 0; i < B; ++i) {
                ring[pos] = 0.0f;
                if (++pos == R)
                    pos = 0;
            }
        }
    }
    RingAdd(ringLeft, R, m_inputPosition, B, kDenormalGuard);
    RingAdd(ringRight, R, m_inputPosition, B, kDenormalGuard);
    m_inputPosition += B;
    if (m_inputPosition >= R)
        m_inputPosition = 0;
    return 0;
}

void CReverbEngine::Resume() {
    // The rings still hold what played before the tail ran out, and the taps would replay it:
    // start from silence. While silent the line reads and the input moved on but the line
    // writes and the late input taps stood still; moving those back by the silent stretch
    // restores the loop lengths the decay gains were made for.
    const ULONG R = m_ringLength;
    std::memset(m_inputRings, 0, SIZE_T{2} * R * sizeof(float));
    for (ULONG i = 0; i < kLines; ++i) {
        std::memset(m_lines[i].ring, 0, SIZE_T{R} * sizeof(float));
        std::memset(m_lines[i].block, 0, SIZE_T{m_block} * sizeof(float));
        m_lineRead[i] = Wrap(static_cast<LONGLONG>(m_lineRead[i]) - m_readShift);
        m_lineInput[i] = Wrap(static_cast<LONGLONG>(m_lineInput[i]) + m_lateShift);
    }
    m_readShift = m_lateShift = 0;
}

// Each buffer still holds what ReadLines fetched in the previous pass. Left and right are added to
// it through the same tap, so the lines are fed with their sum.
LONG CReverbEngine::FeedLines() {
    const ULONG B = m_block;
    const ULONG R = m_ringLength;
    for (ULONG i = 0; i < kLines; ++i) {
        Line& line = m_lines[i];
        RingRead(m_inputRings, R, m_lineInput[i], line.block, B, line.gainIn, ReadOp::kAccumulate);
        RingRead(m_inputRings + R, R, m_lineInput[i], line.block, B, line.gainIn,
                 ReadOp::kAccumulate);
        m_lineInput[i] = (m_lineInput[i] + B) % R;
    }
    // Mixing waits until all four buffers have their input, since every ring takes a share of
    // every buffer. The diagonal write comes first because it overwrites the oldest block; the
    // others add to it.
    for (ULONG i = 0; i < kLines; ++i) {
        RingWrite(m_lines[i].ring, R, m_linePosition, m_lines[i].block, B, m_diagonal, false);
        for (ULONG j = 0; j < kLines; ++j) {
            if (j != i)
                RingWrite(m_lines[i].ring, R, m_linePosition, m_lines[j].block, B, m_offDiagonal,
                          true);
        }
    }
    return 0;
}

// Scales only the block FeedLines has just written, so a sample is attenuated once per loop; the
// write position may move on only afterwards.
LONG CReverbEngine::DecayLines() {
    for (ULONG i = 0; i < kLines; ++i)
        RingScale(m_lines[i].ring, m_ringLength, m_linePosition, m_block, m_lines[i].decay);
    m_linePosition += m_block;
    if (m_linePosition >= m_ringLength)
        m_linePosition = 0;
    return 0;
}

// Runs after the outputs, which still need the old buffers, and after the line write, so a read
// position less than a block behind the write position finds fresh samples.
LONG CReverbEngine::ReadLines() {
    for (ULONG i = 0; i < kLines; ++i) {
        RingRead(m_lines[i].ring, m_ringLength, m_lineRead[i], m_lines[i].block, m_block, 1.0f,
                 ReadOp::kCopy);
        m_lineRead[i] = (m_lineRead[i] + m_block) % m_ringLength;
    }
    return 0;
}

LONG CReverbEngine::Output4(float* frontLeft, float* frontRight, float* rearLeft, float* rearRight,
                            ULONG accumulate) {
    const ULONG B = m_block;
    const ULONG R = m_ringLength;
    // Once the tail is over, an accumulating caller's buffers are left as they are.
    if (m_tailCounter == 0) {
        if (accumulate == 0) {
            for (float* out : {frontLeft, frontRight, rearLeft, rearRight})
                std::memset(out, 0, B * sizeof(float));
        }
        return 0;
    }
    const ULONG half = kLines / 2;
    for (ULONG i = 0; i < kLines; ++i) {
        const bool front = i < half;
        const bool first = accumulate == 0 && (i == 0 || i == half);
        const ReadOp op = first ? ReadOp::kScale : ReadOp::kAccumulate;
        RingRead(m_inputRings, R, m_tapLeft[i], front ? frontLeft : rearLeft, B,
                 m_lines[i].gainLeft, op);
        RingRead(m_inputRings + R, R, m_tapRight[i], front ? frontRight : rearRight, B,
                 m_lines[i].gainRight, op);
    }
    // Lines [0, N/4) to front left, [N/4, N/2) rear left, [N/2, 3N/4) rear right, the rest front
    // right.
    float* targets[4] = {frontLeft, rearLeft, rearRight, frontRight};
    for (ULONG i = 0; i < kLines; ++i) {
        float* out = targets[i * 4 / kLines];
        const float* block = m_lines[i].block;
        for (ULONG k = 0; k < B; ++k)
            out[k] += block[k];
    }
    return 0;
}

LONG CReverbEngine::Output2(float* left, float* right) {
    const ULONG B = m_block;
    const ULONG R = m_ringLength;
    if (m_tailCounter == 0) {
        std::memset(left, 0, B * sizeof(float));
        std::memset(right, 0, B * sizeof(float));
        return 0;
    }
    for (ULONG i = 0; i < kLines; ++i) {
        const ReadOp op = i == 0 ? ReadOp::kScale : ReadOp::kAccumulate;
        RingRead(m_inputRings, R, m_tapLeft[i], left, B, m_lines[i].gainLeft, op);
        RingRead(m_inputRings + R, R, m_tapRight[i], right, B, m_lines[i].gainRight, op);
    }
    for (ULONG i = 0; i < kLines; ++i) {
        float* out = i < kLines / 2 ? left : right;
        for (ULONG k = 0; k < B; ++k)
            out[k] += m_lines[i].block[k];
    }
    return 0;
}

ULONG CReverbEngine::RunBlock(const float* inputLeft, const float* inputRight, ULONG inputPresent,
                              float* frontLeft, float* frontRight, float* rearLeft,
                              float* rearRight, ULONG accumulate) {
    if (m_lines == nullptr || m_inputRings == nullptr)
        return 0;
    WriteInput(inputLeft, inputRight, inputPresent);
    if (m_tailCounter != 0) {
        FeedLines();
        DecayLines();
    } else {
        // In silence the reads and the input move on while the line writes and late input taps
        // stand still; these counters record the gap for Resume.
        m_readShift = (m_readShift + m_block) % m_ringLength;
        m_lateShift = (m_lateShift + m_block) % m_ringLength;
    }
    Output4(frontLeft, frontRight, rearLeft, rearRight, accumulate);
    ReadLines();
    for (ULONG i = 0; i < kLines; ++i) {
        // Advancing in silence as well keeps each early tap's distance from the input position
        // constant, so Resume need not correct it.
        m_tapLeft[i] = (m_tapLeft[i] + m_block) % m_ringLength;
        m_tapRight[i] = (m_tapRight[i] + m_block) % m_ringLength;
    }
    return m_tailCounter != 0 ? 1 : 0;
}
