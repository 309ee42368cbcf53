// The gateway's frames: every request and answer survives its trip, and a body that breaks the
// format in any way is refused whole.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "outside/gateway/gateway_wire.h"

namespace {

using gateway::Op;
using gateway::Request;

// Drops the 4-byte count that opens each frame, because the decoders take the body alone. The
// frame must hold at least those 4 bytes.
std::vector<uint8_t> Body(const std::vector<uint8_t>& frame) {
    return std::vector<uint8_t>(frame.begin() + 4, frame.end());
}

// One request for each of several operations, filling the members that operation uses and leaving
// the others at their defaults. The trip test compares all members, so a default that comes back
// changed is caught too.
std::vector<Request> SampleRequests() {
    std::vector<Request> requests;
    // The reference points into the vector, and the next add may move the elements, so each one is
    // filled completely before add is called again.
    auto add = [&](Op op) -> Request& {
        requests.emplace_back();
        requests.back().op = op;
        // Taken after the element is added, so sequences run 1, 2, 3 and no two samples share one.
        requests.back().sequence = uint32_t(requests.size());
        return requests.back();
    };
    add(Op::ListInterfaces).guid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    add(Op::Open).text = u"\\??\\USB#VID_3C77&PID_0240#{guid}\\SPKOut00Wave";
    Request& ioctl = add(Op::Ioctl);
    // Wider than 32 bits, so a handle cut to its low half would come back as 0x34567890 and fail
    // the comparison.
    ioctl.handle = 0x1234567890ull;
    ioctl.code = 0x2F0003;
    ioctl.outputBytes = 1024;
    ioctl.data = {1, 2, 3, 4, 5};
    // Two bytes, well within the 1024 of outputBytes; a value larger than the answer buffer is
    // refused, as the malformed cases show.
    ioctl.value = {6, 7};
    add(Op::Close).handle = 7;
    Request& event = add(Op::EnableEvent);
    event.handle = 9;
    event.cookie = 42;
    event.data.assign(32, 0xAB);
    add(Op::DisableEvent).handle = 11;
    add(Op::WatchDevices).guid = {9, 9, 9, {9}};
    Request& setDefault = add(Op::SetDefault);
    setDefault.code = 1;
    setDefault.text = u"link";
    add(Op::GetDefault).code = 0;
    Request& pin = add(Op::OpenPin);
    pin.handle = 3;
    pin.code = 0;
    pin.data.assign(82, 0x11);
    Request& write = add(Op::WriteStream);
    write.handle = 4;
    // Exactly the largest data allowed, so the bound itself has to be accepted.
    write.data.assign(gateway::kMaxDataBytes, 0x22);
    add(Op::OpenHid).text = u"\\\\?\\HID#VID_3C77&PID_0240&MI_03#1&0&03#{guid}";
    Request& output = add(Op::WriteHid);
    output.handle = 5;
    output.data = {0x03};
    Request& listen = add(Op::Listen);
    listen.code = 1;
    listen.text = u"\\\\?\\USB#VID_3C77&PID_0240#{guid}\\MICIn00Wave";
    return requests;
}

TEST(GatewayWire, EveryRequestSurvivesItsTrip) {
    for (const Request& sent : SampleRequests()) {
        const std::vector<uint8_t> frame = gateway::EncodeRequest(sent);
        // The count covers the body only, not its own 4 bytes.
        ASSERT_EQ(gateway::FrameBodySize(frame.data()), frame.size() - 4);
        const auto body = Body(frame);
        const auto got = gateway::DecodeRequest(body.data(), body.size());
        // Stops the test here, since the lines below dereference the result; the printed number
        // tells which operation failed.
        ASSERT_TRUE(got.has_value()) << int(sent.op);
        EXPECT_EQ(got->op, sent.op);
        EXPECT_EQ(got->sequence, sent.sequence);
        // A GUID is 4 + 2 + 2 + 8 = 16 bytes without padding, so comparing raw memory compares
        // exactly its members.
        EXPECT_EQ(std::memcmp(&got->guid, &sent.guid, sizeof(GUID)), 0);
        EXPECT_EQ(got->text, sent.text);
        EXPECT_EQ(got->handle, sent.handle);
        EXPECT_EQ(got->code, sent.code);
        EXPECT_EQ(got->outputBytes, sent.outputBytes);
        EXPECT_EQ(got->cookie, sent.cookie);
        EXPECT_EQ(got->data, sent.data);
        EXPECT_EQ(got->value, sent.value);
    }
}

TEST(GatewayWire, AnswersAndNotificationsSurviveTheirTrip) {
    gateway::Response list;
    list.op = Op::ListInterfaces;
    list.sequence = 5;
    // The top bit is set, so the status is negative as an int32_t and its sign has to survive the
    // trip.
    list.status = int32_t(0xC000000D);
    // Texts of different lengths show that each one is split off at its own end.
    list.texts = {u"a", u"bc"};
    gateway::Response ioctl;
    ioctl.op = Op::Ioctl;
    ioctl.sequence = 6;
    ioctl.returned = 40;
    ioctl.data = {9, 8, 7};
    // A write that took part of what it was given says why.
    gateway::Response write;
    write.op = Op::WriteStream;
    write.sequence = 7;
    write.returned = 1024;
    write.texts = {u"the stream holds at most 4 s of its audio until it runs"};
    for (const gateway::Response& sent : {list, ioctl, write}) {
        const auto body = Body(gateway::EncodeResponse(sent));
        const auto got = gateway::DecodeServerFrame(body.data(), body.size());
        // Answers and notifications come out of the same decoder, and isResponse says which of the
        // two members was filled.
        ASSERT_TRUE(got && got->isResponse);
        EXPECT_EQ(got->response.op, sent.op);
        EXPECT_EQ(got->response.sequence, sent.sequence);
        EXPECT_EQ(got->response.status, sent.status);
        EXPECT_EQ(got->response.texts, sent.texts);
        EXPECT_EQ(got->response.returned, sent.returned);
        EXPECT_EQ(got->response.data, sent.data);
    }
    // Entries that give no data leave it empty, and the comparison below then checks that none
    // appears on the way.
    const gateway::Notification pushes[] = {
        {gateway::Push::Event, 42, 0, u""},
        {gateway::Push::DeviceRemoved, 0, 0, u"link"},
        {gateway::Push::DefaultChanged, 1, 0, u"mic"},
        {gateway::Push::StreamDrained, 0, 77, u""},
        {gateway::Push::HidReport, 0, 78, u"", {0x04}},
        {gateway::Push::VolumeChanged, 1, 0, u""},
        {gateway::Push::Accepted, 0, 0, u""},
        {gateway::Push::Refused, 0xC000009A, 0, u"the gateway serves at most 32 clients at once"},
        {gateway::Push::SettingChanged, 0, 0, u""},
    };
    for (const auto& sent : pushes) {
        const auto body = Body(gateway::EncodeNotification(sent));
        const auto got = gateway::DecodeServerFrame(body.data(), body.size());
        ASSERT_TRUE(got && !got->isResponse);
        EXPECT_EQ(got->notification.kind, sent.kind);
        EXPECT_EQ(got->notification.cookie, sent.cookie);
        EXPECT_EQ(got->notification.handle, sent.handle);
        EXPECT_EQ(got->notification.text, sent.text);
        EXPECT_EQ(got->notification.data, sent.data);
    }
}

// Overwrites four bytes in place, lowest byte first: 99 becomes 63 00 00 00 in hexadecimal. The
// assertion leaves only this helper, so an offset past the end marks the test failed but the
// caller goes on with the body unchanged.
void PutU32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    const uint8_t le[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                           uint8_t(value >> 24)};
    ASSERT_LE(at + sizeof(le), bytes.size());
    std::memcpy(bytes.data() + at, le, sizeof(le));
}

