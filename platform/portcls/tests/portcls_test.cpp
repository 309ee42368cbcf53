#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/kernel/ntddk.h"
#include "platform/portcls/dma_channel.h"
#include "platform/portcls/registry_key.h"
#include "platform/portcls/service_group.h"
#include "platform/testing/kernel_test.h"
#include "portcls_fixture.h"

using namespace pctest;

namespace {

NTSTATUS Send(PFILE_OBJECT file, std::vector<uint8_t> request, void* value, ULONG size,
              ULONG* returned = nullptr) {
    return plat::KsSendProperty(file, request, value, size, returned);
}

}  // namespace

TEST_F(PortClassTest, StartRegistersEachSubdeviceUnderItsCategoriesAndRemovalTakesThemAway) {
    AddAndStart();
    EXPECT_FALSE(Link(KSCATEGORY_AUDIO, u"Topo").empty());
    EXPECT_FALSE(Link(KSCATEGORY_TOPOLOGY, u"Topo").empty());
    EXPECT_FALSE(Link(KSCATEGORY_AUDIO, u"Wave").empty());
    EXPECT_FALSE(Link(KSCATEGORY_RENDER, u"Wave").empty());
    EXPECT_TRUE(Link(KSCATEGORY_RENDER, u"Topo").empty());
    // A second subdevice of the same name is refused.
    EXPECT_EQ(PcRegisterSubdevice(fdo_, const_cast<PWSTR>(u"topo"), g_wavePort),
              STATUS_OBJECT_NAME_COLLISION);
    Remove();
    EXPECT_TRUE(Link(KSCATEGORY_AUDIO, u"Topo").empty());
    EXPECT_TRUE(Link(KSCATEGORY_AUDIO, u"Wave").empty());
    // The removal let the miniports go although the start routine's ports are still held.
    EXPECT_EQ(g_calls.miniportsAlive, 0);
}

TEST_F(PortClassTest, APortThatCannotBeRegisteredLetsItsMiniportGo) {
    AddAndStart();
    const int alive = g_calls.miniportsAlive;
    // The miniport holds its port, as a wave miniport does; the name is taken.
    auto* wave = new (NonPagedPool, kTestTag) CTestWaveMiniport();
    wave->AddRef();
    PPORT port = nullptr;
    ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_SUCCESS);
    ASSERT_EQ(port->Init(fdo_, nullptr, static_cast<IMiniportWaveCyclic*>(wave), nullptr, nullptr),
              STATUS_SUCCESS);
    wave->Release();
    EXPECT_EQ(g_calls.miniportsAlive, alive + 1);
    EXPECT_EQ(PcRegisterSubdevice(fdo_, const_cast<PWSTR>(u"Wave"), port),
              STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(g_calls.miniportsAlive, alive);
    port->Release();
    // The registered subdevices keep theirs.
    EXPECT_FALSE(Link(KSCATEGORY_RENDER, u"Wave").empty());
    Remove();
    EXPECT_EQ(g_calls.miniportsAlive, 0);
}

