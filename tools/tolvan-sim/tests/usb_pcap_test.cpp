// The bus capture read back: the control requests submitted, with the data a host-to-device
// request carried; completions and other transfers are passed over; a file that is not such a
// capture is refused with a one-line reason.
#include "tools/tolvan-sim/usb_pcap.h"

#include <gtest/gtest.h>

#include "platform/testing/scratch_root.h"
#include "platform/usb/usb_capture.h"

namespace {

TEST(UsbPcap, ControlRequestsComeBackInOrderWithTheirData) {
    ptest::ScratchFolder folder{"usb-pcap"};
    const std::string path = folder.Host("bus.pcap");
    plat::UsbCapture capture;
    ASSERT_TRUE(capture.Open(path));
    const USB_DEFAULT_PIPE_SETUP_PACKET setCur{0x21, 0x01, 0x0201, 0x0200, 2};
    const USB_DEFAULT_PIPE_SETUP_PACKET getCur{0xA1, 0x81, 0x0201, 0x0200, 2};
    const uint8_t volume[] = {0x00, 0xF4};
    plat::UsbCapture::Event e;
    e.type = 'S';
    e.setup = &setCur;
    e.length = 2;
    e.data = volume;
    capture.Write(e);
    e.type = 'C';  // its completion: not a request
    capture.Write(e);
    plat::UsbCapture::Event iso;
    iso.xferType = plat::UsbCapture::kIsochronous;
    iso.endpoint = 0x01;
    iso.data = volume;
    capture.Write(iso);
    plat::UsbCapture::Event in;
    in.setup = &getCur;
    in.endpoint = 0x80;
    in.length = 2;
    capture.Write(in);
    capture.Close();

    std::vector<sim::CapturedRequest> requests;
    std::string error;
    ASSERT_TRUE(sim::ReadControlRequests(path, &requests, &error)) << error;
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].setup.bRequest, 0x01);
    EXPECT_EQ(requests[0].setup.wValue, 0x0201);
    EXPECT_EQ(requests[0].setup.wIndex, 0x0200);
    EXPECT_EQ(requests[0].data, (std::vector<uint8_t>{0x00, 0xF4}));
    EXPECT_EQ(requests[1].setup.bRequest, 0x81);
    EXPECT_TRUE(requests[1].data.empty());
}

TEST(UsbPcap, OtherFilesAreRefused) {
    ptest::ScratchFolder folder{"usb-pcap"};
    folder.WriteBytes("text", "not a capture at all, but long enough to have a header");
    std::vector<sim::CapturedRequest> requests;
    std::string error;
    EXPECT_FALSE(sim::ReadControlRequests(folder.Host("text"), &requests, &error));
    EXPECT_NE(error.find("not a capture"), std::string::npos);
    EXPECT_FALSE(sim::ReadControlRequests(folder.Host("missing"), &requests, &error));
    EXPECT_NE(error.find("cannot read"), std::string::npos);
}

}  // namespace
