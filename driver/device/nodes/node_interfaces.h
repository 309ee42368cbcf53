// The interfaces of the kernel-streaming nodes of the device model, and the node type codes.
//
// Every node is a topology element (topology_element.h) with a type code and one primary
// interface: switches (mute, automatic gain, loudness, device-specific switches) answer
// ISwitchNode, levels (volume, tone, device-specific level) ILevelNode, a selector ISelectorNode,
// terminal pins ITerminal, a sum ISumNodeMode, the terminal-type choice ITerminalTypeSelector and
// a clock IClockSource. Switch and level nodes also answer IEndpointKindListener, because their
// stored values are kept per endpoint kind. Nodes on one input of a selector answer
// ISelectorListener.
//
// Levels are signed 32-bit decibels with 16 fractional bits; kLevelMinusInfinity stands for
// silence.
#pragma once

#include "contract/device_feature_info.h"
#include "driver/device/topology_element.h"
#include "platform/kernel/callback.h"
#include "platform/kernel/io.h"

// Node type codes (ITopologyElement::GetType of a node).
inline constexpr ULONG kNodeInputTerminal = 0;
inline constexpr ULONG kNodeOutputTerminal = 1;
inline constexpr ULONG kNodeMute = 2;
inline constexpr ULONG kNodeVolume = 3;
inline constexpr ULONG kNodeSelector = 4;
inline constexpr ULONG kNodeSum = 5;
inline constexpr ULONG kNodeAutomaticGain = 6;
inline constexpr ULONG kNodeLoudness = 7;
inline constexpr ULONG kNodeDeviceLevel = 8;
inline constexpr ULONG kNodeBass = 9;
inline constexpr ULONG kNodeMid = 10;
inline constexpr ULONG kNodeTreble = 11;
inline constexpr ULONG kNodeClock = 12;
inline constexpr ULONG kNodeProcessing = 13;
// A device-specific value inside a range (INodeRange).
inline constexpr ULONG kNodeDeviceRange = 18;
inline constexpr ULONG kNodeDeviceSwitch = 19;
inline constexpr ULONG kNodeDeviceSwitch2 = 20;

inline constexpr LONG kLevelMinusInfinity = LONG(0x80000000);

// Pool tags of the node classes' arrays.
#define SWITCH_NODE_TAG ((ULONG)0x6761544D)    // "MTag"
#define LEVEL_NODE_TAG ((ULONG)0x67615456)     // "VTag"
#define SELECTOR_NODE_TAG ((ULONG)0x546C6553)  // "SelT"
#define TERMINAL_NODE_TAG ((ULONG)0x54726554)  // "TerT"
#define CLOCK_NODE_TAG ((ULONG)0x636F6C63)     // "cloc"

// One jack of a terminal, nine 32-bit fields (the first six and the connected flag in the
// kernel-streaming jack description's terms).
struct JackRecord {
    ULONG channelMapping;
    ULONG color;  // 0x00RRGGBB
    ULONG connectionType;
    ULONG geoLocation;
    ULONG genLocation;
    ULONG portConnection;
    ULONG reserved;
    ULONG connected;       // its low byte is byte 28 of the record
    ULONG presenceDetect;  // the device can tell whether something is plugged in
};
static_assert(sizeof(JackRecord) == 36);
static_assert(offsetof(JackRecord, connected) == 28);

// At most this many types an output terminal can present itself as.
inline constexpr ULONG kMaxTerminalTypes = 5;

// {8EDE1D42-90E4-4B08-96EF-7CBBC472F9ED}
inline constexpr GUID IID_ISwitchNode = {
    0x8EDE1D42, 0x90E4, 0x4B08, {0x96, 0xEF, 0x7C, 0xBB, 0xC4, 0x72, 0xF9, 0xED}};
// {B0446B44-06EB-403F-8B78-E1E963DEA3CD}
inline constexpr GUID IID_ILevelNode = {
    0xB0446B44, 0x06EB, 0x403F, {0x8B, 0x78, 0xE1, 0xE9, 0x63, 0xDE, 0xA3, 0xCD}};
// {524FA5C2-9FBF-4FC8-B8D2-DC302DEDB0DF}
inline constexpr GUID IID_ISelectorNode = {
    0x524FA5C2, 0x9FBF, 0x4FC8, {0xB8, 0xD2, 0xDC, 0x30, 0x2D, 0xED, 0xB0, 0xDF}};