TEST_F(PortClassTest, NodePropertiesReachTheHandlerWithNodeAndChannel) {
    AddAndStart();
    PFILE_OBJECT filter = OpenFilter(u"Topo");
    LONG volume = 0x00050000;
    EXPECT_EQ(plat::KsSetValue(
                  filter,
                  plat::KsChannelPropertyRequest(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                                 KSPROPERTY_TYPE_SET, 0, 1),
                  volume),
              STATUS_SUCCESS);
    EXPECT_EQ(g_calls.volume, 0x00050000);
    EXPECT_EQ(g_calls.lastChannel, 1);
    LONG read = 0;
    ULONG returned = 0;
    EXPECT_EQ(Send(filter,
                   plat::KsChannelPropertyRequest(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                                  KSPROPERTY_TYPE_GET, 0, 0),
                   &read, sizeof(read), &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(read, 0x00050000);
    EXPECT_EQ(returned, sizeof(LONG));
    // Mux lives on node 1 only.
    ULONG source = 0;
    EXPECT_EQ(
        plat::KsGetValue(filter,
                         plat::KsNodePropertyRequest(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE,
                                                     KSPROPERTY_TYPE_GET, 1),
                         &source),
        STATUS_SUCCESS);
    EXPECT_EQ(source, 2u);
    EXPECT_EQ(
        plat::KsGetValue(filter,
                         plat::KsNodePropertyRequest(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE,
                                                     KSPROPERTY_TYPE_GET, 0),
                         &source),
        STATUS_NOT_FOUND);
    // A filter-level private property.
    char text[8] = {};
    EXPECT_EQ(Send(filter, plat::KsPropertyRequest(kPrivateSet, 2, KSPROPERTY_TYPE_GET), text, 8),
              STATUS_SUCCESS);
    EXPECT_STREQ(text, "private");
    plat::CloseDeviceFile(filter);
}

// A handler that runs out of memory (its C++ throws) fails its request with a status and leaves
// the port's lock free and its file closable: a request on another thread afterwards is answered
// instead of waiting for ever.
TEST_F(PortClassTest, AHandlerThatRunsOutOfMemoryLeavesThePortToTheRequestsAfterIt) {
    AddAndStart();
    PFILE_OBJECT filter = OpenFilter(u"Topo");
    char text[8] = {};
    g_calls.privateRunsOutOfMemory = true;
    NTSTATUS refused = STATUS_SUCCESS;
    EXPECT_NO_THROW(
        refused =
            Send(filter, plat::KsPropertyRequest(kPrivateSet, 2, KSPROPERTY_TYPE_GET), text, 8));
    EXPECT_EQ(refused, STATUS_INSUFFICIENT_RESOURCES);
    g_calls.privateRunsOutOfMemory = false;
    std::mutex lock;
    std::condition_variable done;
    bool answered = false;
    NTSTATUS status = STATUS_PENDING;
    std::thread other([&] {
        const NTSTATUS sent =
            Send(filter, plat::KsPropertyRequest(kPrivateSet, 2, KSPROPERTY_TYPE_GET), text, 8);
        std::lock_guard<std::mutex> guard(lock);
        status = sent;
        answered = true;
        done.notify_all();
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        if (!done.wait_for(guard, std::chrono::seconds(20), [&] { return answered; })) {
            other.detach();  // it waits for a lock nobody will let go
            FAIL() << "the port's lock stayed held after the handler's exception";
        }
    }
    other.join();
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_STREQ(text, "private");
    plat::CloseDeviceFile(filter);
}

// Requests the dispatcher refuses before any handler runs.
TEST_F(PortClassTest, MalformedPropertyRequestsNeverReachAHandler) {
    AddAndStart();
    PFILE_OBJECT filter = OpenFilter(u"Topo");
    const auto volumeSet = plat::KsChannelPropertyRequest(
        KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, 0, 0);
    const auto volumeGet = plat::KsChannelPropertyRequest(
        KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, 0, 0);
    auto withoutChannel = plat::KsNodePropertyRequest(
        KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, 0);
    auto truncated = plat::KsPropertyRequest(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                             KSPROPERTY_TYPE_GET);
    truncated.resize(20);
    auto nodeHeaderOnly = plat::KsPropertyRequest(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                                  KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY);
    auto badNode = plat::KsChannelPropertyRequest(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                                  KSPROPERTY_TYPE_GET, 7, 0);
    auto badVerb = plat::KsChannelPropertyRequest(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                                  KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, 0, 0);
    std::vector<uint8_t> huge = volumeGet;
    huge.resize(128 * 1024);
    struct Case {
        const char* what;
        std::vector<uint8_t> request;
        ULONG valueSize;
        NTSTATUS expected;
        ULONG expectedReturned;
    };
    const Case cases[] = {
        {"short value on set", volumeSet, 2, STATUS_BUFFER_TOO_SMALL, 4},
        {"oversized value on set", volumeSet, 8, STATUS_INVALID_PARAMETER, 0},
        {"short value on get", volumeGet, 3, STATUS_BUFFER_TOO_SMALL, 4},
        {"size query on get", volumeGet, 0, STATUS_BUFFER_OVERFLOW, 4},
        {"per-channel property without the channel", withoutChannel, 4, STATUS_BUFFER_TOO_SMALL, 0},
        {"request shorter than a property", truncated, 4, STATUS_BUFFER_TOO_SMALL, 0},
        {"node request without the node", nodeHeaderOnly, 4, STATUS_BUFFER_TOO_SMALL, 0},
        {"node out of range", badNode, 4, STATUS_INVALID_PARAMETER, 0},
        {"get and set at once", badVerb, 4, STATUS_INVALID_PARAMETER, 0},
        {"oversized request", huge, 4, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> value(c.valueSize + 1, 0);
        ULONG returned = 99;
        EXPECT_EQ(Send(filter, c.request, value.data(), c.valueSize, &returned), c.expected)
            << c.what;
        EXPECT_EQ(returned, c.expectedReturned) << c.what;
    }
    EXPECT_EQ(g_calls.volumeGets + g_calls.volumeSets, 0);
    EXPECT_EQ(g_calls.lastChannel, -1);
    plat::CloseDeviceFile(filter);
}

TEST_F(PortClassTest, BasicSupportIsTheHandlersOrTheFrameworksAnswer) {
    AddAndStart();
    PFILE_OBJECT filter = OpenFilter(u"Topo");
    KSPROPERTY_DESCRIPTION description{};
    // The mux handler answers basic support itself.
    EXPECT_EQ(Send(filter,
                   plat::KsNodePropertyRequest(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE,
                                               KSPROPERTY_TYPE_BASICSUPPORT, 1),
                   &description, sizeof(description)),
              STATUS_SUCCESS);
    EXPECT_EQ(description.DescriptionSize, sizeof(KSPROPERTY_DESCRIPTION));
    // The volume item has no basic support of its own: the framework reports its access.
    ULONG access = 0;
    EXPECT_EQ(Send(filter,
                   plat::KsChannelPropertyRequest(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                                  KSPROPERTY_TYPE_BASICSUPPORT, 0, 0),
                   &access, sizeof(access)),
              STATUS_SUCCESS);
    EXPECT_EQ(access,
              ULONG(KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT));
    plat::CloseDeviceFile(filter);
}

TEST_F(PortClassTest, PinAndTopologyPropertiesDescribeTheFilter) {
    AddAndStart();
    PFILE_OBJECT filter = OpenFilter(u"Topo");
    ULONG pins = 0;
    EXPECT_EQ(plat::KsGetValue(filter,
                               plat::KsPropertyRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES,
                                                       KSPROPERTY_TYPE_GET),
                               &pins),
              STATUS_SUCCESS);
    EXPECT_EQ(pins, 2u);
    KSPIN_DATAFLOW flow{};
    EXPECT_EQ(plat::KsGetValue(filter,
                               plat::KsPinPropertyRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW,
                                                          KSPROPERTY_TYPE_GET, 1),
                               &flow),
              STATUS_SUCCESS);
    EXPECT_EQ(flow, KSPIN_DATAFLOW_OUT);
    EXPECT_EQ(plat::KsGetValue(filter,
                               plat::KsPinPropertyRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW,
                                                          KSPROPERTY_TYPE_GET, 2),
                               &flow),
              STATUS_INVALID_PARAMETER);
    // The bridge pin 0 is physically connected to pin 1 of the wave filter.
    ULONG size = 0;
    const auto physical = plat::KsPinPropertyRequest(
        KSPROPSETID_Pin, KSPROPERTY_PIN_PHYSICALCONNECTION, KSPROPERTY_TYPE_GET, 0);
    EXPECT_EQ(Send(filter, physical, nullptr, 0, &size), STATUS_BUFFER_OVERFLOW);
    std::vector<uint8_t> record(size);
    ASSERT_EQ(Send(filter, physical, record.data(), size), STATUS_SUCCESS);
    auto* connection = reinterpret_cast<KSPIN_PHYSICALCONNECTION*>(record.data());
    EXPECT_EQ(connection->Pin, 1u);
    EXPECT_EQ(std::u16string(connection->SymbolicLinkName), Link(KSCATEGORY_AUDIO, u"Wave"));
    EXPECT_EQ(Send(filter,
                   plat::KsPinPropertyRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_PHYSICALCONNECTION,
                                              KSPROPERTY_TYPE_GET, 1),
                   record.data(), size),
              STATUS_NOT_FOUND);
    ULONG needed = 0;
    const auto connections = plat::KsPropertyRequest(
        KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS, KSPROPERTY_TYPE_GET);
    EXPECT_EQ(Send(filter, connections, nullptr, 0, &needed), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(needed, sizeof(KSMULTIPLE_ITEM) + 3 * sizeof(KSTOPOLOGY_CONNECTION));
    std::vector<uint8_t> list(needed);
    EXPECT_EQ(Send(filter, connections, list.data(), needed), STATUS_SUCCESS);
    auto* items = reinterpret_cast<KSTOPOLOGY_CONNECTION*>(list.data() + sizeof(KSMULTIPLE_ITEM));
    EXPECT_EQ(items[2].FromNode, 1u);
    EXPECT_EQ(items[2].ToNode, KSFILTER_NODE);
    plat::CloseDeviceFile(filter);
}

TEST_F(PortClassTest, DataIntersectionProposesAFormatInsideBothRanges) {
    AddAndStart();
    PFILE_OBJECT filter = OpenFilter(u"Wave");
    struct Case {
        KSDATARANGE_AUDIO client;
        NTSTATUS expected;
        WORD channels;
        DWORD rate;
    };
    const Case cases[] = {
        {plat::KsPcmRange(8, 8, 24, 44100, 96000), STATUS_SUCCESS, 2, 48000},
        {plat::KsPcmRange(1, 16, 16, 8000, 22050), STATUS_SUCCESS, 1, 22050},
        {plat::KsPcmRange(2, 24, 32, 8000, 48000), STATUS_NO_MATCH, 0, 0},
        {plat::KsPcmRange(2, 16, 16, 96000, 192000), STATUS_NO_MATCH, 0, 0},
    };
    for (const Case& c : cases) {
        auto request = plat::KsPinPropertyRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION,
                                                  KSPROPERTY_TYPE_GET, 0);
        KSMULTIPLE_ITEM header{ULONG(sizeof(KSMULTIPLE_ITEM) + sizeof(c.client)), 1};
        request.insert(request.end(), reinterpret_cast<const uint8_t*>(&header),
                       reinterpret_cast<const uint8_t*>(&header + 1));
        request.insert(request.end(), reinterpret_cast<const uint8_t*>(&c.client),
                       reinterpret_cast<const uint8_t*>(&c.client + 1));
        ULONG needed = 0;
        const NTSTATUS query = Send(filter, request, nullptr, 0, &needed);
        if (c.expected != STATUS_SUCCESS) {
            EXPECT_EQ(query, c.expected);
            continue;
        }
        EXPECT_EQ(query, STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(needed, sizeof(KSDATAFORMAT_WAVEFORMATEX));
        KSDATAFORMAT_WAVEFORMATEX format{};
        EXPECT_EQ(Send(filter, request, &format, sizeof(format)), STATUS_SUCCESS);
        EXPECT_EQ(format.WaveFormatEx.nChannels, c.channels);
        EXPECT_EQ(format.WaveFormatEx.nSamplesPerSec, c.rate);
        EXPECT_EQ(format.WaveFormatEx.wBitsPerSample, 16);
        EXPECT_EQ(format.WaveFormatEx.nBlockAlign, c.channels * 2);
    }
    EXPECT_GT(g_calls.intersections, 0);  // the miniport was asked first
    // A list whose size runs past the request is refused.
    auto request = plat::KsPinPropertyRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION,
                                              KSPROPERTY_TYPE_GET, 0);
    KSMULTIPLE_ITEM header{4096, 1};
    request.insert(request.end(), reinterpret_cast<const uint8_t*>(&header),
                   reinterpret_cast<const uint8_t*>(&header + 1));
    KSDATAFORMAT_WAVEFORMATEX format{};
    EXPECT_EQ(Send(filter, request, &format, sizeof(format)), STATUS_INVALID_PARAMETER);
    plat::CloseDeviceFile(filter);
}

