#include "platform/usb/usb_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/usb/tests/usb_bus_fixture.h"

namespace {

using namespace usbtest;
using plat::UsbCapture;

// The microphone's isochronous IN slots (room for 49 frames of 48 kHz 16-bit) and the packets it
// sends into them (48 frames).
constexpr ULONG kInFrameBytes = 2 * hs::kMicrophoneChannels;
constexpr ULONG kInSlot = 49 * kInFrameBytes;
constexpr ULONG kInPacket = 48 * kInFrameBytes;

TEST(UsbCapture, EventRecordsFollowTheMonitorLayout) {
    const USB_DEFAULT_PIPE_SETUP_PACKET setup{0x80, 6, 0x0200, 0, 9};
    UsbCapture::Event e;
    e.id = 0x1122334455667788ULL;
    e.type = 'S';
    e.xferType = UsbCapture::kControl;
    e.endpoint = 0x80;
    e.device = 3;
    e.time100ns = 116444736000000000ULL + 12345678901ULL;  // 1234.5678901 s after 1970
    e.status = UsbCapture::kInProgress;
    e.length = 9;
    e.setup = &setup;
    std::vector<uint8_t> r = UsbCapture::Encode(e, 2);
    ASSERT_EQ(r.size(), 64u);
    EXPECT_EQ(r[8], 'S');
    EXPECT_EQ(r[9], 2);
    EXPECT_EQ(r[10], 0x80);
    EXPECT_EQ(r[11], 3);
    EXPECT_EQ(r[12], 2);
    EXPECT_EQ(r[14], 0);    // setup present
    EXPECT_EQ(r[15], '<');  // IN data comes with the completion
    EXPECT_EQ(r[16] | r[17] << 8, 1234);
    EXPECT_EQ(r[24] | r[25] << 8 | r[26] << 16, 567890);
    EXPECT_EQ(int8_t(r[28]), -115);
    EXPECT_EQ(r[32], 9);
    EXPECT_EQ(std::vector<uint8_t>(r.begin() + 40, r.begin() + 48),
              (std::vector<uint8_t>{0x80, 6, 0, 2, 0, 0, 9, 0}));

    // Isochronous: descriptors between the header and the data.
    const UsbCapture::IsoDescriptor iso[2] = {{0, 0, 4}, {-18, 4, 0}};
    const uint8_t data[4] = {1, 2, 3, 4};
    UsbCapture::Event i;
    i.type = 'C';
    i.xferType = UsbCapture::kIsochronous;
    i.endpoint = 0x01;
    i.iso = iso;
    i.errorCount = 1;
    i.data = data;
    r = UsbCapture::Encode(i, 1);
    ASSERT_EQ(r.size(), 64u + 32 + 4);
    EXPECT_EQ(r[14], '-');
    EXPECT_EQ(r[36], 4);           // captured bytes
    EXPECT_EQ(r[40], 1);           // error count
    EXPECT_EQ(r[44], 2);           // descriptors
    EXPECT_EQ(r[60], 2);           // ndesc
    EXPECT_EQ(r[64 + 16 + 4], 4);  // second descriptor's offset
    EXPECT_EQ(r[96], 1);
}

std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

bool HaveTshark() {
    return std::system("command -v tshark >/dev/null 2>&1") == 0;
}

// Where a test's capture goes: TOLVAN_KEEP_CAPTURE names a file to keep it in, for a look with
// Wireshark; otherwise a temporary file the test removes.
std::filesystem::path CaptureFile(const char* name) {
    if (const char* keep = std::getenv("TOLVAN_KEEP_CAPTURE"))
        return keep;
    return std::filesystem::temp_directory_path() /
           ("tolvan-usb-" + std::string(name) + "-" + std::to_string(getpid()) + ".pcap");
}

void RemoveCapture(const std::filesystem::path& file) {
    if (!std::getenv("TOLVAN_KEEP_CAPTURE"))
        std::filesystem::remove(file);
}

// The default headset on a bus whose traffic goes to a capture file from the start, enumerated
// and configured by a client that uses the bus tests' requests.
struct CapturedSession {
    struct Client : BusTest {
        void TestBody() override {}
    };
    UsbCapture capture;
    plat::UsbBus bus;
    Client client;

