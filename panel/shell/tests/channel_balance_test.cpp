// Left/right balance over the per-channel scalar volumes of an endpoint.
#include "panel/shell/channel_balance.h"
#include "binding_fixture.h"

namespace {

class BalanceTest : public BindingTest {
protected:
    // A speaker with the given channel count, every channel at `level` percent.
    void Speaker(int channels, int master, int level) {
        VornaDoubleEndpoint& speaker =
            vorna->Add(0, EndpointType_Speaker, 1, kHeadsetId, kPlainFeatures);
        speaker.values[FormatKey(channels)].assign(1, u'1');
        Level(&speaker, -1, master);
        for (int channel = 0; channel < 8; ++channel)
            Level(&speaker, channel, level);
        Bind();
        vorna->calls.clear();
    }
    void Level(VornaDoubleEndpoint* speaker, int channel, int level) {
        const std::string value = std::to_string(level / 100.0);
        speaker->values[ParameterKey("VolumeScalarControl", channel)] =
            std::u16string(value.begin(), value.end());
    }
    void SetLevel(int channel, int level) { Level(&vorna->endpoints[0][0], channel, level); }
    // The channels written, in order.
    std::vector<int> Written() const {
        std::vector<int> channels;
        for (const VornaDoubleCall& call : vorna->calls)
            if (call.set)
                channels.push_back(call.parameter[0]);
        return channels;
    }
};

TEST_F(BalanceTest, TheBalancePointsAtTheSideThatKeepsTheMaster) {
    struct Case {
        int master;
        int balance;
        int left;
        int right;
    };
    const Case cases[] = {
        {80, 75, 40, 80}, {80, 20, 80, 32}, {80, 50, 80, 80},
        {0, 75, 0, 0},    {0, 20, 0, 0},    {100, 100, 0, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.master) + " " + std::to_string(c.balance));
        vorna->endpoints[0].clear();
        Speaker(2, c.master, 50);
        SetChannelBalance(EndpointType_Speaker, c.balance);
        EXPECT_EQ(GetChannelLevel(EndpointType_Speaker, 0), c.left);
        EXPECT_EQ(GetChannelLevel(EndpointType_Speaker, 1), c.right);
        EXPECT_EQ(GetChannelBalance(EndpointType_Speaker), c.master > 0 ? c.balance : 50);
    }
}

// The sides in the device's channel order: the front, rear and side speakers of each side move;
// the centre and the subwoofer stand on neither side and keep their level.
TEST_F(BalanceTest, MultichannelSidesLeaveTheCentreAndTheSubwoofer) {
    const struct {
        int channels;
        std::vector<int> written;
    } kLayouts[] = {{4, {0, 2, 1, 3}}, {6, {0, 4, 1, 5}}, {8, {0, 4, 6, 1, 5, 7}}};
    for (const auto& c : kLayouts) {
        SCOPED_TRACE(c.channels);
        vorna->endpoints[0].clear();
        Speaker(c.channels, 80, 10);
        SetChannelBalance(EndpointType_Speaker, 75);
        EXPECT_EQ(Written(), c.written);
        if (c.channels > 4) {
            EXPECT_EQ(GetChannelLevel(EndpointType_Speaker, 2), 10);
            EXPECT_EQ(GetChannelLevel(EndpointType_Speaker, 3), 10);
        }
    }
}

TEST_F(BalanceTest, ChannelsAtTheirLevelAreNotWrittenAndLevelsAreClamped) {
    Speaker(4, 80, 100);
    SetLeftRightLevels(EndpointType_Speaker, 150, -20);
    EXPECT_EQ(Written(), (std::vector<int>{1, 3}));
    EXPECT_EQ(GetChannelLevel(EndpointType_Speaker, 3), 0);
}

// The re-apply after volume events: a stereo side is its one channel, written only when it
// differs; a multichannel speaker keeps the level the user gave each of its channels.
TEST_F(BalanceTest, ResettingKeepsEveryChannelsOwnLevel) {
    Speaker(8, 80, 30);
    SetLevel(5, 70);
    SetLevel(4, 60);
    ResetSpeakerBalance();
    EXPECT_TRUE(Written().empty());
    EXPECT_EQ(GetChannelLevel(EndpointType_Speaker, 5), 70);
    EXPECT_EQ(GetChannelLevel(EndpointType_Speaker, 4), 60);
    vorna->endpoints[0].clear();
    Speaker(2, 80, 30);
    SetLevel(1, 70);
    ResetSpeakerBalance();
    EXPECT_TRUE(Written().empty());
}

TEST_F(BalanceTest, VolumeBalanceIsComputedByThePanel) {
    Speaker(2, 80, 80);
    const int32_t balance = 75;
    EXPECT_EQ(SetInt(EndpointType_Speaker, u"VolumeBalance", balance), 0);
    int32_t value = 0;
    EXPECT_EQ(GetInt(EndpointType_Speaker, u"VolumeBalance", &value), 0);
    EXPECT_EQ(value, 75);
    for (const VornaDoubleCall& call : vorna->calls)
        EXPECT_NE(call.name, u"VolumeBalance");
}

TEST(BalanceWithoutBinding, DoesNothing) {
    EXPECT_EQ(GetChannelLevel(EndpointType_Speaker, 0), 0);
    EXPECT_EQ(SetLeftRightLevels(EndpointType_Speaker, 10, 20), 100);
    EXPECT_EQ(GetChannelBalance(EndpointType_Speaker), 50);
}

}  // namespace
