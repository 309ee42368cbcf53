// Test doubles of the upmix node's neighbours: the source bus (a node that fills the pairs it
// is asked for from a generator) and the consumer (a connection module that counts services).
#pragma once

#include <functional>

#include "driver/engine/core/dsp_node_interfaces.h"
#include "driver/engine/core/dsp_unknown.h"

namespace spatial_test {

// The source bus double: holds its consumer with a reference, as a bus does.
class CSourceBusDouble : public CDspUnknown, public IDspNode {
public:
    CSourceBusDouble() : CDspUnknown(nullptr) {}
    DSP_DELEGATING_UNKNOWN

    HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* out) override {
        if (out != nullptr && IsEqualGUID(iid, IID_IDspNode)) {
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
        ++pulls;
        Fill(0, a, frames);
        frame += frames;
        return 0;
    }

    NTSTATUS Process4(const DspBufferTriple& a, const DspBufferTriple& b, const DspBufferTriple& c,
                      const DspBufferTriple& d, ULONG frames, LONG) override {
        Fill(0, a, frames);
        Fill(1, b, frames);
        Fill(2, c, frames);
        Fill(3, d, frames);
        ++pulls;
        frame += frames;
        return 0;
    }

    IDspNodeControl* Consumer() const { return m_consumer; }

    // generate(pair, frame, left, right) for pairs in order front, centre/LFE, surround, back;
    // pairs whose bit is clear in pairMask are left untouched and unflagged.
    std::function<void(ULONG, size_t, float&, float&)> generate;
    ULONG pairMask = 0xF;
    ULONG pulls = 0;
    size_t frame = 0;

protected:
    ~CSourceBusDouble() override {
        if (m_consumer != nullptr)
            m_consumer->Release();
    }

private:
    void Fill(ULONG pair, const DspBufferTriple& t, ULONG frames) {
        if ((pairMask & (1u << pair)) == 0 || !generate)
            return;
        for (ULONG n = 0; n < frames; ++n)
            generate(pair, frame + n, t.left[n], t.right[n]);
        *t.filled = 1;
    }

    IDspNodeControl* m_consumer = nullptr;
};

// An object that is not a node.
class CNotANodeDouble : public CDspUnknown {
public:
    CNotANodeDouble() : CDspUnknown(nullptr) {}
};

// The consumer double (the main bus's connection module): counts services and starts.
class CConsumerDouble : public CDspUnknown, public IDspNodeControl {
public:
    CConsumerDouble() : CDspUnknown(nullptr) {}
    DSP_DELEGATING_UNKNOWN

    HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* out) override {
        if (out != nullptr && IsEqualGUID(iid, IID_IDspNodeControl)) {
            *out = static_cast<IDspNodeControl*>(this);
            NonDelegatingAddRef();
            return S_OK;
        }
        return CDspUnknown::NonDelegatingQueryInterface(iid, out);
    }

    NTSTATUS Start() override {
        ++starts;
        return startAnswer;
    }
    NTSTATUS Stop() override {
        ++stops;
        return stopAnswer;
    }
    NTSTATUS Service() override {
        ++services;
        return 0;
    }

    ULONG starts = 0, stops = 0, services = 0;
    NTSTATUS startAnswer = 0, stopAnswer = 0;
};

}  // namespace spatial_test
