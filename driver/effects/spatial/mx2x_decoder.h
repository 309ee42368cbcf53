// The active matrix decoder of the upmix node: a two-channel matrix-encoded (or plain stereo)
// signal becomes up to seven channels (left, centre, right, two surrounds, two backs; LFE
// silent), each sound steered towards the direction the input's level differences point to.
// Stereo path: two inputs decoded to five or seven outputs, then delayed and band-limited.
// Four-channel path: a source's surround pair decoded into a side pair and an added back pair.
//
// A plain object: the owner allocates it with DspAlloc, constructs it in place, calls Init, and
// at the end calls Destroy and frees it with DspFree. Runs in the engine's render context only.
#pragma once

#include "driver/effects/spatial/mx2x_core.h"
#include "platform/kernel/ntdef.h"

class CAllpassCrossover;
class CEngineContext;
class DspParameterBlock;

// Selects a decoder variant: alternate matrix, surround shelf, right-surround inversion,
// automatic input balance.
struct Mx2xVariant {
    ULONG words[4];
};

class CMx2xDecoder {
public:
    static constexpr ULONG kMaxFrames = 128;
    static constexpr ULONG kMaxDelay = 960;
    static constexpr ULONG kDelayLineLength = kMaxDelay + kMaxFrames;
    static constexpr double kInputScale = 1.0 / 32768.0;
    static constexpr double kOutputScale = 32768.0;
    static constexpr double kBoostedOutputScale = 46286.0;

    explicit CMx2xDecoder(CEngineContext* context);

    // layout: 6 with the four-channel path, 7 for a six-channel engine, 9 for eight. 1 on
    // success, 0 when an allocation failed (the owner then destroys and frees the decoder).
    ULONG Init(ULONG layout, ULONG fourChannel, ULONG rate);
    ULONG SetEnable(ULONG enable);
    ULONG SetMode(ULONG mode);
    ULONG SetImageShift(ULONG shift);
    ULONG SetCentreSpread(ULONG spread);
    ULONG SetWrap(ULONG wrap);
    ULONG SetVariant(const Mx2xVariant& variant);
    // input: left, right (engine floats, full scale 32768); output: eight channels in engine
    // order (0 L, 1 R, 2 LS, 3 RS, 4 C, 5 LFE, 6 LB, 7 RB; 6 and 7 may be null on a six-channel
    // engine). frames at most 128 and a multiple of 8, else nothing is done and 0 answered.
    ULONG Process(const float* const* input, float* const* output, ULONG frames, ULONG fourChannel);
    void Destroy();

    ULONG GetMode() const { return m_mode; }
    ULONG GetImageShift() const { return m_imageShift; }
    ULONG GetCentreSpread() const { return m_centreSpread; }
    ULONG GetWrap() const { return m_wrap; }
    ULONG GetEnable() const { return m_enable; }
    ULONG GetLayout() const { return m_layout; }
    ULONG GetCrossoverCount() const;
    const Mx2xVariant& GetVariant() const { return m_variant; }

private:
    void ClearBuffers();
    void RunCore(ULONG frames);
    void WriteStereoOutputs(float* const* output, ULONG frames, double scale);
    void DelayInto(ULONG line, const double* source, float* destination, ULONG frames, ULONG delay,
                   double scale);

    CEngineContext* m_context;
    DspParameterBlock* m_parameters;
    CAllpassCrossover* m_crossovers[4];
    float* m_scratch;
    LONG m_command = 0;
    Mx2xCoreParams m_coreParams = {};
    LONG m_coreResult = 0;
    ULONG m_rate = 0;
    ULONG m_fourChannel = 0;
    ULONG m_enable = 0;
    double m_work[8][kMaxFrames] = {};
    double* m_channels[8] = {};
    USHORT m_strides[8] = {};
    USHORT m_offsets[8] = {};
    double m_delayLines[4][kDelayLineLength] = {};
    CMx2xCore m_core;
    ULONG m_layout = 7;
    ULONG m_imageShift = 7;
    ULONG m_mode = 3;
    ULONG m_wrap = 0;
    Mx2xVariant m_variant = {};
    ULONG m_rateCode = 2;
    ULONG m_centreSpread = 3;
    double m_outputGain = 1.0;
};
