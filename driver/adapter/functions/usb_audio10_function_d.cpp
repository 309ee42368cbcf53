/*
 * Runs the class 1.0 function for a chip whose mute, routing and similar bits sit in six 16-bit
 * registers, written through HID reports and mirrored in m_Registers. CreateTopology fills that
 * mirror, reads the chip's signature bytes, settles the switches from settings and the device's
 * adjustment row, and rewrites the configuration descriptor to match before the base class parses
 * it. The parse calls back for units and streams, and ApplyDeviceState then replays the registers.
 * On devices that ask for it, a thread polls a hardware switch and steers the render processing
 * and the line monitor unit.
 */
#include "driver/adapter/functions/usb_audio10_function_d.h"

#include "driver/adapter/functions/device_strings.h"
#include "driver/adapter/functions/known_devices.h"
#include "driver/device/endpoint_stream.h"
#include "driver/device/settings_store.h"
#include "platform/kernel/thread.h"

namespace {

constexpr USHORT kDefaultRegisters[kVariantDRegisterCount] = {0x2004, 0x3002, 0xF800,
                                                              0x143F, 0x0000, 0x3000};
// Marks a register whose cached value ApplyDeviceState sends again.
constexpr USHORT kReplay = 0x2;
constexpr USHORT kWritten = 0x1;
constexpr KPRIORITY kPollPriority = 16;

// Switch number s becomes bit s, so switches numbered 0 and 3 would give 0x9. The mask is 32 bits
// wide, so each switch number must stay below 32.
constexpr ULONG Bits(std::initializer_list<VariantDSwitch> switches) {
    ULONG bits = 0;
    for (VariantDSwitch s : switches)
        bits |= 1u << s;
    return bits;
}

// How each of the chip's known devices changes the switches and the record (the device numbers
// are those of the devices' rows in known_devices). A device without a row gets the last row's
// adjustment when it shows the chip's signature.
struct VariantDAdjustment {
    UCHAR device;
    bool needsSignature;
    ULONG set;       // switches set
    ULONG clear;     // switches cleared
    LONG register1;  // -1: the default
    bool poll;
    // Zero is a real mask here, not a default: device 2's row empties the record's mask, while -1
    // in device 4's row leaves the chip's mask alone.
    LONG featureMask;  // -1: the chip's
};
constexpr VariantDAdjustment kAdjustments[] = {
    {1, true,
     Bits({kDisableLineInRecUnit, kDisableStereoMixRecUnit, kDisableSpdifInTerminal,
           kDisable4ChOutSupported, kDisable8ChOutSupported}),
     Bits({kSupportHPOut, kSupportSpdifOut}), 0x3032, true, 0x3E0084},
    {2, true,
     Bits({kDisableStereoMixRecUnit, kDisableSpdifInTerminal, kDisable2ChOutSupported,
           kDisable4ChOutSupported, kDisable8ChOutSupported}),
     Bits({kSupportHPOut, kSupportSpdifOut}), -1, false, 0},
    {3, false, Bits({kDisableLineInTerminal, kDisableSpdifInTerminal}),
     Bits({kSupportHPOut, kSupportSpdifOut}), -1, false, 0x3E09F},
    {4, true, Bits({kDisableLineInTerminal, kDisableSpdifInTerminal, kDisable8ChOutSupported}),
     Bits({kSupportHPOut, kSupportSpdifOut}), -1, false, -1},
    {0, true, Bits({kDisable8ChOutSupported}), 0, -1, false, -1},
};

// The caller owns the reference in the result and must release it; null means the device could not
// be had.
IUSBDevice* UsbOf(CUSBAudio10FunctionD* function) {
    PVOID face = nullptr;
    if (!NT_SUCCESS(static_cast<IAudioHal*>(function)->QueryInterface(IID_IUSBDevice, &face)))
        return nullptr;
    return static_cast<IUSBDevice*>(face);
}

// Serves both vendor and class requests, since the two use the same URB layout and differ only in
// the function code. The URB lives on the stack, which works because the submit is synchronous.
NTSTATUS ControlTransfer(IUSBDevice* usb, USHORT function, bool in, UCHAR request, USHORT value,
                         USHORT index, PVOID buffer, ULONG length) {
    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    UsbBuildVendorRequest(&urb, function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          in ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT, 0, request,
                          value, index, buffer, nullptr, length, nullptr);
    NTSTATUS status = usb->SubmitUrbSync(&urb);
    // A transfer that succeeds but moves fewer or more bytes than asked counts as a failure, so
    // callers never act on a partly filled buffer.
    if (NT_SUCCESS(status) && urb.UrbControlVendorClassRequest.TransferBufferLength != length)
        status = STATUS_UNSUCCESSFUL;
    return status;
}

// The device number of an identity (0: none of the chip's known devices).
UCHAR DeviceNumber(USHORT vendorId, USHORT productId) {
    const DeviceRow* row = FindDevice(vendorId, productId);
    return row ? row->variantDDevice : 0;
}

}  // namespace

