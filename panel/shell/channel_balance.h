// Left/right balance of an endpoint over its per-channel scalar volumes. Levels are 0 to 100
// (the scalar times 100); a balance is 0 to 100 with 50 the centre. The channels of a
// multichannel endpoint are grouped into a left and a right side by the channel count of the
// default render endpoint. Every function reaches the device through the process-wide binding
// and does nothing without one.
#pragma once

#include <cstdint>

int GetChannelLevel(int32_t endpointType, int channel);
void SetChannelLevel(int32_t endpointType, int channel, int level);
void GetLeftRightLevels(int32_t endpointType, int* left, int* right);
int SetLeftRightLevels(int32_t endpointType, int left, int right);
int GetChannelBalance(int32_t endpointType);
int SetChannelBalance(int32_t endpointType, int balance);
// Sets each side of a stereo speaker to its loudest channel; a speaker with more channels keeps
// each channel's level.
int ResetSpeakerBalance();