// An application's buffer flows through a render pin as the device's position moves.
struct ByteCounter : plat::IPinDataClient {
    ULONG RenderData(BYTE* buffer, ULONG bytes) override {
        const ULONG give = bytes < available ? bytes : available;
        for (ULONG i = 0; i < give; i++)
            buffer[i] = BYTE(next++);
        available -= give;
        return give;
    }
    void AllPlayed() override { allPlayed++; }
    void CaptureData(const BYTE*, ULONG) override {}
    ULONG available = 0;
    ULONG next = 1;
    int allPlayed = 0;
};

TEST_F(PortClassTest, RenderPinStreamsTheClientIntoTheCyclicBufferAndReportsPositions) {
    AddAndStart();
    PFILE_OBJECT filter = OpenFilter(u"Wave");
    const auto format = plat::KsPcmFormat(2, 48000, 16);
    const auto tooWide = plat::KsPcmFormat(6, 48000, 16);
    PFILE_OBJECT pin = nullptr;
    EXPECT_EQ(OpenPin(filter, 0, &tooWide, sizeof(tooWide), &pin), STATUS_NO_MATCH);
    EXPECT_EQ(OpenPin(filter, 1, &format, sizeof(format), &pin), STATUS_INVALID_DEVICE_REQUEST);
    ASSERT_EQ(OpenPin(filter, 0, &format, sizeof(format), &pin), STATUS_SUCCESS);
    CTestStream* stream = g_lastStream;
    ByteCounter client;
    client.available = 1500;
    ASSERT_EQ(plat::PcAttachPinClient(pin, &client), STATUS_SUCCESS);
    const auto state = plat::KsPropertyRequest(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE,
                                               KSPROPERTY_TYPE_SET);
    // A state is a number the client sends; one that names no state changes nothing.
    for (ULONG number : {4u, 0x7FFFFFFFu, 0xFFFFFFFFu})
        EXPECT_EQ(plat::KsSetValue(pin, state, number), STATUS_INVALID_PARAMETER) << number;
    EXPECT_EQ(g_calls.streamStates, 0);
    EXPECT_EQ(plat::KsSetValue(pin, state, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(g_calls.streamState, KSSTATE_RUN);
    EXPECT_EQ(g_calls.streamStates, 3);  // acquire, pause, run
    auto* buffer = static_cast<BYTE*>(stream->m_Dma->SystemAddress());
    // The whole 1024-byte buffer was filled before the device started.
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[1023], BYTE(1024));
    // The device plays 300 bytes; the service refills behind it.
    stream->m_Position = 300;
    plat::PcServicePin(pin);
    EXPECT_EQ(buffer[0], BYTE(1025));
    EXPECT_EQ(buffer[299], BYTE(1324));
    // The miniport's service group reaches the pin too; the client runs dry and the device's
    // part of the buffer ahead gets silence.
    stream->m_Position = 600;
    KSAUDIO_POSITION position{};
    EXPECT_EQ(plat::KsGetValue(pin,
                               plat::KsPropertyRequest(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION,
                                                       KSPROPERTY_TYPE_GET),
                               &position),
              STATUS_SUCCESS);
    EXPECT_EQ(position.PlayOffset, 600u);
    EXPECT_EQ(position.WriteOffset, 1500u);
    EXPECT_EQ(client.available, 0u);
    EXPECT_EQ(buffer[476], 0);  // after the client's last byte (1500 % 1024 = 476)
    // Told once, at the start, when the client had given nothing; 900 of its bytes are still to
    // play now.
    EXPECT_EQ(client.allPlayed, 1);
    // The device reaches the client's last byte, then plays the silence past it: the client is
    // told its audio is all out each time.
    for (ULONG offset : {476u, 700u}) {
        stream->m_Position = offset;
        plat::PcServicePin(pin);
    }
    EXPECT_EQ(client.allPlayed, 3);
    // Two pins at most; a third is refused.
    PFILE_OBJECT second = nullptr, third = nullptr;
    EXPECT_EQ(OpenPin(filter, 0, &format, sizeof(format), &second), STATUS_SUCCESS);
    EXPECT_EQ(OpenPin(filter, 0, &format, sizeof(format), &third), STATUS_DEVICE_BUSY);
    plat::CloseDeviceFile(second);
    plat::CloseDeviceFile(pin);
    EXPECT_EQ(g_calls.streamState, KSSTATE_STOP);  // closing walked the stream down
    plat::CloseDeviceFile(filter);
}

// A capture client that keeps every byte it is given.
struct ByteCollector : plat::IPinDataClient {
    ULONG RenderData(BYTE*, ULONG) override { return 0; }
    void CaptureData(const BYTE* buffer, ULONG bytes) override {
        taken.insert(taken.end(), buffer, buffer + bytes);
    }
    std::vector<BYTE> taken;
};

// A pin of the wave filter with its client plugged in, running, and a device on a thread of its
// own that takes turns with the port's service: each turn it plays or records 960 of the 1024
// bytes of the cyclic buffer under the stream's lock (the byte at each offset through `touch`)
// and moves its position on; the service runs after each turn. The turns are counted with
// relaxed atomics, which order nothing themselves: only the stream's lock orders the device's
// bytes against the port's. The pin and its filter are closed afterwards.
constexpr ULONG kTurnBytes = 960;
constexpr int kTurns = 200;

class PortClassTurnsTest : public PortClassTest {
protected:
    void TakeTurnsWithTheDevice(ULONG pinId, plat::IPinDataClient* client,
                                const std::function<void(BYTE& byte)>& touch) {
        AddAndStart();
        PFILE_OBJECT filter = OpenFilter(u"Wave");
        const auto format = plat::KsPcmFormat(2, 48000, 16);
        PFILE_OBJECT pin = nullptr;
        ASSERT_EQ(OpenPin(filter, pinId, &format, sizeof(format), &pin), STATUS_SUCCESS);
        CTestStream* stream = g_lastStream;
        ASSERT_EQ(plat::PcAttachPinClient(pin, client), STATUS_SUCCESS);
        ASSERT_EQ(plat::KsSetValue(
                      pin,
                      plat::KsPropertyRequest(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE,
                                              KSPROPERTY_TYPE_SET),
                      ULONG(KSSTATE_RUN)),
                  STATUS_SUCCESS);
        auto* buffer = static_cast<BYTE*>(stream->m_Dma->SystemAddress());
        const ULONG size = stream->m_Dma->BufferSize();
        std::atomic<int> serviced{0}, turned{0};
        std::thread device([&] {
            for (int turn = 0; turn < kTurns; turn++) {
                while (serviced.load(std::memory_order_relaxed) < turn)
                    std::this_thread::yield();
                KIRQL irql;
                KeAcquireSpinLock(&stream->m_Lock, &irql);
                ULONG at = stream->m_Position;
                for (ULONG i = 0; i < kTurnBytes; i++, at = (at + 1) % size)
                    touch(buffer[at]);
                stream->m_Position = at;
                KeReleaseSpinLock(&stream->m_Lock, irql);
                turned.store(turn + 1, std::memory_order_relaxed);
            }
        });
        for (int turn = 1; turn <= kTurns; turn++) {
            while (turned.load(std::memory_order_relaxed) < turn)
                std::this_thread::yield();
            EXPECT_EQ(plat::PcServicePin(pin), STATUS_SUCCESS);
            serviced.store(turn, std::memory_order_relaxed);
        }
        device.join();
        plat::CloseDeviceFile(pin);
        plat::CloseDeviceFile(filter);
    }
};

// The device plays the cyclic buffer beside the port's service, as a driver's stream reads it
// on another thread; the service refills what it played, so the device's next turn plays bytes
// the service has only just written. The client writes only the pin's own block; its bytes reach
// the buffer through the stream's copy, under the stream's lock, so ThreadSanitizer sees each
// byte the device plays written under it. The device hears every byte of the client, in order.
TEST_F(PortClassTurnsTest, TheClientsAudioReachesTheBufferUnderTheStreamsLockBesideTheDevice) {
    ByteCounter client;
    client.available = ULONG(-1);
    std::vector<BYTE> heard;
    TakeTurnsWithTheDevice(0, &client, [&](BYTE& byte) { heard.push_back(byte); });
    ASSERT_EQ(heard.size(), size_t(kTurnBytes) * kTurns);
    for (size_t i = 0; i < heard.size(); i++)
        ASSERT_EQ(heard[i], BYTE(i + 1)) << i;
    EXPECT_EQ(client.allPlayed, 1);  // only at the start, before it had given anything
}

// The capture side: the device records into the cyclic buffer beside the port's service, and
// its next turn writes over most of what the service has only just read. The recorded bytes
// come out through the stream's copy, under the stream's lock, so ThreadSanitizer sees each of
// the device's writes after the service's read of what it replaces. The client receives every
// recorded byte, in order.
TEST_F(PortClassTurnsTest, RecordedAudioLeavesTheBufferUnderTheStreamsLockBesideTheDevice) {
    ByteCollector client;
    ULONG next = 1;
    TakeTurnsWithTheDevice(2, &client, [&](BYTE& byte) { byte = BYTE(next++); });
    ASSERT_EQ(client.taken.size(), size_t(kTurnBytes) * kTurns);
    for (size_t i = 0; i < client.taken.size(); i++)
        ASSERT_EQ(client.taken[i], BYTE(i + 1)) << i;
}

TEST_F(PortClassTest, ControlChangeEventsSignalTheClientsEventUntilDisabled) {
    AddAndStart();
    PFILE_OBJECT filter = OpenFilter(u"Topo");
    HANDLE handle = nullptr;
    ASSERT_EQ(ZwCreateEvent(&handle, EVENT_ALL_ACCESS, nullptr, NotificationEvent, FALSE),
              STATUS_SUCCESS);
    PKEVENT event = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, EVENT_ALL_ACCESS, *ExEventObjectType, KernelMode,
                                        reinterpret_cast<PVOID*>(&event), nullptr),
              STATUS_SUCCESS);
    KSEVENTDATA data{};
    data.NotificationType = KSEVENTF_EVENT_HANDLE;
    data.EventHandle.Event = handle;
    auto request = plat::KsEventRequest(KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                        KSEVENT_TYPE_ENABLE, 0);
    IO_STATUS_BLOCK io{};
    EXPECT_EQ(plat::DeviceIoControlFile(filter, IOCTL_KS_ENABLE_EVENT, request.data(),
                                        ULONG(request.size()), &data, sizeof(data), &io),
              STATUS_SUCCESS);
    EXPECT_EQ(g_calls.eventAdds, 1);
    PVOID events = nullptr;
    ASSERT_EQ(g_topologyPort->QueryInterface(IID_IPortEvents, &events), STATUS_SUCCESS);
    GUID set = KSEVENTSETID_AudioControlChange;
    static_cast<PPORTEVENTS>(events)->GenerateEventList(&set, KSEVENT_CONTROL_CHANGE, FALSE, 0,
                                                        TRUE, 1);
    EXPECT_EQ(KeReadStateEvent(event), 0);  // another node
    static_cast<PPORTEVENTS>(events)->GenerateEventList(&set, KSEVENT_CONTROL_CHANGE, FALSE, 0,
                                                        TRUE, 0);
    EXPECT_NE(KeReadStateEvent(event), 0);
    EXPECT_EQ(plat::DeviceIoControlFile(filter, IOCTL_KS_DISABLE_EVENT, &data, sizeof(data),
                                        nullptr, 0, &io),
              STATUS_SUCCESS);
    EXPECT_EQ(g_calls.eventRemoves, 1);
    KeClearEvent(event);
    static_cast<PPORTEVENTS>(events)->GenerateEventList(&set, KSEVENT_CONTROL_CHANGE, FALSE, 0,
                                                        TRUE, 0);
    EXPECT_EQ(KeReadStateEvent(event), 0);
    // An enable without room for the event data is refused.
    EXPECT_EQ(plat::DeviceIoControlFile(filter, IOCTL_KS_ENABLE_EVENT, request.data(),
                                        ULONG(request.size()), &data, 8, &io),
              STATUS_BUFFER_TOO_SMALL);
    static_cast<PPORTEVENTS>(events)->Release();
    ObDereferenceObject(event);
    ZwClose(handle);
    plat::CloseDeviceFile(filter);
}

