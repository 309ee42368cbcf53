// One sound source of the effects engine: the engine side of an application's render stream.
// The stream manager keeps it in its source list and gives it a mixing voice; the voice (or the
// source splitter of a multichannel source) pulls the stream's PCM through the buffer's data
// source, which reads it on demand from the wave stream, converts it to floats in the 16-bit
// scale and resamples it by linear interpolation to the mix rate.
//
// Control operations (play, stop, volumes, frequency, format) come from the wave stream under
// the miniport's engine lock; the reads run in the render tick at DISPATCH_LEVEL and allocate
// nothing.
#pragma once

#include "driver/engine/context/buffer_property_set.h"
#include "driver/engine/context/sound_3d_source.h"
#include "driver/engine/context/sound_buffer_interface.h"
#include "driver/engine/core/dsp_unknown.h"
#include "driver/engine/graph/mix_voice.h"
#include "platform/ks/ksmedia.h"

class CEngineContext;
class CReverbParameters;
class CSoundBuffer;
class CVoiceSource;
struct IMixVoice3D;

class CSoundBuffer : public CDspUnknown,
                     public IDspSoundBuffer,
                     public IDspBufferSource,
                     public IDspPropertySet,
                     public CSound3DSource {
public:
    enum Kind : ULONG { kOrdinary = 0, kMultichannel = 1, kStereo = 2 };
    enum State : ULONG { kCreated = 0, kPlaying = 1, kStopped = 2 };
    enum VoiceStatus : ULONG { kOnVoice = 0, kIdle = 1, kVoiceTaken = 2, kWaitingForVoice = 3 };

    static constexpr ULONG kUnity = 65535;
    static constexpr ULONG kMaxRatio = 0xA0000;  // at most ten source frames per output frame

    // True for a format the conversion routines can read: 1 to 8 channels of 8, 16, 24 or 32
    // bits whose frame size is the channels' samples; 8-bit only as one channel or as a direct
    // two-channel pair.
    static bool IsConvertibleFormat(const WAVEFORMATEX& format);

    CSoundBuffer(CEngineContext* engine, IUnknown* outer);
    DSP_DELEGATING_UNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* out) override;

    // Records the stream's data source (no reference) and format, joins the engine's source
    // list and takes a voice unless the voice is deferred; last hands the buffer to the data
    // source as its sink. The two reserved words have no effect. On failure the creator
    // destroys the buffer.
    HRESULT Init(CSoundBuffer** out, IVoiceDataSource* source, const WAVEFORMATEX* format,
                 ULONG is3D, ULONG defer, ULONG reserved1, ULONG reserved2, ULONG kind);

    // IDspNodeControl part of IDspSoundBuffer: Start plays, Stop stops.
    NTSTATUS Start() override { return Play(); }
    NTSTATUS Stop() override;
    NTSTATUS Service() override;
    NTSTATUS SetFrequency(ULONG frequency) override;
    NTSTATUS SetParameterPair(const ULONG* pair) override;
    NTSTATUS GetPosition(PULONG position) override;
    NTSTATUS SetPosition(ULONG) override { return E_NOTIMPL; }
    NTSTATUS ControlReserved10() override { return E_NOTIMPL; }
    NTSTATUS ControlReserved11() override { return E_NOTIMPL; }
    NTSTATUS IsSpaceAvailable(ULONG) override { return m_voice != nullptr ? 1 : 0; }
    NTSTATUS SetChannelVolume(LONG channel, ULONG level) override;
    NTSTATUS AcquireVoice(ULONG atPlay) override;

    // Conversion routines of the table (the frame count is the current read's).
    NTSTATUS ReadMono8(float* out) override;
    NTSTATUS ReadMono16(float* out) override;
    NTSTATUS ReadStereo8ToMono16(SHORT* out) override;
    NTSTATUS ReadStereo8(float* mono, float* left, float* right) override;
    NTSTATUS ReadStereo16ToMono16(SHORT* out) override;
    NTSTATUS ReadStereo16(float* mono, float* left, float* right) override;
    NTSTATUS ReadQuad16(float* const* channels, ULONG frames) override;
    NTSTATUS Read51_16(float* const* channels, ULONG frames) override;
    NTSTATUS Read71_16(float* const* channels, ULONG frames) override;
    NTSTATUS ReadMapped16(float* const* channels, ULONG frames) override;
    NTSTATUS ClearChannel(float* buffer, ULONG frames, ULONG offset) override;
    NTSTATUS DeinterleaveStereo16(const SHORT* source, ULONG samplesPerFrame, float* left,
                                  float* right, ULONG frames, ULONG offset) override;
    NTSTATUS AllocateDownmix() override;
    NTSTATUS RenderSend(float* const* channels) override;

    // The wide routines: wide24 1 for packed 24-bit samples, 0 for 32-bit.
    void ReadMonoWide(float* out, ULONG wide24);
    void ReadStereoWide(float* mono, float* left, float* right, ULONG wide24);
    void ReadQuadWide(float* const* channels, ULONG frames, ULONG wide24);
    void Read51Wide(float* const* channels, ULONG frames, ULONG wide24);
    void Read71Wide(float* const* channels, ULONG frames, ULONG wide24);
    void ReadMappedWide(float* const* channels, ULONG frames, ULONG wide24);
    // Expands count packed 24-bit samples at samples into floats in place (last sample first).
    static void UnpackPcm24(UCHAR* samples, ULONG count);
    // The send's mono down-mix of the read's work channels into the 128-float down-mix buffer.
    void DownmixForSend(float* const* channels, ULONG frames);
    const float* GetDownmix() const { return m_downmix; }
    // The destination map of a mapped source of channels channels and this speaker mask.
    void BuildChannelMap(ULONG channels, ULONG mask);

    // IDspBufferSource.
    HRESULT SetFormat(const WAVEFORMATEX* format) override;

    // IDspPropertySet (offered by 3D buffers only); the instance arguments are not read.
    HRESULT Get(const PropertyRequest* request, PVOID, ULONG, PVOID data, ULONG dataLength,
                PULONG bytesReturned) override {
        return m_propertySet.Get(request, data, dataLength, bytesReturned);
    }
    HRESULT Set(const PropertyRequest* request, PVOID, ULONG, PVOID data,
                ULONG dataLength) override {
        return m_propertySet.Set(request, data, dataLength);
    }
    HRESULT QuerySupport(REFGUID set, ULONG id, PULONG support) override {
        return m_propertySet.QuerySupport(set, id, support);
    }
    CEngineContext* GetEngine() const { return m_engine; }
    // The reverb parameters of the engine's reverb mode, when this buffer sends in it.
    void PrepareSend();

    // Operations the engine calls.
    NTSTATUS Play();
    void ReleaseVoice();
    // Voice management takes the voice away: stopped, voice status 2.
    void StopTaken();
    ULONG Audibility() const;
    // Destroys the reverb parameter object (the stream manager closes the reverb).
    void DropReverbParameters();
    // The engine switched its reverb mode: a 3D buffer takes the new mode's parameters at once
    // (1: EAX 1.0, 2 and 4: I3DL2, 8: EAX 2.0; another mode E_NOTIMPL), a 2D buffer only for
    // mode 4. E_NOTIMPL without the engine's environment reverb, E_OUTOFMEMORY.
    HRESULT SwitchReverbParameters(ULONG mode);

    // 3D: the listener this buffer follows, by id; Update3D recomputes against it (a listener
    // that does not exist leaves everything as it was) and commits to a playing voice.
    void SetListener(ULONG id);
    void Update3D(ULONG id);
    bool IsBoundTo(ULONG id) const { return m_listenerBound != 0 && m_listenerId == id; }
    // Pushes pitch, volumes and 3D pan to the voice (3D buffers with a 3D voice only).
    void Commit();
    // The 3D update with the reverb send: distance, direction and cone go to the reverb
    // parameters, whose direct level scales the dry gain.
    ULONG Update(const CDs3dListener& listener) override;
    // The pitch multiplier for a Doppler factor at a frequency: the effective rate stays within
    // 100 Hz .. 100 kHz.
    static ULONG LimitPitch(LONG doppler, ULONG frequency);
    // Interaural delay in frames for a grid azimuth at a mix rate (0 for other rates).
    static ULONG InterauralDelay(LONG gridAzimuth, ULONG mixRate, bool leftEar);
    CReverbParameters* GetReverbParameters() const { return m_reverbParameters; }
    CVoiceSource* GetVoiceSource() const { return m_voiceSource; }
    ULONG IsSendWanted() const { return m_sendWanted; }
    ULONG GetPitch() const { return m_pitch; }

    // The reads the voice makes through the data source.
    NTSTATUS ReadData(PVOID channels, ULONG frames);
    NTSTATUS ReadStereo(float* mono, float* left, float* right, ULONG frames);
    NTSTATUS SetSink(IUnknown* voice);

    // Set-up of the conversion for the current format: work format, mix rate, layout, ratio
    // and staging buffer. Part of every voice acquisition; E_OUTOFMEMORY without a staging
    // buffer.
    HRESULT PrepareConversion();
    // The mix rate of a source rate (3D and reverb-send buffers above 22050 Hz mix at 44100).
    static ULONG MixRateFor(ULONG sourceRate, bool fixed44k, ULONG outputRateCode);
    // Staging frames for a mix rate and the engine's maximum source frequency.
    static ULONG StagingFramesFor(ULONG mixRate, ULONG maxFrequency);
    // The 16.16 rate ratio (source frames per output frame), limited to the maximum frequency
    // and to ten.
    static ULONG ComputeRatio(ULONG pitch, ULONG frequency, ULONG mixRate, ULONG maxFrequency);

    // State read by the stream manager and by tests.
    IDspBufferDataSource* GetDataSource() { return &m_dataSource; }
    const WAVEFORMATEXTENSIBLE& GetSourceFormat() const { return m_sourceFormat; }
    const WAVEFORMATEXTENSIBLE& GetWorkFormat() const { return m_workFormat; }
    ULONG Is3D() const { return m_is3D; }
    ULONG GetKind() const { return m_kind; }
    ULONG GetState() const { return m_state; }
    ULONG GetVoiceStatus() const { return m_voiceStatus; }
    ULONG GetFrequency() const { return m_frequency; }
    ULONG GetRatio() const { return m_ratio; }
    ULONG GetPhase() const { return m_phase; }
    ULONG GetFramesHeld() const { return m_framesHeld; }
    ULONG GetStagingBytes() const { return m_stagingBytes; }
    ULONG IsDirectLayout() const { return m_directLayout; }
    const LONG* GetDestinationMap() const { return m_destinationMap; }
    ULONG GetChannelVolume(ULONG channel) const { return m_volumes[channel]; }
    ULONG GetPriority() const { return m_priority; }
    void SetPriority(ULONG priority) { m_priority = priority; }
    // The 3D computation's gain (0-65535, GetGain16), full until a 3D update sets it.
    void SetGain16(ULONG gain) { m_gain16 = gain; }
    IDspNodeControl* GetVoice() const { return m_voice; }
    ULONG GetVoicesAdded() const { return m_voicesAdded; }

    // Source-list links, walked by the stream manager.
    CSoundBuffer* m_nextSource = nullptr;
    CSoundBuffer* m_previousSource = nullptr;
    ULONG m_inSourceList = 0;

