// What the streaming tests and fuzz targets share: formats as the device model lists them, and
// CTestDoublePortWaveCyclic, which stands in for the port-class wave-cyclic port where a test
// only needs a port that holds its miniport.
#pragma once

#include "platform/portcls/portcls.h"

namespace stest {

// An extensible format with a stereo mask for two channels; valid bits default to the width.
inline WAVEFORMATEXTENSIBLE PcmFormat(USHORT channels, ULONG rate, USHORT bits,
                                      USHORT validBits = 0,
                                      const GUID& subFormat = KSDATAFORMAT_SUBTYPE_PCM) {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = rate;
    f.Format.nBlockAlign = USHORT(channels * bits / 8);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    f.Format.wBitsPerSample = bits;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = validBits ? validBits : bits;
    f.dwChannelMask = channels == 2 ? KSAUDIO_SPEAKER_STEREO : 0;
    f.SubFormat = subFormat;
    return f;
}

class CTestDoublePortWaveCyclic : public IPortWaveCyclic, public CUnknown {
public:
    CTestDoublePortWaveCyclic() : CUnknown(nullptr) {}
    DECLARE_STD_UNKNOWN()
    NTSTATUS Init(PDEVICE_OBJECT, PIRP, PUNKNOWN, PUNKNOWN, PRESOURCELIST) override {
        return STATUS_SUCCESS;
    }
    NTSTATUS GetDeviceProperty(DEVICE_REGISTRY_PROPERTY, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS NewRegistryKey(PREGISTRYKEY*, PUNKNOWN, ULONG, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG,
                            PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    void Notify(PSERVICEGROUP) override {}
    NTSTATUS NewSlaveDmaChannel(PDMACHANNEL*, PUNKNOWN, PRESOURCELIST, ULONG, ULONG, BOOLEAN,
                                ULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS NewMasterDmaChannel(PDMACHANNEL*, PUNKNOWN, PRESOURCELIST, ULONG, BOOLEAN, BOOLEAN,
                                 ULONG, ULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
};

inline NTSTATUS CTestDoublePortWaveCyclic::NonDelegatingQueryInterface(REFIID InterfaceId,
                                                                       PVOID* Interface) {
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IPort) ||
        IsEqualGUID(InterfaceId, IID_IPortWaveCyclic)) {
        *Interface = static_cast<IPortWaveCyclic*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

}  // namespace stest
