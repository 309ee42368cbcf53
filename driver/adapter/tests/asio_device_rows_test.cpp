// The other makers' studio headsets that the ASIO interface knows by their USB identity: each
// starts from its own ASIO sample type, which is stored at once, streams in it, and is told by a
// vendor request to the device when ASIO streaming starts and when it stops. Every other headset
// keeps the default sample type without storing it and gets no such request. The headsets are
// the studio headset (the maker's ASIO chip) under each identity.
#include "driver/adapter/tests/asio_fixture.h"
#include "sim/headset/studio_headset.h"

namespace mtest {
namespace {

namespace studio = sim::studio_headset;

constexpr ULONGLONG kMs = 10000;
// The request that tells a headset that ASIO streaming starts (value 1) or stops (value 0).
constexpr UCHAR kAsioSwitchRequest = 7;

class AsioDeviceRowsTest : public MachineTest {
protected:
    void TearDown() override {
        EXPECT_EQ(plat::OutstandingUserMappings(), 0u);
        MachineTest::TearDown();
    }
    void Plug(USHORT vendor, USHORT product) {
        ASSERT_EQ(machine_->Plug(sim::MakeStudioHeadset(vendor, product)), STATUS_SUCCESS);
        ASSERT_TRUE(machine_->DeviceStarted());
        link_ = machine_->FindInterface(GUID_AsioPrivateInterface, kAsioReferenceString);
        ASSERT_FALSE(link_.empty());
    }
    sim::AudioDevice10* Headset() { return machine_->Bus().DeviceAs<sim::AudioDevice10>(); }
    // The sample type the settings hold, or empty.
    std::optional<LONG> StoredSampleType() {
        LONG value = 0;
        if (!NT_SUCCESS(AccessSettingsValue(machine_->Fdo(), kSettingsRead, nullptr,
                                            asio::kSettingSampleType, REG_BINARY, &value,
                                            sizeof(value))))
            return std::nullopt;
        return value;
    }
    // The wValue of every ASIO switch the headset was sent, oldest first. A switch is a vendor
    // request to the device, host to device, index 0, without data; anything else under its
    // request code is recorded as 0xFFFF.
    std::vector<USHORT> Switches() {
        std::vector<USHORT> values;
        for (const sim::StandardDevice::ControlRecord& r : Headset()->ControlLog()) {
            const USB_DEFAULT_PIPE_SETUP_PACKET setup = r.setup;
            if ((setup.bmRequestType & 0x60) != 0x40 || setup.bRequest != kAsioSwitchRequest)
                continue;
            const bool wellFormed = setup.bmRequestType == 0x40 && setup.wIndex == 0 &&
                                    setup.wLength == 0 && r.outData.empty();
            values.push_back(wellFormed ? USHORT(setup.wValue) : USHORT(0xFFFF));
        }
        return values;
    }

