// The software effects engine of one render endpoint: the main interface, the configuration
// the wave miniport gives it, and the stream manager that owns the render graph.
//
// Control calls (open, close, configuration, graph changes) arrive at PASSIVE_LEVEL under the
// miniport's engine lock; the render tick runs at DISPATCH_LEVEL from the miniport's timer and
// only when it gets that lock without waiting. Graph changes additionally raise the busy count
// and wait for event 0, and every path that raises the count lowers it again, whether the
// change succeeds or not: an engine whose graph is built always renders.
//
// The class is split over three files: wdm_driver_context.cpp (the object, its main interface and
// configuration), wdm_driver_context_streams.cpp (the stream manager, the render graph, the tick
// and the sources) and wdm_driver_context_features.cpp (the feature interfaces).
#pragma once

#include "driver/engine/context/environment_reverb.h"
#include "driver/engine/context/feature_interfaces.h"
#include "driver/engine/context/wdm_driver_context_interface.h"
#include "driver/engine/core/dsp_unknown.h"
#include "driver/engine/core/engine_context.h"
#include "driver/engine/core/parameter_block.h"
#include "driver/engine/core/speaker_layouts.h"

class CEnvironmentReverb;
class CMixBus;
class CRenderMixer;
class CReverbEngine;
class CReverbNode;
class CUpmixNode;
class CSoundBuffer;
class CStereoInputNode;
struct IDspBufferDataSource;
struct IMicVoiceEffect;