TEST_F(PortClassTest, DevicePowerReachesTheAdapterAndTheMiniports) {
    AddAndStart();
    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    PIRP irp = nullptr;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    auto complete = [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    };
    ASSERT_EQ(PoRequestPowerIrp(pdo_, IRP_MN_SET_POWER, d3, complete, &done, &irp), STATUS_PENDING);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(g_calls.powerChanges, 1);
    EXPECT_EQ(g_calls.lastPower, PowerDeviceD3);
    EXPECT_EQ(g_calls.miniportPowerNotifies, 1);
    EXPECT_EQ(plat::DevicePowerState(fdo_), PowerDeviceD3);
}

TEST_F(PortClassTest, DriverRegistryKeyIsTheDevicesDriverKey) {
    AddAndStart();
    PREGISTRYKEY key = nullptr;
    ASSERT_EQ(PcNewRegistryKey(&key, nullptr, DriverRegistryKey, KEY_ALL_ACCESS, fdo_, nullptr,
                               nullptr, 0, nullptr),
              STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Probe");
    ULONG value = 0x1234;
    EXPECT_EQ(key->SetValueKey(&name, REG_DWORD, &value, sizeof(value)), STATUS_SUCCESS);
    key->Release();
    HANDLE handle = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo_, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &handle),
              STATUS_SUCCESS);
    BYTE buffer[64] = {};
    ULONG length = 0;
    EXPECT_EQ(
        ZwQueryValueKey(handle, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &length),
        STATUS_SUCCESS);
    EXPECT_EQ(reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer)->Data[0], 0x34);
    ZwClose(handle);
    // Device properties come from the physical device object.
    WCHAR ids[128] = {};
    ULONG size = 0;
    EXPECT_EQ(PcGetDeviceProperty(fdo_, DevicePropertyHardwareID, sizeof(ids), ids, &size),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(ids), u"USB\\VID_3C77&PID_0240&REV_0100&MI_00");
}

