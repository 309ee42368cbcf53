/*
 * Delays the dry channels and adds synthesised bass harmonics to the first two outputs, with
 * engines A and B differing only in core, rates and delay. SetFormat drops the old core and
 * delays, picks a processing rate and block, formats the base and then lets PrepareState build a
 * core and one delay line per input channel. ProcessBlock then runs the dry path first and adds
 * the core's output to it, so the dry delay must equal the core's latency. Level and cut-off are
 * kept in the engine as well, because each rebuild starts a new core that has to be given them
 * again.
 */
#include "driver/effects/enhance/virtual_bass_engines.h"

#include <algorithm>
#include <cstring>

#include "driver/effects/enhance/engine_memory.h"
#include "driver/effects/enhance/float_lanes.h"

using enhance::AllocateFloats;
using enhance::DeleteInEngineBlock;
using enhance::NewInEngineBlock;

namespace {

// The core takes at most 1024 samples and needs a multiple of 8; 256 gives it 32 samples at its
// lowered rate.
constexpr LONG kEngineABlock = 256;

}  // namespace

// ---- BassDryDelay ----

BassDryDelay::~BassDryDelay() {
    DspFreeAndClear(m_line);
}

// One slot more than the capacity is allocated because a delay of d needs a ring of d + 1. Calling
// it again replaces the old line.
bool BassDryDelay::Init(LONG capacity, LONG delay) {
    DspFreeAndClear(m_line);
    m_length = capacity + 1;
    m_line = AllocateFloats(m_length);
    if (m_line == nullptr)
        return false;
    SetDelay(delay);
    return true;
}

// The ring's size follows the delay, so the position restarts and old samples are cleared. The
// next `delay` output samples are therefore silence.
void BassDryDelay::SetDelay(LONG delay) {
    m_delay = std::clamp<LONG>(delay, 0, m_length - 1);
    m_at = 0;
    if (m_line != nullptr)
        std::fill(m_line, m_line + m_length, 0.0f);
}

// The output is written before the input is read, so the two buffers must not overlap.
void BassDryDelay::Process(const float* in, float* out, LONG n) {
    if (m_delay == 0) {
        std::memcpy(out, in, sizeof(float) * static_cast<size_t>(n));
        return;
    }
    // A ring of delay + 1 slots: each sample is written into slot m_at and the next slot, which
    // holds the sample from `delay` samples ago, is read. Until the read wraps, a run of samples
    // reads the slots after m_at before the same run writes them, so both are one copy each.
    const LONG ring = m_delay + 1;
    LONG i = 0;
    while (i < n) {
        // With delay 3 and m_at 0, five samples go as follows: three are copied from slots 1 to 3
        // while the input fills 0 to 2, the fourth goes into slot 3 and reads slot 0 (the first
        // sample), and the fifth starts again at slot 0.
        const LONG run = std::min(n - i, ring - 1 - m_at);
        if (run > 0) {
            std::memcpy(out + i, m_line + m_at + 1, sizeof(float) * static_cast<size_t>(run));
            std::memcpy(m_line + m_at, in + i, sizeof(float) * static_cast<size_t>(run));
            m_at += run;
            i += run;
        }
        if (i < n) {
            // The last slot is written and the first one read.
            m_line[m_at] = in[i];
            out[i] = m_line[0];
            m_at = 0;
            ++i;
        }
    }
}

// ---- CVirtualBassEngine ----

CVirtualBassEngine::~CVirtualBassEngine() {
    FreeDryDelays();
}

// Walks the whole array, not m_inputChannels, since SetFormat has already stored the new channel
// count when it calls this.
void CVirtualBassEngine::FreeDryDelays() {
    for (BassDryDelay*& delay : m_dry)
        DeleteInEngineBlock(delay);
    DspFreeAndClear(m_mix);
}

// On failure the lines built so far remain, and the caller frees them. The capacity bounds any
// delay set later.
bool CVirtualBassEngine::BuildDryDelays(LONG capacity, LONG delay) {
    for (LONG c = 0; c < m_inputChannels; ++c) {
        m_dry[c] = NewInEngineBlock<BassDryDelay>();
        if (m_dry[c] == nullptr || !m_dry[c]->Init(capacity, delay))
            return false;
    }
    m_mix = AllocateFloats(m_processingBlock);
    return m_mix != nullptr;
}

LONG CVirtualBassEngine::GetDryDelay() const {
    return m_dry[0] != nullptr ? m_dry[0]->GetDelay() : 0;
}

