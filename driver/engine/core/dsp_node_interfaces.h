// The node interfaces of the render graph. Entry order is fixed: nodes of other subsystems and
// the host's render output node implement and call these tables by position, so reserved
// entries stay in place. An entry a class does not override answers STATUS_NOT_IMPLEMENTED
// (the default tables).
#pragma once

#include "platform/kernel/ntdef.h"

// The result of a sound-source or output request the engine cannot serve in that format.
#define DSPERR_BADFORMAT ((HRESULT)0x8878000AL)
// An operation refused while a sound source plays.
#define DSPERR_INVALIDCALL ((HRESULT)0x88780032L)

// A stereo pair of planar float buffers and the pair's fill flag: a node adds into a pair whose
// flag is set and otherwise overwrites it and sets the flag.
struct DspBufferTriple {
    float* left;
    float* right;
    ULONG* filled;
};

struct IDspNodeControl;

// {08806A00-5E38-11D4-AF01-0050044F07BE}
inline constexpr GUID IID_IDspNode = {
    0x08806A00, 0x5E38, 0x11D4, {0xAF, 0x01, 0x00, 0x50, 0x04, 0x4F, 0x07, 0xBE}};
// {B9FF62A2-C1BC-11D2-8E38-00A0C99CFEB4}
inline constexpr GUID IID_IDspNodeControl = {
    0xB9FF62A2, 0xC1BC, 0x11D2, {0x8E, 0x38, 0x00, 0xA0, 0xC9, 0x9C, 0xFE, 0xB4}};
// {302EFA20-2112-11D4-AF01-0050044F07BE}
inline constexpr GUID IID_IDspMixBus = {
    0x302EFA20, 0x2112, 0x11D4, {0xAF, 0x01, 0x00, 0x50, 0x04, 0x4F, 0x07, 0xBE}};

// The processing and pull interface of a node: 24 entries.
struct IDspNode : IUnknown {
    virtual NTSTATUS NodeReserved3() { return STATUS_NOT_IMPLEMENTED; }
    // Hold consumer (AddRef) as the node's consumer; null releases the held one.
    virtual NTSTATUS ConnectOutput(IDspNodeControl* consumer) { return STATUS_NOT_IMPLEMENTED; }
    virtual NTSTATUS NodeReserved5() { return STATUS_NOT_IMPLEMENTED; }
    // Copies the node's current stereo mix into two planar buffers.
    virtual NTSTATUS ReadStereo(float* left, float* right, ULONG frames) {
        return STATUS_NOT_IMPLEMENTED;
    }
    virtual NTSTATUS NodeReserved7() { return STATUS_NOT_IMPLEMENTED; }
    virtual NTSTATUS NodeReserved8() { return STATUS_NOT_IMPLEMENTED; }
    virtual NTSTATUS Process1(const DspBufferTriple& a, ULONG frames, LONG mode) {
        return STATUS_NOT_IMPLEMENTED;
    }
    virtual NTSTATUS Process2(const DspBufferTriple& a, const DspBufferTriple& b, ULONG frames,
                              LONG mode) {
        return STATUS_NOT_IMPLEMENTED;
    }
    virtual NTSTATUS NodeReserved11() { return STATUS_NOT_IMPLEMENTED; }
    virtual NTSTATUS NodeReserved12() { return STATUS_NOT_IMPLEMENTED; }
    // Pulls one block: writes into buffer (size bytes) from *offset on and advances *offset by
    // the bytes written.
    virtual NTSTATUS Read(PUCHAR buffer, ULONG size, PULONG offset) {
        return STATUS_NOT_IMPLEMENTED;
    }
    virtual NTSTATUS NodeReserved14() { return STATUS_NOT_IMPLEMENTED; }
    virtual NTSTATUS NodeReserved15() { return STATUS_NOT_IMPLEMENTED; }
    // Reserved entries shaped as Read: a node may answer its pull through them too (the render
    // mixer does).
    virtual NTSTATUS NodeReserved16(PUCHAR buffer, ULONG size, PULONG offset) {
        return STATUS_NOT_IMPLEMENTED;
    }
    virtual NTSTATUS NodeReserved17(PUCHAR buffer, ULONG size, PULONG offset) {
        return STATUS_NOT_IMPLEMENTED;
    }
    virtual NTSTATUS NodeReserved18() { return STATUS_NOT_IMPLEMENTED; }
    virtual NTSTATUS NodeReserved19() { return STATUS_NOT_IMPLEMENTED; }
    virtual NTSTATUS Process3(const DspBufferTriple& a, const DspBufferTriple& b,
                              const DspBufferTriple& c, ULONG frames, LONG mode) {
        return STATUS_NOT_IMPLEMENTED;
    }
    virtual NTSTATUS Process4(const DspBufferTriple& a, const DspBufferTriple& b,
                              const DspBufferTriple& c, const DspBufferTriple& d, ULONG frames,
                              LONG mode) {
        return STATUS_NOT_IMPLEMENTED;
    }
    // Shaped as Read, as the two above.
    virtual NTSTATUS NodeReserved22(PUCHAR buffer, ULONG size, PULONG offset) {
        return STATUS_NOT_IMPLEMENTED;
    }
    virtual NTSTATUS NodeReserved23() { return STATUS_NOT_IMPLEMENTED; }
};

