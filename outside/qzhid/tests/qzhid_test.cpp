// QZHID_X64 as the panel loads it, on a machine with the real driver and the default headset,
// served through the gateway's socket: a button pressed on the headset reaches the caller's
// callback on a thread of the library, with the record of the feature it switches; the state the
// caller reports back lights the button's LED; the knob is left to the system; wrong ids, bad
// arguments and a missing machine get their own answers.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "outside/qzhid/hid_buttons.h"
#include "outside/qzhid/qzhid.h"
#include "platform/kernel/clock.h"
#include "sim/headset/audio_device10.h"
#include "sim/headset/default_headset.h"
#include "sim/testing/served_machine_test.h"

namespace {

struct Exports {
    PFN_StartDevice start;
    PFN_CloseDevice close;
    PFN_GetButtonDescription describe;
    PFN_GetCallBack getCallBack;
};

// What reached the callback, and on which thread. The callback answers as the panel does: the
// feature's new state goes into the record and back through the notify function.
struct Presses {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<HidButtonRecord> seen;
    std::vector<bool> onTestThread;
    std::thread::id testThread;
    HidNotifyFunction notify = nullptr;
    uint32_t answerState = 1;

    static Presses* current;
    static void Callback(HidButtonRecord* record) {
        Presses& self = *current;
        record->state = self.answerState;
        if (self.notify)
            self.notify(record, 0);
        std::lock_guard<std::mutex> guard(self.lock);
        self.seen.push_back(*record);
        self.onTestThread.push_back(std::this_thread::get_id() == self.testThread);
        self.changed.notify_all();
    }
    // Bounded only so that a lost press fails instead of hanging.
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30),
                                [&] { return seen.size() >= count; });
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(lock);
        return seen.size();
    }
};
Presses* Presses::current = nullptr;

class QzhidTest : public stest::ServedMachineTest {
protected:
    QzhidTest() : ServedMachineTest("qzhid", QZHID_MODULE) {}
    void SetUp() override {
        ServedMachineTest::SetUp();
        if (HasFatalFailure())
            return;
        x_.start = Take<PFN_StartDevice>("StartDevice");
        x_.close = Take<PFN_CloseDevice>("CloseDevice");
        x_.describe = Take<PFN_GetButtonDescription>("GetButtonDescription");
        x_.getCallBack = Take<PFN_GetCallBack>("GetCallBack");
        for (void* f :
             {(void*)x_.start, (void*)x_.close, (void*)x_.describe, (void*)x_.getCallBack})
            ASSERT_NE(f, nullptr);
        presses_.testThread = std::this_thread::get_id();
        Presses::current = &presses_;
    }
    void CloseLibrary() override {
        if (x_.close)
            x_.close();
    }

    // The ids as the panel writes them: zero-padded 260-character buffers.
    struct IdText {
        char16_t text[qzhid::kIdTextChars] = {};
        explicit IdText(const char16_t* value) {
            for (size_t i = 0; value[i] && i + 1 < qzhid::kIdTextChars; ++i)
                text[i] = value[i];
        }
    };
    int Start(const char16_t* vendor = u"0x3C77", const char16_t* product = u"0x0240") {
        const IdText v(vendor), p(product);
        return x_.start(&Presses::Callback, v.text, p.text);
    }
    void OnHeadset(const std::function<void(sim::HidFunction&)>& action) {
        machine_->Bus().WithDevice(
            [&](plat::UsbDevice& d) { action(*static_cast<sim::AudioDevice10&>(d).Hid()); });
    }
    uint8_t Leds() {
        uint8_t leds = 0;
        OnHeadset([&](sim::HidFunction& hid) { leds = hid.Leds(); });
        return leds;
    }
    // The HID class polls every 10 ms of kernel time.
    static void Wait(ULONG ms) { plat::AdvanceTime(ms * plat::kTicksPerMs); }

    Exports x_{};
    Presses presses_;
};

