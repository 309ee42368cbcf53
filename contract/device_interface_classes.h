// The classes of the driver's two private device interfaces: the ASIO interface (the ASIO client's
// requests) and the enumeration interface, under whose class configuration clients find the
// device and its filters.
#pragma once

#include "platform/common/wintypes.h"

// {405D00C4-25F6-46C5-928A-C208D19BA95E}
inline constexpr GUID GUID_AsioPrivateInterface = {
    0x405D00C4, 0x25F6, 0x46C5, {0x92, 0x8A, 0xC2, 0x08, 0xD1, 0x9B, 0xA9, 0x5E}};
// {075E194A-0067-4B96-8E3E-B1EC22B5A25C}
inline constexpr GUID GUID_EnumPrivateInterface = {
    0x075E194A, 0x0067, 0x4B96, {0x8E, 0x3E, 0xB1, 0xEC, 0x22, 0xB5, 0xA2, 0x5C}};

inline constexpr char16_t kAsioReferenceString[] = u"QZASIOPrivateInterface";
inline constexpr char16_t kAsioFileName[] = u"\\QZASIOPrivateInterface";
inline constexpr char16_t kEnumReferenceString[] = u"QZEnumPrivateInterface";
