// The render mixer's own channel arithmetic between the effect stages: vocal fading, the four
// down-mixes into the output speaker layout, spreading a six-channel mix over eight outputs,
// the LFE silence and the speaker levels. Everything works in place on the working channels,
// engine order L, R, Ls, Rs, C, LFE, Lb, Rb.
#include <algorithm>

#include "driver/effects/enhance/smart_volume.h"
#include "driver/engine/core/db_to_gain.h"
#include "driver/engine/core/parameter_block.h"
#include "driver/engine/core/speaker_layouts.h"
#include "driver/engine/graph/render_mixer.h"

namespace {

enum Channel : ULONG { L = 0, R = 1, Ls = 2, Rs = 3, C = 4, Lfe = 5, Lb = 6, Rb = 7 };

constexpr float kWideNear = 0.87096f;
constexpr float kWideFar = 0.48978f;
// Keeps channels that a stage wrote from decaying into denormals.
constexpr float kDenormalGuard = 1e-12f;

using Code = SpeakerCode;

// The layouts the render mixer works to whose main speakers are a pair or a quad.
bool IsStereoCode(ULONG code) {
    return code == Code::kHeadphones || code == Code::kStereo;
}
bool IsQuadCode(ULONG code) {
    return code == Code::kQuad || code == Code::kSurround;
}

// The plain fold of the centre, LFE, sides and (when there are) backs onto the front pair. The
// working channels are separate rows, so the loop runs in vector lanes; each sample gets the
// same operations in the same order as one at a time, and without backs the same addition of
// +0.0 (which turns a -0.0 into +0.0).
void FoldOntoPair(float* __restrict l, float* __restrict r, const float* __restrict c,
                  const float* __restrict lfe, const float* __restrict ls,
                  const float* __restrict rs, const float* __restrict lb,
                  const float* __restrict rb, ULONG frames) {
    if (lb != nullptr && rb != nullptr) {
        for (ULONG i = 0; i < frames; ++i) {
            const float centre = kCentreFold * (c[i] + lfe[i]);
            l[i] += centre + ls[i] + lb[i];
            r[i] += centre + rs[i] + rb[i];
        }
        return;
    }
    for (ULONG i = 0; i < frames; ++i) {
        const float centre = kCentreFold * (c[i] + lfe[i]);
        l[i] += centre + ls[i] + 0.0f;
        r[i] += centre + rs[i] + 0.0f;
    }
}

}  // namespace

ULONG CRenderMixer::IsVirtualizerActive() const {
    return m_virtualizerIdle != 0 ? 0 : m_parameters->IsVirtualizerActive();
}

void CRenderMixer::FadeVocals() {
    float* const* x = m_working;
    const float f = static_cast<float>(m_vocalLevel) / 100.0f;
    const ULONG pairs = m_inputChannels == 8 ? 3 : 2;
    const ULONG left[3] = {L, Ls, Lb};
    for (ULONG p = 0; p < pairs; ++p) {
        float* a = x[left[p]];
        float* b = x[left[p] + 1];
        if (m_vocalLevel != 0) {
            // Centre-panned vocals are equal in both channels, so the difference removes them.
            for (ULONG i = 0; i < m_block; ++i) {
                const float oldA = a[i];
                const float oldB = b[i];
                a[i] = (1.0f - 2.0f * f) * oldA + f * oldB;
                b[i] = oldB - f * oldA;
            }
        }
        a[0] += kDenormalGuard;
        b[0] += kDenormalGuard;
    }
    const float centre = m_vocalLevel != 0 ? 1.0f - f : 1.0f;
    for (ULONG i = 0; i < m_block; ++i)
        x[C][i] *= centre;
    x[C][0] += kDenormalGuard;
    x[Lfe][0] += kDenormalGuard;
}

