// The graph node of the environmental reverb: pulls the stereo mix of the reverb send bus,
// re-blocks it for the reverb engine, applies the front and rear return levels of the parameter
// block and mixes the four returned channels into its consumer's pairs. Standalone (the
// microphone echo) it hands the four channels out as 32-bit integers instead.
#pragma once

#include "driver/engine/core/dsp_node_interfaces.h"
#include "driver/engine/core/dsp_unknown.h"

class CReverbEngine;
class CEngineContext;
class DspParameterBlock;

class CReverbNode : public CDspUnknown, public IDspNodeControl, public IDspNode {
public:
    CReverbNode();
    DSP_DELEGATING_UNKNOWN

    // Attaches the node to the engine's main bus at rate (unless standalone), allocates its
    // buffers, initialises the reverb engine for blocks of rate x 128 / 44100 frames and becomes
    // the source's consumer. E_INVALIDARG for a missing engine, reverb engine or source,
    // E_OUTOFMEMORY, E_FAIL when the reverb engine cannot be initialised, else the failure of
    // the attachment or of the source's ConnectOutput.
    HRESULT Init(CEngineContext* engine, CReverbEngine* reverbEngine, IDspNode* source, ULONG rate,
                 ULONG standalone);

    HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* out) override;

    // IDspNodeControl: the started flag, forwarded to the consumer unless standalone.
    NTSTATUS Start() override;
    NTSTATUS Stop() override;

    // IDspNode.
    NTSTATUS ConnectOutput(IDspNodeControl* consumer) override;
    // A bus with a single pair gets the rear channels folded into the front ones.
    NTSTATUS Process1(const DspBufferTriple& a, ULONG frames, LONG mode) override;
    NTSTATUS Process2(const DspBufferTriple& front, const DspBufferTriple& rear, ULONG frames,
                      LONG mode) override;
    NTSTATUS Process3(const DspBufferTriple& a, const DspBufferTriple& b, const DspBufferTriple& c,
                      ULONG frames, LONG mode) override;
    NTSTATUS Process4(const DspBufferTriple& a, const DspBufferTriple& b, const DspBufferTriple& c,
                      const DspBufferTriple& d, ULONG frames, LONG mode) override;

    ULONG GetBlock() const { return m_block; }
    ULONG GetInputFill() const { return m_inputFill; }
    ULONG GetOutputFill() const { return m_outputFill; }
    ULONG IsStarted() const { return m_started; }
    ULONG IsTailActive() const { return m_tailActive; }
    float GetFrontGain() const { return m_frontGain; }
    float GetRearGain() const { return m_rearGain; }
    IDspNodeControl* GetConsumer() const { return m_consumer; }

protected:
    ~CReverbNode() override;

private:
    enum Buffer : ULONG {
        kInLeft,
        kInRight,
        kFrontLeft,
        kFrontRight,
        kRearLeft,
        kRearRight,
        kBufferCount
    };

    // One call of at most one block; rear is null when the rear pair is folded into the front.
    void ProcessPiece(const DspBufferTriple& front, const DspBufferTriple* rear, ULONG offset,
                      ULONG frames);
    void UpdateReturnGains();

    CEngineContext* m_engine = nullptr;
    DspParameterBlock* m_parameters = nullptr;
    CReverbEngine* m_reverbEngine = nullptr;
    IDspNode* m_source = nullptr;
    IDspNodeControl* m_consumer = nullptr;
    ULONG m_block = 0;
    float* m_memory = nullptr;
    float* m_buffers[kBufferCount] = {};
    ULONG m_inputFill = 0;
    ULONG m_outputFill = 0;
    ULONG m_started = 0;
    ULONG m_tailActive = 0;
    ULONG m_standalone = 0;
    float m_frontGain = 1.0f;
    float m_rearGain = 1.0f;
};
