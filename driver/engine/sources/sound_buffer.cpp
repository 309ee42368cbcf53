#include "driver/engine/sources/sound_buffer.h"

#include <algorithm>
#include <cstring>

#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/engine_context.h"

CSoundBuffer::CSoundBuffer(CEngineContext* engine, IUnknown* outer)
    : CDspUnknown(outer), m_engine(engine), m_dataSource(this) {
    // The buffer reaches the engine in every operation: it keeps the engine alive.
    m_engine->AddRefEngine();
}

CSoundBuffer::~CSoundBuffer() {
    if (m_downmix != nullptr)
        DspFree(m_downmix);
    m_downmix = nullptr;
    m_engine->RemoveSoundSource(this);
    ReleaseVoice();
    if (m_staging != nullptr)
        DspFree(m_staging);
    m_staging = nullptr;
    m_engine->ReleaseEngine();
}

HRESULT CSoundBuffer::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (out == nullptr)
        return E_POINTER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IDspNodeControl) ||
        IsEqualGUID(iid, IID_IDspSoundBuffer)) {
        *out = static_cast<IDspSoundBuffer*>(this);
    } else if (IsEqualGUID(iid, IID_IDspBufferSource)) {
        *out = static_cast<IDspBufferSource*>(this);
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    NonDelegatingAddRef();
    return S_OK;
}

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
    const bool extensible = format->wFormatTag == WAVE_FORMAT_EXTENSIBLE && format->cbSize >= 22;
    std::memcpy(&m_sourceFormat, format,
                extensible ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX));
    m_frequency = format->nSamplesPerSec;
    m_voice = nullptr;
    m_voiceVolume = nullptr;
    m_voicesAdded = 0;
    m_dataSource.NonDelegatingAddRef();  // held for the buffer's life

    m_voiceStatus = kIdle;
    m_state = kCreated;
    std::fill(std::begin(m_volumes), std::end(m_volumes), kUnity);
    m_engine->AddSoundSource(this);
    const HRESULT result = m_engine->AssignVoice(this, 0);
    if (FAILED(result))
        return result;
    return m_source->SetSink(static_cast<IDspSoundBuffer*>(this));
}

NTSTATUS CSoundBuffer::AcquireVoice(ULONG atPlay) {
    // A send needs the buffer's reverb send voice, which no buffer has yet: none feeds the
    // reverb bus.
    m_sendWanted = 0;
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
    if (m_state == kPlaying) {
        // The new voice starts where the old one played.
        m_state = kStopped;
        Play();
    }
    return 0;
}

HRESULT CSoundBuffer::SetUpVoice(ULONG atPlay) {
    m_phase = 0;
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
    ULONG attached = 0;
    result = m_engine->AttachSource(&m_dataSource, &m_workFormat.Format, m_is3D, &attached,
                                    m_kind == kMultichannel ? 1 : 0, m_kind == kStereo ? 1 : 0);
    if (FAILED(result))
        return result;
    m_voicesAdded = attached;
    m_engine->CountVoices(this, m_voicesAdded, 1);
    return 0;
}

NTSTATUS CSoundBuffer::Play() {
    if (m_state == kPlaying)
        return 0;
    if (m_voice == nullptr) {
        const HRESULT result = m_engine->AssignVoice(this, 1);
        if (FAILED(result)) {
            if (m_is3D == 0)
                return E_FAIL;
            m_voiceStatus = kWaitingForVoice;
            return result;
        }
    }
    m_framesHeld = 0;
    EngineBusyCount& busy = m_engine->GetBusyCount();
    busy.Enter();
    if (m_voice != nullptr)
        m_voice->Start();
    busy.Leave();
    m_voiceStatus = kOnVoice;
    m_state = kPlaying;
    return 0;
}

NTSTATUS CSoundBuffer::Stop() {
    if (m_state == kStopped)
        return 0;
    EngineBusyCount& busy = m_engine->GetBusyCount();
    busy.Enter();
    if (m_voice != nullptr)
        m_voice->Stop();
    busy.Leave();
    m_voiceStatus = kIdle;
    m_state = kStopped;
    return 0;
}

void CSoundBuffer::StopTaken() {
    m_voiceStatus = kVoiceTaken;
    m_state = kStopped;
    if (m_voice != nullptr)
        m_voice->Stop();
}

NTSTATUS CSoundBuffer::Service() {
    if (m_voice != nullptr)
        m_voice->Service();
    return 0;
}

NTSTATUS CSoundBuffer::SetFrequency(ULONG frequency) {
    if (frequency == m_frequency)
        return 0;
    m_frequency = frequency;
    m_ratioDirty = 1;
    return 0;
}

NTSTATUS CSoundBuffer::SetParameterPair(const ULONG* pair) {
    if (pair == nullptr)
        return E_INVALIDARG;
    m_volumes[0] = pair[0];
    m_volumes[1] = pair[1];
    if (m_voice != nullptr && m_is3D == 0)
        return m_voice->SetParameterPair(pair);
    return 0;
}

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
    if (m_is3D != 0 || m_voiceVolume == nullptr)
        return 0;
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
    const ULONGLONG bytes =
        ULONGLONG{m_sourceFormat.Format.wBitsPerSample} / 8 * SourceChannels() * frames;
    *position = static_cast<ULONG>(bytes);
    return 0;
}

ULONG CSoundBuffer::Audibility() const {
    return (m_volumes[0] + m_volumes[1]) / 2 * m_gain16 + 1;
}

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
        volume->AddRef();
        control = volume;
    } else if (FAILED(voice->QueryInterface(IID_IDspNodeControl,
                                            reinterpret_cast<PVOID*>(&control)))) {
        return E_NOINTERFACE;
    }
    ReleaseVoiceInterfaces();
    m_voice = control;
    m_voiceVolume = volume;
    return 0;
}

void CSoundBuffer::ReleaseVoiceInterfaces() {
    // Cleared before release: a voice that goes with its last reference may call back here.
    IDspVolumeControl* volume = m_voiceVolume;
    IDspNodeControl* voice = m_voice;
    m_voiceVolume = nullptr;
    m_voice = nullptr;
    if (volume != nullptr)
        volume->Release();
    if (voice != nullptr)
        voice->Release();
}

void CSoundBuffer::ReleaseVoice() {
    if (m_voice == nullptr)
        return;
    m_voice->Stop();
    ReleaseVoiceInterfaces();
    m_engine->CountVoices(this, m_voicesAdded, 0);
    m_voicesAdded = 0;
    if (m_staging != nullptr)
        DspFree(m_staging);
    m_staging = nullptr;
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
    ReleaseVoice();
    std::memcpy(&m_sourceFormat.Format, format, sizeof(WAVEFORMATEX));
    m_frequency = format->nSamplesPerSec;
    // A source left without a voice is silent: the caller hears of it.
    return m_engine->AssignVoice(this, 0);
}
