/*
 * Connects one sound, 2D or 3D, to a mixing voice of the engine, with an optional mono send into a
 * reverb bus. Init registers the buffer and asks the engine for a voice; AcquireVoice builds the
 * conversion, voice and send, then replays the stored volumes, and SetSink takes over the voice's
 * interfaces. The buffer's own fields hold volumes, frequency and play state, so a voice can be
 * dropped and replaced without losing them. For a 3D sound, Update3D recomputes position values
 * and Commit turns them into pitch, pan, delays and front/rear gains. A voice may be deferred
 * until Play, so most paths must cope with having none.
 */
#include "driver/engine/context/sound_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/engine/context/environment_reverb.h"
#include "driver/engine/context/reverb_parameters.h"
#include "driver/engine/context/voice_source.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/engine_context.h"
#include "driver/engine/core/parameter_block.h"

namespace {

// Interaural delays in frames by |grid azimuth| / 3, at the three rates 3D voices mix at.
constexpr USHORT kDelays11025[61] = {0, 1, 0, 0, 2, 2, 1, 1, 3, 3, 2, 2, 4, 4, 3, 3, 5, 5, 4, 4, 6,
                                     6, 5, 5, 7, 7, 7, 6, 6, 8, 8, 6, 6, 6, 7, 7, 7, 5, 5, 6, 6, 6,
                                     4, 4, 5, 5, 3, 3, 4, 4, 2, 2, 3, 3, 1, 2, 2, 0, 0, 1, 0};
// The 61 entries span 0 to 180 degrees in steps of 3. At 90 degrees, index 30, this table gives 15
// frames, about 0.68 ms at 22050 Hz; the 44100 Hz table gives 29 frames, about 0.66 ms.
constexpr USHORT kDelays22050[61] = {0,  0,  2,  1,  3,  2,  4,  3,  5,  4,  6,  5,  7,  6,  8,  7,
                                     9,  8,  10, 9,  11, 10, 12, 11, 13, 12, 12, 13, 13, 15, 15, 13,
                                     13, 14, 12, 13, 13, 11, 12, 10, 10, 11, 9,  10, 8,  9,  7,  8,
                                     6,  7,  5,  6,  4,  5,  3,  2,  3,  1,  2,  0,  0};
constexpr USHORT kDelays44100[61] = {0,  2,  3,  4,  5,  6,  7,  8,  9,  10, 10, 11, 12, 13, 14, 15,
                                     16, 17, 18, 19, 20, 21, 22, 24, 25, 26, 25, 28, 27, 29, 29, 27,
                                     28, 27, 25, 24, 25, 24, 22, 21, 22, 21, 20, 19, 18, 17, 16, 15,
                                     13, 12, 12, 11, 10, 9,  8,  5,  4,  3,  3,  2,  0};

// Speaker codes whose 3D sources are weighted between front and rear speakers.
bool HasRearSpeakers(ULONG code) {
    // For a code outside this list Commit sends nothing to the rear, unless the k3DPanMode word is
    // set.
    return code == 3 || code == 5 || code == 6 || code == 7 || code == 19;
}

// A direct level in millibels as the factor of the dry 3D gain.
double DirectGain(LONG level) {
    // A level of 0 gives 1.0 and -2000 gives 0.1. At -10000 and below the result is exactly 0
    // rather than a tiny remainder.
    return level > -10000 ? std::pow(10.0, level / 2000.0) : 0.0;
}

}  // namespace

// The engine must not be null: the base class is built from its parameter block before the body
// runs. The reference taken here is given back as the last step of the destructor.
CSoundBuffer::CSoundBuffer(CEngineContext* engine, IUnknown* outer)
    : CDspUnknown(outer),
      CSound3DSource(engine->GetParameterBlock()),
      m_engine(engine),
      m_dataSource(this) {
    // The buffer reaches the engine in every operation: it keeps the engine alive.
    m_engine->AddRefEngine();
}

