// A machine for the USB stream tests: a simulated bus with a headset plugged in, the driver's
// functional device object on the headset's physical one, the real adapter with the
// configuration selected and the bus interface queried (so frame numbers and the bus speed are
// the bus's), and the endpoint's render or capture stream made and filled as the device model
// does it.
//
// CTestDoubleStreamClient stands in for a client of the stream (the engine's render and capture
// links and the other clients are not part of these tests): it registers its callback, writes a
// counting ramp when asked for audio (each sample of frame n is n modulo 65536 as 16-bit PCM, so
// the device's recording shows any gap or repeat), keeps the recorded bytes it is handed, and
// records every notification it hears.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "driver/adapter/usb_adapter.h"
#include "driver/streaming/testing/stream_test_support.h"
#include "driver/streaming/usb_stream10_capture.h"
#include "driver/streaming/usb_stream10_render.h"
#include "platform/kernel/pool.h"
#include "platform/testing/scratch_root.h"
#include "platform/usb/usb_bus.h"
#include "sim/headset/audio_device10.h"

namespace stest {

inline constexpr ULONG kPlaybackInterface = 1;
inline constexpr UCHAR kPlaybackEndpoint = 0x01;

// A PCM format as an application may give it: a plain WAVEFORMATEX in 40 bytes.
WAVEFORMATEXTENSIBLE PlainPcmFormat(USHORT channels, ULONG rate, USHORT bits);

// A playback-only class 1.0 headset: AudioControl on `controlInterface`, the playback interface
// kPlaybackInterface + controlInterface with alt 1 carrying 16-bit stereo at `rates` on OUT
// endpoint 0x01 with the interval and packet size given; high speed when asked.
struct RenderHeadsetSpec {
    bool highSpeed = false;
    UCHAR interval = 1;
    USHORT maxPacket = 49 * 4;
    std::vector<ULONG> rates{48000, 44100};
    UCHAR controlInterface = 0;
    UCHAR channels = 2;
};
std::unique_ptr<sim::AudioDevice10> MakeRenderHeadset(const RenderHeadsetSpec& spec);

inline constexpr ULONG kCaptureInterface = 1;
inline constexpr UCHAR kCaptureEndpoint = 0x82;

// A recording-only class 1.0 headset: AudioControl on interface 0, the capture interface
// kCaptureInterface with alt 1 carrying 16-bit PCM of `channels` at `rates` on IN endpoint 0x82
// with the interval and packet size given; the endpoint declares the sampling-frequency control
// when asked. The microphone plays silence until a test gives it a signal.
struct CaptureHeadsetSpec {
    bool highSpeed = false;
    UCHAR interval = 1;
    USHORT maxPacket = 49 * 4;
    std::vector<ULONG> rates{48000, 44100};
    UCHAR channels = 2;
    bool samplingFrequencyControl = true;
};
std::unique_ptr<sim::AudioDevice10> MakeCaptureHeadset(const CaptureHeadsetSpec& spec);

struct Heard {
    CUsbStreamClient* client = nullptr;
    ULONG kind = 0;
    ULONG low = 0;
    ULONG high = 0;
    ULONG bytes = 0;
};

class CTestDoubleStreamClient {
public:
    CTestDoubleStreamClient(ULONG id, WAVEFORMATEXTENSIBLE format, ULONG period, ULONG urbCount)
        : id_(id), format_(format), period_(period), urbCount_(urbCount) {}

    NTSTATUS Register(IUsbAudioStream* stream);
    NTSTATUS Prepare(ULONG* startFrame = nullptr);
    NTSTATUS Start(ULONG startFrame);
    NTSTATUS Stop();
    NTSTATUS Release();
    NTSTATUS Unregister();
    // Register, prepare and start with the prepared frame + 2, as the render link does.
    NTSTATUS Play(IUsbAudioStream* stream);
    // Stop, release and unregister.
    void Quit();

    CUsbStreamClient* Record() const { return record_; }
    PVOID Handle() const { return record_ ? record_->ClientHandle : nullptr; }
    ULONG Period() const { return period_; }
    // Every notification so far (taken under the client's lock).
    std::vector<Heard> TakeHeard();
    // Frames written for kind-3 requests that named this client.
    uint64_t FramesWritten() const;
    // When set, the client answers its requests with nothing (the buffer stays as given).
    void SetStarved(bool starved) { starved_ = starved; }
    // The bytes of the kind-4 notifications for this client, back to back (before any client
    // starts, a capture stream's notifications name none; those are kept too).
    std::vector<uint8_t> TakeCaptured();

private:
    static VOID Callback(PVOID Context, PVOID Argument1, PVOID Argument2);

    ULONG id_;
    WAVEFORMATEXTENSIBLE format_;
    ULONG period_;
    ULONG urbCount_;
    IUsbAudioStream* stream_ = nullptr;
    CUsbStreamClient* record_ = nullptr;
    mutable std::mutex lock_;
    std::vector<Heard> heard_;
    uint64_t framesWritten_ = 0;
    bool starved_ = false;
    std::vector<uint8_t> captured_;
};

class StreamTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs the device, makes the adapter (configuration selected, bus interface queried) and the
    // render stream with the playback interface's formats on alternate setting 1.
    void Plug(std::unique_ptr<sim::AudioDevice10> device, ULONG playbackInterface,
              const std::vector<WAVEFORMATEXTENSIBLE>& formats);
    void PlugDefault();
    // The same with the capture stream of the capture interface (capture_).
    void PlugCapture(std::unique_ptr<sim::AudioDevice10> device, ULONG captureInterface,
                     const std::vector<WAVEFORMATEXTENSIBLE>& formats);
    // Releases the stream and the adapter and takes the device off the bus.
    void Unplug();
    // Moves virtual time on by that many milliseconds.
    static void RunMs(ULONG ms);

    sim::SpeakerSink& Speaker() { return *headset_->Speaker(kPlaybackEndpoint); }
    // The frame counts of the packets the device received since `from`.
    std::vector<ULONG> PacketFrames(size_t from = 0);

    ptest::ScratchMachineRoot machineRoot_{"stream-test"};
    std::unique_ptr<plat::UsbBus> bus_;
    sim::AudioDevice10* headset_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
    CUSBAdapter* adapter_ = nullptr;
    CUSBStream10Render* stream_ = nullptr;
    CUSBStream10Capture* capture_ = nullptr;
    plat::PoolSnapshot pool_;

private:
    void PlugDevice(std::unique_ptr<sim::AudioDevice10> device);
    void AddFormats(CUSBStream* stream, ULONG capture,
                    const std::vector<WAVEFORMATEXTENSIBLE>& formats);
};

}  // namespace stest
