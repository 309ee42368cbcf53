/*
 * Runs sim::Machine, its gateway and its render session against a small audio driver defined here,
 * on simulated time that a test moves forward. DoubleDriverEntry leads to DoubleAddDevice and then
 * to DoubleStart, which registers a topology and a wave subdevice; opening a wave pin makes a
 * CDoubleStream, whose timer notifies the port so that audio moves between application and cyclic
 * buffer. The filter descriptors and g_seen are globals, so SetUp refills them before each test.
 * TearDown destroys the machine first and then checks that no double, pool block or IRP is left.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <thread>

#include "platform/portcls/portcls.h"
#include "platform/registry/registry_store.h"
#include "platform/testing/refusing_allocator.h"
#include "platform/testing/scratch_root.h"
#include "platform/testing/topology_miniport_double.h"
#include "sim/headset/default_headset.h"
#include "sim/machine/machine.h"
#include "sim/machine/render_session.h"

namespace {

constexpr ULONG kTag = 0x74736554;  // "Test"

// A test double of an adapter driver: one topology subdevice and one render wave subdevice whose
// miniport stream plays 192 bytes per millisecond and notifies its service group every 10 ms.
struct Seen {
    // Raised on each run of DoubleStart, so a restart or a stop and start within one test brings
    // it to 2.
    int starts = 0;
    // Live driver objects: the stream and wave doubles count themselves in their constructors and
    // destructors, and the topology double is given this counter's address. TearDown expects 0, so
    // a lost or extra reference shows up there.
    int alive = 0;
};
Seen g_seen;

// Two channels, 16 bits and 48000 Hz are the sole format on offer, which is why the negotiation
// test gets STATUS_NO_MATCH for 44100 Hz and for 24 bits.
KSDATARANGE_AUDIO g_renderRange = plat::KsPcmRange(2, 16, 16, 48000, 48000);
PKSDATARANGE g_renderRanges[] = {&g_renderRange.DataRange};
PCPIN_DESCRIPTOR g_wavePins[2];
const GUID kWaveCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER};
PCFILTER_DESCRIPTOR g_waveFilter;
const GUID kTopoCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_TOPOLOGY};
PCFILTER_DESCRIPTOR g_topoFilter;

// Moves no audio itself: its position is computed from the interrupt time, and its timer does
// nothing but notify the port. Both pins use this class, so for recording a test writes the
// "device's" bytes into the DMA buffer by hand.
class CDoubleStream : public IMiniportWaveCyclicStream, public CUnknown {
public:
    // Takes its own references on port and group, because Tick uses both for as long as the timer
    // can fire; the destructor gives them back.
    CDoubleStream(PPORTWAVECYCLIC port, PSERVICEGROUP group)
        : CUnknown(nullptr), m_Port(port), m_Group(group) {
        g_seen.alive++;
        m_Port->AddRef();
        m_Group->AddRef();
        KeInitializeTimer(&m_Timer);
        KeInitializeDpc(&m_Dpc, Tick, this);
    }
    ~CDoubleStream() override {
        // A tick that expired before the cancel may still be queued or running.
        KeCancelTimer(&m_Timer);
        KeRemoveQueueDpc(&m_Dpc);
        // Removing the DPC from the queue does not wait for one that is already running; the flush
        // does. Only after it may the group and port be released, since Tick reads both through
        // this object.
        KeFlushQueuedDpcs();
        // Null when the stream is dropped before a DMA channel was made for it.
        if (m_Dma)
            m_Dma->Release();
        m_Group->Release();
        m_Port->Release();
        g_seen.alive--;
    }
    // Declares NonDelegatingQueryInterface too, which is why each class that uses the macro has
    // that method defined outside its body.
    DECLARE_STD_UNKNOWN()
    NTSTATUS SetFormat(PKSDATAFORMAT) override { return STATUS_SUCCESS; }
    // Accepts whatever interval the port asks for and leaves the second argument unwritten. The
    // tick stays at the 10 ms set in SetState.
    ULONG SetNotificationFreq(ULONG interval, PULONG) override { return interval; }
    NTSTATUS SetState(KSSTATE state) override {
        if (state == KSSTATE_RUN) {
            m_Start = KeQueryInterruptTime();
            LARGE_INTEGER due;
            // A negative due time is relative, in units of 100 ns, so this is 10 ms from now; the
            // period given to KeSetTimerEx is in milliseconds.
            due.QuadPart = -10 * 10000;
            KeSetTimerEx(&m_Timer, due, 10, &m_Dpc);
        } else if (m_Running) {
            KeCancelTimer(&m_Timer);
            // Must come before m_Running changes: Played() adds the time since m_Start only while
            // the flag is set, so clearing it first would lose the whole run. The total is kept,
            // and a later run counts on from it.
            m_Played = Played();
        }
        m_Running = state == KSSTATE_RUN;
        return STATUS_SUCCESS;
    }
    // Gives an offset within the cyclic buffer, not a total: after 50 ms, 9600 bytes played in a
    // 3840-byte buffer give 1920. It needs m_Dma, which NewStream sets before it hands the stream
    // out.
    NTSTATUS GetPosition(PULONG position) override {
        *position = ULONG(Played() % m_Dma->BufferSize());
        return STATUS_SUCCESS;
    }
    NTSTATUS NormalizePhysicalPosition(PLONGLONG) override { return STATUS_SUCCESS; }
    // Zero bytes are silence in signed 16-bit PCM, the one format the pins offer.
    void Silence(PVOID buffer, ULONG count) override { std::memset(buffer, 0, count); }

    // 48000 frames of 4 bytes a second make 192 bytes per millisecond. The division comes first,
    // so the count moves in whole milliseconds and always ends on a frame: 15.7 ms gives 15 * 192
    // = 2880.
    ULONGLONG Played() const {
        return m_Running ? m_Played + (KeQueryInterruptTime() - m_Start) / 10000 * 192 : m_Played;
    }
    // Runs as the timer's DPC; the context is the stream that the constructor passed to
    // KeInitializeDpc. Notify makes the port service the group's pins, which tops up or empties
    // the cyclic buffer.
    static VOID Tick(PKDPC, PVOID context, PVOID, PVOID) {
        auto* self = static_cast<CDoubleStream*>(context);
        self->m_Port->Notify(self->m_Group);
    }

    // Holds the reference that NewMasterDmaChannel returned. NewStream fills it from outside the
    // class, and the recording test reaches the buffer memory through it.
    PDMACHANNEL m_Dma = nullptr;
    PPORTWAVECYCLIC m_Port;
    PSERVICEGROUP m_Group;
    KTIMER m_Timer;
    KDPC m_Dpc;
    bool m_Running = false;
    // Interrupt time of the last change to KSSTATE_RUN; read only while m_Running is set.
    ULONGLONG m_Start = 0;
    ULONGLONG m_Played = 0;
};

// Set by NewStream without a reference, so it may be used only while the pin that made the stream
// is still open.
CDoubleStream* g_lastStream = nullptr;

// Adds no interface of its own to what CUnknown answers; NewStream hands the port a typed pointer,
// so no query is needed there.
NTSTATUS CDoubleStream::NonDelegatingQueryInterface(REFIID id, PVOID* out) {
    return CUnknown::NonDelegatingQueryInterface(id, out);
}

// The miniport behind both wave pins. It keeps one service group for its whole life and shares it
// with the streams it makes, so a tick of a stream notifies that common group.
class CDoubleWave : public IMiniportWaveCyclic, public CUnknown {
public:
    CDoubleWave() : CUnknown(nullptr) { g_seen.alive++; }
    ~CDoubleWave() override {
        // Both pointers are still null if the object goes before Init ran, as happens when
        // DoubleStart fails early.
        if (m_Group)
            m_Group->Release();
        if (m_Port)
            m_Port->Release();
        g_seen.alive--;
    }
    DECLARE_STD_UNKNOWN()
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* d) override {
        *d = &g_waveFilter;
        return STATUS_SUCCESS;
    }
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID,
                                   PULONG) override {
        // This status leaves the intersection to the port, which works it out from the pin's data
        // ranges; the success and no-match results in the negotiation test come from there.
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC port) override {
        m_Port = port;
        port->AddRef();
        return PcNewServiceGroup(&m_Group, nullptr);
    }
    // Ignores the pin number, direction and format, so playback and recording get the same kind of
    // stream. On success the caller owns one reference each to the stream, the DMA channel and the
    // group.
    NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN,
                       PKSDATAFORMAT, PDMACHANNEL* dma, PSERVICEGROUP* group) override {
        auto* s = new (NonPagedPool, kTag) CDoubleStream(m_Port, m_Group);
        // CUnknown starts its count at zero. This first reference goes to the caller on success;
        // on failure the Release below destroys the stream, and its destructor frees a channel
        // already made.
        s->AddRef();
        NTSTATUS status =
            m_Port->NewMasterDmaChannel(&s->m_Dma, nullptr, nullptr, 8192, TRUE, FALSE, 0, 0);
        if (NT_SUCCESS(status))
            status = s->m_Dma->AllocateBuffer(3840, nullptr);  // 20 ms
        if (!NT_SUCCESS(status)) {
            s->Release();
            return status;
        }
        *stream = s;
        g_lastStream = s;
        // The stream keeps its own reference to the channel and the caller gets a second one, so
        // either may let go first.
        s->m_Dma->AddRef();
        *dma = s->m_Dma;
        m_Group->AddRef();
        *group = m_Group;
        return STATUS_SUCCESS;
    }
    PPORTWAVECYCLIC m_Port = nullptr;
    PSERVICEGROUP m_Group = nullptr;
};

NTSTATUS CDoubleWave::NonDelegatingQueryInterface(REFIID id, PVOID* out) {
    // The cast below matters because the class has two bases: the caller must receive the address
    // of the IMiniportWaveCyclic part.
    if (out && (IsEqualGUID(id, IID_IMiniport) || IsEqualGUID(id, IID_IMiniportWaveCyclic))) {
        *out = static_cast<IMiniportWaveCyclic*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(id, out);
}

// Called at every start of the device, including those after a restart or a stop. The first
// failure is kept in status, and from then on the remaining miniports are released instead of
// registered.
NTSTATUS DoubleStart(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST) {
    g_seen.starts++;
    // The driver keeps a value in its driver key, which must survive a restart.
    PREGISTRYKEY key = nullptr;
    NTSTATUS status = PcNewRegistryKey(&key, nullptr, DriverRegistryKey, KEY_ALL_ACCESS, device,
                                       nullptr, nullptr, 0, nullptr);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"Starts");
        ULONG starts = 0;
        BYTE buffer[32];
        ULONG length = 0;
        // On the very first start the value does not exist, the query fails and starts stays 0.
        // The 32 bytes are ample for a 12-byte header and the 4-byte DWORD.
        if (NT_SUCCESS(key->QueryValueKey(&name, KeyValuePartialInformation, buffer, sizeof(buffer),
                                          &length)))
            std::memcpy(&starts, reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer)->Data, 4);
        starts++;
        status = key->SetValueKey(&name, REG_DWORD, &starts, sizeof(starts));
        key->Release();
    }
    auto* topology =
        new (NonPagedPool, kTag) plat::CTopologyMiniportDouble(&g_topoFilter, &g_seen.alive);
    // Once RegisterMiniportDouble has been called this reference is no longer released here; only
    // the branch that skips the call gives it back. The wave miniport below follows the same rule.
    topology->AddRef();
    if (NT_SUCCESS(status))
        status =
            plat::RegisterMiniportDouble(device, irp, CLSID_PortTopology,
                                         static_cast<IMiniportTopology*>(topology), u"GlobalTopo");
    else
        topology->Release();
    auto* wave = new (NonPagedPool, kTag) CDoubleWave();
    wave->AddRef();
    if (NT_SUCCESS(status))
        status =
            plat::RegisterMiniportDouble(device, irp, CLSID_PortWaveCyclic,
                                         static_cast<IMiniportWaveCyclic*>(wave), u"SPKOut00Wave");
    else
        wave->Release();
    return status;
}

NTSTATUS DoubleAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    // The 4 is the most subdevices the adapter may register, and DoubleStart registers two. Raise
    // it if the double grows beyond that.
    return PcAddAdapterDevice(driver, pdo, DoubleStart, 4, 0);
}

NTSTATUS DoubleDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    return PcInitializeAdapterDriver(driver, path, DoubleAddDevice);
}

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_seen = {};
        g_wavePins[0] = {};
        // One instance per filter and one overall, so a pin has to be closed before it can be
        // opened again.
        g_wavePins[0].MaxGlobalInstanceCount = g_wavePins[0].MaxFilterInstanceCount = 1;
        g_wavePins[0].KsPinDescriptor.DataRangesCount = 1;
        g_wavePins[0].KsPinDescriptor.DataRanges = g_renderRanges;
        g_wavePins[0].KsPinDescriptor.DataFlow = KSPIN_DATAFLOW_IN;
        g_wavePins[0].KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
        // Copied after pin 0 is complete, so the recording pin has the same format, limits and
        // communication type and differs only in its data flow.
        g_wavePins[1] = g_wavePins[0];
        g_wavePins[1].KsPinDescriptor.DataFlow = KSPIN_DATAFLOW_OUT;  // recording
        // Two pins, no nodes, no connections and two categories. The topology filter below has no
        // pins at all.
        g_waveFilter = {0,       nullptr,    sizeof(PCPIN_DESCRIPTOR),
                        2,       g_wavePins, sizeof(PCNODE_DESCRIPTOR),
                        0,       nullptr,    0,
                        nullptr, 2,          kWaveCategories};
        g_topoFilter = {0,       nullptr, sizeof(PCPIN_DESCRIPTOR),
                        0,       nullptr, sizeof(PCNODE_DESCRIPTOR),
                        0,       nullptr, 0,
                        nullptr, 2,       kTopoCategories};
        plat::SetRegistryStore(nullptr);
        // Taken before the machine exists, so pool memory that the machine or its driver leaves
        // behind shows up in TearDown's report.
        pool_ = plat::TakePoolSnapshot();
        machine_ = std::make_unique<sim::Machine>();
    }
    void TearDown() override {
        machine_.reset();
        EXPECT_EQ(g_seen.alive, 0);
        EXPECT_EQ(plat::PoolLeakReport(pool_), "");
        EXPECT_EQ(plat::OutstandingIrpCount(), 0);
        plat::ResetDeviceInterfaceStates();
        plat::SetRegistryStore(nullptr);
        plat::ResetKernel();
    }

    // The double driver loaded, the default headset plugged and pin `pinId` of its render filter
    // opened in 16-bit stereo at 48 kHz.
    void OpenWavePin(ULONG pinId, PFILE_OBJECT* filter, PFILE_OBJECT* pin) {
        // A failed ASSERT leaves only this helper, not the test that called it, so callers wrap
        // the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(machine_->LoadDriver(DoubleDriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
        ASSERT_EQ(machine_->OpenFilter(machine_->FindInterface(KSCATEGORY_RENDER, u"SPKOut00Wave"),
                                       filter),
                  STATUS_SUCCESS);
        const auto format = plat::KsPcmFormat(2, 48000, 16);
        ASSERT_EQ(machine_->OpenPin(*filter, pinId, &format, sizeof(format), pin), STATUS_SUCCESS);
    }

    // Declared before machine_, so the scratch root is in place first and is destroyed last.
    ptest::ScratchMachineRoot machineRoot_{"machine-test"};
    plat::PoolSnapshot pool_;
    std::unique_ptr<sim::Machine> machine_;
};

TEST_F(MachineTest, LoadsTheDriverPlugsTheHeadsetAndTakesItAwayAgain) {
    ASSERT_EQ(machine_->LoadDriver(DoubleDriverEntry), STATUS_SUCCESS);
    ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    EXPECT_TRUE(machine_->DeviceStarted());
    EXPECT_NE(machine_->Fdo(), nullptr);
    EXPECT_EQ(plat::DeviceInstancePath(machine_->Pdo()),
              u"USB\\VID_3C77&PID_0240&MI_00\\6&2e7a0c1&0&0000");
    // One interface for each subdevice, as both filters list KSCATEGORY_AUDIO.
    EXPECT_EQ(machine_->Interfaces(KSCATEGORY_AUDIO).size(), 2u);
    // The driver registers "GlobalTopo"; the lower-case spelling checks that the lookup ignores
    // case.
    EXPECT_FALSE(machine_->FindInterface(KSCATEGORY_TOPOLOGY, u"globaltopo").empty());
    EXPECT_FALSE(machine_->FindInterface(KSCATEGORY_RENDER, u"SPKOut00Wave").empty());
    EXPECT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    EXPECT_TRUE(machine_->Interfaces(KSCATEGORY_AUDIO).empty());
    EXPECT_EQ(machine_->Pdo(), nullptr);
    // Loading the driver installs its package first.
    const std::vector<std::string> expected = {
        "driver package: \\SystemRoot\\System32\\QziFltr.dll "
        "installed",
        "DriverEntry: 0x00000000 STATUS_SUCCESS",
        "device plugged in: 0x00000000 STATUS_SUCCESS",
        "AddDevice: 0x00000000 STATUS_SUCCESS",
        "start: 0x00000000 STATUS_SUCCESS",
        "device unplugged",
        "surprise removal: 0x00000000 STATUS_SUCCESS",
        "remove: 0x00000000 STATUS_SUCCESS"};
    // Compares the whole log, so an extra, missing or reordered step fails the test.
    EXPECT_EQ(machine_->Log(), expected);
}

TEST_F(MachineTest, AnApplicationsBufferPlaysThroughTheServiceGroupOnVirtualTime) {
    PFILE_OBJECT filter = nullptr, pin = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenWavePin(0, &filter, &pin));
    sim::AppStream app(48000);
    std::vector<uint8_t> audio(19200, 0x55);  // 100 ms
    EXPECT_EQ(app.Write(audio.data(), audio.size()), audio.size());
    ASSERT_EQ(machine_->AttachStream(pin, &app), STATUS_SUCCESS);
    ASSERT_EQ(machine_->SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(app.TotalMoved(), 3840u);  // the cyclic buffer was filled before the start
    plat::AdvanceTime(50 * 10000);
    KSAUDIO_POSITION position{};
    ASSERT_EQ(machine_->GetPinPosition(pin, &position), STATUS_SUCCESS);
    // Time is in units of 100 ns, so 50 ms have passed and 9600 bytes were played. With the 3840
    // bytes queued ahead, 13440 of the application's 19200 have been taken, so it has not run dry.
    EXPECT_EQ(position.PlayOffset, 50u * 192);
    EXPECT_EQ(position.WriteOffset, position.PlayOffset + 3840);
    // The service group kept the buffer full as time went on.
    EXPECT_EQ(app.TotalMoved(), position.WriteOffset);
    EXPECT_EQ(machine_->SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    machine_->Close(pin);
    machine_->Close(filter);
}

TEST_F(MachineTest, AnApplicationRecordsWhatTheDeviceWroteIntoTheCyclicBuffer) {
    PFILE_OBJECT filter = nullptr, pin = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenWavePin(1, &filter, &pin));
    CDoubleStream* stream = g_lastStream;
    auto* buffer = static_cast<uint8_t*>(stream->m_Dma->SystemAddress());
    // Multiplying by 7 gives a pattern that repeats only every 256 bytes, so data read from a
    // slightly wrong offset would not match.
    for (ULONG i = 0; i < stream->m_Dma->BufferSize(); i++)
        buffer[i] = uint8_t(i * 7);  // what the device recorded
    sim::AppStream app(48000);
    ASSERT_EQ(machine_->AttachStream(pin, &app), STATUS_SUCCESS);
    ASSERT_EQ(machine_->SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(app.Buffered(), 0u);  // nothing recorded before the device ran
    plat::AdvanceTime(15 * 10000);  // 2880 bytes recorded, one notification at 10 ms
    EXPECT_EQ(app.Buffered(), 1920u);
    // The tick at 10 ms collected 1920 bytes; servicing the pin by hand fetches the 960 recorded
    // in the 5 ms since then.
    ASSERT_EQ(machine_->ServicePin(pin), STATUS_SUCCESS);
    ASSERT_EQ(app.Buffered(), 2880u);
    std::vector<uint8_t> recorded(2880);
    EXPECT_EQ(app.Read(recorded.data(), recorded.size()), recorded.size());
    for (size_t i = 0; i < recorded.size(); i++)
        ASSERT_EQ(recorded[i], uint8_t(i * 7)) << i;
    // The service group keeps collecting while the application does not read.
    plat::AdvanceTime(45 * 10000);
    ASSERT_EQ(machine_->ServicePin(pin), STATUS_SUCCESS);
    // The earlier read emptied the application's buffer, so this is the audio from 15 ms to 60 ms,
    // 8640 bytes. That is more than two rounds of the cyclic buffer, and nothing is lost because
    // the ticks empty it every 10 ms.
    EXPECT_EQ(app.Buffered(), 45u * 192);
    machine_->Close(pin);
    machine_->Close(filter);
}

TEST_F(MachineTest, RestartKeepsTheRegistryAndTheInterfaceRegistrations) {
    ASSERT_EQ(machine_->LoadDriver(DoubleDriverEntry), STATUS_SUCCESS);
    ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    const std::u16string link = machine_->FindInterface(KSCATEGORY_TOPOLOGY, u"GlobalTopo");
    ASSERT_EQ(machine_->Restart(sim::MakeDefaultHeadset()), STATUS_SUCCESS);
    EXPECT_EQ(g_seen.starts, 2);
    EXPECT_EQ(machine_->FindInterface(KSCATEGORY_TOPOLOGY, u"GlobalTopo"), link);
    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(machine_->Pdo(), PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key),
              STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Starts");
    BYTE buffer[32] = {};
    ULONG length = 0;
    ASSERT_EQ(
        ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &length),
        STATUS_SUCCESS);
    // The first start found no value and wrote 1; the second read 1 and wrote 2. Data[0] is the
    // low byte of the little-endian DWORD.
    EXPECT_EQ(reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer)->Data[0], 2);
    ZwClose(key);
}

TEST_F(MachineTest, GatewayClientsOpenInterfacesAndSendRequests) {
    ASSERT_EQ(machine_->LoadDriver(DoubleDriverEntry), STATUS_SUCCESS);
    ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    sim::Gateway& gateway = machine_->ClientGateway();
    uint64_t handle = 0;
    EXPECT_FALSE(NT_SUCCESS(gateway.CreateFile(u"\\\\?\\nothing#here", &handle)));
    EXPECT_EQ(handle, 0u);
    ASSERT_EQ(
        gateway.CreateFile(machine_->FindInterface(KSCATEGORY_RENDER, u"SPKOut00Wave"), &handle),
        STATUS_SUCCESS);
    const auto request =
        plat::KsPropertyRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET);
    ULONG pins = 0, returned = 0;
    EXPECT_EQ(gateway.DeviceIoControl(handle, IOCTL_KS_PROPERTY, request.data(),
                                      ULONG(request.size()), &pins, sizeof(pins), &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(pins, 2u);
    EXPECT_EQ(returned, sizeof(ULONG));
    // A handle value that no open here has returned must be refused.
    EXPECT_EQ(gateway.DeviceIoControl(handle + 1, IOCTL_KS_PROPERTY, request.data(),
                                      ULONG(request.size()), &pins, sizeof(pins), &returned),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(gateway.CloseHandle(handle), STATUS_SUCCESS);
    EXPECT_EQ(gateway.CloseHandle(handle), STATUS_INVALID_HANDLE);
    // Handles still open when the device goes are closed for their clients.
    ASSERT_EQ(
        gateway.CreateFile(machine_->FindInterface(KSCATEGORY_RENDER, u"SPKOut00Wave"), &handle),
        STATUS_SUCCESS);
    EXPECT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    EXPECT_EQ(gateway.OpenHandles(), 0u);
}

// An open that finds no memory on its way (a client's thread of a machine short of it) is refused
// with a status and leaves nothing behind: no handle, no open counted as under way, so the
// headset's removal afterwards closes what is open and returns.
TEST_F(MachineTest, AGatewayOpenThatFindsNoMemoryIsRefusedAndTheHeadsetStillGoes) {
    ASSERT_EQ(machine_->LoadDriver(DoubleDriverEntry), STATUS_SUCCESS);
    ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    sim::Gateway& gateway = machine_->ClientGateway();
    const std::u16string link = machine_->FindInterface(KSCATEGORY_RENDER, u"SPKOut00Wave");
    uint64_t filter = 0;
    ASSERT_EQ(gateway.CreateFile(link, &filter), STATUS_SUCCESS);
    const auto format = plat::KsPcmFormat(2, 48000, 16);
    bool threw = false;
    // The statuses and handles start with values that the calls are not expected to leave, so an
    // output the gateway did not write would be noticed.
    NTSTATUS opened = STATUS_PENDING, pinOpened = STATUS_PENDING;
    uint64_t handle = 7, pin = 7;
    // Memory is refused per thread, so the calls get a thread of their own and the test's own
    // allocations go on working. The catch is needed because an exception leaving a thread's
    // function ends the process.
    std::thread client([&] {
        try {
            ktest::RefusedMemoryOnThisThread refused;
            opened = gateway.CreateFile(link, &handle);
            pinOpened = gateway.OpenPin(filter, 0, &format, sizeof(format), &pin);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
    });
    // The thread writes its results through references without a lock, so they may be read only
    // after the join.
    client.join();
    ASSERT_FALSE(threw) << "the gateway let the refusal of memory out";
    EXPECT_EQ(opened, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(pinOpened, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(pin, 0u);
    // Only the filter opened before memory ran short is still open.
    EXPECT_EQ(gateway.OpenHandles(), 1u);
    EXPECT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    EXPECT_EQ(gateway.OpenHandles(), 0u);
}

TEST_F(MachineTest, PowerAndStopRestartReachTheDevice) {
    ASSERT_EQ(machine_->LoadDriver(DoubleDriverEntry), STATUS_SUCCESS);
    ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    EXPECT_EQ(machine_->SetDevicePower(PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(plat::DevicePowerState(machine_->Fdo()), PowerDeviceD3);
    // Waking the system must also bring the device back from D3 to D0.
    EXPECT_EQ(machine_->SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(plat::DevicePowerState(machine_->Fdo()), PowerDeviceD0);
    EXPECT_EQ(machine_->StopAndStart(), STATUS_SUCCESS);
    EXPECT_EQ(g_seen.starts, 2);
    // Still two: the second DoubleStart registers the same names again and must not add further
    // interfaces.
    EXPECT_EQ(machine_->Interfaces(KSCATEGORY_AUDIO).size(), 2u);
    EXPECT_EQ(machine_->RemoveDevice(), STATUS_SUCCESS);
    EXPECT_TRUE(machine_->Interfaces(KSCATEGORY_AUDIO).empty());
}

// The session asks the pin for the application's format by intersection and makes the pin in
// the driver's proposal when it is that format; a format the pin cannot take is refused at the
// pin's creation with the driver's status, and the session stays closed.
TEST_F(MachineTest, ARenderSessionNegotiatesTheFormatByIntersection) {
    ASSERT_EQ(machine_->LoadDriver(DoubleDriverEntry), STATUS_SUCCESS);
    ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    const std::u16string link = machine_->FindInterface(KSCATEGORY_RENDER, u"SPKOut00Wave");
    struct Case {
        WORD channels;
        DWORD rate;
        WORD bits;
        // What the pin answered to the intersection request, and what Open returned in the end.
        NTSTATUS intersection, open;
        bool tookProposal;
    };
    const Case cases[] = {
        {2, 48000, 16, STATUS_SUCCESS, STATUS_SUCCESS, true},
        {2, 44100, 16, STATUS_NO_MATCH, STATUS_NO_MATCH, false},
        {2, 48000, 24, STATUS_NO_MATCH, STATUS_NO_MATCH, false},
    };
    for (const Case& c : cases) {
        // A new session for each case, so one case's negotiated results cannot be mistaken for the
        // next one's.
        sim::RenderSession session(*machine_);
        const auto wanted = sim::WaveFormatOf(c.channels, c.rate, c.bits);
        EXPECT_EQ(session.Open(link, wanted), c.open) << c.rate << " " << c.bits;
        EXPECT_EQ(session.Negotiated().intersection, c.intersection) << c.rate << " " << c.bits;
        EXPECT_EQ(session.Negotiated().tookProposal, c.tookProposal) << c.rate << " " << c.bits;
        EXPECT_EQ(session.IsOpen(), c.open == STATUS_SUCCESS);
        if (session.IsOpen()) {
            EXPECT_EQ(sim::DescribeFormat(session.Format()), "16-bit PCM, 48000 Hz, 2 channels");
        }
    }
    EXPECT_EQ(sim::DescribeFormat(sim::WaveFormatOf(1, 44100, 32, true)),
              "32-bit float, 44100 Hz, 1 channel");
    // A packed record may lie at any address, as it does inside another record.
    alignas(8) uint8_t bytes[1 + sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE)];
    const auto floating = sim::WaveFormatOf(2, 48000, 32, true);
    std::memcpy(bytes + 1, &floating, sizeof(floating));
    EXPECT_EQ(
        sim::DescribeFormat(*reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(bytes + 1)),
        "32-bit float, 48000 Hz, 2 channels");
}

// Playing a programme: the session tops up its buffer while the port takes it into the pin's
// cyclic buffer behind the device's position, notes when the marked frame went into the driver,
// and returns once the position has passed the programme and its tail.
TEST_F(MachineTest, ARenderSessionPlaysAProgrammeToItsEnd) {
    ASSERT_EQ(machine_->LoadDriver(DoubleDriverEntry), STATUS_SUCCESS);
    ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    sim::RenderSession session(*machine_);
    ASSERT_EQ(session.Open(machine_->FindInterface(KSCATEGORY_RENDER, u"SPKOut00Wave"),
                           sim::WaveFormatOf(2, 48000, 16)),
              STATUS_SUCCESS);
    std::vector<uint8_t> programme(300 * 192);  // 300 ms, longer than the session's buffer
    for (size_t i = 0; i < programme.size(); i++)
        programme[i] = uint8_t(i * 13 + 1);
    const uint64_t marked = 120 * 192;  // taken into the driver about 120 ms after the start
    const ULONGLONG start = KeQueryInterruptTime();
    ASSERT_EQ(session.Play(programme, marked, 50), STATUS_SUCCESS);
    KSAUDIO_POSITION position{};
    ASSERT_EQ(session.Position(&position), STATUS_SUCCESS);
    // The last argument of Play is a tail in milliseconds: the position must reach 57600 + 9600 =
    // 67200 bytes, while the stream gave the driver only the programme itself.
    EXPECT_GE(position.PlayOffset, programme.size() + 50 * 192);
    EXPECT_EQ(session.Stream()->TotalMoved(), programme.size());
    // The cyclic buffer holds 20 ms and the port tops it up every 10 ms: the marked byte went in
    // up to that much before it was due.
    const ULONGLONG markedAt = session.Stream()->MarkTime() - start;
    // The mark is byte 23040, due at 120 ms. A top-up at 100 ms fills up to 100 * 192 + 3840 =
    // 23040, right at the mark, so it goes in then or at the next tick, within these bounds.
    EXPECT_GE(markedAt, 100 * plat::kTicksPerMs);
    EXPECT_LE(markedAt, 120 * plat::kTicksPerMs);
    session.Close();
    EXPECT_FALSE(session.IsOpen());
}

}  // namespace
