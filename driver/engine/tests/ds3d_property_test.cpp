// 3D sources driven through their property-set interface on an open engine: listener and buffer
// requests, the checks on what applications send, EAX reverb requests, the voice manager and the
// private set, and 3D sources heard at the ring.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "driver/effects/enhance/mic_voice_effect.h"
#include "driver/engine/context/ds3d_listener.h"
#include "driver/engine/context/environment_reverb.h"
#include "driver/engine/context/reverb_parameters.h"
#include "driver/engine/context/voice_room.h"
#include "driver/engine/context/voice_source.h"
#include "driver/engine/tests/sound_source_fixture.h"
#include "platform/ks/ksmedia.h"

namespace {

// Sends property requests to one looping tone and checks the return code, the state read back from
// the engine and, in some tests, the loudness in the captured output. The fixture opens the
// engine, makes the source and queries its property interface; Set and Get then wrap each request
// in the engine lock. A request carries an instance number naming the listener it concerns, and
// this id is used unless a test passes another. A listener must be allocated before its own
// requests succeed, so most tests call Allocate first, then MoveSource, and Play before Listen if
// they measure sound.
constexpr ULONG kListener = 5;

// Holds the source and its property interface for the whole test. Helpers that assert return void
// because a fatal gtest assertion returns from the function it stands in; such a failure ends the
// helper and not the test that called it.
class Ds3dProperties : public SoundSourceFixture {
protected:
    void SetUp() override {
        SoundSourceFixture::SetUp();
        // The channel count, environment and bass settings are made before Open, so the graph is
        // opened with them already in place.
        Configure();
        ASSERT_EQ(engine->SetChannelCount(8), S_OK);
        ASSERT_EQ(engine->EnableEnvironment(0), S_OK);
        ASSERT_EQ(engine->SetBassManagementBypass(1), S_OK);
        ASSERT_EQ(Open(48000, 4), S_OK);
        // A steady mono tone of 441 Hz at 44.1 kHz: whole periods in every block.
        std::vector<UCHAR> pcm;
        // One period takes 100 samples, and 44100 / 100 gives 441 Hz. The peak of 8000 stays well
        // inside 16 bits, and each sample is stored low byte first as PCM expects.
        for (ULONG i = 0; i < 4410; ++i) {
            const auto s = static_cast<SHORT>(8000 * std::sin(2 * M_PI * i / 100.0));
            pcm.push_back(static_cast<UCHAR>(s & 0xFF));
            pcm.push_back(static_cast<UCHAR>((s >> 8) & 0xFF));
        }
        const WAVEFORMATEX format = PcmFormat(1, 44100, 16);
        // The last argument makes this a 3D source; the reverb mode test passes 0 there to get a
        // 2D one.
        Make(source, &format, pcm, 1);
        ASSERT_EQ(source.result, S_OK);
        ASSERT_EQ(source.created->QueryInterface(IID_IDspPropertySet,
                                                 reinterpret_cast<PVOID*>(&properties)),
                  S_OK);
    }
    void TearDown() override {
        // gtest runs TearDown even after a fatal failure in SetUp, so the interface may still be
        // null. It holds its own reference from QueryInterface and is given back before the
        // source, and both go before the engine closes.
        if (properties != nullptr)
            properties->Release();
        source.Reset();
        Close();
        SoundSourceFixture::TearDown();
    }

