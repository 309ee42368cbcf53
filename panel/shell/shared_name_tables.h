// Constant tables that tie the panel's endpoint numbering to the names under which profiles and
// the backup file store endpoints, and the attribute names of the profile elements.
#pragma once

#include <cstdint>

struct ProfileEndpointRow {
    int32_t endpointType;
    const char16_t* name;
    const char16_t* dataFlow;
};

// The eleven endpoints a profile can hold, in file order. S/PDIF output and input share a name
// and differ by data flow.
inline constexpr ProfileEndpointRow ProfileEndpointTable[] = {
    {1, u"Speakers", u"Out"},   {4, u"SPDIF", u"Out"},    {2, u"Mic", u"In"},
    {10, u"DesktopMic", u"In"}, {3, u"Line", u"In"},      {1004, u"SPDIF", u"In"},
    {7, u"Headphone", u"Out"},  {8, u"StereoMix", u"In"}, {5, u"Aux", u"Out"},
    {6, u"CDPlayer", u"Out"},   {9, u"HDMI", u"Out"},
};

inline constexpr const char16_t* EndpointAttributeNames[] = {u"Name", u"DataFlow"};
inline constexpr const char16_t* PropertyAttributeNames[] = {u"Name",      u"Value", u"UIName",
                                                             u"ValueType", u"Args",  u"ArgsType"};

// The sources that listen-to-device serves.
inline constexpr const char16_t* CaptureEndpointList[] = {u"MicIn", u"LineIn", u"AuxIn"};

// The pseudo properties the panel keeps itself: the Speaker's channel-pair links, the rotation
// modes of the virtual speaker room, and the one-pair links.
inline constexpr const char16_t* SpeakerBalanceNames[] = {u"__FrontBalance", u"__CWBalance",
                                                          u"__RearBalance", u"__SideBalance"};
inline constexpr const char16_t* RotationModeNames[] = {u"__WiseArround", u"__CounterClockwise",
                                                        u"__Clockwise", u"__Manual"};
inline constexpr const char16_t* PairBalanceNames[] = {u"__Balance", u"__AABalance",
                                                       u"__ListenToDevice"};

// The EndpointType of a profile's endpoint element by its name and data-flow text (both
// compared exactly); -1 when no row has them.
int32_t ProfileEndpointType(const char16_t* name, const char16_t* dataFlow);
