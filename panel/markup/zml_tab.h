// The markup elements of the tab strip and its tabs. The strip holds the look every tab shares;
// a tab item makes no control of its own: when it is created it asks the strip of its parent
// element to add one tab with its name, text, tooltip and place.
#pragma once

#include <string>

#include "panel/markup/zml_object.h"

class CxSkinTab;

class CZmlTab : public CZmlObject {
public:
    // The common attributes first, then the strip's own.
    int SetAttribute(const std::u16string& name, const std::u16string& value) override;
    void CreateControl() override;

private:
    CxSkinTab* tab = nullptr;
};

class CZmlTabItem : public CZmlObject {
public:
    // Every name is taken; an empty value changes nothing.
    int SetAttribute(const std::u16string& name, const std::u16string& value) override;
    // Adds the tab to the strip of the parent element, then forgets what it was given.
    int Create() override;
    void AttachToParent(IZmlObject* parentElement) override { AttachAsItem(parentElement); }

private:
    std::u16string name;
    // As written: the strip localises it.
    std::u16string text;
    std::u16string tooltip;
    // Kept but unused: tabs take the strip's shared images.
    std::u16string imagePath;
    int32_t left = 0;
    int32_t top = 0;
};
