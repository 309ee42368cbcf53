// A machine for the recording tests (miniport_stream_fixture.h): a simulated recording headset
// with the real USB capture stream, and the real wave miniport on it with its capture link.
//
// CTestDoubleRecorder stands in for an application recording through the port: on every service
// it takes what the pin stream wrote into its cyclic buffer since the last service, up to the
// position the stream reports, as the port does for an application.
#pragma once

#include <vector>

#include "driver/streaming/miniport_wave_stream_capture.h"
#include "driver/streaming/tests/miniport_stream_fixture.h"

namespace captest {

class CTestDoubleRecorder : public stest::CTestDoubleStreamApp {
public:
    using CTestDoubleStreamApp::CTestDoubleStreamApp;

    void Service() override;
    std::vector<UCHAR> Take();

private:
    std::vector<UCHAR> recorded_;
};

class CaptureTest : public stest::MiniportStreamTest {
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
};

}  // namespace captest
