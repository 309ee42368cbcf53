/*
 * Builds the simulated USB headsets, the scripted stream client and the fixture that the streaming
 * tests run on. A test plugs a device, which brings up a driver object, a device stack, an adapter
 * and a stream over it, and then moves the simulated clock forward so that transfers run. The
 * client double registers with the stream and answers its notifications: it fills render buffers
 * with a counting ramp and keeps captured bytes. Its callback and its readers share those records
 * under one lock. Teardown undoes the stack from the top down, and then compares pool use with the
 * snapshot taken in SetUp.
 */
#include "stream_fixture.h"

#include "driver/device/testing/headset_device_node.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/pnp_power.h"
#include "platform/registry/registry_store.h"
#include "sim/headset/default_headset.h"

namespace stest {

// Only the leading WAVEFORMATEX is copied. The extensible tail stays zero, and cbSize 0 tells a
// reader that nothing follows the basic header.
WAVEFORMATEXTENSIBLE PlainPcmFormat(USHORT channels, ULONG rate, USHORT bits) {
    WAVEFORMATEXTENSIBLE f{};
    f.Format = PcmFormat(channels, rate, bits).Format;
    f.Format.wFormatTag = WAVE_FORMAT_PCM;
    f.Format.cbSize = 0;
    return f;
}

// The audio function's interface numbers shift with spec.controlInterface, so a test can place it
// away from interface 0. The signal path runs from USB streaming terminal 1 to headphones terminal
// 2, whose source is terminal 1.
std::unique_ptr<sim::AudioDevice10> MakeRenderHeadset(const RenderHeadsetSpec& spec) {
    const UCHAR ac = spec.controlInterface;
    const UCHAR playback = UCHAR(ac + kPlaybackInterface);
    sim::DescriptorBuilder b;
    b.Device(0x3C77, 0x0241).UsbVersion(spec.highSpeed ? 0x0200 : 0x0110).Product(u"Render");
    b.Configuration();
    b.Interface(ac, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL)
        .AcHeader()
        .InputTerminal(1, USB_AUDIO_TERMINAL_USB_STREAMING, spec.channels, 0x0003)
        .OutputTerminal(2, USB_AUDIO_TERMINAL_HEADPHONES, 1);
    // Alternate setting 0 has no endpoint and so needs no bus bandwidth; setting 1 carries the
    // isochronous endpoint and the 16-bit format in 2-byte samples.
    b.Interface(playback, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING);
    b.Interface(playback, 1, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING)
        .AsGeneral(1, 1, USB_AUDIO_FORMAT_PCM)
        .FormatTypeI(spec.channels, 2, 16, spec.rates)
        .AudioEndpoint(kPlaybackEndpoint,
                       USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_SYNC_ADAPTIVE, spec.maxPacket,
                       spec.interval)
        .AsIsoEndpoint(USB_AUDIO_EP_ATTRIBUTE_SAMPLING_FREQ);
    auto device = std::make_unique<sim::AudioDevice10>(b.Build());
    // The packet sizes alone do not show high speed: the test asks for it.
    if (spec.highSpeed)
        device->SetSpeed(sim::StandardDevice::Speed::High);
    return device;
}

// The path is the reverse of the render device's: microphone terminal 1 feeds USB streaming
// terminal 2, and the streaming interface links to terminal 2. The endpoint is asynchronous, and
// it declares a sampling frequency control only if the spec asks for one.
std::unique_ptr<sim::AudioDevice10> MakeCaptureHeadset(const CaptureHeadsetSpec& spec) {
    sim::DescriptorBuilder b;
    b.Device(0x3C77, 0x0242).UsbVersion(spec.highSpeed ? 0x0200 : 0x0110).Product(u"Capture");
    b.Configuration();
    b.Interface(0, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL)
        .AcHeader()
        .InputTerminal(1, USB_AUDIO_TERMINAL_MICROPHONE, spec.channels, 0x0003)
        .OutputTerminal(2, USB_AUDIO_TERMINAL_USB_STREAMING, 1);
    b.Interface(kCaptureInterface, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING);
    b.Interface(kCaptureInterface, 1, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING)
        .AsGeneral(2, 1, USB_AUDIO_FORMAT_PCM)
        .FormatTypeI(spec.channels, 2, 16, spec.rates)
        .AudioEndpoint(kCaptureEndpoint,
                       USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_SYNC_ASYNCHRONOUS,
                       spec.maxPacket, spec.interval)
        .AsIsoEndpoint(spec.samplingFrequencyControl ? USB_AUDIO_EP_ATTRIBUTE_SAMPLING_FREQ : 0);
    auto device = std::make_unique<sim::AudioDevice10>(b.Build());
    if (spec.highSpeed)
        device->SetSpeed(sim::StandardDevice::Speed::High);
    device->SetMicrophone(std::make_unique<sim::SilenceSource>());
    return device;
}

// ---------------------------------------------------------------------------------------------
// The client double.

VOID CTestDoubleStreamClient::Callback(PVOID Context, PVOID Argument1, PVOID) {
    auto* self = static_cast<CTestDoubleStreamClient*>(Context);
    const auto* n = static_cast<const CyclicControlNotification*>(Argument1);
    std::lock_guard<std::mutex> hold(self->lock_);
    // Recorded before any filtering, so notifications for other clients and those a starved client
    // ignores are heard too.
    self->heard_.push_back(
        {n->Client, n->Kind, n->Payload.Value.Low, n->Payload.Value.High, n->Bytes});
    // Capture data with no client named is accepted as well as data addressed to this client; the
    // render branch below insists on an exact match.
    if (n->Kind == kNotifyCaptureData && (n->Client == nullptr || n->Client == self->record_))
        self->captured_.insert(self->captured_.end(), n->Payload.Buffer,
                               n->Payload.Buffer + n->Bytes);
    // A starved client leaves the buffer untouched and does not advance framesWritten_, so the
    // ramp resumes where it paused.
    if (n->Kind != kNotifyRenderRequest || n->Client == nullptr || n->Client != self->record_ ||
        self->starved_)
        return;
    const ULONG block = self->record_->Format.Format.nBlockAlign;
    const ULONG channels = self->record_->Format.Format.nChannels;
    // For 16-bit stereo a block is 4 bytes, so a 192-byte request holds 48 frames.
    const ULONG frames = n->Bytes / block;
    auto* samples = reinterpret_cast<SHORT*>(n->Payload.Buffer);
    for (ULONG f = 0; f < frames; ++f) {
        // The ramp wraps at 16 bits: frame 32767 gives 32767, frame 32768 gives -32768 and frame
        // 65536 gives 0 again. Each channel of a frame gets the same value, and samples are
        // written as SHORT, so the format must be 16-bit.
        const SHORT value = SHORT(USHORT(self->framesWritten_ + f));
        for (ULONG c = 0; c < channels; ++c)
            samples[f * channels + c] = value;
    }
    self->framesWritten_ += frames;
}

// The stream is handed this object as the callback's context, so the double has to outlive its
// registration.
NTSTATUS CTestDoubleStreamClient::Register(IUsbAudioStream* stream) {
    stream_ = stream;
    return stream->RegisterClient(id_, &format_, period_, urbCount_, &Callback, this, &record_);
}

NTSTATUS CTestDoubleStreamClient::Prepare(ULONG* startFrame) {
    ULONG period = 0, frame = 0;
    const NTSTATUS status = stream_->PrepareClient(Handle(), &period, &frame);
    // Written whatever the status, so the frame means something only when the call succeeded.
    if (startFrame)
        *startFrame = frame;
    return status;
}

NTSTATUS CTestDoubleStreamClient::Start(ULONG startFrame) {
    ULONG period = 0;
    return stream_->StartClient(Handle(), startFrame, &period);
}

NTSTATUS CTestDoubleStreamClient::Stop() {
    return stream_->StopClient(Handle());
}

NTSTATUS CTestDoubleStreamClient::Release() {
    return stream_->ReleaseClient(Handle());
}

NTSTATUS CTestDoubleStreamClient::Unregister() {
    const NTSTATUS status = stream_->UnregisterClient(Handle());
    // A failed unregister keeps the record, so Quit can still try again.
    if (NT_SUCCESS(status))
        record_ = nullptr;
    return status;
}

// Stops at the first failing step and returns its status without undoing the earlier ones; Quit
// does that. The start lies two frames past the one Prepare reports: 100 gives 102.
NTSTATUS CTestDoubleStreamClient::Play(IUsbAudioStream* stream) {
    NTSTATUS status = Register(stream);
    ULONG frame = 0;
    if (NT_SUCCESS(status))
        status = Prepare(&frame);
    if (NT_SUCCESS(status))
        status = Start(frame + 2);
    return status;
}

// Does nothing without a record, so it may follow an Unregister or a failed Register. The statuses
// are dropped, and each step is tried even if the one before failed.
void CTestDoubleStreamClient::Quit() {
    if (!record_)
        return;
    Stop();
    Release();
    Unregister();
}

std::vector<Heard> CTestDoubleStreamClient::TakeHeard() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<Heard> heard;
    // The swap empties the list under the lock, so each call returns only what arrived since the
    // last one.
    heard.swap(heard_);
    return heard;
}

