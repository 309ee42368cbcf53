/*
 * Checks the engine's driver context from outside and inside at once: calls go in through the
 * public interface held in engine, and their effects are read back through Impl(), mostly from the
 * parameter block and the option getters. Separate groups cover interface layout, reference
 * counting, failed creation, configuration values, refused arguments and what is locked while a
 * stream is open. The last tests check the trace text and the decibel conversion on their own.
 * Fixture tests usually call ConfigureLikeMiniport first, and those that stream then pair Open
 * with Close.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "driver/engine/core/db_to_gain.h"
#include "driver/engine/core/dsp_trace.h"
#include "driver/engine/testing/engine_fixture.h"
#include "driver/engine/tests/slot_order.h"
#include "platform/kernel/debug.h"

namespace {

// Callers reach these methods by their position in the virtual table, so adding or moving a
// virtual method ahead of a listed one breaks them even though everything still compiles. The
// three IUnknown methods take slots 0 to 2, which is why the first own method is expected at 3.
// Positions missing from the table, such as 12 and 14, are not checked directly, but a shift there
// shows up in the later rows.
TEST(WdmDriverContextTables, MainAndHostInterfacesKeepTheirPositions) {
    struct Case {
        std::ptrdiff_t slot;
        std::ptrdiff_t expected;
    };
    const Case cases[] = {
        {SlotOf(&IWdmDriverContext::OpenStreamManager), 3},
        {SlotOf(&IWdmDriverContext::CloseStreamManager), 4},
        {SlotOf(&IWdmDriverContext::SetEngineConfig), 5},
        {SlotOf(&IWdmDriverContext::CreateSoundBuffer), 6},
        {SlotOf(&IWdmDriverContext::RenderTick), 7},
        {SlotOf(&IWdmDriverContext::SetSpeakerConfig), 8},
        {SlotOf(&IWdmDriverContext::SetOutputFormat), 9},
        {SlotOf(&IWdmDriverContext::SetSpeakerParameters), 10},
        {SlotOf(&IWdmDriverContext::SetChannelMap), 11},
        {SlotOf(&IWdmDriverContext::SetBassManagement), 13},
        {SlotOf(&IWdmDriverContext::CreateStereoInput), 16},
        {SlotOf(&IWdmDriverContext::SetChannelCount), 18},
        {SlotOf(&IWdmDriverContext::CreateMagicSound), 19},
        {SlotOf(&IWdmDriverContext::EnableEnvironment), 20},
        {SlotOf(&IWdmDriverContext::SetOutputSampleFormat), 23},
        {SlotOf(&IWdmDriverContext::CreateMultichannelBuffer), 28},
        {SlotOf(&IWdmDriverContext::GetVersionInfo), 30},
        {SlotOf(&IWdmDriverContext::EnableHighRatePath), 34},
        {SlotOf(&IWdmDriverContext::CreateMicVoiceEffect), 38},
        {SlotOf(&IWdmDriverContext::SetOutputGain), 39},
        {SlotOf(&IEngineHost::CreateOutputDevice), 3},
        {SlotOf(&IEngineHost::OnSpeakerConfigChanged), 4},
        {SlotOf(&IEngineHost::ServiceRenderPeriod), 5},
        {SlotOf(&IVoiceDataSource::ReadData), 3},
        {SlotOf(&IVoiceDataSource::SetSink), 4},
        {SlotOf(&IStreamOptionsControl::SetStreamOptionC), 5},
        {SlotOf(&IVoiceOptionsControl::SetVoiceOption), 3},
    };
    // EXPECT lets the remaining rows run after a mismatch. The row number counts from zero, so row
    // 9 is SetBassManagement.
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].slot, cases[i].expected) << "row " << i;
}

using WdmDriverContext = EngineFixture;

TEST_F(WdmDriverContext, AnswersItsUnknownAndStreamAndVoiceOptions) {
    IUnknown* unknown = nullptr;
    // ASSERT rather than EXPECT, because the pointer is used right after and would still be null
    // if the query failed.
    ASSERT_EQ(engine->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&unknown)), S_OK);
    EXPECT_EQ(unknown, static_cast<IUnknown*>(engine));
    unknown->Release();
    // Both identifiers of the stream options give the same interface.
    IStreamOptionsControl* a = nullptr;
    IStreamOptionsControl* b = nullptr;
    ASSERT_EQ(engine->QueryInterface(IID_IStreamOptionsControl, reinterpret_cast<PVOID*>(&a)),
              S_OK);
    ASSERT_EQ(engine->QueryInterface(IID_IStreamOptionsControl2, reinterpret_cast<PVOID*>(&b)),
              S_OK);
    EXPECT_EQ(a, b);
    // Written through one pointer and read from the object itself; option B is entry 1 of the
    // option array.
    a->SetStreamOptionB(5);
    EXPECT_EQ(Impl()->GetStreamOptions()[1], 5u);
    a->Release();
    b->Release();
    IVoiceOptionsControl* voice = nullptr;
    ASSERT_EQ(engine->QueryInterface(IID_IVoiceOptionsControl, reinterpret_cast<PVOID*>(&voice)),
              S_OK);
    voice->SetVoiceOption(3);
    EXPECT_EQ(Impl()->GetVoiceOption(), 3u);
    voice->Release();
    // Starts as a non-null value so that the check below can tell that a refused query clears the
    // pointer.
    PVOID other = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(engine->QueryInterface(IID_IDspNode, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    // Four successful queries were matched by four releases and the refused one took no reference,
    // so only the fixture's own remains.
    EXPECT_EQ(Impl()->GetReferenceCount(), 1u);
}

// Fails the first pool allocation, then the second and so on, until creation gets through without
// reaching the failing one. Every round must leave the pool as it was with the host alone.
TEST(WdmDriverContextCreation, EveryFailedAllocationIsReportedAndLeavesNothing) {
    const plat::PoolSnapshot before = plat::TakePoolSnapshot();
    auto* host = new CTestEngineHost;
    host->NonDelegatingAddRef();
    // Taken after the host exists, so its memory does not count as a leak in the rounds below; the
    // earlier snapshot covers the host too.
    const plat::PoolSnapshot withHost = plat::TakePoolSnapshot();
    bool created = false;
    // The limit of 20 only keeps the loop finite. If creation never succeeds before it, the check
    // on created fails.
    for (ULONG nth = 1; nth < 20 && !created; ++nth) {
        // Lives inside the loop body, so its scope ends with each round.
        plat::ScopedPoolFailures failures;
        plat::FailNthPoolAllocation(kDspPoolTag, nth);
        IWdmDriverContext* engine = nullptr;
        const HRESULT result = CreateWdmDriverContext(&engine, host, nullptr);
        if (SUCCEEDED(result)) {
            created = true;
            engine->Release();
        } else {
            EXPECT_TRUE(result == E_OUTOFMEMORY || result == E_FAIL) << nth;
            // The code tells which step failed: E_OUTOFMEMORY for the first allocation, E_FAIL for
            // any later one.
            EXPECT_EQ(result, nth == 1 ? E_OUTOFMEMORY : E_FAIL) << nth;
            EXPECT_EQ(engine, nullptr);
        }
        // Runs after both branches, so a successful creation followed by Release must give
        // everything back as well.
        EXPECT_EQ(plat::PoolLeakReport(withHost), "") << nth;
    }
    EXPECT_TRUE(created);
    host->NonDelegatingRelease();
    EXPECT_EQ(plat::PoolLeakReport(before), "");
}

TEST_F(WdmDriverContext, ConfigurationLandsInTheParameterBlock) {
    ConfigureLikeMiniport();
    DspParameterBlock* block = Impl()->GetParameterBlock();
    EXPECT_EQ(block->GetWord(DspParameterBlock::kOutputRateCode), 6u);
    EXPECT_EQ(block->GetWord(DspParameterBlock::kMainBusLength), 30u);
    EXPECT_EQ(block->GetWord(DspParameterBlock::kEnvironmentOn), 1u);
    EXPECT_EQ(Impl()->GetMaxSourceFrequency(), 192000u);
    EXPECT_EQ(Impl()->GetConfigRecord()[0], 65u);
    EXPECT_EQ(Impl()->GetConfigRecord()[2], (1u << 7));
    // The output-rate class maps 96000 to 5 and anything else but 192000 to 4.
    engine->SetEngineConfig(65, 65, 1, 1, 0, 0, 1, 48000, 96000, 20);
    EXPECT_EQ(block->GetWord(DspParameterBlock::kOutputRateCode), 5u);
    // The mask is 1 + 16 + 256 = 273. Bit 7 from the first configuration is gone, so the word is
    // built afresh by each call and not merged.
    EXPECT_EQ(Impl()->GetConfigRecord()[2], (1u << 0) | (1u << 4) | (1u << 8));
    EXPECT_EQ(block->GetWord(DspParameterBlock::kEnvironmentOn), 0u);
    engine->SetEngineConfig(65, 65, 0, 0, 0, 0, 0, 48000, 44100, 30);
    EXPECT_EQ(block->GetWord(DspParameterBlock::kOutputRateCode), 4u);

    // Gains are given in 16.16 decibels and stored as the DbToGain result times 32: 0 dB gives
    // 1024 * 32 = 32768, and -6 dB gives 513 * 32 = 16416.
    EXPECT_EQ(engine->SetOutputGain(0), S_OK);
    EXPECT_EQ(block->GetWord(DspParameterBlock::kOutputGain), 32768u);
    engine->SetOutputGain(-6 * 65536);
    EXPECT_EQ(block->GetWord(DspParameterBlock::kOutputGain), 513u * 32);
    engine->EnableHighRatePath(1);
    engine->EnableUpmix(9);
    engine->SetLfeMute(1);
    EXPECT_EQ(block->GetWord(DspParameterBlock::kHighRatePath), 1u);
    EXPECT_EQ(block->GetWord(DspParameterBlock::kUpmixMode), 9u);
    EXPECT_EQ(block->GetWord(DspParameterBlock::kLfeMute), 1u);
    engine->SetBassManagement(1, 2);
    EXPECT_EQ(block->GetWord(DspParameterBlock::kBassLargeKeep), 1u);
    engine->SetBassManagement(0, 7);  // any other sub-mode keeps the sub-mode words
    EXPECT_EQ(block->GetWord(DspParameterBlock::kBassLargeKeep), 1u);
    // The first argument still takes effect although the sub-mode beside it was not recognised.
    EXPECT_EQ(block->GetWord(DspParameterBlock::kBassManagement), 0u);
    // 2.5 has an exact binary form, so comparing for equality is sound here.
    engine->SetRolloffScale(2.5f);
    EXPECT_EQ(block->GetFloat(DspParameterBlock::kRolloffScale), 2.5f);
}

TEST_F(WdmDriverContext, EdgeCasesOfTheMainInterface) {
    ConfigureLikeMiniport();
    // Rates outside the list are refused and change nothing.
    EXPECT_EQ(engine->SetOutputFormat(4, 32000), E_INVALIDARG);
    EXPECT_EQ(Impl()->GetOutputRate(), 0u);
    EXPECT_EQ(engine->SetChannelCount(8), S_OK);
    EXPECT_EQ(engine->SetChannelCount(5), E_INVALIDARG);

    LONG meters[10];
    // Level meters fail until they are enabled.
    EXPECT_EQ(engine->GetLevelMeters(meters), E_FAIL);
    engine->EnableLevelMeters(1);
    EXPECT_EQ(engine->GetLevelMeters(meters), S_OK);
    // -6291456 is -96 * 65536, that is -96 dB in 16.16, the reading when nothing has been
    // rendered.
    for (LONG m : meters)
        EXPECT_EQ(m, -6291456);
    // Filled with 9 so that the zeros prove the call wrote all four entries.
    USHORT peaks[4] = {9, 9, 9, 9};
    EXPECT_EQ(engine->GetPeakMeters(peaks, 4), S_OK);
    for (USHORT p : peaks)
        EXPECT_EQ(p, 0);

    UCHAR record[84];
    Impl()->FillVersionRecord(record);
    // Until a matching record is presented, all 84 bytes are the filler 0x42.
    for (UCHAR b : record)
        EXPECT_EQ(b, 0x42);
    const ULONG unlock[4] = {0, 0, 0, CWdmDriverContext::kUnlockValue};
    Impl()->PresentVersionRecord(unlock);
    Impl()->FillVersionRecord(record);
    EXPECT_EQ(record[0], 1);
    EXPECT_NE(record[60], 0x42);
    // A later mismatch brings the filler back, so the earlier match does not last.
    const ULONG wrong[4] = {0, 0, 0, 1};
    Impl()->PresentVersionRecord(wrong);
    Impl()->FillVersionRecord(record);
    EXPECT_EQ(record[83], 0x42);

    UCHAR identity[128];
    EXPECT_EQ(engine->GetVersionInfo(identity), S_OK);
    EXPECT_EQ(std::memcmp(identity, Impl()->GetParameterBlock()->IdentityArea(), 128), 0);

    // Sound-source formats: refused ones never reach the source layer.
    WAVEFORMATEX format = {WAVE_FORMAT_PCM, 3, 48000, 48000 * 6, 6, 16, 0};
    IUnknown* source = nullptr;
    EXPECT_EQ(engine->CreateSoundBuffer(&source, nullptr, &format, 1, 0, nullptr),
              DSPERR_BADFORMAT);
    // Two channels of 24 bits take 6 bytes a frame, as three of 16 bits did, so the block size and
    // byte rate still fit and the sample depth alone is at fault.
    format.nChannels = 2;
    format.wBitsPerSample = 24;
    EXPECT_EQ(engine->CreateSoundBuffer(&source, nullptr, &format, 1, 0, nullptr),
              DSPERR_BADFORMAT);
    format.wBitsPerSample = 12;
    EXPECT_EQ(engine->CreateSoundBuffer(&source, nullptr, &format, 0, 0, nullptr),
              DSPERR_BADFORMAT);
    format.wBitsPerSample = 16;
    EXPECT_EQ(engine->CreateMultichannelBuffer(&source, nullptr, &format, nullptr),
              DSPERR_BADFORMAT);
    format.nSamplesPerSec = 32000;
    EXPECT_EQ(engine->CreateStereoInput(&source, nullptr, &format, 0), DSPERR_BADFORMAT);
    // One check serves all five refusals, since none may store a pointer.
    EXPECT_EQ(source, nullptr);

    // Output sample formats that no writer fills are refused.
    EXPECT_EQ(engine->SetOutputSampleFormat(4), E_INVALIDARG);
    EXPECT_EQ(engine->SetOutputSampleFormat(6), E_INVALIDARG);
    // 5 is accepted between the refused 4 and 6, so a plain upper limit would not be enough.
    EXPECT_EQ(engine->SetOutputSampleFormat(5), S_OK);
    EXPECT_EQ(engine->SetChannelMap(nullptr), E_INVALIDARG);
    // Seven good entries and a last one outside 0 to 7; the stored entry 7 must stay as it was.
    const ULONG badMap[8] = {0, 1, 2, 3, 4, 5, 6, 9};
    EXPECT_EQ(engine->SetChannelMap(badMap), E_INVALIDARG);
    EXPECT_EQ(Impl()->GetChannelMap()[7], 7u);
}

TEST_F(WdmDriverContext, ChannelCountAndDitherOnlyWhileClosed) {
    ConfigureLikeMiniport();
    // Both options get values that differ from their starting ones, 0 and 1, so the reset by Open
    // is visible.
    Impl()->SetStreamOptionA(7);
    Impl()->SetVoiceOption(0);
    ASSERT_EQ(Open(48000, 4), S_OK);
    // The stream options start again with each open.
    EXPECT_EQ(Impl()->GetStreamOptions()[0], 0u);
    EXPECT_EQ(Impl()->GetVoiceOption(), 1u);
    // While a stream is open the two calls refuse with different codes, and both work again after
    // Close.
    EXPECT_EQ(engine->SetChannelCount(6), E_NOTIMPL);
    EXPECT_EQ(engine->EnableDither(1), E_FAIL);
    Close();
    EXPECT_EQ(engine->EnableDither(1), S_OK);
    EXPECT_EQ(engine->SetChannelCount(6), S_OK);
    EXPECT_EQ(Impl()->GetChannelCount(), 6u);
}

TEST_F(WdmDriverContext, TracesOpenAndCloseInTheEngineLineFormat) {
    ConfigureLikeMiniport();
    // Starts after the configuration, so that only the lines from Open and Close are captured.
    plat::ScopedDebugCapture capture;
    ASSERT_EQ(Open(44100, 4), S_OK);
    Close();
    EXPECT_EQ(capture.Text(),
              ":0$\tOpenStreamManager, output freq. is 44100 Hz\r\n:0$\tCloseStreamManager\r\n");
}

TEST(DspTrace, StripsLineFeedsAndBoundsTheMessage) {
    plat::ScopedDebugCapture capture;
    // The three trailing line feeds are dropped and a single carriage return and line feed is
    // added.
    DspTrace("CWdmDriverContext::SetSFXMode(%d)\n\n\n", 2);
    DspTrace("%s", "");
    EXPECT_EQ(capture.Text(), ":0$\tCWdmDriverContext::SetSFXMode(2)\r\n:0$\t\r\n");
    capture.Clear();
    const std::string longText(400, 'x');
    DspTrace("%s", longText.c_str());
    // The message is cut to 249 characters; the prefix and line ending come on top of that.
    EXPECT_EQ(capture.Text(), ":0$\t" + std::string(249, 'x') + "\r\n");
    EXPECT_EQ(DspTracePrint("%d", 12345), 5);
}

TEST(DbToGain, PublishedPointsAndLimits) {
    struct Case {
        LONG db;
        USHORT gain;
    };
    // 1024 stands for unity. Values above 23 dB are held at 14464, and very low ones reach 0. Half
    // a decibel down expects 968 where the exact curve gives about 967, so swapping in the exact
    // formula would fail here.
    const Case cases[] = {{0, 1024},           {-6 * 65536, 513}, {23 * 65536, 14464},
                          {40 * 65536, 14464}, {-100 * 65536, 0}, {-200 * 65536, 0},
                          {20 * 65536, 10240}, {-32768, 968}};
    for (const auto& c : cases)
        EXPECT_EQ(DbToGain(c.db), c.gain) << c.db;
}

}  // namespace