// {540C5664-4620-4FDB-9B81-7E2145D95BE3}
inline constexpr GUID IID_ITerminal = {
    0x540C5664, 0x4620, 0x4FDB, {0x9B, 0x81, 0x7E, 0x21, 0x45, 0xD9, 0x5B, 0xE3}};
// {9E3FB612-FCD2-4C51-88BA-B1BD3734F1B5}
inline constexpr GUID IID_ISumNodeMode = {
    0x9E3FB612, 0xFCD2, 0x4C51, {0x88, 0xBA, 0xB1, 0xBD, 0x37, 0x34, 0xF1, 0xB5}};
// {DC7604D8-C1F4-4EA1-818C-F744191B5B18}
inline constexpr GUID IID_ITerminalTypeSelector = {
    0xDC7604D8, 0xC1F4, 0x4EA1, {0x81, 0x8C, 0xF7, 0x44, 0x19, 0x1B, 0x5B, 0x18}};
// {E1A6E8A0-3C43-4950-901B-9E84F6C3C2EC}
inline constexpr GUID IID_IClockSource = {
    0xE1A6E8A0, 0x3C43, 0x4950, {0x90, 0x1B, 0x9E, 0x84, 0xF6, 0xC3, 0xC2, 0xEC}};
// {03449A8C-92DC-45CA-859F-AC21AD70C59F}
inline constexpr GUID IID_IEndpointKindListener = {
    0x03449A8C, 0x92DC, 0x45CA, {0x85, 0x9F, 0xAC, 0x21, 0xAD, 0x70, 0xC5, 0x9F}};
// {D31296ED-008B-4C8C-A239-4E6B322E9626}
inline constexpr GUID IID_ISelectorListener = {
    0xD31296ED, 0x008B, 0x4C8C, {0xA2, 0x39, 0x4E, 0x6B, 0x32, 0x2E, 0x96, 0x26}};
// {39F527DD-1800-4CFA-B3F3-4FCD2C6301BB}
inline constexpr GUID IID_INodeRange = {
    0x39F527DD, 0x1800, 0x4CFA, {0xB3, 0xF3, 0x4F, 0xCD, 0x2C, 0x63, 0x01, 0xBB}};

struct ISwitchNode : public IUnknown {
    // STATUS_INVALID_PARAMETER for a channel not below the count or a null pointer.
    virtual NTSTATUS GetValue(ULONG Channel, PUCHAR Value) = 0;
    virtual NTSTATUS SetValue(ULONG Channel, UCHAR Value) = 0;
    // The channel count, at most 2 unless the endpoint kind is Stream, SPK, HDMI or Line.
    virtual NTSTATUS GetChannelCount(PULONG Count) = 0;
    virtual NTSTATUS Init(ULONG SourceId, ULONG ChannelCount) = 0;
};

struct ILevelNode : public IUnknown {
    // The channel count itself is accepted (an extra slot); above it STATUS_INVALID_PARAMETER.
    virtual NTSTATUS GetLevel(ULONG Channel, PLONG Level) = 0;
    virtual NTSTATUS SetLevel(ULONG Channel, LONG Level) = 0;
    virtual NTSTATUS GetRange(PLONG Maximum, PLONG Minimum, PLONG Resolution) = 0;
    virtual NTSTATUS GetChannelCount(PULONG Count) = 0;
    virtual NTSTATUS Init(ULONG SourceId, ULONG ChannelCount, LONG Maximum, LONG Minimum,
                          LONG Resolution) = 0;
};

struct IEndpointKindListener : public IUnknown {
    // The node's endpoint kind (its values are kept per kind). A callback object, when given,
    // is told of the change.
    virtual NTSTATUS SetEndpointKind(ULONG Kind, PCALLBACK_OBJECT Callback) = 0;
};

struct ISelectorListener : public IUnknown {
    virtual NTSTATUS Reserved() = 0;  // does nothing; success
    virtual NTSTATUS SetSelectedInput(ULONG Input) = 0;
    virtual NTSTATUS SetInputIndex(ULONG Input) = 0;
};