// Each patched case starts from a properly encoded body and spoils one thing. The offsets follow
// the encoding: the kind at 0 and the sequence at 4; then for Open the text's character count at
// 8, and for Ioctl outputBytes at 20 and the data count at 24.
TEST(GatewayWire, MalformedBodiesAreRefusedWhole) {
    Request open;
    open.op = Op::Open;
    open.text = u"abc";
    const auto openBody = Body(gateway::EncodeRequest(open));
    Request ioctl;
    ioctl.op = Op::Ioctl;
    ioctl.outputBytes = 16;
    ioctl.data = {1, 2, 3};
    ioctl.value = {4};
    const auto ioctlBody = Body(gateway::EncodeRequest(ioctl));

    struct Case {
        const char* what;
        std::vector<uint8_t> body;
    };
    std::vector<Case> cases;
    // An empty vector may hand over a null pointer with size 0, so the size has to be checked
    // before anything is read.
    cases.push_back({"empty", {}});
    cases.push_back({"kind without sequence", {2, 0, 0, 0}});
    auto unknown = openBody;
    PutU32(unknown, 0, 99);
    cases.push_back({"unknown request", unknown});
    auto response = openBody;
    // The kResponse bit marks an answer, and the request decoder has to refuse a kind that carries
    // it.
    PutU32(response, 0, gateway::kResponse | 2);
    cases.push_back({"an answer sent as a request", response});
    // Loses half of the last UTF-16 character, while the count still says 3.
    cases.push_back({"text cut short", std::vector<uint8_t>(openBody.begin(), openBody.end() - 1)});
    auto longText = openBody;
    PutU32(longText, 8, gateway::kMaxTextChars + 1);
    cases.push_back({"text over its bound", longText});
    auto hugeText = openBody;
    // Doubled to a byte size, this count no longer fits 32 bits, so it has to be judged before any
    // such arithmetic can be relied on.
    PutU32(hugeText, 8, 0xFFFFFFFF);
    cases.push_back({"text count that wraps", hugeText});
    auto extra = openBody;
    extra.push_back(0);
    cases.push_back({"bytes left over", extra});
    auto bigAnswer = ioctlBody;
    // Only the number changes and the body still holds all it announces, so the bound alone can
    // refuse it.
    PutU32(bigAnswer, 20, gateway::kMaxDataBytes + 1);
    cases.push_back({"answer buffer over its bound", bigAnswer});
    auto dataPast = ioctlBody;
    // Claims 4 bytes of data where the request carries 3.
    PutU32(dataPast, 24, 4);
    cases.push_back({"data past the body", dataPast});
    auto bigValue = ioctlBody;
    // The request still carries a value of 1 byte, which cannot fit an answer buffer of 0.
    PutU32(bigValue, 20, 0);
    cases.push_back({"a value larger than the answer buffer", bigValue});
    for (const Case& c : cases)
        EXPECT_FALSE(gateway::DecodeRequest(c.body.data(), c.body.size()).has_value()) << c.what;
}