protected:
    ~CSoundBuffer() override;

private:
    // The data source the voice pulls: its own count, which Init holds for the buffer's life.
    class CBufferDataSource final : public CDspUnknown, public IDspBufferDataSource {
    public:
        explicit CBufferDataSource(CSoundBuffer* buffer) : CDspUnknown(nullptr), m_buffer(buffer) {}
        ~CBufferDataSource() override = default;
        DSP_DELEGATING_UNKNOWN
        NTSTATUS ReadData(PVOID channels, ULONG frames) override {
            return m_buffer->ReadData(channels, frames);
        }
        NTSTATUS SetSink(IUnknown* voice) override { return m_buffer->SetSink(voice); }
        NTSTATUS ReadStereo(float* mono, float* left, float* right, ULONG frames) override {
            return m_buffer->ReadStereo(mono, left, right, frames);
        }

    private:
        CSoundBuffer* m_buffer;
    };

    enum class Layout { kMono, kStereo, kQuad, k51, k71, kMapped };

    HRESULT SetUpVoice(ULONG atPlay);
    // The reverb parameter object of reverb mode mode, created or reset as the mode asks.
    HRESULT PrepareReverbParameters(ULONG mode);
    // Creates the send voice and joins it to the reverb bus; a send that cannot be made is
    // dropped rather than used half made.
    HRESULT SetUpSend();
    void ReleaseSend();
    // Whether this buffer feeds the reverb bus in the engine's current reverb mode.
    bool WantsSend() const;
    void ReleaseVoiceInterfaces();
    ULONG SourceChannels() const { return m_sourceFormat.Format.nChannels; }
    ULONG WorkChannels() const { return m_workFormat.Format.nChannels; }
    ULONG SampleBytesInStaging() const;
    // The engine channels (one or two) source channel channel lands on in the current layout.
    ULONG EngineChannelsOf(ULONG channel, LONG* engine) const;

    // The common read step over frames output frames, in pieces the staging buffer holds:
    // emit(offset, count, k0 position, ratio) writes count outputs from offset on.
    template <typename Emit>
    void ReadFrames(ULONG frames, const Emit& emit);
    void FillStaging(ULONG needed);
    void DropFrames(ULONG frames);
    template <typename Sampler>
    void ConvertStereo(float* mono, float* left, float* right, ULONG frames);
    template <typename Sampler>
    void ConvertStereoToMono16(SHORT* out, ULONG frames);
    template <typename Sampler>
    void ConvertMono(float* out, ULONG frames);
    template <typename Sampler>
    void ConvertDirect(float* const* channels, ULONG frames, Layout layout);
    template <typename Sampler>
    void ConvertMapped(float* const* channels, ULONG frames);
    void DispatchDirect(float* const* channels, ULONG frames, Layout layout);

    CEngineContext* m_engine;
    CBufferDataSource m_dataSource;
    CBufferPropertySet m_propertySet{this};
    WAVEFORMATEXTENSIBLE m_sourceFormat = {};
    WAVEFORMATEXTENSIBLE m_workFormat = {};
    ULONG m_frequency = 0;
    ULONG m_pitch = 65536;
    ULONG m_ratio = 65536;
    ULONG m_phase = 0;
    ULONG m_ratioDirty = 1;
    ULONG m_framesRequested = 0;
    UCHAR* m_staging = nullptr;
    ULONG m_stagingBytes = 0;
    ULONG m_stagingFrames = 0;
    ULONG m_framesHeld = 0;
    ULONG m_volumes[8] = {kUnity, kUnity, kUnity, kUnity, kUnity, kUnity, kUnity, kUnity};
    LONG m_destinationMap[8] = {0, 1, 4, 5, 2, 3, 0, 0};
    ULONG m_directLayout = 1;
    ULONG m_is3D = 0;
    ULONG m_defer = 0;
    ULONG m_kind = kOrdinary;
    ULONG m_sendWanted = 0;
    ULONG m_state = kCreated;
    ULONG m_voiceStatus = kIdle;
    IVoiceDataSource* m_source = nullptr;  // the wave stream's; not counted
    IDspNodeControl* m_voice = nullptr;
    IDspVolumeControl* m_voiceVolume = nullptr;
    IMixVoice3D* m_voice3D = nullptr;
    CVoiceSource* m_voiceSource = nullptr;
    CReverbParameters* m_reverbParameters = nullptr;
    ULONG m_listenerId = 0;
    ULONG m_listenerBound = 0;
    ULONG m_voicesAdded = 0;
    float* m_downmix = nullptr;
    ULONG m_priority = 0;
    ULONG m_speakerConfig = 0;
};