// Inputs are numbered from 1.
struct ISelectorNode : public IUnknown {
    virtual NTSTATUS GetSource(PULONG Input) = 0;
    virtual NTSTATUS SetSource(ULONG Input) = 0;
    virtual NTSTATUS GetSourceCount(PULONG Count) = 0;
    virtual NTSTATUS AddListener(ISelectorListener* Listener) = 0;
};

// The terminal pins (and the terminals the pins mirror). TypeIndex names one of the types an
// output terminal can take.
struct ITerminal : public IUnknown {
    virtual NTSTATUS GetEndpointKind(PULONG Kind) = 0;
    virtual NTSTATUS GetTypeCount(PULONG Count) = 0;
    // Kinds, as many as GetTypeCount gives.
    virtual NTSTATUS GetTypes(PULONG Kinds) = 0;
    virtual NTSTATUS SelectType(ULONG Kind) = 0;
    virtual NTSTATUS GetJackCount(PULONG Count, ULONG TypeIndex) = 0;
    // Copies at most Bytes bytes of JackRecords.
    virtual NTSTATUS GetJackRecords(ULONG Bytes, PVOID Records, ULONG TypeIndex) = 0;
    virtual NTSTATUS GetTerminalInfo(DeviceFeatureInfo* Info) = 0;
};

struct ISumNodeMode : public IUnknown {
    // Set: the sum presents itself as an input terminal (a source pin); clear: a sum again.
    virtual NTSTATUS SetCaptureSide(BOOLEAN CaptureSide) = 0;
};

struct ITerminalTypeSelector : public IUnknown {
    virtual NTSTATUS GetEndpointKind(PULONG Kind) = 0;
    virtual NTSTATUS GetKindCount(PULONG Count) = 0;
    virtual NTSTATUS GetKinds(PULONG Kinds) = 0;
    virtual NTSTATUS SelectKind(ULONG Kind) = 0;
    virtual BOOLEAN IsChanged() = 0;
    virtual NTSTATUS ClearChanged() = 0;
    virtual NTSTATUS AddListener(IEndpointKindListener* Listener) = 0;
    virtual NTSTATUS Init(ULONG SourceId, ULONG Count, const ULONG* Kinds) = 0;
};

// A device-specific node of code 18: one unsigned value inside a range the node gives. No node
// class of the device model has this code yet; the topology filter answers any that does.
struct INodeRange : public IUnknown {
    virtual NTSTATUS GetValue(PULONG Value) = 0;
    // A value outside the range is the node's to refuse.
    virtual NTSTATUS SetValue(ULONG Value) = 0;
    virtual NTSTATUS GetRange(PULONG Minimum, PULONG Maximum) = 0;
};

struct IClockSource : public IUnknown {
    // *Count is the capacity on the way in; below the stored count nothing is copied.
    virtual NTSTATUS GetRates(PULONG Count, PULONG Rates) = 0;
    virtual NTSTATUS GetRateCount(PULONG Count) = 0;
    virtual NTSTATUS SetCurrentRate(ULONG Rate) = 0;
    virtual NTSTATUS GetCurrentRate(PULONG Rate) = 0;
    virtual NTSTATUS IsClockValid(PULONG Valid) = 0;
    virtual NTSTATUS Init(ULONG Count, const ULONG* Rates) = 0;
};

// The notification of a changed control on the device's callback object: kind 1, then 1, the
// element id of the node, and a zero 64-bit field. The second argument of the notification is
// null.
struct AudioHalNotification {
    ULONG kind;
    ULONG one;
    ULONG elementId;
    ULONGLONG reserved;
};
static_assert(sizeof(AudioHalNotification) == 24);
static_assert(offsetof(AudioHalNotification, reserved) == 16);
inline constexpr ULONG kAudioHalControlChanged = 1;
// Which voice function a device's microphone array can keep (second word 2): with a non-zero
// 64-bit field it cannot beamform, with zero it cannot run ENC.
inline constexpr ULONG kAudioHalVoiceFunction = 3;

// Tells a callback object that a node's control changed.
inline void NotifyControlChange(PCALLBACK_OBJECT Callback, ULONG ElementId) {
    AudioHalNotification n{kAudioHalControlChanged, 1, ElementId, 0};
    ExNotifyCallback(Callback, &n, nullptr);
}
