// The endpoint's feature record as its readers see it: the decoder features switched off by the
// feature mask, the GX environment needing both of its flags, and the ASIO flag.
#include "contract/device_feature_info.h"

#include <gtest/gtest.h>

namespace {

TEST(DeviceFeatureInfo, ReadersHonourTheSwitchesOfTheRecord) {
    struct Case {
        ULONG featureMask;
        ULONG decoderMask;
        ULONG flags;
        ULONG decoders;
        bool gx;
        bool asio;
    };
    const Case kCases[] = {
        {0, 0, 0, 0, false, false},  // a cleared record offers nothing
        {kFeatureEqualiser, kDecoderMx2x | kDecoderNexa, 0, kDecoderMx2x | kDecoderNexa, false,
         false},
        {1u << 5, kDecoderHeadphoneVirtualiser, 0, 0, false, false},
        {1u << 6, kDecoderMx2x, 0, 0, false, false},
        {0, 0, 1u << 0, 0, false, false},
        {0, 0, 1u << 2, 0, false, false},
        {0, 0, (1u << 0) | (1u << 2), 0, true, false},
        {0, 0, kDeviceFeatureAsio, 0, false, true},
    };
    for (const Case& c : kCases) {
        DeviceFeatureInfo info{};
        info.featureMask = c.featureMask;
        info.decoderMask = c.decoderMask;
        info.flags = c.flags;
        EXPECT_EQ(DecoderMaskInForce(info), c.decoders) << c.featureMask << " " << c.decoderMask;
        EXPECT_EQ(OffersGxEnvironment(info), c.gx) << c.flags;
        EXPECT_EQ(IsAsioCapable(info), c.asio) << c.flags;
    }
}

}  // namespace