// The order matters. The buffer leaves the engine's list before it is taken apart, the voice and
// its send go before the reverb parameters they are attached to, and the engine reference goes
// last because the steps before it still call the engine.
CSoundBuffer::~CSoundBuffer() {
    DspFreeAndClear(m_downmix);
    m_engine->RemoveSoundSource(this);
    ReleaseVoice();
    DropReverbParameters();
    // ReleaseVoice returns early when no voice is held and then leaves the staging buffer alone,
    // so it is freed here as well.
    DspFreeAndClear(m_staging);
    m_engine->ReleaseEngine();
}

// The property set is offered for 3D buffers only, so m_is3D must be settled before a caller asks
// for it. Success hands the caller one reference; an unknown identifier leaves *out null.
HRESULT CSoundBuffer::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (out == nullptr)
        return E_POINTER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IDspNodeControl) ||
        IsEqualGUID(iid, IID_IDspSoundBuffer)) {
        *out = static_cast<IDspSoundBuffer*>(this);
    } else if (IsEqualGUID(iid, IID_IDspBufferSource)) {
        *out = static_cast<IDspBufferSource*>(this);
    } else if (IsEqualGUID(iid, IID_IDspPropertySet) && m_is3D != 0) {
        *out = static_cast<IDspPropertySet*>(this);
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    NonDelegatingAddRef();
    return S_OK;
}

// Looks at sample size, channel count and block size only; the format tag and the rate are not
// examined. For example, 24-bit stereo must have a block of 2 * 24 / 8 = 6 bytes, so samples
// padded to 4 bytes are refused.
bool CSoundBuffer::IsConvertibleFormat(const WAVEFORMATEX& format) {
    const ULONG bits = format.wBitsPerSample;
    const ULONG channels = format.nChannels;
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return false;
    if (channels == 0 || channels > 8)
        return false;
    // The stream delivers whole frames of its block size; the staging buffer is sized by the
    // channels' samples, so the two must agree.
    if (format.nBlockAlign != channels * bits / 8)
        return false;
    if (bits == 8 && channels > 2)
        return false;
    return true;
}

// The object is handed out before anything can fail, so *out is set even when an error is
// returned. The two unnamed arguments are ignored. The source gets its sink only after the engine
// has accepted the buffer.
HRESULT CSoundBuffer::Init(CSoundBuffer** out, IVoiceDataSource* source, const WAVEFORMATEX* format,
                           ULONG is3D, ULONG defer, ULONG, ULONG, ULONG kind) {
    if (out != nullptr)
        *out = this;
    m_source = source;
    m_defer = defer;
    m_kind = kind;
    m_is3D = is3D != 0 ? 1 : 0;
    // An extensible format is kept whole; a plain one keeps its 18 bytes, the rest is zero.
    std::memset(&m_sourceFormat, 0, sizeof(m_sourceFormat));
    // The extensible form adds 22 bytes to the 18 of the plain one. With a smaller cbSize, copying
    // all 40 bytes would read past the caller's structure.
    const bool extensible = format->wFormatTag == WAVE_FORMAT_EXTENSIBLE && format->cbSize >= 22;
    std::memcpy(&m_sourceFormat, format,
                extensible ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX));
    m_frequency = format->nSamplesPerSec;
    m_voice = nullptr;
    m_voiceVolume = nullptr;
    m_voicesAdded = 0;
    m_dataSource.NonDelegatingAddRef();  // held for the buffer's life

    // Under an active reverb mode a buffer that the mode sends gets its parameters now, so the
    // application's first reverb requests find them.
    if (WantsSend())
        PrepareReverbParameters(m_engine->GetReverbMode());

    m_voiceStatus = kIdle;
    m_state = kCreated;
    std::fill(std::begin(m_volumes), std::end(m_volumes), kUnity);
    // From here on the engine can reach this buffer, so format, volumes and state are all set
    // before it.
    m_engine->AddSoundSource(this);
    const HRESULT result = m_engine->AssignVoice(this, 0);
    if (FAILED(result))
        return result;
    return m_source->SetSink(static_cast<IDspSoundBuffer*>(this));
}

