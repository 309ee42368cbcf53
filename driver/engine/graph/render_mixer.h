// The last node of the render graph. Once per block it pulls the main bus, runs the output
// chain over the engine's eight working channels (karaoke key, vocal fading, the stereo input,
// the spatial stage with its down-mixes and virtualisers, equaliser, virtual bass, LFE silence),
// brings the block to the output rate, runs the volume stage and dither, and writes interleaved
// frames in the device's format and channel order into the render link's ring.
//
// The chain is split over three files: render_mixer.cpp (the node, the chain and its stages),
// render_mixer_matrices.cpp (down-mixes, vocal fading, channel levels) and
// render_mixer_output.cpp (rate conversion, sample formats, ring writing, channel maps, the input
// nodes).
#pragma once

#include "driver/engine/core/dsp_node_interfaces.h"
#include "driver/engine/core/dsp_unknown.h"

class CBassManager;
class CConnectionModule;
class CEngineContext;
class CGraphicEq;
class CHrtfConvolver;
class CPitchShifter;
class CSfxRoom;
class CSmartVolume;
class CSpeakerPanner;
class CInterpolator4x;
class CDecimator6x;
class CTpdfDither;
class CVantorHeadphoneV2;
class DspParameterBlock;
struct IAdaptiveVolume;
struct IVirtualBass;

class CRenderMixer : public CDspUnknown, public IDspNode, public IDspNodeControl {
public:
    static constexpr ULONG kBlock = 128;
    static constexpr ULONG kHistory = 36;
    static constexpr ULONG kOutputCapacity = 512;
    // Blocks a stage runs dry after it is switched on, before its one cross-fade block.
    static constexpr ULONG kVirtualBassHandOver = 4;
    static constexpr ULONG kAdaptiveVolumeHandOver = 12;
    static constexpr ULONG kRoomHandOver = 12;
    // The HRTF convolver's output lags its input by three blocks; one more covers the block the
    // convolver renders in.
    static constexpr ULONG kConvolverHandOver = 4;

    CRenderMixer();
    DSP_DELEGATING_UNKNOWN

    // Connects itself as the main bus's consumer. E_OUTOFMEMORY when the work block or a
    // rate-conversion or dither state cannot be made; E_INVALIDARG for a speaker code or a
    // rate pair this mixer has no layout or converter for.
    HRESULT Init(CEngineContext* engine, IDspMixBus* mainBus, ULONG code, ULONG internalRate,
                 ULONG outputRate, ULONG inputChannels);
    // Frees a mixer whose Init failed before any bus held it.
    void DestroyUnconnected();
    // The high-rate bus merged into the first two output channels after rate conversion.
    HRESULT ConnectHighRateBus(IDspNode* highRateBus);

    HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* out) override;

    // IDspNode.
    NTSTATUS ConnectOutput(IDspNodeControl* consumer) override;
    NTSTATUS Read(PUCHAR ring, ULONG ringSize, PULONG writeOffset) override;
    // Three reserved entries of the node table answer as Read does.
    NTSTATUS NodeReserved16(PUCHAR ring, ULONG ringSize, PULONG writeOffset) override {
        return Read(ring, ringSize, writeOffset);
    }
    NTSTATUS NodeReserved17(PUCHAR ring, ULONG ringSize, PULONG writeOffset) override {
        return Read(ring, ringSize, writeOffset);
    }
    NTSTATUS NodeReserved22(PUCHAR ring, ULONG ringSize, PULONG writeOffset) override {
        return Read(ring, ringSize, writeOffset);
    }

    // IDspNodeControl: forwarded to the consumer (the host's render output node).
    NTSTATUS Start() override;
    NTSTATUS Stop() override;
    NTSTATUS Service() override;
    NTSTATUS GetPosition(PULONG position) override;
    NTSTATUS SetPosition(ULONG position) override;
    NTSTATUS IsSpaceAvailable(ULONG frames) override;

    // The output chain over the block in the working channels, written at *writeOffset.
    void Process(PUCHAR ring, ULONG ringSize, PULONG writeOffset);
    void UpdateControls();

    // The engine's input nodes: the stereo input mixed in ahead of the spatial stage, the
    // output-rate input added into the written frames.
    HRESULT AttachStereoInput(IUnknown* node) { return AttachInput(m_stereoInput, node); }
    HRESULT AttachOutputRateInput(IUnknown* node) { return AttachInput(m_outputRateInput, node); }
    HRESULT DetachStereoInput() { return DetachInput(m_stereoInput); }
    HRESULT DetachOutputRateInput() { return DetachInput(m_outputRateInput); }

    // Operations of the feature interfaces.
    HRESULT EnableKeyShift(ULONG on);
    HRESULT SetKey(LONG semitones);
    // Makes (or, when it was off, restarts) the time-domain headphone virtualiser: 1, or 0 when
    // it cannot be made.
    ULONG EnableVantorHeadphoneV2(ULONG on);
    // Makes (or, when the feature of the current layout was off, restarts) the HRTF convolver on
    // the engine's filter-coefficient set: 1, or 0 when there is no set or the convolver cannot
    // be made from it. Switching off changes nothing: the convolver stays until the mixer goes.
    ULONG EnableHrtfConvolver(ULONG on);
    // The convolver's room (record selector), rebuilt before its next block.
    void SetConvolverRoom(ULONG room);
    // A virtual speaker's azimuth and gain, handed to the panner when there is one.
    void SetChannelAngle(ULONG channel, float azimuth, float elevation, float gain);
    void SetSmartVolumeParams(ULONG value);
    void SetMixerOption(ULONG option) { m_mixerOption = option; }
    void SetChannelMap(const ULONG* map);
    HRESULT GetPeakMeters(USHORT* meters, ULONG count) const;

    // Channel matrices and levels.
    void DownmixPlain();
    void DownmixWide();
    void DownmixMatrix();
    void DownmixHeadphone();
    void FadeVocals();
    void SplitSixToEight();
    void SilenceLfe();
    void UpdateChannelGains();

    // Output conversion and ring writing.
    ULONG ConvertRate();
    void Interpolate2x();
    void WriteFrames(ULONG first, ULONG count, PUCHAR destination) const;
    void WriteBlock(PUCHAR ring, ULONG ringSize, PULONG writeOffset, ULONG frames);
    void MixStereoInput();
    void MixOutputRateInput(PUCHAR first, ULONG firstCount, PUCHAR second, ULONG secondCount);

    ULONG GetOutputChannels() const { return m_outputChannels; }
    ULONG GetInputChannels() const { return m_inputChannels; }
    ULONG GetSpeakerCode() const { return m_code; }
    ULONG GetBassLayout() const { return m_bassLayout; }
    ULONG GetSampleFormat() const { return m_sampleFormat; }
    ULONG BytesPerSample() const { return m_sampleFormat == 0 ? 2 : m_sampleFormat == 1 ? 3 : 4; }
    ULONG GetBytesPerFrame() const { return m_outputChannels * BytesPerSample(); }
    const ULONG* GetOutputMap() const { return m_outputMap; }
    const float* GetChannelGains() const { return m_channelGains; }
    ULONG IsKeyShiftOn() const { return m_keyShiftOn; }
    ULONG IsVocalFadingOn() const { return m_vocalFadingOn; }
    ULONG GetVocalLevel() const { return m_vocalLevel; }
    LONG GetKey() const { return m_key; }
    ULONG Is3DOn() const { return m_3dOn; }
    float* WorkingChannel(ULONG c) { return m_working[c]; }
    float* OutputBuffer(ULONG c) { return m_output[c]; }
    CPitchShifter* GetPitchShifter() const { return m_pitchShifter; }
    CGraphicEq* GetEqualiser() const { return m_equaliser; }
    CSpeakerPanner* GetPanner() const { return m_panner; }
    CBassManager* GetBassManager() const { return m_bassManager; }
    CVantorHeadphoneV2* GetVantorHeadphoneV2() const { return m_vantorV2; }
    CHrtfConvolver* GetHrtfConvolver() const { return m_convolver; }
    ULONG GetConvolverRoom() const { return m_convolverRoom; }
    CSmartVolume* GetSmartVolume() const { return m_smartVolume; }
    IVirtualBass* GetVirtualBass() const { return m_virtualBass; }
    IAdaptiveVolume* GetAdaptiveVolume() const { return m_adaptiveVolume; }

protected:
    ~CRenderMixer() override;

