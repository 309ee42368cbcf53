/*
 * Puts a simulated headset on a simulated bus, builds the driver's audio function over it and
 * reads the resulting requests back from the bus capture. Plug stacks the device objects and the
 * adapter, then BuildFunction creates a function double whose CreateTopology turns the descriptors
 * into linked units and nodes and restores their stored values. TakeControlTransfers parses the
 * capture file and remembers how many records it has handed out, so each call yields the new ones.
 * Plug has to come before BuildFunction, and the function must be dropped before the adapter it
 * was built on.
 */
#include "headset_model_fixture.h"

#include <cstring>
#include <fstream>
#include <map>

#include "driver/device/endpoint_kinds.h"
#include "driver/device/nodes/pin_node.h"
#include "driver/device/testing/headset_device_node.h"
#include "driver/device/units/feature_unit10.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/pnp_power.h"
#include "platform/registry/registry_store.h"
#include "sim/headset/default_headset.h"

namespace dmtest {

namespace {

// Copies the value out because offsets in a capture need not be aligned for T. A read that would
// run past the end gives zero.
template <class T>
T Read(const std::vector<uint8_t>& bytes, size_t at) {
    T value{};
    if (at + sizeof(T) <= bytes.size())
        std::memcpy(&value, bytes.data() + at, sizeof(T));
    return value;
}

// The direction decides where the type alone does not: 0x0201 is a microphone on an input but a
// speaker on an output. Unlisted types fall back to aux for inputs and speaker for outputs.
ULONG KindOfTerminalType(USHORT type, bool input) {
    switch (type) {
        case 0x0101:
            return kKindStream;
        case 0x0201:
            return input ? kKindMicrophone : kKindSpeaker;
        case 0x0302:
            return kKindHeadphones;
        default:
            return input ? kKindAux : kKindSpeaker;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The function double.

NTSTATUS CTestDoubleTerminalUnit::Parse(const UCHAR* Descriptor, IAudioHal* Owner, IAudioHal* Hal) {
    // Hands on the descriptor's own subtype as the one to parse, which lets this class serve both
    // input and output terminals.
    return ParseWith(Descriptor, Owner, Hal, Descriptor[2], 8);
}

NTSTATUS CTestDoubleTerminalUnit::BuildNodes(IAudioHal* Hal) {
    const bool input = m_Descriptor[2] == kAcInputTerminal;
    m_ElementId = m_Descriptor[3];
    m_TypeCode = m_Descriptor[2];
    // The terminal type is little-endian: the bytes 0x02, 0x03 make 0x0302, headphones.
    const USHORT type = USHORT(m_Descriptor[4] | m_Descriptor[5] << 8);
    const ULONG kind = KindOfTerminalType(type, input);
    // Byte 7 is the source id in an output terminal but the channel count in an input terminal, so
    // it may be read as a source for outputs alone.
    if (!input) {
        const ULONG source = m_Descriptor[7];
        SetSourceIds(1, &source);
    }
    // The node count serves as the new node's id, which keeps ids consecutive as long as each node
    // is registered before the next is created.
    auto* pin = new (NonPagedPool, kTestTag)
        CPinNode(Hal->GetNodeCount(), input ? kNodeInputTerminal : kNodeOutputTerminal);
    if (!pin)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Holds the pin through set-up and registration. The Release below frees it if either step
    // failed; otherwise it lives on as a registered node.
    pin->AddRef();
    NTSTATUS status = input ? pin->InitInput(1, &kind, 0, nullptr, nullptr)
                            : pin->InitOutput(0, 1, &kind, 0, nullptr, nullptr);
    if (NT_SUCCESS(status))
        status = RegisterNode(Hal, pin);
    pin->Release();
    return status;
}

// Gives back the reference that ParseUnits took on each unit it kept.
CTestDoubleAudioFunction::~CTestDoubleAudioFunction() {
    for (CUnit* unit : units_)
        unit->Release();
}

// Scans to the end, so of two units with the same id the later one wins. The result carries no new
// reference, and it is null for an unknown id.
CUnit* CTestDoubleAudioFunction::FindUnit(ULONG Id) const {
    CUnit* found = nullptr;
    for (CUnit* unit : units_)
        if (unit->GetId() == Id)
            found = unit;
    return found;
}

NTSTATUS CTestDoubleAudioFunction::ParseUnits(const UCHAR* at, const UCHAR* end) {
    // The bounds test comes before the bytes are read, and a length of at least 3 guarantees both
    // a subtype byte and progress. The walk ends with success at the first descriptor that is not
    // class-specific or does not fit.
    while (at + 3 <= end && at[0] >= 3 && at + at[0] <= end && at[1] == kCsInterface) {
        CUnit* unit = nullptr;
        NTSTATUS status = STATUS_SUCCESS;
        const ULONG provisional = ULONG(units_.size());
        switch (at[2]) {
            case kAcFeatureUnit: {
                auto* fu = new (NonPagedPool, kTestTag) CFeatureUnit10(provisional);
                if (!fu)
                    return STATUS_INSUFFICIENT_RESOURCES;
                fu->AddRef();
                status = fu->Parse(at, this, this);
                unit = fu;
                break;
            }
            case kAcInputTerminal:
            case kAcOutputTerminal: {
                auto* terminal = new (NonPagedPool, kTestTag) CTestDoubleTerminalUnit(provisional);
                if (!terminal)
                    return STATUS_INSUFFICIENT_RESOURCES;
                terminal->AddRef();
                status = terminal->Parse(at, this, this);
                unit = terminal;
                break;
            }
            // Other subtypes, such as the header, create no unit and are stepped over.
            default:
                break;
        }
        // The list takes over the reference of a parsed unit; a failed one is released here. Units
        // kept earlier stay in the list until the destructor.
        if (unit) {
            if (NT_SUCCESS(status))
                units_.push_back(unit);
            else
                unit->Release();
        }
        if (!NT_SUCCESS(status))
            return status;
        at += at[0];
    }
    return STATUS_SUCCESS;
}

// Runs after all units are parsed, since a unit may name a source that is described after it.
NTSTATUS CTestDoubleAudioFunction::LinkUnits() {
    for (CUnit* unit : units_) {
        ULONG output = 0;
        if (!NT_SUCCESS(unit->GetOutputNodeId(&output)))
            continue;
        ULONG count = unit->GetSourceCount();
        // Nine is the size of the array below. Units without sources, such as input terminals,
        // need no linking.
        if (count < 1 || count > 9)
            continue;
        ULONG ids[9];
        unit->GetSourceIds(&count, ids);
        for (ULONG i = 0; i < count; ++i) {
            CUnit* source = FindUnit(ids[i]);
            if (!source)
                return STATUS_UNSUCCESSFUL;
            // Overwrites the unit id with the id of that unit's output node. For the default
            // headphone terminal, the feature unit's id becomes 1, the node of its mute.
            source->GetOutputNodeId(&ids[i]);
        }
        unit->SetInputSources(count, ids);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CTestDoubleAudioFunction::CreateTopology() {
    PVOID face = nullptr;
    NTSTATUS status = QueryInterface(IID_IUSBDevice, &face);
    if (!NT_SUCCESS(status))
        return status;
    auto* usb = static_cast<PUSBDEVICE>(face);
    PUSB_CONFIGURATION_DESCRIPTOR cd = usb->GetConfigurationDescriptor();
    usb->Release();
    const auto* begin = reinterpret_cast<const UCHAR*>(cd);
    const UCHAR* end = begin + cd->wTotalLength;
    // The class-specific descriptors after the AudioControl interface.
    const UCHAR* at = begin;
    // Nine bytes are required because class and subclass are read at offsets 5 and 6; a length
    // below 2 would stall the walk. It looks for class 1, subclass 1.
    while (at + 9 <= end && at[0] >= 2 &&
           !(at[1] == USB_INTERFACE_DESCRIPTOR_TYPE && at[5] == 1 && at[6] == 1))
        at += at[0];
    // Without an AudioControl interface the topology stays empty, and that counts as success.
    if (at + 9 > end)
        return STATUS_SUCCESS;
    status = ParseUnits(at + at[0], end);
    if (NT_SUCCESS(status))
        status = LinkUnits();
    // Restoring comes last because it writes to the device through nodes that must already exist.
    if (NT_SUCCESS(status))
        status = RestoreNodeStates();
    parseStatus = status;
    return status;
}

// ---------------------------------------------------------------------------------------------
// The fixture.

void HeadsetModelTest::SetUp() {
    plat::SetRegistryStore(nullptr);
    capturePath_ = machineRoot_.Host("bus.pcap");
    // Taken before the driver object exists, so TearDown has to delete that object before it
    // compares the pool.
    pool_ = plat::TakePoolSnapshot();
    ASSERT_EQ(plat::CreateDriverObject(u"\\Driver\\TOLVANMZ4", &driver_), STATUS_SUCCESS);
    bus_ = std::make_unique<plat::UsbBus>();
}

void HeadsetModelTest::TearDown() {
    Teardown();
    bus_.reset();
    plat::DeleteDriverObject(driver_);
    EXPECT_EQ(plat::PoolLeakReport(pool_), "");
    plat::ResetDeviceInterfaceStates();
    plat::SetRegistryStore(nullptr);
    plat::ResetKernel();
}

void HeadsetModelTest::Plug(std::unique_ptr<sim::AudioDevice10> device) {
    // The number must be fetched now, because the device is moved into the bus below.
    const std::optional<UCHAR> control = device->ControlInterfaceNumber();
    // The capture is attached before the device, and the count of records already read restarts
    // with the new file.
    ASSERT_TRUE(capture_.Open(capturePath_));
    captureRead_ = 0;
    bus_->SetCapture(&capture_);
    ASSERT_EQ(bus_->Plug(std::move(device)), STATUS_SUCCESS);
    headset_ = bus_->DeviceAs<sim::AudioDevice10>();
    pdo_ = bus_->Pdo();
    ASSERT_EQ(dtest::SetHeadsetDeviceNode(pdo_), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_KS, 0, FALSE, &fdo_), STATUS_SUCCESS);
    lower_ = IoAttachDeviceToDeviceStack(fdo_, pdo_);
    adapter_ = new (NonPagedPool, USB_ADAPTER_TAG) CUSBAdapterUnderTest;
    ASSERT_NE(adapter_, nullptr);
    adapter_->AddRef();
    adapter_->SetDeviceObjects(fdo_, lower_, pdo_);
    adapter_->SetControlInterface(control.value_or(0));
    ASSERT_EQ(adapter_->ReadDescriptors(), STATUS_SUCCESS);
    ASSERT_EQ(adapter_->SelectConfiguration(), STATUS_SUCCESS);
    // Drops the requests made during set-up, so a test sees just what it causes itself.
    TakeControlTransfers();
}

void HeadsetModelTest::PlugDefaultHeadset() {
    Plug(sim::MakeDefaultHeadset());
}

NTSTATUS HeadsetModelTest::BuildFunction() {
    auto* function =
        new (NonPagedPool, kTestTag) CTestDoubleAudioFunction(static_cast<IAudioHal*>(adapter_));
    if (!function)
        return STATUS_INSUFFICIENT_RESOURCES;
    // This one reference keeps the function alive; function_ is a plain pointer beside it. Both
    // are set before Init, so DropFunction also cleans up after an Init that failed.
    functionUnknown_ = function->GetNonDelegatingUnknown();
    functionUnknown_->AddRef();
    function_ = function;
    return function->Init(nullptr, fdo_, lower_, pdo_);
}

void HeadsetModelTest::DropFunction() {
    if (functionUnknown_)
        functionUnknown_->Release();
    functionUnknown_ = nullptr;
    function_ = nullptr;
}

// Sums the running allocation counts of all tags; callers compare two readings.
ULONGLONG HeadsetModelTest::TotalAllocations() {
    ULONGLONG total = 0;
    for (const auto& [tag, usage] : plat::TakePoolSnapshot().tags)
        total += usage.allocations;
    return total;
}

// Undoes Plug and BuildFunction from the top down. It may run again with nothing plugged, as
// TearDown does after a test that called it, hence the null checks.
void HeadsetModelTest::Teardown() {
    DropFunction();
    if (adapter_) {
        adapter_->Release();
        adapter_ = nullptr;
    }
    if (fdo_) {
        IoDetachDevice(lower_);
        IoDeleteDevice(fdo_);
        fdo_ = nullptr;
    }
    bus_->SetCapture(nullptr);
    capture_.Close();
    if (bus_->Pdo())
        bus_->Unplug();
    bus_->DeleteGonePdos();
    headset_ = nullptr;
}

// Dropping the open registry store forces the next access to open it anew, so values survive just
// if they reached the machine root.
void HeadsetModelTest::Restart(std::unique_ptr<sim::AudioDevice10> device) {
    Teardown();
    plat::SetRegistryStore(nullptr);
    Plug(std::move(device));
}

// Gives null both without a function and for an unknown id. Tests use the pointer without
// releasing it.
ITopologyElement* HeadsetModelTest::Node(ULONG id) {
    ITopologyElement* node = nullptr;
    return function_ && NT_SUCCESS(function_->FindNode(id, &node)) ? node : nullptr;
}

std::vector<ControlTransfer> HeadsetModelTest::TakeControlTransfers() {
    std::ifstream file(capturePath_, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
    std::vector<ControlTransfer> transfers;
    // An index rather than a pointer, because the vector may move its elements as it grows.
    std::map<uint64_t, size_t> open;  // submission id -> transfer index
    size_t at = 24;
    size_t record = 0;
    for (; at + 16 <= bytes.size(); ++record) {
        const uint32_t length = Read<uint32_t>(bytes, at + 8);
        const size_t body = at + 16;
        at = body + length;
        // A record that is not wholly in the file is not counted, so a later call will read it
        // again.
        if (at > bytes.size())
            break;
        if (record < captureRead_)
            continue;
        std::vector<uint8_t> event(bytes.begin() + long(body), bytes.begin() + long(at));
        const uint64_t id = Read<uint64_t>(event, 0);
        const char type = char(event[8]);
        if (event[9] != plat::UsbCapture::kControl)
            continue;
        const uint32_t captured = Read<uint32_t>(event, 36);
        std::vector<uint8_t> data(event.begin() + 64, event.begin() + long(64 + captured));
        // Type S is a submission, and a zero at offset 14 marks its setup packet as present.
        if (type == 'S' && event[14] == 0) {
            ControlTransfer t;
            t.bmRequestType = event[40];
            t.bRequest = event[41];
            t.wValue = Read<uint16_t>(event, 42);
            t.wIndex = Read<uint16_t>(event, 44);
            t.wLength = Read<uint16_t>(event, 46);
            // Bits 0x60 give the request type and bits 0x1F the recipient: 0x21 splits into 0x20,
            // class, and 1, interface.
            const UCHAR kind = t.bmRequestType & 0x60;
            if ((t.bmRequestType & 0x1F) != 1 || (kind != 0x20 && kind != 0x40))
                continue;  // only class and vendor requests to an interface
            t.data = data;
            open[id] = transfers.size();
            transfers.push_back(t);
        } else if (type != 'S') {
            // Completions of requests filtered out above have no entry here and are passed over.
            auto found = open.find(id);
            if (found == open.end())
                continue;
            ControlTransfer& t = transfers[found->second];
            t.stalled = Read<int32_t>(event, 28) == plat::UsbCapture::kStall;
            // Data read from the device arrives with the completion, whereas written data was
            // already stored from the submission.
            if (t.bmRequestType & 0x80)
                t.data = data;
            open.erase(found);
        }
    }
    captureRead_ = record;
    return transfers;
}

}  // namespace dmtest