// Decides whether the sound feeds the reverb. 2D sounds do so only in the global mode, 3D sounds
// only in the EAX and I3DL2 modes, and the kStereo kind not at all.
bool CSoundBuffer::WantsSend() const {
    if (m_engine->GetSendEnvironment() == nullptr || m_kind == kStereo)
        return false;
    const ULONG mode = m_engine->GetReverbMode();
    if (m_is3D == 0) {
        // A two-channel 2D stream above 48 kHz on the high-rate path never reaches the buses.
        const DspParameterBlock* words = m_engine->GetParameterBlock();
        if (SourceChannels() == 2 && m_sourceFormat.Format.nSamplesPerSec > 48000 &&
            words->GetWord(DspParameterBlock::kHighRatePath) != 0) {
            return false;
        }
        return mode == CReverbControl::kModeGlobal;
    }
    return mode == CReverbControl::kModeEax1 || mode == CReverbControl::kModeI3dl2 ||
           mode == CReverbControl::kModeEax2;
}

// Makes sure a parameter object exists that can serve the mode. One whose type already covers the
// mode is kept untouched, so settings made earlier survive; otherwise the same object is reset in
// place to the defaults of the new mode.
HRESULT CSoundBuffer::PrepareReverbParameters(ULONG mode) {
    if (m_reverbParameters != nullptr) {
        const ULONG type = m_reverbParameters->GetMode();
        // The types are ordered, a higher one also serving lesser modes. An object of type 2 is
        // kept for EAX 1 but reset when EAX 2 is asked for.
        const bool fits = mode == CReverbControl::kModeEax2   ? type >= 8
                          : mode == CReverbControl::kModeEax1 ? type != 0
                                                              : type >= 2;
        if (fits)
            return 0;
    } else {
        CEnvironmentReverb* environment = m_engine->GetSendEnvironment();
        if (environment == nullptr)
            return E_NOTIMPL;
        m_reverbParameters = new CReverbParameters(environment);
        if (m_reverbParameters == nullptr)
            return E_OUTOFMEMORY;
        // The send may already exist when the parameters are created late; SetUpSend covers the
        // opposite order.
        if (m_voiceSource != nullptr)
            m_reverbParameters->Attach(m_voiceSource);
    }
    if (mode == CReverbControl::kModeEax2)
        m_reverbParameters->ResetEax2();
    else if (mode == CReverbControl::kModeEax1)
        m_reverbParameters->ResetEax1();
    else
        m_reverbParameters->ResetI3dl2();
    return 0;
}

// A 2D buffer accepts every mode but acts on the global one alone. A 3D buffer reports a mode it
// doesn't know.
HRESULT CSoundBuffer::SwitchReverbParameters(ULONG mode) {
    if (m_is3D == 0)
        return mode == CReverbControl::kModeGlobal ? PrepareReverbParameters(mode) : 0;
    if (mode != CReverbControl::kModeEax1 && mode != CReverbControl::kModeI3dl2 &&
        mode != CReverbControl::kModeGlobal && mode != CReverbControl::kModeEax2) {
        return E_NOTIMPL;
    }
    return PrepareReverbParameters(mode);
}

void CSoundBuffer::PrepareSend() {
    if (WantsSend())
        PrepareReverbParameters(m_engine->GetReverbMode());
}

// Runs at the end of SetUpVoice, once the main voice is attached, and takes its rate from the work
// format. An existing send voice is reused and initialised again.
HRESULT CSoundBuffer::SetUpSend() {
    HRESULT result = PrepareReverbParameters(m_engine->GetReverbMode());
    if (FAILED(result))
        return result;
    if (m_voiceSource == nullptr) {
        m_voiceSource = new CVoiceSource;
        if (m_voiceSource == nullptr)
            return E_OUTOFMEMORY;
        m_voiceSource->Reset();
    }
    const ULONG rate = m_workFormat.Format.nSamplesPerSec;
    // The second argument scales with the rate to keep the same duration: 128 at 44100 Hz, 64 at
    // 22050 and 32 at 11025. A result of 0 means failure here, unlike the HRESULT calls around it.
    if (m_voiceSource->Init(rate, rate * 128 / 44100, CVoiceSource::kMono) == 0) {
        // A send voice without its buffers must not run: the sound plays dry.
        ReleaseSend();
        m_sendWanted = 0;
        return 0;
    }
    m_reverbParameters->Attach(m_voiceSource);
    // A failure here is returned to the caller, whereas missing buffers above merely leave the
    // sound dry.
    result = m_engine->AttachToReverbBus(m_voiceSource, rate);
    if (FAILED(result)) {
        ReleaseSend();
        m_sendWanted = 0;
    }
    return result;
}

