// A sound source's own behaviour: its interfaces, the play state machine, volumes, position and
// format changes, driven through a voice double; and the creation checks of the factories.
#include <gtest/gtest.h>

#include <vector>

#include "driver/engine/tests/slot_order.h"
#include "driver/engine/tests/sound_source_fixture.h"

namespace {

// {F6F2E8E0-D842-11D0-8F75-00C04FC28ACA}: answered by 3D sources only, with the property sets.
constexpr GUID kPropertySetId = {
    0xF6F2E8E0, 0xD842, 0x11D0, {0x8F, 0x75, 0x00, 0xC0, 0x4F, 0xC2, 0x8A, 0xCA}};

// Fixture that puts one source on a voice double. Tests act on the source and then check two
// sides: the state the source reports, and the calls and values the double recorded.
class SoundBufferState : public SoundSourceFixture {
protected:
    void SetUp() override {
        SoundSourceFixture::SetUp();
        Configure(65, 65, 1);
        voice = new CTestVoice;
        // The test's own reference keeps the double alive after the source has let go of it, so
        // its counters can still be read and its reference count compared.
        voice->NonDelegatingAddRef();
    }
    void TearDown() override {
        // The source goes first, while the voice it may still hold is alive. The test's reference
        // follows, and the engine side is torn down last.
        source.Reset();
        voice->NonDelegatingRelease();
        SoundSourceFixture::TearDown();
    }

    // A source of the format with the voice double as its voice.
    void MakeOnVoice(const WAVEFORMATEX& format) {
        Make(source, &format, std::vector<UCHAR>(format.nBlockAlign * 64, 0));
        ASSERT_EQ(source.result, S_OK);
        ASSERT_EQ(source.buffer->GetDataSource()->SetSink(static_cast<IDspVolumeControl*>(voice)),
                  0);
    }

    // State is what the application asked for, and Status is where the source stands with its
    // voice. The play test checks them separately because both must move together.
    ULONG State() const { return source.buffer->GetState(); }
    ULONG Status() const { return source.buffer->GetVoiceStatus(); }
    bool Idle() { return Impl()->GetBusyCount().IsIdle() != 0; }

    TestSource source;
    CTestVoice* voice = nullptr;
};

TEST_F(SoundBufferState, AnswersItsInterfacesInTableOrder) {
    MakeOnVoice(PcmFormat(2, 48000, 16));
    IUnknown* unknown = nullptr;
    IDspNodeControl* control = nullptr;
    IDspSoundBuffer* main = nullptr;
    IDspBufferSource* formatChange = nullptr;
    ASSERT_EQ(source.created->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&unknown)),
              S_OK);
    ASSERT_EQ(
        source.created->QueryInterface(IID_IDspNodeControl, reinterpret_cast<PVOID*>(&control)),
        S_OK);
    ASSERT_EQ(source.created->QueryInterface(IID_IDspSoundBuffer, reinterpret_cast<PVOID*>(&main)),
              S_OK);
    ASSERT_EQ(source.created->QueryInterface(IID_IDspBufferSource,
                                             reinterpret_cast<PVOID*>(&formatChange)),
              S_OK);
    // Compared as raw addresses, so that no pointer conversion can hide a difference. The three
    // interfaces must be one and the same pointer.
    EXPECT_EQ(static_cast<void*>(control), static_cast<void*>(main));
    EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(main));
    // Starts as a non-null value, so the check below proves that a refused query clears the
    // pointer.
    PVOID propertySet = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(source.created->QueryInterface(kPropertySetId, &propertySet), E_NOINTERFACE);
    EXPECT_EQ(propertySet, nullptr);
    // A successful QueryInterface adds a reference, so the four pointers need one Release apiece
    // before the source can go away.
    for (IUnknown* p : {unknown, static_cast<IUnknown*>(control), static_cast<IUnknown*>(main),
                        static_cast<IUnknown*>(formatChange)}) {
        p->Release();
    }

    // Slots 0 to 2 belong to IUnknown, so an interface's own methods begin at 3. Callers reach
    // methods by slot, which means that inserting or moving a declaration breaks them even though
    // the names still match.
    EXPECT_EQ(SlotOf(&IDspSoundBuffer::Start), 3);
    EXPECT_EQ(SlotOf(&IDspSoundBuffer::IsSpaceAvailable), 12);
    EXPECT_EQ(SlotOf(&IDspSoundBuffer::SetChannelVolume), 13);
    EXPECT_EQ(SlotOf(&IDspSoundBuffer::AcquireVoice), 14);
    EXPECT_EQ(SlotOf(&IDspSoundBuffer::ReadMono8), 15);
    EXPECT_EQ(SlotOf(&IDspSoundBuffer::ReadMapped16), 24);
    EXPECT_EQ(SlotOf(&IDspSoundBuffer::DeinterleaveStereo16), 26);
    EXPECT_EQ(SlotOf(&IDspSoundBuffer::RenderSend), 28);
    EXPECT_EQ(SlotOf(&IDspBufferSource::SetFormat), 3);
    EXPECT_EQ(SlotOf(&IDspBufferDataSource::ReadData), 3);
    EXPECT_EQ(SlotOf(&IDspBufferDataSource::SetSink), 4);
    EXPECT_EQ(SlotOf(&IDspBufferDataSource::ReadStereo), 8);
}

