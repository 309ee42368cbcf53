/*
 * Sets up the state a CEngineContext carries for nodes under test and answers its calls without an
 * engine: sources are refused with E_NOTIMPL, while voice rooms are real ones built on this
 * context.
 */
#include "driver/engine/testing/test_engine_context.h"

#include "driver/engine/context/voice_room.h"

CTestEngineContext::CTestEngineContext(ULONG internalRate, ULONG channels, ULONG speakerCode) {
    // Allocated first, because SetSpeakerCode skips a missing block without an error.
    m_parameters = new DspParameterBlock;
    m_events.Create();
    m_vectorFlag = 1;
    SetRates(internalRate, internalRate);
    SetChannelCount(channels);
    SetSpeakerCode(speakerCode);
}

CTestEngineContext::~CTestEngineContext() {
    m_events.Free();
    delete m_parameters;
}

void CTestEngineContext::SetSpeakerCode(ULONG code) {
    // The member keeps the whole code, the block only its low byte.
    m_effectiveCode = code;
    if (m_parameters != nullptr)
        m_parameters->PutWord(DspParameterBlock::kSpeakerCode, code & 0xFF);
}

HRESULT CTestEngineContext::AttachSource(IDspBufferDataSource*, WAVEFORMATEX*, ULONG,
                                         PULONG attached, ULONG, ULONG) {
    if (attached != nullptr)
        *attached = 0;
    return E_NOTIMPL;
}

HRESULT CTestEngineContext::CreateVoiceRoom(IVoiceRoom** out) {
    return CVoiceRoom::Create(this, out);
}
