#include "platform/usb/usb_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <numeric>
#include <optional>
#include <thread>

#include "platform/kernel/pnp_power.h"
#include "platform/kernel/timer.h"
#include "platform/testing/wait_guard.h"
#include "platform/usb/tests/usb_bus_fixture.h"

namespace {

using namespace usbtest;
using plat::UsbBus;
using plat::UsbFault;

constexpr ULONGLONG kMs = plat::kTicksPerMs;

// Volume of the playback feature unit, channel 1: wValue and wIndex of its class requests.
constexpr USHORT kVolumeValue = USB_AUDIO_VOLUME_CONTROL << 8 | 1;
constexpr USHORT kPlaybackUnitIndex = hs::kPlaybackFeatureUnit << 8 | hs::kControlInterface;

TEST_F(BusTest, EnumerationAddressesTheDeviceAndReadsItsDescriptors) {
    EXPECT_EQ(bus_->Enumerations(), 1u);
    EXPECT_EQ(bus_->DeviceAddress(), 1);
    EXPECT_EQ(headset_->Address(), 1);
    EXPECT_FALSE(headset_->IsConfigured());
    EXPECT_FALSE(bus_->IsHighSpeed());
    EXPECT_EQ(bus_->Plug(sim::MakeDefaultHeadset()), STATUS_DEVICE_BUSY);
}

TEST_F(BusTest, ControlTransfersFinishAtTheNextFrameBoundaryAtDispatchLevel) {
    plat::AdvanceTime(3 * kMs + 4000);  // in the middle of frame 3
    UrbBuffer urb;
    std::vector<uint8_t> device(18);
    UsbBuildGetDescriptorRequest(urb.get(), sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, device.data(), nullptr, 18,
                                 nullptr);
    AsyncRequest request(pdo_);
    EXPECT_EQ(request.Submit(urb.get()), STATUS_PENDING);
    plat::AdvanceTime(5999);
    EXPECT_FALSE(request.done);
    plat::AdvanceTime(1);
    ASSERT_TRUE(request.done);
    EXPECT_EQ(bus_->CurrentFrame(), 4u);
    EXPECT_EQ(request.status, STATUS_SUCCESS);
    EXPECT_EQ(request.completionIrql, DISPATCH_LEVEL);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbControlDescriptorRequest.TransferBufferLength, 18u);
    auto* dd = reinterpret_cast<PUSB_DEVICE_DESCRIPTOR>(device.data());
    EXPECT_EQ(dd->idVendor, hs::kVendorId);
    EXPECT_EQ(dd->idProduct, hs::kProductId);

    // A shorter answer than asked for: the length says what came, the request is intact.
    std::vector<uint8_t> big(64, 0xEE);
    UsbBuildGetDescriptorRequest(urb.get(), sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, big.data(), nullptr, 64,
                                 nullptr);
    ASSERT_EQ(SubmitUrb(pdo_, urb.get()), STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbControlDescriptorRequest.TransferBufferLength, 18u);
    EXPECT_EQ(urb->UrbControlDescriptorRequest.TransferBuffer, big.data());
    EXPECT_EQ(big[18], 0xEE);
}