// The parameters are detached, not deleted: they keep the application's reverb settings for the
// next send but must not point at the released one.
void CSoundBuffer::ReleaseSend() {
    if (m_voiceSource != nullptr) {
        m_voiceSource->Stop();
        CVoiceSource* voiceSource = m_voiceSource;
        m_voiceSource = nullptr;
        voiceSource->Release();
    }
    if (m_reverbParameters != nullptr)
        m_reverbParameters->Attach(nullptr);
}

void CSoundBuffer::DropReverbParameters() {
    if (m_reverbParameters == nullptr)
        return;
    if (m_voiceSource != nullptr) {
        // The send has nothing to follow any more.
        m_voiceSource->Stop();
    }
    delete m_reverbParameters;
    m_reverbParameters = nullptr;
}

// Gives the buffer a voice and brings it up to the buffer's stored state. Success doesn't prove
// that a voice is held, because SetUpVoice may defer it.
NTSTATUS CSoundBuffer::AcquireVoice(ULONG atPlay) {
    // Settled before SetUpVoice, which reads the flag and clears it when the send can't be built.
    m_sendWanted = WantsSend() ? 1 : 0;
    m_speakerConfig = m_engine->GetEffectiveSpeakerConfig();
    const HRESULT result = SetUpVoice(atPlay);
    if (FAILED(result))
        return result;

    if (m_voiceVolume == nullptr) {
        const ULONG pair[2] = {m_volumes[0], m_volumes[1]};
        SetParameterPair(pair);
    } else {
        for (ULONG c = 0; c < std::min<ULONG>(SourceChannels(), 8); ++c)
            SetChannelVolume(static_cast<LONG>(c), m_volumes[c]);
    }
    // Play returns at once in the kPlaying state, so the state is set back first to make it start
    // the new voice.
    if (m_state == kPlaying) {
        // The new voice starts where the old one played.
        m_state = kStopped;
        Play();
    }
    return 0;
}

// Builds conversion, voice and send in that order. With atPlay 0 and the sound not playing, it may
// return success without a voice; Play asks again with atPlay 1.
HRESULT CSoundBuffer::SetUpVoice(ULONG atPlay) {
    m_phase = 0;
    // 65536 is a ratio of 1.0 in 16.16 fixed point.
    m_pitch = 65536;
    m_ratioDirty = 1;
    if (m_state != kPlaying && atPlay == 0) {
        const bool deferred3D =
            m_is3D != 0 && (m_defer != 0 || m_engine->GetVoiceManagementMode() != 0);
        if (deferred3D || m_engine->IsVoiceDeferred())
            return 0;
    }
    // A voice still held would be orphaned by a second attachment.
    if (m_voice != nullptr)
        ReleaseVoice();

    HRESULT result = PrepareConversion();
    if (FAILED(result))
        return result;
    // Without memory for the mono downmix the sound still plays, only without its send.
    if (m_sendWanted != 0 && AllocateDownmix() == 0)
        m_sendWanted = 0;
    ULONG attached = 0;
    result = m_engine->AttachSource(&m_dataSource, &m_workFormat.Format, m_is3D, &attached,
                                    m_kind == kMultichannel ? 1 : 0, m_kind == kStereo ? 1 : 0);
    if (FAILED(result))
        return result;
    // The count is remembered so that ReleaseVoice gives back exactly what was added.
    m_voicesAdded = attached;
    m_engine->CountVoices(this, m_voicesAdded, 1);
    if (m_sendWanted == 0)
        return 0;
    return SetUpSend();
}