namespace {
struct Sink : IServiceSink, CUnknown {
    Sink() : CUnknown(nullptr) {}
    DECLARE_STD_UNKNOWN()
    void RequestService() override { served++; }
    int served = 0;
};
NTSTATUS Sink::NonDelegatingQueryInterface(REFIID id, PVOID* out) {
    return CUnknown::NonDelegatingQueryInterface(id, out);
}
}  // namespace

TEST_F(PortClassTest, VersionAndServiceGroupsWithoutADevice) {
    PPORT port = nullptr;
    ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_SUCCESS);
    PVOID version = nullptr;
    ASSERT_EQ(port->QueryInterface(IID_IPortClsVersion, &version), STATUS_SUCCESS);
    EXPECT_GE(static_cast<PPORTCLSVERSION>(version)->GetVersion(), 11u);
    static_cast<PPORTCLSVERSION>(version)->Release();
    PPORT unknownPort = nullptr;
    EXPECT_EQ(PcNewPort(&unknownPort, IID_IPort), STATUS_INVALID_PARAMETER);
    // Binding a miniport on a device that is not an adapter device fails cleanly.
    auto* miniport = new (NonPagedPool, kTestTag) CTestWaveMiniport();
    miniport->AddRef();
    EXPECT_EQ(
        port->Init(pdo_, nullptr, static_cast<IMiniportWaveCyclic*>(miniport), nullptr, nullptr),
        STATUS_INVALID_DEVICE_REQUEST);
    miniport->Release();
    port->Release();

    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
    auto* a = new (NonPagedPool, kTestTag) Sink();
    auto* b = new (NonPagedPool, kTestTag) Sink();
    a->AddRef();
    b->AddRef();
    EXPECT_EQ(group->AddMember(a), STATUS_SUCCESS);
    EXPECT_EQ(group->AddMember(b), STATUS_SUCCESS);
    group->RequestService();
    EXPECT_EQ(a->served, 1);
    EXPECT_EQ(b->served, 1);
    group->RemoveMember(a);
    group->SupportDelayedService();
    group->RequestDelayedService(ULONGLONG(-10 * 10000));  // 10 ms from now
    plat::AdvanceTime(5 * 10000);
    EXPECT_EQ(b->served, 1);
    plat::AdvanceTime(5 * 10000);
    EXPECT_EQ(b->served, 2);
    EXPECT_EQ(a->served, 1);
    group->RequestDelayedService(ULONGLONG(-10 * 10000));
    group->CancelDelayedService();
    plat::AdvanceTime(20 * 10000);
    EXPECT_EQ(b->served, 2);
    group->Release();  // the group lets its members go
    a->Release();
    b->Release();
}