    // Takes the engine lock itself, so callers must not wrap it in another lock for its sake. The
    // length is passed on as given, which lets tests send short or empty values; the const_cast is
    // there because the interface takes a non-const pointer.
    HRESULT Set(const GUID& set, ULONG id, const void* data, ULONG length,
                ULONG instance = kListener) {
        const PropertyRequest request = {set, id, 0, instance};
        host->LockEngine();
        const HRESULT result =
            properties->Set(&request, nullptr, 0, const_cast<void*>(data), length);
        host->UnlockEngine();
        return result;
    }
    // The type of the argument decides the length sent, so literals are spelled with their type:
    // ULONG{1} sends four bytes and UCHAR{1} one. Requests without data or with another instance
    // use the overload above.
    template <typename T>
    HRESULT Set(const GUID& set, ULONG id, const T& value) {
        return Set(set, id, &value, sizeof(T));
    }
    // Mirrors Set, with the count of bytes written coming back through the last pointer.
    HRESULT Get(const GUID& set, ULONG id, void* data, ULONG length, ULONG* returned,
                ULONG instance = kListener) {
        const PropertyRequest request = {set, id, 0, instance};
        host->LockEngine();
        const HRESULT result = properties->Get(&request, nullptr, 0, data, length, returned);
        host->UnlockEngine();
        return result;
    }
    // Property 8 of the listener set creates the listener with 1 and removes it with 0. The
    // request goes out with the default instance, so it is listener 5 that appears.
    void Allocate(ULONG id = kListener) {
        ASSERT_EQ(Set(DSPROPSETID_DirectSound3DListener, 8, ULONG{1}), S_OK);
        (void)id;
    }
    // The request also names listener 5, so the azimuth and gain that follow are computed against
    // that listener. In these coordinates +x is to the right and +z in front of a default
    // listener.
    void MoveSource(float x, float y, float z) {
        const Ds3dVector position = {x, y, z};
        ASSERT_EQ(Set(DSPROPSETID_DirectSound3DBuffer, 1, position), S_OK);
    }
    void Play() {
        // Start is called on the buffer directly and not through Set, so the lock has to be taken
        // here.
        host->LockEngine();
        ASSERT_EQ(source.buffer->Start(), S_OK);
        host->UnlockEngine();
    }
    // RMS of the left and right ring channels over the frames the next ticks write.
    std::pair<double, double> Listen(ULONG ticks) {
        // The capture buffer keeps growing through the test, so its present size marks where the
        // new frames begin and older sound stays out of the result.
        const size_t from = host->OutputNode()->Captured().size();
        for (ULONG t = 0; t < ticks; ++t)
            Tick();
        const std::vector<UCHAR>& ring = host->OutputNode()->Captured();
        double left = 0, right = 0;
        size_t frames = 0;
        // A frame is four bytes, a 16-bit left sample and then a 16-bit right one. The bound
        // leaves out an incomplete last frame, and the sums are doubles because squares of up to
        // 2^30 would soon overflow an integer.
        for (size_t at = from; at + 4 <= ring.size(); at += 4, ++frames) {
            SHORT l, r;
            std::memcpy(&l, &ring[at], 2);
            std::memcpy(&r, &ring[at + 2], 2);
            left += static_cast<double>(l) * l;
            right += static_cast<double>(r) * r;
        }
        // Ticks that wrote nothing give silence instead of a division by zero.
        if (frames == 0)
            return {0, 0};
        return {std::sqrt(left / frames), std::sqrt(right / frames)};
    }