TEST_F(SoundBufferState, PlaysAndStopsUnderTheBusyCount) {
    MakeOnVoice(PcmFormat(2, 48000, 16));
    struct Step {
        const char* what;
        bool play;
        ULONG state, status, starts, stops;
    };
    // Starts and stops are running totals. A stop on a source that has not played yet still
    // reaches the voice once, while repeating a play or a stop leaves the totals as they were.
    const Step steps[] = {
        {"stop a created source", false, CSoundBuffer::kStopped, CSoundBuffer::kIdle, 0, 1},
        {"play", true, CSoundBuffer::kPlaying, CSoundBuffer::kOnVoice, 1, 1},
        {"play again", true, CSoundBuffer::kPlaying, CSoundBuffer::kOnVoice, 1, 1},
        {"stop", false, CSoundBuffer::kStopped, CSoundBuffer::kIdle, 1, 2},
        {"stop again", false, CSoundBuffer::kStopped, CSoundBuffer::kIdle, 1, 2},
        {"play after stop", true, CSoundBuffer::kPlaying, CSoundBuffer::kOnVoice, 2, 2},
    };
    EXPECT_EQ(State(), CSoundBuffer::kCreated);
    EXPECT_EQ(Status(), CSoundBuffer::kIdle);
    for (const Step& s : steps) {
        EXPECT_EQ(s.play ? source.buffer->Start() : source.buffer->Stop(), 0) << s.what;
        EXPECT_EQ(State(), s.state) << s.what;
        EXPECT_EQ(Status(), s.status) << s.what;
        EXPECT_EQ(voice->starts, s.starts) << s.what;
        EXPECT_EQ(voice->stops, s.stops) << s.what;
        // The busy count must be back to idle after a repeated call too, which would catch a path
        // that returns early without giving it back.
        EXPECT_TRUE(Idle()) << s.what;
    }
}

