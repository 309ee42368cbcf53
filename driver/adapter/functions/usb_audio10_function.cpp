/*
 * Brings up a USB audio class 1.0 device as a graph of nodes with streaming endpoints, and looks
 * after those endpoints while the device runs. CreateTopology reads the feature record, turns the
 * audio-control descriptors into linked units, then makes streams for the streaming interfaces and
 * collects their paths through the graph. The order matters: units are linked by node id before a
 * path is walked, and paths are completed before kind selectors look for listeners. Units are held
 * in m_Units; nodes and endpoints are reached through GetNode and GetEndpoint. Later kind and
 * power changes register endpoints again.
 */
#include "driver/adapter/functions/usb_audio10_function.h"

#include "driver/adapter/driver_entry.h"
#include "driver/adapter/functions/device_strings.h"
#include "driver/adapter/functions/endpoint_classes.h"
#include "driver/adapter/functions/known_devices.h"
#include "driver/device/device_refusal.h"
#include "driver/device/endpoint_kinds.h"
#include "driver/device/nodes/mux_node.h"
#include "driver/device/nodes/software_mute_node.h"
#include "driver/device/stream_engine.h"
#include "driver/device/units/feature_unit10.h"
#include "driver/device/units/selector_unit10.h"
#include "driver/device/units/terminal10.h"
#include "driver/device/units/terminal_types.h"
#include "platform/kernel/os_version.h"
#include "platform/kernel/rtl_string.h"

namespace {

constexpr UCHAR kAudioClass = 1;
constexpr UCHAR kAudioControl = 1;
constexpr UCHAR kAudioStreaming = 2;
constexpr UCHAR kAcHeader = 0x01;
constexpr UCHAR kAsGeneral = 0x01;
constexpr UCHAR kFormatType = 0x02;
constexpr UCHAR kFormatTypeI = 1;
constexpr UCHAR kFormatTypeIII = 3;
constexpr UCHAR kCsEndpoint = 0x25;
// Units 1 to 9 sources are linked; others stay as the parser left them.
constexpr ULONG kMaxLinkedSources = 9;
// The highest continuous rate the function offers (its standard rates end there).
constexpr ULONG kMaxContinuousRate = 96000;

// Rates are stored as three bytes, lowest first: 0x80, 0xBB, 0x00 give 0x00BB80, which is 48000.
ULONG Rate24(const UCHAR* p) {
    return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16;
}

// Capture formats of more than two channels carry no speaker mask.
DWORD ChannelMask(bool capture, ULONG channels) {
    return capture && channels > 2 ? 0 : plat::KsDefaultChannelMask(channels);
}

}  // namespace

NTSTATUS CUSBAudio10Function::Create(PUNKNOWN* Unknown, PUNKNOWN OuterUnknown, USHORT VendorId,
                                     USHORT ProductId) {
    return CreateAggregated<CUSBAudio10Function>(Unknown, OuterUnknown, VendorId, ProductId,
                                                 UAC1_FUNCTION_TAG);
}

CUSBAudio10Function::CUSBAudio10Function(PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId)
    : CAudioHal(OuterUnknown), m_VendorId(VendorId), m_ProductId(ProductId) {}

// The body runs before the base class is taken apart, so the endpoint list can still be walked.
// The interrupt thread is stopped first, the streams are detached next, and the units are released
// last.
CUSBAudio10Function::~CUSBAudio10Function() {
    StopInterruptThread();
    DetachStreams();
    ReleasePointerList(m_Units, UAC1_FUNCTION_TAG);
}

void CUSBAudio10Function::DetachStreams() {
    // The streams were made here; they let the device go while the function can still answer
    // for it, and their worker threads end before the last release takes them apart.
    for (ULONG i = 0; i < GetEndpointCount(); ++i) {
        IStreamEngine* endpoint = nullptr;
        // The casts go down from the interface to the concrete class without a check, so they hold
        // only while the endpoints in the list are CEndpointStream objects, as the ones from
        // CreateEndpoint are.
        if (NT_SUCCESS(GetEndpoint(i, &endpoint)) && endpoint)
            static_cast<CEndpointStream*>(static_cast<CStreamEngine*>(endpoint))->Detach();
    }
}

// The streams must be detached before the base class empties its lists, because DetachStreams
// finds them through the endpoint list.
void CUSBAudio10Function::FreeLists() {
    DetachStreams();
    CAudioHal::FreeLists();
}

// Answers for the audio-function interface here and passes other ids, and a null Interface, to the
// base class. The pointer handed out carries a reference that the caller must release.
NTSTATUS CUSBAudio10Function::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (Interface && IsEqualGUID(InterfaceId, IID_IUSBAudioFunction)) {
        *Interface = static_cast<IUSBAudioFunction*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CAudioHal::NonDelegatingQueryInterface(InterfaceId, Interface);
}

NTSTATUS CUSBAudio10Function::Init(PVOID ResourceList, PDEVICE_OBJECT FunctionalDeviceObject,
                                   PDEVICE_OBJECT LowerDeviceObject,
                                   PDEVICE_OBJECT PhysicalDeviceObject) {
    // The unit list has to exist before descriptors are parsed, since AddUnit and FindUnit fail
    // without it. Another call keeps the list already made, and if the base Init fails the list
    // stays until the destructor.
    if (!m_Units) {
        m_Units = NewPointerList(UAC1_FUNCTION_TAG);
        if (!m_Units)
            return STATUS_INSUFFICIENT_RESOURCES;
    }
    return CAudioHal::Init(ResourceList, FunctionalDeviceObject, LowerDeviceObject,
                           PhysicalDeviceObject);
}

NTSTATUS CUSBAudio10Function::CreateTopology() {
    // A step runs only if the ones before it succeeded, because they build on each other: the
    // streaming pass looks up terminals that the control pass made, and the restore needs the
    // finished nodes. The single exit below releases the reference taken here, whichever step
    // failed.
    IUSBDevice* usb = QueryFace<IUSBDevice>(static_cast<IAudioHal*>(this), IID_IUSBDevice);
    if (!usb)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = FillDeviceRecord(usb);
    if (!NT_SUCCESS(status))
        SayFailedStep(kStepRecord, status);
    if (NT_SUCCESS(status))
        status = SayFailedStep(kStepControl, ParseAcInterface(usb));
    if (NT_SUCCESS(status))
        status = SayFailedStep(kStepStreaming, ParseAsInterfaces(usb));
    if (NT_SUCCESS(status))
        status = SayFailedStep(kStepRestore, RestoreNodeStates());
    usb->Release();
    return status;
}

NTSTATUS CUSBAudio10Function::ParseApplyAndRestore(IUSBDevice* Usb) {
    // The same sequence as in CreateTopology, with ApplyDeviceState between parsing and restoring.
    // It fills no feature record and does not release Usb, so both stay the caller's business.
    NTSTATUS status = SayFailedStep(kStepControl, ParseAcInterface(Usb));
    if (NT_SUCCESS(status))
        status = SayFailedStep(kStepStreaming, ParseAsInterfaces(Usb));
    if (NT_SUCCESS(status))
        status = SayFailedStep(kStepApply, ApplyDeviceState());
    if (NT_SUCCESS(status))
        status = SayFailedStep(kStepRestore, RestoreNodeStates());
    return status;
}

// Hands Status back unchanged, so a step can be wrapped where it is called and its result still
// decides whether the next one runs.
NTSTATUS CUSBAudio10Function::SayFailedStep(const char* Step, NTSTATUS Status) {
    // The step's own checks name the descriptor that failed where they can; this line says which
    // step of the start it was, so that no refusal goes without words.
    if (!NT_SUCCESS(Status))
        DbgPrint(TOLVAN_REFUSED "%s (0x%08X)\n", Step, unsigned(Status));
    return Status;
}

// ---------------------------------------------------------------------------------------------
// The device's feature record.

