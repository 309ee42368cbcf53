// The base of the playback engines that work on fixed blocks of planar float audio. A caller
// passes any number of frames per call; the base gathers them into blocks, lets the derived
// engine process each full block at its own processing rate, and hands the processed frames
// back one block later. Between the stream rate and the processing rate it converts by an
// integer ratio; at a decimating ratio it can keep the band above the processing rate's Nyquist
// frequency and add it back to the output (split mode).
//
// A derived engine calls Init, sets the stream and processing rates, the processing block, the
// channel counts and split mode, then SetFormat and its own PrepareState. SetFormat refuses a
// format the buffers cannot carry or that memory does not allow; until a format call succeeds
// the engine is bypassed: it leaves the audio as it is and reports no blocks.
#pragma once

#include "driver/engine/blocks/block_filters.h"
#include "platform/kernel/ntdef.h"

class CBlockProcessor {
public:
    static constexpr LONG kMaxChannels = 8;

    CBlockProcessor() = default;
    virtual ~CBlockProcessor();
    CBlockProcessor(const CBlockProcessor&) = delete;
    CBlockProcessor& operator=(const CBlockProcessor&) = delete;

    // The sample rate is not kept: derived engines set their rates themselves.
    void Init(ULONG sampleRate, LONG nominalBlock, LONG inputChannels, LONG outputChannels,
              float scale);
    // STATUS_INVALID_PARAMETER: channel counts outside 1..8 or more outputs than inputs, a zero
    // rate or block, a ratio above 4, a stream or processing block the converters cannot carry
    // (more than 1024 frames when the rates differ) or a processing block that the ratio does
    // not divide when the stream rate is the lower one. STATUS_INSUFFICIENT_RESOURCES when
    // memory runs out. Either way the engine is left bypassed.
    NTSTATUS SetFormat();
    // Returns the number of blocks completed during the call.
    LONG ProcessBlocks(float* const* outputs, LONG outputCount, float* const* inputs,
                       LONG inputCount, LONG frames);
    // The process operation of the engines' control interfaces.
    LONG Process(float* const* outputs, LONG outputCount, float* const* inputs, LONG inputCount,
                 LONG frames) {
        return ProcessBlocks(outputs, outputCount, inputs, inputCount, frames);
    }
    void Reset();
    void SetLatency(LONG latency);
    void FreeBuffers();

    BOOLEAN IsReady() const { return m_ready; }
    LONG GetStreamBlock() const { return m_streamBlock; }
    LONG GetDirection() const { return m_direction; }
    LONG GetRatio() const { return m_ratio; }
    LONG GetLatency() const { return m_latency; }
    LONG GetHighBandDelay() const { return m_highBandDelay; }
    BOOLEAN IsSplit() const { return m_splitActive; }

protected:
    // One block of `frames` processing frames from the processing inputs into the processing
    // outputs. The base does nothing.
    virtual void ProcessBlock(float* const* outputs, LONG outputCount, float* const* inputs,
                              LONG inputCount, LONG frames) {}
    // Rebuilds and clears the derived engine's own state for the current format.
    virtual void PrepareState() {}
    // A derived engine whose own state could not be built leaves the audio untouched.
    void Bypass() { m_ready = FALSE; }

    ULONG m_streamRate = 0;
    LONG m_streamBlock = 0;
    ULONG m_processingRate = 0;
    LONG m_processingBlock = 0;
    LONG m_engineWords[2] = {};  // the derived engine's own analysis lengths
    LONG m_inputChannels = 0;
    LONG m_outputChannels = 0;
    float m_scale = 1.0f;
    LONG m_pending = 0;
    LONG m_fill = 0;
    LONG m_nominalBlock = 0;
    LONG m_direction = 0;
    LONG m_ratio = 1;
    ULONG m_splitMode = 0;
    LONG m_highBandDelay = 0;
    LONG m_latency = 0;

private:
    void ClearRunState();
    NTSTATUS ValidateFormat() const;
    NTSTATUS AllocateChannels();
    NTSTATUS CreateHighBandDelayLines();
    void ConvertInputs();
    void ConvertOutputs();
    void PassThrough(float* const* outputs, LONG outputCount, float* const* inputs, LONG inputCount,
                     LONG frames);

    BOOLEAN m_ready = FALSE;
    BOOLEAN m_splitActive = FALSE;
    float* m_streamInputs[kMaxChannels] = {};
    float* m_streamOutputs[kMaxChannels] = {};
    float* m_processingInputs[kMaxChannels] = {};
    float* m_processingOutputs[kMaxChannels] = {};
    float* m_highBands[kMaxChannels] = {};
    // The converters and split filters run four channels at once: group g holds channels 4g to
    // 4g + 3, input and output channel alike.
    static constexpr LONG kGroups = kMaxChannels / kChannelLanes;
    ZeroPhaseFilterLanes* m_splitFilters[kGroups] = {};
    RateConverterLanes* m_rateConverters[kGroups] = {};
    ChannelLanes* m_splitLanes = nullptr;
    SampleHistory* m_highBandDelays[kMaxChannels] = {};
};