// The control interface of a node: 13 entries (volume-carrying nodes add SetChannelVolume).
struct IDspNodeControl : IUnknown {
    virtual NTSTATUS Start() { return STATUS_NOT_IMPLEMENTED; }
    virtual NTSTATUS Stop() { return STATUS_NOT_IMPLEMENTED; }
    // Runs the node's step for the current block.
    virtual NTSTATUS Service() { return STATUS_NOT_IMPLEMENTED; }
    virtual NTSTATUS SetFrequency(ULONG frequency) { return STATUS_NOT_IMPLEMENTED; }
    // A record of two 32-bit words (for a sound source, the volumes of channels 0 and 1).
    virtual NTSTATUS SetParameterPair(const ULONG* pair) { return STATUS_NOT_IMPLEMENTED; }
    virtual NTSTATUS GetPosition(PULONG position) { return STATUS_NOT_IMPLEMENTED; }
    virtual NTSTATUS SetPosition(ULONG position) { return STATUS_NOT_IMPLEMENTED; }
    virtual NTSTATUS ControlReserved10() { return STATUS_NOT_IMPLEMENTED; }
    virtual NTSTATUS ControlReserved11() { return STATUS_NOT_IMPLEMENTED; }
    // Non-zero when the node is ready for that many frames now.
    virtual NTSTATUS IsSpaceAvailable(ULONG frames) { return STATUS_NOT_IMPLEMENTED; }
};

// {C42F8E00-6C63-11D4-AF01-0050044F07BE}
inline constexpr GUID IID_IDspSoundBuffer = {
    0xC42F8E00, 0x6C63, 0x11D4, {0xAF, 0x01, 0x00, 0x50, 0x04, 0x4F, 0x07, 0xBE}};

// The control table of a volume-carrying node (14 entries): what a sound buffer's voice, the
// source splitter and the stereo input node answer under IDspSoundBuffer's identifier. A sound
// buffer's own table continues it.
struct IDspVolumeControl : IDspNodeControl {
    // Channel 0 .. 7, or -1 for every source channel; volume 0 .. 65535 (65535 = unity).
    virtual NTSTATUS SetChannelVolume(LONG channel, ULONG volume) = 0;
};

// A mixing bus: IDspNode and two reads of its planar output (26 entries).
struct IDspMixBus : IDspNode {
    // Front pair into buffers 0, 1, surround into 2, 3, centre/LFE into 4, 5.
    virtual NTSTATUS Read6(float* const* buffers, ULONG frames) = 0;
    // As Read6, and the back pair into 6, 7.
    virtual NTSTATUS Read8(float* const* buffers, ULONG frames) = 0;
};