    TestSource source;
    IDspPropertySet* properties = nullptr;
};

TEST_F(Ds3dProperties, ListenerRequestsNeedTheirListenerAndWholeValues) {
    const Ds3dVector position = {1, 2, 3};
    EXPECT_EQ(Set(DSPROPSETID_DirectSound3DListener, 1, position), E_NOTIMPL) << "never allocated";
    Allocate();
    EXPECT_EQ(Set(DSPROPSETID_DirectSound3DListener, 1, position), S_OK);
    Ds3dVector back = {};
    // Starts at a value no request here returns, so a count that was never written would show.
    ULONG returned = 99;
    ASSERT_EQ(Get(DSPROPSETID_DirectSound3DListener, 1, &back, 12, &returned), S_OK);
    EXPECT_EQ(returned, 12u);
    EXPECT_EQ(back.z, 3.0f);

    // Short buffers and values the computation cannot use are refused, nothing written.
    UCHAR small[8] = {};
    // A vector needs 12 bytes and only 8 are offered. The returned count must drop to 0 as well,
    // so a caller cannot take the old 12 for valid data.
    EXPECT_EQ(Get(DSPROPSETID_DirectSound3DListener, 1, small, sizeof(small), &returned),
              E_INVALIDARG);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(Get(DSPROPSETID_DirectSound3DListener, 0, small, sizeof(small), &returned),
              E_INVALIDARG);
    // Property 3 takes the front and top vectors together, 24 bytes, so 8 are too few.
    EXPECT_EQ(Set(DSPROPSETID_DirectSound3DListener, 3, small, sizeof(small)), E_INVALIDARG);
    // The NaN must be caught before anything is stored; the read below still finds the x of 1 from
    // the earlier Set.
    const Ds3dVector bad = {std::numeric_limits<float>::quiet_NaN(), 0, 0};
    EXPECT_EQ(Set(DSPROPSETID_DirectSound3DListener, 1, bad), E_INVALIDARG);
    ASSERT_EQ(Get(DSPROPSETID_DirectSound3DListener, 1, &back, 12, &returned), S_OK);
    EXPECT_EQ(back.x, 1.0f);

    ULONG code = 0;
    // Reads back the speaker code 4 that SetUp gave to Open.
    ASSERT_EQ(Get(DSPROPSETID_DirectSoundSpeakerConfig, 0, &code, 4, &returned), S_OK);
    EXPECT_EQ(code, 4u);
    EXPECT_EQ(Set(DSPROPSETID_DirectSound3DListener, 8, ULONG{0}), S_OK);
    // Removing a listener that is already gone fails in the same way as using one that was never
    // allocated.
    EXPECT_EQ(Set(DSPROPSETID_DirectSound3DListener, 8, ULONG{0}), E_NOTIMPL);
    GUID unknown = DSPROPSETID_DirectSound3DListener;
    // Flipping one bit of the last byte gives a set that differs as little as possible from a
    // known one, so a partial GUID comparison would be caught.
    unknown.Data4[7] ^= 1;
    EXPECT_EQ(Set(unknown, 0, ULONG{0}), E_NOTIMPL);
}

TEST_F(Ds3dProperties, BatchedListenerChangesReachTheSourcesOnce) {
    Allocate();
    MoveSource(1, 0, 0);
    EXPECT_NEAR(source.buffer->GetAzimuth(), 90, 1e-4);
    // Property 7 set to 1 holds listener changes back, and setting it to 0 applies them.
    ASSERT_EQ(Set(DSPROPSETID_DirectSound3DListener, 7, ULONG{1}), S_OK);
    // The new front points along +x, where the source stands. Its azimuth therefore falls from 90
    // to 0 degrees, but only when the batch ends.
    const Ds3dVector orientation[2] = {{1, 0, 0}, {0, 1, 0}};
    ASSERT_EQ(Set(DSPROPSETID_DirectSound3DListener, 3, orientation, sizeof(orientation)), S_OK);
    EXPECT_NEAR(source.buffer->GetAzimuth(), 90, 1e-4) << "deferred";
    ASSERT_EQ(Set(DSPROPSETID_DirectSound3DListener, 7, ULONG{0}), S_OK);
    EXPECT_NEAR(source.buffer->GetAzimuth(), 0, 1e-4);

    // The rolloff scale of the engine reaches every listener and its sources.
    MoveSource(10, 0, 0);
    // The gain is taken at distance 10 because the rolloff only shows beyond the minimum distance
    // of 1.
    const ULONG before = source.buffer->GetGain16();
    IGxControl* gx = nullptr;
    ASSERT_EQ(engine->QueryInterface(IID_IGxControl, reinterpret_cast<PVOID*>(&gx)), S_OK);
    ASSERT_EQ(gx->SetRolloffScale(2.0f), S_OK);
    gx->Release();
    EXPECT_LT(source.buffer->GetGain16(), before);
}

TEST_F(Ds3dProperties, BufferRequestsAreCheckedBeforeTheyMoveTheSource) {
    Allocate();
    MoveSource(0, 0, 10);
    EXPECT_NEAR(source.buffer->GetGain16(), 6554, 1);  // -20 dB at ten times the minimum
    // One step below -10000, the lowest volume DirectSound knows.
    EXPECT_EQ(Set(DSPROPSETID_DirectSound3DBuffer, 5, LONG{-10001}), E_INVALIDARG);
    const Ds3dVector bad = {0, std::numeric_limits<float>::infinity(), 0};
    EXPECT_EQ(Set(DSPROPSETID_DirectSound3DBuffer, 1, bad), E_INVALIDARG);
    // One byte is refused where the property expects a wider value, even though the number itself
    // would fit.
    EXPECT_EQ(Set(DSPROPSETID_DirectSound3DBuffer, 6, UCHAR{1}), E_INVALIDARG);
    EXPECT_EQ(Set(DSPROPSETID_DirectSound3DBuffer, 9, ULONG{0}), E_NOTIMPL);
    // The whole record is read after the refusals: z is still 10, so the vector with the infinite
    // y left no trace, and the minimum distance is still its default.
    Ds3dBufferRecord record = {};
    ULONG returned = 0;
    ASSERT_EQ(Get(DSPROPSETID_DirectSound3DBuffer, 0, &record, sizeof(record), &returned), S_OK);
    EXPECT_EQ(record.position.z, 10.0f);
    EXPECT_EQ(record.minDistance, 1.0f);

    // A receding source plays lower by the Doppler factor.
    const Ds3dVector away = {0, 0, 34.2f};
    ASSERT_EQ(Set(DSPROPSETID_DirectSound3DBuffer, 2, away), S_OK);
    // The factor is fixed point with 65536 as 1.0. Moving away at 34.2 lowers it to 0.9, and 65536
    // * 0.9 = 58982.4 is cut to 58982.
    EXPECT_EQ(source.buffer->GetDopplerFactor(), 58982);
    Play();
    EXPECT_EQ(source.buffer->GetPitch(), 58982u);
}

TEST_F(Ds3dProperties, SourcesAroundTheListenerArePannedAndAttenuatedAtTheRing) {
    Allocate();
    MoveSource(-1, 0, 0);
    Play();
    // The result is dropped on purpose: these ticks let the start, and later each move, pass
    // before the level is measured.
    Listen(10);
    const auto left = Listen(20);
    MoveSource(1, 0, 0);
    Listen(5);
    const auto right = Listen(20);
    MoveSource(0, 0, 1);
    Listen(5);
    const auto near = Listen(20);
    MoveSource(0, 0, 10);
    Listen(5);
    const auto far = Listen(20);
    // A factor of 4 is about 12 dB between the sides, so the test asks for clear panning without
    // fixing the exact pan law.
    EXPECT_GT(left.first, 4 * left.second);
    EXPECT_GT(right.second, 4 * right.first);
    EXPECT_GT(near.first, 100.0);
    EXPECT_NEAR(near.first, near.second, 0.05 * near.first);
    // Ten times the minimum distance gives a tenth of the amplitude. Comparing two measurements
    // keeps the tone's own level and the output gain out of the check.
    EXPECT_NEAR(far.first / near.first, 0.1, 0.02);
}

TEST_F(Ds3dProperties, EaxRequestsSwitchTheReverbAndKeepPlaybackGoing) {
    Allocate();
    MoveSource(0, 0, 2);
    Play();
    Listen(10);
    ULONG support = 9;
    properties->QuerySupport(DSPROPSETID_EAX20_BufferProperties, 2, &support);
    // The support value is a bit mask, 1 for Get and 2 for Set, so 3 means both. An id with the
    // deferred flag is not reported as supported, although Set accepts it further down.
    EXPECT_EQ(support, 3u);
    properties->QuerySupport(DSPROPSETID_EAX20_BufferProperties, 2 | kEax2Deferred, &support);
    EXPECT_EQ(support, 0u);

    ULONG returned = 7;
    UCHAR none[4];
    // A Get with no room for data still succeeds, and it is enough to put the engine into the EAX
    // 2.0 mode.
    ASSERT_EQ(Get(DSPROPSETID_EAX20_ListenerProperties, 0, none, 0, &returned), S_OK);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(Impl()->GetReverbMode(), CReverbControl::kModeEax2);
    ASSERT_NE(Impl()->GetReverbBus(), nullptr);
    const auto playing = Listen(20);
    EXPECT_GT(playing.first, 100.0) << "the rebuilt graph still plays the source";
    CReverbParameters* params = source.buffer->GetReverbParameters();
    ASSERT_NE(params, nullptr);
    ASSERT_NE(source.buffer->GetVoiceSource(), nullptr);

    // Out of range: accepted and not stored. In range: committed at once, deferred on request.
    EXPECT_EQ(Set(DSPROPSETID_EAX20_BufferProperties, 2, LONG{2000}), S_OK);
    EXPECT_EQ(params->GetRecord().Direct, 0);
    // The deferred value stays out of the record until property 0, sent without data, commits it.
    EXPECT_EQ(Set(DSPROPSETID_EAX20_BufferProperties, 4 | kEax2Deferred, LONG{-1200}), S_OK);
    EXPECT_EQ(params->GetRecord().Room, 0);
    EXPECT_EQ(Set(DSPROPSETID_EAX20_BufferProperties, 0, nullptr, 0), S_OK);
    EXPECT_EQ(params->GetRecord().Room, -1200);
    EXPECT_EQ(params->GetSendLevel(), -1200);
    // Levels are in hundredths of a decibel: -1200 is -12 dB, and 10^(-12/20) = 10^-0.6, about
    // 0.251.
    EXPECT_NEAR(source.buffer->GetVoiceSource()->GetLevel(), std::pow(10.0, -0.6), 1e-5);
    EXPECT_EQ(Set(DSPROPSETID_EAX20_BufferProperties, 2, LONG{-2000}), S_OK);
    // The source stands at distance 2, which halves the gain, and -2000 is -20 dB, a factor of
    // 0.1. Together that is 65535 * 0.05, about 3277.
    EXPECT_NEAR(source.buffer->GetGain16(), 65535 * 0.5 * 0.1, 2) << "direct level on the dry gain";
    EXPECT_EQ(Set(DSPROPSETID_EAX20_BufferProperties, 2, UCHAR{0}), E_INVALIDARG);

    // Listener properties reach the environment reverb; an absurd preset takes the last one.
    EXPECT_EQ(Set(DSPROPSETID_EAX20_ListenerProperties, 11, ULONG{1000}), S_OK);
    // The stored preset is 25 and not the 1000 that was sent, so the value is limited rather than
    // refused, unlike the NaN below.
    EXPECT_EQ(Impl()->GetEnvironmentReverb(0)->GetEax2Record().Environment, 25u);
    EXPECT_EQ(Set(DSPROPSETID_EAX20_ListenerProperties, 5, std::numeric_limits<float>::quiet_NaN()),
              E_INVALIDARG);
    Eax2ListenerRecord listener = {};
    ASSERT_EQ(Get(DSPROPSETID_EAX20_ListenerProperties, 1, &listener, sizeof(listener), &returned),
              S_OK);
    EXPECT_EQ(returned, sizeof(listener));

    // EAX 1.0 switches the mode again; the sources get parameters of its kind.
    EXPECT_EQ(Set(DSPROPSETID_EAX10_BufferProperties, 0, 0.5f), S_OK);
    EXPECT_EQ(Impl()->GetReverbMode(), CReverbControl::kModeEax1);
    // The parameters are fetched again because the mode switch may have replaced the object that
    // params points to.
    ASSERT_NE(source.buffer->GetReverbParameters(), nullptr);
    EXPECT_EQ(source.buffer->GetReverbParameters()->GetMix(), 0.5f);
    EXPECT_GT(Listen(20).first, 100.0);
}

// A reverb mode switch gives every source the new mode's reverb parameters at once, a stopped
// one too (not only when it next takes a voice): a 3D source by the mode, a 2D source only for
// the global mode 4; with the global reverb locked in, the sources keep what they have.
TEST_F(Ds3dProperties, AReverbModeSwitchGivesEverySourceItsParametersAtOnce) {
    std::vector<UCHAR> pcm(4410 * 2, 0);
    const WAVEFORMATEX format = PcmFormat(1, 44100, 16);
    TestSource plain;
    Make(plain, &format, pcm, 0);
    ASSERT_EQ(plain.result, S_OK);
    auto modeOf = [](const TestSource& s) {
        const CReverbParameters* p = s.buffer->GetReverbParameters();
        return p != nullptr ? p->GetMode() : 0u;
    };
    struct Step {
        ULONG mode;
        ULONG threeD, twoD;  // the parameters' modes afterwards (0: none)
    };
    // The steps build on each other. Mode 8 replaces the 3D source's mode 1 parameters, and modes
    // 2, 4 and 1 then leave the mode 8 ones in place. The 2D source has none until mode 4 gives it
    // mode 2 parameters, which it keeps through the last step.
    const Step steps[] = {{1, 1, 0}, {8, 8, 0}, {2, 8, 0}, {4, 8, 2}, {1, 8, 2}};
    host->LockEngine();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.mode);
        ASSERT_EQ(Impl()->SetReverbMode(step.mode), S_OK);
        EXPECT_EQ(modeOf(source), step.threeD);
        EXPECT_EQ(modeOf(plain), step.twoD);
    }
    // Mode 1 keeps any parameters; 8 needs EAX 2.0 ones. Locked, the switch leaves them alone.
    source.buffer->DropReverbParameters();
    ReverbEnvironment hall = kDefaultReverbEnvironment;
    // The second argument locks the global reverb in, and 0 releases it. The parameters were
    // dropped just before, so the source staying at 0 shows that the locked switch created
    // nothing, though it returned S_OK.
    Impl()->SetGlobalEnvironment(hall, 1);
    ASSERT_EQ(Impl()->SetReverbMode(8), S_OK);
    EXPECT_EQ(modeOf(source), 0u);
    Impl()->SetGlobalEnvironment(hall, 0);
    ASSERT_EQ(Impl()->SetReverbMode(8), S_OK);
    EXPECT_EQ(modeOf(source), 8u);
    host->UnlockEngine();
    plain.Reset();
}