std::vector<uint8_t> CTestDoubleStreamClient::TakeCaptured() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<uint8_t> captured;
    captured.swap(captured_);
    return captured;
}

uint64_t CTestDoubleStreamClient::FramesWritten() const {
    std::lock_guard<std::mutex> hold(lock_);
    return framesWritten_;
}

// ---------------------------------------------------------------------------------------------
// The fixture.

void StreamTest::SetUp() {
    plat::SetRegistryStore(nullptr);
    // Taken before the driver object and the bus exist, so whatever they leave allocated shows up
    // in TearDown's report.
    pool_ = plat::TakePoolSnapshot();
    ASSERT_EQ(plat::CreateDriverObject(u"\\Driver\\TOLVANMZ4", &driver_), STATUS_SUCCESS);
    bus_ = std::make_unique<plat::UsbBus>();
}

void StreamTest::TearDown() {
    Unplug();
    bus_.reset();
    plat::DeleteDriverObject(driver_);
    // Compared only once the devices, the bus and the driver object are gone; any earlier, live
    // allocations would count as leaks.
    EXPECT_EQ(plat::PoolLeakReport(pool_), "");
    plat::ResetDeviceInterfaceStates();
    plat::SetRegistryStore(nullptr);
    plat::ResetKernel();
}

void StreamTest::PlugDevice(std::unique_ptr<sim::AudioDevice10> device) {
    ASSERT_EQ(bus_->Plug(std::move(device)), STATUS_SUCCESS);
    // Borrowed from the bus, which took ownership in Plug; Unplug clears it.
    headset_ = bus_->DeviceAs<sim::AudioDevice10>();
    PDEVICE_OBJECT pdo = bus_->Pdo();
    ASSERT_EQ(dtest::SetHeadsetDeviceNode(pdo, false), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_KS, 0, FALSE, &fdo_), STATUS_SUCCESS);
    lower_ = IoAttachDeviceToDeviceStack(fdo_, pdo);
    adapter_ = new (NonPagedPool, USB_ADAPTER_TAG) CUSBAdapter(nullptr);
    ASSERT_NE(adapter_, nullptr);
    // This is the fixture's own reference, dropped in Unplug.
    adapter_->AddRef();
    // The device objects come first because the calls below reach the device through them, and a
    // configuration can be selected only from descriptors already read.
    adapter_->SetDeviceObjects(fdo_, lower_, pdo);
    ASSERT_EQ(adapter_->ReadDescriptors(), STATUS_SUCCESS);
    ASSERT_EQ(adapter_->SelectConfiguration(), STATUS_SUCCESS);
    ASSERT_EQ(adapter_->QueryBusInterface(), STATUS_SUCCESS);
}

