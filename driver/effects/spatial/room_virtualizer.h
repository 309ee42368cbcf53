// The room virtualiser's processor: renders up to eight channels onto two as if they played in
// a room, on 512-frame blocks at 44.1 kHz (the block-processor base gathers and converts). Each
// of five sources is convolved with a pair of 1024-tap early responses, the sum of the sources,
// 1024 frames later, with a two-channel late tail of 3072 to 7168 taps; the convolutions are
// uniformly partitioned in 512-frame partitions and done with 1024-point real transforms
// (overlap-save). In speaker mode a symmetric two-by-two cross filter of 256 taps follows.
#pragma once

#include "driver/engine/blocks/block_processor.h"
#include "platform/dsp/ipp_fft.h"

class CRoomVirtualizer : public CBlockProcessor {
public:
    static constexpr LONG kBlock = 512;
    static constexpr LONG kFft = 1024;
    static constexpr LONG kEarlyPartitions = 2;
    static constexpr LONG kMaxTailPartitions = 14;
    static constexpr LONG kCrossTaps = 256;
    static constexpr ULONG kProcessingRate = 44100;
    static constexpr LONG kSources = 5;

    CRoomVirtualizer();
    ~CRoomVirtualizer() override;

    // False when the transform plan or the format could not be made.
    bool IsUsable() const { return m_fft != nullptr; }
    // Formats the base for a stream of the mixer's 8 channels at streamRate, then clears the
    // room state. The result of the base's SetFormat. The core only ever writes two outputs, and
    // the eight channels mix linearly into its five sources, so the base converts the five
    // sources and the two outputs (ProcessChannels feeds it) rather than sixteen channels.
    NTSTATUS Format(ULONG streamRate, LONG outputChannels);
    // The front end's in-place call: the mixer's 8 channels in the room order, folded into the
    // five sources at the stream rate and run through the base; the pair lands in the first two.
    // The number of blocks completed.
    LONG ProcessChannels(float* const* channels, LONG frames);
    // Room 0 to 3 and a preset code: room index 3 for room 0, 2 for room 1, 1 for room 2 and 2
    // for any other; a code without tables becomes 24.
    void ApplyRoom(LONG room, LONG presetCode);
    void LoadRoom(LONG roomIndex, LONG presetCode);
    void SetLevel(LONG level);

    LONG GetRoomIndex() const { return m_roomIndex; }
    LONG GetPresetCode() const { return m_presetCode; }
    LONG GetTailPartitions() const { return m_tailPartitions; }
    LONG GetLevel() const { return m_level; }
    LONG GetCrossLength() const { return m_crossLength; }

    // The room core on one block; public so the convolution can be checked on its own.
    void ProcessBlock(float* const* outputs, LONG outputCount, float* const* inputs,
                      LONG inputCount, LONG frames) override;
    void PrepareState() override;

private:
    void PartitionFilter(const float* taps, LONG partitions, float* spectra);
    void CrossFilter(float* left, float* right);

    IppsFFTSpec_R_32f* m_fft = nullptr;
    LONG m_roomIndex = 1;
    LONG m_presetCode = 29;
    LONG m_tailPartitions = 0;
    float m_early[10][kEarlyPartitions][kFft] = {};
    float m_tail[2][kMaxTailPartitions][kFft] = {};
    LONG m_level = -1;
    LONG m_crossLength = 1;
    LONG m_crossReach = 1;  // taps up to the last non-zero one
    float m_sumFilter[kCrossTaps] = {};
    float m_differenceFilter[kCrossTaps] = {};
    float m_sumHistory[kCrossTaps - 1 + kBlock] = {};
    float m_differenceHistory[kCrossTaps - 1 + kBlock] = {};
    float m_previous[6][kBlock] = {};
    float m_earlyRing[5][kEarlyPartitions][kFft] = {};
    float m_tailRing[kMaxTailPartitions][kFft] = {};
    float m_out[2][kFft] = {};
    float m_frame[kFft] = {};
    LONG m_earlyIndex = 0;
    LONG m_tailIndex = 0;
    // Set while ProcessChannels runs the base: the core's inputs are then the five sources.
    bool m_foldedInputs = false;
    float m_sources[kSources][kBlock] = {};
};
