// Test doubles around the mixing buses: the data source a voice pulls (a sound buffer's data
// source reduced to a signal generator per work channel, keeping the voice that registers as a
// sound buffer does) and the consumer at the end of a bus.
#pragma once

#include <functional>
#include <vector>

#include "driver/engine/core/dsp_unknown.h"
#include "driver/engine/graph/mix_voice.h"

class CTestBufferDataSource : public CDspUnknown, public IDspBufferDataSource {
public:
    explicit CTestBufferDataSource(ULONG channels) : CDspUnknown(nullptr), m_channels(channels) {
        constant.assign(channels, 0.0f);
    }
    DSP_DELEGATING_UNKNOWN

    // The one-channel source writes the block itself, a wider one a table of channel blocks.
    NTSTATUS ReadData(PVOID destination, ULONG frames) override {
        ++reads;
        if (m_channels == 1) {
            Fill(0, static_cast<float*>(destination), frames);
        } else {
            float* const* table = static_cast<float* const*>(destination);
            for (ULONG c = 0; c < m_channels; ++c)
                Fill(c, table[c], frames);
        }
        position += frames;
        return 0;
    }
    NTSTATUS ReadStereo(float* mono, float* left, float* right, ULONG frames) override {
        ++reads;
        ++stereoReads;
        Fill(0, left, frames);
        Fill(1, right, frames);
        for (ULONG i = 0; i < frames; ++i)
            mono[i] = (left[i] + right[i]) * 0.5f;
        position += frames;
        return 0;
    }
    NTSTATUS SetSink(IUnknown* sink) override {
        if (sink != nullptr && refuseSinkWith != 0)
            return refuseSinkWith;
        DspReplaceReference(m_sink, sink);
        return 0;
    }

    IUnknown* Sink() const { return m_sink; }

    // Sample of channel c at source frame n (the frames read so far count from 0).
    std::function<float(ULONG c, ULONGLONG n)> signal;
    std::vector<float> constant;
    NTSTATUS refuseSinkWith = 0;
    bool writesShorts = false;  // 16-bit integer work samples instead of floats
    ULONG reads = 0;
    ULONG stereoReads = 0;
    ULONGLONG position = 0;

protected:
    ~CTestBufferDataSource() override { SetSink(nullptr); }

private:
    void Fill(ULONG c, float* out, ULONG frames) const {
        for (ULONG i = 0; i < frames; ++i) {
            const float x = signal ? signal(c, position + i) : constant[c];
            if (writesShorts)
                reinterpret_cast<SHORT*>(out)[i] = static_cast<SHORT>(x);
            else
                out[i] = x;
        }
    }
    ULONG m_channels;
    IUnknown* m_sink = nullptr;
};

// The consumer at the end of a bus: position and space as the test sets them.
class CTestBusConsumer : public CDspUnknown, public IDspNodeControl {
public:
    CTestBusConsumer() : CDspUnknown(nullptr) {}
    DSP_DELEGATING_UNKNOWN
    NTSTATUS Start() override { return 0; }
    NTSTATUS Stop() override { return 0; }
    NTSTATUS Service() override {
        ++services;
        return 0;
    }
    NTSTATUS GetPosition(PULONG p) override {
        *p = position;
        return 0;
    }
    NTSTATUS IsSpaceAvailable(ULONG) override { return space; }
    ULONG position = 0;
    NTSTATUS space = 1;
    ULONG services = 0;
};