NTSTATUS CSoundBuffer::Play() {
    if (m_state == kPlaying)
        return 0;
    if (m_voice == nullptr) {
        const HRESULT result = m_engine->AssignVoice(this, 1);
        // A 3D sound is marked as waiting for a voice and passes on the engine's error; a 2D sound
        // just fails. In both cases the state stays as it was, not kPlaying.
        if (FAILED(result)) {
            if (m_is3D == 0)
                return E_FAIL;
            m_voiceStatus = kWaitingForVoice;
            return result;
        }
    }
    m_framesHeld = 0;
    // Position changes made while stopped were computed but not sent, so they go to the voice
    // before it starts.
    Commit();
    EngineBusyCount& busy = m_engine->GetBusyCount();
    // Voice and send start inside one Enter/Leave pair, which must stay balanced: no return may be
    // added between them.
    busy.Enter();
    if (m_voice != nullptr)
        m_voice->Start();
    if (m_voiceSource != nullptr)
        m_voiceSource->Start();
    busy.Leave();
    m_voiceStatus = kOnVoice;
    m_state = kPlaying;
    return 0;
}

// The voice stays attached, so a later Play can start it without asking the engine again.
NTSTATUS CSoundBuffer::Stop() {
    if (m_state == kStopped)
        return 0;
    EngineBusyCount& busy = m_engine->GetBusyCount();
    busy.Enter();
    if (m_voice != nullptr)
        m_voice->Stop();
    if (m_voiceSource != nullptr)
        m_voiceSource->Stop();
    busy.Leave();
    m_voiceStatus = kIdle;
    m_state = kStopped;
    return 0;
}

// Used when the voice is taken away. Unlike Stop it acts even on a stopped buffer, and the status
// it leaves makes GetPosition fail until the buffer plays or stops again.
void CSoundBuffer::StopTaken() {
    m_voiceStatus = kVoiceTaken;
    m_state = kStopped;
    if (m_voice != nullptr)
        m_voice->Stop();
    if (m_voiceSource != nullptr)
        m_voiceSource->Stop();
}

NTSTATUS CSoundBuffer::Service() {
    if (m_voice != nullptr)
        m_voice->Service();
    return 0;
}

// Commit does nothing for a 2D sound, so there the new rate is carried by m_frequency and the
// dirty ratio alone.
NTSTATUS CSoundBuffer::SetFrequency(ULONG frequency) {
    if (frequency == m_frequency)
        return 0;
    m_frequency = frequency;
    m_ratioDirty = 1;
    if (m_state == kPlaying)
        Commit();
    return 0;
}

NTSTATUS CSoundBuffer::SetParameterPair(const ULONG* pair) {
    if (pair == nullptr)
        return E_INVALIDARG;
    m_volumes[0] = pair[0];
    m_volumes[1] = pair[1];
    // Only a 2D sound sends the pair straight to the voice. For 3D the volumes are part of the pan
    // call in Commit, and without a voice they wait in m_volumes for AcquireVoice.
    if (m_voice != nullptr && m_is3D == 0) {
        if (m_reverbParameters != nullptr && m_engine->IsGlobalReverbOn() != 0)
            m_reverbParameters->SetVolumes(static_cast<LONG>(pair[0] / 2),
                                           static_cast<LONG>(pair[1] / 2));
        return m_voice->SetParameterPair(pair);
    }
    if (m_state == kPlaying)
        Commit();
    return 0;
}

// A negative channel sets every channel of the source. The level is stored first, so it takes
// effect later even when no voice is held now.
NTSTATUS CSoundBuffer::SetChannelVolume(LONG channel, ULONG level) {
    // The table holds eight channels; a larger index is the caller's error and changes nothing.
    if (channel >= 8)
        return E_INVALIDARG;
    if (level == 0)
        level = 1;
    if (channel >= 0) {
        m_volumes[channel] = level;
    } else {
        for (ULONG c = 0; c < std::min<ULONG>(SourceChannels(), 8); ++c)
            m_volumes[c] = level;
    }
    if (m_is3D == 0 && m_reverbParameters != nullptr) {
        m_reverbParameters->SetVolumes(static_cast<LONG>(m_volumes[0] / 2),
                                       static_cast<LONG>(m_volumes[1] / 2));
    }
    // A 3D voice gets its volumes through Commit, combined with the position gains.
    if (m_is3D != 0 || m_voiceVolume == nullptr) {
        if (m_state == kPlaying)
            Commit();
        return 0;
    }
    if (channel < 0)
        return m_voiceVolume->SetChannelVolume(channel, level);
    // The voice's volumes are those of its work channels: a source channel's volume goes to
    // the engine channels the conversion puts it on.
    LONG engine[2];
    const ULONG count = EngineChannelsOf(static_cast<ULONG>(channel), engine);
    NTSTATUS result = 0;
    for (ULONG i = 0; i < count; ++i)
        result = m_voiceVolume->SetChannelVolume(engine[i], level);
    return result;
}