    std::u16string link_;
};

TEST_F(AsioDeviceRowsTest, EachKnownHeadsetStartsInItsSampleTypeAndIsToldOfStreaming) {
    struct Case {
        const char* name;
        USHORT vendor;
        USHORT product;
        LONG sampleType;
        bool known;         // stored at the start, and told of streaming
        UCHAR alternate;    // the setting the headset plays in
        UCHAR sampleBytes;  // in the shared buffers
    };
    using namespace headset_id;
    const Case cases[] = {
        {"24-bit interface", kOtherMakerVendor, kOtherAsio24Bit, asio::kInt24LSB, true, 2, 3},
        {"studio headset 1", kOtherMakerVendor, kOtherAsioStudio1, asio::kInt32LSB24, true, 3, 4},
        {"studio headset 2", kOtherMakerVendor, kOtherAsioStudio2, asio::kInt32LSB24, true, 3, 4},
        {"studio headset 3", kOtherMakerVendor, kOtherAsioStudio3, asio::kInt32LSB24, true, 3, 4},
        {"studio headset 4", kOtherMakerVendor, kOtherAsioStudio4, asio::kInt32LSB24, true, 3, 4},
        // The maker's own, and other products of the other maker, are not among them.
        {"the maker's studio headset", kMakerVendor, kSkarrow, asio::kInt16LSB, false, 1, 2},
        {"the other maker's variant B identity", kOtherMakerVendor, kOtherVariantB, asio::kInt16LSB,
         false, 1, 2},
        {"the other maker's next product", kOtherMakerVendor, kOtherAsioStudio4 + 1,
         asio::kInt16LSB, false, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plug(c.vendor, c.product);
        if (HasFatalFailure())
            return;
        if (c.known)
            EXPECT_EQ(StoredSampleType(), c.sampleType);
        else
            EXPECT_EQ(StoredSampleType(), std::nullopt);
        {
            AsioClient client(link_);
            // The current type, then the types every endpoint offers.
            LONG types[2 + asio::kMaxSampleTypes] = {};
            ULONG returned = 0;
            ASSERT_EQ(
                client.Request(asio::kGetSampleTypes, nullptr, 0, types, sizeof(types), &returned),
                STATUS_SUCCESS);
            EXPECT_EQ(types[0], c.sampleType);
            ASSERT_EQ(types[1], 3);
            EXPECT_EQ(std::vector<LONG>(types + 2, types + 5),
                      (std::vector<LONG>{asio::kInt16LSB, asio::kInt24LSB, asio::kInt32LSB24}));
            asio::ChannelInfo info{0, 1};
            ASSERT_EQ(
                client.Request(asio::kGetChannelInfo, &info, sizeof(info), &info, sizeof(info)),
                STATUS_SUCCESS);
            EXPECT_EQ(info.type, c.sampleType);

            // Streaming in that type: the headset plays the setting of its sample size, and is
            // told when streaming starts and stops (a headset that does not answer the request
            // streams all the same).
            Headset()->ClearControlLog();
            std::vector<asio::SharedBufferHeader*> buffers;
            ASSERT_EQ(client.CreateBuffers(480, {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {1, 2}, {1, 3}}, 3,
                                           &buffers),
                      STATUS_SUCCESS);
            for (const asio::SharedBufferHeader* b : buffers)
                EXPECT_EQ(b->size, 48u * 40 * 2 * c.sampleBytes);  // 40 ms of stereo
            EXPECT_TRUE(Switches().empty());
            const HANDLE handle = client.CreateEvent();
            ASSERT_EQ(client.WithHandle(asio::kStart, handle), STATUS_SUCCESS);
            EXPECT_EQ(Switches(), c.known ? std::vector<USHORT>{1} : std::vector<USHORT>{});
            sim::SpeakerSink* speaker = Headset()->Speaker(studio::kPlaybackEndpoint);
            speaker->Clear();
            plat::AdvanceTime(50 * kMs);
            ASSERT_FALSE(speaker->Packets().empty());
            for (const sim::SpeakerSink::Packet& p : speaker->Packets()) {
                EXPECT_EQ(p.alternateSetting, c.alternate);
                EXPECT_EQ(p.format.subframeSize, c.sampleBytes);
            }
            EXPECT_EQ(speaker->Dac().badPackets, 0u);
            for (const asio::SharedBufferHeader* b : buffers)
                EXPECT_GT(b->transferCount, 5u);
            ASSERT_EQ(client.Set(asio::kStop, 0), STATUS_SUCCESS);
            EXPECT_EQ(Switches(), c.known ? (std::vector<USHORT>{1, 0}) : std::vector<USHORT>{});
            ASSERT_EQ(client.Set(asio::kDisposeBuffers, 0), STATUS_SUCCESS);
        }
        ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    }
}

// The headset's own type is only where the settings hold none: a choice a client made, stored,
// outlives the replug.
TEST_F(AsioDeviceRowsTest, AStoredChoiceIsKeptOverTheHeadsetsOwnType) {
    Plug(headset_id::kOtherMakerVendor, headset_id::kOtherAsio24Bit);
    {
        AsioClient client(link_);
        EXPECT_EQ(client.Set(asio::kSetSampleType, asio::kInt16LSB), STATUS_SUCCESS);
    }
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    Plug(headset_id::kOtherMakerVendor, headset_id::kOtherAsio24Bit);
    EXPECT_EQ(StoredSampleType(), asio::kInt16LSB);
    AsioClient client(link_);
    LONG types[2 + asio::kMaxSampleTypes] = {};
    ASSERT_EQ(client.Request(asio::kGetSampleTypes, nullptr, 0, types, sizeof(types)),
              STATUS_SUCCESS);
    EXPECT_EQ(types[0], asio::kInt16LSB);
}

// Every stop of the streams tells the headset, whatever stops them: a suspend (and the resume
// that restarts them), and an owner that dies streaming.
TEST_F(AsioDeviceRowsTest, TheHeadsetIsToldWhenASuspendOrADyingOwnerStopsTheStreams) {
    Plug(headset_id::kOtherMakerVendor, headset_id::kOtherAsioStudio2);
    {
        AsioClient client(link_);
        ASSERT_EQ(client.CreateBuffers(480, {{0, 0}, {0, 1}, {1, 2}, {1, 3}}, 3, nullptr),
                  STATUS_SUCCESS);
        ASSERT_EQ(client.WithHandle(asio::kStart, client.CreateEvent()), STATUS_SUCCESS);
        plat::AdvanceTime(20 * kMs);
        ASSERT_EQ(machine_->SetDevicePower(PowerDeviceD3), STATUS_SUCCESS);
        EXPECT_EQ(Switches(), (std::vector<USHORT>{1, 0}));
        ASSERT_EQ(machine_->SetDevicePower(PowerDeviceD0), STATUS_SUCCESS);
        EXPECT_EQ(Switches(), (std::vector<USHORT>{1, 0, 1}));
        plat::AdvanceTime(20 * kMs);
        // The process ends with its file open and streaming.
    }
    EXPECT_EQ(Switches(), (std::vector<USHORT>{1, 0, 1, 0}));
    EXPECT_EQ(static_cast<CUSBAdapter*>(Adapter())->GetAsioState().streaming, 0);
}

}  // namespace
}  // namespace mtest
