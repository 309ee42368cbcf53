// The user-mode Windows programming interface of the panel: one include for the types, strings,
// files, INI files, messages, timers, threads and synchronisation of this layer, and the
// registry functions.
#pragma once

#include "platform/common/interlocked.h"
#include "platform/common/winerror.h"
#include "platform/common/wintypes.h"
#include "platform/win32/file_api.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/ini_file.h"
#include "platform/win32/last_error.h"
#include "platform/win32/mm_timer.h"
#include "platform/win32/shell_folders.h"
#include "platform/win32/sync.h"
#include "platform/win32/system_info.h"
#include "platform/win32/thread.h"
#include "platform/win32/user_clock.h"
#include "platform/win32/wide_string.h"
#include "platform/win32/windef.h"
#include "platform/win32/windows_path.h"
#include "platform/win32user/message_queue.h"
#include "platform/win32user/window_messages.h"
#include "platform/win32user/window_registry.h"
#include "platform/win32user/winuser.h"
#if __has_include("platform/win32/winreg.h")
#include "platform/win32/winreg.h"
#endif
