// A mixing bus: the sources that share one destination mix into rate groups of their own rate
// (11025 .. 192000 Hz); once per block the groups are converted step by step into the group of
// the bus rate, whose pairs the consumer pulls.
#pragma once

#include "driver/engine/core/dsp_node_interfaces.h"
#include "driver/engine/core/dsp_unknown.h"
#include "driver/engine/graph/rate_group_module.h"

class CEngineContext;
struct IClarivexEnhancer;
struct IVoiceClarity;
struct IDspBufferDataSource;
struct IDspVolumeControl;
class DspParameterBlock;

class CMixBus : public CDspUnknown, public IDspMixBus {
public:
    enum Kind : ULONG {
        kMain = 0,
        k3D = 1,
        kStereo = 2,
        kMultichannelA = 3,
        kMultichannelB = 4,
        kHighRate = 5,
        kReverb = 6,
    };
    static constexpr ULONG kGroupRates[6] = {11025, 22050, 44100, 48000, 96000, 192000};
    // The passes of one block, as the tick runs them over the buses (op words of Run).
    enum Pass : ULONG {
        // The 3D bus's voices, from the start of a block.
        kPass3D = CRateGroupModule::kOpStartOfBlock | CRateGroupModule::kOp3DPass,
        // A bus that feeds another (stereo, multichannel, high-rate, reverb): its producers
        // from the start of a block, the conversion to its rate and its consumer's step.
        kPassFeeding = CRateGroupModule::kOpStartOfBlock | CRateGroupModule::kOpSecondPlainPass,
        // The main bus's own voices, from the start of a block.
        kPassMainVoices = CRateGroupModule::kOpStartOfBlock | CRateGroupModule::kOpPlainPass,
        // The main bus's nodes and fed buses, the conversion and the render mixer's step.
        kPassMainNodes = CRateGroupModule::kOpSecondPlainPass,
    };
    // The frames of one block at 48 kHz: Run's counts are in these.
    static constexpr ULONG kBlockFrames = 128;

    CMixBus();
    DSP_DELEGATING_UNKNOWN

    // Creates the rate groups (3 for kinds 1 and 6, else the output-rate class of word 371)
    // and takes the bus's first reference. E_OUTOFMEMORY or a module's failure.
    NTSTATUS Init(CEngineContext* engine, ULONG rate, ULONG channels, ULONG reverbFlag, ULONG kind);

    HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* out) override;

    // IDspNode / IDspMixBus.
    NTSTATUS ConnectOutput(IDspNodeControl* consumer) override;
    NTSTATUS ReadStereo(float* left, float* right, ULONG frames) override;
    NTSTATUS Process1(const DspBufferTriple& a, ULONG frames, LONG mode) override;
    NTSTATUS Process2(const DspBufferTriple& a, const DspBufferTriple& b, ULONG frames,
                      LONG mode) override;
    NTSTATUS Process3(const DspBufferTriple& a, const DspBufferTriple& b, const DspBufferTriple& c,
                      ULONG frames, LONG mode) override;
    NTSTATUS Process4(const DspBufferTriple& a, const DspBufferTriple& b, const DspBufferTriple& c,
                      const DspBufferTriple& d, ULONG frames, LONG mode) override;
    NTSTATUS Read6(float* const* buffers, ULONG frames) override;
    NTSTATUS Read8(float* const* buffers, ULONG frames) override;

    // Creates the voice of a sound source (aggregated into outer when given) on the group of the
    // format's rate and hands it out through result (no reference: the source keeps the voice
    // through its SetSink). The format must be 16 or 32 bits, 1 to 8 channels, at a rate this
    // bus has a group for, else DSPERR_BADFORMAT and nothing changes; E_OUTOFMEMORY, or the
    // voice's failure. code is the speaker configuration that sets the outputs of a voice on the
    // 3D and reverb buses.
    NTSTATUS AddSource(IDspVolumeControl** result, IDspBufferDataSource* source,
                       const WAVEFORMATEX* format, IUnknown* outer, ULONG is3D, ULONG code);
    // The channels a voice of channels source channels feeds on this bus.
    ULONG VoiceOutputCount(ULONG channels, ULONG code) const;

    // Attaches a producer to the slot-0 module of the group of rate (CConnectionModule's kind
    // and width).
    NTSTATUS ConnectToGroup(IDspNode* node, ULONG rate, ULONG kind, ULONG wide);
    void ApplySpeakerConfig();
    // The consumer's Start/Stop/position operations; E_OUTOFMEMORY without a consumer.
    NTSTATUS Start();
    NTSTATUS Stop();
    NTSTATUS GetPosition(PULONG position);
    NTSTATUS SetPosition(ULONG frames);

    // Non-zero while the consumer holds less than the bus length and has room for frames.
    ULONG HasRoom(ULONG frames);
    ULONG Frames44(ULONG n) const;
    ULONG Frames48(ULONG n) const;
    // One pass (op bits as the rate groups read them), then the consumer's Service on bit 8.
    void Run(ULONG op, ULONG frames);

    CRateGroupModule* GetModule(ULONG rate, ULONG slot) const;
    CEngineContext* GetEngine() const { return m_engine; }
    ULONG GetRate() const { return m_rate; }
    ULONG GetKind() const { return m_kind; }
    ULONG GetChannels() const { return m_channels; }
    ULONG GetGroupCount() const { return m_groupCount; }
    IDspNodeControl* GetConsumer() const { return m_consumer; }

