/*
 * Answers from constant tables which chip a vendor string belongs to, how a device of a given
 * identity is treated apart, and which feature record results. The searches run from the first row
 * down and return the first match, so row order decides between rows that could both match.
 * ChipRecordOf joins two tables: it starts from the chip's record and applies the changes of the
 * device's row. Returned pointers refer to rows that live as long as the driver, so callers do not
 * free them.
 */
#include "driver/adapter/functions/known_devices.h"

#include "driver/adapter/functions/device_strings.h"

namespace {

// Fields that are not named stay zero, so a row that leaves out decoders or flags has none.
constexpr DeviceFeatureInfo Record(ULONG features, ULONG decoders = 0, ULONG flags = 0) {
    DeviceFeatureInfo record{};
    record.featureMask = features;
    record.decoderMask = decoders;
    record.flags = flags;
    return record;
}

// The four enhancers of the effect parameter records and the features the maker's chips share.
constexpr ULONG kEnhancers = kFeatureEffectParameters;
// Shared by the rows of chips E and F and by the three reduced chip E devices, so a change here
// reaches all five records.
constexpr ULONG kChipCommon =
    kFeatureDecodersOffA | kFeaturePanelBit7 | kFeatureMagicVoice | kEnhancers;
constexpr ULONG kChipFlags = kDeviceFeatureGxLow | kDeviceFeaturePanelFlag6;

// The values follow the field order of ChipProbe; the two zeros fill disableValue and secondMode,
// which belong to the Mode probe.
constexpr ChipProbe kChipEProbe = {
    ProbeKind::FullFeature, chip::kChipERequest, chip::kChipEValue, 0, chip::kChipEFullFeature, 0};
constexpr ChipProbe kChipGProbe = {ProbeKind::Mode,       chip::kChipGRequest,
                                   chip::kChipGModeValue, chip::kChipGDisableValue,
                                   chip::kChipGFirstMode, chip::kChipGSecondMode};

// Four rows name Generic10, and the first of them is what FindChipOfFunction returns for it, so
// moving rows can change that answer. The vendorString pointers also serve as the identity of a
// chip: rows of kDevices refer to a chip by the same constant.
const ChipRow kChips[] = {
    {"variant D",
     chip::kVariantD,
     VendorMatch::Prefix,
     ChipFunction::VariantD,
     {},
     Record(kFeatureVirtualSpeaker | kFeaturePanelBit1 | kFeatureEqualiser |
            kFeatureBassManagement | kFeatureKaraoke | kFeatureMicEffects | kFeaturePanelBit16 |
            kEnhancers),
     0},
    {"variant C",
     chip::kVariantC,
     VendorMatch::Prefix,
     ChipFunction::VariantC,
     {},
     Record(kFeatureVirtualSpeaker | kFeaturePanelBit1 | kFeatureEqualiser |
                kFeatureBassManagement | kFeatureDecodersOffA | kFeatureKaraoke |
                kFeatureMicEffects | kFeaturePanelBit16 | kEnhancers,
            kDecoderHeadphoneVirtualiser | kDecoderMx2x),
     0},
    {"variant B",
     chip::kVariantB,
     VendorMatch::Prefix,
     ChipFunction::VariantB,
     {},
     Record(kFeatureVirtualSpeaker | kFeaturePanelBit1 | kFeatureEqualiser |
            kFeatureBassManagement),
     0},
    {"chip E", chip::kChipE, VendorMatch::Prefix, ChipFunction::Generic10, kChipEProbe,
     Record(kChipCommon | kFeatureMicArrayB, 0, kChipFlags), 0},
    {"chip F",
     chip::kChipF,
     VendorMatch::Whole,
     ChipFunction::Generic10,
     {},
     Record(kChipCommon | kFeatureEqualiser | kFeatureMicArrayB, 0, kChipFlags),
     0},
    {"chip G", chip::kChipG, VendorMatch::Whole, ChipFunction::Generic10, kChipGProbe,
     Record(kFeatureVirtualSpeaker | kFeaturePanelBit1 | kFeatureEqualiser | kFeaturePanelBit7 |
            kFeatureKaraoke | kFeatureMicEcho | kFeaturePanelBit16 | kFeatureMagicVoice),
     kDeviceFeatureAsio},
    // The laboratory chip offers every engine feature: the decoders (their switch-off bits
    // clear), smart volume, the microphone array and the GX environment effect among them.
    {"laboratory",
     chip::kLaboratory,
     VendorMatch::Whole,
     ChipFunction::Generic10,
     {},
     Record(kFeatureVirtualSpeaker | kFeaturePanelBit1 | kFeatureEqualiser |
                kFeatureBassManagement | kFeatureSmartVolume | kFeaturePanelBit7 |
                kFeatureMicArray | kFeatureKaraoke | kFeatureMicEffects | kFeaturePanelBit16 |
                kEnhancers,
            kDecoderHeadphoneVirtualiser | kDecoderMx2x | kDecoderNexa, kDeviceFeatureGx),
     0},
};

constexpr USHORT kOtherMaker = headset_id::kOtherMakerVendor;

// A row that changes a chip's record must name the chip by its constant from the chip namespace,
// because ChipRecordOf compares the pointers and not the characters. Rows with a null chip leave
// chip records alone and act through their quirks.
const DeviceRow kDevices[] = {
    {"other maker's fixed record A", kOtherMaker, headset_id::kOtherFixedRecordA,
     kQuirkRecordWithoutString, nullptr, Record(kFeatureEqualiser | kFeatureDecodersOffA), 0},
    {"other maker's fixed record B", kOtherMaker, headset_id::kOtherFixedRecordB,
     kQuirkRecordWithoutString, nullptr,
     Record(kFeatureEqualiser | kFeatureDecodersOff | kFeatureMicArrayStereo | kEnhancers,
            kDecoderHeadphoneVirtualiser | kDecoderMx2x),
     0},
    // Chip E devices of another maker with a reduced record.
    {"other maker's chip E 1", kOtherMaker, headset_id::kOtherChipE1, kQuirkChipFeatureMask,
     chip::kChipE, Record(kChipCommon | kFeatureVirtualSpeaker | kFeatureEqualiser), 0},
    {"other maker's chip E 2", kOtherMaker, headset_id::kOtherChipE2, kQuirkChipFeatureMask,
     chip::kChipE, Record(kChipCommon | kFeatureVirtualSpeaker | kFeatureEqualiser), 0},
    {"other maker's chip E 3", kOtherMaker, headset_id::kOtherChipE3, kQuirkChipFeatureMask,
     chip::kChipE, Record(kChipCommon | kFeatureVirtualSpeaker | kFeatureEqualiser), 0},
    // A variant B device of another maker with the equaliser alone.
    {"other maker's variant B", kOtherMaker, headset_id::kOtherVariantB, kQuirkChipFeatureMask,
     chip::kVariantB, Record(kFeatureEqualiser | kFeatureDecodersOffA), 0},
    // Variant D's four known devices: three of another maker, the fourth the maker's own.
    {"variant D device 1", kOtherMaker, headset_id::kOtherVariantD1, 0, chip::kVariantD, {}, 0, 1},
    {"variant D device 2", kOtherMaker, headset_id::kOtherVariantD2, 0, chip::kVariantD, {}, 0, 2},
    {"variant D device 3", kOtherMaker, headset_id::kOtherVariantD3, 0, chip::kVariantD, {}, 0, 3},
    {"variant D device 4",
     kMakerVendorId,
     headset_id::kVariantDDevice4,
     0,
     chip::kVariantD,
     {},
     0,
     4},
    {"chip E without the array's bit 12",
     kMakerVendorId,
     headset_id::kChipE,
     0,
     chip::kChipE,
     {},
     kFeatureMicArrayB},
    {"whole record", kMakerVendorId, headset_id::kWholeRecord, kQuirkWholeRecord, nullptr, {}, 0},
    {"two output terminals",
     kMakerVendorId,
     headset_id::kTwoOutputTerminals,
     kQuirkTwoOutputTerminals,
     nullptr,
     {},
     0},
    {"named maker 1", kMakerVendorId, headset_id::kNamedMaker1, kQuirkNamedMaker, nullptr, {}, 0},
    {"named maker 2", kMakerVendorId, headset_id::kNamedMaker2, kQuirkNamedMaker, nullptr, {}, 0},
};

// The class 2.0 function offers the whole engine on playback (its endpoints take what their kind
// allows of it); the microphones get their echo and voice changer. No decoders. ASIO on playback
// as on capture (every class 2.0 capture endpoint offers it), so that a class 2.0 headset streams
// PCM and DSD to an ASIO client both ways.
const FunctionRow kFunctions[] = {
    {"class 2.0", ChipFunction::Audio20,
     Record(kFeatureVirtualSpeaker | kFeatureEqualiser | kFeatureBassManagement |
                kFeatureSmartVolume | kFeatureKaraoke | kFeatureMicEffects | kEnhancers,
            0, kDeviceFeatureAsio)},
};

// A prefix row accepts longer strings, a whole row does not: "QZE4" followed by more characters is
// still chip E, while "QZF601" followed by one more character is not chip F.
bool Matches(const ChipRow& row, const char16_t* vendor, ULONG length) {
    if (!StartsWith(vendor, length, row.vendorString))
        return false;
    if (row.match == VendorMatch::Prefix)
        return true;
    // The text already begins with the row's string, so equal lengths are enough to make the two
    // equal.
    ULONG whole = 0;
    while (row.vendorString[whole])
        ++whole;
    return length == whole;
}

}  // namespace

