// CTestDoubleUsbStream stands in for the USB stream of an endpoint, which embeds the stream
// engine (the streams are not part of these tests): it builds the engine in place, fills its
// format lists as a stream does (two-channel formats also go to the second list), finds its
// elements by id and sets the format it would stream in.
#pragma once

#include "driver/device/stream_engine.h"
#include "driver/device/topology_element.h"

class CTestDoubleUsbStream : public CStreamEngine {
public:
    CTestDoubleUsbStream() : CStreamEngine(nullptr) {}

    NTSTATUS AddFormat(const WAVEFORMATEXTENSIBLE& format) {
        if (!m_FormatList)
            return STATUS_UNSUCCESSFUL;
        for (CPointerList* list : {m_FormatList, m_SecondFormatList}) {
            if (list == m_SecondFormatList && format.Format.nChannels != 2)
                continue;
            auto* copy = static_cast<WAVEFORMATEXTENSIBLE*>(
                ExAllocatePoolWithTag(NonPagedPool, sizeof(format), STREAM_ENGINE_TAG));
            if (!copy)
                return STATUS_INSUFFICIENT_RESOURCES;
            *copy = format;
            if (!list->AddTail(copy)) {
                ExFreePoolWithTag(copy, STREAM_ENGINE_TAG);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS FindElementById(ULONG id, ITopologyElement** element) {
        *element = nullptr;
        for (ULONG i = 0; i < GetElementCount(); ++i) {
            ITopologyElement* e = nullptr;
            if (NT_SUCCESS(GetElement(i, &e)) && e->GetId() == id)
                *element = e;
        }
        return *element ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    void SetCurrentFormat(const WAVEFORMATEXTENSIBLE& format) { m_CurrentWaveFormat = format; }
    ULONG ProcessingCount() const { return m_ProcessingList ? m_ProcessingList->GetCount() : 0; }
    ULONG SecondFormatCount() const {
        return m_SecondFormatList ? m_SecondFormatList->GetCount() : 0;
    }
};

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