namespace {

// What became of a sink, kept outside it because it is gone by the time the test looks.
struct SinkFate {
    std::atomic<bool> removed{false};
    std::atomic<bool> servedAfterRemoval{false};
    std::atomic<int> destroyedAt{-1};  // the level its destructor ran at
};

// A sink that, like a pin's stream, must be destroyed below DISPATCH_LEVEL (its teardown takes a
// kernel mutex).
struct TornDownSink : IServiceSink, CUnknown {
    TornDownSink(std::function<void()> onService, SinkFate* fate)
        : CUnknown(nullptr), onService(std::move(onService)), fate(fate) {}
    ~TornDownSink() override { fate->destroyedAt = KeGetCurrentIrql(); }
    DECLARE_STD_UNKNOWN()
    void RequestService() override {
        if (fate->removed)
            fate->servedAfterRemoval = true;
        if (onService)
            onService();
    }
    std::function<void()> onService;
    SinkFate* fate;
};
NTSTATUS TornDownSink::NonDelegatingQueryInterface(REFIID id, PVOID* out) {
    return CUnknown::NonDelegatingQueryInterface(id, out);
}

VOID ServeGroup(PKDPC, PVOID context, PVOID, PVOID) {
    static_cast<PSERVICEGROUP>(context)->RequestService();
}

}  // namespace

