/*
 * Carries one sound's signal to the reverb bus. Render filters a block twice, into a private mono
 * buffer for the reverb and into the caller's output, then raises kRendered; a later Process1,
 * Process2 or ReadStereo mixes that buffer into two or four channels and clears the flag, so a
 * rendered block is mixed at most once. The level, direction and volume setters only record values
 * and raise kGainsStale; the next mix recomputes the gains between fading out the old ones and
 * fading in the new. Init must come before the filter setters and before Start, because it clears
 * the filters and the running flag.
 */
#include "driver/engine/context/voice_source.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/engine/core/dsp_alloc.h"

namespace {

// Keeps the one-pole recursions out of denormal numbers.
constexpr float kDenormalGuard = 9.99999996e-13f;
constexpr float kSide = 0.707f;
// The direction terms of the four gains cancel in their sum, so with this factor they add up to
// about 1.332 times the level in any direction.
constexpr float kQuarter = 0.333f;

}  // namespace

CVoiceSource::CVoiceSource() : CDspUnknown(nullptr) {}

CVoiceSource::~CVoiceSource() {
    Free();
    DspReplaceReference(m_output, nullptr);
}

ULONG CVoiceSource::Init(ULONG rate, ULONG block, ULONG mode) {
    Free();
    m_rate = rate;
    m_block = block;
    m_mode = mode;
    m_directFilter = {};
    m_sendFilter = {};
    std::fill(std::begin(m_gains), std::end(m_gains), 0.0f);
    // A zero block is reported as failure: there is no send buffer, and Render then skips its
    // filtering.
    if (block == 0)
        return 0;
    m_sendBuffer = static_cast<float*>(DspAlloc(sizeof(float) * block));
    if (m_sendBuffer == nullptr) {
        m_rate = m_block = 0;
        return 0;
    }
    // Render raises kRendered even when it filtered nothing, so a mix can read this buffer before
    // any signal was written to it.
    std::fill(m_sendBuffer, m_sendBuffer + block, 0.0f);
    return 1;
}

// Call this before Init and ConnectOutput: it nulls the buffer and consumer pointers without
// freeing or releasing them.
void CVoiceSource::Reset() {
    m_rate = m_block = m_mode = 0;
    m_sendBuffer = nullptr;
    m_level = 0.0f;
    m_volumes[0] = m_volumes[1] = 0;
    m_flags = 0;
    std::fill(std::begin(m_direction), std::end(m_direction), 0.0f);
    m_output = nullptr;
    NonDelegatingAddRef();
}

void CVoiceSource::Free() {
    DspFreeAndClear(m_sendBuffer);
    m_flags &= ~(kRendered | kRunning);
    m_rate = m_block = 0;
}

NTSTATUS CVoiceSource::ConnectOutput(IDspNodeControl* consumer) {
    DspReplaceReference(m_output, consumer);
    return 0;
}

void CVoiceSource::Start() {
    m_flags |= kRunning;
    if (m_output != nullptr)
        m_output->Start();
}

void CVoiceSource::Stop() {
    m_flags &= ~kRunning;
    if (m_output != nullptr)
        m_output->Stop();
}

void CVoiceSource::Render(float* out, float* in, ULONG frames) {
    if (m_sendBuffer != nullptr && out != nullptr && in != nullptr) {
        if (m_mode == kMono)
            RenderMono(out, in, frames);
        else if (m_mode == kStereo)
            RenderStereo(out, in, frames);
    }
    m_flags |= kRendered;
}

// out may equal in, since each sample is read before its place is written. Only the recursive case
// touches the state; the other three leave it as it was.
void CVoiceSource::FilterMono(FilterRecord& filter, float* out, const float* in, ULONG frames) {
    const OnePoleFilter& d = filter.design;
    switch (d.mode) {
        case OnePoleFilter::kPass:
            if (out != in)
                std::memmove(out, in, sizeof(float) * frames);
            break;
        case OnePoleFilter::kSilent:
            std::fill(out, out + frames, 0.0f);
            break;
        case OnePoleFilter::kFlatGain:
            for (ULONG i = 0; i < frames; ++i)
                out[i] = d.b * in[i];
            break;
        default: {
            float y = filter.state[0];
            for (ULONG i = 0; i < frames; ++i) {
                // With b 0.25, a 0.75 and a state of 0, a constant input of 1 gives 0.25, 0.4375,
                // 0.578125 and so on towards 1.
                y = d.b * in[i] + d.a * y;
                out[i] = y;
            }
            filter.state[0] = y;
            break;
        }
    }
}

