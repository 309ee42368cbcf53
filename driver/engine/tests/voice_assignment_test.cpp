// Sound sources on an open engine: which bus each source's voice joins, how the limited voices
// are handed out, freed and taken, and how graph rebuilds give them back and take them again.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "driver/engine/graph/mix_bus.h"
#include "driver/engine/tests/sound_source_fixture.h"

namespace {

// The order is shared with the bus array in Producers and with the voices column of the bus table
// below; all three must change together.
enum BusIndex { kMain, k3D, kStereoBus, kBusA, kBusB, kHigh, kBusCount };
using BusCounts = std::array<ULONG, kBusCount>;

class SoundBufferVoices : public SoundSourceFixture {
protected:
    // Producers attached to every rate group of the engine's buses.
    BusCounts Producers() const {
        // Producers are read from the live graph, so a test sees where a voice really joined, not
        // just that one was counted.
        CWdmDriverContext* e = Impl();
        const CMixBus* buses[kBusCount] = {e->GetMainBus(), e->Get3DBus(), e->GetStereoBus(),
                                           e->GetBusA(),    e->GetBusB(),  e->GetHighRateBus()};
        BusCounts counts = {};
        for (int b = 0; b < kBusCount; ++b) {
            // A bus the current graph lacks counts as zero, and so does a rate group the bus has
            // no module for.
            if (buses[b] == nullptr)
                continue;
            for (ULONG rate : CMixBus::kGroupRates) {
                if (const CRateGroupModule* module = buses[b]->GetModule(rate, 0))
                    counts[b] += module->GetProducerCount();
            }
        }
        return counts;
    }

    // The counts are unsigned, so a producer that disappeared wraps (1 - 2 gives 4294967295) and
    // fails the comparison instead of passing unnoticed.
    static BusCounts Delta(const BusCounts& after, const BusCounts& before) {
        BusCounts d = {};
        for (int b = 0; b < kBusCount; ++b)
            d[b] = after[b] - before[b];
        return d;
    }

    // Start runs with the engine locked, and its result is kept in a local so that the lock is
    // released before returning.
    HRESULT Play(TestSource& source) {
        host->LockEngine();
        const HRESULT result = source.buffer->Start();
        host->UnlockEngine();
        return result;
    }

    void Stop(TestSource& source) {
        host->LockEngine();
        source.buffer->Stop();
        host->UnlockEngine();
    }

