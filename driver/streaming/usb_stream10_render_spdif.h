// CUSBStream10RenderSpdif: the class 1.0 render stream of the variant D chip, whose digital output
// is switched by the chip's HID control registers rather than by class requests. Two things
// differ from its base:
// - when the device model names the endpoint, its formats follow the endpoint's kind: speakers
//   offer neither AC-3 pass-through nor 96 kHz PCM, headphones 96 kHz PCM (alternate setting 5),
//   S/PDIF both (AC-3 over IEC 61937 at 44.1 and 48 kHz on setting 2, at 96 kHz on setting 5);
// - every open tells the chip the S/PDIF rate (register 0, mask 0x7000) and whether the data is
//   PCM (mask 0x0002), so the output follows the client that opened it: the pass-through pin's
//   AC-3 or the engine's PCM.
// Renaming the endpoint again (after a change of its kind) edits the lists again; the edits
// remove before they add, so they do not pile up.
#pragma once

#include "driver/device/units/variant_d_units.h"
#include "driver/streaming/usb_stream10_render.h"

class CUSBStream10RenderSpdif : public CUSBStream10Render {
public:
    // The chip's rate codes, register 0 under kRateMask, and its data mode under kModeMask.
    static constexpr USHORT kRateMask = 0x7000;
    static constexpr USHORT kModeMask = 0x0002;
    static constexpr USHORT kModePcm = 0x0000;
    static constexpr USHORT kModeCompressed = 0x0002;

    CUSBStream10RenderSpdif(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG ElementId);

    // IStreamEngine: the base's name, then the format lists of the kind.
    NTSTATUS SetName(PCWSTR Name) override;
    NTSTATUS OpenStream(CUsbStreamClient* Client, PULONG StartFrame) override;
    void SetHidRegisters(IVariantDRegisters* Registers) override { m_Registers = Registers; }

    NTSTATUS RemoveAc3Formats();
    NTSTATUS RemovePcm96kFormats();
    NTSTATUS AddAc3Formats();
    NTSTATUS AddPcm96kFormat();

private:
    // Unlinks and frees every entry of the three lists that the predicate picks.
    void RemoveFormats(bool (*Picks)(const WAVEFORMATEXTENSIBLE& Format));

    IVariantDRegisters* m_Registers = nullptr;  // the function; it owns the stream
};
