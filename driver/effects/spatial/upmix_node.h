// A node of the render graph that turns one source bus into the engine's channel layout and
// hands it on to the main bus. The stereo-source node (fed by the stereo bus) decodes with the
// matrix decoder, the filter-bank decoder or its own basic gain matrix, or passes plain stereo;
// the multichannel-source node (fed by bus A, only on engines with more than six channels)
// passes the bus's pairs through and, on 7.1 speakers with the matrix decoder on, derives the
// back pair from the surround pair, delaying every channel by 5 ms to stay in step with it.
//
// Channels are planar float blocks in engine order: 0 FL, 1 FR, 2 SL, 3 SR, 4 C, 5 LFE, 6 BL,
// 7 BR; between nodes they travel as the pairs front, centre/LFE, surround, back.
//
// Created by the graph builder (new, then the creator's NonDelegatingAddRef, then Init) and
// connected into the main bus. The source bus holds the node as its consumer; the node holds
// its own consumer, and the source only by pointer (the graph builder owns the bus). All
// operations run in the engine's render context; settings arrive through the parameter
// block's change marks at the start of each block.
#pragma once

#include "driver/engine/core/dsp_node_interfaces.h"
#include "driver/engine/core/dsp_unknown.h"
#include "driver/engine/core/parameter_block.h"

class CMx2xDecoder;
class CNexaDecoder;
class CEngineContext;

using Mx2xParamRecord = Mx2xParam;
using NexaParamRecord = NexaParam;

class CUpmixNode : public CDspUnknown, public IDspNode, public IDspNodeControl {
public:
    enum SourceKind : ULONG { kStereoSource = 0, kMultichannelSource = 1 };
    static constexpr ULONG kBaseBlock = 128;
    static constexpr ULONG kChannels = 8;

    CUpmixNode();
    DSP_DELEGATING_UNKNOWN

    // engine: the engine context; source: the source bus; speakerCode: the effective speaker
    // code; rate: the internal rate; channelCount: the engine's output channel count; sourceKind
    // 0 for the stereo bus, 1 for bus A. The source's QueryInterface failure is answered
    // unchanged, E_OUTOFMEMORY when the buffers cannot be had, E_INVALIDARG for arguments the
    // node cannot work with.
    HRESULT Init(CEngineContext* engine, IUnknown* source, ULONG speakerCode, ULONG rate,
                 ULONG channelCount, ULONG sourceKind);

    HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* out) override;

    // IDspNode.
    NTSTATUS ConnectOutput(IDspNodeControl* consumer) override;
    NTSTATUS Process3(const DspBufferTriple& front, const DspBufferTriple& centre,
                      const DspBufferTriple& surround, ULONG frames, LONG mode) override;
    NTSTATUS Process4(const DspBufferTriple& front, const DspBufferTriple& centre,
                      const DspBufferTriple& surround, const DspBufferTriple& back, ULONG frames,
                      LONG mode) override;

    // IDspNodeControl.
    NTSTATUS Start() override;
    NTSTATUS Stop() override;
    NTSTATUS Service() override;
    NTSTATUS SetFrequency(ULONG) override { return E_NOTIMPL; }
    NTSTATUS SetParameterPair(const ULONG*) override { return E_NOTIMPL; }
    NTSTATUS GetPosition(PULONG) override { return E_NOTIMPL; }
    NTSTATUS SetPosition(ULONG) override { return E_NOTIMPL; }
    NTSTATUS ControlReserved10() override { return E_NOTIMPL; }
    NTSTATUS ControlReserved11() override { return E_NOTIMPL; }
    NTSTATUS IsSpaceAvailable(ULONG) override { return 0; }

    // State for the graph builder and tests.
    ULONG GetBlock() const { return m_block; }
    ULONG GetDelay() const { return m_delay; }
    ULONG GetConsumerBit() const { return m_consumerBit; }
    const float* GetBasicGains() const { return m_basicGains; }
    CMx2xDecoder* GetMx2xDecoder() const { return m_mx2x; }
    CNexaDecoder* GetNexaDecoder() const { return m_nexa; }
    IDspNodeControl* GetConsumer() const { return m_consumer; }
    const float* GetChannel(ULONG channel) const { return m_blockBuffers[channel]; }

protected:
    ~CUpmixNode() override;

private:
    void ComputeBasicGains();
    void PickUpParameters();
    void TakeAndApplyMx2x();
    void ApplyMx2x();
    void ApplyNexa();
    void DestroyMx2x();
    void DestroyNexa();
    bool PullStereo();
    bool PullMultichannel();
    void DenormalGuard();
    void ProcessStereo();
    void ProcessMultichannel();
    void RunMx2x(const ULONG* inputChannels, float* const* outputs, ULONG fourChannel);
    void Scale(ULONG channel, float gain, bool fromLineStart = false);
    void Zero(ULONG channel);
    bool WideSurroundMakeUp() const;
    NTSTATUS MixOut(const DspBufferTriple* const* pairs, ULONG pairCount);

    IDspNode* m_source = nullptr;
    IDspNodeControl* m_consumer = nullptr;
    CEngineContext* m_engine = nullptr;
    DspParameterBlock* m_parameters = nullptr;
    CMx2xDecoder* m_mx2x = nullptr;
    Mx2xParamRecord m_mx2xRecord = {};
    CNexaDecoder* m_nexa = nullptr;
    NexaParamRecord m_nexaRecord = {};
    ULONG m_environment[3] = {};
    ULONG m_filled[4] = {};  // front, centre/LFE, surround, back
    ULONG m_vectorFlag = 0;
    ULONG m_speakerCode = 0;
    ULONG m_channelCount = 0;
    ULONG m_sourceKind = 0;
    ULONG m_block = 0;
    ULONG m_delay = 0;
    ULONG m_rate = 0;
    float* m_bufferBlock = nullptr;
    float* m_blockBuffers[kChannels] = {};
    float* m_lineStarts[kChannels] = {};
    float m_basicGains[3] = {};
    ULONG m_consumerBit = DspParameterBlock::kConsumerStereoUpmix;
    // Whether this block's output leaves through the delay lines, and whether the last did.
    bool m_delayedOutput = false;
    bool m_wasDelayed = false;
    // Whether the stereo node's channels behind the front pair hold a silent block: zeros but
    // for the denormal guard.
    bool m_restSilent = false;
};
