// The clients of a USB stream: registration, priorities, which client's format the stream is
// open in and which client's transfers it runs, and the notifications that tell them.
#include <set>

#include "platform/kernel/clock.h"
#include "stream_fixture.h"

namespace stest {
namespace {

using StreamClientsTest = StreamTest;

// The client-change notifications among those heard.
std::vector<Heard> ClientChanges(const std::vector<Heard>& heard) {
    std::vector<Heard> changes;
    for (const Heard& h : heard)
        if (h.kind == kNotifyClientChange)
            changes.push_back(h);
    return changes;
}

// The client records named by render requests among those heard.
std::set<CUsbStreamClient*> RequestedFrom(const std::vector<Heard>& heard) {
    std::set<CUsbStreamClient*> clients;
    for (const Heard& h : heard)
        if (h.kind == kNotifyRenderRequest || h.kind == kNotifyTransferDone)
            clients.insert(h.client);
    return clients;
}

TEST_F(StreamClientsTest, TheHighestStartedIdOwnsTheStreamAndHandsItBack) {
    PlugDefault();
    CTestDoubleStreamClient engine(kClientIdEngineLink, PcmFormat(2, 48000, 16), 10, 3);
    CTestDoubleStreamClient asio(kClientIdAsio, PcmFormat(2, 44100, 16), 4, 2);
    ASSERT_EQ(engine.Play(stream_), STATUS_SUCCESS);
    RunMs(50);
    std::vector<Heard> heard = engine.TakeHeard();
    ASSERT_FALSE(ClientChanges(heard).empty());
    EXPECT_EQ(ClientChanges(heard)[0].low, 10u | kPeriodStreamRestarted);  // the first start

    ASSERT_EQ(asio.Play(stream_), STATUS_SUCCESS);
    EXPECT_EQ(stream_->GetActiveClient(), asio.Record());
    EXPECT_EQ(headset_->SamplingRate(kPlaybackEndpoint), 44100u);
    engine.TakeHeard();
    asio.TakeHeard();
    RunMs(50);
    // Every client hears every notification; transfers name the id-4 client.
    EXPECT_EQ(RequestedFrom(engine.TakeHeard()), std::set<CUsbStreamClient*>{asio.Record()});
    EXPECT_EQ(RequestedFrom(asio.TakeHeard()), std::set<CUsbStreamClient*>{asio.Record()});

    // Stopping id 4 reopens the stream in id 2's format and says so with the restart bit.
    ASSERT_EQ(asio.Stop(), STATUS_SUCCESS);
    const std::vector<Heard> changes = ClientChanges(engine.TakeHeard());
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].client, engine.Record());
    EXPECT_EQ(changes[0].low, 10u | kPeriodStreamRestarted);
    EXPECT_EQ(changes[0].high, 3u);
    EXPECT_EQ(stream_->GetActiveClient(), engine.Record());
    EXPECT_EQ(stream_->GetOpenClient(), engine.Record());
    EXPECT_EQ(headset_->SamplingRate(kPlaybackEndpoint), 48000u);
    const size_t from = Speaker().Packets().size();
    RunMs(50);
    for (ULONG f : PacketFrames(from))
        EXPECT_EQ(f, 48u);
    EXPECT_EQ(RequestedFrom(engine.TakeHeard()), std::set<CUsbStreamClient*>{engine.Record()});
    asio.Release();
    asio.Unregister();
    engine.Quit();
}

TEST_F(StreamClientsTest, ALowerIdJoiningLeavesTheActiveClientAndReannouncesIt) {
    PlugDefault();
    CTestDoubleStreamClient asio(kClientIdAsio, PcmFormat(2, 48000, 16), 4, 2);
    CTestDoubleStreamClient engine(kClientIdEngineLink, PcmFormat(2, 44100, 16), 10, 3);
    ASSERT_EQ(asio.Play(stream_), STATUS_SUCCESS);
    ASSERT_EQ(engine.Register(stream_), STATUS_SUCCESS);
    ULONG frame = 1;
    ASSERT_EQ(engine.Prepare(&frame), STATUS_SUCCESS);
    EXPECT_EQ(frame, 0u);  // the stream stays open in the higher client's format
    asio.TakeHeard();
    ASSERT_EQ(engine.Start(frame + 2), STATUS_SUCCESS);
    const std::vector<Heard> changes = ClientChanges(asio.TakeHeard());
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].client, asio.Record());
    EXPECT_EQ(changes[0].low, 4u);  // no restart bit: nothing changed for the stream
    EXPECT_EQ(stream_->GetActiveClient(), asio.Record());
    EXPECT_EQ(headset_->SamplingRate(kPlaybackEndpoint), 48000u);
    engine.Quit();
    EXPECT_EQ(stream_->GetActiveClient(), asio.Record());
    EXPECT_EQ(stream_->GetState(), CUSBStream::kRunning);
    asio.Quit();
    EXPECT_EQ(stream_->GetState(), CUSBStream::kClosed);
}

