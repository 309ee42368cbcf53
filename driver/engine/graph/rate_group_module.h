// One channel pair of a mixing bus's rate group. Producers of the group's rate mix into the
// slot-0 module (front pair) and its partners (surround, centre/LFE, back); once per block the
// bus converts each group's pairs towards the bus rate with the 2:1 half-band steps and the
// 44.1 <-> 48 kHz polyphase converters here.
#pragma once

#include "driver/engine/core/dsp_node_interfaces.h"
#include "platform/kernel/ntdef.h"

class CConnectionModule;
class CEngineContext;
class DspParameterBlock;

// The table every rate-group module answers; the base answers 0.
class CRateGroupModuleBase {
public:
    virtual void SetPostFilterTarget(float* left, float* right) {}
    virtual void Reset() {}
    virtual void PostFilter() {}
    virtual ~CRateGroupModuleBase() = default;
    virtual const float* GetFadeInRamp() const { return nullptr; }
    virtual const float* GetFadeOutRamp() const { return nullptr; }
    virtual ULONG GetFifoCount() const { return 0; }

    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block) noexcept;
};

class CRateGroupModule final : public CRateGroupModuleBase {
public:
    enum Op : ULONG {
        kOpStartOfBlock = 1,
        kOp3DPass = 2,
        kOpPlainPass = 4,
        kOpSecondPlainPass = 8
    };
    // The pass word producers get: 3D voices render in the 3D pass only, every other producer
    // in the plain passes.
    static constexpr LONG k3DPass = 1;
    static constexpr LONG kPlainPass = 0;
    static constexpr ULONG kHistory = 72;
    static constexpr ULONG kQueueCapacity = 256;
    // The memory of each channel's queue: its front moves on as the queue drains, and the queue
    // goes back to the start only when a full queue would no longer fit behind the front.
    static constexpr ULONG kQueueSpan = 3 * kQueueCapacity;
    static constexpr ULONG kRampLength = 128;

    CRateGroupModule() = default;
    ~CRateGroupModule() override;

    // Partners are given to the slot-0 module only. E_OUTOFMEMORY without memory.
    NTSTATUS Init(ULONG rate, CRateGroupModule* surround, CRateGroupModule* centre,
                  CRateGroupModule* back, CEngineContext* engine, ULONG busKind);

    // One pass over the producers (op bits: 1 start of block, 2 3D pass, 4 plain pass, 8
    // second plain pass); frames becomes the frame count of this module and its partners.
    void MixVoices(ULONG op, ULONG frames);
    // 2:1 up (direction 0, source at half this rate) or 1:2 down (direction 1) from the module
    // of the same pair; true when this module now holds a mix.
    bool ConvertFrom(CRateGroupModule* source, ULONG direction);
    // This pair converted into target (the same pair at the other rate) through the output
    // queue; frames is the count drained into the target.
    bool ResampleTo48k(CRateGroupModule* target, ULONG frames);
    bool ResampleTo44k(CRateGroupModule* target, ULONG frames);

    // Whether the 44.1 <-> 48 kHz converters round each product into its sum once (fused
    // multiply-adds, where the processor has them) rather than twice: their outputs then differ
    // from the unfused ones' by a rounding bounded in the tests.
    static bool FusedConverters();
    // Tests: false keeps the converters unfused on every processor. Returns the previous setting.
    static bool AllowFusedConverters(bool allow);

    // Hand the pair to the bus (fill-flag rule on AddToOutput).
    void AddToOutput(float* left, float* right, ULONG* written);
    void CopyToOutput(float* left, float* right);
    void CopyToOutputAll(bool first, float* left, float* right, ULONG frames);

    void SetSpeakerConfig(ULONG code);

    void SetPostFilterTarget(float* left, float* right) override;
    void Reset() override;
    void PostFilter() override;
    const float* GetFadeInRamp() const override { return m_fadeIn; }
    const float* GetFadeOutRamp() const override { return m_fadeOut; }
    ULONG GetFifoCount() const override { return m_queueCount; }

    // Producer list (slot-0 module).
    void Append(CConnectionModule* connection);
    void Unlink(CConnectionModule* connection);
    ULONG GetProducerCount() const { return m_producerCount; }