NTSTATUS CUSBAudio10FunctionD::Create(PUNKNOWN* Unknown, PUNKNOWN OuterUnknown, USHORT VendorId,
                                      USHORT ProductId) {
    if (!Unknown)
        return STATUS_INVALID_PARAMETER;
    auto* function = new (NonPagedPool, UACD_FUNCTION_TAG)
        CUSBAudio10FunctionD(OuterUnknown, VendorId, ProductId);
    if (!function)
        return STATUS_INSUFFICIENT_RESOURCES;
    *Unknown = function->GetNonDelegatingUnknown();
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}

CUSBAudio10FunctionD::CUSBAudio10FunctionD(PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId)
    : CUSBAudio10Function(OuterUnknown, VendorId, ProductId) {
    KeInitializeMutex(&m_RegisterLock, 0);
    // A notification event stays set until it is cleared, so a stop request is still seen when the
    // thread is busy with a transfer at that moment. The timer below is of the synchronization
    // type, so each expiry satisfies one wait and then resets itself.
    KeInitializeEvent(&m_PollStop, NotificationEvent, FALSE);
    KeInitializeTimerEx(&m_PollTimer, SynchronizationTimer);
}

// The thread works on this object's members, so it must have ended before anything else is let go.
// The base destructor would come too late for that, and by then a virtual call would no longer
// reach this class's stop.
CUSBAudio10FunctionD::~CUSBAudio10FunctionD() {
    StopInterruptThread();
    if (m_RenderProcessing)
        m_RenderProcessing->Release();
}

VariantDRegister CUSBAudio10FunctionD::Register(ULONG Index) const {
    return Index < kVariantDRegisterCount ? m_Registers[Index] : VariantDRegister{};
}

// ---------------------------------------------------------------------------------------------
// The registers.

NTSTATUS CUSBAudio10FunctionD::WriteHidControl(ULONG Register, USHORT Value, USHORT Mask) {
    if (Register >= kVariantDRegisterCount)
        return STATUS_UNSUCCESSFUL;
    IUSBDevice* usb = UsbOf(this);
    if (!usb)
        return STATUS_UNSUCCESSFUL;
    // The lock covers reading the cache, the transfer and the update. Without it, two masked
    // writes to the same register could both start from the old value, and the later one would
    // undo the other's bits.
    KeWaitForSingleObject(&m_RegisterLock, Executive, KernelMode, FALSE, nullptr);
    VariantDRegister& cached = m_Registers[Register];
    const USHORT value = Mask == 0xFFFF ? Value : USHORT((cached.value & ~Mask) | (Value & Mask));
    // The value goes low byte first and the register number last: 0x3000 for register 5 is sent as
    // the report id, 0x00, 0x30, 0x05.
    UCHAR report[4] = {kHidRegisterReportId, UCHAR(value), UCHAR(value >> 8), UCHAR(Register)};
    const NTSTATUS status =
        ControlTransfer(usb, URB_FUNCTION_CLASS_INTERFACE, false, kHidSetReport, kHidOutputReport,
                        kVariantDHidInterface, report, sizeof(report));
    // The cache follows only what the device accepted, so after a refusal the next masked write
    // and the next replay still build on the last accepted value.
    if (NT_SUCCESS(status)) {
        cached.value = value;
        cached.flags &= ~kWritten;
    }
    KeReleaseMutex(&m_RegisterLock, FALSE);
    usb->Release();
    return status;
}

NTSTATUS CUSBAudio10FunctionD::UpdateEndpoints(ULONG TerminalId) {
    return ReregisterChangedEndpoints(TerminalId, true);
}

