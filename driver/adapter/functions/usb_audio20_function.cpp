/*
 * Builds the topology and streams of a USB Audio Class 2.0 function on top of the class 1.0 base.
 * CreateTopology parses the AudioControl interface first, where CreateUnit turns descriptors into
 * units, and the AudioStreaming interfaces second, because a stream needs its terminal and clock
 * source to exist. In that second walk AS_GENERAL fills the StreamingWalk and leads to the stream,
 * and FORMAT_TYPE then joins both descriptors into formats for the clock's rates.
 * m_StreamClockNodeId carries the clock's node from MakeStream back to the walk. The other methods
 * answer feature queries, finish capture paths, decode interrupt messages and delay a
 * re-registration.
 */
#include "driver/adapter/functions/usb_audio20_function.h"

#include "driver/adapter/functions/endpoint_classes.h"
#include "driver/adapter/functions/known_devices.h"
#include "driver/device/asio_private_interface.h"
#include "driver/device/device_refusal.h"
#include "driver/device/endpoint_kinds.h"
#include "driver/device/settings_store.h"
#include "driver/device/units/clock_source20.h"
#include "driver/device/units/feature_unit20.h"
#include "driver/device/units/selector_unit10.h"
#include "driver/device/units/selector_unit20.h"
#include "driver/device/units/terminal20.h"
#include "platform/kernel/timer.h"

namespace {

// AS_GENERAL of class 2.0: bTerminalLink, bmControls, bFormatType, bmFormats (4 bytes),
// bNrChannels, bmChannelConfig (4 bytes), iChannelNames.
constexpr ULONG kGeneralLength = 16;
// Offsets count from bLength, so three header bytes come first: bTerminalLink is at 3, bmFormats
// at 6 to 9, bNrChannels at 10 and bmChannelConfig at 11 to 14. With iChannelNames at 15 that
// makes the 16 bytes of kGeneralLength.
constexpr ULONG kGeneralTerminalLink = 3;
constexpr ULONG kGeneralFormatType = 5;
constexpr ULONG kGeneralFormats = 6;
constexpr ULONG kGeneralChannels = 10;
constexpr ULONG kGeneralChannelConfig = 11;
// FORMAT_TYPE of class 2.0: bFormatType, bSubslotSize, bBitResolution.
constexpr ULONG kFormatLength = 6;
constexpr ULONG kFormatSubslot = 4;
constexpr ULONG kFormatBits = 5;
constexpr UCHAR kFormatTypeI = 1;
constexpr UCHAR kFormatTypeIII = 3;
// bmFormats.
constexpr ULONG kFormatPcm = 1u << 0;
// Either of these two bits marks a raw data setting; AddFormats20 accepts both.
constexpr ULONG kFormatRawDataAlternate = 1u << 15;
constexpr ULONG kFormatRawData = 1u << 31;
constexpr ULONG kFormatIec61937Ac3 = 1u << 0;
constexpr ULONG kFormatWmaPro = 1u << 12;
// An extension unit's input count, after bUnitID and wExtensionCode.
constexpr ULONG kExtensionInputCount = 6;

constexpr UCHAR kRequestCur = 1;
constexpr UCHAR kInfoVendorOrEndpoint = 0x03;

// Reads a little-endian value byte by byte, so the field needs no alignment. The casts come before
// the shifts because a UCHAR is promoted to signed int, where a top byte of 0x80 or more shifted
// by 24 would not fit.
ULONG Read32(const UCHAR* p) {
    return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24;
}

}  // namespace

// The length must match exactly, so a longer transfer is refused rather than cut to its first six
// bytes. On failure the caller's message is left untouched.
bool DecodeInterruptMessage20(const UCHAR* Data, ULONG Length, InterruptMessage20* Message) {
    if (!Data || !Message || Length != sizeof(InterruptMessage20))
        return false;
    *Message = {Data[0], Data[1], Data[2], Data[3], Data[4], Data[5]};
    return true;
}

// Both info bits must be clear: info 0, attribute 1 from the control interface passes, while info
// 2 (an endpoint's message) fails whatever the other fields hold.
bool IsEntityChange20(const InterruptMessage20& Message, UCHAR ControlInterface) {
    return (Message.info & kInfoVendorOrEndpoint) == 0 && Message.attribute == kRequestCur &&
           Message.interfaceNumber == ControlInterface;
}

