// The elements that bind a markup file to the place its controls live: the window (the root of a
// dialog's markup, wrapping the dialog), the canvas of "Canvas" and "Panel" (a new panel, or the
// existing control a file is loaded into) and the embed, which has the nearest page handler load
// another page into its parent.
#pragma once

#include <string>

#include "panel/markup/zml_object.h"

class CxSkinDialog;
class CxSkinPanel;

class CZmlWindow : public CZmlObject {
public:
    explicit CZmlWindow(CxSkinDialog* dialog);
    // The common attributes do not apply to windows; every known name acts on the dialog.
    int SetAttribute(const std::u16string& name, const std::u16string& value) override;

private:
    CxSkinDialog* dialog;
};

class CZmlCanvas : public CZmlObject {
public:
    // Wraps the control, or a new panel when given none.
    explicit CZmlCanvas(IxSkinObject* existing);
    // The panel's own attributes first, then the common ones.
    int SetAttribute(const std::u16string& name, const std::u16string& value) override;

private:
    CxSkinPanel* panel = nullptr;
};

class CZmlEmbed : public CZmlObject {
public:
    CZmlEmbed() = default;
    int SetAttribute(const std::u16string& name, const std::u16string& value) override;
    // Has the nearest page handler build the page into the parent at the area.
    int Create() override;
    std::u16string GetTypeName() override { return u"Embed"; }
    void AttachToParent(IZmlObject* parentElement) override;

private:
    IxSkinObject* parentControl = nullptr;
    std::u16string pageName;
    int32_t areaLeft = 0;
    int32_t areaTop = 0;
    int32_t areaWidth = 0;
    int32_t areaHeight = 0;
    int32_t visible = 1;
};

// A window element around an existing dialog (none: an element without a control).
CZmlObject* CreateZmlWindow(CxSkinDialog* dialog);
// A canvas element around an existing control, or around a new panel when given none.
CZmlObject* CreateZmlCanvas(IxSkinObject* control);