// A pin closed on another thread while the group's timer DPC is in the middle of a pass: the
// closer's Release is the last one, at its own level, and the pass neither serves the removed
// sink again nor lets it go at DISPATCH_LEVEL. The first member's service holds the pass until
// the closer has finished with the second member, or starts the closer on itself.
TEST(ServiceGroup, AMemberRemovedDuringAPassIsLetGoByItsRemoverBelowDispatchLevel) {
    for (const bool closeOther : {true, false}) {
        SCOPED_TRACE(closeOther ? "the next member is closed"
                                : "the member being served is closed");
        PSERVICEGROUP group = nullptr;
        ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
        KEVENT closeNow;
        KeInitializeEvent(&closeNow, NotificationEvent, FALSE);
        std::atomic<bool> closing{false}, closed{false};
        SinkFate firstFate, secondFate;
        auto* first = new (NonPagedPool, kTestTag) TornDownSink(
            [&] {
                KeSetEvent(&closeNow, IO_NO_INCREMENT, FALSE);
                // Closing the next member completes during this service; closing this one waits
                // for it, so the service only sees the closer start.
                while (!(closeOther ? closed.load() : closing.load()))
                    std::this_thread::yield();
            },
            &firstFate);
        auto* second = new (NonPagedPool, kTestTag) TornDownSink(nullptr, &secondFate);
        first->AddRef();
        second->AddRef();
        ASSERT_EQ(group->AddMember(first), STATUS_SUCCESS);
        ASSERT_EQ(group->AddMember(second), STATUS_SUCCESS);
        TornDownSink* victim = closeOther ? second : first;
        TornDownSink* survivor = closeOther ? first : second;
        SinkFate& victimFate = closeOther ? secondFate : firstFate;
        {
            ktest::SystemThread closer([&] {
                KeWaitForSingleObject(&closeNow, Executive, KernelMode, FALSE, nullptr);
                closing = true;
                group->RemoveMember(victim);
                victimFate.removed = true;
                victim->Release();  // the pin's own reference: the last one
                closed = true;
            });
            KTIMER timer;
            KDPC dpc;
            KeInitializeTimer(&timer);
            KeInitializeDpc(&dpc, ServeGroup, group);
            KeSetTimer(&timer, ktest::Relative(10 * plat::kTicksPerMs), &dpc);
            plat::AdvanceTime(10 * plat::kTicksPerMs);
        }
        EXPECT_TRUE(closed.load());
        EXPECT_EQ(victimFate.destroyedAt.load(), int(PASSIVE_LEVEL));
        EXPECT_FALSE(victimFate.servedAfterRemoval.load());
        group->RemoveMember(survivor);
        survivor->Release();
        group->Release();
    }
    plat::ResetKernel();
}

