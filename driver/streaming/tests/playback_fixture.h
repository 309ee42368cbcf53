// A machine for the playback tests (miniport_stream_fixture.h): the simulated headset with the
// real USB render stream, and the real wave miniport on it with its engine, engine host and
// render link.
//
// CTestDoubleAudioClient stands in for an application streaming through the port: on every
// service the client writes its programme into the pin stream's cyclic buffer ahead of the
// position the stream reports, through the stream's copy as the port does for an application,
// and writes silence once the programme has ended (or, looping, starts it again).
#pragma once

#include <vector>

#include "driver/streaming/miniport_wave_stream_dsp.h"
#include "driver/streaming/tests/miniport_stream_fixture.h"

namespace playtest {

using stest::CTestDoubleWavePort;
using stest::DataFormat;

class CTestDoubleAudioClient : public stest::CTestDoubleStreamApp {
public:
    CTestDoubleAudioClient(PMINIPORTWAVECYCLICSTREAM Stream, PDMACHANNEL Dma,
                           std::vector<UCHAR> Programme, bool Loop = false);

    void Service() override;
    // Bytes of the programme handed to the stream so far.
    size_t Written() const { return written_; }

private:
    void OnRestartLocked() override { device_ = moved_ = 0; }

    std::vector<UCHAR> programme_;
    bool loop_ = false;
    ULONGLONG device_ = 0;  // bytes the stream has consumed
    ULONGLONG moved_ = 0;   // bytes written into its buffer
    size_t written_ = 0;
};

class PlaybackTest : public stest::MiniportStreamTest {
protected:
    struct App {
        PMINIPORTWAVECYCLICSTREAM stream = nullptr;
        PDMACHANNEL dma = nullptr;
        PSERVICEGROUP group = nullptr;
        CTestDoubleAudioClient* client = nullptr;
    };

    // The headset, the model and the miniport; the miniport's Init status.
    NTSTATUS Build(const std::vector<WAVEFORMATEXTENSIBLE>& endpointFormats = {
                       stest::PcmFormat(2, 48000, 16), stest::PcmFormat(2, 44100, 16)});
    // NewStream on pin 0 with the format; the status. A looped programme plays again and again.
    NTSTATUS Open(App* app, const WAVEFORMATEXTENSIBLE& format, std::vector<UCHAR> programme,
                  bool loop = false);
    // The headset with the one endpoint format of 16-bit stereo at 48 kHz (Build), and the app's
    // stream open at it playing `programme` (Open): the stream as the engine reads it, or null,
    // with the failing step's status reported, when either step fails.
    CMiniportWaveStreamDsp* OpenStereoStream(App* app, std::vector<UCHAR> programme);
    // Pause (with the buffer filled), then run.
    NTSTATUS Run(App* app);
    void Close(App* app);
    // Switches the engine's effects that are on by default off (environment, bass management),
    // as the effect items do, under the engine lock.
    void EffectsOff();
};

// Interleaved 16-bit PCM from samples.
std::vector<UCHAR> Pcm16(const std::vector<SHORT>& samples);
std::vector<SHORT> Samples16(const std::vector<UCHAR>& bytes);

}  // namespace playtest
