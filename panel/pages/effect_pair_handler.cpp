/*
 * Shows a two-effect page from fresh device values, repainting whatever the argument says.
 */
#include "panel/pages/effect_pair_handler.h"

void CEffectPairHandler::Refresh(bool) {
    ReadDeviceState();
    UpdateControls(true, true);
    if (rootPanel != nullptr)
        rootPanel->Invalidate(1);
}
