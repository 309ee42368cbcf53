// The chips and devices the driver knows, as tables of named rows. A chip is recognised by its
// vendor string: its row names the function object that serves it, what is read of the chip
// before its feature record applies, and the record. A device is recognised by its identity
// (vendor and product id): its row names how the driver treats it apart. Adding a chip or a
// device is adding a row.
#pragma once

#include <span>

#include "contract/device_feature_info.h"
#include "contract/known_headsets.h"
#include "platform/common/wintypes.h"

// The function object that serves a chip. The class 2.0 function serves every class 2.0 device.
enum class ChipFunction { Generic10, VariantB, VariantC, VariantD, Audio20 };

// What is read of the chip before its record applies: vendor IN requests to the "other"
// recipient, one byte each, wIndex 0.
enum class ProbeKind {
    None,         // the record applies as it stands
    FullFeature,  // one configuration byte: the record applies when it holds `expected`, and the
                  // device has no engine features otherwise
    Mode,         // a mode byte (the mode in bits 1 to 3) and a disable byte (bit 1): mode
                  // `expected` gets the record, `secondMode` the record with `secondModeFlags`;
                  // any other mode, or the disable bit, fails the start
};

struct ChipProbe {
    ProbeKind kind = ProbeKind::None;
    UCHAR request = 0;
    USHORT value = 0;         // the configuration byte, or the mode byte
    USHORT disableValue = 0;  // Mode: the disable byte
    UCHAR expected = 0;       // FullFeature: the full-feature value; Mode: the first mode
    UCHAR secondMode = 0;     // Mode
};

enum class VendorMatch { Prefix, Whole };

struct ChipRow {
    const char* name;
    const char16_t* vendorString;
    VendorMatch match;
    ChipFunction function;
    ChipProbe probe;
    DeviceFeatureInfo record;  // the device record of the function's endpoints
    ULONG secondModeFlags;     // ProbeKind::Mode: the flags of the chip's second mode
};

// The maker's vendor id: its devices are told apart by product id.
inline constexpr USHORT kMakerVendorId = headset_id::kMakerVendor;

// How a device is treated apart.
enum DeviceQuirk : ULONG {
    // No vendor string is needed: `record` is the device record.
    kQuirkRecordWithoutString = 1u << 0,
    // On chip `chip`, `record.featureMask` takes the place of the chip's feature mask.
    kQuirkChipFeatureMask = 1u << 1,
    // Every endpoint, S/PDIF included, keeps the device's features and flags (no decoder
    // features), and its microphones are marked.
    kQuirkWholeRecord = 1u << 2,
    // Units 16 and 64 of its descriptors must be output terminals.
    kQuirkTwoOutputTerminals = 1u << 3,
    // One of the maker's own devices whose manufacturer name is written.
    kQuirkNamedMaker = 1u << 4,
};

struct DeviceRow {
    const char* name;
    USHORT vendorId;
    USHORT productId;
    ULONG quirks;
    const char16_t* chip;      // the vendor string of the chip whose record the row changes
    DeviceFeatureInfo record;  // kQuirkRecordWithoutString, kQuirkChipFeatureMask
    ULONG clearedFeatures;     // feature bits taken off the chip's record
    // Which of variant D's known devices this is (1 to 4; 0: none). The variant D function
    // adjusts its switches and record by it.
    UCHAR variantDDevice = 0;
};

// The record a function gives every device it serves, whatever its chip.
struct FunctionRow {
    const char* name;
    ChipFunction function;
    DeviceFeatureInfo record;
};

// The tables themselves, in the order they are searched.
std::span<const ChipRow> KnownChips();
std::span<const DeviceRow> KnownDevices();
std::span<const FunctionRow> KnownFunctions();
// The row of a function with a record of its own; null for one whose record comes from its chip.
const FunctionRow* FindFunction(ChipFunction Function);

// The row of the chip whose vendor string this is (Length characters); null for a chip the
// driver does not know.
const ChipRow* FindChip(const char16_t* Vendor, ULONG Length);
// The row of a device; null for a device with no row.
const DeviceRow* FindDevice(USHORT VendorId, USHORT ProductId);
// The row of the chip a function serves (the first one); null when none.
const ChipRow* FindChipOfFunction(ChipFunction Function);
// A chip's device record as a device of that identity has it (kQuirkChipFeatureMask and the
// cleared features of the device's row applied).
DeviceFeatureInfo ChipRecordOf(const ChipRow& Chip, USHORT VendorId, USHORT ProductId);
bool HasQuirk(USHORT VendorId, USHORT ProductId, ULONG Quirk);
