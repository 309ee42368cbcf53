// A machine for the recording tests: a simulated recording headset on the bus with the real
// adapter and USB capture stream (stream_fixture.h), a device model double whose one endpoint is
// that stream, and the real wave miniport on it with its capture link.
//
// CTestDoubleRecorder stands in for an application recording through the port: on every service
// it takes what the pin stream wrote into its cyclic buffer since the last service, up to the
// position the stream reports, as the port does for an application.
#pragma once

#include <vector>

#include "driver/streaming/miniport_wave_stream_capture.h"
#include "driver/streaming/tests/playback_fixture.h"

namespace captest {

class CTestDoubleRecorder : public IServiceSink, public CUnknown {
public:
    CTestDoubleRecorder(PMINIPORTWAVECYCLICSTREAM Stream, PDMACHANNEL Dma);
    DECLARE_STD_UNKNOWN()
    void RequestService() override { Service(); }

    void Service();
    // Positions start again at the stream's offset (the port does this on leaving STOP).
    void Restart();
    std::vector<UCHAR> Take();

private:
    PMINIPORTWAVECYCLICSTREAM stream_;
    PDMACHANNEL dma_;
    ULONG lastOffset_ = 0;
    std::vector<UCHAR> recorded_;
    KSPIN_LOCK lock_;
};

class CaptureTest : public stest::StreamTest {
protected:
    struct App {
        PMINIPORTWAVECYCLICSTREAM stream = nullptr;
        PDMACHANNEL dma = nullptr;
        PSERVICEGROUP group = nullptr;
        CTestDoubleRecorder* recorder = nullptr;
        CMiniportWaveStreamCapture* Pin() const {
            return static_cast<CMiniportWaveStreamCapture*>(stream);
        }
    };

    void TearDown() override;
    // Takes the miniport, the model and the headset away again, so a test can build anew.
    void Reset();

    // A recording headset with a microphone of `channels` at `rates` (16-bit PCM), the model and
    // the miniport; the miniport's Init status.
    NTSTATUS Build(USHORT channels, const std::vector<ULONG>& rates);
    // NewStream on the recording pin with the format; the status.
    NTSTATUS Open(App* app, const WAVEFORMATEXTENSIBLE& format);
    // Acquire, pause, run.
    NTSTATUS Run(App* app);
    void Close(App* app);
    // The miniport's capture link.
    class CPhysCapture* Link() const;

    CKernelLibWaveCyclic* miniport_ = nullptr;
    PUNKNOWN miniportUnknown_ = nullptr;
    wtest::CTestDoubleDeviceModel* model_ = nullptr;
    playtest::CTestDoubleWavePort* port_ = nullptr;
};

}  // namespace captest