TEST_F(BusTest, SelectConfigurationAndInterfaceFillThePipes) {
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    EXPECT_EQ(headset_->ConfigurationValue(), 1);
    ASSERT_EQ(interfaces_.size(), 4u);  // control, playback, capture, HID
    auto* hid = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(interfaces_[3].data());
    ASSERT_EQ(hid->NumberOfPipes, 1u);
    EXPECT_EQ(hid->Pipes[0].EndpointAddress, hs::kHidEndpoint);
    EXPECT_EQ(hid->Pipes[0].PipeType, UsbdPipeTypeInterrupt);
    auto* control = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(interfaces_[0].data());
    EXPECT_EQ(control->Class, USB_DEVICE_CLASS_AUDIO);
    EXPECT_EQ(control->SubClass, USB_AUDIO_SUBCLASS_AUDIOCONTROL);
    ASSERT_EQ(control->NumberOfPipes, 1u);
    EXPECT_EQ(control->Pipes[0].EndpointAddress, hs::kStatusEndpoint);
    EXPECT_EQ(control->Pipes[0].PipeType, UsbdPipeTypeInterrupt);
    EXPECT_NE(control->Pipes[0].PipeHandle, nullptr);
    EXPECT_EQ(reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(interfaces_[1].data())->NumberOfPipes,
              0u);

    USBD_INTERFACE_INFORMATION playback{};
    ASSERT_EQ(SelectInterface(hs::kPlaybackInterface, 1, &playback), STATUS_SUCCESS);
    EXPECT_EQ(playback.NumberOfPipes, 1u);
    EXPECT_EQ(playback.Pipes[0].EndpointAddress, hs::kPlaybackEndpoint);
    EXPECT_EQ(playback.Pipes[0].PipeType, UsbdPipeTypeIsochronous);
    EXPECT_EQ(playback.Pipes[0].MaximumPacketSize, 196);
    EXPECT_EQ(headset_->Interface(hs::kPlaybackInterface)->current, 1);

    // An alternate setting the configuration does not have.
    EXPECT_EQ(SelectInterface(hs::kPlaybackInterface, 7), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(headset_->Interface(hs::kPlaybackInterface)->current, 1);
}

TEST_F(BusTest, ClassRequestsReachTheFeatureUnitAndStallsComeBack) {
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    std::vector<uint8_t> value{0x00, 0xF6};  // -10 dB
    ASSERT_EQ(ClassRequest(false, USB_AUDIO_SET_CUR, kVolumeValue, kPlaybackUnitIndex, value),
              STATUS_SUCCESS);
    EXPECT_EQ(headset_->ControlValue(hs::kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 1),
              LONG(SHORT(0xF600)));
    std::vector<uint8_t> read(2);
    ASSERT_EQ(ClassRequest(true, USB_AUDIO_GET_CUR, kVolumeValue, kPlaybackUnitIndex, read),
              STATUS_SUCCESS);
    EXPECT_EQ(read, value);

    // The device stalls a unit it does not have; an injected stall looks the same.
    std::vector<uint8_t> none(2);
    EXPECT_EQ(ClassRequest(true, USB_AUDIO_GET_CUR, kVolumeValue, 0x4000, none),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(lastUsbd_, USBD_STATUS_STALL_PID);
    // The device's own stall is no injected fault; the bus counts only the injected ones it hit.
    EXPECT_EQ(bus_->FaultsHit(), 0u);
    bus_->InjectFault({UsbFault::Kind::Stall, 0, USB_AUDIO_GET_CUR, 1, 1});
    EXPECT_EQ(ClassRequest(true, USB_AUDIO_GET_CUR, kVolumeValue, kPlaybackUnitIndex, read),
              STATUS_SUCCESS);  // the one let through first
    EXPECT_EQ(bus_->FaultsHit(), 0u);
    EXPECT_EQ(ClassRequest(true, USB_AUDIO_GET_CUR, kVolumeValue, kPlaybackUnitIndex, read),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(lastUsbd_, USBD_STATUS_STALL_PID);
    EXPECT_EQ(bus_->FaultsHit(), 1u);
    // The default pipe is not halted by a stall, and a spent fault hits nothing more.
    EXPECT_EQ(ClassRequest(true, USB_AUDIO_GET_CUR, kVolumeValue, kPlaybackUnitIndex, read),
              STATUS_SUCCESS);
    EXPECT_EQ(bus_->FaultsHit(), 1u);
}

TEST_F(BusTest, MalformedRequestsAreRefusedWithoutReachingTheDevice) {
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    USBD_INTERFACE_INFORMATION playback{};
    ASSERT_EQ(SelectInterface(hs::kPlaybackInterface, 1, &playback), STATUS_SUCCESS);
    const USBD_PIPE_HANDLE isoPipe = playback.Pipes[0].PipeHandle;
    const USBD_PIPE_HANDLE stalePipe = reinterpret_cast<USBD_PIPE_HANDLE>(uintptr_t(0xDEAD));
    headset_->ClearControlLog();
    uint8_t buffer[64] = {};

    struct Case {
        const char* what;
        std::function<void(PURB)> build;
        NTSTATUS status;
        USBD_STATUS usbd;
    };
    const Case cases[] = {
        {"header too short",
         [](PURB u) {
             u->UrbHeader.Length = 8;
             u->UrbHeader.Function = URB_FUNCTION_CLASS_INTERFACE;
         },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        {"unknown function",
         [](PURB u) {
             u->UrbHeader.Length = sizeof(URB);
             u->UrbHeader.Function = 0x77;
         },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION},
        {"class request shorter than its structure",
         [&](PURB u) {
             UsbBuildVendorRequest(u, URB_FUNCTION_CLASS_INTERFACE, 100, 0, 0, 1, 0, 0, buffer,
                                   nullptr, 2, nullptr);
         },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        {"status request with room for three bytes",
         [&](PURB u) {
             UsbBuildGetStatusRequest(u, URB_FUNCTION_GET_STATUS_FROM_DEVICE, 0, buffer, nullptr,
                                      nullptr);
             u->UrbControlGetStatusRequest.TransferBufferLength = 3;
         },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        {"pipe request shorter than its structure",
         [&](PURB u) {
             u->UrbHeader.Length = sizeof(struct _URB_HEADER);
             u->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
             u->UrbPipeRequest.PipeHandle = isoPipe;
         },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        {"frame length control",
         [](PURB u) {
             u->UrbHeader.Length = sizeof(URB);
             u->UrbHeader.Function = URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL;
         },
         STATUS_NOT_SUPPORTED, USBD_STATUS_NOT_SUPPORTED},
        {"no buffer for a length",
         [](PURB u) {
             UsbBuildVendorRequest(u, URB_FUNCTION_CLASS_INTERFACE,
                                   sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0, 1, 0,
                                   0, nullptr, nullptr, 2, nullptr);
         },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        {"stale pipe handle",
         [&](PURB u) {
             UsbBuildInterruptOrBulkTransferRequest(
                 u, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), stalePipe, buffer, nullptr, 2,
                 USBD_TRANSFER_DIRECTION_IN, nullptr);
         },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE},
        {"interrupt transfer on an isochronous pipe",
         [&](PURB u) {
             UsbBuildInterruptOrBulkTransferRequest(u,
                                                    sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                                    isoPipe, buffer, nullptr, 2, 0, nullptr);
         },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE},
        {"isochronous transfer without packets",
         [&](PURB u) { BuildIso(u, isoPipe, buffer, 8, 0, 8, USBD_START_ISO_TRANSFER_ASAP, 0, 1); },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        {"isochronous header shorter than its packets",
         [&](PURB u) { BuildIso(u, isoPipe, buffer, 8, 4, 2, USBD_START_ISO_TRANSFER_ASAP, 0, 1); },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        {"isochronous packet offsets out of order",
         [&](PURB u) {
             BuildIso(u, isoPipe, buffer, 16, 2, 8, USBD_START_ISO_TRANSFER_ASAP);
             u->UrbIsochronousTransfer.IsoPacket[0].Offset = 12;
         },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        {"isochronous packet past the buffer",
         [&](PURB u) {
             BuildIso(u, isoPipe, buffer, 8, 1, 8, USBD_START_ISO_TRANSFER_ASAP);
             u->UrbIsochronousTransfer.IsoPacket[0].Offset = 9;
         },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        {"isochronous start frame far in the future",
         [&](PURB u) { BuildIso(u, isoPipe, buffer, 8, 1, 8, 0, 5000); }, STATUS_UNSUCCESSFUL,
         USBD_STATUS_BAD_START_FRAME},
        {"select interface with a record too short for its pipes",
         [&](PURB u) {
             UsbBuildSelectInterfaceRequest(u, sizeof(struct _URB_SELECT_INTERFACE) - 24,
                                            configurationHandle_, hs::kPlaybackInterface, 1);
         },
         STATUS_INVALID_PARAMETER, USBD_STATUS_BUFFER_TOO_SMALL},
        {"select interface with a foreign configuration handle",
         [&](PURB u) {
             UsbBuildSelectInterfaceRequest(
                 u, GET_SELECT_INTERFACE_REQUEST_SIZE(1),
                 reinterpret_cast<USBD_CONFIGURATION_HANDLE>(uintptr_t(42)), hs::kPlaybackInterface,
                 1);
         },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        {"select configuration with a zero-length descriptor",
         [&](PURB u) {
             static uint8_t broken[] = {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 0, 4, 0, 0, 0, 0, 0, 0, 0};
             u->UrbHeader.Length = sizeof(struct _URB_SELECT_CONFIGURATION);
             u->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
             u->UrbSelectConfiguration.ConfigurationDescriptor =
                 reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(broken);
         },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR},
    };
    for (const Case& c : cases) {
        UrbBuffer urb;
        c.build(urb.get());
        EXPECT_EQ(SubmitUrb(pdo_, urb.get()), c.status) << c.what;
        EXPECT_EQ(urb->UrbHeader.Status, c.usbd) << c.what;
    }
    EXPECT_EQ(SubmitUrb(pdo_, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SendInternal(pdo_, 0x220FFF, nullptr), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(headset_->ControlLog().empty());
    EXPECT_EQ(headset_->Speaker()->Packets().size(), 0u);
    EXPECT_EQ(headset_->Interface(hs::kPlaybackInterface)->current, 1);
}

TEST_F(BusTest, ATransferThatNeverCompletesEndsOnlyWhenCancelled) {
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    bus_->InjectFault({UsbFault::Kind::NeverComplete, 0, USB_AUDIO_GET_CUR});
    UrbBuffer urb;
    uint8_t data[2] = {};
    UsbBuildVendorRequest(urb.get(), URB_FUNCTION_CLASS_INTERFACE,
                          sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_IN, 0, USB_AUDIO_GET_CUR, kVolumeValue,
                          kPlaybackUnitIndex, data, nullptr, 2, nullptr);
    AsyncRequest request(pdo_);
    EXPECT_EQ(request.Submit(urb.get()), STATUS_PENDING);
    plat::AdvanceTime(10 * plat::kTicksPerSecond);
    EXPECT_FALSE(request.done);
    EXPECT_EQ(bus_->PendingTransfers(), 1u);
    request.Cancel();
    ASSERT_TRUE(request.done);
    EXPECT_EQ(request.status, STATUS_CANCELLED);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(bus_->PendingTransfers(), 0u);
}

// Streams isochronous OUT transfers of `packetsPerUrb` packets, `inFlight` at a time, resubmitted
// from their completion routines; every byte is a running counter. The transfers start as soon as
// possible, or, given a start frame, each at the frame after the one sent before it.
class OutStream {
public:
    OutStream(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE pipe, ULONG packetsPerUrb, ULONG packetBytes,
              ULONG urbsToSend, ULONG inFlight, std::optional<ULONG> startFrame = std::nullopt)
        : pipe_(pipe),
          packets_(packetsPerUrb),
          packetBytes_(packetBytes),
          remaining_(urbsToSend),
          nextFrame_(startFrame) {
        for (ULONG i = 0; i < inFlight; ++i)
            slots_.push_back(std::make_unique<Slot>(pdo, packetsPerUrb * packetBytes,
                                                    GET_ISO_URB_SIZE(packetsPerUrb)));
    }
    void Start() {
        for (auto& s : slots_)
            Send(*s);
    }
    std::vector<uint8_t> sent;
    std::vector<ULONG> startFrames;
    std::vector<NTSTATUS> statuses;
    std::vector<std::vector<USBD_ISO_PACKET_DESCRIPTOR>> packets;
    ULONG outstanding = 0;
    // Called in each completion routine, with the count of completions so far, before the next
    // transfer goes.
    std::function<void(size_t)> onCompleted;

private:
    struct Slot {
        Slot(PDEVICE_OBJECT pdo, ULONG bytes, ULONG urbSize)
            : request(pdo), buffer(bytes), urb(urbSize) {}
        AsyncRequest request;
        std::vector<uint8_t> buffer;
        UrbBuffer urb;
    };
    void Send(Slot& s) {
        if (remaining_ == 0)
            return;
        --remaining_;
        for (auto& b : s.buffer)
            b = uint8_t(counter_++);
        sent.insert(sent.end(), s.buffer.begin(), s.buffer.end());
        PURB u = s.urb.get();
        std::memset(u, 0, s.urb.size());
        if (nextFrame_) {
            BuildIso(u, pipe_, s.buffer.data(), ULONG(s.buffer.size()), packets_, packetBytes_,
                     USBD_TRANSFER_DIRECTION_OUT, *nextFrame_);
            *nextFrame_ += packets_;
        } else {
            BuildIso(u, pipe_, s.buffer.data(), ULONG(s.buffer.size()), packets_, packetBytes_,
                     USBD_TRANSFER_DIRECTION_OUT | USBD_START_ISO_TRANSFER_ASAP);
        }
        ++outstanding;
        s.request.onComplete = [this, &s](AsyncRequest& r) {
            --outstanding;
            statuses.push_back(r.status);
            auto& done = s.urb->UrbIsochronousTransfer;
            startFrames.push_back(done.StartFrame);
            packets.emplace_back(done.IsoPacket, done.IsoPacket + done.NumberOfPackets);
            if (onCompleted)
                onCompleted(statuses.size());
            Send(s);
        };
        s.request.Submit(u);
    }

    USBD_PIPE_HANDLE pipe_;
    ULONG packets_;
    ULONG packetBytes_;
    ULONG remaining_;
    std::optional<ULONG> nextFrame_;
    uint8_t counter_ = 0;
    std::vector<std::unique_ptr<Slot>> slots_;
};

TEST_F(BusTest, OneSecondOfIsochronousOutArrivesExactlyInItsFrames) {
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    USBD_INTERFACE_INFORMATION playback{};
    ASSERT_EQ(SelectInterface(hs::kPlaybackInterface, 1, &playback), STATUS_SUCCESS);
    const ULONG firstFrame = bus_->CurrentFrame() + 1;
    OutStream stream(pdo_, playback.Pipes[0].PipeHandle, 10, 192, 100, 4);  // 48 kHz stereo 16-bit
    stream.Start();
    plat::AdvanceTime(1100 * kMs);
    EXPECT_EQ(stream.outstanding, 0u);
    ASSERT_EQ(stream.statuses.size(), 100u);
    for (size_t i = 0; i < stream.statuses.size(); ++i) {
        EXPECT_EQ(stream.statuses[i], STATUS_SUCCESS);
        EXPECT_EQ(stream.startFrames[i], firstFrame + 10 * i);
    }
    const sim::SpeakerSink* speaker = headset_->Speaker();
    EXPECT_EQ(speaker->Data(), stream.sent);
    ASSERT_EQ(speaker->Packets().size(), 1000u);
    for (size_t k = 0; k < 1000; ++k) {
        EXPECT_EQ(speaker->Packets()[k].time.frame, firstFrame + k);
        EXPECT_EQ(speaker->Packets()[k].length, 192u);
    }
}

TEST_F(BusTest, DeviceClockDriftShowsAsBacklogAgainstTheBus) {
    headset_->Clock().SetDriftPpm(100);
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    USBD_INTERFACE_INFORMATION playback{};
    ASSERT_EQ(SelectInterface(hs::kPlaybackInterface, 1, &playback), STATUS_SUCCESS);
    // Ten seconds at exactly the nominal 48 frames per millisecond.
    OutStream stream(pdo_, playback.Pipes[0].PipeHandle, 10, 192, 1000, 4);
    stream.Start();
    plat::AdvanceTime(10 * plat::kTicksPerSecond + 100 * kMs);
    const sim::SpeakerSink* speaker = headset_->Speaker();
    ASSERT_EQ(speaker->FramesReceived(), 480000u);
    // The device's crystal runs 100 ppm fast: over the 10 s it played 48 frames more than it
    // received (the stream ended 1 frame after its last packet).
    const plat::BusTime end{speaker->Packets().back().time.frame + 1, 0};
    EXPECT_EQ(speaker->Backlog(headset_->Clock(), end), -48);
    EXPECT_EQ(headset_->Clock().FramesIn(48000, uint64_t(10000) * 8), 480048u);
}

// The host controller's frame clock is a crystal of its own. Set 500 ppm fast or slow against the
// kernel's clock, the bus counts that many more or fewer frames in a second of interrupt time,
// carries on from the frame it is in when the drift changes, and a stream's transfers end at the
// frames' times: ten seconds of 10 ms transfers take 500 ppm less (more) interrupt time. Drifts
// no crystal has are refused and change nothing.
TEST_F(BusTest, TheFrameClockDriftsAgainstTheKernelsClock) {
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    USBD_INTERFACE_INFORMATION playback{};
    ASSERT_EQ(SelectInterface(hs::kPlaybackInterface, 1, &playback), STATUS_SUCCESS);
    struct Case {
        double ppm;
        ULONG framesInTenSeconds;
    } const cases[] = {{0, 10000}, {500, 10005}, {-500, 9995}, {125, 10001}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ppm);
        ASSERT_EQ(bus_->SetFrameClockDriftPpm(c.ppm), STATUS_SUCCESS);
        EXPECT_EQ(bus_->FrameClockDriftPpm(), c.ppm);
        const ULONG first = bus_->CurrentFrame();
        plat::AdvanceTime(10 * plat::kTicksPerSecond);
        EXPECT_EQ(bus_->CurrentFrame() - first, c.framesInTenSeconds);
        // The frame in progress began at the interrupt time the bus names for it, the next one
        // begins after now.
        const uint64_t frame = bus_->Now().Microframes();
        EXPECT_LE(bus_->InterruptTimeOf(frame), KeQueryInterruptTime());
        EXPECT_GT(bus_->InterruptTimeOf(frame + 8), KeQueryInterruptTime());

        OutStream stream(pdo_, playback.Pipes[0].PipeHandle, 10, 192, 1000, 4);
        const ULONGLONG began = KeQueryInterruptTime();
        stream.Start();
        while (stream.statuses.size() < 1000)
            plat::AdvanceTime(kMs);
        const double took = double(KeQueryInterruptTime() - began) / double(plat::kTicksPerSecond);
        EXPECT_NEAR(took, 10.0 / (1 + c.ppm * 1e-6), 0.002);
    }
    for (double ppm : {-10001.0, 10001.0, std::nan("")}) {
        EXPECT_EQ(bus_->SetFrameClockDriftPpm(ppm), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(bus_->FrameClockDriftPpm(), 125.0);
    }
}

// A busy host may hold the machine off its processors: the frame DPC runs milliseconds after the
// transfers it completes were due, and their completions send the stream's next transfers. That
// does not happen to a real machine's DPC, and its host controller would have taken those
// transfers in their frames: so does the bus. Its frame clock waits for
// the machine and then catches up with the kernel's clock while the DPCs run on time.
TEST_F(BusTest, AStreamHeldUpByTheHostKeepsEveryFrame) {
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    USBD_INTERFACE_INFORMATION playback{};
    ASSERT_EQ(SelectInterface(hs::kPlaybackInterface, 1, &playback), STATUS_SUCCESS);
    const ULONG first = bus_->CurrentFrame() + 2;
    const ULONGLONG began = KeQueryInterruptTime();
    // One-packet transfers, three in flight, each starting at the frame after the one before: a
    // low-latency stream, two frames ahead of the bus when each goes.
    OutStream stream(pdo_, playback.Pipes[0].PipeHandle, 1, 192, 600, 3, first);
    stream.Start();
    plat::AdvanceTime(50 * kMs);
    plat::JumpTime(6 * kMs);  // the next DPC runs 6 ms late
    plat::AdvanceTime(kMs);
    EXPECT_GT(bus_->FrameClockLag(), 4 * kMs);
    plat::AdvanceTime(150 * kMs);
    plat::JumpTime(4 * kMs);
    while (stream.statuses.size() < 600)
        plat::AdvanceTime(kMs);
    for (size_t i = 0; i < 600; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(stream.statuses[i], STATUS_SUCCESS);
        ASSERT_EQ(stream.packets[i][0].Status, USBD_STATUS_SUCCESS);
        ASSERT_EQ(stream.startFrames[i], first + i);
    }
    const sim::SpeakerSink* speaker = headset_->Speaker();
    EXPECT_EQ(speaker->Data(), stream.sent);
    EXPECT_TRUE(speaker->Holes().empty());
    // By now the clock has given the lag back: frames and interrupt time agree again.
    plat::AdvanceTime(100 * kMs);
    EXPECT_EQ(bus_->FrameClockLag(), 0u);
    EXPECT_NEAR(double(bus_->CurrentFrame() - (first - 2)),
                double(KeQueryInterruptTime() - began) / kMs, 1.0);
}

// On the host's clock a busy host may hold the frame DPC up halfway through its completions for
// longer than a client waits for a control request (a driver gives up after half a second). The
// frame clock waits for that DPC, but a request on the default pipe that the device answers is
// still done by the interrupt time its frame had when it was queued: the DPC that comes back past
// it carries the request out before it ends, so a client whose wait ran out meanwhile finds it
// done. A stall still comes back as a stall, and a request the device never answers stays pending
// for its client to cancel. The DPC is held by a completion that spins until the test lets it go,
// and a DPC queued behind it shows what is done when it ends.
TEST_F(BusTest, ARequestQueuedWhileTheHostHoldsTheFrameDpcIsDoneWhenTheDpcEnds) {
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    bus_->InjectFault({UsbFault::Kind::NeverComplete, 0, USB_AUDIO_GET_MAX});
    plat::SetTimeMode(plat::TimeMode::Real);
    const auto guard = std::chrono::steady_clock::now() + plat_test::WaitGuard();
    const auto inTime = [&guard] { return std::chrono::steady_clock::now() < guard; };

    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    UrbBuffer holdUrb;
    std::vector<uint8_t> device(18);
    UsbBuildGetDescriptorRequest(holdUrb.get(), sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, device.data(), nullptr, 18,
                                 nullptr);
    AsyncRequest hold(pdo_);
    hold.onComplete = [&](AsyncRequest&) {
        held = true;
        while (!release && inTime())
            std::this_thread::yield();
    };
    ASSERT_EQ(hold.Submit(holdUrb.get()), STATUS_PENDING);
    while (!held && inTime())
        std::this_thread::yield();
    ASSERT_TRUE(held.load());

    // Queued behind the held DPC (and ahead of any the bus's timer queues meanwhile): what the
    // requests' clients see the moment the held DPC has ended.
    struct Marker {
        KDPC dpc;
        KEVENT ran;
        std::function<void()> look;
    } marker;
    KeInitializeEvent(&marker.ran, NotificationEvent, FALSE);
    KeInitializeDpc(
        &marker.dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            auto* m = static_cast<Marker*>(context);
            m->look();
            KeSetEvent(&m->ran, IO_NO_INCREMENT, FALSE);
        },
        &marker);
    struct Seen {
        bool done;
        NTSTATUS status;
        USBD_STATUS usbd;
    };
    std::vector<Seen> seen;
    size_t pendingSeen = 0;
    std::vector<std::unique_ptr<AsyncRequest>> requests;
    std::vector<std::unique_ptr<UrbBuffer>> urbs;
    marker.look = [&] {
        pendingSeen = bus_->PendingTransfers();
        for (size_t i = 0; i < requests.size(); ++i)
            seen.push_back(
                {requests[i]->done, requests[i]->status, urbs[i]->get()->UrbHeader.Status});
    };
    ASSERT_TRUE(KeInsertQueueDpc(&marker.dpc, nullptr, nullptr));

    struct Case {
        const char* what;
        UCHAR request;
        USHORT index;
        bool done;
        NTSTATUS status;
        USBD_STATUS usbd;
    };
    const Case cases[] = {
        {"answered", USB_AUDIO_GET_CUR, kPlaybackUnitIndex, true, STATUS_SUCCESS,
         USBD_STATUS_SUCCESS},
        {"stalled", USB_AUDIO_GET_CUR, 0x4000, true, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID},
        {"never answered", USB_AUDIO_GET_MAX, kPlaybackUnitIndex, false, STATUS_PENDING,
         USBD_STATUS_PENDING},
    };
    std::vector<std::vector<uint8_t>> data(std::size(cases), std::vector<uint8_t>(2));
    for (size_t i = 0; i < std::size(cases); ++i) {
        urbs.push_back(std::make_unique<UrbBuffer>());
        UsbBuildVendorRequest(urbs[i]->get(), URB_FUNCTION_CLASS_INTERFACE,
                              sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                              USBD_TRANSFER_DIRECTION_IN, 0, cases[i].request, kVolumeValue,
                              cases[i].index, data[i].data(), nullptr, 2, nullptr);
        requests.push_back(std::make_unique<AsyncRequest>(pdo_));
        // No early return while the marker is queued: it lives on this stack.
        EXPECT_EQ(requests[i]->Submit(urbs[i]->get()), STATUS_PENDING) << cases[i].what;
    }
    // Past the time the requests' frame had when they went: each client's deadline lies after it.
    const uint64_t due = uint64_t(bus_->CurrentFrame() + 1) * 8;
    while (KeQueryInterruptTime() < bus_->InterruptTimeOf(due) && inTime())
        std::this_thread::yield();
    release = true;
    LARGE_INTEGER bound;
    bound.QuadPart = -LONGLONG(
        std::chrono::duration_cast<std::chrono::milliseconds>(plat_test::WaitGuard()).count() *
        plat::kTicksPerMs);
    if (KeWaitForSingleObject(&marker.ran, Executive, KernelMode, FALSE, &bound) != STATUS_WAIT_0) {
        KeRemoveQueueDpc(&marker.dpc);
        FAIL() << "the held frame DPC did not end";
    }
    EXPECT_EQ(hold.status, STATUS_SUCCESS);
    ASSERT_EQ(seen.size(), std::size(cases));
    EXPECT_EQ(pendingSeen, 1u);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(seen[i].done, cases[i].done);
        EXPECT_EQ(seen[i].status, cases[i].status);
        EXPECT_EQ(seen[i].usbd, cases[i].usbd);
        if (!cases[i].done) {
            requests[i]->Cancel();  // what its client does when its wait runs out
            ASSERT_TRUE(requests[i]->done);
            EXPECT_EQ(requests[i]->status, STATUS_CANCELLED);
        }
    }
    // Whatever a failure above left queued ends before its request goes.
    while (bus_->PendingTransfers() != 0 && inTime())
        std::this_thread::yield();
    KeFlushQueuedDpcs();
}

TEST_F(BusTest, AnIsochronousPacketErrorReachesThePacketStatus) {
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    USBD_INTERFACE_INFORMATION playback{};
    ASSERT_EQ(SelectInterface(hs::kPlaybackInterface, 1, &playback), STATUS_SUCCESS);
    bus_->InjectFault({UsbFault::Kind::IsoPacketError, hs::kPlaybackEndpoint, -1, 3, 1});
    OutStream stream(pdo_, playback.Pipes[0].PipeHandle, 8, 192, 1, 1);
    stream.Start();
    plat::AdvanceTime(20 * kMs);
    ASSERT_EQ(stream.packets.size(), 1u);
    EXPECT_EQ(stream.statuses[0], STATUS_SUCCESS);
    for (ULONG k = 0; k < 8; ++k)
        EXPECT_EQ(stream.packets[0][k].Status,
                  k == 3 ? USBD_STATUS_ISO_TD_ERROR : USBD_STATUS_SUCCESS)
            << k;
    EXPECT_EQ(headset_->Speaker()->Packets().size(), 7u);
    // The headset's recording shows where the lost packet's 48 frames belonged.
    EXPECT_EQ(headset_->Speaker()->Holes(), (std::vector<std::pair<size_t, uint64_t>>{{144, 48}}));
}

TEST_F(BusTest, LateAndExplicitStartFrames) {
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    USBD_INTERFACE_INFORMATION playback{};
    ASSERT_EQ(SelectInterface(hs::kPlaybackInterface, 1, &playback), STATUS_SUCCESS);
    const ULONG now = bus_->CurrentFrame();
    // Starts two frames in the past: the first three packets (frames now-2 .. now) are late.
    std::vector<uint8_t> buffer(4 * 192, 0x5A);
    UrbBuffer urb(GET_ISO_URB_SIZE(4));
    BuildIso(urb.get(), playback.Pipes[0].PipeHandle, buffer.data(), ULONG(buffer.size()), 4, 192,
             0, now - 2);
    auto& iso = urb->UrbIsochronousTransfer;
    EXPECT_EQ(SubmitUrb(pdo_, urb.get()), STATUS_SUCCESS);
    EXPECT_EQ(iso.ErrorCount, 3u);
    EXPECT_EQ(iso.IsoPacket[0].Status, USBD_STATUS_ISO_NOT_ACCESSED_LATE);
    EXPECT_EQ(iso.IsoPacket[3].Status, USBD_STATUS_SUCCESS);
    ASSERT_EQ(headset_->Speaker()->Packets().size(), 1u);
    EXPECT_EQ(headset_->Speaker()->Packets()[0].time.frame, now + 1);
    // The three late packets' frames are missing before the one played.
    EXPECT_EQ(headset_->Speaker()->Holes(), (std::vector<std::pair<size_t, uint64_t>>{{0, 144}}));
}

// An isochronous transfer that ends before its frames come reports every packet as never sent
// by the host controller, and no bytes received, whatever ended it.
TEST_F(BusTest, IsochronousTransfersEndedEarlyReportEveryPacketUnsent) {
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    USBD_INTERFACE_INFORMATION microphone{};
    ASSERT_EQ(SelectInterface(hs::kCaptureInterface, 1, &microphone), STATUS_SUCCESS);
    const USBD_PIPE_HANDLE pipe = microphone.Pipes[0].PipeHandle;
    struct Case {
        const char* what;
        std::function<void(AsyncRequest&)> end;
        NTSTATUS status;
        USBD_STATUS usbd;
    };
    const Case cases[] = {
        {"cancelled", [](AsyncRequest& r) { r.Cancel(); }, STATUS_CANCELLED, USBD_STATUS_CANCELED},
        {"pipe aborted",
         [&](AsyncRequest&) {
             UrbBuffer abort;
             abort->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
             abort->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
             abort->UrbPipeRequest.PipeHandle = pipe;
             EXPECT_EQ(SubmitUrb(pdo_, abort.get()), STATUS_SUCCESS);
         },
         STATUS_CANCELLED, USBD_STATUS_CANCELED},
        {"device gone", [&](AsyncRequest&) { bus_->Unplug(); }, STATUS_DEVICE_NOT_CONNECTED,
         USBD_STATUS_DEVICE_GONE},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buffer(4 * 98, 0xEE);
        UrbBuffer urb(GET_ISO_URB_SIZE(4));
        BuildIso(urb.get(), pipe, buffer.data(), ULONG(buffer.size()), 4, 98,
                 USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, bus_->CurrentFrame() + 50);
        AsyncRequest request(pdo_);
        ASSERT_EQ(request.Submit(urb.get()), STATUS_PENDING) << c.what;
        c.end(request);
        ASSERT_TRUE(request.done) << c.what;
        EXPECT_EQ(request.status, c.status) << c.what;
        EXPECT_EQ(urb->UrbHeader.Status, c.usbd) << c.what;
        const auto& iso = urb->UrbIsochronousTransfer;
        EXPECT_EQ(iso.ErrorCount, 4u) << c.what;
        for (ULONG k = 0; k < 4; ++k) {
            EXPECT_EQ(iso.IsoPacket[k].Status, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW) << c.what;
            EXPECT_EQ(iso.IsoPacket[k].Length, 0u) << c.what;
        }
        EXPECT_EQ(buffer, std::vector<uint8_t>(4 * 98, 0xEE)) << c.what;
    }
}

// The device takes each OUT packet at its own frame: a transfer that ends halfway (cancelled,
// the pipe aborted, the device gone) has delivered the packets of the frames that had passed,
// and only the rest count as never sent; the headset's recording shows their frames missing
// after what it played, as it shows a late packet's.
TEST_F(BusTest, AnOutTransferEndedHalfwayHasDeliveredItsPastFrames) {
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    USBD_INTERFACE_INFORMATION playback{};
    ASSERT_EQ(SelectInterface(hs::kPlaybackInterface, 1, &playback), STATUS_SUCCESS);
    const USBD_PIPE_HANDLE pipe = playback.Pipes[0].PipeHandle;
    struct Case {
        const char* what;
        std::function<void()> end;
    };
    AsyncRequest* pending = nullptr;
    const Case cases[] = {
        {"cancelled", [&] { pending->Cancel(); }},
        {"pipe aborted",
         [&] {
             UrbBuffer abort;
             abort->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
             abort->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
             abort->UrbPipeRequest.PipeHandle = pipe;
             EXPECT_EQ(SubmitUrb(pdo_, abort.get()), STATUS_SUCCESS);
         }},
        {"device gone", [&] { bus_->Unplug(); }},
    };
    for (const Case& c : cases) {
        headset_->Speaker()->Clear();
        std::vector<uint8_t> buffer(10 * 192);
        for (size_t i = 0; i < buffer.size(); ++i)
            buffer[i] = uint8_t(i / 192);
        UrbBuffer urb(GET_ISO_URB_SIZE(10));
        const ULONG first = bus_->CurrentFrame() + 1;
        BuildIso(urb.get(), pipe, buffer.data(), ULONG(buffer.size()), 10, 192,
                 USBD_TRANSFER_DIRECTION_OUT, first);
        AsyncRequest request(pdo_);
        pending = &request;
        ASSERT_EQ(request.Submit(urb.get()), STATUS_PENDING) << c.what;
        // Frames first .. first + 3 end; the transfer's own end is six frames away.
        plat::AdvanceTime(5 * kMs);
        ASSERT_FALSE(request.done) << c.what;
        c.end();
        ASSERT_TRUE(request.done) << c.what;
        const sim::SpeakerSink* speaker = headset_->Speaker();
        ASSERT_EQ(speaker->Packets().size(), 4u) << c.what;
        for (ULONG k = 0; k < 4; ++k)
            EXPECT_EQ(speaker->Packets()[k].time.frame, first + k) << c.what;
        EXPECT_EQ(speaker->Data(), std::vector<uint8_t>(buffer.begin(), buffer.begin() + 4 * 192))
            << c.what;
        EXPECT_EQ(speaker->Holes(), (std::vector<std::pair<size_t, uint64_t>>{{4 * 48, 6 * 48}}))
            << c.what;
        const auto& iso = urb->UrbIsochronousTransfer;
        EXPECT_EQ(iso.ErrorCount, 6u) << c.what;
        for (ULONG k = 0; k < 10; ++k)
            EXPECT_EQ(iso.IsoPacket[k].Status,
                      k < 4 ? USBD_STATUS_SUCCESS : USBD_STATUS_ISO_NOT_ACCESSED_BY_HW)
                << c.what << " packet " << k;
    }
}

TEST_F(BusTest, MicrophoneDataComesBackInIsochronousInPackets) {
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    USBD_INTERFACE_INFORMATION capture{};
    ASSERT_EQ(SelectInterface(hs::kCaptureInterface, 1, &capture), STATUS_SUCCESS);
    EXPECT_EQ(capture.Pipes[0].EndpointAddress, hs::kCaptureEndpoint);
    // 48 kHz 16-bit: 48 frames a frame, room for one more.
    const ULONG frameBytes = 2 * hs::kMicrophoneChannels;
    const ULONG slot = 49 * frameBytes;
    std::vector<uint8_t> buffer(10 * slot, 0);
    UrbBuffer urb(GET_ISO_URB_SIZE(10));
    BuildIso(urb.get(), capture.Pipes[0].PipeHandle, buffer.data(), ULONG(buffer.size()), 10, slot,
             USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP);
    auto& iso = urb->UrbIsochronousTransfer;
    ASSERT_EQ(SubmitUrb(pdo_, urb.get()), STATUS_SUCCESS);
    ULONG total = 0;
    for (ULONG k = 0; k < 10; ++k) {
        EXPECT_EQ(iso.IsoPacket[k].Status, USBD_STATUS_SUCCESS);
        total += iso.IsoPacket[k].Length;
    }
    EXPECT_EQ(total, 10u * 48 * frameBytes);
    EXPECT_NE(std::accumulate(buffer.begin(), buffer.end(), 0), 0);

    // Slots too small for what the device sends: every packet overruns and is lost.
    const ULONG small = 45 * frameBytes;
    BuildIso(urb.get(), capture.Pipes[0].PipeHandle, buffer.data(), 10 * small, 10, small,
             USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP);
    ASSERT_EQ(SubmitUrb(pdo_, urb.get()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
    EXPECT_EQ(iso.ErrorCount, 10u);
    EXPECT_EQ(iso.IsoPacket[0].Status, USBD_STATUS_DATA_OVERRUN);
    EXPECT_EQ(iso.IsoPacket[0].Length, 0u);
}

TEST_F(BusTest, InterruptTransfersWaitForTheDeviceAndAbortEndsThem) {
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    auto* control = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(interfaces_[0].data());
    const USBD_PIPE_HANDLE statusPipe = control->Pipes[0].PipeHandle;
    uint8_t word[2] = {};
    UrbBuffer urb;
    UsbBuildInterruptOrBulkTransferRequest(
        urb.get(), sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), statusPipe, word, nullptr, 2,
        USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    AsyncRequest request(pdo_);
    EXPECT_EQ(request.Submit(urb.get()), STATUS_PENDING);
    plat::AdvanceTime(500 * kMs);
    EXPECT_FALSE(request.done);
    bus_->WithDevice([](plat::UsbDevice& d) {
        static_cast<sim::AudioDevice10&>(d).PressButton(sim::AudioDevice10::Button::VolumeUp);
    });
    plat::AdvanceTime(100 * kMs);
    ASSERT_TRUE(request.done);
    EXPECT_EQ(request.status, STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 2u);
    EXPECT_EQ(word[1], hs::kPlaybackFeatureUnit);

    // A pending transfer ends cancelled when its pipe is aborted.
    UsbBuildInterruptOrBulkTransferRequest(
        urb.get(), sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), statusPipe, word, nullptr, 2,
        USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    EXPECT_EQ(request.Submit(urb.get()), STATUS_PENDING);
    UrbBuffer abort;
    abort->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    abort->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
    abort->UrbPipeRequest.PipeHandle = statusPipe;
    EXPECT_EQ(SubmitUrb(pdo_, abort.get()), STATUS_SUCCESS);
    ASSERT_TRUE(request.done);
    EXPECT_EQ(request.status, STATUS_CANCELLED);

    // A stalled interrupt pipe stays halted until it is reset.
    bus_->InjectFault({UsbFault::Kind::Stall, hs::kStatusEndpoint});
    bus_->WithDevice([](plat::UsbDevice& d) {
        static_cast<sim::AudioDevice10&>(d).PressButton(sim::AudioDevice10::Button::Mute);
    });
    UsbBuildInterruptOrBulkTransferRequest(
        urb.get(), sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), statusPipe, word, nullptr, 2,
        USBD_TRANSFER_DIRECTION_IN, nullptr);
    EXPECT_EQ(SubmitUrb(pdo_, urb.get()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(SubmitUrb(pdo_, urb.get()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_ENDPOINT_HALTED);
    abort->UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    EXPECT_EQ(SubmitUrb(pdo_, abort.get()), STATUS_SUCCESS);
    UsbBuildInterruptOrBulkTransferRequest(
        urb.get(), sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), statusPipe, word, nullptr, 2,
        USBD_TRANSFER_DIRECTION_IN, nullptr);
    EXPECT_EQ(SubmitUrb(pdo_, urb.get()), STATUS_SUCCESS);
}

TEST_F(BusTest, SurpriseUnplugFailsPendingAndNewRequests) {
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    auto* control = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(interfaces_[0].data());
    uint8_t word[2] = {};
    UrbBuffer urb;
    UsbBuildInterruptOrBulkTransferRequest(
        urb.get(), sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), control->Pipes[0].PipeHandle,
        word, nullptr, 2, USBD_TRANSFER_DIRECTION_IN, nullptr);
    AsyncRequest request(pdo_);
    EXPECT_EQ(request.Submit(urb.get()), STATUS_PENDING);
    bus_->Unplug();
    ASSERT_TRUE(request.done);
    EXPECT_EQ(request.status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    std::vector<uint8_t> read(2);
    EXPECT_EQ(ClassRequest(true, USB_AUDIO_GET_CUR, kVolumeValue, kPlaybackUnitIndex, read),
              STATUS_DEVICE_NOT_CONNECTED);
    ULONG port = 0xFFFF;
    EXPECT_EQ(SendInternal(pdo_, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port), STATUS_SUCCESS);
    EXPECT_EQ(port, 0u);
    EXPECT_EQ(bus_->Pdo(), nullptr);
}

TEST_F(BusTest, PortStatusResetAndCycle) {
    ULONG port = 0;
    EXPECT_EQ(SendInternal(pdo_, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port), STATUS_SUCCESS);
    EXPECT_EQ(port, ULONG(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));
    EXPECT_EQ(SendInternal(pdo_, IOCTL_INTERNAL_USB_GET_PORT_STATUS, nullptr),
              STATUS_INVALID_PARAMETER);
    bus_->FailPortStatus(2);
    EXPECT_EQ(SendInternal(pdo_, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(SendInternal(pdo_, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(SendInternal(pdo_, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port), STATUS_SUCCESS);

    // A reset keeps the configuration and the alternate settings.
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    ASSERT_EQ(SelectInterface(hs::kPlaybackInterface, 1), STATUS_SUCCESS);
    EXPECT_EQ(SendInternal(pdo_, IOCTL_INTERNAL_USB_RESET_PORT, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(bus_->PortResets(), 1u);
    EXPECT_EQ(headset_->ConfigurationValue(), 1);
    EXPECT_EQ(headset_->Interface(hs::kPlaybackInterface)->current, 1);

    // A cycle re-enumerates the device on a new PDO.
    PDEVICE_OBJECT arrived = nullptr, left = nullptr;
    bus_->SetArrivalListener([&](PDEVICE_OBJECT n, PDEVICE_OBJECT o) {
        arrived = n;
        left = o;
    });
    EXPECT_EQ(SendInternal(pdo_, IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(bus_->Pdo(), nullptr);
    EXPECT_EQ(SendInternal(pdo_, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port), STATUS_NO_SUCH_DEVICE);
    std::vector<uint8_t> d;
    EXPECT_EQ(GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, d, 18), STATUS_DEVICE_NOT_CONNECTED);
    plat::AdvanceTime(UsbBus::kReenumerationDelay + kMs);
    ASSERT_NE(bus_->Pdo(), nullptr);
    EXPECT_NE(bus_->Pdo(), pdo_);
    EXPECT_EQ(arrived, bus_->Pdo());
    EXPECT_EQ(left, pdo_);
    EXPECT_EQ(bus_->Enumerations(), 2u);
    EXPECT_EQ(headset_->Address(), 2);
    EXPECT_FALSE(headset_->IsConfigured());
    // The old PDO stays gone; the new one works.
    EXPECT_EQ(SendInternal(pdo_, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port), STATUS_SUCCESS);
    EXPECT_EQ(port, 0u);
    EXPECT_EQ(SendInternal(pdo_, IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr),
              STATUS_DEVICE_NOT_CONNECTED);
    pdo_ = bus_->Pdo();
    EXPECT_EQ(GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, d, 18), STATUS_SUCCESS);
    // The instance that is over goes once nothing is attached to it.
    EXPECT_EQ(bus_->DeleteGonePdos(), 1u);
    EXPECT_EQ(bus_->Pdos(), std::vector<PDEVICE_OBJECT>{pdo_});
}

TEST_F(BusTest, BusInterfaceGivesTheFrameNumberAndSpeed) {
    USB_BUS_INTERFACE_USBDI_V1 bi{};
    IO_STACK_LOCATION parameters{};
    parameters.Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    parameters.Parameters.QueryInterface.Size = sizeof(bi);
    parameters.Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
    parameters.Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&bi);
    ASSERT_EQ(plat::SendPnpRequest(pdo_, IRP_MN_QUERY_INTERFACE, &parameters, nullptr),
              STATUS_SUCCESS);
    ASSERT_NE(bi.BusContext, nullptr);
    plat::AdvanceTime(37 * kMs + 500);
    ULONG frame = 0;
    EXPECT_EQ(bi.QueryBusTime(bi.BusContext, &frame), STATUS_SUCCESS);
    EXPECT_EQ(frame, 37u);
    EXPECT_FALSE(bi.IsDeviceHighSpeed(bi.BusContext));

    // Too small a record, and an identifier the bus does not know.
    parameters.Parameters.QueryInterface.Size = sizeof(USB_BUS_INTERFACE_USBDI_V0);
    EXPECT_EQ(plat::SendPnpRequest(pdo_, IRP_MN_QUERY_INTERFACE, &parameters, nullptr),
              STATUS_INVALID_PARAMETER);
    const GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    parameters.Parameters.QueryInterface.InterfaceType = &other;
    EXPECT_EQ(plat::SendPnpRequest(pdo_, IRP_MN_QUERY_INTERFACE, &parameters, nullptr),
              STATUS_NOT_SUPPORTED);
}

struct IdleProbe {
    int calls = 0;
    static VOID Callback(PVOID context) { ++static_cast<IdleProbe*>(context)->calls; }
};

TEST_F(BusTest, IdleNotificationCallsBackAndEndsOnCancelOrResume) {
    IdleProbe probe;
    USB_IDLE_CALLBACK_INFO info{&IdleProbe::Callback, &probe};
    AsyncRequest request(pdo_);
    EXPECT_EQ(request.Send(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, &info), STATUS_PENDING);
    plat::RunUntilIdle();
    EXPECT_EQ(probe.calls, 1);
    EXPECT_FALSE(request.done);
    AsyncRequest second(pdo_);
    EXPECT_EQ(second.Send(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, &info), STATUS_DEVICE_BUSY);
    request.Cancel();
    EXPECT_EQ(request.status, STATUS_CANCELLED);

    EXPECT_EQ(request.Send(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, &info), STATUS_PENDING);
    plat::RunUntilIdle();
    EXPECT_TRUE(bus_->ResumeFromIdle());
    EXPECT_EQ(request.status, STATUS_SUCCESS);

    bus_->RefuseIdleNotification(true);
    EXPECT_EQ(request.Send(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, &info),
              STATUS_NOT_SUPPORTED);
    USB_IDLE_CALLBACK_INFO empty{};
    EXPECT_EQ(request.Send(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, &empty),
              STATUS_INVALID_PARAMETER);
}

TEST(UsbBusHighSpeed, IsochronousPacketsGoOutInMicroframes) {
    const plat::PoolSnapshot pool = plat::TakePoolSnapshot();
    {
        UsbBus bus;
        // USB 2.00 alone does not make a device high speed; forced, the headset runs at it.
        auto device = std::make_unique<sim::AudioDevice10>(
            sim::DefaultHeadsetDescriptors().UsbVersion(0x0200).Build());
        sim::SetUpDefaultHeadset(*device);
        ASSERT_EQ(bus.Plug(std::move(device)), STATUS_SUCCESS);
        EXPECT_FALSE(bus.IsHighSpeed());
        bus.Unplug();
        device = std::make_unique<sim::AudioDevice10>(
            sim::DefaultHeadsetDescriptors().UsbVersion(0x0200).Build());
        sim::SetUpDefaultHeadset(*device);
        device->SetSpeed(sim::StandardDevice::Speed::High);
        ASSERT_EQ(bus.Plug(std::move(device)), STATUS_SUCCESS);
        EXPECT_TRUE(bus.IsHighSpeed());
        // Reuse the fixture's helpers through a small local client.
        struct Client : BusTest {
            void TestBody() override {}
        };
        Client client;
        client.pdo_ = bus.Pdo();
        ASSERT_EQ(client.SelectConfiguration(), STATUS_SUCCESS);
        USBD_INTERFACE_INFORMATION playback{};
        ASSERT_EQ(client.SelectInterface(hs::kPlaybackInterface, 1, &playback), STATUS_SUCCESS);
        OutStream stream(bus.Pdo(), playback.Pipes[0].PipeHandle, 16, 24, 2, 2);
        stream.Start();
        plat::AdvanceTime(10 * kMs);
        auto* headset = bus.DeviceAs<sim::AudioDevice10>();
        ASSERT_EQ(headset->Speaker()->Packets().size(), 32u);
        const auto& packets = headset->Speaker()->Packets();
        for (size_t k = 0; k < 32; ++k) {
            EXPECT_EQ(packets[k].time.frame, packets[0].time.frame + k / 8);
            EXPECT_EQ(packets[k].time.microframe, k % 8);
        }
        EXPECT_EQ(headset->Speaker()->Data(), stream.sent);
        // A transfer that does not fill whole frames is refused.
        OutStream ragged(bus.Pdo(), playback.Pipes[0].PipeHandle, 5, 24, 1, 1);
        ragged.Start();
        ASSERT_EQ(ragged.statuses.size(), 1u);
        EXPECT_EQ(ragged.statuses[0], STATUS_INVALID_PARAMETER);
    }
    EXPECT_EQ(plat::PoolLeakReport(pool), "");
    plat::ResetKernel();
}

}  // namespace