TEST_F(StreamClientsTest, AHigherClientPlayingTwiceHandsTheStreamBackEachTime) {
    // The engine plays throughout; a pass-through session comes and goes twice. Each time the
    // engine gets the stream back in its own format, and the second session opens afresh even
    // when its record lands where the first one's was.
    PlugDefault();
    CTestDoubleStreamClient engine(kClientIdEngineLink, PcmFormat(2, 48000, 16), 10, 3);
    ASSERT_EQ(engine.Play(stream_), STATUS_SUCCESS);
    for (int session = 0; session < 2; ++session) {
        SCOPED_TRACE(session);
        CTestDoubleStreamClient pass(kClientIdPassThrough, PcmFormat(2, 44100, 16), 10, 3);
        ASSERT_EQ(pass.Play(stream_), STATUS_SUCCESS);
        EXPECT_EQ(stream_->GetActiveClient(), pass.Record());
        EXPECT_EQ(headset_->SamplingRate(kPlaybackEndpoint), 44100u);
        RunMs(30);
        pass.Quit();
        EXPECT_EQ(stream_->GetActiveClient(), engine.Record());
        EXPECT_EQ(stream_->GetOpenClient(), engine.Record());
        EXPECT_EQ(stream_->GetState(), CUSBStream::kRunning);
        EXPECT_EQ(headset_->SamplingRate(kPlaybackEndpoint), 48000u);
    }
    engine.Quit();
}

TEST_F(StreamClientsTest, ReleasingAnUnstartedHigherClientLetsTheActiveOnePlayOn) {
    PlugDefault();
    CTestDoubleStreamClient engine(kClientIdEngineLink, PcmFormat(2, 48000, 16), 10, 3);
    CTestDoubleStreamClient pass(kClientIdPassThrough, PcmFormat(2, 44100, 16), 10, 3);
    ASSERT_EQ(engine.Play(stream_), STATUS_SUCCESS);
    ASSERT_EQ(pass.Register(stream_), STATUS_SUCCESS);
    // Preparing the higher client opens the stream in its format, which stops the engine.
    ASSERT_EQ(pass.Prepare(), STATUS_SUCCESS);
    EXPECT_EQ(stream_->GetState(), CUSBStream::kOpen);
    ASSERT_EQ(pass.Release(), STATUS_SUCCESS);
    EXPECT_EQ(stream_->GetState(), CUSBStream::kRunning);
    EXPECT_EQ(stream_->GetOpenClient(), engine.Record());
    const size_t from = Speaker().Packets().size();
    RunMs(50);
    EXPECT_GE(PacketFrames(from).size(), 40u);
    EXPECT_EQ(pass.Unregister(), STATUS_SUCCESS);
    engine.Quit();
}

