// An engine context without an engine object, for tests of nodes and effect stages: the rates,
// channel count and speaker code a graph would be built for, a parameter block and the events.
// It has no buses and no source list, so the voice management refuses everything.
#pragma once

#include "driver/engine/core/engine_context.h"
#include "driver/engine/core/parameter_block.h"

class CTestEngineContext final : public CEngineContext {
public:
    // The output rate is the internal rate; the vector flag is on, as in the engine.
    CTestEngineContext(ULONG internalRate, ULONG channels, ULONG speakerCode);
    ~CTestEngineContext();

    void SetRates(ULONG outputRate, ULONG internalRate) {
        m_outputRate = outputRate;
        m_internalRate = internalRate;
    }
    void SetChannelCount(ULONG channels) { m_channelCount = channels; }
    // The effective code and the parameter block's speaker word together.
    void SetSpeakerCode(ULONG code);

    void AddSoundSource(CSoundBuffer*) override {}
    void RemoveSoundSource(CSoundBuffer*) override {}
    HRESULT AssignVoice(CSoundBuffer*, ULONG) override { return E_NOTIMPL; }
    void CountVoices(CSoundBuffer*, ULONG, ULONG) override {}
    HRESULT AttachSource(IDspBufferDataSource*, WAVEFORMATEX*, ULONG, PULONG attached, ULONG,
                         ULONG) override;
    bool IsSourceFormatAccepted(const WAVEFORMATEX&, ULONG, ULONG) const override { return false; }
    ULONG IsVoiceDeferred() const override { return 0; }
    HRESULT AttachToMainBus(IDspNode*, ULONG) override { return E_NOTIMPL; }
    void RemoveDirectInput(CStereoInputNode*) override {}
    CDs3dListener* FindListener(ULONG) override { return nullptr; }
    CEnvironmentReverb* GetSendEnvironment() const override { return nullptr; }
    ULONG GetReverbMode() const override { return 0; }
    HRESULT AttachToReverbBus(IDspNode*, ULONG) override { return E_NOTIMPL; }
    ULONG IsGlobalReverbOn() const override { return 0; }
    CWdmDriverContext* GetDriverContext() override { return nullptr; }
    // The engine's own voice room, on this context.
    HRESULT CreateVoiceRoom(IVoiceRoom** out) override;
    ULONG AddRefEngine() override { return ++m_references; }
    ULONG ReleaseEngine() override { return --m_references; }

    // References sound sources and direct inputs hold on the context (0 once they are all gone).
    ULONG GetReferences() const { return m_references; }

private:
    ULONG m_references = 0;
};