NTSTATUS CUSBAudio10Function::FillDeviceRecord(IUSBDevice* Usb) {
    // Cleared first because some returns below succeed without a record: an unknown chip, a chip
    // that another function serves, and a chip whose full-feature byte differs all leave the
    // device with no engine features.
    m_FeatureInfo = {};
    // The 104 bytes hold a 2-byte header and at most 51 characters; the 52 places here take those
    // and the terminator.
    WCHAR vendor[kVendorStringBytes / 2];
    ULONG length = 0;
    const DeviceRow* device = FindDevice(m_VendorId, m_ProductId);
    NTSTATUS status = ReadVendorString(Usb, vendor, ULONG(std::size(vendor)), &length);
    if (!NT_SUCCESS(status)) {
        // A generic function needs the chip's string, except for the devices with a fixed record.
        if (device && (device->quirks & kQuirkRecordWithoutString)) {
            // The fixed record is used only when no string could be read. A device with this quirk
            // that does answer goes on to the chip lookup like the others.
            m_FeatureInfo = device->record;
            return STATUS_SUCCESS;
        }
        DbgPrint(TOLVAN_REFUSED
                 "no vendor string at index 0x%02X or 0x%02X: the driver serves the "
                 "maker's chips and the devices it lists\n",
                 kVendorStringIndex, kVendorStringFallbackIndex);
        return status;
    }
    const ChipRow* chip = FindChip(vendor, length);
    if (!chip || chip->function != ChipFunction::Generic10)
        return STATUS_SUCCESS;  // another chip: no engine features
    // Reads one byte from the chip with the request code of its row; value selects which byte.
    auto vendorRequest = [&](USHORT value, PUCHAR byte) {
        URB urb;
        RtlZeroMemory(&urb, sizeof(urb));
        UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_OTHER,
                              sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                              USBD_TRANSFER_DIRECTION_IN, 0, chip->probe.request, value, 0, byte,
                              nullptr, 1, nullptr);
        NTSTATUS result = Usb->SubmitUrbSync(&urb);
        // A transfer can succeed without data, which would leave the caller's initial 0 looking
        // like an answer from the chip, so a count other than 1 becomes a failure.
        if (NT_SUCCESS(result) && urb.UrbControlVendorClassRequest.TransferBufferLength != 1)
            result = STATUS_UNSUCCESSFUL;
        return result;
    };
    // Kept in a local copy and stored in m_FeatureInfo at the end, so a failed probe leaves the
    // device's record empty.
    DeviceFeatureInfo record = ChipRecordOf(*chip, m_VendorId, m_ProductId);
    switch (chip->probe.kind) {
        case ProbeKind::None:
            break;
        case ProbeKind::FullFeature: {
            UCHAR config = 0;
            status = vendorRequest(chip->probe.value, &config);
            // A failed read fails the step, whereas a byte that was read but differs from the
            // expected one merely leaves the record empty.
            if (!NT_SUCCESS(status))
                return status;
            if (config != chip->probe.expected)
                return STATUS_SUCCESS;  // the chip runs without its engine features
            break;
        }
        case ProbeKind::Mode: {
            // The mode is in bits 1 to 3 of its byte; bit 1 of the other byte disables the chip.
            constexpr UCHAR kModeShift = 1, kModeBits = 7, kDisabled = 1u << 1;
            UCHAR mode = 0, disable = 0;
            status = vendorRequest(chip->probe.value, &mode);
            if (NT_SUCCESS(status))
                status = vendorRequest(chip->probe.disableValue, &disable);
            if (!NT_SUCCESS(status))
                return status;
            // Shifted right by 1 and cut to 3 bits: for chip G, 0x02 gives mode 1 and 0x04 gives
            // mode 2, its two accepted modes, while 0x06 gives 3 and is refused. Bit 0 and the
            // bits above bit 3 play no part.
            const UCHAR field = (mode >> kModeShift) & kModeBits;
            if ((disable & kDisabled) ||
                (field != chip->probe.expected && field != chip->probe.secondMode))
                return STATUS_UNSUCCESSFUL;
            // The second mode replaces the flags and keeps the feature and decoder masks. For chip
            // G, whose record has no flags, this turns 0 into kDeviceFeatureAsio.
            if (field == chip->probe.secondMode)
                record.flags = chip->secondModeFlags;
            break;
        }
    }
    m_FeatureInfo = record;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudio10Function::GetDeviceInfo(ULONG EndpointIndex, DeviceFeatureInfo* Info) {
    // These values stand when there is no endpoint to ask, so the query is then answered for
    // direction 0 and kind 0.
    ULONG direction = 0, kind = 0;
    const ULONG count = GetEndpointCount();
    if (count) {
        IStreamEngine* endpoint = nullptr;
        // An index past the end is answered for the last endpoint: with 2 endpoints, index 5
        // becomes 1.
        if (NT_SUCCESS(GetEndpoint(EndpointIndex < count ? EndpointIndex : count - 1, &endpoint))) {
            direction = endpoint->IsCapture();
            kind = endpoint->GetEndpointKind();
        }
    }
    const NTSTATUS status = GetDeviceInfoEx(direction, kind, Info);
    return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}