void StreamTest::AddFormats(CUSBStream* stream, ULONG capture,
                            const std::vector<WAVEFORMATEXTENSIBLE>& formats) {
    ASSERT_NE(stream, nullptr);
    // The fixture's reference, taken before Init can fail, so that Unplug's Release balances it
    // either way.
    stream->AddRef();
    ASSERT_EQ(stream->Init(capture, static_cast<IUSBDevice*>(adapter_)), STATUS_SUCCESS);
    for (const WAVEFORMATEXTENSIBLE& format : formats)
        ASSERT_EQ(stream->AddFormat(&format, 1), STATUS_SUCCESS);
}

void StreamTest::Plug(std::unique_ptr<sim::AudioDevice10> device, ULONG playbackInterface,
                      const std::vector<WAVEFORMATEXTENSIBLE>& formats) {
    PlugDevice(std::move(device));
    stream_ = new (NonPagedPool, USB_STREAM_TAG) CUSBStream10Render(nullptr, playbackInterface, 1);
    AddFormats(stream_, 0, formats);
}

void StreamTest::PlugCapture(std::unique_ptr<sim::AudioDevice10> device, ULONG captureInterface,
                             const std::vector<WAVEFORMATEXTENSIBLE>& formats) {
    PlugDevice(std::move(device));
    capture_ = new (NonPagedPool, USB_STREAM_TAG) CUSBStream10Capture(nullptr, captureInterface, 2);
    AddFormats(capture_, 1, formats);
}

