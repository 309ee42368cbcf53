// The markup elements of popup menus and their items.
#pragma once

#include <string>

#include "panel/markup/zml_object.h"

class CxSkinMenu;
class CxSkinMenuItem;

class CZmlMenu : public CZmlObject {
public:
    // Wraps the menu, or a new one when given none.
    explicit CZmlMenu(CxSkinMenu* existing);
    // The common attributes do not apply to menus; every name is taken.
    int SetAttribute(const std::u16string& name, const std::u16string& value) override;

private:
    CxSkinMenu* menu = nullptr;
};

class CZmlMenuItem : public CZmlObject {
public:
    CZmlMenuItem();
    int SetAttribute(const std::u16string& name, const std::u16string& value) override;
    // Appends the item to the menu of the parent element, which owns it from then on.
    int Create() override;

private:
    CxSkinMenuItem* item = nullptr;
};

// A menu element around an existing menu, or around a new one when given none.
CZmlObject* CreateZmlMenu(CxSkinMenu* menu);