void CRenderMixer::DownmixPlain() {
    float* const* x = m_working;
    const bool backs = m_inputChannels != 6;
    if (IsStereoCode(m_code) && IsVirtualizerActive() == 0) {
        FoldOntoPair(x[L], x[R], x[C], x[Lfe], x[Ls], x[Rs], backs ? x[Lb] : nullptr,
                     backs ? x[Rb] : nullptr, m_block);
    } else if (IsQuadCode(m_code)) {
        for (ULONG i = 0; i < m_block; ++i) {
            const float c = kCentreFold * (x[C][i] + x[Lfe][i]);
            x[L][i] += c;
            x[R][i] += c;
            if (m_inputChannels == 8) {
                x[Ls][i] += x[Lb][i];
                x[Rs][i] += x[Rb][i];
            }
        }
    } else if (m_code == Code::kSixStereoMain) {
        for (ULONG i = 0; i < m_block; ++i) {
            const float c = kCentreFold * x[C][i];
            x[L][i] += c + x[Ls][i] + (backs ? x[Lb][i] : 0.0f);
            x[R][i] += c + x[Rs][i] + (backs ? x[Rb][i] : 0.0f);
            x[Ls][i] = x[Rs][i] = x[C][i] = 0.0f;
        }
    } else if (m_code == Code::kSixFourMain) {
        for (ULONG i = 0; i < m_block; ++i) {
            const float c = kCentreFold * x[C][i];
            x[L][i] += c;
            x[R][i] += c;
            x[C][i] = 0.0f;
            if (m_inputChannels == 8) {
                x[Ls][i] += x[Lb][i];
                x[Rs][i] += x[Rb][i];
            }
        }
    } else if (m_code == Code::k51 || IsStereoCode(m_code)) {
        if (m_inputChannels == 8) {
            for (ULONG i = 0; i < m_block; ++i) {
                x[Ls][i] += x[Lb][i];
                x[Rs][i] += x[Rb][i];
            }
        }
    }
}

void CRenderMixer::DownmixWide() {
    float* const* x = m_working;
    const bool backs = m_inputChannels != 6;
    if (IsStereoCode(m_code) && IsVirtualizerActive() == 0) {
        for (ULONG i = 0; i < m_block; ++i) {
            const float c = kCentreFold * (x[C][i] + x[Lfe][i]);
            const float left = x[Ls][i] + (backs ? x[Lb][i] : 0.0f);
            const float right = x[Rs][i] + (backs ? x[Rb][i] : 0.0f);
            x[L][i] += c + kWideNear * left + kWideFar * right;
            x[R][i] += c + kWideNear * right + kWideFar * left;
        }
    } else if (IsQuadCode(m_code) || m_code == Code::kSixFourMain) {
        DownmixPlain();
    } else if (m_code == Code::kSixStereoMain) {
        for (ULONG i = 0; i < m_block; ++i) {
            const float left = x[Ls][i] + (backs ? x[Lb][i] : 0.0f);
            const float right = x[Rs][i] + (backs ? x[Rb][i] : 0.0f);
            x[L][i] += kCentreFold * (left + x[C][i]);
            x[R][i] += kCentreFold * (right + x[C][i]);
            x[Ls][i] = x[Rs][i] = x[C][i] = 0.0f;
        }
    } else if (m_code == Code::k51 || IsStereoCode(m_code)) {
        if (m_inputChannels == 8) {
            for (ULONG i = 0; i < m_block; ++i) {
                const float lb = x[Lb][i];
                const float rb = x[Rb][i];
                x[Ls][i] += kWideNear * lb + kWideFar * rb;
                x[Rs][i] += kWideNear * rb + kWideFar * lb;
            }
        }
    }
}

