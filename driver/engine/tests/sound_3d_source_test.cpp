#include <gtest/gtest.h>

#include <cmath>

#include "driver/engine/context/sound_3d_source.h"
#include "driver/engine/core/parameter_block.h"

namespace {

// A source and the default listener (rolloff scale 1), recomputed once.
class Sound3DSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        listener.InitDefault();
        listener.Recompute(1);
    }

    // Moves the source and updates it against the listener (whose changes then count as taken).
    ULONG MoveTo(float x, float y, float z) {
        source.Current().position = {x, y, z};
        return Update();
    }
    ULONG Update() {
        const ULONG result = source.Update(listener);
        listener.ClearChangeMask();
        return result;
    }

    DspParameterBlock parameters;
    CDs3dListener listener{&parameters, 0};
    CSound3DSource source{&parameters};
};

TEST_F(Sound3DSourceTest, PositionsGiveTheOctantAnglesGridAndWeights) {
    const struct {
        float x, y, z;
        float azimuth, elevation;
        LONG gridAzimuth, gridElevation;
        LONG front;
    } cases[] = {
        {0, 0, 0, 0, 0, 0, 0, 32768},  // on the listener
        {1, 0, 1, 45, 0, 45, 0, 65536},    {0, 0, -1, 180, 0, 180, 0, 0},
        {0, 0, 5, 0, 0, 0, 0, 65536},      {1, 0, 0, 90, 0, 90, 0, 32768},
        {-1, 0, 0, -90, 0, -90, 0, 32768}, {2, 0, 1, 67.5f, 0, 69, 0, 49152},
        {-1, 0, -1, -135, 0, -135, 0, 0},  {0, 1, 1, 0, 45, 0, 48, 65536},
        {0, 3, 0, 0, 90, 0, 90, 32768},  // overhead: azimuth collapses
        {0, -1, 1, 0, -45, 0, -48, 65536},
    };
    for (const auto& c : cases) {
        MoveTo(c.x, c.y, c.z);
        EXPECT_NEAR(source.GetAzimuth(), c.azimuth, 1e-4) << c.x << "," << c.y << "," << c.z;
        EXPECT_NEAR(source.GetElevation(), c.elevation, 1e-4) << c.x << "," << c.y << "," << c.z;
        EXPECT_EQ(source.GetGridAzimuth(), c.gridAzimuth) << c.x << "," << c.y << "," << c.z;
        EXPECT_EQ(source.GetGridElevation(), c.gridElevation) << c.x << "," << c.y << "," << c.z;
        EXPECT_EQ(source.GetFrontWeight(), c.front) << c.x << "," << c.y << "," << c.z;
        EXPECT_EQ(source.GetFrontWeight() + source.GetRearWeight(), 65536);
    }
}

TEST(Ds3dGrid, QuantizesElevationBySixAndAzimuthByElevationBand) {
    const struct {
        float azimuth, elevation;
        LONG gridAzimuth, gridElevation;
    } cases[] = {
        {0, 2.9f, 0, 6},   {10, 89, 0, 90},        {-179, 0, 180, 0},
        {3.9f, 0, 3, 0},   {4.4f, 0, 6, 0},  // rounded up once, then to the step
        {4.6f, 0, 6, 0},   {50, 40, 48, 42},       {50, 70, 48, 72},
        {-1.4f, 0, -3, 0}, {-100, -35, -102, -36},
    };
    for (const auto& c : cases) {
        LONG a = 0, e = 0;
        QuantizeDirection(c.azimuth, c.elevation, &a, &e);
        EXPECT_EQ(a, c.gridAzimuth) << c.azimuth << " " << c.elevation;
        EXPECT_EQ(e, c.gridElevation) << c.azimuth << " " << c.elevation;
    }
    // Near the listener both weights tend to one half.
    LONG front = 0, rear = 0;
    ComputeFrontRearWeights(0, 0, &front, &rear, 0.0f);
    EXPECT_EQ(front, 32768);
    ComputeFrontRearWeights(0, 0, &front, &rear, 0.25f);
    EXPECT_EQ(front, 49152);
}

TEST_F(Sound3DSourceTest, DistanceRollsOffFromTheMinimumDistance) {
    const struct {
        float distance, minimum, maximum, rolloff;
        float level;
    } cases[] = {
        {10, 1, 1e9f, 1, -2000}, {1, 0, 1e9f, 1, -4000},
        {0.5f, 1, 1e9f, 1, 0},   {100, 1, 10, 1, -2000},
        {10, 1, 1e9f, 0, 0},     {10, 1, 1e9f, 2, -2000 * std::log10(19.0f)},
        {10, 20, 10, 1, 0},
    };
    for (const auto& c : cases) {
        source.Current().minDistance = c.minimum;
        source.Current().maxDistance = c.maximum;
        listener.Current().rolloffFactor = c.rolloff;
        listener.Recompute(0);
        MoveTo(0, 0, c.distance);
        EXPECT_NEAR(source.GetDistanceLevel(), c.level, 0.05) << c.distance << " " << c.minimum;
        const double gain = std::pow(10.0, c.level / 2000.0);
        EXPECT_NEAR(source.GetGain16(), std::floor(gain * 65535 + 0.5), 1.0) << c.distance;
    }
}