class CWdmDriverContext : public CDspUnknown,
                          public CEngineContext,
                          public IWdmDriverContext,
                          public IStreamOptionsControl,
                          public IGlobalReverbControl,
                          public IVoiceOptionsControl,
                          public ITovu3DControl,
                          public IEqControl,
                          public IKaraokeControl,
                          public IMx2xControl,
                          public IVantorHeadphoneControl,
                          public IVantorHeadphoneV2Control,
                          public ISpeakerRoomConvolverControl,
                          public INexaControl,
                          public IBassManagementControl,
                          public ISmartVolumeControl,
                          public IGxControl,
                          public IEffectParamControl,
                          public IHeadphoneVirtualizerControl,
                          public ISpeakerVirtualizerControl,
                          public IExtraOptionsControl,
                          public ISfxControl {
public:
    // From the table of speaker layouts: whether code names one, and its device channels (2 for
    // a code that names none).
    static bool IsValidSpeakerCode(ULONG code);
    static ULONG OutputChannelsOf(ULONG code);
    static bool IsValidOutputRate(ULONG rate);
    // The internal rate an output rate mixes at when none is given.
    static ULONG DeriveInternalRate(ULONG outputRate);
    // The room the tick asks the main bus for before each block, by output rate.
    static ULONG RoomFramesFor(ULONG outputRate);

    explicit CWdmDriverContext(IUnknown* outer);
    DSP_DELEGATING_UNKNOWN

    HRESULT Init(IEngineHost* host, IUnknown** unknown);
    HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* out) override;

    // The one operation of the primary table: ask the host for its output device.
    HRESULT RequestHost(ULONG requestId, IDspNodeControl** outNode, IUnknown* renderMixer,
                        const WAVEFORMATEX* format, ULONG lastArgument);

    // IWdmDriverContext.
    HRESULT OpenStreamManager(ULONG outputRate, ULONG speakerConfig, ULONG internalRate) override;
    HRESULT CloseStreamManager() override;
    HRESULT SetEngineConfig(ULONG maxVoices, ULONG max3DVoices, ULONG option0, ULONG option4,
                            ULONG storedWord, ULONG environmentOn, ULONG deferredVoices,
                            ULONG maxSourceFrequency, ULONG outputRateClass,
                            ULONG mainBusMs) override;
    HRESULT CreateSoundBuffer(IUnknown** out, IVoiceDataSource* source, const WAVEFORMATEX* format,
                              ULONG is3D, ULONG flags, IUnknown* outer) override;
    HRESULT RenderTick() override;
    HRESULT SetSpeakerConfig(ULONG speakerConfig) override;
    HRESULT SetOutputFormat(ULONG speakerConfig, ULONG outputRate) override;
    HRESULT SetSpeakerParameters(const LONG* levels) override;
    HRESULT SetChannelMap(const ULONG* map) override;
    HRESULT Reserved12() override { return 0; }
    HRESULT SetBassManagement(ULONG mode, ULONG subMode) override;
    HRESULT SetBassCornerFrequency(ULONG frequency) override;
    HRESULT Reserved15() override { return 0; }
    HRESULT CreateStereoInput(IUnknown** out, IVoiceDataSource* source, const WAVEFORMATEX* format,
                              ULONG ignored) override;
    HRESULT GetPeakMeters(USHORT* meters, ULONG count) override;
    HRESULT SetChannelCount(ULONG count) override;
    HRESULT CreateMagicSound(IUnknown** out) override;
    HRESULT EnableEnvironment(ULONG on) override;
    HRESULT SetEnvironment(const ULONG* record) override;
    HRESULT SetMixerOption(ULONG option) override;
    HRESULT SetOutputSampleFormat(ULONG format) override;
    HRESULT EnableLevelMeters(ULONG on) override;
    HRESULT GetLevelMeters(LONG* meters) override;
    HRESULT SetLfeMute(ULONG on) override;
    HRESULT SetBassManagementBypass(ULONG on) override;
    HRESULT CreateMultichannelBuffer(IUnknown** out, IVoiceDataSource* source,
                                     const WAVEFORMATEX* format, IUnknown* outer) override;
    HRESULT EnableDither(ULONG on) override;
    HRESULT GetVersionInfo(UCHAR* area) override;
    HRESULT EnableOutputBoost(ULONG on) override;
    HRESULT EnableWideSurround(ULONG on) override;
    HRESULT EnableUpmix(ULONG mode) override;
    HRESULT EnableHighRatePath(ULONG on) override;
    HRESULT SetRolloffScale(float scale) override;
    HRESULT CreateStereoBuffer(IUnknown** out, IVoiceDataSource* source, const WAVEFORMATEX* format,
                               IUnknown* outer) override;
    HRESULT CreateOutputRateInput(IUnknown** out, IVoiceDataSource* source,
                                  const WAVEFORMATEX* format, ULONG ignored) override;
    HRESULT CreateMicVoiceEffect(IUnknown** out) override;
    HRESULT SetOutputGain(LONG gainDb) override;

    // Feature interfaces (SetBassManagement, SetBassCornerFrequency and SetRolloffScale above
    // serve the main interface and their feature interface alike).
    HRESULT SetStreamOptionA(ULONG option) override;
    HRESULT SetStreamOptionB(ULONG option) override;
    HRESULT SetStreamOptionC(ULONG option) override;
    const ULONG* GetStreamOptions() const { return m_streamOptions; }
    HRESULT SetGlobalReverb(const ReverbEnvironment* environment, ULONG flags) override;
    HRESULT SetReverbMix(LONG frontLevel, LONG rearLevel) override;
    HRESULT SetVoiceOption(ULONG option) override;
    HRESULT Enable3D(ULONG on) override;
    HRESULT SetSpeakerPosition(LONG speaker, float x, float y, float z) override;
    HRESULT SetZeroDbDistance(float distance) override;
    HRESULT GetSpeakerGain(LONG speaker, LONG* gain) override;
    HRESULT EnableEq(ULONG on) override;
    HRESULT SetBandGain(ULONG band, LONG gain) override;
    HRESULT SetChannelBandGain(ULONG channel, ULONG band, LONG gain) override;
    HRESULT EnableKaraoke(ULONG on) override;
    HRESULT EnablePitchShift(ULONG on) override;
    HRESULT SetPitchShiftLevel(LONG semitones) override;
    HRESULT EnableVocalFading(ULONG on) override;
    HRESULT SetVocalFadingLevel(ULONG level) override;
    HRESULT SetMx2xParams(Mx2xParam* record) override;
    HRESULT GetMx2xParams(Mx2xParam* record) override;
    HRESULT EnableVantorHeadphone(ULONG on) override;
    HRESULT SetVantorHeadphoneRoom(ULONG room) override;
    HRESULT EnableVantorHeadphoneV2(ULONG on) override;
    HRESULT EnableSpeakerRoomConvolver(ULONG on) override;
    HRESULT SetSpeakerConvolverRoom(ULONG room) override;
    HRESULT SetNexaParams(const NexaParam* record) override;
    HRESULT SetNexaOption(ULONG option) override;
    HRESULT SetBassGain(float gainDb) override;
    HRESULT SetSpeakerSize(ULONG channel, ULONG size) override;
    HRESULT SetSpeakerCompensation(ULONG on) override;
    HRESULT SetSpeakerLocation(ULONG speaker, float x, float z) override;
    HRESULT SetSpeakerDelays(ULONG centreMs, ULONG sideMs, ULONG backMs) override;
    HRESULT SetSmartVolume(ULONG level) override;
    HRESULT SetSmartVolumeOption(ULONG option) override;
    HRESULT EnableFocus(ULONG on) override;
    HRESULT SetFocusSymmetric(ULONG on) override;
    HRESULT SetFocusWidth(LONG degrees) override;
    HRESULT SetFocusLevel(LONG millibels) override;
    HRESULT SetFocusAzimuth(LONG degrees) override;
    HRESULT SetVoiceClarityEnable(ULONG on) override;
    HRESULT SetVoiceClarityLevel(ULONG level) override;
    HRESULT SetVoiceClaritySecondLevel(ULONG level) override;
    HRESULT SetVirtualBassEnable(ULONG on) override;
    HRESULT SetVirtualBassEngine(ULONG engine) override;
    HRESULT SetVirtualBassLevel(ULONG level) override;
    HRESULT SetVirtualBassFrequency(ULONG frequency) override;
    HRESULT SetClarivexEnable(ULONG on) override;
    HRESULT SetClarivexLevel(ULONG level) override;
    HRESULT SetAdaptiveVolumeEnable(ULONG on) override;
    HRESULT SetAdaptiveVolumeLevel(ULONG level) override;
    HRESULT SetAdaptiveVolumeCurve(ULONG curve) override;
    HRESULT EnableHeadphoneVirtualizer(ULONG on) override;
    HRESULT EnableHeadphoneCentre(ULONG on) override;
    HRESULT SetHeadphoneCentreLevel(float level) override;
    HRESULT EnableHeadphoneBass(ULONG on) override;
    HRESULT SetHeadphoneBassLevel(float level) override;
    HRESULT EnableSpeakerVirtualizer(ULONG on) override;
    HRESULT SetSpeakerSpread(float spread) override;
    HRESULT EnableSpeakerCentre(ULONG on) override;
    HRESULT SetSpeakerCentreLevel(float level) override;
    HRESULT EnableSpeakerBass(ULONG on) override;
    HRESULT SetSpeakerBassLevel(float level) override;
    HRESULT SetExtraOptionA(ULONG option) override;
    HRESULT SetExtraOptionB(ULONG option) override;
    HRESULT EnableSfx(ULONG on) override;
    HRESULT SetSFXMode(ULONG mode) override;
    HRESULT SetSFXSpkRoom(ULONG room) override;
    HRESULT SetSFXHpRoom(ULONG room) override;
    HRESULT SetSfxLevel(ULONG index) override;
    HRESULT SetSfxRoomSize(ULONG size) override;
    HRESULT SetSfxSpeakerBank(ULONG bank) override;
    HRESULT SetSfxHeadphoneBank(ULONG bank) override;
    HRESULT SetSfxGain(float gainDb) override;
    ULONG IsGlobalReverbLocked() const { return m_globalReverbLocked; }
    ULONG IsDefaultEnvironment() const { return m_defaultEnvironment; }
    const ReverbEnvironment& GetGlobalEnvironment() const { return m_globalEnvironment; }
    // The microphone voice effect whose room the listener properties also reach, or null.
    IMicVoiceEffect* GetMicVoiceEffect() const { return m_micVoiceEffect; }

    // Stream manager.
    HRESULT StartStreamManager(ULONG outputRate, ULONG speakerConfig, ULONG internalRate);
    void StopStreamManager();
    HRESULT SetOutputRate(ULONG outputRate, ULONG internalRate);
    HRESULT ApplySpeakerConfig(ULONG speakerConfig);
    HRESULT RebuildWithRequestedConfig();
    HRESULT BuildGraph();
    void TearDownGraph();
    HRESULT ServiceStreams();
    void RenderBlock();

    // Graph connections for the nodes of the reverb chain: the reverb node feeds the main bus
    // (run in its second plain pass), send voices feed the reverb bus. E_NOTIMPL without the bus.
    HRESULT AttachToMainBus(IDspNode* node, ULONG rate) override;
    HRESULT AttachToReverbBus(IDspNode* node, ULONG rate) override;
    ULONG IsGlobalReverbOn() const override { return m_globalReverb2D; }
    CEnvironmentReverb* GetSendEnvironment() const override {
        return m_reverbEngine != nullptr ? m_environmentReverb : nullptr;
    }
    CWdmDriverContext* GetDriverContext() override { return this; }

    // Reverb modes of the environment reverb: 1 EAX 1.0, 2 I3DL2, 4 global, 8 EAX 2.0. The first
    // switch creates the environment reverb and rebuilds the graph with a reverb bus; later
    // switches keep the graph and only give every source its voice again. E_NOTIMPL while no
    // graph is built.
    HRESULT SetReverbMode(ULONG mode);
    HRESULT SwitchToReverbMode1();
    HRESULT SwitchToReverbMode8();
    // After the global environment changed: the environment reverb takes it, locked.
    HRESULT ApplyGlobalReverb();
    // The environment reverb when it exists in mode minimumMode or above, else null.
    CEnvironmentReverb* GetEnvironmentReverb(ULONG minimumMode) const;
    ULONG GetReverbMode() const override;
    // The global environment and whether it is locked (set by the global reverb control).
    void SetGlobalEnvironment(const ReverbEnvironment& environment, ULONG locked);
    CReverbNode* GetReverbNode() const { return m_reverbNode; }
    CUpmixNode* GetStereoUpmixNode() const { return m_stereoUpmix; }
    CUpmixNode* GetMultichannelUpmixNode() const { return m_multichannelUpmix; }

    // The render mixer's two direct inputs: the engine records each registered node and hands it
    // to every render mixer it builds; a new node replaces the old. The record holds no
    // reference: the node's stream holds the node, and a node that goes takes itself out
    // (RemoveDirectInput), so the tick never pulls a node whose stream has gone.
    void RegisterStereoInput(CStereoInputNode* node) { RegisterInput(m_stereoInput, node, true); }
    void UnregisterStereoInput(CStereoInputNode* node) {
        UnregisterInput(m_stereoInput, node, true);
    }
    void RegisterOutputRateInput(CStereoInputNode* node) {
        RegisterInput(m_outputRateInput, node, false);
    }
    void UnregisterOutputRateInput(CStereoInputNode* node) {
        UnregisterInput(m_outputRateInput, node, false);
    }
    CStereoInputNode* GetStereoInput() const { return m_stereoInput; }
    CStereoInputNode* GetOutputRateInput() const { return m_outputRateInput; }
    void RemoveDirectInput(CStereoInputNode* node) override;
    HRESULT CreateVoiceRoom(IVoiceRoom** out) override;

    // 3D listeners: the engine's own (id 0, made with the engine: rolloff scale 1, focus off),
    // and those created and removed through the listener allocation property. Sources bound to
    // an id find their listener on each update.
    static constexpr ULONG kDefaultListenerId = 0;
    ULONG CreateListener(ULONG id);
    CDs3dListener* FindListener(ULONG id) override;
    ULONG RemoveListener(ULONG id);
    void FreeListeners();
    // Every 3D source bound to id recomputes its 3D parameters.
    void UpdateListenerSources(ULONG id);
    // After a listener's properties or the engine's listener options changed: unless its
    // changes are deferred, the listener recomputes, its sources follow and its change bits
    // are cleared.
    void OnListenerChanged(CDs3dListener* listener);
    ULONG GetListenerCount() const { return m_listenerCount; }
    ULONG GetCurrentListenerId() const { return m_currentListenerId; }
    // The word the private property set keeps for its clients: 1.0 as a float once the stream
    // manager has started; the engine itself never reads it.
    static constexpr ULONG kStoredWordWhenStarted = 0x3F800000;
    ULONG GetStoredWord() const { return m_storedPropertyWord; }
    void SetStoredWord(ULONG word) { m_storedPropertyWord = word; }

    // Sound sources: the engine's list, voice assignment and routing onto the buses.
    void AddSoundSource(CSoundBuffer* source) override;
    void RemoveSoundSource(CSoundBuffer* source) override;
    // Gives source a voice, freeing one of a stopped source or (3D, by the voice-management
    // mode) taking the least audible or lowest-priority playing 3D source's when none is free.
    HRESULT AssignVoice(CSoundBuffer* source, ULONG atPlay) override;
    // Adds (add 1) or removes (add 0) count voices of source in the voice tables and counts.
    void CountVoices(CSoundBuffer* source, ULONG count, ULONG add) override;
    // Attaches a source's data source to the bus its format and kind call for; format is the
    // source's work format, rewritten to the mixing format when attached.
    HRESULT AttachSource(IDspBufferDataSource* source, WAVEFORMATEX* format, ULONG is3D,
                         PULONG attached, ULONG multichannel, ULONG stereoKind) override;
    // The bus AttachSource chooses for a source of this mixing format (null: refused with
    // DSPERR_BADFORMAT). Multichannel 2D sources answer the main bus or bus A: their splitter
    // also feeds the stereo bus.
    CMixBus* ChooseBus(const WAVEFORMATEX& format, ULONG is3D, ULONG multichannel,
                       ULONG stereoKind) const;
    // The creation checks of the three source factories, by 3D flag and kind.
    bool IsSourceFormatAccepted(const WAVEFORMATEX& format, ULONG is3D, ULONG kind) const override;
    ULONG GetSourceCount() const { return m_sourceCount; }
    CSoundBuffer* GetFirstSource() const { return m_sourceHead; }
    void SetVoiceManagementMode(ULONG mode) { m_voiceManagementMode = mode; }
    ULONG IsVoiceDeferred() const override;
    ULONG AddRefEngine() override { return AddRef(); }
    ULONG ReleaseEngine() override { return Release(); }
    // Voices in use: 0 in total, 1 by 2D sources, 2 by 3D sources.
    ULONG GetVoiceCount(ULONG which) const { return m_voiceCounts[which]; }
    ULONG GetVoiceLimit(ULONG which) const { return m_voiceLimits[which]; }

    // Version record of the private 3D property set: a record whose fourth word is the unlock
    // value sets the identity token, any other clears it; the 84-byte record is 0x42 bytes
    // without the token.
    void PresentVersionRecord(const ULONG* record);
    void FillVersionRecord(UCHAR* record) const;

    // State beyond what the graph's members read through the engine context.
    ULONG GetSmartVolumeFlag() const { return m_smartVolumeFlag; }
    ULONG GetRequestedSpeakerConfig() const { return m_requestedCode; }
    ULONG IsOpen() const { return m_open; }
    ULONG IsGraphBuilt() const { return m_graphBuilt; }
    const ULONG* GetConfigRecord() const { return m_config; }
    CMixBus* GetMainBus() const { return m_mainBus; }
    CMixBus* Get3DBus() const { return m_3dBus; }
    CMixBus* GetStereoBus() const { return m_stereoBus; }
    CMixBus* GetBusA() const { return m_busA; }
    CMixBus* GetBusB() const { return m_busB; }
    CMixBus* GetHighRateBus() const { return m_highRateBus; }
    CMixBus* GetReverbBus() const { return m_reverbBus; }
    CRenderMixer* GetRenderMixer() const { return m_renderMixer; }

    static constexpr ULONG kUnlockValue = 0x544F4C56;  // the version record's unlock word
    static constexpr ULONG kMaxBlocksPerTick = 32;