NTSTATUS CUSBAudio10FunctionD::ApplyDeviceState() {
    // A pulse on register 5's bits 12 and 13 resets the chip's output stage, then every register
    // the driver owns is written again.
    NTSTATUS first = WriteHidControl(5, 0x0000, 0x3000);
    LARGE_INTEGER oneMs;
    // A negative due time is relative and counts 100 ns units, so -10000 is 1 ms: the time the two
    // bits are held low.
    oneMs.QuadPart = -10000;
    KeDelayExecutionThread(KernelMode, FALSE, &oneMs);
    NTSTATUS status = WriteHidControl(5, 0x3000, 0x3000);
    if (NT_SUCCESS(first))
        first = status;
    // Register 5 is left out because the pulse has just written it. A failed write does not stop
    // the loop: the remaining registers are still sent, and the first failure is what the caller
    // gets.
    for (ULONG r = 0; r < 5; ++r) {
        if (!(m_Registers[r].flags & kReplay))
            continue;
        status = WriteHidControl(r, m_Registers[r].value, 0xFFFF);
        if (NT_SUCCESS(first))
            first = status;
    }
    return first;
}

// ---------------------------------------------------------------------------------------------
// Start-up.

NTSTATUS CUSBAudio10FunctionD::ReadChipBytes(IUSBDevice* Usb, bool* Signature) {
    UCHAR first = 0, second = 0;
    const NTSTATUS read =
        ControlTransfer(Usb, URB_FUNCTION_VENDOR_OTHER, true, kVariantDChipRequest, 0,
                        kVariantDChipIndexFirst, &first, 1);
    const NTSTATUS status =
        ControlTransfer(Usb, URB_FUNCTION_VENDOR_OTHER, true, kVariantDChipRequest, 0,
                        kVariantDChipIndexSecond, &second, 1);
    *Signature =
        NT_SUCCESS(read) && NT_SUCCESS(status) && first == chip::kVariantDSignature && second == 3;
    return status;
}

void CUSBAudio10FunctionD::ReadSwitches() {
    PDEVICE_OBJECT device = GetDeviceObject();
    for (ULONG i = 0; i < kVariantDSwitchCount; ++i) {
        // The value starts as the switch's default for an absent setting, which also stands when
        // there is no device object to read settings through.
        ULONG value = kVariantDSwitches[i].absent;
        if (device)
            AccessSettingsValue(device, kSettingsRead, nullptr, kVariantDSwitches[i].name,
                                REG_BINARY, &value, sizeof(value));
        m_Switches[i] = UCHAR(value);
    }
}

// The order matters: register defaults come first because unit creation already writes registers,
// settings are read before the adjustments that override them, and the descriptor is rewritten
// before the parse so that disabled parts never become units or endpoints.
NTSTATUS CUSBAudio10FunctionD::CreateTopology() {
    for (ULONG r = 0; r < kVariantDRegisterCount; ++r)
        m_Registers[r] = {kDefaultRegisters[r], kReplay};
    IUSBDevice* usb = UsbOf(this);
    if (!usb)
        return STATUS_UNSUCCESSFUL;
    bool signature = false;
    NTSTATUS status = ReadChipBytes(usb, &signature);
    if (NT_SUCCESS(status)) {
        ReadSwitches();
        const ChipRow* chip = FindChipOfFunction(ChipFunction::VariantD);
        m_FeatureInfo = chip ? ChipRecordOf(*chip, m_VendorId, m_ProductId) : DeviceFeatureInfo{};
        const UCHAR device = DeviceNumber(m_VendorId, m_ProductId);
        // An identity without a device number gives 0 and so meets the last row. Device 1 with the
        // signature gets 0x3032 in register 1 instead of 0x3002, and its poll is enabled.
        for (const VariantDAdjustment& a : kAdjustments) {
            if (a.device != device)
                continue;
            // A known device that lacks the required signature gets no adjustment at all. The loop
            // ends here rather than going on to the general row.
            if (a.needsSignature && !signature)
                break;
            for (ULONG s = 0; s < kVariantDSwitchCount; ++s) {
                if (a.set & (1u << s))
                    m_Switches[s] = 1;
                if (a.clear & (1u << s))
                    m_Switches[s] = 0;
            }
            if (a.register1 >= 0)
                m_Registers[1].value = USHORT(a.register1);
            m_PollEnabled = a.poll;
            if (a.featureMask >= 0)
                m_FeatureInfo.featureMask = ULONG(a.featureMask);
            break;
        }
        // Without the stereo setting there is nothing to play headphones or S/PDIF from.
        if (m_Switches[kDisable2ChOutSupported])
            m_Switches[kSupportHPOut] = m_Switches[kSupportSpdifOut] = 0;
        // The rewrite works in place on the device's own descriptor, with wTotalLength as the
        // bound of what it may touch.
        PUSB_CONFIGURATION_DESCRIPTOR cd = usb->GetConfigurationDescriptor();
        ULONG length = 0;
        status = cd ? RewriteVariantDConfiguration(m_Switches, reinterpret_cast<PUCHAR>(cd),
                                                   cd->wTotalLength, &length)
                    : STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status))
        status = ParseApplyAndRestore(usb);
    usb->Release();
    return status;
}