TEST_F(Ds3dProperties, EaxListenerSetsAlsoReachTheMicrophoneVoiceEffect) {
    IUnknown* made = nullptr;
    ASSERT_EQ(engine->CreateMicVoiceEffect(&made), S_OK);
    // The pointer arrives as IUnknown, so the cast goes through the interface it was handed out
    // from before reaching the class. Only made is released at the end; the room and its reverb
    // are borrowed and must not be used after that.
    auto* effect = static_cast<CMicVoiceEffect*>(static_cast<IMicVoiceEffect*>(made));
    const auto* room = static_cast<const CVoiceRoom*>(effect->GetRoom());
    ASSERT_NE(room, nullptr);
    const CEnvironmentReverb& reverb = *room->GetReverb();

    // In the reverb mode a Set reaches the effect's record and its room, committed with the
    // engine's own unless deferred.
    ASSERT_EQ(effect->SetEffectMode(CMicVoiceEffect::kReverbMode, 0, 0), S_OK);
    ASSERT_EQ(effect->SetEnable(1), S_OK);
    EXPECT_EQ(Set(DSPROPSETID_EAX20_ListenerProperties, 2, LONG{-1500}), S_OK);
    EXPECT_EQ(effect->GetListenerRecord().Room, -1500);
    EXPECT_EQ(reverb.GetEax2Record().Room, -1500);
    EXPECT_EQ(reverb.GetEax2Pending() | reverb.GetEax2Committed(), 0u) << "committed at once";
    EXPECT_EQ(reverb.GetParams().Room, -1500);

    // A deferred value is in the effect's record at once but only marked as pending in the room's
    // reverb. The parameters in use change with the commit, which also clears the pending and
    // committed flags.
    EXPECT_EQ(Set(DSPROPSETID_EAX20_ListenerProperties, 5 | kEax2Deferred, 3.5f), S_OK);
    EXPECT_EQ(effect->GetListenerRecord().DecayTime, 3.5f);
    EXPECT_EQ(reverb.GetEax2Pending(), ULONG{kEax2DecayTime});
    EXPECT_NE(reverb.GetParams().DecayTime, 3.5f);
    EXPECT_EQ(Set(DSPROPSETID_EAX20_ListenerProperties, 0, nullptr, 0), S_OK);
    EXPECT_EQ(reverb.GetEax2Pending() | reverb.GetEax2Committed(), 0u);
    EXPECT_EQ(reverb.GetParams().DecayTime, 3.5f);

    // The whole record; a refused value reaches neither.
    Eax2ListenerRecord record = kEax2ListenerDefaults;
    record.Environment = 5;
    record.Reverb = 300;
    EXPECT_EQ(Set(DSPROPSETID_EAX20_ListenerProperties, 1, record), S_OK);
    EXPECT_EQ(effect->GetListenerRecord().Reverb, 300);
    EXPECT_EQ(reverb.GetParams().Reverb, 300);
    EXPECT_EQ(Set(DSPROPSETID_EAX20_ListenerProperties, 5, std::numeric_limits<float>::infinity()),
              E_INVALIDARG);
    // The infinity was refused before it was passed on, so the effect still holds the decay time
    // from the whole record.
    EXPECT_EQ(effect->GetListenerRecord().DecayTime, record.DecayTime);

    // In another mode the effect only keeps the value; its room stays as it was.
    ASSERT_EQ(effect->SetEffectMode(CMicVoiceEffect::kMagicVoiceMode, 0, 0), S_OK);
    // Copied by value, since a reference would follow the room and the comparison below would then
    // always match.
    const ReverbEnvironment before = room->GetEnvironment();
    EXPECT_EQ(Set(DSPROPSETID_EAX20_ListenerProperties, 2, LONG{-700}), S_OK);
    EXPECT_EQ(effect->GetListenerRecord().Room, -700);
    EXPECT_EQ(reverb.GetEax2Record().Room, record.Room);
    EXPECT_EQ(std::memcmp(&before, &room->GetEnvironment(), sizeof(before)), 0);
    EXPECT_EQ(Impl()->GetEnvironmentReverb(0)->GetEax2Record().Room, -700) << "the engine's own";
    made->Release();
}