std::span<const ChipRow> KnownChips() {
    return kChips;
}

std::span<const DeviceRow> KnownDevices() {
    return kDevices;
}

std::span<const FunctionRow> KnownFunctions() {
    return kFunctions;
}

// Audio20 is the one function with a row here; the others get null and take their record from the
// chip.
const FunctionRow* FindFunction(ChipFunction Function) {
    for (const FunctionRow& row : kFunctions)
        if (row.function == Function)
            return &row;
    return nullptr;
}

const ChipRow* FindChip(const char16_t* Vendor, ULONG Length) {
    for (const ChipRow& row : kChips)
        if (Matches(row, Vendor, Length))
            return &row;
    return nullptr;
}

// Both ids must match, since product ids are told apart within one vendor.
const DeviceRow* FindDevice(USHORT VendorId, USHORT ProductId) {
    for (const DeviceRow& row : kDevices)
        if (row.vendorId == VendorId && row.productId == ProductId)
            return &row;
    return nullptr;
}

// Several chips can share a function, and the first row wins: Generic10 gives the row of chip E,
// not those of chips F, G or the laboratory chip.
const ChipRow* FindChipOfFunction(ChipFunction Function) {
    for (const ChipRow& row : kChips)
        if (row.function == Function)
            return &row;
    return nullptr;
}

// Works on a copy, so the table row stays as it is for the next device.
DeviceFeatureInfo ChipRecordOf(const ChipRow& Chip, USHORT VendorId, USHORT ProductId) {
    DeviceFeatureInfo record = Chip.record;
    const DeviceRow* device = FindDevice(VendorId, ProductId);
    // Compares addresses, which works because both tables point to the same inline constants. A
    // device row made for another chip, or for none, has no effect on this record.
    if (device && device->chip == Chip.vendorString) {
        // Replacement comes before clearing, so cleared features are also taken out of a mask that
        // the device row supplied. Decoder mask and flags stay those of the chip.
        if (device->quirks & kQuirkChipFeatureMask)
            record.featureMask = device->record.featureMask;
        record.featureMask &= ~device->clearedFeatures;
    }
    return record;
}

// A device with no row has no quirks. If Quirk holds several bits, one of them being set is
// enough.
bool HasQuirk(USHORT VendorId, USHORT ProductId, ULONG Quirk) {
    const DeviceRow* row = FindDevice(VendorId, ProductId);
    return row && (row->quirks & Quirk) != 0;
}