NTSTATUS CUSBAudio20Function::Create(PUNKNOWN* Unknown, PUNKNOWN OuterUnknown, USHORT VendorId,
                                     USHORT ProductId) {
    return CreateAggregated<CUSBAudio20Function>(Unknown, OuterUnknown, VendorId, ProductId,
                                                 UAC2_FUNCTION_TAG);
}

// The base constructor has finished when this body runs, so the class 2.0 row replaces the record
// it left. When the table has no such row, the base's record stands.
CUSBAudio20Function::CUSBAudio20Function(PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId)
    : CUSBAudio10Function(OuterUnknown, VendorId, ProductId) {
    // The terminals' pins take their kind's record while the function parses.
    if (const FunctionRow* row = FindFunction(ChipFunction::Audio20))
        m_FeatureInfo = row->record;
}

NTSTATUS CUSBAudio20Function::CreateTopology() {
    PVOID face = nullptr;
    NTSTATUS status = static_cast<IAudioHal*>(this)->QueryInterface(IID_IUSBDevice, &face);
    if (!NT_SUCCESS(status))
        return STATUS_UNSUCCESSFUL;
    auto* usb = static_cast<IUSBDevice*>(face);
    // The values the nodes take from the device stand; the stored ones come back at D0.
    status = SayFailedStep(kStepControl, ParseAcInterface(usb));
    // Streaming comes second and only after success: MakeStream and AddFormats20 look up units and
    // nodes that the AudioControl pass creates.
    if (NT_SUCCESS(status))
        status = SayFailedStep(kStepStreaming, ParseAsInterfaces(usb));
    // Gives back the reference QueryInterface took, whether or not the parsing succeeded.
    usb->Release();
    return status;
}

