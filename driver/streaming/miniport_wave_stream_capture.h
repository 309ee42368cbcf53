// CMiniportWaveStreamCapture: the pin stream of pin 0 of a recording filter; one exists at a time
// per endpoint. It does not talk to the USB stream: it is a destination of the endpoint's capture
// link (phys_capture.h), which hands it every processed block of the recording at DISPATCH_LEVEL.
// The stream writes those bytes into its software cyclic buffer (IDmaChannel) and notifies the
// port, which reads the buffer up to the write offset the stream reports as its position.
//
// The link runs in the device format, the miniport's CurrentFormat. When the stream's own format
// differs, a CDspInterleaveSrc converts on the way in. A pair the converter cannot carry (another
// channel count, or a rate outside its list such as 16 or 8 kHz) is not converted: the link then
// runs in the stream's own format, which is one the endpoint lists, so the device records in it.
#pragma once

#include "driver/device/kernel_mutex.h"
#include "driver/streaming/dsp_interleave_src.h"
#include "driver/streaming/miniport_wave_stream.h"
#include "driver/streaming/phys_capture.h"

// Pool tags of the stream ("KLPS") and of its cyclic buffer and converter ("KLPB").
#define WAVE_STREAM_CAPTURE_TAG ((ULONG)0x53504C4B)
#define WAVE_STREAM_CAPTURE_BUFFER_TAG ((ULONG)0x42504C4B)

class CKernelLibWaveCyclic;

class CMiniportWaveStreamCapture : public CMiniportWaveStream, public ICaptureDestination {
public:
    explicit CMiniportWaveStreamCapture(PUNKNOWN OuterUnknown);
    ~CMiniportWaveStreamCapture() override;

    NTSTATUS Init(CKernelLibWaveCyclic* Miniport, ULONG Pin, BOOLEAN Capture,
                  PKSDATAFORMAT DataFormat);

    // IMiniportWaveCyclicStream.
    // STATUS_UNSUCCESSFUL while running.
    NTSTATUS SetFormat(PKSDATAFORMAT DataFormat) override;
    NTSTATUS SetState(KSSTATE State) override;
    // The write offset.
    NTSTATUS GetPosition(PULONG Position) override { return ReportOffset(m_WriteOffset, Position); }

    // IDmaChannel (software_dma_channel.h): the size the port sets.
    // Whole frames of the stream's format only: the stream writes whole frames up to the end.
    void SetBufferSize(ULONG Size) override;

    // IDrmAudioStream: the content identifier goes to the endpoint's USB stream.
    NTSTATUS SetContentId(ULONG ContentId, PCDRMRIGHTS DrmRights) override;

    // ICaptureDestination.
    NTSTATUS WriteCaptureData(PUCHAR Data, ULONG ByteCount) override;
    NTSTATUS FormatChange() override;

    // The format the capture link runs in for this stream.
    const WAVEFORMATEX& GetDeviceFormat() const { return m_DeviceFormat.Format; }
    bool IsConverting() const { return m_Converting; }
    ULONGLONG GetLastDataTime() const { return m_LastDataTime; }
    // Bytes of the device format the link delivered that could not be converted and were lost.
    ULONG GetDroppedBytes() const { return m_DroppedBytes; }

private:
    void ResetOffsetLocked() override { m_WriteOffset = 0; }
    // Picks the device format (the miniport's CurrentFormat, or the stream's own when the
    // converter cannot bridge them) and sets the converter up for it.
    void ChooseDeviceFormat();
    // Attaches to the link in the device format and takes its control face.
    NTSTATUS AttachToLink();
    void ReleaseControl();
    // The size the write offset wraps at: the buffer size in whole frames.
    ULONG WrapSizeLocked() const;

    CKernelLibWaveCyclic* m_Miniport = nullptr;  // counted
    ULONG m_Pin = 0;
    WAVEFORMATEXTENSIBLE m_DeviceFormat{};
    ULONGLONG m_LastDataTime = 0;
    CKernelMutex m_StreamLock;
    CDspInterleaveSrc* m_Converter = nullptr;
    bool m_Converting = false;
    IPhysCapture* m_Link = nullptr;                // the miniport's, not counted
    IPhysCaptureControl* m_LinkControl = nullptr;  // counted
    bool m_Attached = false;
    ULONG m_WriteOffset = 0;  // under m_Lock
    ULONG m_DroppedBytes = 0;
    bool m_CountedOpen = false;
};
