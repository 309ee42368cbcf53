#include "panel/skin/skin_check_box.h"

CxSkinCheckbox::CxSkinCheckbox() = default;

void CxSkinCheckbox::OnLButtonUp(UINT flags, POINT point) {
    // The state changes first, so the listener sees the new state with the click.
    if (InsideClient(point) && toggleOnClick)
        SetCheckState(!GetCheckState(), 1);
    CxSkinButton2::OnLButtonUp(flags, point);
}