// The bass is computed from the inputs after the outputs have been written, so the outputs must be
// separate buffers.
void CVirtualBassEngine::ProcessBlock(float* const* outputs, LONG outputCount, float* const* inputs,
                                      LONG inputCount, LONG frames) {
    // 1. The dry path.
    for (LONG c = 0; c < outputCount && c < inputCount; ++c)
        m_dry[c]->Process(inputs[c], outputs[c], frames);
    // 2. The bass, by channel count.
    const float* bass = nullptr;
    float gain = 1.0f;
    switch (inputCount) {
        case 1:
            bass = Mono(inputs[0], frames);
            break;
        case 2:
            bass = Stereo(inputs[0], inputs[1], frames);
            break;
        case 4:
        case 6:
        case 8:
            enhance::HalfSum(inputs, inputCount, m_mix, frames);
            bass = Mono(m_mix, frames);
            gain = m_bassGain;
            break;
        // Any other count, 3 for example, leaves the bass null and the output is the delayed dry
        // signal alone.
        default:
            break;
    }
    if (bass == nullptr)
        return;
    for (LONG c = 0; c < std::min<LONG>(2, outputCount); ++c) {
        for (LONG i = 0; i < frames; ++i)
            outputs[c][i] += gain * bass[i];
    }
}

// ---- Engine A ----

CVirtualBassEngineA::CVirtualBassEngineA(ULONG rate, LONG block, LONG inputChannels,
                                         LONG outputChannels, float scale) {
    // Level and frequency must be set before SetFormat, which hands them to the new core through
    // PrepareState.
    Init(rate, block, inputChannels, outputChannels, scale);
    m_level = 0.5f;
    m_frequency = 200;
    SetFormat(rate, inputChannels, outputChannels, block);
}

CVirtualBassEngineA::~CVirtualBassEngineA() {
    DeleteInEngineBlock(m_core);
}

LONG CVirtualBassEngineA::SetFormat(ULONG rate, LONG inputChannels, LONG outputChannels,
                                    LONG block) {
    m_streamRate = rate;
    // The core has coefficients for 32, 44.1 and 48 kHz only, so other listed rates move to one of
    // these by a factor of 2 or 4: 192000 goes down to 48000, 11025 up to 44100.
    switch (rate) {
        case 96000:
        case 192000:
            m_processingRate = 48000;
            break;
        case 11025:
        case 22050:
            m_processingRate = 44100;
            break;
        case 8000:
        case 16000:
            m_processingRate = 32000;
            break;
        default:
            m_processingRate = rate;
            break;
    }
    // Decimated streams keep their band above 24 kHz apart and add it back, delayed like the
    // dry path.
    m_splitMode = m_processingRate != rate && rate > m_processingRate ? 1 : 0;
    m_processingBlock = kEngineABlock;
    m_inputChannels = inputChannels;
    m_outputChannels = outputChannels;
    m_nominalBlock = block;
    DeleteInEngineBlock(m_core);
    FreeDryDelays();
    // The base's high-band delay follows the core's latency, so it is known before the base
    // is formatted.
    m_latency = CVirtualBassCoreA::DryDelayFor(m_processingRate, static_cast<float>(m_frequency));
    if (NT_SUCCESS(CBlockProcessor::SetFormat()))
        PrepareState();
    return 1;
}

void CVirtualBassEngineA::PrepareState() {
    DeleteInEngineBlock(m_core);
    FreeDryDelays();
    m_core = NewInEngineBlock<CVirtualBassCoreA>(m_processingRate, m_inputChannels,
                                                 m_outputChannels, m_scale);
    if (m_core != nullptr) {
        m_core->SetFrequency(static_cast<float>(m_frequency));
        m_core->SetLevel(m_level);
    }
    // Room for the largest delay of any set lets SetFrequency change the delay without allocating.
    // Without a core the latency is 0 and the dry signal passes undelayed.
    if (!BuildDryDelays(CVirtualBassCoreA::kMaxDryDelay, GetLatency())) {
        // Without its dry path the engine cannot run: it passes the audio.
        FreeDryDelays();
        DeleteInEngineBlock(m_core);
        Bypass();
        return;
    }
    Reset();
}

void CVirtualBassEngineA::SetLevel(float v) {
    // Kept unscaled, because the core multiplies by 0.1 itself: 5 becomes 0.5.
    m_level = v;
    if (m_core != nullptr)
        m_core->SetLevel(v);
}

void CVirtualBassEngineA::SetFrequency(LONG hertz) {
    m_frequency = hertz;
    if (m_core == nullptr)
        return;
    // Read before the core changes its set. If the delay stays the same, the dry lines run on
    // without being cleared; otherwise they and the base's latency must all move together.
    const LONG before = GetLatency();
    m_core->SetFrequency(static_cast<float>(hertz));
    const LONG latency = GetLatency();
    if (latency == before)
        return;
    for (BassDryDelay* delay : m_dry) {
        if (delay != nullptr)
            delay->SetDelay(latency);
    }
    SetLatency(latency);
}

