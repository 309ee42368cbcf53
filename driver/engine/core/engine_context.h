// What the nodes of a render graph and the effect stages in them see of the engine that built
// them: the parameter block, the events and busy count, the rates, channel count, speaker code
// and channel map the graph was built for, and the voice management the sound sources call.
// The engine object is the one implementation; tests give a node a context of their own.
//
// The state is read on the render path, so it sits here as plain fields that the engine writes
// while the graph is held off the tick; the operations that change the engine's lists go through
// the engine and run under its control path.
#pragma once

#include "driver/engine/core/engine_event_set.h"
#include "platform/kernel/ntdef.h"

class CDs3dListener;
class CEnvironmentReverb;
class CSoundBuffer;
class CStereoInputNode;
class CWdmDriverContext;
class FilterCoefficientSet;
class DspParameterBlock;
struct IDspBufferDataSource;
struct IDspNode;
struct IVoiceRoom;

class CEngineContext {
public:
    CEngineContext(const CEngineContext&) = delete;
    CEngineContext& operator=(const CEngineContext&) = delete;

    DspParameterBlock* GetParameterBlock() const { return m_parameters; }
    EngineEventSet& GetEvents() { return m_events; }
    EngineBusyCount& GetBusyCount() { return m_busy; }
    ULONG GetOutputRate() const { return m_outputRate; }
    ULONG GetInternalRate() const { return m_internalRate; }
    // 6 or 8: the channels every bus and the render mixer's input carry.
    ULONG GetChannelCount() const { return m_channelCount; }
    ULONG GetEffectiveSpeakerConfig() const { return m_effectiveCode; }
    // Eight entries: the engine channel each device channel plays.
    const ULONG* GetChannelMap() const { return m_channelMap; }
    ULONG GetMixerOption() const { return m_mixerOption; }
    // Non-zero when voices mix floats (always, in this engine).
    ULONG GetVectorFlag() const { return m_vectorFlag; }
    ULONG GetVoiceOption() const { return m_voiceOption; }
    ULONG GetMaxSourceFrequency() const { return m_maxSourceFrequency; }
    ULONG GetVoiceManagementMode() const { return m_voiceManagementMode; }
    // The records of the filter-coefficient file, read when the engine was created; null when
    // the engine runs without them.
    const FilterCoefficientSet* GetCoefficientSet() const { return m_coefficients; }

    // Voice management: the engine's source list, voices and their routing onto the buses.
    virtual void AddSoundSource(CSoundBuffer* source) = 0;
    virtual void RemoveSoundSource(CSoundBuffer* source) = 0;
    // Gives source a voice (atPlay 1 when Play asks for it), taking one from another source
    // when the voice-management mode allows it.
    virtual HRESULT AssignVoice(CSoundBuffer* source, ULONG atPlay) = 0;
    // Adds (add 1) or removes (add 0) count voices of source in the voice tables and counts.
    virtual void CountVoices(CSoundBuffer* source, ULONG count, ULONG add) = 0;
    // Attaches a source's data source to the bus its format and kind call for; format is the
    // source's work format, rewritten to the mixing format when attached.
    virtual HRESULT AttachSource(IDspBufferDataSource* source, WAVEFORMATEX* format, ULONG is3D,
                                 PULONG attached, ULONG multichannel, ULONG stereoKind) = 0;
    virtual bool IsSourceFormatAccepted(const WAVEFORMATEX& format, ULONG is3D,
                                        ULONG kind) const = 0;
    virtual ULONG IsVoiceDeferred() const = 0;
    // Connects a node into the main bus's group of rate (run in its second plain pass);
    // E_NOTIMPL while there is no main bus.
    virtual HRESULT AttachToMainBus(IDspNode* node, ULONG rate) = 0;
    // A direct input of the render mixer that goes takes itself out of the engine and the render
    // mixer; a node the engine does not hold is ignored.
    virtual void RemoveDirectInput(CStereoInputNode* node) = 0;
    // The 3D listener of id, or null; looked up on every use, so a listener that goes leaves no
    // source holding it.
    virtual CDs3dListener* FindListener(ULONG id) = 0;
    // The environment reverb while the graph has a reverb chain to send to, else null; the
    // reverb mode (0 without one).
    virtual CEnvironmentReverb* GetSendEnvironment() const = 0;
    virtual ULONG GetReverbMode() const = 0;
    // Connects a send voice into the reverb bus's group of rate; E_NOTIMPL without the bus.
    virtual HRESULT AttachToReverbBus(IDspNode* node, ULONG rate) = 0;
    // Non-zero while the global reverb of the 2D sources is on.
    virtual ULONG IsGlobalReverbOn() const = 0;
    // The engine object behind the context (null for a context without one): the property
    // requests of 3D sources reach its listeners, speaker configuration and reverb modes.
    virtual CWdmDriverContext* GetDriverContext() = 0;
    // A private room (environment reverb) for a microphone voice effect. 0, or E_OUTOFMEMORY
    // with nothing made.
    virtual HRESULT CreateVoiceRoom(IVoiceRoom** out) = 0;
    // A sound source or direct input keeps its engine alive for as long as it lives.
    virtual ULONG AddRefEngine() = 0;
    virtual ULONG ReleaseEngine() = 0;

protected:
    CEngineContext() = default;
    ~CEngineContext() = default;

    DspParameterBlock* m_parameters = nullptr;
    EngineEventSet m_events;
    EngineBusyCount m_busy;
    ULONG m_outputRate = 0;
    ULONG m_internalRate = 0;
    ULONG m_channelCount = 8;
    ULONG m_effectiveCode = 0;
    ULONG m_channelMap[8] = {0, 1, 4, 5, 2, 3, 6, 7};
    ULONG m_mixerOption = 1;
    ULONG m_vectorFlag = 0;
    ULONG m_voiceOption = 1;
    ULONG m_maxSourceFrequency = 0;
    ULONG m_voiceManagementMode = 1;
    FilterCoefficientSet* m_coefficients = nullptr;
};
