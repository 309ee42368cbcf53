// The ten-band graphic equaliser of the output chain: processes bound channel buffers in place
// with the band gains of the parameter block and writes the level meters. Allocated by its user
// in an engine block and freed with DspFree.
#pragma once

#include "platform/kernel/ntdef.h"

class CWdmDriverContext;
class DspParameterBlock;

class CGraphicEq {
public:
    static constexpr LONG kMaxChannels = 8;

    // Binds the eight channel buffers; channels is the count to process. Chooses the coefficient
    // set by the engine's processing rate and marks every channel for recomputation.
    void Init(float* const* buffers, LONG channels, CWdmDriverContext* engine);
    // Every cached band gain and meter back to -96 dB.
    void ResetGainCache();
    void Process(LONG frames);

private:
    float* m_buffers[kMaxChannels] = {};
    LONG m_channels = 0;
    CWdmDriverContext* m_engine = nullptr;
    DspParameterBlock* m_parameters = nullptr;
    LONG m_coefficientSet = 1;
};