TEST_F(QzhidTest, AButtonPressedOnTheHeadsetReachesTheCallerOnTheLibrarysThread) {
    ASSERT_EQ(Start(), kQzhidOk);
    void* notify = nullptr;
    ASSERT_EQ(x_.getCallBack(&notify), kQzhidOk);
    presses_.notify = reinterpret_cast<HidNotifyFunction>(notify);

    OnHeadset([](sim::HidFunction& hid) { hid.Click(sim::HidFunction::Button::NoiseCancel); });
    Wait(50);
    ASSERT_TRUE(presses_.WaitFor(1));
    {
        std::lock_guard<std::mutex> guard(presses_.lock);
        const HidButtonRecord& r = presses_.seen.front();
        EXPECT_EQ(r.buttonId, kHidButtonNoiseCancel);
        EXPECT_EQ(r.endpointType, 2u);  // the microphone
        EXPECT_EQ(r.dataFlow, 1u);
        EXPECT_NE(r.hasState, 0u);
        EXPECT_FALSE(presses_.onTestThread.front());
    }
    // The state reported from inside the callback lit the button's LED.
    EXPECT_EQ(Leds(), sim::hid::kNoiseCancelLedBit);

    // Held down over several polls, a button is one press; the surround button is the other.
    OnHeadset([](sim::HidFunction& hid) { hid.Press(sim::HidFunction::Button::Surround); });
    Wait(50);
    OnHeadset([](sim::HidFunction& hid) { hid.Release(sim::HidFunction::Button::Surround); });
    Wait(50);
    ASSERT_TRUE(presses_.WaitFor(2));
    {
        std::lock_guard<std::mutex> guard(presses_.lock);
        ASSERT_EQ(presses_.seen.size(), 2u);
        EXPECT_EQ(presses_.seen[1].buttonId, kHidButtonSurround);
        EXPECT_EQ(presses_.seen[1].endpointType, 1u);  // the playback, listed as the speaker
        EXPECT_EQ(presses_.seen[1].dataFlow, 0u);
    }
    EXPECT_EQ(Leds(), sim::hid::kNoiseCancelLedBit | sim::hid::kSurroundLedBit);

    // Switched off again: its LED goes dark, the other stays.
    presses_.answerState = 0;
    OnHeadset([](sim::HidFunction& hid) { hid.Click(sim::HidFunction::Button::Surround); });
    Wait(50);
    ASSERT_TRUE(presses_.WaitFor(3));
    EXPECT_EQ(Leds(), sim::hid::kNoiseCancelLedBit);
}

TEST_F(QzhidTest, TheKnobIsLeftToTheSystemAndAClosedDeviceTellsNobody) {
    ASSERT_EQ(Start(), kQzhidOk);
    OnHeadset([](sim::HidFunction& hid) { hid.TurnKnob(3); });
    OnHeadset([](sim::HidFunction& hid) { hid.TurnKnob(-2); });
    Wait(200);
    // The knob's reports were taken from the headset, and none of them was a press.
    size_t left = 1;
    OnHeadset([&](sim::HidFunction& hid) { left = hid.QueuedReports(); });
    EXPECT_EQ(left, 0u);
    OnHeadset([](sim::HidFunction& hid) { hid.Click(sim::HidFunction::Button::Surround); });
    Wait(50);
    ASSERT_TRUE(presses_.WaitFor(1));
    EXPECT_EQ(presses_.Count(), 1u);

    EXPECT_EQ(x_.close(), kQzhidOk);
    // The server lets go of the HID interface when it sees the connection end.
    for (int i = 0; i < 30000 && server_->Connections() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(server_->Connections(), 0u);
    OnHeadset([](sim::HidFunction& hid) { hid.Click(sim::HidFunction::Button::Surround); });
    Wait(50);
    // The system goes on reading the interface for its volume keys: the press is taken from the
    // headset and reaches no program.
    OnHeadset([&](sim::HidFunction& hid) { left = hid.QueuedReports(); });
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(presses_.Count(), 1u);
    EXPECT_EQ(x_.close(), kQzhidOk);  // closing twice is harmless
}

TEST_F(QzhidTest, WrongIdsAndBadArgumentsGetTheirAnswers) {
    const struct {
        const char16_t* vendor;
        const char16_t* product;
        int expected;
    } cases[] = {
        {u"0x3C78", u"0x0240", kQzhidNoDevice},  // another maker's id
        {u"0x3C77", u"0x0241", kQzhidNoDevice},
        {u"3C77", u"0x0240", kQzhidInvalidArgument},
        {u"0x3C7", u"0x0240", kQzhidInvalidArgument},
        {u"0x3C77", u"0x02400", kQzhidInvalidArgument},
        {u"0x3G77", u"0x0240", kQzhidInvalidArgument},
        {u"", u"", kQzhidInvalidArgument},
        {u"0x3c77", u"0x0240", kQzhidOk},  // digits in either case
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Start(c.vendor, c.product), c.expected);
        x_.close();
    }
    const IdText v(u"0x3C77"), p(u"0x0240");
    EXPECT_EQ(x_.start(nullptr, v.text, p.text), kQzhidInvalidArgument);
    EXPECT_EQ(x_.start(&Presses::Callback, nullptr, p.text), kQzhidInvalidArgument);
    EXPECT_EQ(x_.getCallBack(nullptr), kQzhidInvalidArgument);

    // The machine gone: no connection rather than no device.
    server_->Stop();
    EXPECT_EQ(Start(), kQzhidNoConnection);
}

