// Everything the kernel layer offers, for driver code that wants the whole kernel surface.
#pragma once

#include "platform/kernel/ntdef.h"
#include "platform/kernel/irql.h"

// Each part of the layer is added here as it lands.
#if __has_include("platform/kernel/pool.h")
#include "platform/kernel/pool.h"
#endif
#if __has_include("platform/kernel/rtl_string.h")
#include "platform/kernel/rtl_string.h"
#endif
#if __has_include("platform/kernel/debug.h")
#include "platform/kernel/debug.h"
#endif
#if __has_include("platform/kernel/crt.h")
#include "platform/kernel/crt.h"
#endif
#if __has_include("platform/kernel/object.h")
#include "platform/kernel/object.h"
#endif
#if __has_include("platform/kernel/file.h")
#include "platform/kernel/file.h"
#endif
#if __has_include("platform/kernel/clock.h")
#include "platform/kernel/clock.h"
#endif
#if __has_include("platform/kernel/sync.h")
#include "platform/kernel/sync.h"
#endif
#if __has_include("platform/kernel/timer.h")
#include "platform/kernel/timer.h"
#endif
#if __has_include("platform/kernel/thread.h")
#include "platform/kernel/thread.h"
#endif
#if __has_include("platform/kernel/work_queue.h")
#include "platform/kernel/work_queue.h"
#endif
#if __has_include("platform/kernel/callback.h")
#include "platform/kernel/callback.h"
#endif
#if __has_include("platform/kernel/registry.h")
#include "platform/kernel/registry.h"
#endif