// Chooses the unit class by subtype, then by unit id and, for some ids, by device number. Whatever
// is not special to this chip goes to the generic class, which makes and adds the unit itself, so
// those paths return at once.
NTSTATUS CUSBAudio10FunctionD::CreateUnit(const UCHAR* Descriptor) {
    const ULONG provisional = GetUnitCount();
    IAudioHal* hal = static_cast<IAudioHal*>(this);
    // A descriptor too short to hold an id counts as id 0, which matches no special case and so
    // leaves the refusal to the generic class.
    const UCHAR id = Descriptor[0] > 3 ? Descriptor[3] : 0;
    const UCHAR device = DeviceNumber(m_VendorId, m_ProductId);
    CUnit* unit = nullptr;
    // This is the result when an allocation fails, because the helper below returns without
    // touching the status when it is given null.
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    auto parse = [&](auto* made) {
        if (!made)
            return;
        made->AddRef();
        unit = made;
        status = made->Parse(Descriptor, hal, hal);
    };
    switch (Descriptor[2]) {
        case kAcInputTerminal:
            parse(new (NonPagedPool, UACD_FUNCTION_TAG) CInputTerminalD(provisional));
            break;
        case kAcOutputTerminal:
            if (id != 3)
                return CUSBAudio10Function::CreateUnit(Descriptor);
            {
                auto* speaker = new (NonPagedPool, UACD_FUNCTION_TAG)
                    COutputTerminalD3(provisional, this, m_Switches[kSupportHPOut] != 0,
                                      m_Switches[kSupportSpdifOut] != 0);
                parse(speaker);
                // The chip routes its output as the selection in force; a refusal here is
                // mended by the replay that follows the parse.
                if (NT_SUCCESS(status))
                    COutputTerminalD3::Route(this, speaker->CurrentKind());
            }
            break;
        case kAcSelectorUnit:
            parse(new (NonPagedPool, UACD_FUNCTION_TAG) CSelectorUnitD(provisional));
            break;
        case kAcFeatureUnit:
            switch (id) {
                case 2:
                case 8:
                case 15:
                    if (device == 4)
                        parse(new (NonPagedPool, UACD_FUNCTION_TAG) CFeatureUnitDSoft(provisional));
                    else if (device == 3)
                        parse(new (NonPagedPool, UACD_FUNCTION_TAG)
                                  CFeatureUnitDHid(provisional, this));
                    else
                        parse(new (NonPagedPool, UACD_FUNCTION_TAG)
                                  CFeatureUnitD(provisional, VariantDScale::Steep));
                    break;
                case 11:
                    // Only device 1 gets the unit that the switch poll can force on and off. On
                    // other devices id 11 shares the mild scale with id 9.
                    if (device == 1) {
                        auto* forced =
                            new (NonPagedPool, UACD_FUNCTION_TAG) CFeatureUnitDForced(provisional);
                        parse(forced);
                        // The pointer is lent: the unit list holds the reference that keeps the
                        // unit alive.
                        m_LineMonitor = forced;
                        break;
                    }
                    [[fallthrough]];
                case 9:
                    parse(new (NonPagedPool, UACD_FUNCTION_TAG)
                              CFeatureUnitD(provisional, VariantDScale::Mild));
                    break;
                case 13:
                    parse(new (NonPagedPool, UACD_FUNCTION_TAG) CFeatureUnitD13(provisional, this));
                    break;
                case 16:
                    parse(new (NonPagedPool, UACD_FUNCTION_TAG) CFeatureUnitD16(provisional));
                    break;
                default:
                    return CUSBAudio10Function::CreateUnit(Descriptor);
            }
            break;
        default:
            return CUSBAudio10Function::CreateUnit(Descriptor);
    }
    if (NT_SUCCESS(status))
        status = AddUnit(unit);
    if (unit)
        unit->Release();
    // A unit that failed was freed by the release above, so the poll must not be left with a
    // pointer to it. Only the addresses are compared here; the unit itself is not touched.
    if (!NT_SUCCESS(status) && unit == m_LineMonitor)
        m_LineMonitor = nullptr;
    return status;
}

