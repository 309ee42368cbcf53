#include "panel/shell/channel_balance.h"

#include <algorithm>
#include <vector>

#include "panel/shell/driver_instance.h"

namespace {

struct SideLayout {
    uint32_t channels;
    std::vector<int> left;
    std::vector<int> right;
};

// The sides by channel count, in the device's channel order (front left, front right, then for
// 5.1 and 7.1 centre, subwoofer, rear left, rear right, and for 7.1 side left, side right;
// quadraphonic: front, then rear); any other count (2, or 0 when unknown) is plain stereo. The
// centre and the subwoofer stand on neither side: a balance leaves them at their level.
const SideLayout kLayouts[] = {
    {4, {0, 2}, {1, 3}},
    {6, {0, 4}, {1, 5}},
    {8, {0, 4, 6}, {1, 5, 7}},
};
const SideLayout kStereo = {2, {0}, {1}};

const SideLayout& LayoutOf(IDriverInstance* driver) {
    const uint32_t channels = driver->GetMaxChannels();
    for (const SideLayout& layout : kLayouts)
        if (layout.channels == channels)
            return layout;
    return kStereo;
}

}  // namespace

int GetChannelLevel(int32_t endpointType, int channel) {
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr)
        return 0;
    float scalar = 0;
    void* value = &scalar;
    void* parameter = &channel;
    if (driver->GetProperty(endpointType, u"VolumeScalarControl", &value, PropertyValue_Float, 4,
                            &parameter, PropertyValue_Integer, 4, 1, 0) != 0)
        return 0;
    return int(scalar * 100);
}

void SetChannelLevel(int32_t endpointType, int channel, int level) {
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr || GetChannelLevel(endpointType, channel) == level)
        return;
    const float scalar = float(level) / 100;
    driver->SetProperty(endpointType, u"VolumeScalarControl", &scalar, PropertyValue_Float, 4,
                        &channel, PropertyValue_Integer, 4, 0);
}

void GetLeftRightLevels(int32_t endpointType, int* left, int* right) {
    *left = 0;
    *right = 0;
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr)
        return;
    const SideLayout& layout = LayoutOf(driver);
    for (int channel : layout.left)
        *left = std::max(*left, GetChannelLevel(endpointType, channel));
    for (int channel : layout.right)
        *right = std::max(*right, GetChannelLevel(endpointType, channel));
}

int SetLeftRightLevels(int32_t endpointType, int left, int right) {
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr)
        return 100;
    left = std::clamp(left, 0, 100);
    right = std::clamp(right, 0, 100);
    const SideLayout& layout = LayoutOf(driver);
    for (int channel : layout.left)
        SetChannelLevel(endpointType, channel, left);
    for (int channel : layout.right)
        SetChannelLevel(endpointType, channel, right);
    return 0;
}

int GetChannelBalance(int32_t endpointType) {
    const int master = GetChannelLevel(endpointType, -1);
    if (master <= 0)
        return 50;
    int left = 0, right = 0;
    GetLeftRightLevels(endpointType, &left, &right);
    if (left != master)
        return left < master ? 100 - left * 50 / master : 50;
    return right < master ? right * 50 / master : 50;
}

int SetChannelBalance(int32_t endpointType, int balance) {
    const int master = GetChannelLevel(endpointType, -1);
    int left = master, right = master;
    if (balance > 50)
        left = (100 - balance) * master / 50;
    else if (balance < 50)
        right = balance * master / 50;
    return SetLeftRightLevels(endpointType, left, right);
}

int ResetSpeakerBalance() {
    // With more than one channel a side, each channel's level is the user's own (the volume page
    // sets them one by one); making a side even would undo that. A stereo side is one channel,
    // which the re-apply leaves as it is.
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr)
        return 100;
    if (&LayoutOf(driver) != &kStereo)
        return 0;
    int left = 0, right = 0;
    GetLeftRightLevels(EndpointType_Speaker, &left, &right);
    return SetLeftRightLevels(EndpointType_Speaker, left, right);
}
