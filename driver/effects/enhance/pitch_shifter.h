// Shifts the pitch of planar channels by a whole number of semitones (-12 .. +12) without
// changing their duration: the karaoke key of the output chain (float channels) and the voice
// changers' pitch (two 16-bit channels). The signal is resampled by the pitch ratio, which moves
// pitch and duration together, and whole segments of about one period are then played twice or
// left out, with a linear cross-fade, to restore the duration. The segment length is the one of
// 300 .. 450 samples (500 .. 750 with long splices) whose shifted copy matches the signal best,
// so that a periodic voice is spliced on its period.
//
// Everything inside is 16-bit. The output queue starts with as many zeros as the resampled
// buffer holds, which is the shifter's latency. One allocation at Init; none per block; no locks:
// the owners bracket their calls with the engine's karaoke-key or voice-changer event. A plain
// object in an engine block; its user frees it with FreeBuffers followed by DspFree.
#pragma once

#include <atomic>

#include "platform/kernel/ntdef.h"

class CEngineContext;

class CPitchShifter {
public:
    static constexpr LONG kMaxChannels = 8;
    static constexpr LONG kMinKey = -12;
    static constexpr LONG kMaxKey = 12;
    static constexpr LONG kLongestSplice = 750;

    // Binds the owning engine (or none); not initialised, nothing allocated, key 0.
    explicit CPitchShifter(CEngineContext* engine);

    // 2, 4, 6 or 8 channels; option 1 selects the long splice range. Returns 1 on success (also
    // when already initialised, which allocates nothing more), 0 on a bad channel count or
    // block capacity or when memory runs out. Takes the engine's karaoke key, limited to
    // -12 .. +12.
    LONG Init(LONG channels, LONG blockCapacity, LONG longSplice);
    // Limited to -12 .. +12; the next block uses it.
    void SetKey(LONG semitones);
    // Shifts the channels in place; frames beyond the block capacity are left as they are.
    // Returns frames. An uninitialised shifter leaves the audio untouched.
    LONG Process(float* const* channels, LONG frames);
    LONG ProcessInt16(SHORT* const* channels, LONG frames);
    void FreeBuffers();

    // The resampling step of a key (16.16, 65536 x 2^(key/12)).
    static ULONG StepForKey(LONG key);
    LONG GetKey() const { return m_currentKey; }
    LONG GetRequestedKey() const { return m_requestedKey.load(std::memory_order_relaxed); }
    // Samples between input and output: the resampled capacity.
    LONG GetLatency() const { return m_resampledCapacity; }
    LONG GetAllocationLength() const { return m_allocationLength; }
    bool IsInitialised() const { return m_initialised != 0; }

private:
    void UpdateKey();
    void ConvertIn(float* const* channels, LONG n);
    void CopyIn(SHORT* const* channels, LONG n);
    void Resample(LONG n);
    // Positions of this block's resampled samples: their input indexes and fractions.
    LONG PlanPositions(LONG n);
    void ResampleChannel(LONG c, LONG at, LONG count);
    void TimeScale();
    LONG FindPeriod(LONG at);
    void MakeQueueRoom(LONG count);
    void Enqueue(LONG from, LONG count);
    void EnqueueCrossFade(LONG fadeOut, LONG fadeIn, LONG count, LONG length);
    LONG FreeSpace() const { return m_outputCapacity - m_queued; }
    void Dequeue(LONG n);
    void ConvertOut(float* const* channels, LONG n);
    void ConvertOutInt16(SHORT* const* channels, LONG n);

    CEngineContext* m_engine = nullptr;
    SHORT* m_samples = nullptr;
    SHORT* m_input[kMaxChannels] = {};  // two carried samples sit just before each
    SHORT* m_resampled[kMaxChannels] = {};
    SHORT* m_queue[kMaxChannels] = {};
    LONG m_channels = 0;
    LONG m_blockCapacity = 0;
    LONG m_resampledCapacity = 0;
    LONG m_outputCapacity = 0;
    LONG m_allocationLength = 0;
    ULONG m_initialised = 0;
    ULONG m_position = 0;  // 16.16; the integer part is read as a signed 16-bit index
    LONG m_inputCount = 0;
    LONG m_resampledCount = 0;
    LONG m_resampledStart = 0;  // the first resampled sample not yet queued
    LONG m_queued = 0;
    LONG m_queueStart = 0;  // the queue's first sample
    LONG m_currentKey = 0;
    // Set from the control path while blocks run; the next block takes it.
    std::atomic<LONG> m_requestedKey{0};
    ULONG m_step = 65536;
    LONG m_timeScale = 32768;  // Q15: 2^31 / step
    LONG m_minSplice = 300;
    LONG m_maxSplice = 450;
    LONG m_copyLength = 0;
    LONG m_lastSplice = 600;
    LONG m_untilSplice = 0;
    // One block's resampling positions, shared by the channels: the input index of each, and
    // its fraction as the word pair (-f / 2, f / 2) and a mask of f's lowest bit (see
    // ResampleChannel). Allocated at Init for 2 capacity + 2 positions.
    LONG* m_positionIndex = nullptr;
    ULONG* m_positionWeights = nullptr;
    ULONG* m_positionOdd = nullptr;
};
