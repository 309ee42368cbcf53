// A render mixer on a test double of the main bus: the tests put planar blocks into the bus,
// run the mixer's Read or its chain, and look at the output buffers or the ring.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "driver/engine/core/parameter_block.h"
#include "driver/engine/graph/render_mixer.h"
#include "driver/engine/testing/engine_fixture.h"
#include "driver/engine/testing/enhance_standins.h"

// Test double of the main bus: Read6/Read8 hand out the block the test put in (silence until
// then), or fail with failWith. It holds its consumer, the mixer, as the real bus does.
class CTestMainBus : public CDspUnknown, public IDspMixBus {
public:
    CTestMainBus() : CDspUnknown(nullptr) {
        for (auto& channel : block)
            channel.assign(CRenderMixer::kBlock, 0.0f);
    }
    DSP_DELEGATING_UNKNOWN

    HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* out) override {
        if (IsEqualGUID(iid, IID_IDspNode) || IsEqualGUID(iid, IID_IDspMixBus)) {
            *out = static_cast<IDspMixBus*>(this);
            NonDelegatingAddRef();
            return S_OK;
        }
        return CDspUnknown::NonDelegatingQueryInterface(iid, out);
    }
    NTSTATUS ConnectOutput(IDspNodeControl* consumer) override {
        DspReplaceReference(m_consumer, consumer);
        return 0;
    }
    NTSTATUS Read6(float* const* buffers, ULONG frames) override {
        return Serve(buffers, 6, frames, reads6);
    }
    NTSTATUS Read8(float* const* buffers, ULONG frames) override {
        return Serve(buffers, 8, frames, reads8);
    }

    // Every frame of engine channel c at value[c].
    void Fill(const std::vector<float>& value) {
        for (ULONG c = 0; c < 8; ++c)
            std::fill(block[c].begin(), block[c].end(), c < value.size() ? value[c] : 0.0f);
    }

    std::vector<float> block[8];
    NTSTATUS failWith = 0;
    ULONG reads6 = 0;
    ULONG reads8 = 0;

protected:
    ~CTestMainBus() override { ConnectOutput(nullptr); }

private:
    NTSTATUS Serve(float* const* buffers, ULONG channels, ULONG frames, ULONG& reads) {
        ++reads;
        if (failWith != 0)
            return failWith;
        for (ULONG c = 0; c < channels; ++c)
            std::memcpy(buffers[c], block[c].data(), frames * sizeof(float));
        return 0;
    }
    IDspNodeControl* m_consumer = nullptr;
};

class RenderMixerFixture : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        ResetEnhanceStandInLog();
    }
    void TearDown() override {
        DropMixers();
        EngineFixture::TearDown();
    }

    DspParameterBlock* Words() const { return Impl()->GetParameterBlock(); }

    // A mixer for the layout code at the output rate, at the internal rate the engine derives,
    // with the engine's current channel map and the sample format given.
    CRenderMixer* MakeMixer(ULONG code, ULONG outputRate, ULONG sampleFormat = 0,
                            ULONG inputs = 8) {
        EXPECT_EQ(engine->SetOutputSampleFormat(sampleFormat), S_OK);
        EXPECT_EQ(engine->SetOutputFormat(code, outputRate), S_OK);
        auto* bus = new CTestMainBus;
        bus->NonDelegatingAddRef();
        auto* mixer = new CRenderMixer;
        const HRESULT result =
            mixer->Init(Impl(), bus, code, Impl()->GetInternalRate(), outputRate, inputs);
        EXPECT_EQ(result, S_OK) << "code " << code << " rate " << outputRate;
        if (FAILED(result))
            mixer->DestroyUnconnected();
        buses.push_back(bus);
        return SUCCEEDED(result) ? mixer : nullptr;
    }
    CTestMainBus* Bus() const { return buses.back(); }

    // Releasing a bus releases the mixer it holds.
    void DropMixers() {
        for (CTestMainBus* bus : buses)
            bus->NonDelegatingRelease();
        buses.clear();
    }

    // One block through Read into a ring that holds it exactly; the ring's bytes.
    std::vector<UCHAR> ReadBlock(CRenderMixer* mixer, ULONG frames) {
        std::vector<UCHAR> ring(frames * mixer->GetBytesPerFrame());
        ULONG offset = 0;
        EXPECT_EQ(mixer->Read(ring.data(), static_cast<ULONG>(ring.size()), &offset), 0);
        return ring;
    }

    std::vector<CTestMainBus*> buses;
};

// The signed sample values of a ring in a sample format (float samples scaled to 16-bit scale).
inline std::vector<double> DecodeRing(const std::vector<UCHAR>& ring, ULONG format) {
    std::vector<double> samples;
    const ULONG bytes = format == 0 ? 2 : format == 1 ? 3 : 4;
    for (size_t p = 0; p + bytes <= ring.size(); p += bytes) {
        uint32_t raw = 0;
        for (ULONG b = 0; b < bytes; ++b)
            raw |= static_cast<uint32_t>(ring[p + b]) << (8 * b);
        switch (format) {
            case 0:
                samples.push_back(static_cast<int16_t>(raw));
                break;
            case 1:
                samples.push_back(static_cast<int32_t>(raw << 8) >> 8);
                break;
            case 5: {
                float f;
                std::memcpy(&f, &raw, 4);
                samples.push_back(f * 32768.0);
                break;
            }
            default:
                samples.push_back(static_cast<int32_t>(raw));
                break;
        }
    }
    return samples;
}

// The 16-bit scale of one full-scale step of a format's integer samples.
inline double FormatScale(ULONG format) {
    switch (format) {
        case 0:
            return 1.0;
        case 1:
        case 3:
            return 256.0;
        case 2:
            return 65536.0;
        default:
            return 1.0;
    }
}