void StreamTest::PlugDefault() {
    Plug(sim::MakeDefaultHeadset(), sim::default_headset::kPlaybackInterface,
         {PcmFormat(2, 48000, 16), PcmFormat(2, 44100, 16)});
}

// Pointers are cleared as they are let go, so TearDown can run this again after a test has
// unplugged, or after a plug that stopped halfway. Streams go before the adapter they were
// initialised with, and the adapter before the device objects it was given.
void StreamTest::Unplug() {
    // As the device model does: each stream lets the device go, its worker ended, before its
    // last release.
    auto let_go = [](auto*& stream) {
        if (stream) {
            stream->Detach();
            stream->Release();
            stream = nullptr;
        }
    };
    let_go(stream_);
    let_go(capture_);
    if (adapter_) {
        adapter_->Release();
        adapter_ = nullptr;
    }
    if (fdo_) {
        // The device must leave the stack before it is deleted, and the stack must be gone before
        // the bus removes the PDO beneath it.
        IoDetachDevice(lower_);
        IoDeleteDevice(fdo_);
        fdo_ = nullptr;
    }
    if (bus_ && bus_->Pdo())
        bus_->Unplug();
    if (bus_)
        bus_->DeleteGonePdos();
    headset_ = nullptr;
}

void StreamTest::RunMs(ULONG ms) {
    // Widened before multiplying: at 10,000 ticks of 100 ns per millisecond, a 32-bit product
    // would wrap after about 429 seconds.
    plat::AdvanceTime(ULONGLONG(ms) * plat::kTicksPerMs);
}

std::vector<ULONG> StreamTest::PacketFrames(size_t from) {
    std::vector<ULONG> frames;
    const auto& packets = Speaker().Packets();
    // Length over block size: 192 bytes of 16-bit stereo give 48 frames. Each packet is divided by
    // its own format, so a list spanning a format change still counts correctly.
    for (size_t i = from; i < packets.size(); ++i)
        frames.push_back(ULONG(packets[i].length / packets[i].format.BlockAlign()));
    return frames;
}

}  // namespace stest
