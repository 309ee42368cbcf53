// The sub-format of the driver's DSD stream formats (one-bit audio packed into bytes), shared by
// the class 2.0 function that offers them and the ASIO interface that streams them.
#pragma once

#include "platform/common/wintypes.h"

// {6B3E0A1D-7C62-4F0B-9E55-2D4A8E1F3C07}
inline constexpr GUID KSDATAFORMAT_SUBTYPE_DSD = {
    0x6B3E0A1D, 0x7C62, 0x4F0B, {0x9E, 0x55, 0x2D, 0x4A, 0x8E, 0x1F, 0x3C, 0x07}};
