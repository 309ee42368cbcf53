#include "platform/usb/usb_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/usb/tests/usb_bus_fixture.h"

namespace {

using namespace usbtest;
using plat::UsbCapture;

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

// A short session (enumeration, configuration, a volume change, a little playback) captured and
// read back by tshark, an independent decoder of the format and of the audio class descriptors.
TEST(UsbCaptureTshark, DecodesTheConfigurationAndAudioDescriptors) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark is not installed; scripts/install-test-tools installs it";
    // TOLVAN_KEEP_CAPTURE names a file to keep the capture in, for a look with Wireshark.
    const char* keep = std::getenv("TOLVAN_KEEP_CAPTURE");
    const std::filesystem::path file =
        keep ? std::filesystem::path(keep)
             : std::filesystem::temp_directory_path() /
                   ("tolvan-usb-capture-" + std::to_string(getpid()) + ".pcap");
    const plat::PoolSnapshot pool = plat::TakePoolSnapshot();
    {
        UsbCapture capture;
        ASSERT_TRUE(capture.Open(file.string()));
        plat::UsbBus bus;
        bus.SetCapture(&capture);
        ASSERT_EQ(bus.Plug(sim::MakeDefaultHeadset()), STATUS_SUCCESS);
        struct Client : BusTest {
            void TestBody() override {}
        } client;
        client.pdo_ = bus.Pdo();
        ASSERT_EQ(client.SelectConfiguration(), STATUS_SUCCESS);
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
    if (!keep)
        std::filesystem::remove(file);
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

}  // namespace
