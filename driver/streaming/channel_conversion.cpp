/*
 * Changes the channel count of float audio in place, with one buffer per channel. SetFormat checks
 * and keeps an input and an output format; Process compares their channel counts and goes to
 * UpMix, to DownMix or, when they are equal, leaves the samples alone. SetFormat therefore has to
 * succeed before Process can do useful work. Both mixers overwrite the buffers they read from, so
 * the order of reads and writes matters throughout.
 */
#include "driver/streaming/channel_conversion.h"

#include "driver/device/software_processing_interface.h"
#include "platform/dsp/ipp_vector.h"
#include "platform/kernel/debug.h"

namespace {

constexpr float kFoldNear = 0.871f;  // a back channel into its own side
constexpr float kFoldFar = 0.49f;    // a back channel into the other side
// Roughly 1/sqrt(2), or 3 dB down: a sample of 1.0 in ch[2] adds 0.707 to each front side.
constexpr float kCentre = 0.707f;

void Zero(float* buffer, LONG n) {
    if (n > 0)
        ippsZero_32f(buffer, n);
}

void Copy(const float* from, float* to, LONG n) {
    for (LONG i = 0; i < n; ++i)
        to[i] = from[i];
}

}  // namespace

bool CChannelConversion::Init() {
    // Succeeds once; a second call returns false and changes nothing.
    if (m_Initialized)
        return false;
    m_Initialized = 1;
    return true;
}

bool CChannelConversion::SetFormat(const WAVEFORMATEXTENSIBLE* InFormat,
                                   const WAVEFORMATEXTENSIBLE* OutFormat) {
    static const char kName[] = "CChannelConversion::SetFormat";
    if (InFormat == nullptr || OutFormat == nullptr)
        return false;
    if (SampleTypeOf(InFormat) != WAVE_FORMAT_IEEE_FLOAT) {
        DbgPrint("%s Tag not WAVE_FORMAT_IEEE_FLOAT\n", kName);
        return false;
    }
    if (SampleTypeOf(OutFormat) != WAVE_FORMAT_IEEE_FLOAT) {
        DbgPrint("%s Output Tag not WAVE_FORMAT_IEEE_FLOAT\n", kName);
        return false;
    }
    if (InFormat->Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS ||
        OutFormat->Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS) {
        DbgPrint("%s InFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n", kName);
        return false;
    }
    // Stored only after every check has passed, so a refused call keeps the earlier pair.
    m_InFormat = *InFormat;
    m_OutFormat = *OutFormat;
    return true;
}

// Channels must hold buffers for the larger of the two counts, since UpMix writes beyond the input
// channels and DownMix reads beyond the output ones.
bool CChannelConversion::Process(float** Channels, LONG Frames, ULONG) {
    const int in = m_InFormat.Format.nChannels;
    const int out = m_OutFormat.Format.nChannels;
    if (Channels == nullptr || Frames <= 0 || in == out)
        return true;
    if (in < out)
        UpMix(Channels, Frames, in, out);
    else
        DownMix(Channels, Frames, in, out);
    return true;
}

void CChannelConversion::UpMix(float** ch, LONG n, int in, int out) {
    switch (in) {
        case 1:
            Copy(ch[0], ch[1], n);
            for (int c = 2; c < out; ++c)
                Zero(ch[c], n);
            break;
        case 2:
            for (int c = 2; c < out; ++c)
                Zero(ch[c], n);
            break;
        case 4:
            if (out >= 5) {
                // The back pair moves behind centre and low-frequency.
                Copy(ch[2], ch[4], n);
                if (out >= 6)
                    Copy(ch[3], ch[5], n);
                // Clearing has to follow the copies, or the back pair would be lost.
                Zero(ch[2], n);
                Zero(ch[3], n);
                for (int c = 6; c < out; ++c)
                    Zero(ch[c], n);
            }
            break;
        case 6:
            for (int c = 6; c < out; ++c)
                Zero(ch[c], n);
            break;
        default:
            break;
    }
}

