// The last node of the render graph: pulls the main bus, brings the block to the output rate,
// format and channel order and writes interleaved frames into the render link's ring. The
// output chain's effect stages are added to Process as their stages arrive; this mixer runs
// the plain path (bus read, LFE silence, rate conversion, high-rate merge, ring writing).
#pragma once

#include "driver/engine/dsp_node.h"
#include "driver/engine/dsp_unknown.h"

class CConnectionModule;
class CMixBus;
class CWdmDriverContext;
class DspParameterBlock;

class CRenderMixer : public CDspUnknown, public IDspNode, public IDspNodeControl {
public:
    static constexpr ULONG kBlock = 128;
    static constexpr ULONG kHistory = 36;
    static constexpr ULONG kOutputCapacity = 512;

    CRenderMixer();
    DSP_DELEGATING_UNKNOWN

    // Connects itself as the main bus's consumer. E_OUTOFMEMORY; STATUS_NOT_IMPLEMENTED for an
    // output rate whose converter this mixer does not have.
    HRESULT Init(CWdmDriverContext* engine, CMixBus* mainBus, ULONG code, ULONG internalRate, ULONG outputRate,
                 ULONG inputChannels);
    // Frees a mixer whose Init failed before any bus held it.
    void DestroyUnconnected();
    // The high-rate bus merged into the first two output channels after rate conversion.
    HRESULT ConnectHighRateBus(CMixBus* highRateBus);

    HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* out) override;

    // IDspNode.
    NTSTATUS ConnectOutput(IDspNodeControl* consumer) override;
    NTSTATUS Read(PUCHAR ring, ULONG ringSize, PULONG writeOffset) override;

    // IDspNodeControl: forwarded to the consumer (the host's render output node).
    NTSTATUS Start() override;
    NTSTATUS Stop() override;
    NTSTATUS Service() override;
    NTSTATUS GetPosition(PULONG position) override;
    NTSTATUS SetPosition(ULONG position) override;
    NTSTATUS IsSpaceAvailable(ULONG frames) override;

    void SetChannelMap(const ULONG* map);
    HRESULT GetPeakMeters(USHORT* meters, ULONG count) const;
    void SetMixerOption(ULONG option) { m_mixerOption = option; }

    // Output conversion and ring writing.
    void Interpolate2x();
    void WriteFrames(ULONG first, ULONG count, PUCHAR destination) const;

    ULONG GetOutputChannels() const { return m_outputChannels; }
    ULONG GetSpeakerCode() const { return m_code; }
    ULONG GetBytesPerFrame() const { return m_outputChannels * BytesPerSample(); }
    const ULONG* GetOutputMap() const { return m_outputMap; }
    float* WorkingChannel(ULONG c) { return m_working[c]; }
    float* OutputBuffer(ULONG c) { return m_output[c]; }

protected:
    ~CRenderMixer() override;

private:
    enum Conversion : ULONG { kCopy, kTwice };
    ULONG BytesPerSample() const { return m_sampleFormat == 0 ? 2 : m_sampleFormat == 1 ? 3 : 4; }
    ULONG ConvertRate();
    void WriteBlock(PUCHAR ring, ULONG ringSize, PULONG writeOffset, ULONG frames);

    CWdmDriverContext* m_engine = nullptr;
    DspParameterBlock* m_parameters = nullptr;
    IDspMixBus* m_source = nullptr;  // the main bus; it holds this mixer, not the other way
    IDspNodeControl* m_consumer = nullptr;
    CConnectionModule* m_highRateMerge = nullptr;
    ULONG m_code = 0;
    ULONG m_outputChannels = 0;
    ULONG m_inputChannels = 0;
    ULONG m_bassLayout = 0;
    ULONG m_hasLfe = 0;
    ULONG m_internalRate = 0;
    ULONG m_outputRate = 0;
    ULONG m_sampleFormat = 0;
    ULONG m_conversion = kCopy;
    ULONG m_mixerOption = 1;
    ULONG m_3dOn = 0;
    float* m_workBlock = nullptr;
    float* m_working[8] = {};
    float* m_output[8] = {};
    float* m_inputScratch[2] = {};
    float* m_dry[8] = {};
    ULONG m_channelMap[8] = {0, 1, 4, 5, 2, 3, 6, 7};
    ULONG m_outputMap[8] = {0, 1, 4, 5, 2, 3, 6, 7};
};