NTSTATUS CUSBAudio10Function::GetDeviceInfoEx(ULONG Direction, ULONG EndpointKind,
                                              DeviceFeatureInfo* Info) {
    if (!Info)
        return STATUS_UNSUCCESSFUL;
    *Info = {};
    // Tested before the S/PDIF case, because a whole-record device keeps its features and flags on
    // S/PDIF as well. The decoder mask stays at the zero set above.
    if (HasQuirk(m_VendorId, m_ProductId, kQuirkWholeRecord)) {
        Info->featureMask = m_FeatureInfo.featureMask;
        // Direction 1 is capture, as GetDeviceInfo takes it from IsCapture. The mark goes into the
        // answer alone, not into m_FeatureInfo.
        if (Direction == 1 && EndpointKind == kKindMicrophone)
            Info->featureMask |= kFeatureMicrophoneMark;
        Info->flags = m_FeatureInfo.flags;
        return STATUS_SUCCESS;
    }
    // Success with an empty record: the query is valid, but no engine feature is offered on
    // S/PDIF.
    if (EndpointKind == kKindSpdif)
        return STATUS_SUCCESS;
    Info->featureMask = m_FeatureInfo.featureMask;
    Info->decoderMask = m_FeatureInfo.decoderMask;
    Info->flags = m_FeatureInfo.flags;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// The AudioControl interface.

NTSTATUS CUSBAudio10Function::ParseAcInterface(IUSBDevice* Usb) {
    PUSB_CONFIGURATION_DESCRIPTOR cd = Usb->GetConfigurationDescriptor();
    if (!cd)
        return STATUS_UNSUCCESSFUL;
    // The -1 arguments match any number, setting and protocol. The protocol is left to
    // ParseControlInterface, which refuses a mismatch aloud; a search narrowed by protocol would
    // find nothing and pass for a device without audio control.
    PUSB_INTERFACE_DESCRIPTOR iface =
        USBD_ParseConfigurationDescriptorEx(cd, cd, -1, -1, kAudioClass, kAudioControl, -1);
    // Having no audio-control interface is no failure here. No units exist then, so a streaming
    // interface that links a terminal is refused later, in CreateEndpoint.
    if (!iface)
        return STATUS_SUCCESS;
    m_ControlInterfaceNumber = iface->bInterfaceNumber;
    // The parser gets what is left of the configuration from this interface on: an interface at
    // byte 9 of a 200-byte configuration leaves 191 bytes.
    const ULONG offset = ULONG(reinterpret_cast<PUCHAR>(iface) - reinterpret_cast<PUCHAR>(cd));
    return ParseControlInterface(iface, cd->wTotalLength - offset);
}

NTSTATUS CUSBAudio10Function::ParseControlInterface(PUSB_INTERFACE_DESCRIPTOR Interface,
                                                    ULONG Length) {
    // The tests run from left to right, so Length is known to cover an interface descriptor before
    // its fields are read. A longer descriptor is accepted and stepped over by its own length.
    if (!Interface || Length < sizeof(USB_INTERFACE_DESCRIPTOR) ||
        Interface->bLength < sizeof(USB_INTERFACE_DESCRIPTOR) || Interface->bLength > Length ||
        Interface->bInterfaceClass != kAudioClass ||
        Interface->bInterfaceSubClass != kAudioControl ||
        Interface->bInterfaceProtocol != InterfaceProtocol()) {
        DbgPrint(TOLVAN_REFUSED "the audio-control interface is not one of protocol 0x%02X\n",
                 InterfaceProtocol());
        return STATUS_INVALID_PARAMETER;
    }
    const UCHAR* at = reinterpret_cast<const UCHAR*>(Interface) + Interface->bLength;
    ULONG remaining = Length - Interface->bLength;
    // Walks the descriptors behind the interface descriptor, each giving its own length. A length
    // below 2 must be refused: 0 would keep the walk on the same byte for ever, and 1 would leave
    // no type byte.
    while (remaining > 0) {
        // A descriptor must fit and name at least its type.
        if (at[0] > remaining || at[0] < 2 || (at[1] == kCsInterface && at[0] < 3)) {
            DbgPrint(TOLVAN_REFUSED
                     "an audio-control descriptor of %u bytes does not fit the "
                     "%lu left of the interface or its kind\n",
                     at[0], remaining);
            return STATUS_UNSUCCESSFUL;
        }
        // The entities end at the first descriptor that is not class-specific, such as the next
        // interface.
        if (at[1] != kCsInterface)
            break;
        // The header describes the interface as a whole and makes no unit. Length - remaining is
        // the entity's byte offset from the start of the interface, which the failure message
        // prints.
        if (at[2] != kAcHeader) {
            const NTSTATUS status = CreateEntity(at, Length - remaining);
            if (!NT_SUCCESS(status))
                return status;
        }
        remaining -= at[0];
        at += at[0];
    }
    // Links are resolved after the whole list has been read, because a unit may name a source
    // whose descriptor comes after its own.
    NTSTATUS status = LinkUnits();
    if (NT_SUCCESS(status))
        status = CheckDeviceUnits();
    return status;
}

NTSTATUS CUSBAudio10Function::CreateEntity(const UCHAR* Descriptor, ULONG Offset) {
    // Looked up before the unit is made: a unit whose id is taken cannot register its nodes.
    CUnit* same = nullptr;
    // A descriptor too short to hold an id is shown as id 0 in the message, and the lookup for a
    // duplicate is skipped for it.
    const UCHAR id = Descriptor[0] > kEntityIdOffset ? Descriptor[kEntityIdOffset] : 0;
    const bool taken = Descriptor[0] > kEntityIdOffset && NT_SUCCESS(FindUnit(id, &same));
    const NTSTATUS status = CreateUnit(Descriptor);
    if (!NT_SUCCESS(status))
        DbgPrint(TOLVAN_REFUSED
                 "audio-control entity %u (subtype 0x%02X, %u bytes at byte %lu of the "
                 "interface) could not be taken%s (0x%08X)\n",
                 id, Descriptor[2], Descriptor[0], Offset,
                 taken ? ": an entity before it has the same id" : "", unsigned(status));
    return status;
}

NTSTATUS CUSBAudio10Function::CheckDeviceUnits() {
    if (!HasQuirk(m_VendorId, m_ProductId, kQuirkTwoOutputTerminals))
        return STATUS_SUCCESS;
    // Both entities are checked before a stream is made, so a device of this identity with another
    // layout stops at the audio-control step.
    for (ULONG id : {16u, 64u}) {
        CUnit* unit = nullptr;
        if (!NT_SUCCESS(FindUnit(id, &unit)) || unit->GetType() != kAcOutputTerminal) {
            DbgPrint(TOLVAN_REFUSED
                     "this device's entity %lu is no output terminal, where its two outputs "
                     "are\n",
                     id);
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudio10Function::CreateUnit(const UCHAR* Descriptor) {
    // Processing and extension units (and anything undefined) are not served.
    return CreateCommonUnit<CInputTerminal10, COutputTerminal10, CMixerUnit10, CSelectorUnit10,
                            CFeatureUnit10>(Descriptor, UAC1_FUNCTION_TAG);
}

NTSTATUS CUSBAudio10Function::AddUnit(CUnit* Unit) {
    if (!Unit)
        return STATUS_INVALID_PARAMETER;
    if (!m_Units)
        return STATUS_UNSUCCESSFUL;
    // The list keeps a reference of its own, taken before the insert and given back if the insert
    // fails, so the caller's reference is untouched either way.
    Unit->AddRef();
    if (!m_Units->AddHead(Unit)) {
        Unit->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudio10Function::FindUnit(ULONG Id, CUnit** Unit) {
    if (!Unit)
        return STATUS_INVALID_PARAMETER;
    *Unit = nullptr;
    if (!m_Units)
        return STATUS_UNSUCCESSFUL;
    // The walk does not stop at a match, so when two units share an id the later one in list order
    // is returned. The pointer carries no reference: it is good for as long as m_Units holds the
    // unit.
    PointerListNode* position = m_Units->GetHeadPosition();
    PVOID payload = nullptr;
    while (m_Units->GetNext(&position, &payload))
        if (static_cast<CUnit*>(payload)->GetId() == Id)
            *Unit = static_cast<CUnit*>(payload);
    return *Unit ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CUSBAudio10Function::LinkUnits() {
    // Descriptors name sources by entity id, while the graph is walked by node id. This pass
    // rewrites the units' source lists from the one to the other, and the path walks further down
    // rely on it.
    PointerListNode* position = m_Units->GetHeadPosition();
    PVOID payload = nullptr;
    while (m_Units->GetNext(&position, &payload)) {
        auto* unit = static_cast<CUnit*>(payload);
        ULONG output = 0;
        // A unit without an output node is passed over and keeps its sources as they were parsed.
        if (!NT_SUCCESS(unit->GetOutputNodeId(&output)))
            continue;
        ULONG count = unit->GetSourceCount();
        // The upper bound also protects ids, which has room for 9 entries.
        if (count < 1 || count > kMaxLinkedSources)
            continue;
        ULONG ids[kMaxLinkedSources];
        unit->GetSourceIds(&count, ids);
        for (ULONG i = 0; i < count; ++i) {
            CUnit* source = nullptr;
            // Kept for the message, because a successful lookup overwrites ids[i]. If entity 5 has
            // output node 3, an entry of 5 becomes 3.
            const ULONG sourceId = ids[i];
            NTSTATUS status = FindUnit(sourceId, &source);
            if (NT_SUCCESS(status))
                status = source->GetOutputNodeId(&ids[i]);
            // One unresolved source fails the whole pass. Left in the list, its entity id would
            // later be taken for a node id.
            if (!NT_SUCCESS(status)) {
                DbgPrint(TOLVAN_REFUSED
                         "unit %lu is fed by entity %lu, which no descriptor "
                         "declares as a source\n",
                         unit->GetId(), sourceId);
                return status;
            }
        }
        unit->SetInputSources(count, ids);
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// The AudioStreaming interfaces.

NTSTATUS CUSBAudio10Function::ParseAsInterfaces(IUSBDevice* Usb) {
    PUSB_CONFIGURATION_DESCRIPTOR cd = Usb->GetConfigurationDescriptor();
    if (!cd)
        return STATUS_UNSUCCESSFUL;
    PUSB_INTERFACE_DESCRIPTOR iface =
        USBD_ParseConfigurationDescriptorEx(cd, cd, -1, -1, kAudioClass, kAudioStreaming, -1);
    // A device without streaming interfaces passes this step and has no endpoints.
    if (!iface)
        return STATUS_SUCCESS;
    const ULONG offset = ULONG(reinterpret_cast<PUCHAR>(iface) - reinterpret_cast<PUCHAR>(cd));
    return ParseStreamingInterfaces(cd, iface, cd->wTotalLength - offset);
}

// The outer loop takes one interface at a time, and the inner loop reads the descriptors of its
// alternate settings, which share one stream. An interface gets its path, format check and buffers
// before the next one is begun, and the first failure ends the walk.
NTSTATUS CUSBAudio10Function::ParseStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                                                       PUSB_INTERFACE_DESCRIPTOR Interface,
                                                       ULONG Length) {
    if (!Configuration || !Interface)
        return STATUS_INVALID_PARAMETER;
    if (Length < sizeof(USB_INTERFACE_DESCRIPTOR) ||
        Interface->bLength < sizeof(USB_INTERFACE_DESCRIPTOR) || Interface->bLength > Length) {
        DbgPrint(TOLVAN_REFUSED
                 "a streaming interface's descriptor of %u bytes is no interface descriptor or "
                 "does not fit the %lu bytes left of the configuration\n",
                 Length ? Interface->bLength : 0u, Length);
        return STATUS_INVALID_PARAMETER;
    }
    if (Interface->bInterfaceClass != kAudioClass ||
        Interface->bInterfaceSubClass != kAudioStreaming ||
        Interface->bInterfaceProtocol != InterfaceProtocol()) {
        DbgPrint(TOLVAN_REFUSED
                 "streaming interface %u (setting %u) is of class 0x%02X, subclass 0x%02X, "
                 "protocol 0x%02X, not an audio streaming one of the audio-control interface's "
                 "protocol 0x%02X\n",
                 Interface->bInterfaceNumber, Interface->bAlternateSetting,
                 Interface->bInterfaceClass, Interface->bInterfaceSubClass,
                 Interface->bInterfaceProtocol, InterfaceProtocol());
        return STATUS_INVALID_PARAMETER;
    }
    const UCHAR* end = reinterpret_cast<const UCHAR*>(Interface) + Length;
    StreamingWalk walk;
    NTSTATUS status = STATUS_SUCCESS;
    PUSB_INTERFACE_DESCRIPTOR current = Interface;
    while (current && NT_SUCCESS(status)) {
        walk.interfaceNumber = current->bInterfaceNumber;
        // Cleared for each interface, so the first AS_GENERAL met in it makes a new stream and
        // later ones reuse that stream.
        walk.stream = nullptr;
        // The format type descriptors the interface's settings hold, and the last one's channels.
        ULONG formatTypes = 0;
        UCHAR formatChannels = 0;
        const UCHAR* at = reinterpret_cast<const UCHAR*>(current) + current->bLength;
        while (at < end && NT_SUCCESS(status)) {
            const ULONG remaining = ULONG(end - at);
            // Type 0 doubles as the mark of a descriptor that is too short or runs past the end,
            // so the type byte is read only when it lies inside the buffer. A descriptor that
            // really carries type 0 is refused with them.
            const UCHAR type = at[0] >= 2 && at[0] <= remaining ? at[1] : 0;
            if (type == 0 ||
                (type == USB_INTERFACE_DESCRIPTOR_TYPE &&
                 at[0] < sizeof(USB_INTERFACE_DESCRIPTOR)) ||
                (type == kCsInterface && at[0] < 3)) {
                DbgPrint(TOLVAN_REFUSED
                         "streaming interface %u holds a descriptor of %u bytes "
                         "that does not fit the %lu left or its kind\n",
                         walk.interfaceNumber, at[0], remaining);
                status = STATUS_UNSUCCESSFUL;
                break;
            }
            if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
                // Another interface number ends this one and leaves at on the new descriptor,
                // where the next search begins. The same number means a further alternate setting
                // of the current stream.
                if (at[2] != walk.interfaceNumber)
                    break;
                // Remembered because the formats read after this descriptor are added together
                // with their alternate setting.
                walk.alternateSetting = at[3];
            } else if (type == kCsInterface) {
                if (at[2] == kAsGeneral)
                    status = OnStreamingGeneral(at, &walk);
                else if (at[2] == kFormatType) {
                    // The count and the channels serve the no-format message below; the parsing
                    // itself does not depend on them.
                    ++formatTypes;
                    // Class 2.0 keeps the channels in AS_GENERAL, class 1.0 here.
                    formatChannels = at[0] > 4 && walk.channels == 0 ? at[4] : walk.channels;
                    status = OnFormatType(at, &walk);
                }
                if (!NT_SUCCESS(status))
                    break;
            } else if (type != USB_ENDPOINT_DESCRIPTOR_TYPE && type != kCsEndpoint) {
                // Endpoint descriptors and their class-specific companions are stepped over; any
                // other type ends the interface.
                break;
            }
            at += at[0];
        }
        // An interface that held no AS_GENERAL made no stream and is passed over without failure.
        if (NT_SUCCESS(status) && walk.stream) {
            status = CompleteEndpointPath(walk.stream);
            if (!NT_SUCCESS(status))
                DbgPrint(TOLVAN_REFUSED
                         "the endpoint of streaming interface %u cannot complete "
                         "its path (0x%08X)\n",
                         walk.interfaceNumber, unsigned(status));
            // An endpoint without a format is no filter anyone can open: the descriptors that
            // should have given it one are named here, before the filter is tried.
            if (NT_SUCCESS(status) && walk.stream->GetFormatCount() == 0) {
                const char* side = walk.stream->IsCapture() ? "recording" : "playback";
                if (formatTypes == 0)
                    DbgPrint(TOLVAN_REFUSED
                             "streaming interface %u gives its %s endpoint no format: none of "
                             "its settings holds a format type descriptor (class-specific 0x24, "
                             "subtype 0x02) after its AS_GENERAL\n",
                             walk.interfaceNumber, side);
                else
                    DbgPrint(TOLVAN_REFUSED
                             "streaming interface %u gives its %s endpoint no format: its "
                             "settings' %lu format type descriptor(s) declare %u channel(s) "
                             "(the last), which an endpoint of its kind does not offer\n",
                             walk.interfaceNumber, side, formatTypes, formatChannels);
                // Both causes told apart above end the start here: no format type descriptor at
                // all, or descriptors from which the stream took no format.
                status = STATUS_DEVICE_CONFIGURATION_ERROR;
            }
            // Left until the path is complete and the interface's formats have been added.
            if (NT_SUCCESS(status))
                status = walk.stream->AllocateProcessingBuffers();
        }
        // The search starts where the inner loop stopped, so interfaces of other classes in
        // between are skipped. A failure, or the end of the configuration, gives null and ends the
        // outer loop.
        current = NT_SUCCESS(status) && at < end ? USBD_ParseConfigurationDescriptorEx(
                                                       Configuration, const_cast<UCHAR*>(at), -1,
                                                       -1, kAudioClass, kAudioStreaming, -1)
                                                 : nullptr;
    }
    // Done once all endpoints have their paths, because CompleteEndpointPath still adds nodes and
    // gives output terminals new sources.
    if (NT_SUCCESS(status))
        LinkKindSelectors();
    return status;
}

NTSTATUS CUSBAudio10Function::OnStreamingGeneral(const UCHAR* Descriptor, StreamingWalk* Walk) {
    // Seven bytes are what it takes to reach the 2-byte format tag at bytes 5 and 6.
    if (Descriptor[0] < 7) {
        DbgPrint(TOLVAN_REFUSED "interface %u's AS_GENERAL has %u bytes, not 7\n",
                 Walk->interfaceNumber, Descriptor[0]);
        return STATUS_INVALID_PARAMETER;
    }
    // Taken from each AS_GENERAL, even when the stream exists already, because the settings of one
    // interface can differ in format. The low byte comes first: 0x01, 0x00 give 0x0001.
    Walk->formatTag = USHORT(Descriptor[5] | Descriptor[6] << 8);
    // Later settings share the stream of the first, so the terminal link of the first AS_GENERAL
    // is the one that counts.
    if (Walk->stream)
        return STATUS_SUCCESS;
    return CreateEndpoint(Walk->interfaceNumber, Descriptor[3], &Walk->stream);
}

NTSTATUS CUSBAudio10Function::OnFormatType(const UCHAR* Descriptor, StreamingWalk* Walk) {
    CEndpointStream* stream = Walk->stream;
    // Eight bytes reach through the count of rates at byte 7; AddFormats checks the room for the
    // rates themselves. The stream must exist by now, so AS_GENERAL has to come before the format
    // type descriptor.
    if (!stream || Descriptor[0] < 8 ||
        (Descriptor[3] != kFormatTypeI && Descriptor[3] != kFormatTypeIII)) {
        DbgPrint(TOLVAN_REFUSED "interface %u has a format the driver cannot read (%u bytes%s)\n",
                 Walk->interfaceNumber, Descriptor[0], stream ? "" : ", no AS_GENERAL before it");
        return STATUS_INVALID_PARAMETER;
    }
    const bool capture = stream->IsCapture() != 0;
    const UCHAR channels = Descriptor[4];
    // A template without its rate, which AddFormats fills in. Two channels in 3-byte slots with 24
    // bits used give a block of 6 bytes, 24 bits per sample and 24 valid bits; 4-byte slots with
    // the same resolution give 8, 32 and 24.
    WAVEFORMATEXTENSIBLE format{};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = channels;
    // Both factors are single bytes, so the product is at most 65025 and fits the 16-bit field.
    format.Format.nBlockAlign = USHORT(Descriptor[5] * channels);
    format.Format.wBitsPerSample = USHORT(8 * Descriptor[5]);
    // What WAVEFORMATEXTENSIBLE adds behind the 18-byte WAVEFORMATEX: 40 - 18 = 22.
    format.Format.cbSize = 22;
    format.Samples.wValidBitsPerSample = Descriptor[6];
    format.dwChannelMask = ChannelMask(capture, channels);
    format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    NTSTATUS status =
        AddFormats(stream, Descriptor, Walk->formatTag, Walk->alternateSetting, format);
    // Few-channel recordings are offered with and without their mask.
    if (NT_SUCCESS(status) && capture && channels <= 3) {
        format.dwChannelMask = 0;
        status = AddFormats(stream, Descriptor, Walk->formatTag, Walk->alternateSetting, format);
    }
    return status;
}

// Makes the stream of one streaming interface, puts it on the endpoint list and collects its path.
// Stream is written once the list holds the endpoint, even if the path then fails; on an earlier
// failure the caller's pointer is left alone.
NTSTATUS CUSBAudio10Function::CreateEndpoint(UCHAR InterfaceNumber, UCHAR TerminalLink,
                                             CEndpointStream** Stream) {
    CUnit* terminal = nullptr;
    NTSTATUS status = FindUnit(TerminalLink, &terminal);
    if (!NT_SUCCESS(status)) {
        DbgPrint(TOLVAN_REFUSED
                 "a streaming interface links terminal %u, which no parsed "
                 "audio-control interface declares\n",
                 TerminalLink);
        return status;
    }
    const ULONG type = terminal->GetType();
    if (type != kAcInputTerminal && type != kAcOutputTerminal) {
        DbgPrint(TOLVAN_REFUSED "a streaming interface links unit %u, which is no terminal\n",
                 TerminalLink);
        return STATUS_INVALID_PARAMETER;
    }
    // Terminals are named from inside the device: an output terminal linked to a streaming
    // interface sends audio to the host and so makes a capture stream, while an input terminal
    // makes a playback stream.
    const ULONG capture = type == kAcOutputTerminal ? 1 : 0;
    ULONG terminalNode = 0;
    status = terminal->GetOutputNodeId(&terminalNode);
    if (!NT_SUCCESS(status))
        return status;
    CEndpointStream* stream = nullptr;
    status = MakeStream(terminal, capture, InterfaceNumber, terminalNode, &stream);
    if (!NT_SUCCESS(status))
        return status;
    status = stream->Init(capture, static_cast<IAudioHal*>(this));
    if (NT_SUCCESS(status)) {
        // Called between Init and AddEndpoint, so it sees an initialised stream that the endpoint
        // list does not hold yet.
        StreamCreated(stream);
        status = AddEndpoint(stream);
    }
    if (NT_SUCCESS(status)) {
        *Stream = stream;  // the endpoint list holds it from here
        // If this fails the stream stays on the endpoint list, where DetachStreams reaches it at
        // teardown.
        status = BuildEndpointPath(stream, terminalNode);
        if (!NT_SUCCESS(status))
            DbgPrint(TOLVAN_REFUSED
                     "the %s stream of terminal %u has no path to a physical "
                     "terminal (0x%08X)\n",
                     capture ? "recording" : "playback", TerminalLink, unsigned(status));
        // A stream's filter connects to the topology filter through a USB streaming terminal on
        // its path; without one the filter cannot be offered (said when it is tried), and the
        // terminal the interface links is the descriptor at fault.
        ULONG streamingTerminal = 0;
        // This case is logged and the status stays successful. The cast in the message relies on
        // the type check above, which let only terminals through.
        if (NT_SUCCESS(status) && !FindStreamingTerminal(stream, &streamingTerminal))
            DbgPrint(TOLVAN_REFUSED
                     "streaming interface %u links terminal %u, of type 0x%04X, which is no USB "
                     "streaming terminal (0x%04X)\n",
                     InterfaceNumber, TerminalLink,
                     static_cast<CTerminal10*>(terminal)->TerminalType(), kTerminalUsbStreaming);
    } else {
        // Outside the endpoint list nothing else ends its worker thread, which must be gone
        // before the last release takes the stream apart under it.
        stream->Detach();
    }
    // Gives up the reference that came from the factory. Once AddEndpoint has succeeded, the
    // endpoint list is what keeps the stream alive.
    stream->Release();
    return status;
}

// The table is read at the time of the call, so it must be filled before a device starts.
// MakeStream turns an empty entry into STATUS_NOT_IMPLEMENTED.
PENDPOINT_STREAM_FACTORY CUSBAudio10Function::StreamFactory() {
    return GetEndpointClasses().CreateStream10;
}

// The terminal unit has no name here because a class 1.0 stream is tied to its terminal by the
// node id alone.
NTSTATUS CUSBAudio10Function::MakeStream(CUnit*, ULONG Capture, UCHAR InterfaceNumber,
                                         ULONG TerminalNodeId, CEndpointStream** Stream) {
    const PENDPOINT_STREAM_FACTORY factory = StreamFactory();
    if (!factory)
        return STATUS_NOT_IMPLEMENTED;
    return factory(Capture, InterfaceNumber, TerminalNodeId, Stream);
}

// Expands one format type descriptor into formats, one or more for each rate. The rates are
// gathered and checked first, so a malformed descriptor is refused before it adds anything to the
// stream.
NTSTATUS CUSBAudio10Function::AddFormats(CEndpointStream* Stream, const UCHAR* Descriptor,
                                         USHORT FormatTag, UCHAR AlternateSetting,
                                         WAVEFORMATEXTENSIBLE Template) {
    // Byte 7 counts the listed rates; 0 means that two bounds of a continuous range follow
    // instead.
    const ULONG discrete = Descriptor[7];
    // The length byte of a descriptor ends at 255, so at most 82 listed rates of 3 bytes fit
    // behind the first 8 bytes, well within this array.
    ULONG rates[256];
    ULONG count = 0;
    if (discrete > 0) {
        // The rates start at byte 8 and take 3 bytes each: two need a descriptor of 14 bytes,
        // three need 17.
        if (Descriptor[0] < 8 + 3 * discrete) {
            DbgPrint(TOLVAN_REFUSED "a format type descriptor of %u bytes lists %lu rates\n",
                     Descriptor[0], discrete);
            return STATUS_INVALID_PARAMETER;
        }
        for (ULONG i = 0; i < discrete; ++i)
            rates[count++] = Rate24(Descriptor + 8 + 3 * i);
    } else {
        // The two 3-byte bounds fill bytes 8 to 13.
        if (Descriptor[0] < 14) {
            DbgPrint(TOLVAN_REFUSED
                     "a format type descriptor of %u bytes has no room for its "
                     "rate range\n",
                     Descriptor[0]);
            return STATUS_INVALID_PARAMETER;
        }
        const ULONG lower = Rate24(Descriptor + 8), upper = Rate24(Descriptor + 11);
        // Both bounds are tested because they are accepted in either order.
        if (lower > kMaxContinuousRate || upper > kMaxContinuousRate) {
            DbgPrint(TOLVAN_REFUSED "a continuous rate range reaches above %lu Hz (%lu to %lu)\n",
                     kMaxContinuousRate, lower, upper);
            return STATUS_INVALID_PARAMETER;
        }
        // The standard rates from the first at or above one bound to the first at or above the
        // other: a range ending between two standard rates is offered up to the next one.
        auto indexAtOrAbove = [](ULONG rate) {
            ULONG i = 0;
            // Needs kStandardSampleRates in ascending order. The search stops at the last entry at
            // the latest, so the index stays inside the table even for a rate above all of them.
            while (i + 1 < std::size(kStandardSampleRates) && kStandardSampleRates[i] < rate)
                ++i;
            return i;
        };
        ULONG first = indexAtOrAbove(lower), last = indexAtOrAbove(upper);
        // Bounds given highest first are exchanged; without that the loop below would add no rate.
        if (first > last) {
            const ULONG t = first;
            first = last;
            last = t;
        }
        for (ULONG i = first; i <= last; ++i)
            rates[count++] = kStandardSampleRates[i];
    }
    const bool typeI = Descriptor[3] == kFormatTypeI;
    if (!typeI && (FormatTag & 0x2001) == 0) {
        DbgPrint(TOLVAN_REFUSED "a format type III setting's tag 0x%04X is no IEC 61937 one\n",
                 FormatTag);
        return STATUS_UNSUCCESSFUL;
    }
    // A failure part way leaves the formats already added in the stream, and the error travels up
    // to ParseStreamingInterfaces, which ends its walk.
    for (ULONG i = 0; i < count; ++i) {
        WAVEFORMATEXTENSIBLE format = Template;
        format.Format.nSamplesPerSec = rates[i];
        // Block size times rate: 6 bytes at 48000 Hz give 288000 bytes per second.
        format.Format.nAvgBytesPerSec = format.Format.nBlockAlign * rates[i];
        NTSTATUS status;
        if (typeI) {
            format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
            status = Stream->AddFormat(&format, AlternateSetting);
        } else {
            // A type III setting carries encoded data, so each rate is offered under two encoded
            // subformats, AC-3 and then WMA Pro, and not as PCM.
            format.SubFormat = kSubtypeAc3;
            status = Stream->AddFormat(&format, AlternateSetting);
            if (NT_SUCCESS(status)) {
                format.SubFormat = kSubtypeWmaPro;
                status = Stream->AddFormat(&format, AlternateSetting);
            }
        }
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Endpoint paths.

NTSTATUS CUSBAudio10Function::BuildEndpointPath(CEndpointStream* Stream, ULONG TerminalNodeId) {
    // Nodes know their sources but not what they feed, so the walks go upstream. A capture
    // terminal is the downstream end, and its path is collected straight from it. A playback
    // terminal is the upstream end, so the physical outputs are tried one after another, and those
    // that lead back to the terminal have their paths collected.
    if (Stream->IsCapture())
        return CollectPathElements(Stream, TerminalNodeId);
    const ULONG nodes = GetNodeCount();
    if (nodes == 0)
        return STATUS_UNSUCCESSFUL;
    ULONG outputs[kMaxPhysicalOutputs];
    ULONG outputCount = 0;
    for (ULONG i = 0; i < nodes; ++i) {
        ITopologyElement* node = nullptr;
        NTSTATUS status = GetNode(i, &node);
        if (!NT_SUCCESS(status))
            return status;
        if (node->GetType() != kNodeOutputTerminal)
            continue;
        auto* terminal = QueryFace<ITerminal>(node, IID_ITerminal);
        // Stays kKindStream unless the terminal reports another kind, so an output terminal that
        // leads to the host, or a node without the ITerminal face, is not taken as a physical
        // output.
        ULONG kind = kKindStream;
        if (terminal) {
            terminal->GetEndpointKind(&kind);
            terminal->Release();
        }
        if (kind == kKindStream)
            continue;
        if (outputCount == kMaxPhysicalOutputs)
            return STATUS_INSUFFICIENT_RESOURCES;
        outputs[outputCount++] = node->GetId();
    }
    // From each physical output, breadth first up to the endpoint's terminal. A graph that
    // loops is walked at most this many steps.
    const ULONG stepLimit = nodes * kMaxWalkSources + 1;
    bool reached = false;
    NTSTATUS last = STATUS_UNSUCCESSFUL;
    for (ULONG o = 0; o < outputCount; ++o) {
        // A ring of node ids waiting to be visited. Equal head and tail mean empty, so one slot
        // must stay free: of N slots, at most N - 1 can be in use.
        ULONG ring[kWalkRing];
        ULONG head = 0, tail = 0;
        ring[tail++] = outputs[o];
        // A search that ends without meeting the terminal is no failure: a device has other
        // outputs than the endpoint's (its S/PDIF beside its headphones).
        bool found = false;
        NTSTATUS status = STATUS_SUCCESS;
        for (ULONG steps = 0; head != tail; ++steps) {
            // The search keeps no list of visited nodes, so without this limit a loop in the graph
            // would keep it running for ever.
            if (steps == stepLimit) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            const ULONG id = ring[head];
            head = (head + 1) % kWalkRing;
            if (id == TerminalNodeId) {
                found = true;
                break;
            }
            ITopologyElement* node = nullptr;
            // An id that belongs to no node ends this search with its status still successful,
            // like a search that did not meet the terminal.
            if (!NT_SUCCESS(FindNode(id, &node)))
                break;
            ULONG sources[kMaxWalkSources];
            ULONG count = node->GetSourceCount();
            if (count > kMaxWalkSources) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            node->GetSourceIds(&count, sources);
            // Adding kWalkRing before taking the remainder covers a tail that has wrapped round:
            // with N slots, head N - 3 and tail 2 give 5 waiting ids.
            const ULONG used = (tail - head + kWalkRing) % kWalkRing;
            if (used + count >= kWalkRing) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            for (ULONG s = 0; s < count; ++s) {
                ring[tail] = sources[s];
                tail = (tail + 1) % kWalkRing;
            }
        }
        // Running out of room ends the whole build, while a search cut off by the step limit still
        // lets the remaining outputs be tried.
        if (status == STATUS_INSUFFICIENT_RESOURCES)
            return status;
        if (found) {
            // Collected from the output and not from the terminal, so the stream also gets the
            // other branches that feed this output, up to a mixer.
            status = CollectPathElements(Stream, outputs[o]);
            if (!NT_SUCCESS(status))
                return status;
            reached = true;
        }
        last = status;
    }
    return reached && NT_SUCCESS(last) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// Adds the nodes upstream of StartId to the stream, breadth first. A playback stream can be passed
// in once for each output it reaches, and the paths then merge into one element list.
NTSTATUS CUSBAudio10Function::CollectPathElements(CEndpointStream* Stream, ULONG StartId) {
    ULONG ring[kWalkRing];
    ULONG head = 0, tail = 0;
    ring[tail++] = StartId;
    while (head != tail) {
        const ULONG id = ring[head];
        ITopologyElement* held = nullptr;
        // The element list doubles as the record of visited nodes. A node found in it had its
        // sources queued when it was added, so it is dropped here, which also brings a looping
        // graph to an end.
        if (NT_SUCCESS(Stream->FindElementById(id, &held))) {
            head = (head + 1) % kWalkRing;
            continue;
        }
        ITopologyElement* node = nullptr;
        NTSTATUS status = FindNode(id, &node);
        // Unlike in the search of BuildEndpointPath, an id without a node is an error here, since
        // the path would have a gap.
        if (!NT_SUCCESS(status))
            return status;
        head = (head + 1) % kWalkRing;
        status = Stream->AddElement(node);
        if (!NT_SUCCESS(status))
            return status;
        // A mixer ends the path: what feeds it belongs to other endpoints as well.
        ULONG count = node->GetSourceCount();
        if (count == 0 || node->GetType() == kNodeSum)
            continue;
        if (count > kMaxWalkSources)
            return STATUS_INSUFFICIENT_RESOURCES;
        ULONG sources[kMaxWalkSources];
        node->GetSourceIds(&count, sources);
        // head has already moved past the current node, so this counts the ids still waiting.
        const ULONG used = (tail - head + kWalkRing) % kWalkRing;
        if (used + count >= kWalkRing)
            return STATUS_INSUFFICIENT_RESOURCES;
        for (ULONG s = 0; s < count; ++s) {
            ring[tail] = sources[s];
            tail = (tail + 1) % kWalkRing;
        }
    }
    return STATUS_SUCCESS;
}

// Makes NewSource the sole source of the output terminal whose node is TerminalNodeId. The change
// goes through the unit that owns the node, and nothing happens when no output terminal has that
// node.
void CUSBAudio10Function::FeedOutputTerminal(ULONG TerminalNodeId, ULONG NewSource) {
    PointerListNode* position = m_Units->GetHeadPosition();
    PVOID payload = nullptr;
    while (m_Units->GetNext(&position, &payload)) {
        auto* unit = static_cast<CUnit*>(payload);
        ULONG output = 0;
        if (unit->GetType() == kAcOutputTerminal && NT_SUCCESS(unit->GetOutputNodeId(&output)) &&
            output == TerminalNodeId) {
            unit->SetInputSources(1, &NewSource);
            return;
        }
    }
}

NTSTATUS CUSBAudio10Function::CompleteEndpointPath(CEndpointStream* Stream) {
    // Two elements mean a bare path with no node between its ends, which gets a software mute. A
    // longer playback path is left as it is, and a longer capture path may get a selector.
    const ULONG count = Stream->GetElementCount();
    if (count == 2)
        return InsertSoftwareMute(Stream);
    if (!Stream->IsCapture())
        return STATUS_SUCCESS;
    // The selector is added only to a path with exactly two terminals, at least one of them an
    // output, and no selector yet, so the loop gathers those three facts.
    ULONG terminals = 0;
    bool mux = false;
    ITopologyElement* output = nullptr;
    for (ULONG i = 0; i < count; ++i) {
        ITopologyElement* element = nullptr;
        if (!NT_SUCCESS(Stream->GetElement(i, &element)))
            continue;
        const ULONG type = element->GetType();
        if (type == kNodeInputTerminal || type == kNodeOutputTerminal)
            ++terminals;
        if (type == kNodeOutputTerminal && !output)
            output = element;
        if (type == kNodeSelector)
            mux = true;
    }
    // Systems before Vista want a recording source selector on every capture path.
    if (mux || terminals != 2 || !output || RtlIsNtDdiVersionAvailable(NTDDI_VISTA))
        return STATUS_SUCCESS;
    // Room for one id is offered, as the new selector has a single input: what feeds the output
    // terminal now.
    ULONG source = 0, one = 1;
    output->GetSourceIds(&one, &source);
    // The node count serves as the id of the new node, so it has to be read before AddNode raises
    // it.
    const ULONG id = GetNodeCount();
    const NTSTATUS status = CreateMuxNode(Stream, id, source);
    // The terminal is switched over only when the new node is in place, so a failure leaves its
    // old source.
    if (NT_SUCCESS(status))
        FeedOutputTerminal(output->GetId(), id);
    return status;
}

NTSTATUS CUSBAudio10Function::InsertSoftwareMute(CEndpointStream* Stream) {
    ITopologyElement* input = nullptr;
    ITopologyElement* output = nullptr;
    for (ULONG i = 0; i < Stream->GetElementCount(); ++i) {
        ITopologyElement* element = nullptr;
        Stream->GetElement(i, &element);
        if (element && element->GetType() == kNodeInputTerminal)
            input = element;
        if (element && element->GetType() == kNodeOutputTerminal)
            output = element;
    }
    // Two elements that are not one input and one output terminal give the mute no place, and the
    // path stays as it is.
    if (!input || !output)
        return STATUS_SUCCESS;
    // With 7 nodes the mute becomes node 7 and, on a capture path before Vista, the selector
    // becomes node 8, fed by 7. The output terminal then takes 8, or 7 when there is no selector.
    const ULONG id = GetNodeCount();
    NTSTATUS status = CreateSoftwareMuteNode(Stream, id, input->GetId());
    ULONG last = id;
    if (NT_SUCCESS(status) && Stream->IsCapture() && !RtlIsNtDdiVersionAvailable(NTDDI_VISTA)) {
        status = CreateMuxNode(Stream, id + 1, id);
        last = id + 1;
    }
    // The output terminal is rewired last, so it is not pointed at a node that could not be added.
    if (NT_SUCCESS(status))
        FeedOutputTerminal(output->GetId(), last);
    return status;
}

NTSTATUS CUSBAudio10Function::CreateSoftwareMuteNode(CEndpointStream* Stream, ULONG Id,
                                                     ULONG SourceId) {
    auto* mute = new (NonPagedPool, UAC1_FUNCTION_TAG) CSoftwareMuteNode(Id);
    if (!mute)
        return STATUS_INSUFFICIENT_RESOURCES;
    // This reference covers the steps below. The Release at the end gives it up, on success and
    // failure alike, so from there the node lives by the references of the lists that took it.
    mute->AddRef();
    NTSTATUS status = mute->Init(SourceId, 1);
    if (NT_SUCCESS(status))
        status = AddNode(mute);
    // The element list also puts it on the processing list (once).
    if (NT_SUCCESS(status))
        status = Stream->AddElement(mute);
    mute->Release();
    return status;
}

// Makes a selector with SourceId as its one input and adds it to the function's nodes, then to the
// stream's elements. Nothing is fed from it yet: the callers point the output terminal at it with
// FeedOutputTerminal.
NTSTATUS CUSBAudio10Function::CreateMuxNode(CEndpointStream* Stream, ULONG Id, ULONG SourceId) {
    auto* mux = new (NonPagedPool, UAC1_FUNCTION_TAG) CMuxNode(Id);
    if (!mux)
        return STATUS_INSUFFICIENT_RESOURCES;
    mux->AddRef();
    NTSTATUS status = mux->SetSourceIds(1, &SourceId);
    if (NT_SUCCESS(status))
        status = AddNode(mux);
    if (NT_SUCCESS(status))
        status = Stream->AddElement(mux);
    mux->Release();
    return status;
}

void CUSBAudio10Function::LinkKindSelectors() {
    // Connects nodes that react to an endpoint kind with the selector that decides it. From a
    // selector the walk goes upstream along single sources, gives each listener it meets the
    // current kind and signs it up for later changes.
    const ULONG nodes = GetNodeCount();
    for (ULONG i = 0; i < nodes; ++i) {
        ITopologyElement* node = nullptr;
        if (!NT_SUCCESS(GetNode(i, &node)) || node->GetType() != kNodeProcessing)
            continue;
        auto* selector = QueryFace<ITerminalTypeSelector>(node, IID_ITerminalTypeSelector);
        if (!selector)
            continue;
        ULONG kind = 0, id = 0, one = 1;
        selector->GetEndpointKind(&kind);
        node->GetSourceIds(&one, &id);
        // Up the single-source chain; a chain that loops ends after as many steps as there are
        // nodes.
        for (ULONG steps = 0; steps < nodes; ++steps) {
            // The source count is tested before the node is asked for its listener face, so a node
            // with no source, or one that joins several branches, ends the chain without being
            // signed up.
            ITopologyElement* upstream = nullptr;
            if (!NT_SUCCESS(FindNode(id, &upstream)) || upstream->GetSourceCount() != 1)
                break;
            if (auto* listener =
                    QueryFace<IEndpointKindListener>(upstream, IID_IEndpointKindListener)) {
                // The kind is set at once, because signing up alone would leave the listener
                // without it until the next change.
                listener->SetEndpointKind(kind, nullptr);
                selector->AddListener(listener);
                listener->Release();
            }
            // Set again before each call, because GetSourceIds gets it by address and may change
            // it.
            one = 1;
            upstream->GetSourceIds(&one, &id);
        }
        selector->Release();
    }
}

// ---------------------------------------------------------------------------------------------
// Endpoints after start-up.

NTSTATUS CUSBAudio10Function::RenameForKind(IStreamEngine* Endpoint, AdapterExtension* Extension) {
    // The new name is put together from the kind, the direction and a number, so it has to be
    // chosen again whenever the kind has changed.
    const ULONG kind = Endpoint->GetEndpointKind();
    const bool capture = Endpoint->IsCapture() != 0;
    // The number the start-up counter of the kind suggests (its last one) names a second endpoint
    // of the kind the same as the first, whose wave subdevice then cannot register. The endpoint
    // takes the lowest number that no other endpoint of its kind and direction holds, which is
    // the counter's suggestion whenever that one is free.
    UCHAR counter = 0;
    // The counters are indexed by kind, so a kind beyond the table, like a missing extension,
    // leaves the suggestion at 0.
    if (Extension && kind < kEndpointKindSlots)
        counter = capture ? Extension->captureNameCount[kind] : Extension->renderNameCount[kind];
    // Numbers start at 0, so the last one given is one less than the counter: 3 gives 2.
    const ULONG suggested = counter ? counter - 1 : 0;
    WCHAR name[kEndpointNameMax + 1];
    const ULONG endpoints = GetEndpointCount();
    // With 4 endpoints and a suggestion of 2 the tries are 2, 0, 1, 3, 4. They are one more than
    // there are endpoints and all different, so the names held by the other endpoints cannot use
    // them up.
    for (ULONG attempt = 0; attempt <= endpoints; ++attempt) {
        // The suggestion first, then 0, 1, ... without it.
        const ULONG number = attempt == 0 ? suggested : attempt - 1 + (attempt - 1 >= suggested);
        NTSTATUS status =
            RtlStringCbPrintfW(name, sizeof(name), capture ? u"%sIn%02d" : u"%sOut%02d",
                               EndpointKindName(kind), number);
        if (!NT_SUCCESS(status))
            return status;
        if (!EndpointNameTaken(name, Endpoint))
            return Endpoint->SetName(name);
    }
    return STATUS_UNSUCCESSFUL;
}

// Except is the endpoint being renamed, whose old name must not block it. An endpoint that cannot
// be fetched, or whose name cannot be read, counts as holding no name.
bool CUSBAudio10Function::EndpointNameTaken(PCWSTR Name, IStreamEngine* Except) {
    UNICODE_STRING wanted;
    RtlInitUnicodeString(&wanted, Name);
    for (ULONG i = 0; i < GetEndpointCount(); ++i) {
        IStreamEngine* other = nullptr;
        WCHAR held[kEndpointNameBuffer] = {};
        if (!NT_SUCCESS(GetEndpoint(i, &other)) || other == Except ||
            !NT_SUCCESS(other->GetName(held)))
            continue;
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, held);
        // Subdevice names, like the device interfaces they become, ignore case.
        if (RtlEqualUnicodeString(&name, &wanted, TRUE))
            return true;
    }
    return false;
}

// Registers the endpoints directly, so TerminalId has no effect on this route.
NTSTATUS CUSBAudio10Function::UpdateEndpoints(ULONG TerminalId) {
    return ReregisterChangedEndpoints(TerminalId, false);
}

// Finds the endpoints whose kind selector has changed and registers them again under a name that
// fits the new kind. ThroughTerminal chooses between HandleEntityChange for the terminal and a
// direct registration of the endpoint. The first failure ends the pass, and endpoints not reached
// by then keep their change mark for another call.
NTSTATUS CUSBAudio10Function::ReregisterChangedEndpoints(ULONG TerminalId, bool ThroughTerminal) {
    const ULONG count = GetEndpointCount();
    if (count == 0)
        return STATUS_UNSUCCESSFUL;
    PDEVICE_OBJECT device = GetDeviceObject();
    AdapterExtension* extension = GetAdapterExtension(device);
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < count; ++i) {
        IStreamEngine* endpoint = nullptr;
        status = GetEndpoint(i, &endpoint);
        if (!NT_SUCCESS(status))
            return status;
        // The first processing element decides: if it has no kind selector face, the endpoint is
        // passed over.
        ITerminalTypeSelector* selector = nullptr;
        for (ULONG e = 0; e < endpoint->GetElementCount(); ++e) {
            ITopologyElement* element = nullptr;
            if (!NT_SUCCESS(endpoint->GetElement(e, &element)) || !element)
                break;
            if (element->GetType() == kNodeProcessing) {
                selector = QueryFace<ITerminalTypeSelector>(element, IID_ITerminalTypeSelector);
                break;
            }
        }
        if (!selector)
            continue;
        // The mark is read and cleared before the work starts, so a change that is marked while
        // the work runs is not wiped out by it.
        const bool changed = selector->IsChanged();
        if (changed)
            selector->ClearChanged();
        selector->Release();
        if (!changed)
            continue;
        // The old subdevice goes first, then the name changes, and registration comes last, so
        // that the new subdevice appears under the new name.
        status = endpoint->UnregisterSubdevice(device);
        if (NT_SUCCESS(status))
            status = RenameForKind(endpoint, extension);
        if (!NT_SUCCESS(status))
            return status;
        if (ThroughTerminal) {
            // The terminal reads its state again and every endpoint registers by its jacks.
            status = HandleEntityChange(TerminalId);
        } else {
            // Runs when the old subdevice is gone and the new name is set, just ahead of the new
            // registration.
            BeforeReregister();
            status = endpoint->RegisterSubdevice(device, nullptr, static_cast<IAudioHal*>(this));
        }
        if (!NT_SUCCESS(status))
            return status;
    }
    return status;
}

NTSTATUS CUSBAudio10Function::GetNotificationCallback(PCALLBACK_OBJECT* Callback) {
    if (!Callback)
        return STATUS_UNSUCCESSFUL;
    *Callback = GetCallbackObject();
    return STATUS_SUCCESS;
}

// This class has no state of its own to write to the device, so the apply step and the return to
// D0 pass straight through here.
NTSTATUS CUSBAudio10Function::ApplyDeviceState() {
    return STATUS_SUCCESS;
}

void CUSBAudio10Function::PowerChangeState(POWER_STATE NewState) {
    const ULONG state = NewState.DeviceState;
    // A repeated notice, or a state outside D0 to D3, is ignored, so the work below runs once for
    // each real change.
    if (state == m_PowerState || state < PowerDeviceD0 || state > PowerDeviceD3)
        return;
    // On the way back to D0 the device gets its settings before the endpoints are told of the new
    // state and registered again.
    if (state == PowerDeviceD0) {
        ApplyDeviceState();
        RestoreNodeStates();
    }
    m_PowerState = state;
    const ULONG count = GetEndpointCount();
    for (ULONG i = 0; i < count; ++i) {
        IStreamEngine* endpoint = nullptr;
        if (!NT_SUCCESS(GetEndpoint(i, &endpoint)))
            break;
        // In D0 the endpoint is registered again after it has been told; in D1 to D3 it is only
        // told. The first failure ends the loop, but the interrupt thread is still started or
        // stopped below.
        NTSTATUS status = endpoint->PowerChangeNotify(state);
        if (NT_SUCCESS(status) && state == PowerDeviceD0)
            status = endpoint->RegisterSubdevice(GetDeviceObject(), nullptr,
                                                 static_cast<IAudioHal*>(this));
        if (!NT_SUCCESS(status))
            break;
    }
    // The thread is wanted in D0 alone. A move between two low states, such as D1 to D3, stops it
    // a second time, and so does the destructor, so StopInterruptThread has to accept a thread
    // that is already stopped.
    if (state == PowerDeviceD0)
        StartInterruptThread();
    else
        StopInterruptThread();
}
