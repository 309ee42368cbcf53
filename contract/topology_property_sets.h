// The private property sets of the device's topology filter, through which configuration clients
// reach the device-specific controls and the terminals' jack and feature data.
#pragma once

#include "platform/common/wintypes.h"

// {1B4400F0-9627-4EE7-A593-B37C034EF0DE}: 2 a fixed value (filter), 3 a level set that raises
// the node's control-change event (level nodes), 4 a pin's jack descriptions (filter).
inline constexpr GUID TopologyPropertySet = {
    0x1B4400F0, 0x9627, 0x4EE7, {0xA5, 0x93, 0xB3, 0x7C, 0x03, 0x4E, 0xF0, 0xDE}};
// {A210D309-0822-456B-BD3C-2196567CADA7}: 1 a pin's terminal information (its feature record).
inline constexpr GUID TerminalInfoPropertySet = {
    0xA210D309, 0x0822, 0x456B, {0xBD, 0x3C, 0x21, 0x96, 0x56, 0x7C, 0xAD, 0xA7}};
// {00A34C4A-26E6-4095-98E9-77FAE2F11FB6}: 1 the identity of a device-specific node.
inline constexpr GUID NodeIdentityPropertySet = {
    0x00A34C4A, 0x26E6, 0x4095, {0x98, 0xE9, 0x77, 0xFA, 0xE2, 0xF1, 0x1F, 0xB6}};
// {ED76304D-B322-4ECB-9B9E-8E13C1465F04}: 1 the kinds a terminal-type choice offers, 2 the one
// in force.
inline constexpr GUID ProcessingNodePropertySet = {
    0xED76304D, 0xB322, 0x4ECB, {0x9B, 0x9E, 0x8E, 0x13, 0xC1, 0x46, 0x5F, 0x04}};

inline constexpr ULONG kTopologyFixedValue = 2;
inline constexpr ULONG kTopologyLevelWithEvent = 3;
inline constexpr ULONG kTopologyJackDescriptions = 4;
inline constexpr ULONG kTerminalInfo = 1;
inline constexpr ULONG kNodeIdentity = 1;
inline constexpr ULONG kProcessingValues = 1;
inline constexpr ULONG kProcessingCurrent = 2;

// What TopologyPropertySet 2 answers.
inline constexpr ULONG kTopologyFixedAnswer = 0x00030000;