TEST_F(QzhidTest, TheButtonDescriptionIsAskedForBySizeThenFilled) {
    uint32_t size = 0;
    EXPECT_EQ(x_.describe(nullptr, &size), E_INVALIDARG);
    ASSERT_EQ(size, 2 * sizeof(HidButtonRecord));
    EXPECT_EQ(x_.describe(nullptr, nullptr), E_POINTER);
    HidButtonRecord records[2] = {};
    uint32_t small = sizeof(HidButtonRecord);
    EXPECT_EQ(x_.describe(records, &small), kQzhidBufferTooSmall);
    EXPECT_EQ(small, size);
    EXPECT_EQ(records[0].buttonId, 0u);  // nothing written into a buffer that is too small
    ASSERT_EQ(x_.describe(records, &size), S_OK);
    EXPECT_EQ(records[0].buttonId, kHidButtonSurround);
    EXPECT_EQ(records[1].buttonId, kHidButtonNoiseCancel);
    for (const auto& r : records) {
        EXPECT_NE(r.hasState, 0u);
        EXPECT_EQ(r.state, 0u);
    }

    // A state reported through notify is part of the next description, and lights the LED.
    ASSERT_EQ(Start(), kQzhidOk);
    void* place = nullptr;
    ASSERT_EQ(x_.getCallBack(&place), kQzhidOk);
    auto notify = reinterpret_cast<HidNotifyFunction>(place);
    records[0].state = 1;
    notify(&records[0], 0);
    HidButtonRecord unknown{};
    unknown.buttonId = 7;
    unknown.state = 1;
    notify(&unknown, 0);  // not one of the headset's buttons: ignored
    notify(nullptr, 0);
    HidButtonRecord again[2] = {};
    ASSERT_EQ(x_.describe(again, &size), S_OK);
    EXPECT_EQ(again[0].state, 1u);
    EXPECT_EQ(again[1].state, 0u);
    EXPECT_EQ(Leds(), sim::hid::kSurroundLedBit);
}

// The states reported for a device are that device's: once it is closed the description holds
// none again, and a device opened afterwards starts from none.
TEST_F(QzhidTest, ClosingTheDeviceForgetsTheReportedStates) {
    ASSERT_EQ(Start(), kQzhidOk);
    void* place = nullptr;
    ASSERT_EQ(x_.getCallBack(&place), kQzhidOk);
    HidButtonRecord records[2] = {};
    uint32_t size = sizeof(records);
    ASSERT_EQ(x_.describe(records, &size), S_OK);
    records[1].state = 1;
    reinterpret_cast<HidNotifyFunction>(place)(&records[1], 0);
    ASSERT_EQ(x_.describe(records, &size), S_OK);
    EXPECT_EQ(records[1].state, 1u);
    EXPECT_EQ(x_.close(), kQzhidOk);
    ASSERT_EQ(x_.describe(records, &size), S_OK);
    EXPECT_EQ(records[1].state, 0u);
    ASSERT_EQ(Start(), kQzhidOk);
    ASSERT_EQ(x_.describe(records, &size), S_OK);
    EXPECT_EQ(records[0].state, 0u);
    EXPECT_EQ(records[1].state, 0u);
}

// The library's view of a report: presses are the buttons that went down.
TEST(QzhidButtons, APressIsAButtonGoingDown) {
    const struct {
        uint8_t previous, report;
        std::vector<uint32_t> pressed;
    } cases[] = {
        {0x00, 0x04, {kHidButtonSurround}},
        {0x00, 0x08, {kHidButtonNoiseCancel}},
        {0x00, 0x0C, {kHidButtonSurround, kHidButtonNoiseCancel}},
        {0x04, 0x04, {}},                       // held
        {0x04, 0x00, {}},                       // let go
        {0x04, 0x0C, {kHidButtonNoiseCancel}},  // the second while the first is held
        {0x00, 0x01, {}},                       // the knob
        {0x00, 0x02, {}},
        {0x00, 0xF0, {}},  // padding bits
    };
    for (const auto& c : cases) {
        std::vector<uint32_t> got;
        for (const qzhid::ButtonInfo* b : qzhid::Pressed(c.previous, c.report))
            got.push_back(b->buttonId);
        EXPECT_EQ(got, c.pressed) << int(c.previous) << " -> " << int(c.report);
    }
}

}  // namespace