void CVoiceSource::RenderMono(float* out, float* in, ULONG frames) {
    for (ULONG i = 0; i < frames; ++i)
        in[i] += kDenormalGuard;
    // The send buffer holds one block; a longer read only feeds the dry path beyond it.
    FilterMono(m_sendFilter, m_sendBuffer, in, std::min(frames, m_block));
    // Runs after the send filter because out may be in, and would then overwrite the dry signal
    // the send still needs.
    FilterMono(m_directFilter, out, in, frames);
}

void CVoiceSource::RenderStereo(float* out, float* in, ULONG frames) {
    for (ULONG i = 0; i < 2 * frames; ++i)
        in[i] += kDenormalGuard;
    const ULONG send = std::min(frames, m_block);
    // frames counts left/right pairs, so in and out hold twice as many floats. The average (0.8
    // and 0.4 send 0.6) is taken before the loop below can overwrite in.
    for (ULONG i = 0; i < send; ++i)
        m_sendBuffer[i] = (in[2 * i] + in[2 * i + 1]) * 0.5f;
    FilterMono(m_sendFilter, m_sendBuffer, m_sendBuffer, send);
    const OnePoleFilter& d = m_directFilter.design;
    for (ULONG i = 0; i < frames; ++i) {
        for (ULONG c = 0; c < 2; ++c) {
            const float x = in[2 * i + c];
            float y;
            switch (d.mode) {
                case OnePoleFilter::kPass:
                    y = x;
                    break;
                case OnePoleFilter::kSilent:
                    y = 0.0f;
                    break;
                case OnePoleFilter::kFlatGain:
                    y = d.b * x;
                    break;
                default:
                    y = d.b * x + d.a * m_directFilter.state[c];
                    m_directFilter.state[c] = y;
                    break;
            }
            out[2 * i + c] = y;
        }
    }
}

// Full volume is 65535. With x 0.5, level 1 and full volumes the gains are 0.5 and 1.5, so a side
// can exceed 1.
void CVoiceSource::ComputeGains2() {
    const float x = m_direction[0];
    m_gains[0] = (1.0f - x) * m_level * m_volumes[0] / 65535.0f;
    m_gains[1] = (1.0f + x) * m_level * m_volumes[1] / 65535.0f;
}

void CVoiceSource::ComputeGains4() {
    const float x = m_direction[0];
    const float z = m_direction[2];
    m_gains[0] = (1.0f - kSide * x + kSide * z) * m_level * kQuarter;
    m_gains[1] = (1.0f + kSide * x + kSide * z) * m_level * kQuarter;
    m_gains[2] = (1.0f - kSide * x - kSide * z) * m_level * kQuarter;
    m_gains[3] = (1.0f + kSide * x - kSide * z) * m_level * kQuarter;
}

void CVoiceSource::MixChannel(ULONG ramp, float* destination, ULONG gainIndex, ULONG frames,
                              ULONG accumulate) const {
    const float g = m_gains[gainIndex];
    const ULONG readable = Readable(frames);
    const float n = static_cast<float>(frames);
    // Over four frames the fade-out weights are 1, 0.75, 0.5, 0.25 and the fade-in weights 0,
    // 0.25, 0.5, 0.75. They add up to 1, so equal old and new gains leave the signal unchanged.
    // Frames beyond the send buffer count as silence.
    for (ULONG i = 0; i < frames; ++i) {
        const float source = i < readable ? m_sendBuffer[i] : 0.0f;
        float value = g * source;
        if (ramp == 1)
            value = (n - i) * g * source / n;
        else if (ramp == 2)
            value = i * g * source / n;
        destination[i] = accumulate != 0 ? destination[i] + value : value;
    }
}

void CVoiceSource::MixPair(const DspBufferTriple& a, ULONG frames) {
    if ((m_flags & kRendered) == 0 || m_sendBuffer == nullptr)
        return;
    const ULONG filled = *a.filled;
    // A preceding four-channel mix also forces the fade, because m_gains then still holds values
    // of the four-channel law.
    if (m_flags & (kGainsStale | kLastMixFour)) {
        MixChannel(1, a.left, 0, frames, filled);
        MixChannel(1, a.right, 1, frames, filled);
        ComputeGains2();
        m_flags &= ~kGainsStale;
        // The fade-out has just written these channels, so the fade-in must add to them whatever
        // filled said.
        MixChannel(2, a.left, 0, frames, 1);
        MixChannel(2, a.right, 1, frames, 1);
    } else if (m_level != 0.0f) {
        MixChannel(0, a.left, 0, frames, filled);
        MixChannel(0, a.right, 1, frames, filled);
    } else if (filled == 0) {
        // Silence is written only into an empty pair, since the pair is marked filled below; a
        // pair that already holds sound stays untouched.
        std::fill(a.left, a.left + frames, 0.0f);
        std::fill(a.right, a.right + frames, 0.0f);
    }
    *a.filled = 1;
    m_flags = (m_flags & ~(kRendered | kLastMixFour)) | kLastMixTwo;
}