    void Start(const std::filesystem::path& file) {
        ASSERT_TRUE(capture.Open(file.string()));
        bus.SetCapture(&capture);
        ASSERT_EQ(bus.Plug(sim::MakeDefaultHeadset()), STATUS_SUCCESS);
        client.pdo_ = bus.Pdo();
        ASSERT_EQ(client.SelectConfiguration(), STATUS_SUCCESS);
    }
};

// A short session (enumeration, configuration, a volume change, a little playback) captured and
// read back by tshark, an independent decoder of the format and of the audio class descriptors.
TEST(UsbCaptureTshark, DecodesTheConfigurationAndAudioDescriptors) {
    if (!HaveTshark())
        GTEST_SKIP() << "tshark is not installed; scripts/install-test-tools installs it";
    const std::filesystem::path file = CaptureFile("session");
    const plat::PoolSnapshot pool = plat::TakePoolSnapshot();
    {
        CapturedSession session;
        ASSERT_NO_FATAL_FAILURE(session.Start(file));
        auto& [capture, bus, client] = session;
        std::vector<uint8_t> volume{0x00, 0xF6};
        ASSERT_EQ(
            client.ClassRequest(false, USB_AUDIO_SET_CUR, USB_AUDIO_VOLUME_CONTROL << 8 | 1,
                                hs::kPlaybackFeatureUnit << 8 | hs::kControlInterface, volume),
            STATUS_SUCCESS);
        USBD_INTERFACE_INFORMATION playback{};
        ASSERT_EQ(client.SelectInterface(hs::kPlaybackInterface, 1, &playback), STATUS_SUCCESS);
        std::vector<uint8_t> samples(4 * 192, 0x11);
        UrbBuffer urb(GET_ISO_URB_SIZE(4));
        BuildIso(urb.get(), playback.Pipes[0].PipeHandle, samples.data(), ULONG(samples.size()), 4,
                 192, USBD_START_ISO_TRANSFER_ASAP);
        ASSERT_EQ(SubmitUrb(bus.Pdo(), urb.get()), STATUS_SUCCESS);
        bus.SetCapture(nullptr);
        EXPECT_GT(capture.EventCount(), 20u);
    }
    EXPECT_EQ(plat::PoolLeakReport(pool), "");
    plat::ResetKernel();

    const std::string text = RunCommand("tshark -r '" + file.string() + "' -V 2>&1");
    RemoveCapture(file);
    EXPECT_EQ(text.find("malformed"), std::string::npos) << text.substr(0, 4000);
    EXPECT_EQ(text.find("Malformed"), std::string::npos);
    for (const char* expected : {"CONFIGURATION DESCRIPTOR", "wTotalLength", "INTERFACE DESCRIPTOR",
                                 "ENDPOINT DESCRIPTOR", "idVendor", "URB_ISOCHRONOUS"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
    }
    // The class-specific descriptors of the AudioControl and AudioStreaming interfaces.
    for (const char* expected :
         {"Audio Control Interface Descriptor: Header Descriptor",
          "Audio Control Interface Descriptor: Feature unit descriptor",
          "Terminal Type: Headphones (0x0302)", "Terminal Type: Microphone (0x0201)",
          "Audio Streaming Interface Descriptor: General AS Descriptor",
          "Audio Streaming Interface Descriptor: Format type descriptor",
          "Samples Frequence: 44100", "Class-specific Audio Streaming Endpoint Descriptor",
          "USB isodesc 3 [Success] (192 bytes)"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
    }
}

// One event as tshark decodes it: the header fields and the isochronous descriptors.
struct DecodedEvent {
    std::string type;  // 'S', 'C' or 'E'
    int transferType = -1;
    int endpoint = -1;
    int status = 0;
    long urbLength = -1;
    long dataLength = -1;
    int interval = -1;
    long startFrame = -1;
    long flags = -1;
    int errorCount = -1;
    std::vector<int> isoStatus;
    std::vector<long> isoLength;
};

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    if (!text.empty() && text.back() == separator)
        parts.emplace_back();
    return parts;
}

long Number(const std::string& text) {
    return text.empty() ? -1 : std::stol(text, nullptr, 0);
}

// The events of the capture other than control transfers, in order.
std::vector<DecodedEvent> DecodePeriodicEvents(const std::filesystem::path& file) {
    const std::string command =
        "tshark -r '" + file.string() +
        "' -Y 'usb.transfer_type != 0x02' -T fields -E separator=/t -E occurrence=a "
        "-e usb.urb_type -e usb.transfer_type -e usb.endpoint_address -e usb.urb_status "
        "-e usb.urb_len -e usb.data_len -e usb.interval -e usb.start_frame "
        "-e usb.copy_of_transfer_flags -e usb.iso.error_count -e usb.iso.iso_status "
        "-e usb.iso.iso_len 2>/dev/null";
    std::vector<DecodedEvent> events;
    for (const std::string& line : Split(RunCommand(command), '\n')) {
        if (line.empty())
            continue;
        const std::vector<std::string> f = Split(line, '\t');
        if (f.size() != 12) {
            ADD_FAILURE() << "unexpected tshark output: " << line;
            continue;
        }
        DecodedEvent e;
        e.type = f[0];
        e.transferType = int(Number(f[1]));
        e.endpoint = int(Number(f[2]));
        e.status = int(Number(f[3]));
        e.urbLength = Number(f[4]);
        e.dataLength = Number(f[5]);
        e.interval = int(Number(f[6]));
        e.startFrame = Number(f[7]);
        e.flags = Number(f[8]);
        e.errorCount = int(Number(f[9]));
        for (const std::string& v : Split(f[10], ','))
            e.isoStatus.push_back(int(Number(v)));
        for (const std::string& v : Split(f[11], ','))
            e.isoLength.push_back(Number(v));
        events.push_back(std::move(e));
    }
    return events;
}

// What the capture must show of each periodic transfer: an interrupt poll, isochronous OUT with a
// packet the bus failed, isochronous IN with short packets, a start frame the bus refused, and
// transfers that ended without running (cancelled, and the device unplugged).
TEST(UsbCaptureTshark, PeriodicTransfersShowWhatTheHostControllerDid) {
    if (!HaveTshark())
        GTEST_SKIP() << "tshark is not installed; scripts/install-test-tools installs it";
    const std::filesystem::path file = CaptureFile("periodic");
    const plat::PoolSnapshot pool = plat::TakePoolSnapshot();
    ULONG outStart = 0, inStart = 0, lateStart = 0, goneStart = 0;
    {
        CapturedSession session;
        ASSERT_NO_FATAL_FAILURE(session.Start(file));
        auto& [capture, bus, client] = session;
        USBD_INTERFACE_INFORMATION playback{}, microphone{};
        ASSERT_EQ(client.SelectInterface(hs::kPlaybackInterface, 1, &playback), STATUS_SUCCESS);
        ASSERT_EQ(client.SelectInterface(hs::kCaptureInterface, 1, &microphone), STATUS_SUCCESS);
        const USBD_PIPE_HANDLE out = playback.Pipes[0].PipeHandle;
        const USBD_PIPE_HANDLE in = microphone.Pipes[0].PipeHandle;
        auto* control = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(client.interfaces_[0].data());

        // A button press reported on the status endpoint.
        bus.WithDevice([](plat::UsbDevice& d) {
            static_cast<sim::AudioDevice10&>(d).PressButton(sim::AudioDevice10::Button::Mute);
        });
        uint8_t word[2] = {};
        UrbBuffer poll;
        UsbBuildInterruptOrBulkTransferRequest(
            poll.get(), sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
            control->Pipes[0].PipeHandle, word, nullptr, 2,
            USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
        ASSERT_EQ(SubmitUrb(bus.Pdo(), poll.get()), STATUS_SUCCESS);

        // Four OUT packets; the third fails on the wire.
        bus.InjectFault({plat::UsbFault::Kind::IsoPacketError, hs::kPlaybackEndpoint, -1, 2, 1});
        std::vector<uint8_t> samples(4 * 192, 0x11);
        UrbBuffer iso(GET_ISO_URB_SIZE(4));
        BuildIso(iso.get(), out, samples.data(), ULONG(samples.size()), 4, 192,
                 USBD_START_ISO_TRANSFER_ASAP);
        ASSERT_EQ(SubmitUrb(bus.Pdo(), iso.get()), STATUS_SUCCESS);
        outStart = iso->UrbIsochronousTransfer.StartFrame;

        // Four IN packets of slots with room for 49 frames; the microphone sends 48 a frame.
        std::vector<uint8_t> recorded(4 * kInSlot);
        BuildIso(
            iso.get(), in, recorded.data(), ULONG(recorded.size()), 4, kInSlot,
            USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP);
        ASSERT_EQ(SubmitUrb(bus.Pdo(), iso.get()), STATUS_SUCCESS);
        inStart = iso->UrbIsochronousTransfer.StartFrame;

        // A start frame too far ahead is refused at submission.
        BuildIso(iso.get(), out, samples.data(), 192, 1, 192, 0, bus.CurrentFrame() + 5000);
        ASSERT_EQ(SubmitUrb(bus.Pdo(), iso.get()), STATUS_UNSUCCESSFUL);

        // Transfers waiting for their frames: one cancelled, one ended by the unplug.
        AsyncRequest cancelled(bus.Pdo()), gone(bus.Pdo());
        lateStart = bus.CurrentFrame() + 50;
        BuildIso(iso.get(), out, samples.data(), ULONG(samples.size()), 4, 192, 0, lateStart);
        ASSERT_EQ(cancelled.Submit(iso.get()), STATUS_PENDING);
        cancelled.Cancel();
        ASSERT_TRUE(cancelled.done);
        std::vector<uint8_t> more(2 * kInSlot);
        UrbBuffer last(GET_ISO_URB_SIZE(2));
        goneStart = bus.CurrentFrame() + 50;
        BuildIso(last.get(), in, more.data(), ULONG(more.size()), 2, kInSlot,
                 USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, goneStart);
        ASSERT_EQ(gone.Submit(last.get()), STATUS_PENDING);
        bus.Unplug();
        ASSERT_TRUE(gone.done);
        bus.SetCapture(nullptr);
    }
    EXPECT_EQ(plat::PoolLeakReport(pool), "");
    plat::ResetKernel();

    const std::vector<DecodedEvent> events = DecodePeriodicEvents(file);
    const std::string text = RunCommand("tshark -r '" + file.string() + "' -V 2>&1");
    // Bytes past what the packet descriptors account for show as leftover data; the interrupt
    // data, which tshark has no class to decode with here, always does.
    const std::string iso =
        RunCommand("tshark -r '" + file.string() + "' -Y 'usb.transfer_type == 0x00' -V 2>&1");
    RemoveCapture(file);
    EXPECT_EQ(text.find("Malformed"), std::string::npos);
    EXPECT_NE(iso.find("URB_ISOCHRONOUS"), std::string::npos);
    EXPECT_EQ(iso.find("Leftover Capture Data"), std::string::npos);

    constexpr int kInterrupt = 1, kIso = 0;
    constexpr long kDirIn = 0x200, kAsap = 0x2;
    constexpr int kExdev = -18, kEproto = -71, kEfbig = -27, kEnoent = -2, kEshutdown = -108;
    const std::vector<int> notDone2{kExdev, kExdev}, notDone4{kExdev, kExdev, kExdev, kExdev};
    struct Expected {
        const char* what;
        std::string type;
        int transferType, endpoint, status;
        long urbLength, dataLength;
        int interval;
        long startFrame, flags;
        int errorCount;
        std::vector<int> isoStatus;
        std::vector<long> isoLength;
    };
    // clang-format off
    const Expected expected[] = {
        // what, type, transfer type, endpoint, status, URB length, data length, interval,
        // start frame, transfer flags, error count; packet results and lengths
        {"interrupt submitted", "'S'", kInterrupt, 0x81, -115, 2, 0, 32, -1, kDirIn, -1, {}, {}},
        {"interrupt completed", "'C'", kInterrupt, 0x81, 0, 2, 2, 32, -1, kDirIn, -1, {}, {}},
        {"out submitted", "'S'", kIso, 0x01, -115, 768, 768, 1, outStart, kAsap, 0,
         notDone4, {192, 192, 192, 192}},
        {"out completed", "'C'", kIso, 0x01, 0, 576, 0, 1, outStart, kAsap, 1,
         {0, 0, kEproto, 0}, {192, 192, 0, 192}},
        {"in submitted", "'S'", kIso, 0x82, -115, 4 * kInSlot, 0, 1, inStart, kDirIn | kAsap, 0,
         notDone4, {kInSlot, kInSlot, kInSlot, kInSlot}},
        {"in completed", "'C'", kIso, 0x82, 0, 4 * kInPacket, 3 * kInSlot + kInPacket, 1, inStart,
         kDirIn | kAsap, 0, {0, 0, 0, 0}, {kInPacket, kInPacket, kInPacket, kInPacket}},
        {"refused start frame submitted", "'S'", kIso, 0x01, -115, 192, 192, 1, -1, 0, 0,
         {kExdev}, {192}},
        {"refused start frame", "'E'", kIso, 0x01, kEfbig, 0, 0, 0, 0, 0, 0, {}, {}},
        {"cancelled submitted", "'S'", kIso, 0x01, -115, 768, 768, 1, lateStart, 0, 0,
         notDone4, {192, 192, 192, 192}},
        {"cancelled", "'C'", kIso, 0x01, kEnoent, 0, 0, 1, lateStart, 0, 4,
         notDone4, {0, 0, 0, 0}},
        {"unplugged submitted", "'S'", kIso, 0x82, -115, 2 * kInSlot, 0, 1, goneStart, kDirIn, 0,
         notDone2, {kInSlot, kInSlot}},
        {"unplugged", "'C'", kIso, 0x82, kEshutdown, 0, 0, 1, goneStart, kDirIn, 2,
         notDone2, {0, 0}},
    };
    // clang-format on
    ASSERT_EQ(events.size(), std::size(expected));
    for (size_t i = 0; i < events.size(); ++i) {
        const DecodedEvent& e = events[i];
        const Expected& x = expected[i];
        EXPECT_EQ(e.type, x.type) << x.what;
        EXPECT_EQ(e.transferType, x.transferType) << x.what;
        EXPECT_EQ(e.endpoint, x.endpoint) << x.what;
        EXPECT_EQ(e.status, x.status) << x.what;
        EXPECT_EQ(e.urbLength, x.urbLength) << x.what;
        EXPECT_EQ(e.dataLength, x.dataLength) << x.what;
        EXPECT_EQ(e.interval, x.interval) << x.what;
        if (x.startFrame >= 0) {
            EXPECT_EQ(e.startFrame, x.startFrame) << x.what;
        }
        EXPECT_EQ(e.flags, x.flags) << x.what;
        if (x.errorCount >= 0) {
            EXPECT_EQ(e.errorCount, x.errorCount) << x.what;
        }
        EXPECT_EQ(e.isoStatus, x.isoStatus) << x.what;
        EXPECT_EQ(e.isoLength, x.isoLength) << x.what;
    }
}

}  // namespace
