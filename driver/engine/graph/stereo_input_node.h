// A plain stereo stream brought straight to the render mixer, without a sound source or a
// mixing bus. In float mode (the engine's stereo input, 16-bit at 44.1 or 48 kHz) the mixer
// pulls it at the internal rate and it adds its samples into the mixer's working pairs; in
// integer mode (the output-rate input) the mixer pulls it after writing a block and it writes
// the stream's samples, scaled by its channel gains and the output channel levels, in the
// output's integer form (16-bit data as SHORT, 24- and 32-bit data as LONG in the 32-bit
// scale) into the two buffers it is handed, for the mixer to add into the ring.
#pragma once

#include "driver/engine/core/dsp_node_interfaces.h"
#include "driver/engine/core/dsp_unknown.h"
#include "driver/engine/core/engine_host_interface.h"

class CEngineContext;
class DspParameterBlock;

class CStereoInputNode : public CDspUnknown, public IDspNode, public IDspVolumeControl {
public:
    CStereoInputNode();
    DSP_DELEGATING_UNKNOWN

    // Keeps the stream and sizes one block of its rate; hands out the node's IDspNode through
    // result (no reference) and registers the node with the stream (SetSink), whose result it
    // returns. From here the node holds a reference on the engine, and when it goes it takes
    // itself out of the engine's direct inputs (and so out of the render mixer). E_INVALIDARG for
    // anything but a stereo format of 16 bits (float mode) or 16, 24 or 32 bits (integer mode) up
    // to 192 kHz; E_OUTOFMEMORY.
    NTSTATUS Init(IDspNode** result, IVoiceDataSource* source, CEngineContext* engine,
                  ULONG floatMode, const WAVEFORMATEX* format);

    HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* out) override;

    // IDspNode: the first consumer given is kept (no reference) and forgotten on null. Each
    // Process call reads frames of the stream (at most one block).
    NTSTATUS ConnectOutput(IDspNodeControl* consumer) override;
    NTSTATUS Process1(const DspBufferTriple& a, ULONG frames, LONG mode) override;
    // Float mode only: the stream into the front pair and copies of it into the surrounds, the
    // centre and the back pair, as the mixer lays its pairs out (front, surround, centre/LFE,
    // back).
    NTSTATUS Process2(const DspBufferTriple& a, const DspBufferTriple& b, ULONG frames,
                      LONG mode) override;
    NTSTATUS Process3(const DspBufferTriple& a, const DspBufferTriple& b, const DspBufferTriple& c,
                      ULONG frames, LONG mode) override;
    NTSTATUS Process4(const DspBufferTriple& a, const DspBufferTriple& b, const DspBufferTriple& c,
                      const DspBufferTriple& d, ULONG frames, LONG mode) override;

    // The control table.
    NTSTATUS Start() override { return 0; }
    NTSTATUS Stop() override { return 0; }
    NTSTATUS Service() override { return E_NOTIMPL; }
    NTSTATUS SetFrequency(ULONG) override { return E_NOTIMPL; }
    NTSTATUS SetParameterPair(const ULONG*) override { return E_NOTIMPL; }
    NTSTATUS GetPosition(PULONG) override { return E_NOTIMPL; }
    NTSTATUS SetPosition(ULONG) override { return E_NOTIMPL; }
    NTSTATUS ControlReserved10() override { return E_NOTIMPL; }
    NTSTATUS ControlReserved11() override { return E_NOTIMPL; }
    NTSTATUS IsSpaceAvailable(ULONG) override { return 0; }
    // Channel 0 or 1: that channel's gain becomes volume / 65535.
    NTSTATUS SetChannelVolume(LONG channel, ULONG volume) override;

    IDspNode* Node() { return this; }
    IDspVolumeControl* Control() { return this; }
    IDspNodeControl* GetConsumer() const { return m_consumer; }
    ULONG IsFloatMode() const { return m_floatMode; }
    ULONG GetBlock() const { return m_block; }
    double GetGain(ULONG channel) const { return channel < 2 ? m_gains[channel] : 0.0; }

protected:
    ~CStereoInputNode() override;

private:
    // Reads frames (at most one block) into the buffer; the frames read.
    ULONG Pull(ULONG frames);
    // The float-mode pairs: front, then the copies.
    NTSTATUS MixFloat(const DspBufferTriple* const* pairs, ULONG count, ULONG frames);
    void WriteIntegers(const DspBufferTriple& a, ULONG frames);

    IDspNodeControl* m_consumer = nullptr;
    CEngineContext* m_engine = nullptr;
    DspParameterBlock* m_parameters = nullptr;
    IVoiceDataSource* m_source = nullptr;  // the stream holds the node, not the other way
    PUCHAR m_buffer = nullptr;
    ULONG m_block = 0;
    ULONG m_bits = 0;
    ULONG m_bytesPerFrame = 0;
    ULONG m_floatMode = 0;
    double m_gains[2] = {1.0, 1.0};
};
