// CDspInterleaveSrc: converts blocks of interleaved PCM between two formats of the same channel
// count (at most 8) that may differ in sample format (16-, 24- or 32-bit integer, 32-bit float)
// and rate (44.1, 48, 88.2, 96, 176.4 or 192 kHz). A block is de-interleaved to planar float
// by the splitter stage, passed through at most two resampling stages (x2 / /2, x4 / /4,
// 147:160 / 160:147; the pair is chosen from a table by the two rates), interleaved and written
// in the output format: integers truncated toward zero and saturated.
//
// Life cycle: Init (all memory, once) -> SetFormat (chain chosen, stages reset) -> Process any
// number of times, Reset whenever the stream restarts or its source changes. Samples stay
// queued in the stages between calls (the filters' delay); Reset drops them.
//
// Process runs at DISPATCH_LEVEL in the capture path: it never allocates, and each pass takes at
// most 10 ms of input and writes at most what the scratch buffer holds, so any block length is
// worked through in several passes within one call.
#pragma once

#include "driver/streaming/src_stage.h"

// Pool tags: the converter ("SrcD") and its scratch buffer ("SrcX").
#define DSP_INTERLEAVE_SRC_TAG ((ULONG)0x44637253)
#define DSP_INTERLEAVE_SRC_SCRATCH_TAG ((ULONG)0x58637253)

inline constexpr ULONG kSrcScratchFloats = 30720;  // 3840 frames of eight channels

class CDspInterleaveSrc : public CPoolObject {
public:
    CDspInterleaveSrc() = default;
    ~CDspInterleaveSrc();
    CDspInterleaveSrc(const CDspInterleaveSrc&) = delete;
    CDspInterleaveSrc& operator=(const CDspInterleaveSrc&) = delete;

    // Allocates the stages and the scratch buffer; false when called twice or when memory runs
    // out (what was allocated is freed by the destructor).
    bool Init();

    // False, with a debug message, for a format this converter does not take. A refusal of a
    // format itself changes nothing; a refusal of the pair by the channel conversion leaves the
    // converter without a chain until a good format is set.
    bool SetFormat(const WAVEFORMATEXTENSIBLE* InFormat, const WAVEFORMATEXTENSIBLE* OutFormat);

    // Empties every stage and restarts the filters.
    bool Reset();

    // On entry *SourceFrames is what Source holds and *DestinationFrames what Destination can
    // take; on return the frames taken and written. False (both counts 0) before a format is
    // set.
    bool Process(const BYTE* Source, PULONG SourceFrames, BYTE* Destination,
                 PULONG DestinationFrames);

    const WAVEFORMATEXTENSIBLE& InputFormat() const { return m_InFormat; }
    const WAVEFORMATEXTENSIBLE& OutputFormat() const { return m_OutFormat; }
    // The chain's stages after the splitter (null when absent), for tests and diagnostics.
    const CSrcStage* ChainStage(int Index) const { return m_Chain[Index]; }
    const CSrcStage* HalfBand() const { return m_pHalfBand; }
    const CSrcStage* QuarterBand() const { return m_pQuarterBand; }
    const CSrcStage* Polyphase() const { return m_pPolyphase; }

private:
    void Interleave(BYTE* Destination, ULONG Frames);
    CSrcStage* Stage(char Kind) const;

    WAVEFORMATEXTENSIBLE m_InFormat{};
    WAVEFORMATEXTENSIBLE m_OutFormat{};
    CSrcSplit* m_pSplit = nullptr;
    CSrcHalfBand* m_pHalfBand = nullptr;
    CSrcQuarterBand* m_pQuarterBand = nullptr;
    CSrcPolyphase* m_pPolyphase = nullptr;
    float* m_FinalChannels[MAX_SOFTWARE_DSP_PROCESS_CHANNELS]{};
    float* m_Scratch = nullptr;
    CSrcStage* m_Chain[3]{};
    UCHAR m_Initialized = 0;
};