// The voice counts in frames at 44100 Hz; the caller gets bytes of the source format. Without a
// voice the position is 0.
NTSTATUS CSoundBuffer::GetPosition(PULONG position) {
    if (position == nullptr)
        return E_INVALIDARG;
    if (m_voiceStatus == kVoiceTaken)
        return E_NOTIMPL;
    ULONG t = 0;
    if (m_voice != nullptr)
        m_voice->GetPosition(&t);
    // In 64 bits: the product of frequency and position outgrows 32 bits within seconds at
    // high rates.
    const ULONGLONG frames = ULONGLONG{m_frequency} * t / 44100;
    // At 22050 Hz, a voice position of 44100 is 22050 source frames, which for 16-bit stereo makes
    // 2 * 2 * 22050 = 88200 bytes.
    const ULONGLONG bytes =
        ULONGLONG{m_sourceFormat.Format.wBitsPerSample} / 8 * SourceChannels() * frames;
    *position = static_cast<ULONG>(bytes);
    return 0;
}

// Mean of the first two volumes times the 3D gain, plus one so that a silent sound still scores 1.
// A mean volume up to 65536 keeps the product within 32 bits even at the full gain of 65535.
ULONG CSoundBuffer::Audibility() const {
    return (m_volumes[0] + m_volumes[1]) / 2 * m_gain16 + 1;
}

// Null drops the current voice. Otherwise the new interfaces are obtained before the old ones are
// released, so a refused node leaves the old voice in place, and passing the same voice again
// can't release its last reference.
NTSTATUS CSoundBuffer::SetSink(IUnknown* voice) {
    if (voice == nullptr) {
        ReleaseVoiceInterfaces();
        return 0;
    }
    // A voice and the source splitter answer the sound-source identifier with their control
    // table, which carries the volume entry; a node without one is driven as a plain control.
    IDspVolumeControl* volume = nullptr;
    IDspNodeControl* control = nullptr;
    if (SUCCEEDED(voice->QueryInterface(IID_IDspSoundBuffer, reinterpret_cast<PVOID*>(&volume)))) {
        // m_voice and m_voiceVolume then point to the same object and are released separately, so
        // each needs its own reference.
        volume->AddRef();
        control = volume;
    } else if (FAILED(voice->QueryInterface(IID_IDspNodeControl,
                                            reinterpret_cast<PVOID*>(&control)))) {
        return E_NOINTERFACE;
    }
    ReleaseVoiceInterfaces();
    m_voice = control;
    m_voiceVolume = volume;
    if (m_is3D != 0)
        return voice->QueryInterface(IID_IMixVoice3D, reinterpret_cast<PVOID*>(&m_voice3D));
    return 0;
}

void CSoundBuffer::ReleaseVoiceInterfaces() {
    // Cleared before release: a voice that goes with its last reference may call back here.
    IDspVolumeControl* volume = m_voiceVolume;
    IDspNodeControl* voice = m_voice;
    IMixVoice3D* voice3D = m_voice3D;
    m_voiceVolume = nullptr;
    m_voice = nullptr;
    m_voice3D = nullptr;
    if (voice3D != nullptr)
        voice3D->Release();
    if (volume != nullptr)
        volume->Release();
    if (voice != nullptr)
        voice->Release();
}

// Stops the voice before letting go of it and frees the staging buffer only afterwards. m_state is
// left alone, which lets AcquireVoice see that the sound was playing and restart it.
void CSoundBuffer::ReleaseVoice() {
    if (m_voice == nullptr)
        return;
    m_voice->Stop();
    ReleaseVoiceInterfaces();
    m_engine->CountVoices(this, m_voicesAdded, 0);
    m_voicesAdded = 0;
    ReleaseSend();
    DspFreeAndClear(m_staging);
    m_stagingBytes = 0;
    m_stagingFrames = 0;
    m_framesHeld = 0;
}