// Info is zeroed before any case is chosen, so a branch that sets nothing reports no features and
// no flags. The masks then let through only the part of the device record that fits the endpoint.
NTSTATUS CUSBAudio20Function::GetDeviceInfoEx(ULONG Direction, ULONG EndpointKind,
                                              DeviceFeatureInfo* Info) {
    if (!Info)
        return STATUS_UNSUCCESSFUL;
    *Info = {};
    // What the class 2.0 endpoints take of the device record by direction and kind.
    constexpr ULONG kRenderFeatures = 0x3FE0FF;
    constexpr ULONG kMicrophoneFeatures = kFeatureMicEcho | kFeatureMagicVoice;
    constexpr ULONG kCaptureFlags = kDeviceFeatureAsio | kDeviceFeaturePanelFlag4;
    // Direction 1 is the capture side. Its flags are fixed rather than taken from the record, its
    // S/PDIF endpoint keeps the zeroes, and the microphone bits go only to the three kinds tested
    // below.
    if (Direction == 1) {
        if (EndpointKind == kKindSpdif)
            return STATUS_SUCCESS;
        Info->flags = kCaptureFlags;
        if (EndpointKind == kKindMicrophone || EndpointKind == kKindFrontMicrophone ||
            EndpointKind == kKindRecording)
            Info->featureMask = m_FeatureInfo.featureMask & kMicrophoneFeatures;
        return STATUS_SUCCESS;
    }
    if (EndpointKind != kKindSpdif) {
        Info->featureMask = m_FeatureInfo.featureMask & kRenderFeatures;
        Info->flags = m_FeatureInfo.flags;
    } else if (GetEndpointCount() == 1) {
        // A render S/PDIF endpoint takes the device's flags only when it is the sole endpoint;
        // beside others it reports zero. Its feature mask stays zero in both cases.
        Info->flags = m_FeatureInfo.flags;
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// The AudioControl interface.

NTSTATUS CUSBAudio20Function::CreateUnit(const UCHAR* Descriptor) {
    // Byte 2 is the descriptor's subtype, which picks the class that models the entity.
    switch (Descriptor[2]) {
        case kAcInputTerminal:
        case kAcOutputTerminal:
        case kAcMixerUnit:
        case kAcSelectorUnit:
        case kAcFeatureUnit:
            // Mixers are served by the class 1.0 mixer unit, whereas the terminals, selectors and
            // feature units have class 2.0 versions of their own.
            return CreateCommonUnit<CInputTerminal20, COutputTerminal20, CMixerUnit10,
                                    CSelectorUnit20, CFeatureUnit20>(Descriptor, UAC2_FUNCTION_TAG);
        case kAcExtensionUnit20:
            // The maker's processing is not used: the unit stands as a sum of its inputs.
            return ParseNewUnit<CMixerUnit10>(Descriptor, UAC2_FUNCTION_TAG, kAcExtensionUnit20,
                                              kExtensionInputCount);
        // Clock sources are units like the others, which lets MakeStream find them with FindUnit
        // by the id a terminal gives.
        case kAcClockSource20:
            return ParseNewUnit<CClockSource20>(Descriptor, UAC2_FUNCTION_TAG);
        default:
            // Effect and processing units, clock selectors and multipliers, rate converters and
            // anything undefined are not served.
            DbgPrint(TOLVAN_REFUSED
                     "class 2.0 entity %u is of a kind the driver does not serve "
                     "(subtype 0x%02X)\n",
                     Descriptor[0] > 3 ? Descriptor[3] : 0, Descriptor[2]);
            return STATUS_UNSUCCESSFUL;
    }
}

// ---------------------------------------------------------------------------------------------
// The AudioStreaming interfaces.

NTSTATUS CUSBAudio20Function::OnStreamingGeneral(const UCHAR* Descriptor, StreamingWalk* Walk) {
    // The length is checked before any field is read, since the last one used here ends at byte
    // 14.
    if (Descriptor[0] < kGeneralLength) {
        DbgPrint(TOLVAN_REFUSED "interface %u's class 2.0 AS_GENERAL has %u bytes, not %lu\n",
                 Walk->interfaceNumber, Descriptor[0], kGeneralLength);
        return STATUS_INVALID_PARAMETER;
    }
    // Every setting's AS_GENERAL says what its formats are.
    Walk->formatType = Descriptor[kGeneralFormatType];
    // The fields are refreshed for each alternate setting, before the test for an existing stream,
    // so that the FORMAT_TYPE that follows is read with its own setting's values.
    Walk->formats = Read32(Descriptor + kGeneralFormats);
    Walk->channels = Descriptor[kGeneralChannels];
    Walk->channelConfig = Read32(Descriptor + kGeneralChannelConfig);
    // The stream belongs to the interface, not to one setting. Later settings reuse it together
    // with the clock node stored in the walk.
    if (Walk->stream)
        return STATUS_SUCCESS;
    const NTSTATUS status =
        CreateEndpoint(Walk->interfaceNumber, Descriptor[kGeneralTerminalLink], &Walk->stream);
    // MakeStream has no parameter to return the clock node through, so it leaves it in the member.
    // Copying it here ties it to this walk before another interface's stream overwrites it.
    Walk->clockNodeId = m_StreamClockNodeId;
    return status;
}

NTSTATUS CUSBAudio20Function::MakeStream(CUnit* Terminal, ULONG Capture, UCHAR InterfaceNumber,
                                         ULONG TerminalNodeId, CEndpointStream** Stream) {
    // The stream sets its rate on the clock the terminal runs on.
    auto* clock = QueryFace<ITerminalClock>(Terminal, IID_ITerminalClock);
    if (!clock)
        return STATUS_INVALID_PARAMETER;
    ULONG clockId = 0;
    NTSTATUS status = clock->GetClockSourceId(&clockId);
    clock->Release();
    if (!NT_SUCCESS(status))
        return status;
    // The terminal's rate is set on its clock source: an id that names nothing, the terminal
    // itself or another kind of entity leaves the stream no rate to run at.
    CUnit* source = nullptr;
    const char* fault = nullptr;
    NTSTATUS refusal = STATUS_INVALID_PARAMETER;
    // Tested before the lookup, because the terminal's own id may well name an existing unit and
    // the message would then be less exact.
    if (clockId == Terminal->GetId()) {
        fault = "the terminal itself";
    } else if (!NT_SUCCESS(FindUnit(clockId, &source))) {
        fault = "an id no descriptor declares";
        refusal = STATUS_UNSUCCESSFUL;  // as a link to an undeclared entity is
    } else if (source->GetType() != kAcClockSource20) {
        fault = "an entity that is no clock source";
    }
    if (fault) {
        DbgPrint(TOLVAN_REFUSED "terminal %lu's clock (bCSourceID %lu) is %s\n", Terminal->GetId(),
                 clockId, fault);
        return refusal;
    }
    // The stream and AddFormats20 address the clock by topology node id, which is a different
    // number space from the descriptor's bCSourceID.
    ULONG clockNode = 0;
    status = source->GetOutputNodeId(&clockNode);
    if (!NT_SUCCESS(status))
        return status;
    // The stream class is reached through a factory pointer; without one the interface is refused
    // as not implemented.
    const PENDPOINT_STREAM_FACTORY20 factory = GetEndpointClasses().CreateStream20;
    if (!factory)
        return STATUS_NOT_IMPLEMENTED;
    m_StreamClockNodeId = clockNode;
    return factory(Capture, InterfaceNumber, TerminalNodeId, clockNode, Stream);
}

NTSTATUS CUSBAudio20Function::OnFormatType(const UCHAR* Descriptor, StreamingWalk* Walk) {
    // The format type tested is the one from AS_GENERAL, so a FORMAT_TYPE with no stream made
    // before it is refused first.
    if (!Walk->stream || Descriptor[0] < kFormatLength ||
        (Walk->formatType != kFormatTypeI && Walk->formatType != kFormatTypeIII)) {
        DbgPrint(TOLVAN_REFUSED
                 "interface %u has a class 2.0 format the driver cannot read "
                 "(type %u, %u bytes%s)\n",
                 Walk->interfaceNumber, Walk->formatType, Descriptor[0],
                 Walk->stream ? "" : ", no AS_GENERAL before it");
        return STATUS_INVALID_PARAMETER;
    }
    // The subslot is the container size in bytes and bBitResolution the bits used in it. With a
    // subslot of 4, 24 bits and 2 channels the format has 32-bit samples, 24 valid bits and a
    // block of 8 bytes.
    const UCHAR subslot = Descriptor[kFormatSubslot];
    WAVEFORMATEXTENSIBLE format{};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = Walk->channels;
    format.Format.wBitsPerSample = USHORT(8 * subslot);
    format.Samples.wValidBitsPerSample = Descriptor[kFormatBits];
    format.Format.nBlockAlign = USHORT(subslot * Walk->channels);
    // The 22 bytes by which WAVEFORMATEXTENSIBLE extends WAVEFORMATEX.
    format.Format.cbSize = 22;
    format.dwChannelMask = Walk->channelConfig;
    // PCM is the starting value; AddFormats20 replaces it for raw and Type III settings and fills
    // in the rate fields, which are still zero here.
    format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return AddFormats20(Walk->stream, Walk->clockNodeId, *Walk, format);
}

// Fetches the clock's rate list and adds the setting's formats rate by rate. The first AddFormat
// that fails ends the loop and its status is returned. A clock with no rates, or a setting with
// none of the known format bits, adds nothing and still succeeds.
NTSTATUS CUSBAudio20Function::AddFormats20(CEndpointStream* Stream, ULONG ClockNodeId,
                                           const StreamingWalk& Walk,
                                           WAVEFORMATEXTENSIBLE Template) {
    ITopologyElement* node = nullptr;
    NTSTATUS status = FindNode(ClockNodeId, &node);
    if (!NT_SUCCESS(status))
        return status;
    auto* clock = QueryFace<IClockSource>(node, IID_IClockSource);
    if (!clock)
        return STATUS_INVALID_PARAMETER;
    ULONG count = 0;
    status = clock->GetRateCount(&count);
    PULONG rates = nullptr;
    if (NT_SUCCESS(status) && count) {
        rates = static_cast<PULONG>(
            ExAllocatePoolWithTag(PagedPool, SIZE_T(count) * sizeof(ULONG), UAC2_FUNCTION_TAG));
        // A setting whose formats cannot be listed is a start that cannot be completed.
        status = rates ? clock->GetRates(&count, rates) : STATUS_INSUFFICIENT_RESOURCES;
    }
    const bool typeI = Walk.formatType == kFormatTypeI;
    const bool pcm = typeI && (Walk.formats & kFormatPcm);
    const bool raw = typeI && !pcm && (Walk.formats & (kFormatRawData | kFormatRawDataAlternate));
    for (ULONG i = 0; NT_SUCCESS(status) && rates && i < count; ++i) {
        WAVEFORMATEXTENSIBLE format = Template;
        format.Format.nSamplesPerSec = rates[i];
        // For a block of 8 bytes at 96000 Hz this gives 768000 bytes per second.
        format.Format.nAvgBytesPerSec = format.Format.nBlockAlign * rates[i];
        if (pcm) {
            // PCM is added without probing the device, unlike the raw case below.
            status = Stream->AddFormat(&format, Walk.alternateSetting);
        } else if (raw) {
            // The device tells at the rate whether the raw setting can run; a rate the clock
            // refuses is only left out.
            if (!NT_SUCCESS(clock->SetCurrentRate(rates[i])) ||
                !Stream->IsAlternateSettingValid(Walk.alternateSetting))
                continue;
            format.SubFormat = KSDATAFORMAT_SUBTYPE_DSD;
            status = Stream->AddFormat(&format, Walk.alternateSetting);
        } else if (!typeI) {
            // The two Type III bits are independent, so a setting with 0x1001 gets an AC-3 and a
            // WMA Pro format at each rate. The second is tried only if the first was accepted.
            if (Walk.formats & kFormatIec61937Ac3) {
                format.SubFormat = kSubtypeAc3;
                status = Stream->AddFormat(&format, Walk.alternateSetting);
            }
            if (NT_SUCCESS(status) && (Walk.formats & kFormatWmaPro)) {
                format.SubFormat = kSubtypeWmaPro;
                status = Stream->AddFormat(&format, Walk.alternateSetting);
            }
        }
    }
    // The loop leaves no other way out, so the list and the clock reference are both released here
    // on success and on failure.
    if (rates)
        ExFreePoolWithTag(rates, UAC2_FUNCTION_TAG);
    clock->Release();
    return status;
}

// Elements that cannot be fetched, are not sums or do not offer ISumNodeMode are passed over; none
// of these stops the walk.
void CUSBAudio20Function::PrepareCaptureSums(CEndpointStream* Stream) {
    for (ULONG i = 0; i < Stream->GetElementCount(); ++i) {
        ITopologyElement* element = nullptr;
        if (!NT_SUCCESS(Stream->GetElement(i, &element)) || !element ||
            element->GetType() != kNodeSum)
            continue;
        if (auto* sum = QueryFace<ISumNodeMode>(element, IID_ISumNodeMode)) {
            sum->SetCaptureSide(TRUE);
            sum->Release();
        }
    }
}

NTSTATUS CUSBAudio20Function::CompleteEndpointPath(CEndpointStream* Stream) {
    // The sums are marked before the search, since a selector on the path returns early and skips
    // the base class. Render streams and capture streams without a selector go on to the base's
    // completion.
    if (Stream->IsCapture()) {
        PrepareCaptureSums(Stream);
        for (ULONG i = 0; i < Stream->GetElementCount(); ++i) {
            ITopologyElement* element = nullptr;
            if (NT_SUCCESS(Stream->GetElement(i, &element)) && element &&
                element->GetType() == kNodeSelector)
                return STATUS_SUCCESS;
        }
    }
    return CUSBAudio10Function::CompleteEndpointPath(Stream);
}

// ---------------------------------------------------------------------------------------------
// Endpoints after start-up.

void CUSBAudio20Function::BeforeReregister() {
    // With no device object or no readable value there is no wait at all.
    ULONG delayMs = 0;
    PDEVICE_OBJECT device = GetDeviceObject();
    if (!device ||
        !NT_SUCCESS(AccessSettingsValue(device, kSettingsRead, nullptr, u"UpdateMiniportDelay",
                                        REG_BINARY, &delayMs, sizeof(delayMs))))
        return;
    // A setting may ask for any wait; a request handler must not sleep for minutes.
    if (delayMs > kMaxUpdateMiniportDelayMs)
        delayMs = kMaxUpdateMiniportDelayMs;
    LARGE_INTEGER delay;
    // A negative due time is relative and counts units of 100 ns, so 5000 ms becomes -50000000.
    // The cast precedes the minus sign because negating an unsigned ULONG would give a large
    // positive number.
    delay.QuadPart = -LONGLONG(delayMs) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
}
