// The base of every voice module: it turns the engine's blocks of any length into fixed hops,
// high-passes each input channel (a third-order filter around 100 Hz that removes rumble and
// DC before the modules estimate noise), and calls the module's Process once per completed hop.
// A block call returns the output of the previous hop, so a module's result reaches the caller
// one hop (16 ms) after its input.
//
// In two-band mode at 16 kHz the module runs on the 0-4 kHz band at 8 kHz: each input is
// anti-aliased and halved, the module's output is zero-stuffed, low-passed and doubled; the band
// above 4 kHz is dropped.
//
// CIirFilter is a direct-form I filter with circular histories and three built-in sets: the input
// high-pass at 16 or 8 kHz (kind 0) and the ninth-order half-band low-pass for 16 kHz (kind 1).
#pragma once

#include "platform/kernel/ntdef.h"

template <int Nb, int Na, unsigned ZeroTaps = 0u, typename Build = void>
class CIirLanes;

class CIirFilter {
public:
    // Kind 0: input high-pass (the 16 kHz set at 16000 Hz, else the 8 kHz set); kind 1: the
    // half-band low-pass; any other kind passes samples through.
    CIirFilter(LONG kind, ULONG rate);
    // A pass-through filter until coefficients are set.
    CIirFilter() = default;
    ~CIirFilter();
    CIirFilter(const CIirFilter&) = delete;
    CIirFilter& operator=(const CIirFilter&) = delete;

    // A side is used only with two or more coefficients; clears both histories.
    void SetCoefficients(const float* b, LONG nb, const float* a, LONG na);
    // Filters count samples into output, or in place when output is null.
    void Filter(float* input, LONG count, float* output = nullptr);
    // Runs up to four filters at once, filter c from inputs[c] into outputs[c] (in place when
    // that is null or the input): the filters' sums side by side in the lanes of one vector, each
    // lane computing what Filter computes, to the bit.
    static void FilterSideBySide(CIirFilter* const* filters, float* const* inputs,
                                 float* const* outputs, LONG filterCount, LONG count);
    // Filter one sample at a time through the circular histories, for any orders: the reference
    // of the lanes, and what they fall back on for orders they are not built for.
    void FilterPlain(float* input, LONG count, float* output);
    void Clear();

    BOOLEAN IsValid() const { return m_success != 0; }
    // Whether the filter has nb numerator and na denominator coefficients (the orders CIirLanes
    // is built for).
    BOOLEAN HasOrders(LONG nb, LONG na) const { return m_numCount == nb && m_denCount == na; }

private:
    template <int Nb, int Na, unsigned ZeroTaps, typename Build>
    friend class CIirLanes;
    template <int Nb, int Na>
    static void FilterLanes(CIirFilter* const* filters, float* const* inputs, float* const* outputs,
                            LONG filterCount, LONG count);

    float* m_den = nullptr;  // coefficients, then history
    LONG m_denCount = 0;
    float* m_num = nullptr;
    LONG m_numCount = 0;
    LONG m_numIndex = 0;
    LONG m_denIndex = 0;
    ULONG m_success = 1;
    ULONG m_initialised = 0;
};

// w[i] = 0.5 - 0.5 cos(2 pi (i + 1) / (N + 1)): no zero end points.
void MakeHannWindow(float* window, LONG n);
// Rising square-root Hann ramp of L samples, flat 1.0, falling ramp of L samples ending in 0;
// the two ramps are power-complementary, so analysis and synthesis with this window overlap-add
// to the input.
void MakeSqrtHannWindow(float* window, LONG ramp, LONG n);

class CVoiceTransforms;

class CFrameProcessor {
public:
    static constexpr LONG kMaxChannels = 3;

    CFrameProcessor(CVoiceTransforms* transforms, ULONG rate, LONG channels, float frameMs,
                    float hopMs, ULONG twoBand, float fullScale);
    virtual ~CFrameProcessor();
    CFrameProcessor(const CFrameProcessor&) = delete;
    CFrameProcessor& operator=(const CFrameProcessor&) = delete;

    // Block entry (outputs first, unused inputs null). Returns the number of hops completed.
    LONG ProcessBlock(LONG count, float* output, const float* input0, const float* input1,
                      const float* input2);
    // One hop of the module (band-rate hop samples per buffer); ends with the fill position 0.
    virtual void Process(float* output, float* input0, float* input1, float* input2) {
        m_fillPosition = 0;
    }

    BOOLEAN IsBuilt() const { return m_success != 0; }
    ULONG GetInputHighPass() const { return m_inputHighPass; }
    void SetInputHighPass(ULONG on) { m_inputHighPass = on; }
    ULONG GetPostFilter() const { return m_postFilter; }
    void SetPostFilter(ULONG on) { m_postFilter = on; }
    LONG HopLength() const { return m_hopPerBand; }
    LONG FrameLength() const { return m_frameLength; }
    LONG BinCount() const { return m_binCount; }
    ULONG BandRate() const { return m_bandRate; }
    ULONG BandCount() const { return m_bandCount; }

protected:
    CVoiceTransforms* m_transforms;
    LONG m_hop = 0;  // at the band rate
    LONG m_frameLength = 0;
    LONG m_binCount = 0;
    LONG m_fillPosition = 0;
    LONG m_blockPhase = 0;
    float* m_input[kMaxChannels] = {};
    float* m_output = nullptr;
    float m_fullScale = 32768.0f;
    ULONG m_rate = 0;
    LONG m_channels = 0;
    ULONG m_inputHighPass = 1;
    LONG m_fullHop = 0;
    LONG m_hopPerBand = 0;
    const float* m_blockInputs[kMaxChannels] = {};
    ULONG m_bandRate = 0;
    ULONG m_twoBand = 0;
    ULONG m_bandCount = 1;
    CIirFilter* m_highPass[kMaxChannels] = {};
    CIirFilter* m_antiAlias[kMaxChannels] = {};
    float* m_band[kMaxChannels] = {};
    CIirFilter* m_synthesis = nullptr;
    float* m_outputBand = nullptr;
    float* m_upsample = nullptr;
    LONG m_overlap = 0;
    // Set by a module that runs the input high-pass itself inside Process (on the inputs it is
    // given, with m_highPass, when m_inputHighPass is on), together with its own first filters.
    ULONG m_highPassInProcess = 0;
    // Set by a module whose block runs flush results below the smallest normal float to zero
    // (the caller's floating-point mode comes back after the block).
    ULONG m_flushDenormals = 0;
    ULONG m_postFilter = 1;
    ULONG m_allocated = 0;
    ULONG m_success = 0;
};
