// The karaoke key shifter of the output chain: shifts the pitch of planar float channels in
// place by a whole number of semitones. A plain object in an engine block; its user frees it
// with FreeBuffers followed by DspFree.
#pragma once

#include "platform/kernel/ntdef.h"

class CEngineContext;

class CPitchShifter {
public:
    // Binds the owning engine (or none); not initialised, nothing allocated, key 0.
    explicit CPitchShifter(CEngineContext* engine);

    // 2, 4, 6 or 8 channels; option 1 selects the long splice range. Returns 1 on success (also
    // when already initialised), 0 on a bad channel count or when memory runs out. Takes the
    // engine's karaoke key, limited to -12 .. +12.
    LONG Init(LONG channels, LONG blockCapacity, LONG longSplice);
    // Limited to -12 .. +12; the next Process uses it.
    void SetKey(LONG semitones);
    // frames at most the block capacity; returns frames.
    LONG Process(float* const* channels, LONG frames);
    void FreeBuffers();

private:
    CEngineContext* m_engine = nullptr;
    ULONG m_initialised = 0;
    LONG m_channels = 0;
    LONG m_blockCapacity = 0;
    LONG m_requestedKey = 0;
    float* m_samples = nullptr;
};
