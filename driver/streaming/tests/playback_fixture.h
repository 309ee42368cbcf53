// A machine for the playback tests: the simulated headset on the bus with the real adapter and
// USB render stream (stream_fixture.h), a device model double whose one endpoint is that stream,
// and the real wave miniport on it with its engine, engine host and render link.
//
// CTestDoubleWavePort stands in for the port-class wave-cyclic port, and CTestDoubleAudioClient
// for an application streaming through it: on every service the client writes its programme
// into the pin stream's cyclic buffer ahead of the position the stream reports, as the port does
// for an application, and writes silence once the programme has ended.
#pragma once

#include <vector>

#include "driver/streaming/kernel_lib_wave_cyclic.h"
#include "driver/streaming/miniport_wave_stream_dsp.h"
#include "driver/streaming/tests/stream_fixture.h"
#include "driver/streaming/tests/wave_miniport_fixture.h"

namespace playtest {

class CTestDoubleWavePort : public stest::CTestDoublePortWaveCyclic {
public:
    void Notify(PSERVICEGROUP Group) override {
        ++notifies;
        if (Group)
            Group->RequestService();
    }
    ULONG notifies = 0;
};

class CTestDoubleAudioClient : public IServiceSink, public CUnknown {
public:
    CTestDoubleAudioClient(PMINIPORTWAVECYCLICSTREAM Stream, PDMACHANNEL Dma,
                           std::vector<UCHAR> Programme);
    ~CTestDoubleAudioClient() override;
    DECLARE_STD_UNKNOWN()
    void RequestService() override { Service(); }

    void Service();
    // Positions start again at the stream's offset (the port does this on leaving STOP).
    void Restart();
    // Bytes of the programme handed to the stream so far.
    size_t Written() const { return written_; }

private:
    PMINIPORTWAVECYCLICSTREAM stream_;
    PDMACHANNEL dma_;
    std::vector<UCHAR> programme_;
    ULONG lastOffset_ = 0;
    ULONGLONG device_ = 0;  // bytes the stream has consumed
    ULONGLONG moved_ = 0;   // bytes written into its buffer
    size_t written_ = 0;
    KSPIN_LOCK lock_;
};

// A data format of the size the audio stack sends: 82 bytes for a plain wave format, 104 for an
// extensible one.
std::vector<UCHAR> DataFormat(const WAVEFORMATEXTENSIBLE& Format);

class PlaybackTest : public stest::StreamTest {
protected:
    struct App {
        PMINIPORTWAVECYCLICSTREAM stream = nullptr;
        PDMACHANNEL dma = nullptr;
        PSERVICEGROUP group = nullptr;
        CTestDoubleAudioClient* client = nullptr;
    };

    void TearDown() override;
    // Takes the miniport, the model and the headset away again, so a test can build anew.
    void Reset();

    // The headset, the model and the miniport; the miniport's Init status.
    NTSTATUS Build(const std::vector<WAVEFORMATEXTENSIBLE>& endpointFormats = {
                       stest::PcmFormat(2, 48000, 16), stest::PcmFormat(2, 44100, 16)});
    // NewStream on pin 0 with the format; the status.
    NTSTATUS Open(App* app, const WAVEFORMATEXTENSIBLE& format, std::vector<UCHAR> programme);
    // Pause (with the buffer filled), then run.
    NTSTATUS Run(App* app);
    void Close(App* app);
    // Switches the engine's effects that are on by default off (environment, bass management),
    // as the effect items do, under the engine lock.
    void EffectsOff();

    CKernelLibWaveCyclic* miniport_ = nullptr;
    PUNKNOWN miniportUnknown_ = nullptr;
    wtest::CTestDoubleDeviceModel* model_ = nullptr;
    CTestDoubleWavePort* port_ = nullptr;
};

// Interleaved 16-bit PCM from samples.
std::vector<UCHAR> Pcm16(const std::vector<SHORT>& samples);
std::vector<SHORT> Samples16(const std::vector<UCHAR>& bytes);

}  // namespace playtest
