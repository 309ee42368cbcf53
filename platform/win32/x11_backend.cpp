/*
 * Supplies the X11 back-end factory, which creates nothing and returns null.
 */
#include "platform/win32/window_backend.h"

namespace plat {
IWindowBackend* CreateX11Backend() {
    return nullptr;
}
}  // namespace plat
