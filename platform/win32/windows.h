// The user-mode Windows programming interface of the panel: one include for the types, strings,
// files, INI files, messages, timers, threads and synchronisation of this layer (and the
// registry functions once they are present).
#pragma once

#include "platform/common/winerror.h"
#include "platform/common/wintypes.h"
#include "platform/common/interlocked.h"
#include "platform/win32/file_api.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/ini_file.h"
#include "platform/win32/last_error.h"
#include "platform/win32/wide_string.h"
#include "platform/win32/windef.h"
#include "platform/win32/windows_path.h"
