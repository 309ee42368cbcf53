// ISoftwareProcessing: path elements that act on the audio itself (a software mute between two
// terminals, a volume the device only exposes as a vendor control, a channel-order fix). Each
// endpoint's stream engine keeps them in its processing list and hands them every chunk of audio
// that goes to or comes from the device.
//
// Process gets the endpoint's current format and at most kProcessingChunkFrames frames. For PCM
// (the format tag, or the sub-format's first 16 bits for an extensible format, is 1) the data is
// an array of nChannels pointers to planar 32-bit floats at full scale ±1.0; for every other
// sample type it is the interleaved chunk itself, nBlockAlign bytes per frame. Objects work in
// place, never allocate, wait or lock there (they run at up to DISPATCH_LEVEL in the transfer
// paths), and a value changed by a property request takes effect at its next read.
#pragma once

#include "platform/kernel/ntdef.h"
#include "platform/ks/ksmedia.h"
#include "platform/portcls/unknown.h"

// {1EDBBC0C-AA74-4046-911E-C8BDE64A66FF}
inline constexpr GUID IID_ISoftwareProcessing = {
    0x1EDBBC0C, 0xAA74, 0x4046, {0x91, 0x1E, 0xC8, 0xBD, 0xE6, 0x4A, 0x66, 0xFF}};

inline constexpr ULONG kProcessingChunkFrames = 512;
inline constexpr ULONG kProcessingMaxChannels = 8;

struct ISoftwareProcessing : public IUnknown {
    // Two operations no processing object here implements: STATUS_NOT_IMPLEMENTED (the class 2.0
    // software volume succeeds).
    virtual NTSTATUS Reserved1() = 0;
    virtual NTSTATUS Reserved2() = 0;
    virtual NTSTATUS Process(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames) = 0;
    // The stream stops; success.
    virtual NTSTATUS Reset() = 0;
};
using PSOFTWAREPROCESSING = ISoftwareProcessing*;

// The sample type of a format: its tag, or the sub-format's tag for an extensible format.
inline USHORT SampleTypeOf(const WAVEFORMATEXTENSIBLE* Format) {
    return Format->Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE
               ? USHORT(Format->SubFormat.Data1 & 0xFFFF)
               : Format->Format.wFormatTag;
}

// 10^x quantised to 1/200 decade (0.1 dB of level): the gain of a 16.16 dB level L is
// PowerOfTen(L / 65536 / 20). Far below the range of a float it gives 0.
float PowerOfTen(double x);