TEST_F(SoundBufferState, StoresVolumesAndForwardsThemToTheVoice) {
    MakeOnVoice(PcmFormat(2, 48000, 16));
    // A volume of zero set this way is stored and forwarded as 1. Channel -1 means all channels,
    // and it reaches the voice as a single call.
    EXPECT_EQ(source.buffer->SetChannelVolume(-1, 0), 0);
    EXPECT_EQ(source.buffer->GetChannelVolume(0), 1u);
    EXPECT_EQ(source.buffer->GetChannelVolume(1), 1u);
    EXPECT_EQ(source.buffer->GetChannelVolume(2), 65535u);  // not a channel of this source
    EXPECT_EQ(voice->volumes.back(), std::make_pair(LONG{-1}, ULONG{1}));

    // The pair takes another route: here a zero stays zero, both in the source and on the voice.
    const ULONG pair[2] = {0, 500};
    EXPECT_EQ(source.buffer->SetParameterPair(pair), 0);
    EXPECT_EQ(source.buffer->GetChannelVolume(0), 0u);
    EXPECT_EQ(source.buffer->GetChannelVolume(1), 500u);
    EXPECT_EQ(voice->pairs.back(), std::make_pair(ULONG{0}, ULONG{500}));

    // An index past the eight channels is refused and changes nothing.
    const size_t forwarded = voice->volumes.size();
    EXPECT_EQ(source.buffer->SetChannelVolume(8, 100), E_INVALIDARG);
    EXPECT_EQ(voice->volumes.size(), forwarded);

    // Audibility: mean of the first two volumes times the 3D gain, plus one.
    source.buffer->SetChannelVolume(0, 1000);
    source.buffer->SetChannelVolume(1, 3001);
    source.buffer->SetGain16(2);
    // The mean is cut to a whole number before the gain is applied: (1000 + 3001) / 2 gives 2000,
    // times 2 plus 1 is 4001. Multiplying first would give 4002.
    EXPECT_EQ(source.buffer->Audibility(), 2000u * 2 + 1);
}

// The voice's volumes belong to its work channels: each source channel's volume reaches the
// engine channels the conversion puts that channel on.
TEST_F(SoundBufferState, ChannelVolumesFollowTheChannelsToTheirEngineChannels) {
    struct Case {
        const char* name;
        WORD channels;
        DWORD mask;  // 0: a plain format
        LONG channel;
        std::vector<LONG> reaching;
    };
    // A back centre reaches two engine channels, 6 and 7 for seven channels but 2 and 3 for the
    // three-channel mask. Setting all channels is passed on as -1 and not expanded. A channel the
    // source lacks is accepted with 0, yet nothing reaches the voice.
    const Case cases[] = {
        {"stereo left", 2, 0, 0, {0}},
        {"5.1 centre", 6, 0, 2, {4}},
        {"5.1 surround left", 6, 0, 4, {2}},
        {"7.1 back right", 8, 0, 5, {7}},
        {"7.1 side left", 8, 0, 6, {2}},
        {"seven channels, side right", 7, 0, 5, {3}},
        {"seven channels, back centre", 7, 0, 6, {6, 7}},
        {"three channels, centre", 3, 0, 2, {4}},
        {"back centre of a mask", 3, 0x103, 2, {2, 3}},
        {"all channels", 6, 0, -1, {-1}},
        {"past the source's channels", 2, 0, 5, {}},
    };
    for (const Case& c : cases) {
        const WAVEFORMATEXTENSIBLE extensible = ExtensibleFormat(c.channels, 48000, 16, c.mask);
        const WAVEFORMATEX plain = PcmFormat(c.channels, 48000, 16);
        // Both branches are objects of the same type, so the expression refers to the original and
        // makes no copy. This matters for the extensible format, whose mask lies after the Format
        // member and would be lost with a copy.
        MakeOnVoice(c.mask != 0 ? extensible.Format : plain);
        // Comes before the volume call because the channel map depends on the conversion.
        ASSERT_EQ(source.buffer->PrepareConversion(), S_OK);
        // Drops anything forwarded while the source was being set up, so the list holds the calls
        // of this one change.
        voice->volumes.clear();
        EXPECT_EQ(source.buffer->SetChannelVolume(c.channel, 4000), 0) << c.name;
        std::vector<LONG> reached;
        for (const auto& call : voice->volumes)
            reached.push_back(call.first);
        EXPECT_EQ(reached, c.reaching) << c.name;
        source.Reset();
    }
}