LONG CVirtualBassEngineA::GetLatency() const {
    return m_core != nullptr ? m_core->GetDryDelay() : 0;
}

const float* CVirtualBassEngineA::Mono(const float* in, LONG n) {
    return m_core != nullptr ? m_core->ProcessMono(in, n) : nullptr;
}

const float* CVirtualBassEngineA::Stereo(const float* left, const float* right, LONG n) {
    return m_core != nullptr ? m_core->ProcessStereo(left, right, n) : nullptr;
}

// ---- Engine B ----

CVirtualBassEngineB::CVirtualBassEngineB(ULONG rate, LONG block, LONG inputChannels,
                                         LONG outputChannels, float scale) {
    Init(rate, block, inputChannels, outputChannels, scale);
    // Already in the core's scale, so it equals SetLevel(10).
    m_level = 1.0f;
    m_frequency = 100;
    SetFormat(rate, inputChannels, outputChannels, block);
}

CVirtualBassEngineB::~CVirtualBassEngineB() {
    DeleteInEngineBlock(m_core);
}

LONG CVirtualBassEngineB::SetFormat(ULONG rate, LONG inputChannels, LONG outputChannels,
                                    LONG block) {
    m_streamRate = rate;
    m_processingRate = rate;
    m_splitMode = 0;
    m_latency = 0;
    // Core B requires a frame of two hops and a transform of at least two frames, which each case
    // below keeps. The shorter hops suit the low rates: 64 samples at 8000 Hz last 8 ms, as do 128
    // at 16000 Hz.
    LONG hop = 256;
    m_frame = 512;
    m_transform = 1024;
    switch (rate) {
        case 96000:
        case 192000:
            m_processingRate = 48000;
            m_splitMode = 1;
            m_latency = 256;  // the dry path's one hop
            break;
        case 8000:
        case 11025:
            hop = 64, m_frame = 128, m_transform = 512;
            break;
        case 16000:
        case 22050:
            hop = 128, m_frame = 256, m_transform = 512;
            break;
        default:
            break;
    }
    // The core consumes exactly one hop per call whatever count it is given, so the block has to
    // be the hop.
    m_processingBlock = hop;
    m_inputChannels = inputChannels;
    m_outputChannels = outputChannels;
    m_nominalBlock = block;
    DeleteInEngineBlock(m_core);
    FreeDryDelays();
    if (NT_SUCCESS(CBlockProcessor::SetFormat()))
        PrepareState();
    return 1;
}

void CVirtualBassEngineB::PrepareState() {
    DeleteInEngineBlock(m_core);
    FreeDryDelays();
    m_core = NewInEngineBlock<CVirtualBassCoreB>(m_processingRate, m_transform, m_frame,
                                                 m_processingBlock, m_scale);
    if (m_core != nullptr && !m_core->IsReady())
        DeleteInEngineBlock(m_core);  // a core without its memory never runs
    if (m_core != nullptr) {
        m_core->SetFrequency(m_frequency);
        m_core->SetLevel(m_level);
    }
    // The overlap-add completes the older half of each frame, so the bass comes out one hop late
    // and the dry path waits equally long.
    if (!BuildDryDelays(m_processingBlock, m_processingBlock)) {
        FreeDryDelays();
        DeleteInEngineBlock(m_core);
        Bypass();
        return;
    }
    Reset();
    if (m_core != nullptr)
        m_core->Reset();
}

void CVirtualBassEngineB::SetLevel(float v) {
    // Scaled here because this core uses the level as it is; a rebuild passes the stored value on
    // without scaling again.
    m_level = v / 10.0f;
    if (m_core != nullptr)
        m_core->SetLevel(m_level);
}

void CVirtualBassEngineB::SetFrequency(LONG hertz) {
    // The requested value is stored and the core limits its own copy, so a later rate with a wider
    // range can still honour it. The latency is one hop at any cut-off, so the delays stay.
    m_frequency = hertz;
    if (m_core != nullptr)
        m_core->SetFrequency(hertz);
}

const float* CVirtualBassEngineB::Mono(const float* in, LONG n) {
    return m_core != nullptr ? m_core->ProcessMono(in, n) : nullptr;
}

const float* CVirtualBassEngineB::Stereo(const float* left, const float* right, LONG n) {
    return m_core != nullptr ? m_core->Process(left, right, n) : nullptr;
}
