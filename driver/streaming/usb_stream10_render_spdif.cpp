#include "driver/streaming/usb_stream10_render_spdif.h"

#include "driver/device/endpoint_kinds.h"
#include "driver/device/software_processing_interface.h"

namespace {

constexpr USHORT kTagAc3 = 0x0092;
constexpr UCHAR kStereoSetting = 2;
constexpr UCHAR kHighRateSetting = 5;

WAVEFORMATEXTENSIBLE StereoFormat(ULONG rate, const GUID& subFormat, WORD cbSize, DWORD mask) {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = 2;
    f.Format.nSamplesPerSec = rate;
    f.Format.nAvgBytesPerSec = rate * 4;
    f.Format.nBlockAlign = 4;
    f.Format.wBitsPerSample = 16;
    f.Format.cbSize = cbSize;
    f.Samples.wValidBitsPerSample = 16;
    f.dwChannelMask = mask;
    f.SubFormat = subFormat;
    return f;
}

bool IsAc3(const WAVEFORMATEXTENSIBLE& f) {
    return SampleTypeOf(&f) == kTagAc3;
}

bool IsPcm96k(const WAVEFORMATEXTENSIBLE& f) {
    return SampleTypeOf(&f) == WAVE_FORMAT_PCM && f.Format.nSamplesPerSec == 96000;
}

}  // namespace

CUSBStream10RenderSpdif::CUSBStream10RenderSpdif(PUNKNOWN UnknownOuter, ULONG InterfaceNumber,
                                                 ULONG ElementId)
    : CUSBStream10Render(UnknownOuter, InterfaceNumber, ElementId) {}

void CUSBStream10RenderSpdif::RemoveFormats(bool (*Picks)(const WAVEFORMATEXTENSIBLE& Format)) {
    for (CPointerList* list : {m_FormatList, m_SecondFormatList}) {
        if (!list)
            continue;
        PointerListNode* position = list->GetHeadPosition();
        while (position) {
            PointerListNode* at = position;
            PVOID payload = nullptr;
            list->GetNext(&position, &payload);
            auto* format = static_cast<WAVEFORMATEXTENSIBLE*>(payload);
            if (format && Picks(*format)) {
                list->RemoveAt(at);
                ExFreePoolWithTag(format, STREAM_ENGINE_TAG);
            }
        }
    }
    if (!m_FormatRecords)
        return;
    PointerListNode* position = m_FormatRecords->GetHeadPosition();
    while (position) {
        PointerListNode* at = position;
        PVOID payload = nullptr;
        m_FormatRecords->GetNext(&position, &payload);
        auto* record = static_cast<StreamFormatRecord*>(payload);
        if (record && Picks(record->Format)) {
            m_FormatRecords->RemoveAt(at);
            ExFreePoolWithTag(record, USB_FORMAT_RECORD_TAG);
        }
    }
}

NTSTATUS CUSBStream10RenderSpdif::RemoveAc3Formats() {
    RemoveFormats(IsAc3);
    return STATUS_SUCCESS;
}

NTSTATUS CUSBStream10RenderSpdif::RemovePcm96kFormats() {
    RemoveFormats(IsPcm96k);
    return STATUS_SUCCESS;
}

NTSTATUS CUSBStream10RenderSpdif::AddAc3Formats() {
    // The pass-through formats are whole extensible formats on the stereo pair, as the S/PDIF
    // filter proposes them to a client and as the pin then checks them against this list: an
    // entry without its extension or layout would match no extensible format a client can send.
    const std::pair<ULONG, UCHAR> kAc3[] = {
        {44100, kStereoSetting}, {48000, kStereoSetting}, {96000, kHighRateSetting}};
    for (const auto& [rate, setting] : kAc3) {
        const WAVEFORMATEXTENSIBLE f =
            StereoFormat(rate, KSDATAFORMAT_SUBTYPE_IEC61937_AC3, 22, KSAUDIO_SPEAKER_STEREO);
        AddFormat(&f, setting);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUSBStream10RenderSpdif::AddPcm96kFormat() {
    const WAVEFORMATEXTENSIBLE f =
        StereoFormat(96000, KSDATAFORMAT_SUBTYPE_PCM, 22, KSAUDIO_SPEAKER_STEREO);
    AddFormat(&f, kHighRateSetting);
    return STATUS_SUCCESS;
}

NTSTATUS CUSBStream10RenderSpdif::SetName(PCWSTR Name) {
    const NTSTATUS status = CUSBStream10Render::SetName(Name);
    if (!NT_SUCCESS(status))
        return status;
    switch (GetEndpointKind()) {
        case kKindSpeaker:
            RemoveAc3Formats();
            RemovePcm96kFormats();
            break;
        case kKindHeadphones:
            RemoveAc3Formats();
            RemovePcm96kFormats();
            AddPcm96kFormat();
            break;
        case kKindSpdif:
            RemoveAc3Formats();
            RemovePcm96kFormats();
            AddAc3Formats();
            AddPcm96kFormat();
            break;
        default:
            break;
    }
    return status;
}

NTSTATUS CUSBStream10RenderSpdif::OpenStream(CUsbStreamClient* Client, PULONG StartFrame) {
    const NTSTATUS status = CUSBStream10Render::OpenStream(Client, StartFrame);
    if (!NT_SUCCESS(status) || !m_Registers)
        return status;
    // The chip is told what the opened format is; a refusal leaves it as it was and the audio
    // goes out all the same.
    const WAVEFORMATEXTENSIBLE& format = Client->Format;
    switch (format.Format.nSamplesPerSec) {
        case 44100:
            m_Registers->WriteHidControl(0, 0x0000, kRateMask);
            break;
        case 48000:
            m_Registers->WriteHidControl(0, 0x2000, kRateMask);
            break;
        case 96000:
            m_Registers->WriteHidControl(0, 0x6000, kRateMask);
            break;
        default:
            break;
    }
    m_Registers->WriteHidControl(
        0, SampleTypeOf(&format) == WAVE_FORMAT_PCM ? kModePcm : kModeCompressed, kModeMask);
    // The writes took bus frames of their own: the client's first transfer is due from the
    // frame now, not from the one before them, or its first packets would already be late.
    if (StartFrame)
        *StartFrame = GetCurrentFrame();
    return status;
}
