// The ASIO interface's requests and its clients' state: what the ASIO headset offers, every
// request with good, short and long buffers, settings kept across a replug, and what one client
// can and cannot do to another's.
#include "driver/adapter/tests/asio_fixture.h"
#include "platform/kernel/registry.h"

namespace mtest {
namespace {

using AsioRequestsTest = AsioTest;

// One client asks each question in turn. The order matters in one place: the latency table is read
// while the default index is still current, before index 0 is chosen.
TEST_F(AsioRequestsTest, TheHeadsetOffersItsChannelsSampleTypesRatesAndBufferSizes) {
    AsioClient client(link_);
    ASSERT_EQ(client.openStatus, STATUS_SUCCESS);

    char name[64] = {};
    ULONG returned = 0;
    EXPECT_EQ(client.Request(asio::kGetDriverName, nullptr, 0, name, sizeof(name), &returned),
              STATUS_SUCCESS);
    EXPECT_STREQ(name, "Skarrow KD240");
    // The count includes the terminating null: 13 characters of text and one more byte make 14.
    EXPECT_EQ(returned, 14u);

    asio::ChannelCounts counts{};
    ASSERT_EQ(client.Request(asio::kGetChannelCounts, nullptr, 0, &counts, 16, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, 16u);
    EXPECT_EQ(counts.endpoints, 2u);
    EXPECT_EQ(counts.outputs, 2u);
    EXPECT_EQ(counts.inputs, 2u);

    for (LONG input : {0, 1})
        for (LONG channel : {0, 1}) {
            // The same record carries the question in and the answer out. The channel and
            // direction are filled in by the caller, the rest by the driver.
            asio::ChannelInfo info{channel, input};
            ASSERT_EQ(client.Request(asio::kGetChannelInfo, &info, sizeof(info), &info,
                                     sizeof(info), &returned),
                      STATUS_SUCCESS);
            EXPECT_EQ(info.type, asio::kInt16LSB);
            EXPECT_EQ(info.isActive, 0);
            const std::string text(info.name);
            // The name ends in "_0", the channel digit and " ch", so the last 2 + 1 + 3 = 6
            // characters are compared, for example "_01 ch" for channel 1.
            EXPECT_EQ(text.substr(text.size() - 6), "_0" + std::to_string(channel) + " ch") << text;
        }
    // Outputs are numbered 0 and 1, so output 2 is the first one past the end.
    asio::ChannelInfo missing{2, 0};
    EXPECT_EQ(
        client.Request(asio::kGetChannelInfo, &missing, sizeof(missing), &missing, sizeof(missing)),
        STATUS_INVALID_PARAMETER);

    // The size question, then the answer: both endpoints offer 16-bit PCM only.
    EXPECT_EQ(client.Request(asio::kGetSampleTypes, nullptr, 0, nullptr, 0, &returned),
              STATUS_BUFFER_OVERFLOW);
    // The reply is a row of LONGs: the current type, the number of types, then the types. With one
    // type that is 3 * 4 = 12 bytes. STATUS_BUFFER_OVERFLOW is a warning, not an error, so the
    // needed size can be returned with it.
    EXPECT_EQ(returned, 12u);
    LONG types[3] = {};
    ASSERT_EQ(client.Request(asio::kGetSampleTypes, nullptr, 0, types, 12, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(types[0], asio::kInt16LSB);
    EXPECT_EQ(types[1], 1);
    EXPECT_EQ(types[2], asio::kInt16LSB);

    // 44 bytes are the current index, the count and nine latencies in milliseconds: 11 values of 4
    // bytes.
    asio::LatencyTable table{};
    ASSERT_EQ(client.Request(asio::kGetLatencyTable, nullptr, 0, &table, 44, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(table.current, 4);
    EXPECT_EQ(table.count, 9u);
    EXPECT_EQ(table.ms[0], 2u);
    EXPECT_EQ(table.ms[8], 50u);

    EXPECT_EQ(client.Get(asio::kGetSampleRate), 48000u);
    EXPECT_EQ(client.Set(asio::kCanSampleRate, 48000), STATUS_SUCCESS);
    EXPECT_EQ(client.Set(asio::kCanSampleRate, 44100), STATUS_UNSUCCESSFUL);  // not recorded
    EXPECT_EQ(client.Set(asio::kCanSampleRate, 96000), STATUS_UNSUCCESSFUL);

    // Latency index 0 at 48 kHz: 96 frames; the range is 2 to 50 ms.
    asio::BufferSizes sizes{};
    ULONG index = 0;
    // The reply gives the buffer size of the index just set: 2 ms at 48 frames per millisecond is
    // 96, and twice that is 192.
    ASSERT_EQ(client.Request(asio::kSetLatency, &index, 4, &sizes, 8, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, 8u);
    EXPECT_EQ(sizes.frames, 96u);
    EXPECT_EQ(sizes.twice, 192u);
    asio::BufferSizeRange range{};
    ASSERT_EQ(client.Request(asio::kGetBufferSizeRange, nullptr, 0, &range, 16), STATUS_SUCCESS);
    EXPECT_EQ(range.minimum, 96u);
    // 50 ms * 48 frames = 2400. The preferred size expected next, 96, is that of the index chosen
    // above as well as the minimum.
    EXPECT_EQ(range.maximum, 2400u);
    EXPECT_EQ(range.preferred, 96u);
    EXPECT_EQ(range.granularity, 1u);

    // PCM is every endpoint's; DSD no endpoint's, and no other mode exists.
    EXPECT_EQ(client.Set(asio::kCheckAndSetDataMode, asio::kModePcm), STATUS_SUCCESS);
    // The two refusals differ: a mode that exists but that no endpoint has is STATUS_UNSUCCESSFUL,
    // while an unknown mode number is STATUS_INVALID_PARAMETER. The mode read afterwards must
    // still be PCM.
    EXPECT_EQ(client.Set(asio::kCheckAndSetDataMode, asio::kModeDsd), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(client.Set(asio::kSetDataMode, 7), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client.Get(asio::kGetDataMode), asio::kModePcm);
    EXPECT_EQ(client.Get(asio::kIsBufferOwned), 0u);
}

// Each request with a buffer one byte short of its record, its record, and more than its record.
struct LengthCase {
    const char* name;
    ULONG code;
    // Bytes of input passed to the request; 0 passes a null pointer as well.
    ULONG input;
    // Bytes of output the caller claims to have; 0 passes a null pointer as well.
    ULONG output;
    NTSTATUS expected;
};

TEST_F(AsioRequestsTest, EveryRequestIsCheckedForSizeBeforeItReachesTheAdapter) {
    // Requests differ in how they take an output that is too long: channel counts and channel info
    // refuse a single extra byte, while sample types, the latency table and the sample rate accept
    // it. Setting the latency succeeds even with 7 bytes of output, one short of the sizes record,
    // because the sizes are an optional answer.
    const LengthCase cases[] = {
        {"channel counts short", asio::kGetChannelCounts, 0, 15, STATUS_BUFFER_TOO_SMALL},
        {"channel counts", asio::kGetChannelCounts, 0, 16, STATUS_SUCCESS},
        {"channel counts long", asio::kGetChannelCounts, 0, 17, STATUS_INVALID_PARAMETER},
        {"channel info short", asio::kGetChannelInfo, 52, 51, STATUS_BUFFER_TOO_SMALL},
        {"channel info without a question", asio::kGetChannelInfo, 4, 52, STATUS_INVALID_PARAMETER},
        {"channel info", asio::kGetChannelInfo, 52, 52, STATUS_SUCCESS},
        {"channel info long", asio::kGetChannelInfo, 52, 53, STATUS_INVALID_PARAMETER},
        {"sample types short", asio::kGetSampleTypes, 0, 11, STATUS_BUFFER_TOO_SMALL},
        {"sample types", asio::kGetSampleTypes, 0, 12, STATUS_SUCCESS},
        {"sample types long", asio::kGetSampleTypes, 0, 64, STATUS_SUCCESS},
        {"latency table short", asio::kGetLatencyTable, 0, 43, STATUS_BUFFER_TOO_SMALL},
        {"latency table", asio::kGetLatencyTable, 0, 44, STATUS_SUCCESS},
        {"latency table long", asio::kGetLatencyTable, 0, 45, STATUS_SUCCESS},
        {"buffer owned, size question", asio::kIsBufferOwned, 0, 0, STATUS_BUFFER_OVERFLOW},
        {"buffer owned short", asio::kIsBufferOwned, 0, 3, STATUS_BUFFER_TOO_SMALL},
        {"buffer owned", asio::kIsBufferOwned, 0, 4, STATUS_SUCCESS},
        {"sample type short", asio::kSetSampleType, 3, 0, STATUS_INVALID_PARAMETER},
        {"latency short", asio::kSetLatency, 3, 0, STATUS_INVALID_PARAMETER},
        {"latency without sizes", asio::kSetLatency, 4, 7, STATUS_SUCCESS},
        {"buffer sizes short", asio::kGetBufferSizes, 0, 7, STATUS_BUFFER_TOO_SMALL},
        {"buffer sizes", asio::kGetBufferSizes, 0, 8, STATUS_SUCCESS},
        {"rate short", asio::kGetSampleRate, 0, 3, STATUS_BUFFER_TOO_SMALL},
        {"rate long", asio::kGetSampleRate, 0, 8, STATUS_SUCCESS},
        {"can rate short", asio::kCanSampleRate, 3, 0, STATUS_INVALID_PARAMETER},
        {"set rate short", asio::kSetSampleRate, 2, 0, STATUS_INVALID_PARAMETER},
        {"range short", asio::kGetBufferSizeRange, 0, 15, STATUS_BUFFER_TOO_SMALL},
        {"range", asio::kGetBufferSizeRange, 0, 16, STATUS_SUCCESS},
        {"notify event short", asio::kSetNotifyEvent, 7, 0, STATUS_INVALID_PARAMETER},
        {"start short", asio::kStart, 4, 0, STATUS_INVALID_PARAMETER},
        {"create short", asio::kCreateBuffers, 11, 16, STATUS_INVALID_PARAMETER},
        {"create without room for the answer", asio::kCreateBuffers, 12, 0,
         STATUS_BUFFER_TOO_SMALL},
        {"mode short", asio::kSetDataMode, 3, 0, STATUS_INVALID_PARAMETER},
        {"check mode short", asio::kCheckAndSetDataMode, 0, 0, STATUS_INVALID_PARAMETER},
        {"get mode short", asio::kGetDataMode, 0, 3, STATUS_BUFFER_TOO_SMALL},
        {"not a request of the interface", asio::RequestCode(0x812, asio::kWrite), 4, 4,
         STATUS_NOT_SUPPORTED},
        {"another device's request", 0x220000, 4, 4, STATUS_NOT_SUPPORTED},
    };
    AsioClient client(link_);
    for (const LengthCase& c : cases) {
        // Both buffers get one spare byte. The output's last byte is a guard at index c.output,
        // beyond the length told to the driver, and the spare input byte keeps the writes below in
        // bounds for short rows.
        std::vector<uint8_t> input(c.input + 1, 0), output(c.output + 1, 0xEE);
        // Offset 4 is the direction field, after the 4-byte channel number. In the row with only 4
        // input bytes this lands in the spare byte and is never sent.
        if (c.code == asio::kGetChannelInfo)
            input[4] = 1;  // an input channel
        // Both latency rows carry index 2, but only the row with four input bytes is accepted. It
        // differs from the default 4, so the check after the loop can tell that it took effect.
        if (c.code == asio::kSetLatency || c.code == asio::kSetSampleRate ||
            c.code == asio::kCanSampleRate)
            input[0] = c.code == asio::kSetLatency ? 2 : 0;
        // Starts at a value larger than any buffer in the table, so a count left untouched fails
        // the checks for zero and for the upper limit.
        ULONG returned = 0xFFFF;
        const NTSTATUS status =
            client.Request(c.code, c.input ? input.data() : nullptr, c.input,
                           c.output ? output.data() : nullptr, c.output, &returned);
        EXPECT_EQ(status, c.expected) << c.name;
        // Nothing is written past the caller's buffer, whatever the driver answers.
        EXPECT_EQ(output[c.output], 0xEE) << c.name;
        // NT_ERROR is true only for error severity. STATUS_BUFFER_OVERFLOW is a warning and falls
        // through to the next branch, where a size is expected.
        if (NT_ERROR(status))
            EXPECT_EQ(returned, 0u) << c.name;
        else if (status == STATUS_BUFFER_OVERFLOW)
            EXPECT_GT(returned, c.output) << c.name;  // the size needed
        else
            EXPECT_LE(returned, c.output) << c.name;
    }
    // The refusals changed nothing: the latency is the one good request's.
    LONG table[11] = {};
    // Read as plain LONGs: element 0 is the current index, element 1 the count, and the nine
    // latencies follow.
    ASSERT_EQ(client.Request(asio::kGetLatencyTable, nullptr, 0, table, 44), STATUS_SUCCESS);
    EXPECT_EQ(table[0], 2);
}

TEST_F(AsioRequestsTest, ValuesOutsideTheirTablesAreRefusedAndChangeNothing) {
    AsioClient client(link_);
    for (ULONG type : {0u, 15u, 19u, 23u, 28u, 33u, 0xFFFFFFFFu})
        EXPECT_EQ(client.Set(asio::kSetSampleType, type), STATUS_INVALID_PARAMETER) << type;
    // The table has nine entries, so 9 is the first index past the end. 0xFFFFFFFF would be -1 as
    // a signed number, which a check of the upper limit alone would let through.
    for (ULONG index : {9u, 100u, 0xFFFFFFFFu})
        EXPECT_EQ(client.Set(asio::kSetLatency, index), STATUS_INVALID_PARAMETER) << index;
    // Only the refusal is checked, not which status it comes with.
    for (ULONG rate : {0u, 44100u, 2822400u})
        EXPECT_NE(client.Set(asio::kSetSampleRate, rate), STATUS_SUCCESS) << rate;
    asio::BufferSizes sizes{};
    ASSERT_EQ(client.Request(asio::kGetBufferSizes, nullptr, 0, &sizes, 8), STATUS_SUCCESS);
    EXPECT_EQ(sizes.frames, 480u);  // 10 ms, the default index 4
    EXPECT_EQ(client.Get(asio::kGetSampleRate), 48000u);
    LONG types[3] = {};
    // 12 bytes are enough because this headset offers a single type; one with three types would
    // need (2 + 3) * 4 = 20.
    ASSERT_EQ(client.Request(asio::kGetSampleTypes, nullptr, 0, types, 12), STATUS_SUCCESS);
    EXPECT_EQ(types[0], asio::kInt16LSB);
}

// The sample type and latency index a client reads.
std::pair<LONG, LONG> TypeAndLatency(AsioClient& client) {
    // Element 0 of either reply is the current choice. The arrays start at zero, so a failed
    // request yields 0 in its place.
    LONG types[3] = {}, table[11] = {};
    EXPECT_EQ(client.Request(asio::kGetSampleTypes, nullptr, 0, types, 12), STATUS_SUCCESS);
    EXPECT_EQ(client.Request(asio::kGetLatencyTable, nullptr, 0, table, 44), STATUS_SUCCESS);
    return {types[0], table[0]};
}

TEST_F(AsioRequestsTest, TheChoicesAreKeptAcrossAReplugAndBadStoredValuesAreLeftForTheDefaults) {
    // The interface link is looked up again after each plug, since the device behind the old one
    // is gone.
    auto replug = [&] {
        ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
        ASSERT_EQ(machine_->Plug(sim::MakeAsioHeadset()), STATUS_SUCCESS);
        link_ = machine_->FindInterface(GUID_AsioPrivateInterface, kAsioReferenceString);
    };
    {
        AsioClient client(link_);
        // This type is accepted although the endpoints offer 16-bit only: the choice is checked
        // against the known sample types, not against the headset's list.
        EXPECT_EQ(client.Set(asio::kSetSampleType, asio::kInt32LSB24), STATUS_SUCCESS);
        EXPECT_EQ(client.Set(asio::kSetLatency, 2), STATUS_SUCCESS);
        EXPECT_EQ(client.Set(asio::kSetSampleRate, 48000), STATUS_SUCCESS);
    }
    replug();
    {
        AsioClient client(link_);
        EXPECT_EQ(TypeAndLatency(client), std::make_pair(asio::kInt32LSB24, LONG(2)));
        EXPECT_EQ(client.Get(asio::kGetSampleRate), 48000u);
        // A settings file that says otherwise: out-of-range values are not taken.
        ASSERT_TRUE(WriteSetting(asio::kSettingLatency, 42));
        ASSERT_TRUE(WriteSetting(asio::kSettingSampleType, 99));
    }
    replug();
    AsioClient client(link_);
    // The defaults are expected, not the earlier choices: the bad values have overwritten the
    // stored index 2 and kInt32LSB24.
    EXPECT_EQ(TypeAndLatency(client),
              std::make_pair(asio::kDefaultSampleType, asio::kDefaultLatencyIndex));
}

TEST_F(AsioRequestsTest, ASettingChangedByAnyClientTellsEveryClient) {
    AsioClient first(link_), second(link_, true);
    const HANDLE firstEvent = first.CreateEvent(), secondEvent = second.CreateEvent();
    ASSERT_EQ(first.WithHandle(asio::kSetNotifyEvent, firstEvent), STATUS_SUCCESS);
    ASSERT_EQ(second.WithHandle(asio::kSetNotifyEvent, secondEvent), STATUS_SUCCESS);
    // One event per client.
    EXPECT_EQ(first.WithHandle(asio::kSetNotifyEvent, firstEvent), STATUS_INVALID_PARAMETER);
    // The events' state is read through object pointers. These references are the test's own, so
    // the first event can still be read after its client has released it, and both must be dropped
    // at the end.
    PKEVENT a = first.ReferenceEvent(firstEvent), b = second.ReferenceEvent(secondEvent);
    // The client that makes the change is told as well as the other one.
    EXPECT_EQ(second.Set(asio::kSetLatency, 3), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(a), 1);
    EXPECT_EQ(KeReadStateEvent(b), 1);
    // Nothing waits on these events, so they stay signaled until cleared. Without this, the checks
    // below would see the first change instead of the second.
    KeClearEvent(a);
    KeClearEvent(b);
    EXPECT_EQ(first.Set(asio::kReleaseNotifyEvent, 0), STATUS_SUCCESS);
    EXPECT_EQ(first.Set(asio::kReleaseNotifyEvent, 0), STATUS_INVALID_PARAMETER);
    // The type is already kInt16LSB here, yet the second client is told: a successful set notifies
    // even when the value stays the same.
    EXPECT_EQ(second.Set(asio::kSetSampleType, asio::kInt16LSB), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(a), 0);
    EXPECT_EQ(KeReadStateEvent(b), 1);
    ObDereferenceObject(a);
    ObDereferenceObject(b);
}

TEST_F(AsioRequestsTest, AHandleOfAnotherProcessIsNotTheCallersEvent) {
    AsioClient owner(link_), other(link_);
    const HANDLE event = owner.CreateEvent();
    // The other process has no such handle (or another object under that value).
    EXPECT_NE(other.WithHandle(asio::kSetNotifyEvent, event), STATUS_SUCCESS);
    // The null handle is sent at full length, so it is refused for its value and not for its size.
    EXPECT_EQ(other.WithHandle(asio::kSetNotifyEvent, nullptr), STATUS_INVALID_HANDLE);
    // The owner's success shows that the handle itself was good and that the refusal above came
    // from the process using it.
    EXPECT_EQ(owner.WithHandle(asio::kSetNotifyEvent, event), STATUS_SUCCESS);
}

}  // namespace
}  // namespace mtest