    // In the tests below, counters 0 and 1 rise with the voices of 2D sources and counter 2 with
    // the single 3D voice.
    ULONG Voices(ULONG which) const { return Impl()->GetVoiceCount(which); }
};

// Each case compares producer counts before and after creating one source, so it does not depend
// on what the graph already holds. A source of the multichannel kind joins two buses at once, for
// example stereo and A. With six channels, the wide sources go to the main bus instead of A or B.
TEST_F(SoundBufferVoices, SendsEachSourceToItsBus) {
    struct Config {
        ULONG rate, code, channelCount, highRate;
    };
    struct Case {
        const char* name;
        Config config;
        ULONG kind;
        WORD channels;
        DWORD rate;
        WORD bits;
        ULONG is3D;
        HRESULT expected;
        BusCounts voices;  // main, 3D, stereo, A, B, high rate
    };
    const Config seven1 = {48000, 7, 8, 0};
    const Config highRate = {96000, 4, 8, 1};
    const Config six = {48000, 6, 6, 0};
    const Case cases[] = {
        {"mono", seven1, 0, 1, 48000, 16, 0, S_OK, {0, 0, 1, 0, 0, 0}},
        {"stereo 44.1 kHz", seven1, 0, 2, 44100, 16, 0, S_OK, {0, 0, 1, 0, 0, 0}},
        {"quad", seven1, 0, 4, 48000, 16, 0, S_OK, {0, 0, 0, 1, 0, 0}},
        {"5.1", seven1, 0, 6, 48000, 24, 0, S_OK, {0, 0, 0, 1, 0, 0}},
        {"7.1", seven1, 0, 8, 48000, 32, 0, S_OK, {0, 0, 0, 0, 1, 0}},
        {"three channels mapped", seven1, 0, 3, 48000, 16, 0, S_OK, {0, 0, 0, 1, 0, 0}},
        {"multichannel 5.1", seven1, 1, 6, 48000, 16, 0, S_OK, {0, 0, 1, 1, 0, 0}},
        {"multichannel 7.1", seven1, 1, 8, 44100, 16, 0, S_OK, {0, 0, 1, 1, 0, 0}},
        {"stereo kind without high-rate bus",
         seven1,
         2,
         2,
         48000,
         16,
         0,
         DSPERR_BADFORMAT,
         {0, 0, 0, 0, 0, 0}},
        {"3D mono on play", seven1, 0, 1, 22050, 16, 1, S_OK, {0, 1, 0, 0, 0, 0}},
        {"stereo 96 kHz", highRate, 0, 2, 96000, 16, 0, S_OK, {0, 0, 0, 0, 0, 1}},
        {"stereo kind 48 kHz", highRate, 2, 2, 48000, 16, 0, S_OK, {0, 0, 0, 0, 0, 1}},
        {"mono 96 kHz", highRate, 0, 1, 96000, 16, 0, S_OK, {0, 0, 1, 0, 0, 0}},
        {"5.1 on six channels", six, 0, 6, 48000, 16, 0, S_OK, {1, 0, 0, 0, 0, 0}},
        {"multichannel 7.1 on six channels", six, 1, 8, 48000, 16, 0, S_OK, {1, 0, 1, 0, 0, 0}},
        {"7.1 on six channels", six, 0, 8, 48000, 16, 0, S_OK, {1, 0, 0, 0, 0, 0}},
    };
    // Rate 0 appears in no case, so it stands for an engine not opened yet: the first case always
    // configures, and there is nothing to close before it.
    Config open = {0, 0, 0, 0};
    for (const Case& c : cases) {
        // The engine is reopened only when the configuration changes. Keeping cases of one
        // configuration together in the table saves rebuilds.
        if (c.config.rate != open.rate || c.config.code != open.code ||
            c.config.channelCount != open.channelCount || c.config.highRate != open.highRate) {
            if (open.rate != 0)
                Close();
            Configure();
            // The channel count and the high-rate path are set between Configure and Open, while
            // no graph is open.
            ASSERT_EQ(engine->SetChannelCount(c.config.channelCount), S_OK);
            engine->EnableHighRatePath(c.config.highRate);
            ASSERT_EQ(Open(c.config.rate, c.config.code), S_OK) << c.name;
            open = c.config;
        }
        const BusCounts before = Producers();
        TestSource source;
        const WAVEFORMATEX format = PcmFormat(c.channels, c.rate, c.bits);
        // Sixteen frames of zero bytes, sized by the format's own frame size.
        Make(source, &format, std::vector<UCHAR>(format.nBlockAlign * 16, 0), c.is3D, c.kind);
        EXPECT_EQ(source.result, c.expected) << c.name;
        // A 3D source takes no voice when it is created, only when it plays. The null check covers
        // a creation that failed.
        if (c.is3D != 0 && source.buffer != nullptr) {
            EXPECT_EQ(Delta(Producers(), before), BusCounts{})
                << c.name << ": 3D voices wait for play";
            EXPECT_EQ(Play(source), S_OK) << c.name;
        }
        EXPECT_EQ(Delta(Producers(), before), c.voices) << c.name;
        // The source must be gone before the counts are compared again, or its voice would still
        // be attached.
        source.Reset();
        EXPECT_EQ(Producers(), before) << c.name << ": the voices go with the source";
        EXPECT_EQ(Voices(0), 0u) << c.name;
    }
    Close();
}

TEST_F(SoundBufferVoices, TwoDimensionalVoicesRunOut) {
    // The last argument is 0 here, so voices are taken at creation and the third source is refused
    // straight away. With 1, as in the next test, they are taken at play.
    Configure(2, 2, 0);
    ASSERT_EQ(Open(48000, 4), S_OK);
    TestSource a, b, c;
    const WAVEFORMATEX format = PcmFormat(2, 48000, 16);
    Make(a, &format, std::vector<UCHAR>(64, 0));
    Make(b, &format, std::vector<UCHAR>(64, 0));
    Make(c, &format, std::vector<UCHAR>(64, 0));
    EXPECT_EQ(a.result, S_OK);
    EXPECT_EQ(b.result, S_OK);
    EXPECT_EQ(c.result, DSPERR_BADFORMAT);  // no free voice, no deferred voices
    EXPECT_EQ(Voices(0), 2u);
    EXPECT_EQ(Voices(1), 2u);
    // The refused source is not registered either, so only a and b are counted.
    EXPECT_EQ(Impl()->GetSourceCount(), 2u);
    a.Reset();
    EXPECT_EQ(Voices(0), 1u);
    // Source b still exists and holds its voice here; closing the engine takes it back.
    Close();
    EXPECT_EQ(Voices(0), 0u);
}

TEST_F(SoundBufferVoices, DeferredVoicesAreTakenFromStoppedSources) {
    Configure(2, 2, 1);
    ASSERT_EQ(Open(48000, 4), S_OK);
    TestSource a, b, c;
    const WAVEFORMATEX format = PcmFormat(1, 44100, 16);
    // All three creations succeed although there are only two voices, because none is taken yet.
    for (TestSource* s : {&a, &b, &c}) {
        Make(*s, &format, std::vector<UCHAR>(64, 0));
        ASSERT_EQ(s->result, S_OK);
        EXPECT_EQ(s->buffer->GetVoice(), nullptr);
    }
    EXPECT_EQ(Play(a), S_OK);
    EXPECT_EQ(Play(b), S_OK);
    EXPECT_EQ(Play(c), E_FAIL);  // both voices play
    // The refused play leaves the source in the state it had before.
    EXPECT_EQ(c.buffer->GetState(), CSoundBuffer::kCreated);
    // A stopped source keeps its voice until another one needs it. Playing c then takes the voice
    // from a, and the total stays at two.
    Stop(a);
    EXPECT_EQ(Play(c), S_OK);
    EXPECT_EQ(a.buffer->GetVoice(), nullptr);
    EXPECT_NE(c.buffer->GetVoice(), nullptr);
    EXPECT_EQ(Voices(1), 2u);
    EXPECT_TRUE(Impl()->GetBusyCount().IsIdle());
    Close();
}

// One 3D voice: a second 3D source that wants to play steals it or is refused, by the
// voice-management mode.
TEST_F(SoundBufferVoices, ThreeDimensionalVoicesAreTakenByTheVoiceManagementMode) {
    struct Case {
        const char* name;
        ULONG mode;
        ULONG firstVolume, secondVolume;
        ULONG firstPriority, secondPriority;
        HRESULT expected;
    };
    // In mode 1 the newcomer must be louder by an eighth of the holder's volume: 10000 / 8 = 1250,
    // so 11250 takes the voice and 11248 does not. In mode 3 the holder gives way when its
    // priority number is the larger one: 5 against 3 loses the voice, 1 against 3 keeps it. Modes
    // 0 and 2 refuse even 65535 against 10, and an unknown mode fails with a different code.
    const Case cases[] = {
        {"mode 1, clearly louder", 1, 10000, 11250, 0, 0, S_OK},
        {"mode 1, not an eighth louder", 1, 10000, 11248, 0, 0, DSPERR_BADFORMAT},
        {"mode 3, first of higher priority", 3, 65535, 65535, 5, 3, S_OK},
        {"mode 3, first of lower priority", 3, 65535, 65535, 1, 3, DSPERR_BADFORMAT},
        {"mode 0", 0, 10, 65535, 0, 0, DSPERR_BADFORMAT},
        {"mode 2", 2, 10, 65535, 0, 0, DSPERR_BADFORMAT},
        {"unknown mode", 7, 10, 65535, 0, 0, E_FAIL},
    };
    for (const Case& c : cases) {
        Configure(65, 1, 0);
        ASSERT_EQ(Open(48000, 4), S_OK);
        Impl()->SetVoiceManagementMode(c.mode);
        TestSource first, second;
        const WAVEFORMATEX format = PcmFormat(1, 22050, 16);
        Make(first, &format, std::vector<UCHAR>(64, 0), 1, CSoundBuffer::kOrdinary, 1);
        Make(second, &format, std::vector<UCHAR>(64, 0), 1, CSoundBuffer::kOrdinary, 1);
        ASSERT_EQ(second.result, S_OK) << c.name;
        // SetParameterPair takes one value for each channel; equal values leave no doubt about
        // which one is compared.
        const ULONG firstPair[2] = {c.firstVolume, c.firstVolume};
        const ULONG secondPair[2] = {c.secondVolume, c.secondVolume};
        first.buffer->SetParameterPair(firstPair);
        second.buffer->SetParameterPair(secondPair);
        first.buffer->SetPriority(c.firstPriority);
        second.buffer->SetPriority(c.secondPriority);
        // The first source has to play before the second, so that it holds the only voice when the
        // second asks.
        ASSERT_EQ(Play(first), S_OK) << c.name;

        EXPECT_EQ(Play(second), c.expected) << c.name;
        // A source that loses its voice is stopped and marked as such, and it can no longer report
        // a position. When the newcomer is refused, the holder keeps playing and the newcomer is
        // marked as waiting.
        if (c.expected == S_OK) {
            EXPECT_EQ(first.buffer->GetState(), CSoundBuffer::kStopped) << c.name;
            EXPECT_EQ(first.buffer->GetVoiceStatus(), CSoundBuffer::kVoiceTaken) << c.name;
            EXPECT_EQ(first.buffer->GetVoice(), nullptr) << c.name;
            ULONG position = 0;
            EXPECT_EQ(first.buffer->GetPosition(&position), E_NOTIMPL) << c.name;
            EXPECT_EQ(second.buffer->GetState(), CSoundBuffer::kPlaying) << c.name;
        } else {
            EXPECT_EQ(first.buffer->GetState(), CSoundBuffer::kPlaying) << c.name;
            EXPECT_EQ(second.buffer->GetVoiceStatus(), CSoundBuffer::kWaitingForVoice) << c.name;
        }
        // The voice either changed hands or stayed where it was, so the count is one in both
        // outcomes.
        EXPECT_EQ(Voices(2), 1u) << c.name;
        Close();
    }
}

TEST_F(SoundBufferVoices, RebuildsGiveVoicesBackAndTakeThemAgain) {
    Configure();
    ASSERT_EQ(Open(48000, 4), S_OK);
    TestSource playing, idle;
    const WAVEFORMATEX format = PcmFormat(2, 44100, 16);
    Make(playing, &format, std::vector<UCHAR>(64, 0));
    Make(idle, &format, std::vector<UCHAR>(64, 0));
    ASSERT_EQ(Play(playing), S_OK);
    EXPECT_EQ(Voices(0), 2u);

    // Changing the speaker configuration rebuilds the graph under both sources, so it is done with
    // the engine locked.
    host->LockEngine();
    EXPECT_EQ(engine->SetSpeakerConfig(7), S_OK);
    host->UnlockEngine();
    EXPECT_EQ(Voices(0), 2u);
    EXPECT_NE(playing.buffer->GetVoice(), nullptr);
    EXPECT_NE(idle.buffer->GetVoice(), nullptr);
    // Play state survives the rebuild: the playing source goes on playing, and the idle one gets
    // its voice back without being started.
    EXPECT_EQ(playing.buffer->GetState(), CSoundBuffer::kPlaying);
    EXPECT_EQ(idle.buffer->GetState(), CSoundBuffer::kCreated);
    // Counted on the new graph, which shows that both voices were really attached again.
    EXPECT_EQ(Producers()[kStereoBus], 2u);
    EXPECT_TRUE(Impl()->GetBusyCount().IsIdle());

    Close();
    EXPECT_EQ(playing.buffer->GetVoice(), nullptr);
    EXPECT_EQ(Voices(0), 0u);
    // Sources outlive the stream manager and go without a graph.
}

// A format change re-assigns the voice and says when no bus takes the source any more: a
// stereo-kind source needs the high-rate bus, which a 48 kHz graph does not have.
TEST_F(SoundBufferVoices, FormatChangeReportsAVoiceThatCannotBeHad) {
    Configure();
    engine->EnableHighRatePath(1);
    ASSERT_EQ(Open(96000, 4), S_OK);
    TestSource source;
    const WAVEFORMATEX format = PcmFormat(2, 48000, 16);
    Make(source, &format, std::vector<UCHAR>(64, 0), 0, CSoundBuffer::kStereo);
    ASSERT_EQ(source.result, S_OK);
    // This interface comes with a reference of its own, which is released near the end of the
    // test.
    IDspBufferSource* formatChange = nullptr;
    ASSERT_EQ(source.created->QueryInterface(IID_IDspBufferSource,
                                             reinterpret_cast<PVOID*>(&formatChange)),
              S_OK);
    const WAVEFORMATEX mono = PcmFormat(1, 48000, 16);
    host->LockEngine();
    // The stereo-kind source also accepts a mono format, as long as the high-rate bus is there.
    EXPECT_EQ(formatChange->SetFormat(&mono), S_OK);
    host->UnlockEngine();
    EXPECT_NE(source.buffer->GetVoice(), nullptr);

    Close();
    // Reopened without Configure and with the same source alive, so only the graph's rate differs
    // from before.
    ASSERT_EQ(Open(48000, 4), S_OK);
    EXPECT_EQ(source.buffer->GetVoice(), nullptr);  // the rebuild found no bus for it
    host->LockEngine();
    EXPECT_EQ(formatChange->SetFormat(&format), DSPERR_BADFORMAT);
    host->UnlockEngine();
    // The new format is stored even though the call failed: the source was mono until then and now
    // has two channels.
    EXPECT_EQ(source.buffer->GetSourceFormat().Format.nChannels, 2u);
    formatChange->Release();
    Close();
}

// Every allocation of a source's creation failing in turn: the creation reports the failure,
// takes no voice and leaves nothing behind, and the engine serves the next source.
TEST_F(SoundBufferVoices, CreationSurvivesEveryFailedAllocation) {
    Configure();
    ASSERT_EQ(Open(48000, 7), S_OK);
    const WAVEFORMATEX formats[] = {PcmFormat(2, 44100, 16), PcmFormat(6, 48000, 24)};
    for (const WAVEFORMATEX& format : formats) {
        for (ULONG kind : {ULONG{CSoundBuffer::kOrdinary}, ULONG{CSoundBuffer::kMultichannel}}) {
            // The multichannel kind is tried with the six-channel format only, which leaves three
            // combinations.
            if (kind == CSoundBuffer::kMultichannel && format.nChannels != 6)
                continue;
            bool created = false;
            // Each round fails a later allocation. The first creation to succeed shows that it
            // needs fewer than nth allocations, so the loop ends there; the limit of 64 only stops
            // a creation that never succeeds.
            for (ULONG nth = 1; !created && nth < 64; ++nth) {
                SCOPED_TRACE(nth);
                const BusCounts before = Producers();
                TestSource source;
                {
                    // The failures end with this scope, so the checks and the cleanup below run
                    // with normal allocation.
                    plat::ScopedPoolFailures failures;
                    Make(source, &format, std::vector<UCHAR>(format.nBlockAlign * 8, 0), 0, kind, 0,
                         nth);
                }
                created = source.result == S_OK;
                if (!created) {
                    // A failed creation must leave no object, no registered source, no voice and
                    // no producer on a bus, whichever allocation it was.
                    EXPECT_EQ(source.created, nullptr);
                    EXPECT_EQ(Impl()->GetSourceCount(), 0u);
                    EXPECT_EQ(Voices(0), 0u);
                    EXPECT_EQ(Producers(), before);
                }
                // Also runs after the successful creation, whose voices must be returned before
                // the next combination starts.
                source.Reset();
                EXPECT_EQ(Voices(0), 0u);
            }
            // False here would mean that none of the 63 attempts got through.
            EXPECT_TRUE(created);
        }
    }
    Close();
}

}  // namespace
