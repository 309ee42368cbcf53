// The sub-format of the driver's DSD stream formats (one-bit audio packed into bytes), shared by
// the class 2.0 function that offers them and the ASIO interface that streams them.
#pragma once

#include "platform/ks/ksmedia.h"

// The format tag of one-bit (DSD) audio as the driver offers it: the first field of its
// kernel-streaming subformat, and the tag the ASIO interface puts into its DSD format. The value
// is the driver's own; no registered tag means DSD.
inline constexpr USHORT kDsdFormatTag = 0xD5D5;
inline constexpr GUID KSDATAFORMAT_SUBTYPE_DSD = KsSubFormatFromTag(kDsdFormatTag);