TEST(GatewayWire, FrameCountsOutsideTheBoundsAreRefused) {
    struct Case {
        uint32_t count;
        bool accepted;
    };
    // Both ends of the range with their neighbours: 8 is the smallest body, a kind and a sequence
    // of 4 bytes each, and kMaxFrameBytes is itself still accepted.
    const Case cases[] = {{0, false},
                          {7, false},
                          {8, true},
                          {gateway::kMaxFrameBytes, true},
                          {gateway::kMaxFrameBytes + 1, false},
                          {0xFFFFFFFF, false}};
    for (const Case& c : cases) {
        // Only the count's four bytes exist here, so FrameBodySize may not look beyond them.
        const uint8_t bytes[4] = {uint8_t(c.count), uint8_t(c.count >> 8), uint8_t(c.count >> 16),
                                  uint8_t(c.count >> 24)};
        EXPECT_EQ(gateway::FrameBodySize(bytes).has_value(), c.accepted) << c.count;
    }
}

// A frame's first byte may be waited for without end; once it has come, the rest must follow
// within the bound: a frame in pieces that arrive in time is read, one left unfinished is not.
TEST(GatewayWire, AStartedFrameMustBeWholeWithinItsBound) {
    Request list;
    list.op = Op::ListInterfaces;
    const std::vector<uint8_t> frame = gateway::EncodeRequest(list);
    struct Case {
        const char* what;
        size_t sent;     // bytes of the frame written before the read
        bool restLater;  // the rest written by another thread while the read waits
        int withinMs;
        bool read;
    };
    // The late first byte comes after about 100 ms against a bound of 50, so that case passes only
    // if the time runs from the first byte and not from the call. Six bytes are the whole count
    // and 2 bytes of body.
    const Case cases[] = {
        {"whole", frame.size(), false, 1000, true},
        {"in pieces", 3, true, 30000, true},
        {"the first byte late", 0, true, 50, true},
        {"half a count, no more", 2, false, 50, false},
        {"a count and part of the body, no more", 6, false, 50, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        // The socket keeps these bytes until they are read. With nothing to send, write returns 0,
        // which matches as well.
        ASSERT_EQ(write(ends[1], frame.data(), c.sent), ssize_t(c.sent));
        std::thread rest;
        if (c.restLater)
            rest = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                (void)!write(ends[1], frame.data() + c.sent, frame.size() - c.sent);
            });
        std::vector<uint8_t> body;
        // The writing end is still open, so an unfinished frame has to end by its time bound and
        // not by the end of the stream. An expectation rather than an assertion lets the code go
        // on to join the thread.
        EXPECT_EQ(gateway::ReceiveFrameWithin(ends[0], &body, c.withinMs), c.read);
        if (c.read) {
            EXPECT_EQ(body, std::vector<uint8_t>(frame.begin() + 4, frame.end()));
        }
        // Joined before the sockets close and before the thread object is destroyed: the thread
        // uses this case's locals, and destroying a joinable std::thread ends the program.
        if (rest.joinable())
            rest.join();
        close(ends[0]);
        close(ends[1]);
    }
}

}  // namespace
