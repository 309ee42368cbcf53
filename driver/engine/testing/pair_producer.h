// A producer of one rate for a mixing bus's rate groups: adds its signal into every pair it is
// handed (or writes it into a pair nothing has filled yet). The signal is a constant, or noise:
// each pair of a block then gets its own stretch of a fixed noise table, shifted every call, on
// top of the constant.
#pragma once

#include <initializer_list>
#include <random>
#include <vector>

#include "driver/engine/core/dsp_node_interfaces.h"
#include "driver/engine/core/dsp_unknown.h"

class CTestPairProducer : public CDspUnknown, public IDspNode {
public:
    explicit CTestPairProducer(float value) : CDspUnknown(nullptr), m_value(value) {}
    DSP_DELEGATING_UNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* out) override {
        if (IsEqualGUID(iid, IID_IDspNode)) {
            *out = static_cast<IDspNode*>(this);
            NonDelegatingAddRef();
            return S_OK;
        }
        return CDspUnknown::NonDelegatingQueryInterface(iid, out);
    }
    NTSTATUS ConnectOutput(IDspNodeControl* consumer) override {
        DspReplaceReference(m_consumer, consumer);
        return 0;
    }
    NTSTATUS Process1(const DspBufferTriple& a, ULONG frames, LONG) override {
        return Fill({&a}, frames);
    }
    NTSTATUS Process2(const DspBufferTriple& a, const DspBufferTriple& b, ULONG frames,
                      LONG) override {
        return Fill({&a, &b}, frames);
    }
    NTSTATUS Process3(const DspBufferTriple& a, const DspBufferTriple& b, const DspBufferTriple& c,
                      ULONG frames, LONG) override {
        return Fill({&a, &b, &c}, frames);
    }
    NTSTATUS Process4(const DspBufferTriple& a, const DspBufferTriple& b, const DspBufferTriple& c,
                      const DspBufferTriple& d, ULONG frames, LONG) override {
        return Fill({&a, &b, &c, &d}, frames);
    }
    void Start() { m_consumer->Start(); }
    void Stop() { m_consumer->Stop(); }
    void Disconnect() { ConnectOutput(nullptr); }
    // Noise of the given peak from now on (uniform, reproducible from the seed).
    void UseNoise(float peak, unsigned seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> value(-peak, peak);
        m_noise.resize(kNoiseLength);
        for (float& x : m_noise)
            x = value(rng);
    }
    ULONG calls = 0;
    ULONGLONG framesAsked = 0;
    float m_value;

protected:
    ~CTestPairProducer() override { Disconnect(); }

private:
    static constexpr size_t kNoiseLength = 8192;
    static constexpr size_t kMaxFrames = 1024;

    NTSTATUS Fill(std::initializer_list<const DspBufferTriple*> pairs, ULONG frames) {
        ++calls;
        framesAsked += frames;
        for (const DspBufferTriple* t : pairs) {
            const bool add = *t->filled != 0;
            float* channels[2] = {t->left, t->right};
            for (float* y : channels) {
                const float* noise = Noise(frames);
                for (ULONG i = 0; i < frames; ++i) {
                    const float x = noise != nullptr ? m_value + noise[i] : m_value;
                    y[i] = add ? y[i] + x : x;
                }
            }
            *t->filled = 1;
        }
        return 0;
    }
    // The next stretch of the noise table, or none without noise (or for a longer block).
    const float* Noise(ULONG frames) {
        if (m_noise.empty() || frames > kMaxFrames)
            return nullptr;
        const float* x = m_noise.data() + m_offset;
        m_offset = (m_offset + 97) % (kNoiseLength - kMaxFrames);
        return x;
    }
    std::vector<float> m_noise;
    size_t m_offset = 0;
    IDspNodeControl* m_consumer = nullptr;
};