// Adds the chip's processing once the base class has made the streams. Capture endpoints are
// passed over; the first failure on a render endpoint ends the loop and fails the start.
NTSTATUS CUSBAudio10FunctionD::ParseStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                                                        PUSB_INTERFACE_DESCRIPTOR Interface,
                                                        ULONG Length) {
    NTSTATUS status =
        CUSBAudio10Function::ParseStreamingInterfaces(Configuration, Interface, Length);
    if (!NT_SUCCESS(status))
        return status;
    const UCHAR device = DeviceNumber(m_VendorId, m_ProductId);
    // One object serves every render stream, so a single mode change by the poll reaches them all.
    // The check for null keeps a repeated parse from making a second one.
    if (device == 1 && !m_RenderProcessing) {
        m_RenderProcessing = new (NonPagedPool, UACD_FUNCTION_TAG) CSwitchedRender();
        if (!m_RenderProcessing)
            return STATUS_INSUFFICIENT_RESOURCES;
        m_RenderProcessing->AddRef();
    }
    // Device 3's maker wires the pairs the usual way, and so does a chip without 8 channels.
    const DeviceRow* third = nullptr;
    for (const DeviceRow& row : KnownDevices())
        if (row.variantDDevice == 3)
            third = &row;
    const bool swap =
        !(third && (third->vendorId == m_VendorId || third->productId == m_ProductId)) &&
        !m_Switches[kDisable8ChOutSupported];
    for (ULONG i = 0; i < GetEndpointCount() && NT_SUCCESS(status); ++i) {
        IStreamEngine* endpoint = nullptr;
        if (!NT_SUCCESS(GetEndpoint(i, &endpoint)) || endpoint->IsCapture())
            continue;
        auto* stream = static_cast<CEndpointStream*>(static_cast<CStreamEngine*>(endpoint));
        if (m_RenderProcessing)
            status = stream->AddProcessingObject(m_RenderProcessing);
        if (NT_SUCCESS(status) && swap) {
            // Unlike the shared render processing, each stream gets a channel swap of its own. The
            // local reference is dropped once the object has been offered to the stream.
            auto* exchange = new (NonPagedPool, UACD_FUNCTION_TAG) CChannelSwap();
            if (!exchange)
                return STATUS_INSUFFICIENT_RESOURCES;
            exchange->AddRef();
            status = stream->AddProcessingObject(exchange);
            exchange->Release();
        }
        // Buffers are allocated last, when the stream's set of processing objects is complete.
        if (NT_SUCCESS(status))
            status = stream->AllocateProcessingBuffers();
    }
    return status;
}

PENDPOINT_STREAM_FACTORY CUSBAudio10FunctionD::StreamFactory() {
    return GetEndpointClasses().CreateStream10Spdif;
}

void CUSBAudio10FunctionD::StreamCreated(CEndpointStream* Stream) {
    Stream->SetHidRegisters(this);
}

// ---------------------------------------------------------------------------------------------
// The switch poll.

NTSTATUS CUSBAudio10FunctionD::StartInterruptThread() {
    // The poll is enabled during CreateTopology, so a start before it succeeds without a thread. A
    // thread that ended by itself still leaves m_PollThread set, so polling resumes only after a
    // stop followed by a start.
    if (!m_PollEnabled || m_PollThread)
        return STATUS_SUCCESS;
    KeClearEvent(&m_PollStop);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr,
                                           nullptr, &CUSBAudio10FunctionD::PollThread, this);
    if (!NT_SUCCESS(status))
        return status;
    // The object reference outlives the handle, which can be closed at once. It lets a stop wait
    // for the thread, and it keeps the thread object valid even if the thread has already ended.
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                       &m_PollThread, nullptr);
    ZwClose(handle);
    if (!NT_SUCCESS(status)) {
        // Without a reference the thread cannot be waited for: tell it to go and let it.
        m_PollThread = nullptr;
        KeSetEvent(&m_PollStop, IO_NO_INCREMENT, FALSE);
        return status;
    }
    KeSetPriorityThread(static_cast<PKTHREAD>(m_PollThread), kPollPriority);
    return STATUS_SUCCESS;
}

