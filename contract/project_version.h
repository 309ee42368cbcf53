// The project's version, written once: the driver answers it as its component id's version and
// revision, which is how a client learns the version of the driver it talks to (the configuration
// library shows it as "<version>.<revision>").
#pragma once

#include "platform/common/wintypes.h"

namespace project_version {
inline constexpr ULONG kMajor = 0;
inline constexpr ULONG kMinor = 1;
}  // namespace project_version
