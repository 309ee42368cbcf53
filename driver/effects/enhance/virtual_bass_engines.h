// The two engines behind the virtual bass. Both are block engines that delay every channel
// (the dry path) and add the harmonics one core makes of the bass: of channel 0 alone (mono),
// of channels 0 and 1 (stereo, added to both), or of half the sum of every channel (4, 6 or 8
// channels, added to the front pair with the multichannel bass gain). Other channel counts get
// the dry path only, and so does an engine whose core could not be built.
//
// Engine A works in the time domain on 256-sample blocks (at 44.1, 48 or 32 kHz inside: 96 and
// 192 kHz are decimated with the band above 24 kHz kept aside, 11.025/22.05 and 8/16 kHz are
// raised); its dry path is delayed by the core's latency. Engine B works on short-time spectra
// with a hop of 64, 128 or 256 samples by rate; its dry path is delayed by one hop. Only the
// first core ever runs, so only it is made. Everything is built when the engine is formatted;
// processing and the setters allocate nothing (except at 96 and 192 kHz, where a frequency
// change of engine A rebuilds the base's high-band delay for the new latency).
#pragma once

#include "driver/effects/enhance/virtual_bass_core_a.h"
#include "driver/effects/enhance/virtual_bass_core_b.h"
#include "driver/engine/blocks/block_processor.h"

// A delay of up to `capacity` samples for blocks of up to `block`; the delay changes without
// allocating (and clears the line).
class BassDryDelay {
public:
    BassDryDelay() = default;
    ~BassDryDelay();
    BassDryDelay(const BassDryDelay&) = delete;
    BassDryDelay& operator=(const BassDryDelay&) = delete;

    bool Init(LONG capacity, LONG delay);
    void SetDelay(LONG delay);
    // out may not be in.
    void Process(const float* in, float* out, LONG n);
    LONG GetDelay() const { return m_delay; }

private:
    float* m_line = nullptr;
    LONG m_length = 0;
    LONG m_delay = 0;
    LONG m_at = 0;
};

// What the two engines share: the dry delays, the core's input mix and the multichannel gain.
class CVirtualBassEngine : public CBlockProcessor {
public:
    // 0 for 1.0 (which SetEngineParam passes as 0).
    void SetBassGain(float gain) { m_bassGain = gain; }
    float GetBassGain() const { return m_bassGain; }
    float GetLevel() const { return m_level; }
    LONG GetFrequency() const { return m_frequency; }
    LONG GetDryDelay() const;

protected:
    ~CVirtualBassEngine() override;
    void ProcessBlock(float* const* outputs, LONG outputCount, float* const* inputs,
                      LONG inputCount, LONG frames) override;
    // The core's harmonics of one input (mono) or two (stereo), or null without a core.
    virtual const float* Mono(const float* in, LONG n) = 0;
    virtual const float* Stereo(const float* left, const float* right, LONG n) = 0;
    void FreeDryDelays();
    bool BuildDryDelays(LONG capacity, LONG delay);

    BassDryDelay* m_dry[kMaxChannels] = {};
    float* m_mix = nullptr;  // the multichannel mono mix, one block
    float m_bassGain = 2.0f;
    float m_level = 0.0f;
    LONG m_frequency = 0;
};

class CVirtualBassEngineA : public CVirtualBassEngine {
public:
    CVirtualBassEngineA(ULONG rate, LONG block, LONG inputChannels, LONG outputChannels,
                        float scale);
    ~CVirtualBassEngineA() override;

    LONG SetFormat(ULONG rate, LONG inputChannels, LONG outputChannels, LONG block);
    void SetLevel(float v);
    void SetFrequency(LONG hertz);
    // The core's dry-path delay, 0 without a core.
    LONG GetLatency() const;
    const CVirtualBassCoreA* GetCore() const { return m_core; }

protected:
    void PrepareState() override;
    const float* Mono(const float* in, LONG n) override;
    const float* Stereo(const float* left, const float* right, LONG n) override;

private:
    CVirtualBassCoreA* m_core = nullptr;
};

class CVirtualBassEngineB : public CVirtualBassEngine {
public:
    CVirtualBassEngineB(ULONG rate, LONG block, LONG inputChannels, LONG outputChannels,
                        float scale);
    ~CVirtualBassEngineB() override;

    LONG SetFormat(ULONG rate, LONG inputChannels, LONG outputChannels, LONG block);
    // The core gets v / 10.
    void SetLevel(float v);
    void SetFrequency(LONG hertz);
    LONG GetHop() const { return m_processingBlock; }
    LONG GetTransform() const { return m_transform; }
    LONG GetFrame() const { return m_frame; }
    const CVirtualBassCoreB* GetCore() const { return m_core; }

protected:
    void PrepareState() override;
    const float* Mono(const float* in, LONG n) override;
    const float* Stereo(const float* left, const float* right, LONG n) override;

private:
    CVirtualBassCoreB* m_core = nullptr;
    LONG m_transform = 1024;
    LONG m_frame = 512;
};