HRESULT CSoundBuffer::SetFormat(const WAVEFORMATEX* format) {
    if (format == nullptr)
        return E_INVALIDARG;
    if (m_state == kPlaying)
        return DSPERR_INVALIDCALL;
    // The new format must be one this kind of source could have been created with.
    if (!IsConvertibleFormat(*format) ||
        !m_engine->IsSourceFormatAccepted(*format, m_is3D, m_kind)) {
        return DSPERR_BADFORMAT;
    }
    // Voice, send and staging buffer were set up for the old format, so they go before it is
    // overwritten.
    ReleaseVoice();
    std::memcpy(&m_sourceFormat.Format, format, sizeof(WAVEFORMATEX));
    m_frequency = format->nSamplesPerSec;
    // A source left without a voice is silent: the caller hears of it.
    return m_engine->AssignVoice(this, 0);
}

// ---------------------------------------------------------------------------------------------
// 3D.

ULONG CSoundBuffer::LimitPitch(LONG doppler, ULONG frequency) {
    // A source receding faster than sound has a factor of 0 or below: it plays at the lowest
    // rate rather than wrapping round to the highest.
    const ULONGLONG d = doppler > 0 ? static_cast<ULONGLONG>(doppler) : 0;
    // This is factor times frequency divided by 16. On that scale 409600000 stands for an
    // effective rate of 100 kHz and 409600 for 100 Hz.
    const ULONGLONG p = (d / 4) * (frequency / 4);
    // At 44100 Hz a factor of 196608 (3.0) gives 49152 * 11025 = 541900800, above the limit, so
    // 409600000 / 2756 = 148621 is returned, about 2.27. The frequency test keeps the divisor from
    // being 0.
    if (p >= 409600001ull && frequency >= 16)
        return static_cast<ULONG>(409600000ull / (frequency / 16));
    // At 44100 Hz a factor of 0 becomes 6553600 / 44100 = 148. A frequency of 0 skips the division
    // and returns the factor unchanged.
    if (p < 409600ull && frequency != 0)
        return 6553600u / frequency;
    return static_cast<ULONG>(d);
}

// Only the ear turned away from the source is delayed. At azimuth 90 and 44100 Hz the left ear
// gets entry 30, 29 frames, and the right ear 0; at -90 it is the reverse. A rate without a table
// gives no delay.
ULONG CSoundBuffer::InterauralDelay(LONG gridAzimuth, ULONG mixRate, bool leftEar) {
    const USHORT* table = mixRate == 11025   ? kDelays11025
                          : mixRate == 22050 ? kDelays22050
                          : mixRate == 44100 ? kDelays44100
                                             : nullptr;
    if (table == nullptr)
        return 0;
    // A source on the right reaches the left ear late, and the other way round.
    if (leftEar != (gridAzimuth >= 1))
        return 0;
    const ULONG index = static_cast<ULONG>(gridAzimuth >= 1 ? gridAzimuth : -gridAzimuth) / 3;
    return index < 61 ? table[index] : 0;
}