// Aggregation: every face of an inner object counts on its outer object; the inner object's own
// count moves only through its non-delegating face.
TEST(PortClassUnknown, AggregatedInnerObjectCountsOnItsOuterObject) {
    struct Outer : IUnknown {
        HRESULT QueryInterface(REFIID, PVOID*) override { return STATUS_INVALID_PARAMETER; }
        ULONG AddRef() override { return ULONG(++count); }
        ULONG Release() override { return ULONG(--count); }
        LONG count = 1;
    } outer;
    const plat::PoolSnapshot pool = plat::TakePoolSnapshot();
    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(PcNewServiceGroup(&group, &outer), STATUS_SUCCESS);
    auto* inner = static_cast<plat::CServiceGroup*>(group);
    EXPECT_EQ(inner->GetReferenceCount(), 1);
    group->AddRef();  // through an interface face: the outer object's count
    EXPECT_EQ(outer.count, 2);
    EXPECT_EQ(inner->GetReferenceCount(), 1);
    group->Release();
    EXPECT_EQ(outer.count, 1);
    PUNKNOWN nonDelegating = inner->GetNonDelegatingUnknown();
    PVOID face = nullptr;
    EXPECT_EQ(nonDelegating->QueryInterface(IID_IServiceSink, &face), STATUS_SUCCESS);
    EXPECT_EQ(outer.count, 2);  // the face's reference belongs to the outer object
    static_cast<PSERVICESINK>(face)->Release();
    EXPECT_EQ(nonDelegating->QueryInterface(IID_IPort, &face), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(face, nullptr);
    nonDelegating->Release();  // the creation reference: the object goes
    EXPECT_EQ(plat::PoolLeakReport(pool), "");
}
