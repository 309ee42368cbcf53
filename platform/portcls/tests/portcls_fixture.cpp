/*
 * Builds a small device stack for each test and takes it down again with leak checks. SetUp fills
 * the filter descriptors and creates the bus driver, its physical device and the adapter driver;
 * AddAndStart then calls AddDevice and sends the start request, which runs StartDevice to create,
 * bind and register two ports. Property and event requests sent to an opened filter end in the
 * handlers here, which record what they saw in g_calls. TearDown removes the device before it
 * releases the ports, and checks the object counts and the pool last.
 */
#include "portcls_fixture.h"

#include <new>

#include "platform/kernel/ntddk.h"
#include "platform/ks/ksmedia.h"

namespace pctest {

namespace {

// Volume node 0 (per channel, with a control-change event), mux node 1, bridge pins 0 and 1.
const PCPROPERTY_ITEM kVolumeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET, VolumeHandler},
};
const PCEVENT_ITEM kVolumeEvents[] = {
    {&KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
     KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_BASICSUPPORT, ControlChangeHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(kVolumeTable, kVolumeProperties, kVolumeEvents);
// The mux item claims basic support, so MuxHandler answers it. The volume item does not, and there
// the framework reports the access flags itself.
const PCPROPERTY_ITEM kMuxProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     MuxHandler},
    {&kPrivateSet, 1, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET, PrivateHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP(kMuxTable, kMuxProperties);
// The same handler serves item 2 on the filter and item 1 on the mux node.
const PCPROPERTY_ITEM kFilterProperties[] = {
    {&kPrivateSet, 2, PCPROPERTY_ITEM_FLAG_GET, PrivateHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP(kFilterTable, kFilterProperties);

KSDATARANGE kBridgeRange = plat::KsAudioRange(KSDATAFORMAT_SUBTYPE_ANALOG);
PKSDATARANGE kBridgeRanges[] = {&kBridgeRange};

// Not const, because BuildDescriptors fills the pins and filters at run time.
PCPIN_DESCRIPTOR TopologyPins[2];
const PCNODE_DESCRIPTOR kTopologyNodes[] = {
    {0, &kVolumeTable, &KSNODETYPE_VOLUME, nullptr},
    {0, &kMuxTable, &KSNODETYPE_MUX, nullptr},
};
// Each entry runs from a node and its pin to a node and its pin: filter pin 0 into the volume
// node, volume into mux, mux out to filter pin 1. On both nodes pin 1 is the input and pin 0 the
// output.
const PCCONNECTION_DESCRIPTOR kTopologyConnections[] = {
    {PCFILTER_NODE, 0, 0, 1}, {0, 0, 1, 1}, {1, 0, PCFILTER_NODE, 1}};
const GUID kTopologyCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_TOPOLOGY};
PCFILTER_DESCRIPTOR TopologyFilter;

KSDATARANGE_AUDIO kRenderRange = plat::KsPcmRange(2, 16, 16, 8000, 48000);
PKSDATARANGE kRenderRanges[] = {&kRenderRange.DataRange};
PCPIN_DESCRIPTOR WavePins[3];
const GUID kWaveCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER};
PCFILTER_DESCRIPTOR WaveFilter;

// One instance limit serves both for the whole device and for each filter. Bridge pins pass 0 with
// KSPIN_COMMUNICATION_NONE, as no client opens them. Fields not set here stay zero.
PCPIN_DESCRIPTOR Pin(ULONG instances, ULONG rangeCount, PKSDATARANGE* ranges, KSPIN_DATAFLOW flow,
                     KSPIN_COMMUNICATION communication) {
    PCPIN_DESCRIPTOR pin{};
    pin.MaxGlobalInstanceCount = instances;
    pin.MaxFilterInstanceCount = instances;
    pin.KsPinDescriptor.DataRangesCount = rangeCount;
    pin.KsPinDescriptor.DataRanges = ranges;
    pin.KsPinDescriptor.DataFlow = flow;
    pin.KsPinDescriptor.Communication = communication;
    pin.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
    return pin;
}

// Must run before StartDevice, whose miniports hand out pointers to these tables.
void BuildDescriptors() {
    TopologyPins[0] = Pin(0, 1, kBridgeRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE);
    TopologyPins[1] = Pin(0, 1, kBridgeRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE);
    // The counts are written by hand and must follow the arrays: 2 pins, 2 nodes, 3 connections, 2
    // categories.
    TopologyFilter = {0,
                      &kFilterTable,
                      sizeof(PCPIN_DESCRIPTOR),
                      2,
                      TopologyPins,
                      sizeof(PCNODE_DESCRIPTOR),
                      2,
                      kTopologyNodes,
                      3,
                      kTopologyConnections,
                      2,
                      kTopologyCategories};
    // Two instances allow two open render pins; a third open gets STATUS_DEVICE_BUSY.
    WavePins[0] = Pin(2, 1, kRenderRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK);
    // The bridge that StartDevice connects to pin 0 of the topology filter.
    WavePins[1] = Pin(0, 1, kBridgeRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE);
    // The capture pin: data flows out of the filter to the client, one instance at a time.
    WavePins[2] = Pin(1, 1, kRenderRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK);
    WaveFilter = {0,       nullptr,  sizeof(PCPIN_DESCRIPTOR),
                  3,       WavePins, sizeof(PCNODE_DESCRIPTOR),
                  0,       nullptr,  0,
                  nullptr, 2,        kWaveCategories};
}

// The bottom of the stack: every request ends here and is completed at once, with nothing passed
// further down.
NTSTATUS BusDispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    if (stack->MajorFunction == IRP_MJ_PNP) {
        // Start, remove and other PnP requests succeed alike, as there is no hardware to act on.
        status = STATUS_SUCCESS;
    } else if (stack->MajorFunction == IRP_MJ_POWER) {
        // Comes before the completion, after which the IRP may no longer be touched.
        PoStartNextPowerIrp(irp);
        status = STATUS_SUCCESS;
    } else {
        status = STATUS_INVALID_DEVICE_REQUEST;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the local copy, because the IRP may already be freed.
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    // Leaves room for 4 subdevices, of which StartDevice registers two. StartDevice itself runs
    // later, on the start request.
    return PcAddAdapterDevice(driver, pdo, StartDevice, 4, 0);
}

}  // namespace

// Each interface is a separate base with its own address, so the pointer must be cast to the face
// asked for. Through IPowerNotify the miniport gets the power changes that g_calls counts.
NTSTATUS CTestWaveMiniport::NonDelegatingQueryInterface(REFIID id, PVOID* out) {
    if (out && (IsEqualGUID(id, IID_IMiniport) || IsEqualGUID(id, IID_IMiniportWaveCyclic))) {
        *out = static_cast<IMiniportWaveCyclic*>(this);
    } else if (out && IsEqualGUID(id, IID_IPowerNotify)) {
        *out = static_cast<IPowerNotify*>(this);
    } else {
        return CUnknown::NonDelegatingQueryInterface(id, out);
    }
    AddRef();
    return STATUS_SUCCESS;
}

// Hands out a pointer to the static table; the caller gets nothing to free.
NTSTATUS CTestWaveMiniport::GetDescription(PPCFILTER_DESCRIPTOR* description) {
    *description = &WaveFilter;
    return STATUS_SUCCESS;
}

NTSTATUS CTestStream::NonDelegatingQueryInterface(REFIID id, PVOID* out) {
    if (out && IsEqualGUID(id, IID_IMiniportWaveCyclicStream)) {
        *out = static_cast<IMiniportWaveCyclicStream*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(id, out);
}

NTSTATUS CTestAdapter::NonDelegatingQueryInterface(REFIID id, PVOID* out) {
    if (out && IsEqualGUID(id, IID_IAdapterPowerManagement)) {
        *out = static_cast<IAdapterPowerManagement*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(id, out);
}

// Keeps one volume for all channels: a value set on channel 1 reads back on channel 0. The channel
// arrives as the instance data and is recorded for gets and sets alike. The value's size is not
// checked here, since the dispatcher is expected to refuse a wrong one before any handler runs.
NTSTATUS VolumeHandler(PPCPROPERTY_REQUEST request) {
    if (request->InstanceSize < sizeof(LONG))
        return STATUS_INVALID_PARAMETER;
    g_calls.lastChannel = *static_cast<LONG*>(request->Instance);
    if (request->Verb & KSPROPERTY_TYPE_GET) {
        g_calls.volumeGets++;
        *static_cast<LONG*>(request->Value) = g_calls.volume;
        request->ValueSize = sizeof(LONG);
        return STATUS_SUCCESS;
    }
    g_calls.volumeSets++;
    g_calls.volume = *static_cast<LONG*>(request->Value);
    return STATUS_SUCCESS;
}

NTSTATUS MuxHandler(PPCPROPERTY_REQUEST request) {
    if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        // The handler's own answer: a description of 40 bytes.
        if (request->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) {
            // Reports the size needed, so that the caller can retry with a large enough buffer.
            request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
            return STATUS_BUFFER_TOO_SMALL;
        }
        auto* description = static_cast<KSPROPERTY_DESCRIPTION*>(request->Value);
        description->AccessFlags =
            (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT);
        description->DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
        request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
        return STATUS_SUCCESS;
    }
    // A set is only counted and its value dropped, so a get answers 2 whatever was set before.
    if (request->Verb & KSPROPERTY_TYPE_SET)
        g_calls.muxSets++;
    else
        *static_cast<ULONG*>(request->Value) = 2;
    request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS PrivateHandler(PPCPROPERTY_REQUEST request) {
    // Counted before the throw, so a call that runs out of memory shows up too.
    g_calls.privateCalls++;
    // Throws before touching the request. The port has to turn this into
    // STATUS_INSUFFICIENT_RESOURCES and let its lock go.
    if (g_calls.privateRunsOutOfMemory)
        throw std::bad_alloc();
    // The value is 8 bytes, seven letters and the terminator. Size 0 is a size query and gets
    // STATUS_BUFFER_OVERFLOW; sizes 1 to 7 get STATUS_BUFFER_TOO_SMALL. Both report 8, and sets
    // are held to the same size.
    if (request->ValueSize < 8) {
        const bool query = request->ValueSize == 0;
        request->ValueSize = 8;
        return query ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
    }
    if (request->Verb & KSPROPERTY_TYPE_GET)
        std::memcpy(request->Value, "private", 8);
    request->ValueSize = 8;
    return STATUS_SUCCESS;
}

NTSTATUS ControlChangeHandler(PPCEVENT_REQUEST request) {
    if (request->Verb == PCEVENT_VERB_ADD) {
        g_calls.eventAdds++;
        PVOID events = nullptr;
        // The cast goes back through IMiniportTopology, the face StartDevice gave to Init, and
        // then down to the double. Nothing checks it at run time, so this handler fits only events
        // of that miniport.
        auto* miniport = static_cast<plat::CTopologyMiniportDouble*>(
            static_cast<PMINIPORTTOPOLOGY>(request->MajorTarget));
        if (NT_SUCCESS(miniport->Port()->QueryInterface(IID_IPortEvents, &events))) {
            // The entry goes on the port's own list, where GenerateEventList finds it; the
            // IPortEvents reference is needed only for this call.
            static_cast<PPORTEVENTS>(events)->AddEventToEventList(&request->EventEntry->EventEntry);
            static_cast<PPORTEVENTS>(events)->Release();
        }
    } else if (request->Verb == PCEVENT_VERB_REMOVE) {
        // Only counts the removal; this handler does not take the entry off the list.
        g_calls.eventRemoves++;
    }
    return STATUS_SUCCESS;
}

// Runs each step only if all before it succeeded, and returns the first failure. The two ports
// stay in globals for the tests and are released by TearDown.
NTSTATUS StartDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources) {
    auto* adapter = new (NonPagedPool, kTestTag) CTestAdapter();
    // A new object starts with a count of zero, so this reference keeps it alive while others take
    // and drop theirs.
    adapter->AddRef();
    NTSTATUS status =
        PcRegisterAdapterPowerManagement(static_cast<IAdapterPowerManagement*>(adapter), device);
    auto* topology = new (NonPagedPool, kTestTag)
        plat::CTopologyMiniportDouble(&TopologyFilter, &g_calls.miniportsAlive);
    topology->AddRef();
    auto* wave = new (NonPagedPool, kTestTag) CTestWaveMiniport();
    wave->AddRef();
    if (NT_SUCCESS(status))
        status = PcNewPort(&g_topologyPort, CLSID_PortTopology);
    if (NT_SUCCESS(status))
        status = g_topologyPort->Init(device, irp, static_cast<IMiniportTopology*>(topology),
                                      static_cast<IAdapterPowerManagement*>(adapter), resources);
    // The name becomes the reference string at the end of the interface link, which Link searches
    // for.
    if (NT_SUCCESS(status))
        status = PcRegisterSubdevice(device, const_cast<PWSTR>(u"Topo"), g_topologyPort);
    if (NT_SUCCESS(status))
        status = PcNewPort(&g_wavePort, CLSID_PortWaveCyclic);
    if (NT_SUCCESS(status))
        status = g_wavePort->Init(device, irp, static_cast<IMiniportWaveCyclic*>(wave),
                                  static_cast<IAdapterPowerManagement*>(adapter), resources);
    if (NT_SUCCESS(status))
        status = PcRegisterSubdevice(device, const_cast<PWSTR>(u"Wave"), g_wavePort);
    // Joins wave pin 1 to topology pin 0 once both ports are registered. Asked for its physical
    // connection, topology pin 0 then answers with pin 1 and the wave filter's link.
    if (NT_SUCCESS(status))
        status = PcRegisterPhysicalConnection(device, g_wavePort, 1, g_topologyPort, 0);
    // Runs on success and failure alike. After a success the ports and the power registration keep
    // the objects alive; after an early failure these may be the last references.
    topology->Release();
    wave->Release();
    adapter->Release();
    return status;
}

void PortClassTest::SetUp() {
    // Counts from an earlier test must not leak into this one, as TearDown expects the alive
    // counts to end at zero.
    g_calls = Calls{};
    BuildDescriptors();
    plat::SetRegistryStore(nullptr);
    // Taken before any driver or device exists, so the leak report in TearDown covers everything
    // the test allocates.
    pool_ = plat::TakePoolSnapshot();
    ASSERT_EQ(plat::CreateDriverObject(u"\\Driver\\usbhub", &bus_), STATUS_SUCCESS);
    for (auto& entry : bus_->MajorFunction)
        entry = BusDispatch;
    ASSERT_EQ(IoCreateDevice(bus_, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo_),
              STATUS_SUCCESS);
    plat::DeviceNodeInfo info;
    info.instancePath = kInstancePath;
    info.hardwareIds = {u"USB\\VID_3C77&PID_0240&REV_0100&MI_00", u"USB\\VID_3C77&PID_0240&MI_00"};
    info.service = u"TOLVANMZ4";
    ASSERT_EQ(plat::SetDeviceNode(pdo_, info), STATUS_SUCCESS);
    ASSERT_EQ(plat::CreateDriverObject(u"\\Driver\\TOLVANMZ4", &driver_), STATUS_SUCCESS);
    // Puts AddDevice into the driver's extension, where AddAndStart calls it.
    ASSERT_EQ(PcInitializeAdapterDriver(driver_, nullptr, AddDevice), STATUS_SUCCESS);
}

void PortClassTest::TearDown() {
    // Does nothing if the test has already removed the device.
    Remove();
    if (g_topologyPort)
        g_topologyPort->Release();
    if (g_wavePort)
        g_wavePort->Release();
    // Cleared so that a later test whose start fails early does not release these ports again.
    g_topologyPort = g_wavePort = nullptr;
    IoDeleteDevice(pdo_);
    plat::DeleteDriverObject(driver_);
    plat::DeleteDriverObject(bus_);
    // Checked only after every release above, since a port still held could keep other objects
    // alive.
    EXPECT_EQ(g_calls.miniportsAlive, 0);
    EXPECT_EQ(g_calls.streamsAlive, 0);
    EXPECT_EQ(g_calls.adaptersAlive, 0);
    EXPECT_EQ(plat::PoolLeakReport(pool_), "");
    plat::ResetDeviceInterfaceStates();
    plat::SetRegistryStore(nullptr);
    plat::ResetKernel();
}

// Plays the part of the PnP manager. A failed ASSERT leaves only this function, so the calling
// test would still run on.
void PortClassTest::AddAndStart() {
    ASSERT_EQ(driver_->DriverExtension->AddDevice(driver_, pdo_), STATUS_SUCCESS);
    fdo_ = IoGetAttachedDevice(pdo_);
    // Equal pointers would mean that AddDevice attached nothing above the physical device.
    ASSERT_NE(fdo_, pdo_);
    ASSERT_EQ(plat::SendPnpRequest(pdo_, IRP_MN_START_DEVICE, nullptr), STATUS_SUCCESS);
}

void PortClassTest::Remove() {
    if (fdo_ == nullptr)
        return;
    EXPECT_EQ(plat::SendPnpRequest(pdo_, IRP_MN_REMOVE_DEVICE, nullptr), STATUS_SUCCESS);
    // The device object is gone after removal, and the null keeps TearDown from sending a second
    // remove request.
    fdo_ = nullptr;
}

// Returns an empty string when nothing matches, which is how tests see that an interface is gone.
// With flags of 0 only enabled interfaces are listed.
std::u16string PortClassTest::Link(const GUID& category, const std::u16string& name) {
    PWSTR list = nullptr;
    std::u16string found;
    if (!NT_SUCCESS(IoGetDeviceInterfaces(&category, pdo_, 0, &list)))
        return found;
    // The list is a run of terminated strings closed by an empty one. For "ab", "c", "" the steps
    // are 3 and 2 characters, and the loop stops at the empty string.
    for (PWSTR entry = list; *entry; entry += std::char_traits<char16_t>::length(entry) + 1) {
        std::u16string link(entry);
        // Compares the tail with a backslash and the name, so "Topo" does not match a link ending
        // in "MyTopo". The size test comes first because the start position is unsigned: with
        // equal lengths, subtracting 1 more would wrap around.
        if (link.size() > name.size() &&
            link.compare(link.size() - name.size() - 1, std::u16string::npos, u"\\" + name) == 0)
            found = link;
    }
    // IoGetDeviceInterfaces allocated the list, and freeing it falls to the caller.
    ExFreePool(list);
    return found;
}

PFILE_OBJECT PortClassTest::OpenFilter(const std::u16string& name) {
    PFILE_OBJECT file = nullptr;
    // Both filters are registered under the audio category, so this one lookup finds either by
    // name.
    const std::u16string link = Link(KSCATEGORY_AUDIO, name);
    // The fatal ASSERT macros need a void function, so failures here are recorded and the function
    // still returns. The caller closes the file.
    EXPECT_FALSE(link.empty()) << "no interface for filter";
    EXPECT_EQ(plat::OpenDeviceFile(link.c_str(), GENERIC_READ | GENERIC_WRITE, &file),
              STATUS_SUCCESS);
    return file;
}

NTSTATUS PortClassTest::OpenPin(PFILE_OBJECT filter, ULONG pinId, const void* format, ULONG size,
                                PFILE_OBJECT* pin) {
    // The status goes back unchecked, because tests also open pins that must be refused.
    return plat::KsOpenPin(filter, pinId, format, size, pin);
}

}  // namespace pctest