TEST_F(Ds3dProperties, TheEngineHasItsDefaultListenerAndAStartedWord) {
    // A source that names listener 0 follows the engine's own listener without an allocation.
    CDs3dListener* own = Impl()->FindListener(CWdmDriverContext::kDefaultListenerId);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->GetCurrent().front, (Ds3dVector{0, 0, 1}));
    EXPECT_EQ(own->CurrentOptions().rolloffScale, 1.0f);
    EXPECT_EQ(own->CurrentOptions().focusOn, 0u);
    const Ds3dVector position = {1, 0, 1};
    ASSERT_EQ(Set(DSPROPSETID_DirectSound3DBuffer, 1, &position, sizeof(position), 0), S_OK);
    // The source is at x = 1, z = 1 from a listener facing +z, so it is 45 degrees to the right.
    EXPECT_NEAR(source.buffer->GetAzimuth(), 45, 1e-4);

    // The private word reads 1.0 once the stream manager has started, again after a reopen.
    ULONG word = 0;
    ULONG returned = 0;
    ASSERT_EQ(Get(KSPROPSETID_StreamSet, 1, &word, 4, &returned), S_OK);
    // 0x3F800000 is the bit pattern of the float 1.0.
    EXPECT_EQ(word, 0x3F800000u);
    // Writing 7 tells the two cases apart: the word survives Close unchanged, and only the next
    // Open puts 1.0 back.
    EXPECT_EQ(Set(KSPROPSETID_StreamSet, 1, ULONG{7}), S_OK);
    Close();
    ASSERT_EQ(Get(KSPROPSETID_StreamSet, 1, &word, 4, &returned), S_OK);
    EXPECT_EQ(word, 7u);
    ASSERT_EQ(Open(48000, 4), S_OK);
    ASSERT_EQ(Get(KSPROPSETID_StreamSet, 1, &word, 4, &returned), S_OK);
    EXPECT_EQ(word, 0x3F800000u);
}