protected:
    ~CMixBus() override;

private:
    static LONG GroupIndex(ULONG rate);
    CRateGroupModule* Group(LONG g, ULONG pair) const {
        if (g < 0 || static_cast<ULONG>(g) >= m_groupCount)
            return nullptr;
        return m_groups[g][pair];
    }
    // The groups besides the two converting ones (44.1 and 48 kHz) of a bus at one of those
    // rates: they may be passed over while all of them are quiet.
    bool IsOuter(ULONG g) const { return (m_outerGroups >> g & 1) != 0; }
    bool Skips(ULONG g) const { return m_outerQuiet && IsOuter(g); }
    bool OuterGroupsQuiet() const;
    // No module of any group got anything to give in this pass (see Run).
    bool HoldsNothing() const;
    // The pair transfers of a pass that had nothing: the destinations stay as they are.
    bool HandsOutNothing(ULONG pairs);
    bool ConvertPair(ULONG pair, ULONG frames);
    void RunStages(ULONG frames);
    // One stage's pass with its switch-in hand-over.
    template <typename Stage>
    void RunStage(Stage* stage, ULONG& counter, ULONG wasOn, ULONG frames);
    template <typename Stage>
    bool MakeStage(Stage*& stage, LONG (*create)(ULONG, LONG, Stage**), ULONG frames);
    void MakeDryBuffers(ULONG frames);
    float* Dry(ULONG channel) const { return m_dryBlock + SIZE_T{channel} * m_dryFrames; }

    CEngineContext* m_engine = nullptr;
    DspParameterBlock* m_parameters = nullptr;
    ULONG m_rate = 0;
    ULONG m_outputRate = 0;
    ULONG m_homeGroup = 0;
    ULONG m_channels = 0;
    ULONG m_block = 0;
    ULONG m_vectorFlag = 0;
    IDspNodeControl* m_consumer = nullptr;
    ULONG m_op = 0;
    ULONG m_kind = 0;
    ULONG m_groupCount = 0;
    ULONG m_latency = 0;
    ULONG m_reverbFlag = 0;
    // The last converting pass had nothing to mix: no producer gave anything and every
    // converter held only silence.
    bool m_heldNothing = false;
    // Every outer group was quiet after the last converting pass and nothing has disturbed one
    // since (see CRateGroupModule::WatchQuiet): their passes and conversions would change nothing.
    bool m_outerQuiet = false;
    ULONG m_outerGroups = 0;  // bit g: group g is an outer group
    float* m_channelList[8] = {};
    float m_hold[8] = {};
    ULONG m_enhancerWasOn = 0;
    ULONG m_voiceClarityWasOn = 0;
    // The voice-clarity and enhancer stages of the stereo and multichannel buses, made on first
    // use, and the dry copy their switch-in hand-over cross-fades from (shared by both).
    IVoiceClarity* m_voiceClarity = nullptr;
    IClarivexEnhancer* m_enhancer = nullptr;
    ULONG m_voiceClarityCounter = 0;
    ULONG m_enhancerCounter = 0;
    float* m_dryBlock = nullptr;
    ULONG m_dryFrames = 0;
    CRateGroupModule* m_groups[6][4] = {};
};