private:
    enum Conversion : ULONG { kCopy, kTwice, kFourTimes, kSixth };

    // The spatial stage (down-mixes and their branches) and the stages with a hand-over.
    void RunSpatialStage();
    void RunLayoutStage();
    void FoldWithoutVirtualizer();
    using Fold = void (CRenderMixer::*)();
    void RunConvolver(Fold ahead, Fold dry);
    void FoldBackPair();
    bool RunVirtualizer();
    bool IsConvolverFeatureOn() const;
    void SyncRoom(CSfxRoom* room);
    void RunRoom(CSfxRoom* room);
    void RunVirtualBass();
    void RunVolumeStage(ULONG frames);
    void RunAdaptiveVolume(ULONG frames);
    // One pass of a stage with the hand-over counted in counterWord of the parameter block.
    template <typename KeepDryFn, typename StageFn>
    void RunCounted(ULONG counterWord, ULONG dryBlocks, float* const* x, const float* const* dry,
                    ULONG channels, ULONG frames, KeepDryFn keepDry, StageFn process);
    HRESULT AttachInput(IDspNode*& slot, IUnknown* node);
    HRESULT DetachInput(IDspNode*& slot);
    void FreeConverters();
    void FreePitchShifter();
    void CreatePanner();
    void CreateBassManager();
    ULONG IsVirtualizerActive() const;

    CEngineContext* m_engine = nullptr;
    DspParameterBlock* m_parameters = nullptr;
    IDspMixBus* m_source = nullptr;  // the main bus; it holds this mixer, not the other way
    IDspNode* m_stereoInput = nullptr;
    IDspNode* m_outputRateInput = nullptr;
    IDspNodeControl* m_consumer = nullptr;
    CSpeakerPanner* m_panner = nullptr;
    CGraphicEq* m_equaliser = nullptr;
    CBassManager* m_bassManager = nullptr;
    CHrtfConvolver* m_convolver = nullptr;
    CVantorHeadphoneV2* m_vantorV2 = nullptr;
    CPitchShifter* m_pitchShifter = nullptr;
    CInterpolator4x* m_interpolators[8] = {};
    CDecimator6x* m_decimators[8] = {};
    CTpdfDither* m_dithers[8] = {};
    CConnectionModule* m_highRateMerge = nullptr;
    CSmartVolume* m_smartVolume = nullptr;
    IAdaptiveVolume* m_adaptiveVolume = nullptr;
    IVirtualBass* m_virtualBass = nullptr;
    float m_adaptiveVolumeHold[8] = {};
    float m_virtualBassHold[8] = {};
    ULONG m_adaptiveVolumeWasOn = 0;
    ULONG m_virtualBassWasOn = 0;
    float m_roomHold[2] = {};
    ULONG m_roomWasOn = 0;
    ULONG m_consumerBit = 8;
    ULONG m_code = 0;
    ULONG m_outputChannels = 0;
    ULONG m_inputChannels = 0;
    ULONG m_bassLayout = 0;
    ULONG m_hasLfe = 0;
    ULONG m_block = kBlock;
    ULONG m_internalRate = 0;
    ULONG m_outputRate = 0;
    ULONG m_sampleFormat = 0;
    ULONG m_conversion = kCopy;
    float* m_workBlock = nullptr;
    float* m_working[8] = {};
    float* m_output[8] = {};
    float* m_inputScratch[2] = {};
    float* m_dry[8] = {};
    ULONG m_3dOn = 0;
    float m_channelGains[8] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    ULONG m_channelMap[8] = {0, 1, 4, 5, 2, 3, 6, 7};
    ULONG m_outputMap[8] = {0, 1, 4, 5, 2, 3, 6, 7};
    ULONG m_keyShiftOn = 0;
    ULONG m_vocalFadingOn = 0;
    ULONG m_vocalLevel = 0;
    LONG m_key = 0;
    ULONG m_mixerOption = 1;
    ULONG m_convolverRoom = 0;
    // 1 for a block whose virtualiser is switched on but renders nothing: the down-mixes then
    // fold as without one.
    ULONG m_virtualizerIdle = 0;
    ULONG m_convolverCounter = 0;
    ULONG m_convolverRan = 0;
    ULONG m_convolverWasOn = 0;
    float m_convolverHold[2] = {};
};