void CRenderMixer::DownmixMatrix() {
    // All eight channels are read whatever the input count: the work block always holds eight,
    // and channels the bus does not deliver stay silent.
    float* const* x = m_working;
    const bool virtualizer = IsVirtualizerActive() != 0;
    if (IsStereoCode(m_code) && !virtualizer) {
        // Matrix-encoded stereo: the surround and back channels go in with opposite phase so a
        // matrix decoder can steer them out again.
        for (ULONG i = 0; i < m_block; ++i) {
            const float l = kMatrixFrontWeight * x[L][i] - 0.1388583f * x[Ls][i] -
                            0.07811776f * x[Rs][i] + 0.265832f * x[C][i] - 0.15922329f * x[Lb][i] -
                            0.13608114f * x[Rb][i];
            const float r = kMatrixFrontWeight * x[R][i] + 0.07811776f * x[Ls][i] +
                            0.1388583f * x[Rs][i] + 0.265832f * x[C][i] + 0.13608114f * x[Lb][i] +
                            0.15922329f * x[Rb][i];
            x[L][i] = l;
            x[R][i] = r;
        }
    } else if (IsQuadCode(m_code)) {
        for (ULONG i = 0; i < m_block; ++i) {
            const float l = 0.586f * x[L][i] + 0.414302f * x[C][i];
            const float r = 0.586f * x[R][i] + 0.414302f * x[C][i];
            const float ls = 0.248464f * x[Ls][i] + 0.21641214f * x[Lb][i] + 0.12174736f * x[Rb][i];
            const float rs = 0.248464f * x[Rs][i] + 0.12174736f * x[Lb][i] + 0.21641214f * x[Rb][i];
            x[L][i] = l;
            x[R][i] = r;
            x[Ls][i] = ls;
            x[Rs][i] = rs;
            x[Lfe][i] *= 0.586f;
        }
    } else if (m_code == Code::k51 || virtualizer) {
        for (ULONG i = 0; i < m_block; ++i) {
            const float ls = kMatrixSurroundWeight * x[Ls][i] + kBackFoldNear * x[Lb][i] +
                             kBackFoldFar * x[Rb][i];
            const float rs = kMatrixSurroundWeight * x[Rs][i] + kBackFoldFar * x[Lb][i] +
                             kBackFoldNear * x[Rb][i];
            x[Ls][i] = ls;
            x[Rs][i] = rs;
        }
    }
}

void CRenderMixer::DownmixHeadphone() {
    if (!IsStereoCode(m_code) && m_code != Code::kSixStereoMain)
        return;
    float* const* x = m_working;
    const bool backs = m_inputChannels == 8;
    if (IsVirtualizerActive() == 0) {
        for (ULONG i = 0; i < m_block; ++i) {
            const float common = x[Lfe][i] + 0.707107f * x[C][i];
            float l = x[L][i] + x[Ls][i] + common;
            float r = x[R][i] + x[Rs][i] + common;
            if (backs) {
                l += 0.871f * x[Lb][i] + 0.49f * x[Rb][i];
                r += 0.871f * x[Rb][i] + 0.49f * x[Lb][i];
            }
            x[L][i] = 0.5f * l;
            x[R][i] = 0.5f * r;
        }
    } else if (backs) {
        // The back pair is folded into the surround pair ahead of the five-channel convolver.
        for (ULONG i = 0; i < m_block; ++i) {
            const float lb = x[Lb][i];
            const float rb = x[Rb][i];
            x[Ls][i] += 0.871f * lb + 0.49f * rb;
            x[Rs][i] += 0.871f * rb + 0.49f * lb;
        }
    }
}

void CRenderMixer::SplitSixToEight() {
    float* const* x = m_working;
    for (ULONG i = 0; i < m_block; ++i) {
        x[Ls][i] *= 0.707f;
        x[Lb][i] = x[Ls][i];
        x[Rs][i] *= 0.707f;
        x[Rb][i] = x[Rs][i];
    }
}

void CRenderMixer::SilenceLfe() {
    std::fill(m_working[Lfe], m_working[Lfe] + m_block, 0.0f);
}

void CRenderMixer::UpdateChannelGains() {
    const LONG* levels = nullptr;
    if (m_parameters->TakeChannelLevels(&levels, m_consumerBit) == 0)
        return;
    // Only the channels the output layout has take their level; the others keep theirs.
    for (ULONG c = 0; c < m_outputChannels && c < 8; ++c) {
        m_channelGains[c] = static_cast<float>(DbToGain(levels[c])) / 1024.0f;
    }
    if (m_smartVolume != nullptr)
        m_smartVolume->SetChannelGains(m_channelGains);
}
