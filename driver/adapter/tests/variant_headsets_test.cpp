// Headsets of the maker's chip variants B and C start through the driver's own start path with
// their chip's function: the chip's feature record on their endpoints, no IUSBAudioFunction face,
// terminals that offer their one type, and level and switch nodes that reach the chip's registers
// in the chip's own scales.
#include "machine_fixture.h"

#include "driver/adapter/functions/usb_audio10_function_bc.h"
#include "driver/device/nodes/node_interfaces.h"
#include "sim/headset/variant_headsets.h"

namespace mtest {
namespace {

namespace vh = sim::variant_headset;
constexpr LONG kDb = 0x10000;

struct Chip {
    const char* name;
    std::unique_ptr<sim::AudioDevice10> (*make)();
    ULONG featureMask;
    ULONG decoderMask;
};
const Chip kChips[] = {
    {"B", sim::MakeVariantBHeadset, 0x0F, 0},
    {"C", sim::MakeVariantCHeadset, 0x3FE02F, 12},
};

class VariantHeadsetTest : public MachineTest {
protected:
    // The nodes of a type in the device's order (lent).
    std::vector<ITopologyElement*> NodesOfType(ULONG type) {
        std::vector<ITopologyElement*> nodes;
        IAudioHal* hal = Adapter();
        for (ULONG i = 0; hal && i < hal->GetNodeCount(); ++i) {
            ITopologyElement* node = nullptr;
            if (NT_SUCCESS(hal->GetNode(i, &node)) && node && node->GetType() == type)
                nodes.push_back(node);
        }
        return nodes;
    }
    template <class T>
    T* Face(ITopologyElement* node, REFIID id) {
        PVOID face = nullptr;
        if (!node || !NT_SUCCESS(node->QueryInterface(id, &face)))
            return nullptr;
        static_cast<PUNKNOWN>(face)->Release();
        return static_cast<T*>(face);
    }
    std::optional<LONG> Register(UCHAR unit, UCHAR selector, UCHAR channel) {
        std::optional<LONG> value;
        machine_->Bus().WithDevice([&](plat::UsbDevice& device) {
            value = static_cast<sim::AudioDevice10&>(device).ControlValue(unit, selector, channel);
        });
        return value;
    }
};

TEST_F(VariantHeadsetTest, EachChipStartsWithItsRecordAndWithoutTheFunctionFace) {
    for (const Chip& chip : kChips) {
        SCOPED_TRACE(chip.name);
        ASSERT_EQ(machine_->Plug(chip.make()), STATUS_SUCCESS);
        ASSERT_TRUE(machine_->DeviceStarted());
        EXPECT_EQ(EndpointNames(), (std::vector<std::u16string>{u"HPOut00", u"MicIn00"}));
        EXPECT_EQ(References(KSCATEGORY_RENDER), std::vector<std::u16string>{u"HPOut00Wave"});
        EXPECT_EQ(References(KSCATEGORY_CAPTURE), std::vector<std::u16string>{u"MicIn00Wave"});
        IAudioHal* hal = Adapter();
        ASSERT_NE(hal, nullptr);
        // Both endpoints carry the chip's record (endpoint 0 the headphones, 1 the microphone).
        for (ULONG endpoint : {0u, 1u}) {
            DeviceFeatureInfo info{};
            ASSERT_EQ(hal->GetDeviceInfo(endpoint, &info), STATUS_SUCCESS);
            EXPECT_EQ(info.featureMask, chip.featureMask) << endpoint;
            EXPECT_EQ(info.decoderMask, chip.decoderMask) << endpoint;
            EXPECT_EQ(info.flags, 0u) << endpoint;
        }
        // The adapter keeps no function face for these chips and says so.
        PVOID face = nullptr;
        EXPECT_EQ(hal->QueryInterface(IID_IUSBAudioFunction, &face), STATUS_INVALID_PARAMETER);
        // The output terminal offers its one type and no type choice node.
        EXPECT_TRUE(NodesOfType(kNodeProcessing).empty());
        ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    }
}

// Levels set on the nodes reach the chip as its own register words; the mute switches the master
// channel only.
TEST_F(VariantHeadsetTest, LevelsAndMutesReachTheChipInItsScale) {
    struct Write {
        size_t volumeNode;  // in the device's order: headphones, boost, microphone
        UCHAR unit;
        LONG level;
        SHORT word;
    };
    struct Case {
        const Chip& chip;
        std::vector<Write> writes;
    };
    const Case kCases[] = {
        {kChips[0],
         {{0, vh::kHeadphoneUnit, -5 * kDb, SHORT(0xFC30)},
          {1, vh::kBoostUnit, 0x48000, 0x0480},
          {2, vh::kMicrophoneUnit, 9 * kDb, 5760},
          {2, vh::kMicrophoneUnit, 0, 3456}}},
        {kChips[1],
         {{0, vh::kHeadphoneUnit, -kDb, SHORT(0xFE00)},
          {1, vh::kBoostUnit, 33 * kDb, 0x0300},
          {2, vh::kMicrophoneUnit, 0, SHORT(0xFC00)}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.chip.name);
        ASSERT_EQ(machine_->Plug(c.chip.make()), STATUS_SUCCESS);
        const std::vector<ITopologyElement*> volumes = NodesOfType(kNodeVolume);
        ASSERT_EQ(volumes.size(), 3u);
        for (const Write& w : c.writes) {
            auto* level = Face<ILevelNode>(volumes[w.volumeNode], IID_ILevelNode);
            ASSERT_NE(level, nullptr);
            ULONG channels = 0;
            ASSERT_EQ(level->GetChannelCount(&channels), STATUS_SUCCESS);
            EXPECT_EQ(channels, w.volumeNode == 0 ? 2u : 1u);
            ASSERT_EQ(level->SetLevel(0, w.level), STATUS_SUCCESS);
            // Stereo units number their channels from 1, master-only ones use the master.
            const UCHAR channel = channels > 1 ? 1 : 0;
            EXPECT_EQ(Register(w.unit, USB_AUDIO_VOLUME_CONTROL, channel), w.word)
                << w.unit << " " << w.level;
        }
        // Each mute is one master switch; its node writes channel 0.
        const std::vector<ITopologyElement*> mutes = NodesOfType(kNodeMute);
        ASSERT_EQ(mutes.size(), 3u);
        auto* mute = Face<ISwitchNode>(mutes[0], IID_ISwitchNode);
        ASSERT_NE(mute, nullptr);
        ULONG channels = 0;
        ASSERT_EQ(mute->GetChannelCount(&channels), STATUS_SUCCESS);
        EXPECT_EQ(channels, 1u);
        ASSERT_EQ(mute->SetValue(0, 1), STATUS_SUCCESS);
        EXPECT_EQ(Register(vh::kHeadphoneUnit, USB_AUDIO_MUTE_CONTROL, 0), 1);
        ASSERT_EQ(mute->SetValue(0, 0), STATUS_SUCCESS);
        EXPECT_EQ(Register(vh::kHeadphoneUnit, USB_AUDIO_MUTE_CONTROL, 0), 0);
        ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    }
}

}  // namespace
}  // namespace mtest