// Sends the derived 3D values to the voice. It returns at once for 2D sounds and without a 3D
// voice, so callers needn't check.
void CSoundBuffer::Commit() {
    if (m_is3D == 0 || m_voice3D == nullptr)
        return;
    const ULONG mixRate = m_workFormat.Format.nSamplesPerSec;
    // With 3D processing disabled the sound plays centred, with no Doppler, no ear delay and full
    // weight on both speaker pairs.
    if (m_applied.mode == Ds3dBufferRecord::kDisabled) {
        m_pitch = LimitPitch(65536, m_frequency);
        m_voice3D->Set3DPan(0, 0, 0, 0, m_volumes[0], m_volumes[1], 65536, 65536);
        m_ratioDirty = 1;
        return;
    }
    m_pitch = LimitPitch(m_doppler, m_frequency);
    m_ratioDirty = 1;
    // The pitch above is already stored and applies at any mix rate; only the pan call is limited
    // to the rates that have delay tables.
    if (mixRate != 11025 && mixRate != 22050 && mixRate != 44100)
        return;
    const ULONG volume =
        SourceChannels() == 1 ? m_volumes[0] : std::max(m_volumes[0], m_volumes[1]);
    const DspParameterBlock* words = m_engine->GetParameterBlock();
    ULONG front;
    ULONG rear;
    // With front speakers only, the weights are ignored and the full gain of 65535 becomes 43690.
    // Otherwise each pair gets its share: a weight of 32768 at full gain gives 32767.
    if (words->GetWord(DspParameterBlock::k3DPanMode) == 0 && !HasRearSpeakers(m_speakerConfig)) {
        front = m_gain16 * 2 / 3;
        rear = 0;
    } else {
        front = static_cast<ULONG>(ULONGLONG{static_cast<ULONG>(m_frontWeight)} * m_gain16 / 65536);
        rear = static_cast<ULONG>(ULONGLONG{static_cast<ULONG>(m_rearWeight)} * m_gain16 / 65536);
    }
    m_voice3D->Set3DPan(
        m_gridAzimuth, m_gridElevation, InterauralDelay(m_gridAzimuth, mixRate, true),
        InterauralDelay(m_gridAzimuth, mixRate, false), volume, volume, front, rear);
    if (m_reverbParameters != nullptr) {
        m_reverbParameters->SetVolumes(static_cast<LONG>(m_volumes[0] / 4),
                                       static_cast<LONG>(m_volumes[1] / 4));
    }
}

// An explicit choice of listener wins, since Update3D binds its own id only while none is bound.
void CSoundBuffer::SetListener(ULONG id) {
    m_listenerId = id;
    m_listenerBound = 1;
}

// The first id seen stays bound and later ones are ignored. The listener is looked up on each
// call, and if it is gone the sound keeps its last values.
void CSoundBuffer::Update3D(ULONG id) {
    if (m_listenerBound == 0)
        SetListener(id);
    CDs3dListener* listener = m_engine->FindListener(m_listenerId);
    if (listener == nullptr)
        return;
    if (Update(*listener) != 0 && m_state == kPlaying)
        Commit();
}

// Lets the base class recompute the position, then forwards the changes to the reverb send and
// folds the send's direct level into the gain. Without a send the base result stands.
ULONG CSoundBuffer::Update(const CDs3dListener& listener) {
    const ULONG result = CSound3DSource::Update(listener);
    CReverbParameters* params = m_reverbParameters;
    if (m_voiceSource == nullptr || params == nullptr)
        return result;
    const ULONG bits = m_dirty;
    if (bits & kDs3dDirection)
        params->SetDistance(static_cast<float>(m_distance));
    if ((bits & kDs3dAngles) && params->GetMode() == CVoiceSendParams::kModeEax2) {
        // At the listener's own position there is no direction, so zeros are passed.
        const bool here = m_distance == 0.0;
        const float direction[3] = {here ? 0.0f : m_lateral / 2, 0.0f, here ? 0.0f : m_frontal / 2};
        params->SetDirection(direction);
    }
    if ((bits & 0x460) && params->GetMode() >= CVoiceSendParams::kModeEax2) {
        const float inside = static_cast<float>(m_applied.insideConeAngle);
        const float outside = static_cast<float>(m_applied.outsideConeAngle);
        float fraction = 0.0f;
        // The fraction runs from 0 at the inner cone to 1 at the outer: with angles 60 and 120, an
        // angle of 90 gives 0.5. Testing the outer angle first also avoids dividing by zero when
        // both are equal.
        if (m_coneAngle >= outside)
            fraction = 1.0f;
        else if (m_coneAngle > inside)
            fraction = (m_coneAngle - inside) / (outside - inside);
        params->SetConeFraction(fraction);
    }
    if ((bits & kDs3dOutput) == 0 && params->GetDirty() == 0)
        return result;
    params->Apply();
    // Starts again from m_linearGain, not from m_gain16, so the direct level isn't applied twice.
    // A gain of 0.5 with a level of -2000 gives 0.5 * 65535 * 0.1 + 0.5, cut to 3277.
    const double gain = m_linearGain * 65535.0 * DirectGain(params->GetDirectLevel()) + 0.5;
    m_gain16 = static_cast<ULONG>(std::min(std::trunc(gain), 65535.0));
    // The gain was rewritten, so 1 is returned even if the base found no change; Update3D then
    // commits it.
    return 1;
}
