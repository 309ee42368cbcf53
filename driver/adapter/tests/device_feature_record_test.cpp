// The feature record the generic class 1.0 function finds for the chip in a headset: by its
// vendor string, its configuration bytes and its identity; devices whose chip cannot be told
// (or is in a mode the driver does not serve) do not start, and an ASIO-capable record opens the
// ASIO interface.
#include "contract/device_feature_info.h"
#include "contract/device_interface_classes.h"
#include "driver/adapter/functions/device_strings.h"
#include "headset_shapes.h"

namespace mtest {
namespace {

using RecordTest = ShapedHeadsetTest;

struct Register {
    UCHAR request;
    USHORT value;
    UCHAR answer;
};

struct RecordCase {
    const char* name;
    USHORT vendorId, productId;
    const char16_t* vendorString;  // null: none
    std::vector<Register> registers;
    NTSTATUS start;
    ULONG mask, decoder, flags;  // of the headphone endpoint
};

constexpr USHORT kOther = 0x1234;

const RecordCase kRecords[] = {
    {"chip F", kOther, 1, chip::kChipF, {}, STATUS_SUCCESS, 0x3E10A4, 0, 0x41},
    // Every feature bit but the two that switch the decoders off, all three decoders, and the
    // GX environment effect.
    {"the laboratory chip", kOther, 1, chip::kLaboratory, {}, STATUS_SUCCESS, 0x3FF69F, 0x4C, 0x5},
    {"chip E at full feature",
     kOther,
     1,
     u"QZE4 headset",
     {{chip::kChipERequest, chip::kChipEValue, chip::kChipEFullFeature}},
     STATUS_SUCCESS,
     0x3E10A0,
     0,
     0x41},
    {"chip E in another configuration",
     kOther,
     1,
     u"QZE4 headset",
     {{chip::kChipERequest, chip::kChipEValue, 0x11}},
     STATUS_SUCCESS,
     0,
     0,
     0},
    {"chip E of another maker's product",
     0x2E7A,
     0x0B02,
     u"QZE4",
     {{chip::kChipERequest, chip::kChipEValue, chip::kChipEFullFeature}},
     STATUS_SUCCESS,
     0x3E00A5,
     0,
     0x41},
    {"chip E without its array feature",
     0x3C77,
     0x0241,
     u"QZE4",
     {{chip::kChipERequest, chip::kChipEValue, chip::kChipEFullFeature}},
     STATUS_SUCCESS,
     0x3E00A0,
     0,
     0x41},
    // The configuration byte is not answered.
    {"chip E that stalls", kOther, 1, u"QZE4", {}, STATUS_UNSUCCESSFUL, 0, 0, 0},
    {"chip G in its first mode",
     kOther,
     1,
     chip::kChipG,
     {{chip::kChipGRequest, chip::kChipGModeValue, chip::kChipGFirstMode << 1},
      {chip::kChipGRequest, chip::kChipGDisableValue, 0}},
     STATUS_SUCCESS,
     0x3E087,
     0,
     0},
    {"chip G in its second mode",
     kOther,
     1,
     chip::kChipG,
     {{chip::kChipGRequest, chip::kChipGModeValue, chip::kChipGSecondMode << 1},
      {chip::kChipGRequest, chip::kChipGDisableValue, 0}},
     STATUS_SUCCESS,
     0x3E087,
     0,
     0x2},
    {"chip G disabled",
     kOther,
     1,
     chip::kChipG,
     {{chip::kChipGRequest, chip::kChipGModeValue, chip::kChipGSecondMode << 1},
      {chip::kChipGRequest, chip::kChipGDisableValue, 0x2}},
     STATUS_UNSUCCESSFUL,
     0,
     0,
     0},
    {"chip G in a mode the driver does not serve",
     kOther,
     1,
     chip::kChipG,
     {{chip::kChipGRequest, chip::kChipGModeValue, 5 << 1},
      {chip::kChipGRequest, chip::kChipGDisableValue, 0}},
     STATUS_UNSUCCESSFUL,
     0,
     0,
     0},
    {"another maker's chip", kOther, 1, u"ACME audio", {}, STATUS_SUCCESS, 0, 0, 0},
    {"no vendor string, first fixed identity",
     0x2E7A,
     0x0A01,
     nullptr,
     {},
     STATUS_SUCCESS,
     0x24,
     0,
     0},
    {"no vendor string, second fixed identity",
     0x2E7A,
     0x0A02,
     nullptr,
     {},
     STATUS_SUCCESS,
     0x3C0264,
     12,
     0},
    {"no vendor string", kOther, 1, nullptr, {}, STATUS_UNSUCCESSFUL, 0, 0, 0},
};

TEST_F(RecordTest, TheChipDecidesTheRecordOrRefusesTheStart) {
    for (const RecordCase& c : kRecords) {
        SCOPED_TRACE(c.name);
        sim::DescriptorBuilder b = Shape(PlaybackPath, {kPlayback}, false);
        b.Device(c.vendorId, c.productId);
        if (c.vendorString)
            b.String(kVendorStringIndex, c.vendorString);
        const NTSTATUS status = Start(b, [&](sim::AudioDevice10& device) {
            for (const Register& r : c.registers)
                device.SetVendorRegister(r.request, r.value, 0, {r.answer});
        });
        EXPECT_EQ(status, c.start);
        if (NT_SUCCESS(status)) {
            DeviceFeatureInfo info{};
            ASSERT_EQ(Adapter()->GetDeviceInfo(0, &info), STATUS_SUCCESS);
            EXPECT_EQ(info.featureMask, c.mask);
            EXPECT_EQ(info.decoderMask, c.decoder);
            EXPECT_EQ(info.flags, c.flags);
            // Only an ASIO-capable endpoint (flags bit 1) opens the ASIO interface.
            EXPECT_EQ(References(GUID_AsioPrivateInterface).size(), (c.flags & 0x2) ? 1u : 0u);
            // Its own, the topology filter's and the wave filter's.
            EXPECT_EQ(References(GUID_EnumPrivateInterface).size(), 3u);
        }
        ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
        EXPECT_EQ(plat::PoolLeakReport(loaded_), "");
    }
}

}  // namespace
}  // namespace mtest
