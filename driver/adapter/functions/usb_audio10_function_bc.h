// CUSBAudio10FunctionB and CUSBAudio10FunctionC: the class 1.0 function for two of the maker's
// chips, chosen by the chip's vendor string (known_devices.h). Each is the generic class 1.0
// function with four changes:
// - a fixed device feature record (its chip's row, a device row may change it);
// - its own units: the variant terminals, and for some feature unit ids a variant feature unit
//   whose levels keep the chip's register scale (variant_units.h); which id takes which scale is
//   the chip's table beside the class;
// - the status thread and the endpoint records stay the generic ones;
// - no IUSBAudioFunction face: the adapter keeps none for these devices, so nothing can ask them
//   for an endpoint update (their output terminals offer no choice of type anyway).
#pragma once

#include <span>

#include "driver/adapter/functions/known_devices.h"
#include "driver/adapter/functions/usb_audio10_function.h"
#include "driver/device/units/variant_units.h"

// Pool tags of the two functions and what they allocate ("UACB", "UACC").
#define UACB_FUNCTION_TAG ((ULONG)0x42434155)
#define UACC_FUNCTION_TAG ((ULONG)0x43434155)

// Feature units from FirstId to LastId keep levels in Scale.
struct VariantUnitRow {
    UCHAR firstId;
    UCHAR lastId;
    VariantLevel scale;
};

struct VariantChip {
    ChipFunction function;
    ULONG poolTag;
    std::span<const VariantUnitRow> units;
};

class CUSBAudio10FunctionVariant : public CUSBAudio10Function {
public:
    // IUnknown and IAudioHal, IAdapterPowerManagement; nothing else.
    NTSTATUS NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override;
    NTSTATUS CreateTopology() override;

    const VariantChip& Chip() const { return m_Chip; }

protected:
    CUSBAudio10FunctionVariant(PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId,
                               const VariantChip& Chip);
    NTSTATUS CreateUnit(const UCHAR* Descriptor) override;

private:
    const VariantChip& m_Chip;
};

class CUSBAudio10FunctionB : public CUSBAudio10FunctionVariant {
public:
    CUSBAudio10FunctionB(PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId);
    static NTSTATUS Create(PUNKNOWN* Unknown, PUNKNOWN OuterUnknown, USHORT VendorId,
                           USHORT ProductId);
};

class CUSBAudio10FunctionC : public CUSBAudio10FunctionVariant {
public:
    CUSBAudio10FunctionC(PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId);
    static NTSTATUS Create(PUNKNOWN* Unknown, PUNKNOWN OuterUnknown, USHORT VendorId,
                           USHORT ProductId);
};
