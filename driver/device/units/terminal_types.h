// USB terminal types and the endpoint kinds they stand for, and the colours of the maker's jack
// descriptions. Four tables map a terminal type to a kind: what an input or output terminal
// reports, and which feature record an input terminal (or a chip-variant output terminal) looks
// up.
#pragma once

#include "platform/kernel/ntdef.h"

inline constexpr USHORT kTerminalUsbStreaming = 0x0101;
inline constexpr USHORT kTerminalMicrophone = 0x0201;
inline constexpr USHORT kTerminalDesktopMicrophone = 0x0202;
inline constexpr USHORT kTerminalHeadphones = 0x0302;
inline constexpr USHORT kTerminalHandset = 0x0401;
inline constexpr USHORT kTerminalHeadset = 0x0402;
inline constexpr USHORT kTerminalAnalogConnector = 0x0601;
inline constexpr USHORT kTerminalLineConnector = 0x0603;
inline constexpr USHORT kTerminalSpdif = 0x0605;

// The kind an input terminal reports.
ULONG InputTerminalKind(USHORT TerminalType);
// The kind whose feature record an input terminal uses.
ULONG InputTerminalTypeToKind(USHORT TerminalType);
// The kind an output terminal reports.
ULONG OutputTerminalKind(USHORT TerminalType);
// The kind whose feature record a chip-variant output terminal uses.
ULONG OutputTerminalTypeToKind(USHORT TerminalType);
// The kind an output terminal takes when the device reports that its type changed.
ULONG ReportedOutputTerminalKind(USHORT TerminalType);

// Whether an input terminal of the type can have jacks (microphones, bidirectional terminals,
// connectors).
bool InputTerminalHasJacks(USHORT TerminalType);

// 0x00RRGGBB of the 4-bit colour index of a jack description.
ULONG JackColor(ULONG Index);