protected:
    ~CWdmDriverContext() override;

private:
    // Writes one listener option into every listener and lets each take the change.
    template <typename Apply>
    void PushListenerOption(Apply apply);
    // Reads the filter-coefficient file into the engine's set; without it the set stays null.
    void LoadCoefficientSet();
    // A render mixer exists and the effective speaker code is speakerCode: the feature
    // interfaces then reach the mixer's stage at once.
    bool RendersFor(ULONG speakerCode) const;
    // Plain stores of one word; 0.
    HRESULT StoreWord(ULONG word, ULONG value);
    HRESULT StoreFloat(ULONG word, float value);
    // Stores one word and its item bit of the karaoke or bass mark.
    HRESULT PutMarkedWord(ULONG word, ULONG value, ULONG markWord, ULONG bit);
    // Stores an option word that is refused beyond its last value.
    HRESULT PutBoundedWord(ULONG word, ULONG value, ULONG last);
    // Stores an on/off word of an effect that counts blocks since it was switched on.
    HRESULT PutCountedEnable(ULONG word, ULONG on, ULONG counterWord);
    // Stores the equaliser gain of one channel and band and recomputes the channel's applied row.
    void PutBandGain(ULONG channel, ULONG band, LONG gain);
    // Stores the gain of one virtual speaker slot from the zero-dB distance and its distance.
    void PutSpeakerGain(ULONG slot, double distance);
    void SendSpeakerAngle(ULONG slot);
    // Raises the busy count and waits until no tick runs: the graph may be changed after it.
    void HoldOffTick();
    void ReleaseTick();
    void ReleaseBus(CMixBus*& bus);
    HRESULT BuildReverbChain();
    void TearDownReverbChain();
    // Makes the upmix node that turns source into the engine's layout and connects it into the
    // main bus; the source bus holds the node.
    HRESULT CreateUpmixNode(CUpmixNode*& node, CMixBus* source, ULONG sourceKind);
    HRESULT SwitchToEaxMode(ULONG mode);
    HRESULT BuildGraphMembers();
    HRESULT CreateBus(CMixBus*& bus, ULONG rate, ULONG channels, ULONG reverbFlag, ULONG kind);
    void RegisterInput(CStereoInputNode*& slot, CStereoInputNode* node, bool stereo);
    void UnregisterInput(CStereoInputNode*& slot, CStereoInputNode* node, bool stereo);
    HRESULT CreateDirectInput(IUnknown** out, IVoiceDataSource* source, const WAVEFORMATEX* format,
                              ULONG floatMode);
    HRESULT CreateSource(IUnknown** out, IVoiceDataSource* source, const WAVEFORMATEX* format,
                         ULONG is3D, ULONG defer, IUnknown* outer, ULONG kind);
    // A multichannel 2D source is split between the stereo bus and the main bus or bus A.
    bool SplitsSource(ULONG is3D, ULONG multichannel) const {
        return multichannel != 0 && is3D == 0 && m_mainBus != nullptr && m_stereoBus != nullptr &&
               HasFreeVoice(1);
    }
    HRESULT AttachThroughSplitter(IDspBufferDataSource* source, const WAVEFORMATEX& mixing,
                                  CMixBus* bus, ULONG code);
    // Every source of the list gives its voice back (graph changes) or takes one again.
    void ReleaseAllVoices();
    void ReassignAllVoices();
    CSoundBuffer* FindStoppedSource(PVOID* table, ULONG limit) const;
    CSoundBuffer* FindVictim(CSoundBuffer* source, PVOID* table, ULONG limit) const;
    bool HasFreeVoice(ULONG which) const {
        return m_voiceCounts[0] < m_voiceLimits[0] && m_voiceCounts[which] < m_voiceLimits[which];
    }

    IEngineHost* m_host = nullptr;
    ULONG m_consumerBit = DspParameterBlock::kConsumerEngine;
    ULONG m_identityToken = 0;
    ULONG m_config[20] = {};
    ULONG m_requestedCode = 0;
    ULONG m_3dBusRate = 44100;
    ULONG m_reverbBusRate = 44100;
    ULONG m_globalReverb2D = 0;
    ULONG m_globalReverbLocked = 0;
    ULONG m_defaultEnvironment = 1;
    ULONG m_smartVolumeFlag = 0;
    ULONG m_environmentPending = 0;
    ULONG m_open = 0;
    ULONG m_graphBuilt = 0;
    ULONG m_hostNotify = 0;
    // Set while this control path holds the tick off (its own busy-count raise).
    ULONG m_holdingTick = 0;
    UCHAR m_identity[32] = {};
    ULONG m_streamOptions[3] = {};
    ULONG m_voiceLimits[3] = {};  // total, 2D, 3D
    ULONG m_voiceCounts[3] = {};
    PVOID* m_voiceTable2D = nullptr;
    PVOID* m_voiceTable3D = nullptr;
    CDs3dListener* m_listenerHead = nullptr;
    ULONG m_listenerCount = 0;
    ULONG m_currentListenerId = 0;
    ULONG m_storedPropertyWord = 0;
    CSoundBuffer* m_sourceHead = nullptr;
    CSoundBuffer* m_sourceCursor = nullptr;
    ULONG m_sourceCount = 0;

    CMixBus* m_mainBus = nullptr;
    CMixBus* m_3dBus = nullptr;
    CMixBus* m_stereoBus = nullptr;
    CMixBus* m_busA = nullptr;
    CMixBus* m_busB = nullptr;
    CMixBus* m_highRateBus = nullptr;
    CMixBus* m_reverbBus = nullptr;
    CRenderMixer* m_renderMixer = nullptr;  // held by the main bus as its consumer
    CStereoInputNode* m_stereoInput = nullptr;
    CStereoInputNode* m_outputRateInput = nullptr;
    // Held by the stereo bus and bus A as their consumers.
    CUpmixNode* m_stereoUpmix = nullptr;
    CUpmixNode* m_multichannelUpmix = nullptr;
    // The reverb chain: the node is held by the reverb bus; the reverb engine is the graph's,
    // the environment reverb lives from the first reverb-mode switch to the close.
    CReverbNode* m_reverbNode = nullptr;
    CReverbEngine* m_reverbEngine = nullptr;
    CEnvironmentReverb* m_environmentReverb = nullptr;
    ReverbEnvironment m_globalEnvironment = kDefaultReverbEnvironment;
    ReverbEnvironment m_savedEnvironment = kDefaultReverbEnvironment;
    // The last microphone voice effect made, held until the engine goes.
    void ReleaseMicVoiceEffect();
    IMicVoiceEffect* m_micVoiceEffect = nullptr;
};
