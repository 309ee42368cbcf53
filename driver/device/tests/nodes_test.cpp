// The node base classes: cached values and their channel bounds, the channel cap by endpoint
// kind, selectors and their listeners, the terminal-type choice, the sum that turns into a source
// pin, clocks, pins and the software mute.
#include <gtest/gtest.h>

#include <vector>

#include "driver/device/endpoint_kinds.h"
#include "driver/device/nodes/clock_node.h"
#include "driver/device/nodes/level_node.h"
#include "driver/device/nodes/mux_node.h"
#include "driver/device/nodes/pin_node.h"
#include "driver/device/nodes/processing_node.h"
#include "driver/device/nodes/software_mute_node.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"

namespace {

constexpr ULONG kTag = 0x74736554;  // "Test"

// Returns a node carrying one reference that belongs to the test, which must call Release once; a
// forgotten one shows up in the leak report of TearDown.
template <class T, class... Args>
T* Make(Args... args) {
    T* node = new (NonPagedPool, kTag) T(args...);
    node->AddRef();
    return node;
}

// Listens to a selector or a terminal-type choice and records what it is told.
class CTestDoubleListener : public ISelectorListener,
                            public IEndpointKindListener,
                            public CUnknown {
public:
    // The null outer unknown makes the listener its own identity, so its reference count is its
    // own.
    CTestDoubleListener() : CUnknown(nullptr) {}
    DECLARE_STD_UNKNOWN()
    NTSTATUS Reserved() override { return STATUS_SUCCESS; }
    // The input is recorded before the status is chosen, so a listener told to fail still shows
    // that it was called.
    NTSTATUS SetSelectedInput(ULONG input) override {
        inputs.push_back(input);
        return fail ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    }
    NTSTATUS SetInputIndex(ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS SetEndpointKind(ULONG kind, PCALLBACK_OBJECT) override {
        kinds.push_back(kind);
        return fail ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    }
    std::vector<ULONG> inputs, kinds;
    bool fail = false;
};
// The double offers no interface at all; listeners are handed over as plain pointers, and the
// output is cleared on refusal.
NTSTATUS CTestDoubleListener::NonDelegatingQueryInterface(REFIID, PVOID* out) {
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

class NodesTest : public ::testing::Test {
protected:
    // The snapshot has to precede the first node of a test, because TearDown reports what was
    // allocated since then and not freed.
    void SetUp() override { pool_ = plat::TakePoolSnapshot(); }
    void TearDown() override {
        EXPECT_EQ(plat::PoolLeakReport(pool_), "");
        plat::ResetKernel();
    }
    plat::PoolSnapshot pool_;
};

TEST_F(NodesTest, ControlsShowAtMostTwoChannelsExceptOnWideEndpoints) {
    struct Case {
        ULONG kind;
        ULONG shown;
    };
    // Both nodes have six channels. Headphones and microphones show min(6, 2) = 2 of them, the
    // other kinds listed here show all 6.
    const Case kCases[] = {{kKindHeadphones, 2}, {kKindSpeaker, 6}, {kKindStream, 6},
                           {kKindHdmi, 6},       {kKindLine, 6},    {kKindMicrophone, 2}};
    auto* mute = Make<CSwitchNode>(1u, kNodeMute);
    auto* volume = Make<CLevelNode>(2u, kNodeVolume);
    ASSERT_EQ(mute->Init(7, 6), STATUS_SUCCESS);
    // Levels count in 1/65536 dB, so this is a range from -96 dB to 0 dB in steps of 1 dB.
    ASSERT_EQ(volume->Init(7, 6, 0, -96 * 65536, 65536), STATUS_SUCCESS);
    for (const Case& c : kCases) {
        mute->SetEndpointKind(c.kind, nullptr);
        volume->SetEndpointKind(c.kind, nullptr);
        ULONG count = 0;
        ASSERT_EQ(mute->GetChannelCount(&count), STATUS_SUCCESS);
        EXPECT_EQ(count, c.shown) << c.kind;
        ASSERT_EQ(volume->GetChannelCount(&count), STATUS_SUCCESS);
        EXPECT_EQ(count, c.shown) << c.kind;
    }
    // The count goes in as the capacity of the array, here room for one id; the id that comes back
    // is the 7 given to Init.
    ULONG source = 0, n = 1;
    mute->GetSourceIds(&n, &source);
    EXPECT_EQ(source, 7u);
    mute->Release();
    volume->Release();
}

TEST_F(NodesTest, ALevelHasOneSlotMoreThanItsChannelsASwitchDoesNot) {
    auto* mute = Make<CSwitchNode>(1u, kNodeMute);
    auto* volume = Make<CLevelNode>(2u, kNodeVolume);
    ASSERT_EQ(mute->Init(0, 2), STATUS_SUCCESS);
    ASSERT_EQ(volume->Init(0, 2, 0, -10, 1), STATUS_SUCCESS);
    UCHAR value = 0;
    LONG level = 0;
    // With two channels a switch has the slots 0 and 1, so index 2 is already refused for reading
    // and writing.
    EXPECT_EQ(mute->SetValue(1, 1), STATUS_SUCCESS);
    EXPECT_EQ(mute->GetValue(1, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(mute->GetValue(2, &value), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(mute->SetValue(2, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(mute->GetValue(0, nullptr), STATUS_INVALID_PARAMETER);
    // The same two channels give a level the slots 0, 1 and 2; index 3 is the first one refused.
    EXPECT_EQ(volume->SetLevel(2, -4), STATUS_SUCCESS);
    EXPECT_EQ(volume->GetLevel(2, &level), STATUS_SUCCESS);
    EXPECT_EQ(level, -4);
    EXPECT_EQ(volume->GetLevel(3, &level), STATUS_INVALID_PARAMETER);
    LONG max = 0, min = 0;
    // A single null output is enough to refuse the whole range query.
    EXPECT_EQ(volume->GetRange(&max, &min, nullptr), STATUS_INVALID_PARAMETER);
    mute->Release();
    volume->Release();
}

TEST_F(NodesTest, ASelectorTellsItsListenersOnlyOfInputsItHas) {
    auto* selector = Make<CMuxNode>(4u);
    auto* first = Make<CTestDoubleListener>();
    auto* second = Make<CTestDoubleListener>();
    // Listeners can join only once the sources are known, so SetSourceIds has to come before
    // AddListener.
    EXPECT_EQ(selector->AddListener(first), STATUS_UNSUCCESSFUL);  // no sources yet
    const ULONG inputs[] = {10, 11, 12};
    ASSERT_EQ(selector->SetSourceIds(3, inputs), STATUS_SUCCESS);
    ASSERT_EQ(selector->AddListener(first), STATUS_SUCCESS);
    ASSERT_EQ(selector->AddListener(second), STATUS_SUCCESS);
    EXPECT_EQ(selector->AddListener(nullptr), STATUS_INVALID_PARAMETER);
    ULONG current = 0, count = 0;
    selector->GetSource(&current);
    selector->GetSourceCount(&count);
    // Inputs are counted from 1, and the first one is selected from the start. With three sources
    // the valid choices are 1 to 3.
    EXPECT_EQ(current, 1u);
    EXPECT_EQ(count, 3u);
    // An input out of range is refused before the listeners are called, which the empty record
    // below confirms.
    EXPECT_EQ(selector->SetSource(4), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(first->inputs.empty());
    // A listener that fails stops the round but not the choice.
    first->fail = true;
    EXPECT_EQ(selector->SetSource(3), STATUS_SUCCESS);
    // The first listener was told of input 3 and failed, so the second never heard of it;
    // SetSource succeeds all the same.
    EXPECT_EQ(first->inputs, std::vector<ULONG>{3});
    EXPECT_TRUE(second->inputs.empty());
    first->fail = false;
    EXPECT_EQ(selector->SetSource(2), STATUS_SUCCESS);
    // The second listener's record holds only 2, since the round for input 3 ended before it.
    EXPECT_EQ(second->inputs, std::vector<ULONG>{2});
    selector->Release();
    first->Release();
    second->Release();
}

TEST_F(NodesTest, ATerminalTypeChoiceChangesOnlyToKindsItOffers) {
    auto* choice = Make<CProcessingNode>(13u);
    auto* listener = Make<CTestDoubleListener>();
    const ULONG kinds[] = {kKindHeadphones, kKindSpeaker, kKindSpdif};
    // A choice needs at least one kind.
    EXPECT_EQ(choice->Init(5, 0, kinds), STATUS_INVALID_PARAMETER);
    // The array has three entries, so a count of 6 must be refused before the kinds are read.
    EXPECT_EQ(choice->Init(5, 6, kinds), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(choice->Init(5, 3, kinds), STATUS_SUCCESS);
    ASSERT_EQ(choice->AddListener(listener), STATUS_SUCCESS);
    ULONG kind = 0;
    // The first kind of the list is the current one until another is selected.
    choice->GetEndpointKind(&kind);
    EXPECT_EQ(kind, ULONG(kKindHeadphones));
    // Selecting the kind that is already current succeeds but neither marks a change nor calls the
    // listener.
    EXPECT_EQ(choice->SelectKind(kKindHeadphones), STATUS_SUCCESS);
    EXPECT_FALSE(choice->IsChanged());
    // Line is not among the three kinds offered, so the choice and the listener are left alone.
    EXPECT_EQ(choice->SelectKind(kKindLine), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(listener->kinds.empty());
    EXPECT_EQ(choice->SelectKind(kKindSpdif), STATUS_SUCCESS);
    EXPECT_TRUE(choice->IsChanged());
    EXPECT_EQ(listener->kinds, std::vector<ULONG>{kKindSpdif});
    // The changed mark stays set until it is cleared explicitly; clearing it does not bring back
    // the earlier kind.
    choice->ClearChanged();
    EXPECT_FALSE(choice->IsChanged());
    choice->Release();
    listener->Release();
}

TEST_F(NodesTest, ASumCanPresentItselfAsAStereoMixSourcePin) {
    auto* sum = Make<CSumNode>(9u);
    const ULONG sources[] = {3, 4};
    ASSERT_EQ(sum->SetSourceIds(2, sources), STATUS_SUCCESS);
    PVOID face = nullptr;
    struct State {
        BOOLEAN captureSide;
        ULONG type;
        ULONG sources;
        bool terminal;
    };
    // The third state repeats the first to show that the switch to the capture side can be undone:
    // the two sources are hidden while it is on, not lost.
    for (const State& s :
         {State{FALSE, kNodeSum, 2, false}, State{TRUE, kNodeInputTerminal, 0, true},
          State{FALSE, kNodeSum, 2, false}}) {
        sum->SetCaptureSide(s.captureSide);
        EXPECT_EQ(sum->GetType(), s.type);
        EXPECT_EQ(sum->GetSourceCount(), s.sources);
        // The answer depends on the side chosen last, so a caller has to ask again after each
        // SetCaptureSide.
        const NTSTATUS status = sum->QueryInterface(IID_ITerminal, &face);
        EXPECT_EQ(NT_SUCCESS(status), s.terminal);
        if (NT_SUCCESS(status)) {
            // The cast from the untyped pointer is valid only because the query above asked for
            // exactly this interface.
            auto* terminal = static_cast<ITerminal*>(face);
            ULONG kind = 0, jacks = 0;
            terminal->GetEndpointKind(&kind);
            terminal->GetJackCount(&jacks, 0);
            EXPECT_EQ(kind, ULONG(kKindStereoMix));
            ASSERT_EQ(jacks, 1u);
            JackRecord jack{};
            ASSERT_EQ(terminal->GetJackRecords(sizeof(jack), &jack, 0), STATUS_SUCCESS);
            EXPECT_EQ(jack.channelMapping, 3u);
            EXPECT_EQ(jack.connectionType, 7u);
            EXPECT_EQ(jack.geoLocation, 14u);
            EXPECT_EQ(jack.genLocation, 1u);
            EXPECT_EQ(jack.portConnection, 1u);
            EXPECT_EQ(jack.connected, 1u);
            // Gives back the reference that the successful query added; without it the sum would
            // outlive the test.
            terminal->Release();
        }
    }
    sum->Release();
}

TEST_F(NodesTest, PinsKeepTheirTypesAndJacks) {
    auto* pin = Make<CPinNode>(3u, kNodeOutputTerminal);
    const ULONG kinds[] = {kKindHeadphones, kKindSpeaker};
    // The first field is the channel mapping, 1 and 2 here, which tells the two records apart when
    // they are read back.
    const JackRecord jacks[2] = {{1, 0, 1, 0, 0, 0, 0, 1, 1}, {2, 0, 1, 0, 0, 0, 0, 0, 1}};
    // A kind count of zero is refused even though the list pointer is valid.
    EXPECT_EQ(pin->InitOutput(1, 0, kinds, 2, jacks, nullptr), STATUS_INVALID_PARAMETER);
    // The reverse case: a count of two with no list to read from.
    EXPECT_EQ(pin->InitOutput(1, 2, nullptr, 2, jacks, nullptr), STATUS_INVALID_PARAMETER);
    DeviceFeatureInfo info{};
    info.featureMask = 0x24;
    ASSERT_EQ(pin->InitOutput(1, 2, kinds, 2, jacks, &info), STATUS_SUCCESS);
    ULONG kind = 0;
    pin->GetEndpointKind(&kind);
    EXPECT_EQ(kind, ULONG(kKindHeadphones));
    // A pin can be set only to a kind from the list it was initialised with, and Line is not in
    // it.
    EXPECT_EQ(pin->SelectType(kKindLine), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(pin->SelectType(kKindSpeaker), STATUS_SUCCESS);
    JackRecord read[2] = {};
    EXPECT_EQ(pin->GetJackRecords(0, read, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(pin->GetJackRecords(sizeof(read), nullptr, 0), STATUS_INVALID_PARAMETER);
    // A short buffer gets what fits.
    ASSERT_EQ(pin->GetJackRecords(sizeof(JackRecord), read, 0), STATUS_SUCCESS);
    EXPECT_EQ(read[0].channelMapping, 1u);
    // Only one whole record fitted, so the second keeps the zero it was initialised with and the
    // call still succeeds.
    EXPECT_EQ(read[1].channelMapping, 0u);
    DeviceFeatureInfo copy{};
    pin->GetTerminalInfo(&copy);
    EXPECT_EQ(copy.featureMask, 0x24u);
    pin->Release();
}

TEST_F(NodesTest, AClockGivesItsRatesOnlyToABufferThatHoldsThem) {
    auto* clock = Make<CClockNode>(12u);
    // The limit is exclusive: a list of exactly kMaxClockRates entries is already too long.
    std::vector<ULONG> many(CClockNode::kMaxClockRates, 48000);
    EXPECT_EQ(clock->Init(ULONG(many.size()), many.data()), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(clock->Init(2, nullptr), STATUS_INSUFFICIENT_RESOURCES);
    const ULONG rates[] = {44100, 48000, 96000};
    ASSERT_EQ(clock->Init(3, rates), STATUS_SUCCESS);
    ULONG out[3] = {1, 2, 3};
    ULONG capacity = 2;
    // Unlike the jack records, rates are not cut to fit. Room for two of the three rates fails,
    // and the caller's array keeps its old contents.
    EXPECT_EQ(clock->GetRates(&capacity, out), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(out[0], 1u);
    capacity = 3;
    ASSERT_EQ(clock->GetRates(&capacity, out), STATUS_SUCCESS);
    EXPECT_EQ(out[2], 96000u);
    ULONG valid = 0;
    clock->IsClockValid(&valid);
    EXPECT_EQ(valid, 1u);
    // A clock is the start of its path and reports no sources.
    EXPECT_EQ(clock->GetSourceCount(), 0u);
    clock->Release();
}

TEST_F(NodesTest, TheSoftwareMuteHasExactlyOneChannel) {
    auto* mute = Make<CSoftwareMuteNode>(20u);
    // Any channel count but one is refused; here two channels are asked for.
    EXPECT_EQ(mute->Init(3, 2), STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_EQ(mute->Init(3, 1), STATUS_SUCCESS);
    // The 9 makes sure that the 0 read next was written by the node, which starts unmuted.
    UCHAR value = 9;
    mute->GetValue(0, &value);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(mute->Reserved1(), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(mute->Reset(), STATUS_SUCCESS);
    PVOID face = nullptr;
    ASSERT_EQ(mute->QueryInterface(IID_ISoftwareProcessing, &face), STATUS_SUCCESS);
    // The query added a reference of its own, released here apart from the one Make took.
    static_cast<PUNKNOWN>(face)->Release();
    mute->Release();
}

}  // namespace