TEST_F(Sound3DSourceTest, MovingSourcesShiftPitchByTheDopplerFactor) {
    const struct {
        float velocity;
        float listenerVelocity;
        float dopplerFactor;
        LONG expected;
    } cases[] = {
        {34.2f, 0, 1, 58982},   // receding
        {-3420, 0, 1, 655360},  // approaching fast: limited to 10
        {0, -34.2f, 1, 58982},  // the listener recedes instead
        {34.2f, 0, 0, 65536},   // Doppler switched off
        {-34.2f, 0, 2, 78643},
    };
    MoveTo(0, 0, 5);
    for (const auto& c : cases) {
        listener.Current().velocity = {0, 0, c.listenerVelocity};
        listener.Current().dopplerFactor = c.dopplerFactor;
        listener.Recompute(0);
        source.Current().velocity = {0, 0, c.velocity};
        EXPECT_EQ(Update(), 1u);
        EXPECT_EQ(source.GetDopplerFactor(), c.expected) << c.velocity << " " << c.dopplerFactor;
    }
}

TEST_F(Sound3DSourceTest, ConesAttenuateOutsideTheirAngles) {
    source.Current().insideConeAngle = 90;
    source.Current().outsideConeAngle = 180;
    source.Current().coneOutsideVolume = -2000;
    const struct {
        Ds3dVector orientation;
        float angle;
        float level;
    } cases[] = {
        {{0, 0, -1}, 0, 0},          // pointing at the listener
        {{0, 0, 1}, 360, -2000},     // pointing away
        {{1, 0, 0}, 180, -2000},     // across: 90 - 1 x 45, times 4
        {{0.5f, 0, -1}, 43.66f, 0},  // the orientation is taken as given, unnormalised
    };
    for (const auto& c : cases) {
        source.Current().coneOrientation = c.orientation;
        MoveTo(0, 0, 1);
        Update();
        EXPECT_NEAR(source.GetConeAngle(), c.angle, 0.5)
            << c.orientation.x << "," << c.orientation.z;
        EXPECT_NEAR(source.GetConeLevel(), c.level, 0.5)
            << c.orientation.x << "," << c.orientation.z;
    }
    source.Current().coneOrientation = {0, 0, 1};
    Update();
    EXPECT_EQ(source.GetGain16(), 6554u);  // a tenth of the amplitude
    // Half way between the inner and outer angle: half the outside volume.
    source.Current().outsideConeAngle = 450;
    EXPECT_EQ(Update(), 1u);
    EXPECT_NEAR(source.GetConeLevel(), -2000.0f * (360 - 90) / (450 - 90), 0.5);
}

TEST_F(Sound3DSourceTest, ListenerOrientationAndFocusShapeWhatTheSourceHears) {
    MoveTo(1, 0, 0);
    EXPECT_NEAR(source.GetAzimuth(), 90, 1e-4);
    // Turned to face +x, the same source is straight ahead, and one behind the old front is
    // on the right.
    listener.Current().front = {1, 0, 0};
    listener.Recompute(0);
    EXPECT_EQ(Update(), 1u);
    EXPECT_NEAR(source.GetAzimuth(), 0, 1e-4);
    MoveTo(0, 0, -1);
    EXPECT_NEAR(source.GetAzimuth(), 90, 1e-4);

    // Focus: straight ahead inside a quarter of the width gets the whole level, outside half
    // the width nothing, and the output is a tenth of the focused level, at most 0.1.
    listener.Current().front = {0, 0, 1};
    listener.CurrentOptions().focusOn = 1;
    listener.CurrentOptions().focusWidth = 60;
    listener.CurrentOptions().focusLevel = 2000;
    listener.Recompute(0);
    const struct {
        float x, z;
        float focus;
    } cases[] = {{0, 1, 2000}, {1, 0, 0}, {0.4663f, 1, 666.7f}, {0.5f, 0.866f, 0}};
    for (const auto& c : cases) {
        MoveTo(c.x, 0, c.z);
        Update();
        EXPECT_NEAR(source.GetFocusLevel(), c.focus, 40) << c.x;
    }
    MoveTo(0, 0, 1);
    EXPECT_NEAR(source.GetLinearGain(), 0.1f, 1e-6);
    // A symmetric focus also takes sources behind.
    listener.CurrentOptions().focusSymmetric = 1;
    listener.Recompute(0);
    MoveTo(0, 0, -1);
    EXPECT_NEAR(source.GetFocusLevel(), 2000, 1e-3);
}

TEST_F(Sound3DSourceTest, DisabledModeFreezesAndOnlyModeChangesMarkTheSource) {
    MoveTo(3, 0, 4);
    EXPECT_EQ(Update(), 0u) << "nothing changed";
    source.Current().mode = Ds3dBufferRecord::kDisabled;
    EXPECT_EQ(Update(), 1u);
    EXPECT_EQ(source.GetDistance(), 0.0) << "a disabled source sits on the listener";
    source.Current().position = {10, 0, 0};
    EXPECT_EQ(Update(), 0u);
    // Head-relative is computed like normal mode: relative to the listener's position.
    source.Current().mode = Ds3dBufferRecord::kHeadRelative;
    listener.Current().position = {10, 0, -1};
    listener.Recompute(0);
    EXPECT_EQ(Update(), 1u);
    EXPECT_NEAR(source.GetDistance(), 1.0, 1e-6);
    source.Current().mode = 7;  // not a mode: marks nothing by itself
    EXPECT_EQ(Update(), 0u);
}

}  // namespace