TEST_F(StreamClientsTest, OperationsOutOfOrderAreRefusedAndChangeNothing) {
    PlugDefault();
    CTestDoubleStreamClient a(kClientIdEngineLink, PcmFormat(2, 48000, 16), 10, 3);
    CTestDoubleStreamClient twin(kClientIdEngineLink, PcmFormat(2, 44100, 16), 10, 3);
    ASSERT_EQ(a.Register(stream_), STATUS_SUCCESS);
    ASSERT_EQ(twin.Register(stream_), STATUS_SUCCESS);
    // Start before any prepare.
    EXPECT_EQ(a.Start(0), STATUS_INVALID_PARAMETER);
    // Stop or release of a client that is only registered.
    EXPECT_EQ(a.Stop(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(a.Release(), STATUS_INVALID_PARAMETER);
    ULONG frame = 0;
    ASSERT_EQ(a.Prepare(&frame), STATUS_SUCCESS);
    EXPECT_NE(frame, 0u);
    // A second client with the same id cannot be prepared; it stays registered.
    EXPECT_EQ(twin.Prepare(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(twin.Unregister(), STATUS_SUCCESS);
    // A prepared client is not on the registered list.
    EXPECT_EQ(a.Unregister(), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(a.Start(frame + 2), STATUS_SUCCESS);
    EXPECT_EQ(a.Start(frame + 2), STATUS_INVALID_PARAMETER);  // already started
    // A playing client stops before it is released.
    EXPECT_EQ(a.Release(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stream_->GetState(), CUSBStream::kRunning);
    // Releasing the last prepared client closes the stream and frees the interface's bandwidth.
    ASSERT_EQ(a.Stop(), STATUS_SUCCESS);
    ASSERT_EQ(a.Release(), STATUS_SUCCESS);
    EXPECT_EQ(stream_->GetState(), CUSBStream::kClosed);
    EXPECT_FALSE(headset_->ActiveFormat(kPlaybackEndpoint).has_value());
    EXPECT_EQ(a.Unregister(), STATUS_SUCCESS);
    EXPECT_EQ(stream_->UnregisterClient(reinterpret_cast<PVOID>(0x1234)), STATUS_UNSUCCESSFUL);
}

VOID IgnoreNotification(PVOID, PVOID, PVOID) {}

TEST_F(StreamClientsTest, BadRegistrationsAreRefused) {
    PlugDefault();
    struct Case {
        const char* what;
        WAVEFORMATEXTENSIBLE format;
        bool withFormat;
        bool withCallback;
        ULONG period;
        ULONG urbCount;
        NTSTATUS expected;
    } const cases[] = {
        {"no format", PcmFormat(2, 48000, 16), false, true, 10, 3, STATUS_INVALID_PARAMETER},
        {"no callback", PcmFormat(2, 48000, 16), true, false, 10, 3, STATUS_INVALID_PARAMETER},
        {"period 0", PcmFormat(2, 48000, 16), true, true, 0, 3, STATUS_INVALID_PARAMETER},
        {"period too long", PcmFormat(2, 48000, 16), true, true, kStreamMaxPeriod + 1, 3,
         STATUS_INVALID_PARAMETER},
        {"no URBs", PcmFormat(2, 48000, 16), true, true, 10, 0, STATUS_INVALID_PARAMETER},
        {"more URBs than contexts", PcmFormat(2, 48000, 16), true, true, 10, kStreamUrbContexts + 1,
         STATUS_INVALID_PARAMETER},
        {"a rate the device lacks", PcmFormat(2, 96000, 16), true, true, 10, 3, STATUS_NO_MATCH},
        {"a channel count the device lacks", PcmFormat(6, 48000, 16), true, true, 10, 3,
         STATUS_NO_MATCH},
    };
    for (const Case& c : cases) {
        WAVEFORMATEXTENSIBLE format = c.format;
        CUsbStreamClient* record = reinterpret_cast<CUsbStreamClient*>(1);
        EXPECT_EQ(stream_->RegisterClient(
                      kClientIdEngineLink, c.withFormat ? &format : nullptr, c.period, c.urbCount,
                      c.withCallback ? &IgnoreNotification : nullptr, nullptr, &record),
                  c.expected)
            << c.what;
        EXPECT_EQ(record, nullptr) << c.what;
    }
    EXPECT_EQ(stream_->RegisterClient(kClientIdEngineLink, nullptr, 10, 3, &IgnoreNotification,
                                      nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
}

TEST_F(StreamClientsTest, APlainFormatIsStoredAsTheEndpointsOwn) {
    PlugDefault();
    WAVEFORMATEXTENSIBLE plain = PlainPcmFormat(2, 44100, 16);
    ULONG alternate = 0;
    EXPECT_EQ(stream_->FindAlternateSetting(&plain.Format, &alternate), STATUS_SUCCESS);
    EXPECT_EQ(alternate, 1u);
    CUsbStreamClient* record = nullptr;
    ASSERT_EQ(stream_->RegisterClient(kClientIdEngineLink, &plain, 10, 3, &IgnoreNotification,
                                      nullptr, &record),
              STATUS_SUCCESS);
    // The first 16 bytes of the matching entry, with the sample type as the tag.
    EXPECT_EQ(record->Format.Format.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(record->Format.Format.nSamplesPerSec, 44100u);
    EXPECT_EQ(record->Format.Format.nBlockAlign, 4u);
    EXPECT_EQ(record->Format.Format.cbSize, 0u);
    EXPECT_EQ(stream_->UnregisterClient(record->ClientHandle), STATUS_SUCCESS);
    WAVEFORMATEXTENSIBLE other = PlainPcmFormat(2, 44100, 24);
    EXPECT_EQ(stream_->FindAlternateSetting(&other.Format, &alternate), STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace stest