void CChannelConversion::DownMix(float** ch, LONG n, int in, int out) {
    if (out == 1) {
        if (in != 2 && in != 4 && in != 6 && in != 8)
            return;
        // A plain average, low-frequency channel included. The sum is complete before ch[0][i] is
        // overwritten.
        for (LONG i = 0; i < n; ++i) {
            float sum = 0;
            for (int c = 0; c < in; ++c)
                sum += ch[c][i];
            ch[0][i] = in == 6 ? sum / 6.0f : sum * (1.0f / float(in));
        }
        return;
    }
    if (in == 4 && out == 2) {
        // The back pair enters the left with a minus sign and the right with a plus: bl = 1 alone
        // gives -0.871 left and 0.49 right.
        for (LONG i = 0; i < n; ++i) {
            const float bl = ch[2][i], br = ch[3][i];
            ch[0][i] = ch[0][i] - kFoldNear * bl - kFoldFar * br;
            ch[1][i] = ch[1][i] + kFoldFar * bl + kFoldNear * br;
        }
    } else if (in == 6 && out == 2) {
        for (LONG i = 0; i < n; ++i) {
            const float front = kCentre * (ch[2][i] + ch[3][i]);
            const float bl = ch[4][i], br = ch[5][i];
            ch[0][i] = ch[0][i] + front - kFoldNear * bl - kFoldFar * br;
            ch[1][i] = ch[1][i] + front + kFoldFar * bl + kFoldNear * br;
        }
    } else if (in == 6 && out == 4) {
        for (LONG i = 0; i < n; ++i) {
            const float front = kCentre * (ch[2][i] + ch[3][i]);
            ch[0][i] += front;
            ch[1][i] += front;
        }
        // Swaps pointers instead of copying samples, so the caller's array changes: ch[2] and
        // ch[4] then name the same buffer, as do ch[3] and ch[5].
        ch[2] = ch[4];
        ch[3] = ch[5];
    } else if (in == 8 && out == 2) {
        // Back and side pairs each fold in at half the 4-to-2 weights.
        const float nearHalf = kFoldNear / 2, farHalf = kFoldFar / 2;
        // With ch[4] and ch[6] both at 1, left becomes 2, and the sides get -0.871 and 0.49, the
        // same as one back channel at full weight.
        for (LONG i = 0; i < n; ++i) {
            const float front = kCentre * (ch[2][i] + ch[3][i]);
            const float left = ch[4][i] + ch[6][i], right = ch[5][i] + ch[7][i];
            ch[0][i] = ch[0][i] + front - nearHalf * left - farHalf * right;
            ch[1][i] = ch[1][i] + front + farHalf * left + nearHalf * right;
        }
    } else if (in == 8 && out == 4) {
        for (LONG i = 0; i < n; ++i) {
            // Has to be read before ch[2] and ch[3] are replaced further down. Nothing is clamped:
            // ch[6] = 0.5 with bl = 1 gives 1.371.
            const float front = kCentre * (ch[2][i] + ch[3][i]);
            const float bl = ch[4][i], br = ch[5][i];
            ch[0][i] += front;
            ch[1][i] += front;
            ch[2][i] = ch[6][i] + kFoldNear * bl + kFoldFar * br;
            ch[3][i] = ch[7][i] + kFoldFar * bl + kFoldNear * br;
        }
    } else if (in == 8 && out == 6) {
        for (LONG i = 0; i < n; ++i) {
            // Both are saved first, because ch[4] is overwritten before the ch[5] line needs its
            // old value.
            const float bl = ch[4][i], br = ch[5][i];
            ch[4][i] = ch[6][i] + kFoldNear * bl + kFoldFar * br;
            ch[5][i] = ch[7][i] + kFoldFar * bl + kFoldNear * br;
        }
    }
}