NTSTATUS CVoiceSource::ReadStereo(float* left, float* right, ULONG frames) {
    ULONG filled = 0;
    MixPair({left, right, &filled}, frames);
    return 0;
}

NTSTATUS CVoiceSource::Process1(const DspBufferTriple& a, ULONG frames, LONG mode) {
    if (mode != 0 || (m_flags & kRunning) == 0)
        return 0;
    MixPair(a, frames);
    return 0;
}

NTSTATUS CVoiceSource::Process2(const DspBufferTriple& a, const DspBufferTriple& b, ULONG frames,
                                LONG mode) {
    if (mode != 0 || (m_flags & kRunning) == 0)
        return 0;
    if ((m_flags & kRendered) == 0 || m_sendBuffer == nullptr)
        return 0;
    // Each pair has its own filled word, so one may be overwritten while the other is added to.
    const ULONG filledA = *a.filled;
    const ULONG filledB = *b.filled;
    float* outputs[4] = {a.left, a.right, b.left, b.right};
    const ULONG accumulate[4] = {filledA, filledA, filledB, filledB};
    if (m_flags & (kGainsStale | kLastMixTwo)) {
        // The cross-fade spans one block of the sound's rate, however long the call.
        const ULONG r = std::min(frames, m_rate * 128 / 44100);
        // r is 128 frames at 44100 Hz, 64 at 22050 and 32 at 11025, or the whole call if that is
        // shorter.
        for (ULONG k = 0; k < 4; ++k)
            MixChannel(1, outputs[k], k, r, accumulate[k]);
        ComputeGains4();
        m_flags &= ~kGainsStale;
        for (ULONG k = 0; k < 4; ++k)
            MixChannel(2, outputs[k], k, r, 1);
        // The frames after the fade take the new gains in full. They were not written yet, so the
        // original filled words still decide between adding and overwriting.
        for (ULONG i = r; i < frames; ++i) {
            const float source = i < Readable(frames) ? m_sendBuffer[i] : 0.0f;
            for (ULONG k = 0; k < 4; ++k) {
                const float value = m_gains[k] * source;
                outputs[k][i] = accumulate[k] != 0 ? outputs[k][i] + value : value;
            }
        }
    } else if (m_level != 0.0f) {
        for (ULONG k = 0; k < 4; ++k)
            MixChannel(0, outputs[k], k, frames, accumulate[k]);
    } else {
        for (ULONG k = 0; k < 4; ++k) {
            if (accumulate[k] == 0)
                std::fill(outputs[k], outputs[k] + frames, 0.0f);
        }
    }
    *a.filled = 1;
    *b.filled = 1;
    m_flags = (m_flags & ~(kRendered | kLastMixTwo)) | kLastMixFour;
    return 0;
}

// The design depends on m_rate, so Init must have set it. Only the coefficients are handed over,
// and the filter's running state carries on.
void CVoiceSource::SetDirectFilter(LONG level, float frequency) {
    DesignOnePole(0, level, frequency, m_rate, &m_directFilter.design);
}

void CVoiceSource::SetSendFilter(LONG level, float frequency) {
    DesignOnePole(0, level, frequency, m_rate, &m_sendFilter.design);
}

void CVoiceSource::SetChannelVolumes(ULONG volume0, ULONG volume1) {
    m_volumes[0] = volume0;
    m_volumes[1] = volume1;
    m_flags |= kGainsStale;
}

void CVoiceSource::SetLevelAndDirection(float level, const float* direction) {
    // NaN or infinity becomes 0, which mutes the send instead of spreading through the mix.
    m_level = std::isfinite(level) ? std::min(level, 1.0f) : 0.0f;
    // A null direction keeps the previous one.
    if (direction != nullptr)
        std::memcpy(m_direction, direction, sizeof(m_direction));
    m_flags |= kGainsStale;
}
