/*
 * Builds a class 1.0 function for two chips that differ only in data: a VariantChip names the
 * chip, its pool tag and a table from feature unit ids to level scales. CreateTopology takes the
 * feature record from the chip's row and then runs the base class's parse, during which each
 * AudioControl descriptor comes back to CreateUnit. That makes a variant terminal or a scaled
 * feature unit, or passes the descriptor to the generic class. The record must be in place before
 * the parse begins.
 */
#include "driver/adapter/functions/usb_audio10_function_bc.h"

namespace {

// Which feature units keep their levels in the chip's own scale; any other id is a class 1.0
// feature unit.
constexpr VariantUnitRow kVariantBUnits[] = {
    {9, 9, VariantLevel::B1},
    {10, 10, VariantLevel::B3},
    {13, 13, VariantLevel::B2},
};
constexpr VariantUnitRow kVariantCUnits[] = {
    {9, 9, VariantLevel::C1},
    {10, 12, VariantLevel::C3},
    {13, 14, VariantLevel::C2},
};

// Each function object keeps a reference to its chip, and the chip's span points at the table
// above, so all of these must stay objects of static lifetime.
const VariantChip kVariantB = {ChipFunction::VariantB, UACB_FUNCTION_TAG, kVariantBUnits};
const VariantChip kVariantC = {ChipFunction::VariantC, UACC_FUNCTION_TAG, kVariantCUnits};

// Both ends of a range are included and the first matching row wins, so ranges must not overlap.
// Id 11 falls in variant C's row 10 to 12 and gives C3; in variant B no row holds it, and the null
// result sends the descriptor to the generic feature unit.
const VariantUnitRow* FindScale(const VariantChip& chip, UCHAR id) {
    for (const VariantUnitRow& row : chip.units)
        if (id >= row.firstId && id <= row.lastId)
            return &row;
    return nullptr;
}

// Makes a function of the class under the tag and hands out its non-delegating IUnknown with
// one reference.
template <class Function>
NTSTATUS CreateAs(ULONG tag, PUNKNOWN* unknown, PUNKNOWN outer, USHORT vendorId, USHORT productId) {
    if (!unknown)
        return STATUS_INVALID_PARAMETER;
    auto* function = new (NonPagedPool, tag) Function(outer, vendorId, productId);
    if (!function)
        return STATUS_INSUFFICIENT_RESOURCES;
    *unknown = function->GetNonDelegatingUnknown();
    (*unknown)->AddRef();
    return STATUS_SUCCESS;
}

// The unit is handed out before it is parsed, so after a failed parse the caller still holds one
// reference and must release it. Only a failed allocation leaves the caller's pointer as it was,
// which is why that pointer has to start as null.
template <class Unit, class... Arguments>
NTSTATUS ParseNew(ULONG tag, const UCHAR* descriptor, IAudioHal* hal, CUnit** made,
                  Arguments... arguments) {
    auto* unit = new (NonPagedPool, tag) Unit(arguments...);
    if (!unit)
        return STATUS_INSUFFICIENT_RESOURCES;
    unit->AddRef();
    *made = unit;
    return unit->Parse(descriptor, hal, hal);
}

}  // namespace

CUSBAudio10FunctionVariant::CUSBAudio10FunctionVariant(PUNKNOWN OuterUnknown, USHORT VendorId,
                                                       USHORT ProductId, const VariantChip& Chip)
    : CUSBAudio10Function(OuterUnknown, VendorId, ProductId), m_Chip(Chip) {}

// Going straight to CAudioHal skips the generic function's own answer, and that is what withholds
// the IUSBAudioFunction face.
NTSTATUS CUSBAudio10FunctionVariant::NonDelegatingQueryInterface(REFIID InterfaceId,
                                                                 PVOID* Interface) {
    return CAudioHal::NonDelegatingQueryInterface(InterfaceId, Interface);
}

NTSTATUS CUSBAudio10FunctionVariant::CreateTopology() {
    PVOID face = nullptr;
    if (!NT_SUCCESS(static_cast<IAudioHal*>(this)->QueryInterface(IID_IUSBDevice, &face)))
        return STATUS_UNSUCCESSFUL;
    auto* usb = static_cast<IUSBDevice*>(face);
    const ChipRow* chip = FindChipOfFunction(m_Chip.function);
    // A chip without a row gets an empty record and the start goes on.
    m_FeatureInfo = chip ? ChipRecordOf(*chip, m_VendorId, m_ProductId) : DeviceFeatureInfo{};
    const NTSTATUS status = ParseApplyAndRestore(usb);
    usb->Release();
    return status;
}

NTSTATUS CUSBAudio10FunctionVariant::CreateUnit(const UCHAR* Descriptor) {
    // The count before the unit is added serves as its provisional id: the first unit gets 0, the
    // next 1.
    const ULONG provisional = GetUnitCount();
    IAudioHal* hal = static_cast<IAudioHal*>(this);
    const ULONG tag = m_Chip.poolTag;
    CUnit* unit = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    const VariantUnitRow* scaled = nullptr;
    switch (Descriptor[2]) {
        case kAcInputTerminal:
            status = ParseNew<CVariantInputTerminal>(tag, Descriptor, hal, &unit, provisional);
            break;
        case kAcOutputTerminal:
            status = ParseNew<CVariantOutputTerminal>(tag, Descriptor, hal, &unit, provisional);
            break;
        case kAcFeatureUnit:
            // The id is read only from a descriptor long enough to hold it; a shorter one is the
            // class unit's to refuse.
            scaled = Descriptor[0] > 3 ? FindScale(m_Chip, Descriptor[3]) : nullptr;
            if (!scaled)
                return CUSBAudio10Function::CreateUnit(Descriptor);
            status = ParseNew<CVariantFeatureUnit>(tag, Descriptor, hal, &unit, provisional,
                                                   scaled->scale);
            break;
        default:
            // Mixers and selectors are the class's; anything else is refused there.
            return CUSBAudio10Function::CreateUnit(Descriptor);
    }
    if (NT_SUCCESS(status))
        status = AddUnit(unit);
    // This drops the reference ParseNew took. A unit that was added lives on through the list's
    // reference; one that failed to parse or to be added is freed here.
    if (unit)
        unit->Release();
    return status;
}

CUSBAudio10FunctionB::CUSBAudio10FunctionB(PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId)
    : CUSBAudio10FunctionVariant(OuterUnknown, VendorId, ProductId, kVariantB) {}

NTSTATUS CUSBAudio10FunctionB::Create(PUNKNOWN* Unknown, PUNKNOWN OuterUnknown, USHORT VendorId,
                                      USHORT ProductId) {
    return CreateAs<CUSBAudio10FunctionB>(UACB_FUNCTION_TAG, Unknown, OuterUnknown, VendorId,
                                          ProductId);
}

CUSBAudio10FunctionC::CUSBAudio10FunctionC(PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId)
    : CUSBAudio10FunctionVariant(OuterUnknown, VendorId, ProductId, kVariantC) {}

NTSTATUS CUSBAudio10FunctionC::Create(PUNKNOWN* Unknown, PUNKNOWN OuterUnknown, USHORT VendorId,
                                      USHORT ProductId) {
    return CreateAs<CUSBAudio10FunctionC>(UACC_FUNCTION_TAG, Unknown, OuterUnknown, VendorId,
                                          ProductId);
}
