// The USB identities of the headsets built on the maker's chips: the maker's own products, and the
// devices of other makers that carry one of its chips. The ids are the project's own, each chosen
// once, here: the simulated headsets take their identities from this table, the driver's device
// table names its rows by it, and the panel serves exactly the devices of `kServedHeadsets`.
#pragma once

#include "platform/common/wintypes.h"

namespace headset_id {

inline constexpr USHORT kMakerVendor = 0x3C77;
inline constexpr USHORT kOtherMakerVendor = 0x2E7A;

// The maker's products (vendor kMakerVendor).
inline constexpr USHORT kSkarrow = 0x0240;  // chip F: headphones (also with 7.1 speakers, karaoke)
inline constexpr USHORT kChipE = 0x0241;
inline constexpr USHORT kWholeRecord = 0x0242;
inline constexpr USHORT kTwoOutputTerminals = 0x0243;
inline constexpr USHORT kNamedMaker1 = 0x0244;
inline constexpr USHORT kNamedMaker2 = 0x0245;
inline constexpr USHORT kVariantB = 0x0250;
inline constexpr USHORT kVariantC = 0x0260;
inline constexpr USHORT kVariantD = 0x0270;
inline constexpr USHORT kVariantDDevice4 = 0x0271;
inline constexpr USHORT kAudio20 = 0x0280;  // the class 2.0 headset

// Other makers' devices (vendor kOtherMakerVendor). The first two carry no chip of the maker's:
// the driver gives them fixed records, and the panel does not serve them.
inline constexpr USHORT kOtherFixedRecordA = 0x0A01;
inline constexpr USHORT kOtherFixedRecordB = 0x0A02;
inline constexpr USHORT kOtherChipE1 = 0x0B01;
inline constexpr USHORT kOtherChipE2 = 0x0B02;
inline constexpr USHORT kOtherChipE3 = 0x0B03;
inline constexpr USHORT kOtherVariantB = 0x0C01;
inline constexpr USHORT kOtherVariantD1 = 0x0D01;
inline constexpr USHORT kOtherVariantD2 = 0x0D02;
inline constexpr USHORT kOtherVariantD3 = 0x0D03;
// Other makers' studio headsets that the ASIO interface knows: they start from another ASIO sample
// type (the first 24-bit packed samples, the others 32-bit samples with 24 valid bits) and are
// told by a vendor request when ASIO streaming starts and stops.
inline constexpr USHORT kOtherAsio24Bit = 0x0E01;
inline constexpr USHORT kOtherAsioStudio1 = 0x0E02;
inline constexpr USHORT kOtherAsioStudio2 = 0x0E03;
inline constexpr USHORT kOtherAsioStudio3 = 0x0E04;
inline constexpr USHORT kOtherAsioStudio4 = 0x0E05;

// The project's own laboratory headset, on an identity of its own that no maker's product uses:
// its chip's record offers every engine feature, so that each can be heard through the driver.
// The panel does not serve it.
inline constexpr USHORT kLaboratoryVendor = 0xF7A0;
inline constexpr USHORT kLaboratory = 0x0001;

}  // namespace headset_id

struct HeadsetIdentity {
    USHORT vendorId;
    USHORT productId;
};

// Every device on one of the maker's chips: the headsets the control panel serves.
inline constexpr HeadsetIdentity kServedHeadsets[] = {
    {headset_id::kMakerVendor, headset_id::kSkarrow},
    {headset_id::kMakerVendor, headset_id::kChipE},
    {headset_id::kMakerVendor, headset_id::kWholeRecord},
    {headset_id::kMakerVendor, headset_id::kTwoOutputTerminals},
    {headset_id::kMakerVendor, headset_id::kNamedMaker1},
    {headset_id::kMakerVendor, headset_id::kNamedMaker2},
    {headset_id::kMakerVendor, headset_id::kVariantB},
    {headset_id::kMakerVendor, headset_id::kVariantC},
    {headset_id::kMakerVendor, headset_id::kVariantD},
    {headset_id::kMakerVendor, headset_id::kVariantDDevice4},
    {headset_id::kMakerVendor, headset_id::kAudio20},
    {headset_id::kOtherMakerVendor, headset_id::kOtherChipE1},
    {headset_id::kOtherMakerVendor, headset_id::kOtherChipE2},
    {headset_id::kOtherMakerVendor, headset_id::kOtherChipE3},
    {headset_id::kOtherMakerVendor, headset_id::kOtherVariantB},
    {headset_id::kOtherMakerVendor, headset_id::kOtherVariantD1},
    {headset_id::kOtherMakerVendor, headset_id::kOtherVariantD2},
    {headset_id::kOtherMakerVendor, headset_id::kOtherVariantD3},
};

// The headset whose buttons the panel's button library opens.
inline constexpr HeadsetIdentity kButtonHeadset = {headset_id::kMakerVendor, headset_id::kSkarrow};
