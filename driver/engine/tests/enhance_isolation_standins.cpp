// Stand-ins for enhancement stages that exist, used only by the engine's own tests, which must
// isolate the engine from what the stages do to the audio; see enhance_standins.h. Every other
// program that links the engine object runs the real stages.
#include "driver/effects/enhance/graphic_eq.h"
#include "driver/engine/tests/enhance_standins.h"
#include "driver/engine/wdm_driver_context.h"

// Graphic equaliser.
void CGraphicEq::Init(float* const* buffers, LONG channels, CWdmDriverContext* engine) {
    m_channels = channels;
    m_engine = engine;
    m_parameters = engine != nullptr ? engine->GetParameterBlock() : nullptr;
    const ULONG rate = engine != nullptr ? engine->GetInternalRate() : 0;
    m_coefficientSet = rate == 96000 ? 2 : rate == 192000 ? 3 : 1;
    for (LONG c = 0; c < kMaxChannels; ++c)
        m_buffers[c] = buffers[c];
}

void CGraphicEq::ResetGainCache() {
    ++g_enhanceStandInLog.equaliserGainResets;
}

void CGraphicEq::Process(LONG frames) {
    ++g_enhanceStandInLog.equaliserProcessCalls;
}

