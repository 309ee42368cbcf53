// The keyboard order of a dialog's layer tree: the controls that Tab stops at, in the order the
// markup made them (depth first through the panels), as a dialog's tab order runs over its
// controls. A control can take the keyboard when it is shown with every panel above it,
// enabled with them, not frozen and of a kind that uses keys: buttons and check boxes, sliders
// (not progress bars), combo boxes, list boxes, text boxes and the item lists. Of a group of
// radio buttons (tab strips included) only the checked one is a stop, or the first when none is
// checked; the arrows move within the group.
#pragma once

class CLayerWnd;
class CxSkinRadioButton;

bool IsTabStop(CLayerWnd* layer);
// The next (or previous) tab stop of the tree under root after `from`, wrapping; the first (or
// last) when `from` is null or not a stop of this tree; null when the tree has none.
CLayerWnd* NextTabStop(CLayerWnd* root, CLayerWnd* from, bool previous);
// The next (or previous) member of the radio button's group among its siblings that can take the
// keyboard, wrapping; the button itself when it is alone.
CxSkinRadioButton* NextRadioInGroup(CxSkinRadioButton* radio, bool previous);
