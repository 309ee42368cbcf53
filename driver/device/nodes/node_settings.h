// Where the unit-bound nodes keep their values in the driver's settings (REG_BINARY directly
// under "Settings"): switches and levels per endpoint kind and channel ("Unit05_ 1_0" is node 5,
// kind 1, channel 0), selectors and terminal-type choices per node ("Unit07_").
#pragma once

#include "platform/kernel/io.h"

// The per-kind prefix of a switch or level node's values; the channel number follows it.
NTSTATUS FormatNodeKindName(PWSTR Name, SIZE_T Bytes, ULONG ElementId, ULONG Kind);
// The name of a selector's or terminal-type choice's value.
NTSTATUS FormatNodeName(PWSTR Name, SIZE_T Bytes, ULONG ElementId);

// A channel's stored value for a kind, into Value (Size bytes); false when there is none (or no
// device object to find the settings by).
bool ReadNodeChannelValue(PDEVICE_OBJECT DeviceObject, ULONG ElementId, ULONG Kind, ULONG Channel,
                          PVOID Value, ULONG Size);
void WriteNodeChannelValue(PDEVICE_OBJECT DeviceObject, ULONG ElementId, ULONG Kind, ULONG Channel,
                           const void* Value, ULONG Size);
bool ReadNodeValue(PDEVICE_OBJECT DeviceObject, ULONG ElementId, PULONG Value);
void WriteNodeValue(PDEVICE_OBJECT DeviceObject, ULONG ElementId, ULONG Value);