    ULONG GetRate() const { return m_rate; }
    ULONG GetBlock() const { return m_block; }
    ULONG GetFrames() const { return m_frames; }
    ULONG IsWritten() const { return m_written; }
    // Nothing of this pass reaches the bus from this module: no producer wrote the pair and its
    // converter's queue holds only silence.
    bool HoldsNothing() const { return m_written == 0 && m_queueSound == 0; }
    // Nothing to do in this module and its partners (slot-0 module): no producer, nothing
    // written in this pass or the last, no post-filter tail, no queued sound. Another pass over
    // them would change nothing but their frame counts, which nothing reads before a producer
    // writes again.
    bool IsQuiet() const;
    // The bus's mark that its quiet groups may be passed over: cleared by anything that may
    // give the module work (a producer joining or leaving, a speaker layout).
    void WatchQuiet(bool* mark) { m_quietMark = mark; }
    // The pair handed out as nothing (the bus had nothing to give): its housekeeping alone.
    void HandOutNothing() { Housekeep(); }
    float* Left() { return m_left; }
    float* Right() { return m_right; }
    CRateGroupModule* Partner(ULONG i) const { return m_partners[i]; }

private:
    template <typename Select>
    void RunProducers(Select select, LONG pass);
    void RunConnection(CConnectionModule* connection, LONG pass);
    void ConvertIntegersToFloat();
    void ApplyFocusGain();
    // Before the pair is handed on or converted: a pair that went quiet is cleared once, one
    // that starts again gets clean histories. Most passes change nothing.
    void Housekeep() {
        if (m_writtenBefore != m_written)
            ClearOnChange();
    }
    void ClearOnChange();
    void Disturb() {
        if (m_quietMark != nullptr)
            *m_quietMark = false;
    }
    void KeepHistory(ULONG frames);
    // True when both channels hold only zeros over the block and history samples before it.
    bool IsSilent(ULONG history) const;
    void DrainQueue(CRateGroupModule* target, ULONG frames);
    // Gives a full queue room behind its front (see kQueueSpan).
    void MakeQueueRoom();
    template <int Phases, int Taps>
    bool Resample(CRateGroupModule* target, ULONG frames, const float (&table)[Phases][Taps],
                  ULONG phaseStep, ULONG inputStep);

    ULONG m_rate = 0;
    ULONG m_block = 0;
    ULONG m_frames = 0;
    ULONG m_busKind = 0;
    CEngineContext* m_engine = nullptr;
    DspParameterBlock* m_parameters = nullptr;
    CRateGroupModule* m_partners[3] = {nullptr, nullptr, nullptr};  // surround, centre/LFE, back
    UCHAR* m_memory = nullptr;
    float* m_left = nullptr;
    float* m_right = nullptr;
    float* m_queue[2] = {nullptr, nullptr};
    ULONG m_written = 0;
    ULONG m_writtenBefore = 0;
    ULONG m_partnerWritten[3] = {0, 0, 0};
    ULONG m_initialised = 0;
    CConnectionModule* m_head = nullptr;
    CConnectionModule* m_tail = nullptr;
    ULONG m_producerCount = 0;
    // Polyphase converter state: input position, phase, queued outputs.
    LONG m_position = 0;
    ULONG m_phase = 0;
    ULONG m_queueCount = 0;
    ULONG m_queueHead = 0;  // where the queue's front is in its memory
    // The queued outputs from the front that may be sound; those after them are +0.0. While
    // none is, the queue's silence is counted and not kept in memory.
    ULONG m_queueSound = 0;
    // The centre's focus gain and the level it was worked out for.
    LONG m_focusLevel = 0;
    float m_focusGain = 1.0f;
    ULONG m_focusGainKnown = 0;
    ULONG m_postFilterOn = 0;
    ULONG m_postFilterWrittenBefore = 0;
    float m_lineL[20] = {};
    float m_lineR[20] = {};
    float m_stateL = 0.0f;
    float m_stateR = 0.0f;
    ULONG m_lineIndex = 0;
    ULONG m_delayLength = 10;
    float m_a = 0.0f;
    float m_b = 0.0f;
    bool* m_quietMark = nullptr;
    float* m_postTargetL = nullptr;
    float* m_postTargetR = nullptr;
    float m_fadeIn[kRampLength] = {};
    float m_fadeOut[kRampLength] = {};
};
