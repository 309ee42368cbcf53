// The stages of the sample-format and rate converter (dsp_interleave_src.h). Every stage keeps,
// per channel, a first-in first-out queue of its output samples (7680 floats) that the next
// stage, or the converter's output step, takes from and then removes with Consume. A stage's
// Process takes what it can of the previous stage's queue (bounded by its own queue's room)
// and answers how many samples it took.
//
// - CSrcSplit: the head of every chain. It owns no filter; the converter de-interleaves the
//   input into its queues (at most 10 ms at the input rate) and runs its channel conversion.
// - CSrcHalfBand, CSrcQuarterBand: x2 / /2 and x4 / /4 with one multi-rate FIR each; an
//   interpolating stage's taps are scaled by its factor to make up for the inserted zeros.
// - CSrcPolyphase: 147:160 and 160:147 with a bank of phases; each output is its phase's taps
//   over the inputs before it, four taps at a time.
//
// All memory is taken by Init; Process and Reset never allocate.
#pragma once

#include "driver/streaming/channel_conversion.h"
#include "driver/streaming/pool_object.h"
#include "platform/dsp/ipp_fir.h"

// Pool tags: the stage objects ("SrcS") and their buffers ("SrcB").
#define SRC_STAGE_TAG ((ULONG)0x53637253)
#define SRC_STAGE_BUFFER_TAG ((ULONG)0x42637253)

inline constexpr ULONG kSrcStageCapacity = 7680;

class CSrcStage : public CPoolObject {
public:
    CSrcStage() = default;
    virtual ~CSrcStage();
    CSrcStage(const CSrcStage&) = delete;
    CSrcStage& operator=(const CSrcStage&) = delete;

    // Bytes of filter work buffer per channel for interpolating and for decimating.
    virtual ULONG UpBufferSize() = 0;
    virtual ULONG DownBufferSize() = 0;
    // Filters up to *Count samples of Source into the channel's queue; *Count becomes the
    // samples taken.
    virtual bool Process(ULONG Channel, const float* Source, PULONG Count) = 0;
    // Rebuilds the filters for the current direction and empties the queues.
    virtual bool Reset() = 0;

    bool Init();
    // Removes Count samples from the front of the channel's queue; false when fewer are pending.
    bool Consume(ULONG Channel, ULONG Count);

    void SetUp(bool Up) { m_Up = Up ? 1 : 0; }
    bool IsUp() const { return m_Up != 0; }
    float* Output(ULONG Channel) const { return m_Channels[Channel].Output; }
    ULONG Pending(ULONG Channel) const { return m_Channels[Channel].Pending; }
    ULONG Room(ULONG Channel) const { return m_Capacity - m_Channels[Channel].Pending; }

protected:
    struct ChannelState {
        PUCHAR UpWork;
        PUCHAR DownWork;
        IppsFIRState_32f* Filter;
        float* Output;
        ULONG Pending;
    };

    void ClearPending();

    ChannelState m_Channels[MAX_SOFTWARE_DSP_PROCESS_CHANNELS]{};
    ULONG m_Capacity = 0;
    UCHAR m_Up = 0;
    UCHAR m_Initialized = 0;
};

class CSrcSplit : public CSrcStage {
public:
    ~CSrcSplit() override;

    // Its queues are filled by the converter, so it needs no filter state; the token sizes
    // only satisfy Init.
    ULONG UpBufferSize() override { return 4; }
    ULONG DownBufferSize() override { return 4; }
    bool Process(ULONG Channel, const float* Source, PULONG Count) override;
    bool Reset() override;

    // Creates the channel conversion (called once by the converter's Init).
    bool CreateChannelConversion();
    CChannelConversion* ChannelConversion() const { return m_Conversion; }

    // Keeps both formats and sets the conversion up between their float versions.
    bool SetFormat(const WAVEFORMATEXTENSIBLE* InFormat, const WAVEFORMATEXTENSIBLE* OutFormat);

    // Takes up to *Frames frames of Source (in InFormat), as much as keeps the queues within
    // 10 ms of input, converts them to float through Scratch and appends them to the queues;
    // *Frames becomes the frames taken.
    bool Deinterleave(const BYTE* Source, float* Scratch, PULONG Frames,
                      const WAVEFORMATEXTENSIBLE* InFormat);

private:
    WAVEFORMATEXTENSIBLE m_InFormat{};
    WAVEFORMATEXTENSIBLE m_OutFormat{};
    CChannelConversion* m_Conversion = nullptr;
};

// A multi-rate FIR by a factor of 2 or 4 in either direction.
class CSrcBandStage : public CSrcStage {
public:
    CSrcBandStage(ULONG Factor, const float* Taps, int TapCount)
        : m_Factor(Factor), m_Taps(Taps), m_TapCount(TapCount) {}

    ULONG UpBufferSize() override;
    ULONG DownBufferSize() override;
    bool Process(ULONG Channel, const float* Source, PULONG Count) override;
    bool Reset() override;

private:
    const ULONG m_Factor;
    const float* const m_Taps;
    const int m_TapCount;
    // Interpolating, the taps times the factor (which makes up for the inserted zeros): scaling
    // by a power of two is exact, so each output is what scaling it afterwards would give.
    float m_UpTaps[132]{};
};

class CSrcHalfBand : public CSrcBandStage {
public:
    CSrcHalfBand();
};

class CSrcQuarterBand : public CSrcBandStage {
public:
    CSrcQuarterBand();
};

class CSrcPolyphase : public CSrcStage {
public:
    CSrcPolyphase();

    // Its filters run on the histories below, so it needs no filter state; the token sizes
    // only satisfy Init.
    ULONG UpBufferSize() override { return 4; }
    ULONG DownBufferSize() override { return 4; }
    bool Process(ULONG Channel, const float* Source, PULONG Count) override;
    bool Reset() override;

private:
    ULONG Interpolate(ULONG Channel, const float* Source, ULONG Count);
    ULONG Decimate(ULONG Channel, const float* Source, ULONG Count);
    // Lays the channel's history and up to kChunk of the inputs out in Window; the inputs laid.
    ULONG FillWindow(ULONG Channel, const float* Source, ULONG Count, float* Window);
    // Keeps the last inputs of a window whose first `Used` inputs after the history were taken.
    void KeepHistory(ULONG Channel, const float* Window, ULONG Used);

    // The inputs before the current one that the longer bank reaches.
    static constexpr int kHistoryLength = 23;
    // Inputs filtered per pass: with the history in front they form one contiguous window.
    static constexpr ULONG kChunk = 256;
    ULONG m_Phase[MAX_SOFTWARE_DSP_PROCESS_CHANNELS]{};
    float m_History[MAX_SOFTWARE_DSP_PROCESS_CHANNELS][kHistoryLength]{};
    // Each phase's taps with every group of four in reverse order, so that one output is a sum
    // over forward loads of its window (src_stage.cpp).
    alignas(16) float m_UpRows[160][20];
    alignas(16) float m_DownRows[147][24];
};