TEST_F(Ds3dProperties, EaxIsNotOfferedBeforeTheGraphExists) {
    Close();
    ULONG support = 9;
    properties->QuerySupport(DSPROPSETID_EAX10_ListenerProperties, 1, &support);
    EXPECT_EQ(support, 0u);
    EXPECT_EQ(Set(DSPROPSETID_EAX10_ListenerProperties, 2, 0.5f), E_NOTIMPL);
    // Opened again so that TearDown closes an open engine, as it does after the other tests.
    ASSERT_EQ(Open(48000, 4), S_OK);
}

TEST_F(Ds3dProperties, VoiceManagerAndPrivateSetKeepTheirSizes) {
    EXPECT_EQ(Set(KSPROPSETID_VoiceManager, 0, UCHAR{2}), S_OK);
    EXPECT_EQ(Impl()->GetVoiceManagementMode(), 2u);
    // The mode is exactly one byte: four, two and zero bytes are all refused, and the 2 set above
    // is still there when read back.
    EXPECT_EQ(Set(KSPROPSETID_VoiceManager, 0, ULONG{4}), E_INVALIDARG);
    EXPECT_EQ(Set(KSPROPSETID_VoiceManager, 0, nullptr, 0), E_INVALIDARG);
    EXPECT_EQ(Set(KSPROPSETID_VoiceManager, 0, USHORT{1}), E_INVALIDARG);
    UCHAR byte = 0;
    ULONG returned = 0;
    ASSERT_EQ(Get(KSPROPSETID_VoiceManager, 0, &byte, 1, &returned), S_OK);
    EXPECT_EQ(returned, 1u);
    EXPECT_EQ(byte, 2);
    // Property 1 does take a full ULONG, and it lands on the source itself as its priority.
    EXPECT_EQ(Set(KSPROPSETID_VoiceManager, 1, ULONG{7}), S_OK);
    EXPECT_EQ(source.buffer->GetPriority(), 7u);
    EXPECT_EQ(Set(KSPROPSETID_VoiceManager, 2, ULONG{0}), E_NOTIMPL);

    UCHAR version[84] = {};
    // One byte short of the 84 needed is already refused; no part of the data is handed out as a
    // shortened answer.
    EXPECT_EQ(Get(KSPROPSETID_StreamSet, 0, version, 83, &returned), E_INVALIDARG);
    EXPECT_EQ(Get(KSPROPSETID_StreamSet, 0, version, 84, &returned), S_OK);
    EXPECT_EQ(Set(KSPROPSETID_StreamSet, 1, ULONG{0x3F800000}), S_OK);
    ULONG word = 0;
    ASSERT_EQ(Get(KSPROPSETID_StreamSet, 1, &word, 4, &returned), S_OK);
    EXPECT_EQ(word, 0x3F800000u);
    EXPECT_EQ(Get(KSPROPSETID_StreamSet, 2, &word, 4, &returned), E_NOTIMPL);
    ASSERT_EQ(Get(KSPROPSETID_StreamSet, 9, &word, 4, &returned), S_OK);
    EXPECT_EQ(word, 4u);

    // Support uses the same mask, 1 for Get and 2 for Set. Allocation, for instance, can only be
    // set and gives 2, while an unknown id gives 0.
    const struct {
        const GUID* set;
        ULONG id;
        ULONG support;
    } cases[] = {
        {&DSPROPSETID_DirectSound3DListener, 7, 3},
        {&DSPROPSETID_DirectSound3DListener, 8, 2},
        {&DSPROPSETID_DirectSound3DBuffer, 8, 3},
        {&DSPROPSETID_DirectSound3DBuffer, 9, 0},
        {&KSPROPSETID_VoiceManager, 2, 1},
        {&KSPROPSETID_StreamSet, 2, 2},
        {&KSPROPSETID_StreamSet, 3, 1},
        {&KSPROPSETID_StreamSet, 5, 3},
        {&DSPROPSETID_EAX20_ListenerProperties, 16, 0},
    };
    for (const auto& c : cases) {
        // The query returns S_OK for unknown ids too, so the mask carries the answer and starts at
        // 9, which no case expects.
        ULONG support = 9;
        EXPECT_EQ(properties->QuerySupport(*c.set, c.id, &support), S_OK);
        EXPECT_EQ(support, c.support) << c.id;
    }
}

TEST_F(Ds3dProperties, RemovingTheListenerLeavesItsSourcesSafe) {
    Allocate();
    MoveSource(1, 0, 1);
    Play();
    ASSERT_EQ(Set(DSPROPSETID_DirectSound3DListener, 8, ULONG{0}), S_OK);
    // The source stays bound to an id that is gone: its requests store and change nothing else.
    MoveSource(-1, 0, 1);
    // The new position would be at -45 degrees, but with no listener to compute against the old 45
    // remains.
    EXPECT_NEAR(source.buffer->GetAzimuth(), 45, 1e-4);
    // Rendering goes on while the playing source has no listener.
    Listen(5);
    // The same id comes into being again. The source's next request finds it, and the azimuth is
    // computed once more, now -45.
    Allocate();
    MoveSource(-1, 0, 1);
    EXPECT_NEAR(source.buffer->GetAzimuth(), -45, 1e-4);
}

}  // namespace