TEST_F(SoundBufferState, PositionIsTheVoicePositionInSourceBytes) {
    struct Case {
        WORD channels, bits;
        ULONG frequency, voicePosition, expected;
    };
    // The voice position counts at 44100. For the first row 44100 * 22050 / 44100 is 22050 source
    // frames, times 4 bytes is 88200. In the last row the division leaves 4353741 whole frames,
    // and the fraction is dropped before multiplying by the 32-byte frame.
    const Case cases[] = {
        {2, 16, 22050, 44100, 88200},
        {1, 8, 44100, 1000, 1000},
        // The product of rate and position needs more than 32 bits here.
        {8, 32, 192000, 1000000, 32u * 4353741u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        MakeOnVoice(PcmFormat(c.channels, c.frequency, c.bits));
        voice->position = c.voicePosition;
        ULONG position = 0;
        EXPECT_EQ(source.buffer->GetPosition(&position), 0);
        EXPECT_EQ(position, c.expected);
        source.Reset();
    }
    MakeOnVoice(PcmFormat(2, 44100, 16));
    voice->position = 10;
    source.buffer->Start();
    // Once the voice has been taken from a playing source, the position can be neither read nor
    // set. The 77 shows that the failed call leaves the caller's variable untouched.
    source.buffer->StopTaken();
    ULONG position = 77;
    EXPECT_EQ(source.buffer->GetPosition(&position), E_NOTIMPL);
    EXPECT_EQ(position, 77u);
    EXPECT_EQ(source.buffer->SetPosition(0), E_NOTIMPL);
}

TEST_F(SoundBufferState, ReadinessAndServiceFollowTheVoice) {
    MakeOnVoice(PcmFormat(2, 44100, 16));
    // The answer follows the voice and not the amount: with a voice a request far larger than the
    // source's data gets 1, and without one even a single byte gets 0.
    EXPECT_EQ(source.buffer->IsSpaceAvailable(1 << 20), 1);
    EXPECT_EQ(source.buffer->Service(), 0);
    EXPECT_EQ(voice->services, 1u);
    const ULONG referencesWithSource = voice->GetReferenceCount();
    EXPECT_EQ(source.buffer->GetDataSource()->SetSink(nullptr), 0);
    // The source holds two references to its voice, and clearing the sink must give back both.
    EXPECT_EQ(voice->GetReferenceCount(), referencesWithSource - 2);
    EXPECT_EQ(source.buffer->IsSpaceAvailable(1), 0);
    // Servicing without a voice succeeds and does nothing, so a caller need not check for a voice
    // first.
    EXPECT_EQ(source.buffer->Service(), 0);
    EXPECT_EQ(voice->services, 1u);
}

TEST_F(SoundBufferState, FormatChangesOnlyWhileNotPlaying) {
    MakeOnVoice(PcmFormat(2, 44100, 16));
    IDspBufferSource* formatChange = nullptr;
    ASSERT_EQ(source.created->QueryInterface(IID_IDspBufferSource,
                                             reinterpret_cast<PVOID*>(&formatChange)),
              S_OK);
    const WAVEFORMATEX mono48 = PcmFormat(1, 48000, 24);
    source.buffer->Start();
    // The checks after this refusal, and after the bad format further down, make sure the old
    // format stays in place. A change that stored the new format before validating it would fail
    // here.
    EXPECT_EQ(formatChange->SetFormat(&mono48), DSPERR_INVALIDCALL);
    EXPECT_EQ(source.buffer->GetSourceFormat().Format.nChannels, 2u);
    EXPECT_EQ(source.buffer->GetFrequency(), 44100u);

    source.buffer->Stop();
    WAVEFORMATEX odd = mono48;
    odd.wBitsPerSample = 12;
    EXPECT_EQ(formatChange->SetFormat(&odd), DSPERR_BADFORMAT);
    EXPECT_EQ(source.buffer->GetSourceFormat().Format.nChannels, 2u);

    EXPECT_EQ(formatChange->SetFormat(&mono48), S_OK);
    EXPECT_EQ(source.buffer->GetSourceFormat().Format.nChannels, 1u);
    EXPECT_EQ(source.buffer->GetSourceFormat().Format.wBitsPerSample, 24u);
    // The frequency follows the new format's rate, replacing the 44100 taken from the first one.
    EXPECT_EQ(source.buffer->GetFrequency(), 48000u);
    EXPECT_EQ(source.buffer->GetVoice(), nullptr);  // given back; deferred voices wait for play
    formatChange->Release();
}

TEST_F(SoundBufferState, FactoriesTakeOnlyFormatsTheirKindCanPlay) {
    struct Case {
        const char* name;
        ULONG kind;
        ULONG is3D;
        WORD channels, bits;
        int blockAlignError;
        HRESULT expected;
    };
    // The accepted widths depend on the kind and the channel count: 8-bit passes for mono and
    // stereo but not for quad, and 24-bit passes for an ordinary 5.1 source but not for a 3D one.
    // The frame size row adds 2 to a correct block align of 4, so 6 no longer matches two 16-bit
    // channels.
    const Case cases[] = {
        {"16-bit stereo", CSoundBuffer::kOrdinary, 0, 2, 16, 0, S_OK},
        {"8-bit mono", CSoundBuffer::kOrdinary, 0, 1, 8, 0, S_OK},
        {"24-bit 5.1", CSoundBuffer::kOrdinary, 0, 6, 24, 0, S_OK},
        {"12-bit", CSoundBuffer::kOrdinary, 0, 2, 12, 0, DSPERR_BADFORMAT},
        {"3D three channels", CSoundBuffer::kOrdinary, 1, 3, 16, 0, DSPERR_BADFORMAT},
        {"3D 24-bit", CSoundBuffer::kOrdinary, 1, 1, 24, 0, DSPERR_BADFORMAT},
        {"3D 8-bit stereo", CSoundBuffer::kOrdinary, 1, 2, 8, 0, S_OK},
        {"8-bit quad", CSoundBuffer::kOrdinary, 0, 4, 8, 0, DSPERR_BADFORMAT},
        {"no channels", CSoundBuffer::kOrdinary, 0, 0, 16, 0, DSPERR_BADFORMAT},
        {"nine channels", CSoundBuffer::kOrdinary, 0, 9, 16, 0, DSPERR_BADFORMAT},
        {"frame size not the samples'", CSoundBuffer::kOrdinary, 0, 2, 16, 2, DSPERR_BADFORMAT},
        {"multichannel 5.1", CSoundBuffer::kMultichannel, 0, 6, 16, 0, S_OK},
        {"multichannel quad", CSoundBuffer::kMultichannel, 0, 4, 16, 0, DSPERR_BADFORMAT},
        {"multichannel 8-bit", CSoundBuffer::kMultichannel, 0, 6, 8, 0, DSPERR_BADFORMAT},
        {"stereo kind 32-bit", CSoundBuffer::kStereo, 0, 2, 32, 0, S_OK},
        {"stereo kind three channels", CSoundBuffer::kStereo, 0, 3, 16, 0, DSPERR_BADFORMAT},
    };
    for (const Case& c : cases) {
        // Declared inside the loop, so a source that was created is gone before the next row. The
        // count of zero checked afterwards depends on this, and it also shows that refused
        // creations leave nothing registered.
        TestSource made;
        WAVEFORMATEX format = PcmFormat(c.channels, 48000, c.bits);
        format.nBlockAlign = static_cast<WORD>(format.nBlockAlign + c.blockAlignError);
        // A 3D source is created with its voice deferred until play.
        Make(made, &format, std::vector<UCHAR>(64, 0x80), c.is3D, c.kind, c.is3D);
        EXPECT_EQ(made.result, c.expected) << c.name;
        // Success and a non-null result must go together, so a refusal may not leave a half-built
        // object with the caller.
        EXPECT_EQ(made.created != nullptr, c.expected == S_OK) << c.name;
    }
    EXPECT_EQ(Impl()->GetSourceCount(), 0u);
    // A non-null starting value proves that the factory clears the result when it refuses a call
    // without a format.
    IUnknown* out = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(engine->CreateSoundBuffer(&out, nullptr, nullptr, 0, 0, nullptr), E_INVALIDARG);
    EXPECT_EQ(out, nullptr);
}

}  // namespace
