// CTestDoubleUsbStream stands in for the USB stream of an endpoint, which embeds the stream
// engine (the USB stream classes are not part of these tests): it builds the engine in place,
// fills its format lists as a stream does (two-channel formats also go to the second list) and
// remembers the alternate setting of each format, and sets the format it would stream in.
// CTestDoubleWaveMiniport stands in for an endpoint's wave miniport: a render or capture filter
// with a streaming pin and a bridge pin, named after its endpoint. InstallEndpointClassDoubles
// makes the driver build its endpoints from the two.
#pragma once

#include <vector>

#include "driver/device/endpoint_stream.h"
#include "driver/device/miniport_private_interface.h"
#include "driver/device/topology_element.h"
#include "platform/portcls/portcls.h"

class CTestDoubleUsbStream : public CEndpointStream {
public:
    CTestDoubleUsbStream() : CEndpointStream(nullptr) {}
    CTestDoubleUsbStream(ULONG interfaceNumber, ULONG terminalNodeId)
        : CEndpointStream(nullptr),
          interfaceNumber_(interfaceNumber),
          terminalNodeId_(terminalNodeId) {}

    using CEndpointStream::Init;
    NTSTATUS Init(ULONG capture, PUNKNOWN) override { return CStreamEngine::Init(capture); }
    NTSTATUS AddFormat(const WAVEFORMATEXTENSIBLE* format, UCHAR alternateSetting) override;
    NTSTATUS AddFormat(const WAVEFORMATEXTENSIBLE& format) { return AddFormat(&format, 1); }

    void SetCurrentFormat(const WAVEFORMATEXTENSIBLE& format) { m_CurrentWaveFormat = format; }
    ULONG ProcessingCount() const { return m_ProcessingList ? m_ProcessingList->GetCount() : 0; }
    ULONG SecondFormatCount() const {
        return m_SecondFormatList ? m_SecondFormatList->GetCount() : 0;
    }
    ULONG InterfaceNumber() const { return interfaceNumber_; }
    // A class 2.0 stream's clock (0 for class 1.0).
    void SetClockNodeId(ULONG id) { clockNodeId_ = id; }
    ULONG ClockNodeId() const { return clockNodeId_; }
    ULONG TerminalNodeId() const { return terminalNodeId_; }
    const std::vector<UCHAR>& AlternateSettings() const { return alternateSettings_; }

private:
    ULONG interfaceNumber_ = 0;
    ULONG terminalNodeId_ = 0;
    ULONG clockNodeId_ = 0;
    std::vector<UCHAR> alternateSettings_;
};

// What every wave miniport double answers alike: the wave cyclic miniport's interfaces and the
// private one, no data range intersection of its own (the framework's) and no streams. A double
// describes its filter, binds itself in Init and names its streaming terminal and subdevice.
class CWaveMiniportDoubleBase : public IMiniportWaveCyclic,
                                public IMiniportPrivate,
                                public CUnknown {
public:
    CWaveMiniportDoubleBase() : CUnknown(nullptr) {}
    DECLARE_STD_UNKNOWN()
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID,
                                   PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM*, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN,
                       PKSDATAFORMAT, PDMACHANNEL*, PSERVICEGROUP*) override {
        return STATUS_NOT_SUPPORTED;
    }
};

// The stream factory the audio functions call, making test double streams.
NTSTATUS TestDoubleStreamFactory(ULONG capture, ULONG interfaceNumber, ULONG terminalNodeId,
                                 CEndpointStream** stream);
// The class 2.0 stream factory, making test double streams that keep their clock node.
NTSTATUS TestDoubleStreamFactory20(ULONG capture, ULONG interfaceNumber, ULONG terminalNodeId,
                                   ULONG clockNodeId, CEndpointStream** stream);
// The wave miniport factory the start-up hands every endpoint, making test double miniports.
NTSTATUS TestDoubleWaveMiniportFactory(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outer,
                                       POOL_TYPE pool, ULONG endpointIndex);
// Makes the driver build its endpoints from the doubles above (or, with false, from nothing).
void InstallEndpointClassDoubles(bool install = true);

// A PCM format as a USB stream lists it: extensible, integer PCM.
inline WAVEFORMATEXTENSIBLE PcmFormat(USHORT channels, ULONG rate, USHORT bits,
                                      DWORD channelMask = 0) {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = rate;
    f.Format.nBlockAlign = USHORT(channels * bits / 8);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    f.Format.wBitsPerSample = bits;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = bits;
    f.dwChannelMask = channelMask;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}
