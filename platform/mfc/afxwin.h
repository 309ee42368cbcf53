// The framework classes the panel builds on: application, windows, dialogs and value types.
#pragma once

#include "platform/mfc/afx_types.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/win_app.h"
#include "platform/mfc/wnd.h"
