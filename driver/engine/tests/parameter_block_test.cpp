/*
 * Exercises the parameter block on its own, without an engine. Parameters sit in numbered words,
 * and a put raises change marks that hold one bit per consumer or, for bass, one per item. A take
 * hands out the values and clears the taker's bit, so the order of puts and takes decides what
 * each check sees. Every test builds a fresh block, which starts with its construction marks still
 * raised. The activity tests set the speaker code and option words, then compare the answers
 * derived from them.
 */
#include <gtest/gtest.h>

#include <memory>

#include "driver/engine/core/parameter_block.h"

namespace {

using Block = DspParameterBlock;

// Deletes through the block's own type, so its destructor runs when the pointer leaves scope; the
// owned-object test depends on that moment.
struct BlockDeleter {
    void operator()(Block* block) const { delete block; }
};
std::unique_ptr<Block, BlockDeleter> MakeBlock() {
    return std::unique_ptr<Block, BlockDeleter>(new Block);
}

// Words without a named constant are checked by number through the same GetWord. Marks count as
// defaults too: a mark of 0xFFFFFFFF has every consumer's bit set, so each consumer's first take
// finds a change. The bass mark is narrower: 111 is 64 + 32 + 8 + 4 + 2 + 1, which leaves bit 16
// clear.
TEST(ParameterBlock, DefaultsAndMarksAtConstruction) {
    auto block = MakeBlock();
    ASSERT_NE(block, nullptr);
    struct Case {
        ULONG word;
        ULONG value;
    };
    const Case words[] = {{Block::kFocusLevel, 2000},
                          {Block::kFocusWidth, 60},
                          {Block::kHeadphoneRoom, 1},
                          {Block::kRoomLevel, 3},
                          {Block::kSpeakerRoomSize, 3},
                          {Block::kVoiceClarityLevel, 5},
                          {Block::kVirtualBassLevel, 5},
                          {Block::kAdaptiveVolumeLevel, 100},
                          {Block::kSpeakerCode, 4},
                          {61, 1},
                          {62, 1},
                          {63, 0},
                          {Block::kBassCornerFrequency, 100},
                          {Block::kBassMark, 111},
                          {Block::kNexaOption, 1},
                          {95, 0},
                          {96, 2},
                          {97, 7},
                          {98, 3},
                          {99, 0},
                          {100, 1},
                          {101, 7},
                          {102, 3},
                          {103, 0},
                          {104, 1},
                          {106, 0},
                          {111, 1},
                          {113, 4},
                          {Block::k3DPanMode, 1},
                          {Block::kKaraokeMark, 31},
                          {Block::kKaraokeOn, 1},
                          {336, 1},
                          {Block::kKeyShift, 2},
                          {Block::kMicEchoLevel, 32767},
                          {Block::kOutputGain, 32768},
                          {Block::kReverbReturnChanged, 0},
                          {Block::kMx2xMark, 0xFFFFFFFF},
                          {Block::kNexaMark, 0xFFFFFFFF},
                          {Block::kEnvironmentMark, 0xFFFFFFFF},
                          {Block::k3DMark, 0xFFFFFFFF},
                          {Block::kChannelLevelMark, 0xFFFFFFFF},
                          {Block::kUpmixMode, 0},
                          {Block::kHighRatePath, 0}};
    for (const auto& c : words)
        EXPECT_EQ(block->GetWord(c.word), c.value) << "word " << c.word;
    // GetFloat reads the same numbered storage as a float. These values are exact in binary, so
    // plain equality is enough.
    EXPECT_EQ(block->GetFloat(Block::kRolloffScale), 1.0f);
    EXPECT_EQ(block->GetFloat(105), 0.5f);
    EXPECT_EQ(block->GetFloat(Block::kZeroDbDistance), 1.0f);
    const float azimuth[8] = {-45, 45, -135, 135, 0, -165, 165, 90};
    for (ULONG i = 0; i < 8; ++i) {
        EXPECT_EQ(block->GetFloat(Block::kSpeakerAzimuth0 + i), azimuth[i]);
        EXPECT_EQ(block->GetFloat(Block::kSpeakerDistance0 + i), 1.0f);
    }
    // The meters are signed 16.16 fixed point: -96 x 65536 = -6291456.
    for (ULONG i = 0; i < 10; ++i) {
        // The level meters read -96 dB until the equaliser first writes them.
        EXPECT_EQ(block->GetLong(Block::kLevelMeters + i), -6291456);
        EXPECT_EQ(block->GetFloat(Block::kEnhancementState0 + i), 1.0f);
    }
}

TEST(ParameterBlock, EachConsumerSeesOneEnvironmentChangeOnce) {
    auto block = MakeBlock();
    ULONG record[3];
    // Drain the construction marks of both upmix nodes.
    block->TakeEnvironment(record, Block::kConsumerStereoUpmix);
    block->TakeEnvironment(record, Block::kConsumerMultichannelUpmix);
    EXPECT_EQ(block->IsEnvironmentChanged(Block::kConsumerStereoUpmix), 0u);

    const ULONG put[3] = {1, 14, 0};
    // One put raises the bit of every consumer checked below; a null record is refused with 0.
    EXPECT_EQ(block->PutEnvironment(put), 1u);
    EXPECT_EQ(block->PutEnvironment(nullptr), 0u);
    // The second pass is the real check: the first consumer has already taken the change, yet the
    // second must still find its own bit set.
    for (ULONG bit :
         {ULONG{Block::kConsumerStereoUpmix}, ULONG{Block::kConsumerMultichannelUpmix}}) {
        EXPECT_EQ(block->IsEnvironmentChanged(bit), 1u);
        EXPECT_EQ(block->TakeEnvironment(record, bit), 1u);
        EXPECT_EQ(record[1], 14u);
        EXPECT_EQ(block->IsEnvironmentChanged(bit), 0u);
    }
    // A take without a record returns 0 and must leave the mark alone, as the next check on the
    // same bit shows.
    EXPECT_EQ(block->TakeEnvironment(nullptr, Block::kConsumerEngine), 0u);
    // The engine's own bit is untouched by the nodes' takes.
    EXPECT_EQ(block->IsEnvironmentChanged(Block::kConsumerEngine), 1u);
}

// Record entries 2 to 4 correspond to block words 97 to 99, and entry 1 is the mode. With mode 3
// the put writes bit 31 back into the caller's entries, so 7 becomes 0x80000007 while word 97
// stays 7. The record therefore can't be const.
TEST(ParameterBlock, Mx2xRecordFlagsTheCallersCopyOnly) {
    auto block = MakeBlock();
    ULONG mode3[5] = {1, 3, 7, 3, 1};
    EXPECT_EQ(block->PutMx2x(mode3), 1u);
    for (ULONG i = 97; i <= 99; ++i)
        EXPECT_EQ(block->GetWord(i) & 0x80000000u, 0u) << i;
    EXPECT_EQ(mode3[2], 0x80000007u);
    EXPECT_EQ(mode3[3], 0x80000003u);
    EXPECT_EQ(mode3[4], 0x80000001u);
    EXPECT_EQ(mode3[0], 1u);
    // Stored again (flags and all) with mode 2: the stored words stay clean, the record's clear.
    mode3[1] = 2;
    block->PutMx2x(mode3);
    EXPECT_EQ(block->GetWord(97), 7u);
    EXPECT_EQ(mode3[2], 7u);
    ULONG out[5];
    // Both consumers' bits are up here; the take lowers only the stereo one.
    EXPECT_EQ(block->TakeMx2x(out, Block::kConsumerStereoUpmix), 1u);
    EXPECT_EQ(out[1], 2u);
    EXPECT_EQ(block->IsMx2xChanged(Block::kConsumerStereoUpmix), 0u);
    EXPECT_EQ(block->IsMx2xChanged(Block::kConsumerMultichannelUpmix), 1u);

    // 0x3F800000 is the bit pattern of 1.0f. It lands in word 105, whose default is 0.5, so the
    // read below proves the store.
    const ULONG nexa[4] = {1, 2, 0x3F800000u, 9};
    block->PutNexa(nexa);
    EXPECT_EQ(block->GetFloat(105), 1.0f);
    EXPECT_EQ(block->GetWord(Block::kNexaStep), 9u);
}

TEST(ParameterBlock, ThreeDAndChannelLevelTakes) {
    auto block = MakeBlock();
    block->Put3DEnable(1);
    EXPECT_EQ(block->Take3DEnable(Block::kConsumerRenderMixer), 1u);
    EXPECT_EQ(block->TestMark(Block::k3DMark, Block::kConsumerRenderMixer), 0u);
    // The value is 16.16 fixed point, so this is -196608. The pointer from the take starts at
    // channel 0, which puts this level at index 2.
    block->PutLong(Block::kChannelLevel0 + 2, -3 * 65536);
    const LONG* levels = nullptr;
    EXPECT_EQ(block->TakeChannelLevels(&levels, Block::kConsumerRenderMixer), 1u);
    ASSERT_NE(levels, nullptr);
    EXPECT_EQ(levels[2], -3 * 65536);
}

// Bass marks are per item, not per consumer. Taking the corner frequency clears bit 2, so 111
// becomes 109; the five takes that follow clear the other five bits between them.
TEST(ParameterBlock, BassTakesClearOnlyTheirItem) {
    auto block = MakeBlock();
    EXPECT_EQ(block->TakeBassCornerFrequency(), 100u);
    EXPECT_EQ(block->GetWord(Block::kBassMark), 111u & ~2u);
    // Preset to a value the block doesn't hold, so reading 0 proves the take wrote it. The outputs
    // the caller doesn't want may be null.
    ULONG mode = 9;
    block->TakeBassManagement(&mode, nullptr, nullptr);
    EXPECT_EQ(mode, 0u);
    EXPECT_EQ(block->TakeSpeakerSizes()[1], 1u);
    block->TakeBassGain();
    block->TakeSpeakerCompensation();
    ULONG c = 1, s = 1, b = 1;
    block->TakeSpeakerDelays(&c, &s, &b);
    EXPECT_EQ(c + s + b, 0u);
    EXPECT_EQ(block->GetWord(Block::kBassMark), 0u);
    // The mark is 0 by now, so the positions item is raised by hand to give the take something to
    // clear.
    block->SetMark(Block::kBassMark, Block::kBassItemPositions);
    const float* x = nullptr;
    const float* z = nullptr;
    block->TakeSpeakerLocations(&x, &z);
    // The eight x values and the z values lie back to back in one array.
    EXPECT_EQ(x + 8, z);
    EXPECT_EQ(block->GetWord(Block::kBassMark), 0u);
}

// Word 56 code, then the words set, then the expected answers of the activity tests.
struct ActivityCase {
    ULONG code;
    std::vector<ULONG> words;
    ULONG virtualizer, mx2x, upmixToOutput, upmixToStereo, speakerConvolver;
};

// The same word can count under one code and not another. Word 95 alone turns the decoder on under
// code 20, but under code 1 it also needs the virtualiser, which word 27 supplies. Word 27 under
// code 3 does nothing.
TEST(ParameterBlock, ActivityTestsFollowTheSpeakerCode) {
    const std::vector<ULONG> all = {8, 9, 27, 95, 109, 110, 112};
    const ActivityCase cases[] = {
        {6, all, 0, 1, 0, 0, 0},     // 5.1: no virtualiser whatever the words
        {20, {112}, 1, 0, 0, 0, 1},  // code 20 with the speaker convolver
        {20, {95}, 0, 1, 0, 0, 0},
        {1, {95}, 0, 0, 0, 0, 0},  // headphones without a
                                   // virtualiser: decoder idle
        {1, {95, 27}, 1, 1, 0, 0, 0},
        {1, {8}, 1, 0, 0, 0, 0},
        {4, {9}, 1, 0, 0, 0, 0},
        {4, {95, 112}, 1, 1, 0, 0, 1},
        {3, {27}, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        auto block = MakeBlock();
        block->PutWord(Block::kSpeakerCode, c.code);
        for (ULONG w : c.words)
            block->PutWord(w, 1);
        EXPECT_EQ(block->IsVirtualizerActive(), c.virtualizer) << c.code;
        EXPECT_EQ(block->IsMx2xActive(), c.mx2x) << c.code;
        EXPECT_EQ(block->IsSpeakerConvolverActive(), c.speakerConvolver) << c.code;
        EXPECT_EQ(block->IsUpmixToOutputActive(), 0u) << c.code;  // upmix word clear
    }
    struct UpmixCase {
        ULONG code;
        ULONG convolver;
        ULONG headphone;
        ULONG toOutput;
        ULONG toStereo;
    };
    // No row answers yes to both. Code 4 goes to the output with the speaker convolver on and to
    // stereo without it; code 1 depends on the headphone word in the same way. Code 7 gets
    // neither.
    const UpmixCase upmix[] = {{3, 0, 0, 1, 0}, {5, 0, 0, 1, 0}, {6, 0, 0, 1, 0}, {7, 0, 0, 0, 0},
                               {4, 1, 0, 1, 0}, {4, 0, 0, 0, 1}, {1, 0, 1, 1, 0}, {1, 0, 0, 0, 1}};
    for (const auto& c : upmix) {
        auto block = MakeBlock();
        block->PutWord(Block::kSpeakerCode, c.code);
        block->PutWord(Block::kUpmixMode, 1);
        block->PutWord(Block::kSpeakerConvolverOn, c.convolver);
        block->PutWord(Block::kVantorHeadphoneOn, c.headphone);
        EXPECT_EQ(block->IsUpmixToOutputActive(), c.toOutput) << c.code;
        EXPECT_EQ(block->IsUpmixToStereoActive(), c.toStereo) << c.code;
        block->PutWord(Block::kUpmixMode, 9);  // any other mode word: neither
        EXPECT_EQ(block->IsUpmixToOutputActive() + block->IsUpmixToStereoActive(), 0u) << c.code;
    }
}

TEST(ParameterBlock, OwnedObjectsGoWithTheBlock) {
    // Static, so the lambda can count without a capture. It is reset because a static keeps its
    // value if the test is repeated in one process.
    static int destroyed = 0;
    destroyed = 0;
    {
        auto block = MakeBlock();
        static int object = 5;
        // The callback only counts: the object is static and must not be freed.
        block->SetOwnedObject(Block::kRoomWrapper, &object, [](void*) { ++destroyed; });
        EXPECT_EQ(block->GetOwnedObject(Block::kRoomWrapper), &object);
        EXPECT_EQ(block->GetOwnedObject(Block::kSpeakerVirtualizer), nullptr);
    }
    // The block died at the brace above; a count of 1 means its callback ran exactly once.
    EXPECT_EQ(destroyed, 1);
}

TEST(ParameterBlock, PlainPutsAndIdentityArea) {
    auto block = MakeBlock();
    EXPECT_EQ(block->PutVantorHeadphoneRoom(3), 1u);
    EXPECT_EQ(block->GetWord(Block::kVantorHeadphoneRoom), 3u);
    const LONG meters[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    block->PutLevelMeters(meters);
    // The last entry shows that the copy reached the end of the ten meters.
    EXPECT_EQ(block->GetLong(Block::kLevelMeters + 9), 10);
    EXPECT_STRNE(reinterpret_cast<const char*>(block->IdentityArea()), "");
}

}  // namespace