// Returns only when the thread has ended, so it must never be called from the poll thread itself,
// which would wait for its own end. Calling it without a thread changes nothing.
NTSTATUS CUSBAudio10FunctionD::StopInterruptThread() {
    if (!m_PollThread)
        return STATUS_SUCCESS;
    KeSetEvent(&m_PollStop, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(m_PollThread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(m_PollThread);
    m_PollThread = nullptr;
    KeClearEvent(&m_PollStop);
    return STATUS_SUCCESS;
}

VOID CUSBAudio10FunctionD::PollThread(PVOID Context) {
    auto* self = static_cast<CUSBAudio10FunctionD*>(Context);
    if (IUSBDevice* usb = UsbOf(self)) {
        self->RunPoll(usb);
        usb->Release();
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

NTSTATUS CUSBAudio10FunctionD::ReadSwitchReport(IUSBDevice* Usb, PUCHAR Report) {
    return ControlTransfer(Usb, URB_FUNCTION_CLASS_INTERFACE, true, kHidGetReport, kHidInputReport,
                           kVariantDHidInterface, Report, 3);
}

// Does nothing on a device that has no forced monitor unit, so the poll can call it without
// checking.
void CUSBAudio10FunctionD::ForceLineMonitor(bool On) {
    if (m_LineMonitor)
        m_LineMonitor->Force(On);
}

// The state is 0 for released, 1 for unsettled and 2 for pressed, and the same number is the
// render processing's mode. The line monitor is forced on in state 0 only. The thread ends at the
// first failed read or when a stop is asked for.
void CUSBAudio10FunctionD::RunPoll(IUSBDevice* Usb) {
    UCHAR report[3] = {};
    if (!NT_SUCCESS(ReadSwitchReport(Usb, report)))
        return;
    LARGE_INTEGER due;
    due.QuadPart = -LONGLONG(kSwitchPollMs) * 10000;
    // The first expiry is relative, in 100 ns units, while the period is in milliseconds, so both
    // describe the same interval.
    KeSetTimerEx(&m_PollTimer, due, LONG(kSwitchPollMs), nullptr);
    // 1: the switch is pressed (its bit clear). A state changes only when the last 30 polls
    // agree; a flicker from the released state plays at a quarter until it settles.
    UCHAR ring[kSwitchDebounce] = {};
    auto sample = [](const UCHAR* r) { return UCHAR((r[0] & kHardwareSwitchBit) ? 0 : 1); };
    // The other slots start as released. A switch already pressed at the start therefore counts 2
    // after the first timed poll, which gives state 1, and reaches 30 after the 29th, which gives
    // state 2.
    ring[0] = sample(report);
    ULONG position = 1;
    ULONG state = 0;
    if (m_RenderProcessing)
        ForceLineMonitor(true);
    for (;;) {
        PVOID objects[2] = {&m_PollTimer, &m_PollStop};
        KWAIT_BLOCK blocks[2];
        // Index 0 is the timer, so any other result means stop. If both are signalled the timer is
        // reported first; the stop event stays set and ends the next wait.
        const NTSTATUS woke = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode,
                                                       FALSE, nullptr, blocks);
        if (woke != STATUS_WAIT_0 || !NT_SUCCESS(ReadSwitchReport(Usb, report)))
            break;
        // The newest sample overwrites the oldest, so the ring always holds the last
        // kSwitchDebounce polls.
        ring[position] = sample(report);
        position = (position + 1) % kSwitchDebounce;
        // Without render processing there is nothing to steer, but the device is still read at
        // every tick.
        if (!m_RenderProcessing)
            continue;
        ULONG pressed = 0;
        for (UCHAR s : ring)
            pressed += s;
        // A mixed count changes the state only from 0. From state 2, a count of 29 keeps the
        // pressed mode, and only a full ring of released samples brings the state back to 0.
        if (pressed == 0 && state != 0) {
            state = 0;
            ForceLineMonitor(true);
            m_RenderProcessing->SetMode(0);
        } else if (pressed == kSwitchDebounce && state <= 1) {
            state = 2;
            ForceLineMonitor(false);
            m_RenderProcessing->SetMode(2);
        } else if (pressed != 0 && pressed != kSwitchDebounce && state == 0) {
            state = 1;
            ForceLineMonitor(false);
            m_RenderProcessing->SetMode(1);
        }
    }
    // The timer is periodic and part of this object, so it must be out of the system's timer queue
    // before the object can be freed.
    KeCancelTimer(&m_PollTimer);
}
