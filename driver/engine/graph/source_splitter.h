// Splits one multichannel sound source between two voices: the front pair goes to a stereo
// voice on the stereo bus, so that the matrix upmix treats it like any stereo source, and the
// other channels to a multichannel voice on the main bus (or bus A). To the sound source the
// splitter is its voice; to the two voices it is their data source.
//
// The stereo bus runs before the main bus in every tick: ReadStereo (the stereo voice) reads all
// channels of the block from the source, ReadData (the multichannel voice) hands out the rest
// of the same block later in that tick.
#pragma once

#include "driver/engine/core/dsp_node_interfaces.h"
#include "driver/engine/core/dsp_unknown.h"
#include "driver/engine/graph/mix_voice.h"

class DspParameterBlock;

class CSourceSplitter : public CDspUnknown, public IDspBufferDataSource, public IDspVolumeControl {
public:
    CSourceSplitter(DspParameterBlock* parameters, IUnknown* outer);
    DSP_DELEGATING_UNKNOWN

    // bits 16 (integer work samples) or 32 (float work samples); rate 1 .. 192000 Hz, channels
    // (the engine's) 2 .. 8; registers the splitter as the source's voice. 1 on success, 0 for
    // a format it cannot split, without memory, or when the source refuses it.
    ULONG Init(IDspBufferDataSource* source, ULONG rate, ULONG channels, ULONG bits,
               ULONG speakerConfig);

    HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* out) override;

    // The data-source table. ReadData serves the multichannel voice: channels 0 and 1 cleared,
    // channels 2 and up from the block ReadStereo read (5 ms late while Mx2x decodes the front
    // pair). SetSink keeps the first two voices; a third gets DSPERR_BADFORMAT; null lets the
    // voice that came last go.
    NTSTATUS ReadData(PVOID channels, ULONG frames) override;
    NTSTATUS SetSink(IUnknown* sink) override;
    NTSTATUS ReadStereo(float* mono, float* left, float* right, ULONG frames) override;

    // The control table: passed on to both voices.
    NTSTATUS Start() override;
    NTSTATUS Stop() override;
    NTSTATUS Service() override { return 0; }
    NTSTATUS SetFrequency(ULONG) override { return E_NOTIMPL; }
    NTSTATUS SetParameterPair(const ULONG* pair) override;
    NTSTATUS GetPosition(PULONG) override { return E_NOTIMPL; }
    NTSTATUS SetPosition(ULONG) override { return E_NOTIMPL; }
    NTSTATUS ControlReserved10() override { return E_NOTIMPL; }
    NTSTATUS ControlReserved11() override { return E_NOTIMPL; }
    NTSTATUS IsSpaceAvailable(ULONG) override { return 1; }
    NTSTATUS SetChannelVolume(LONG channel, ULONG volume) override;

    IDspBufferDataSource* DataSource() { return this; }
    IDspVolumeControl* Control() { return this; }
    IDspVolumeControl* GetVoice(ULONG i) const { return i < 2 ? m_voices[i] : nullptr; }
    ULONG GetDelay() const { return m_delay; }
    ULONG GetBlock() const { return m_block; }
    ULONG GetChannels() const { return m_channels; }

protected:
    ~CSourceSplitter() override;

private:
    PUCHAR Area(ULONG channel) const;
    PUCHAR Block(ULONG channel) const { return Area(channel) + SIZE_T{m_delay} * m_bytesPerSample; }
    void Scale(PUCHAR samples, ULONG count, float factor, LONG fixed) const;
    template <typename Call>
    void ForEachVoice(Call call) const {
        for (IDspVolumeControl* voice : m_voices) {
            if (voice != nullptr)
                call(voice);
        }
    }

    DspParameterBlock* m_parameters;
    IDspBufferDataSource* m_source = nullptr;  // the source holds the splitter, not the other way
    IDspVolumeControl* m_voices[2] = {nullptr, nullptr};
    ULONG m_channels = 0;
    ULONG m_bytesPerSample = 0;
    ULONG m_delay = 0;
    ULONG m_code = 0;
    ULONG m_block = 0;
    PUCHAR m_areas =
        nullptr;            // per channel: delay frames of history, then one block; a spare block
    PVOID m_table[8] = {};  // the block of every work channel the source may write
};
