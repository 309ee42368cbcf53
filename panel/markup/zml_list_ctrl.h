// The markup elements of the richer lists, whose entries the page handlers add at run time: the
// multi-column list, the item-panel list and the group list, and the item panel that an item
// template ("ItemStyle") describes. What the two panel lists store for their later work (the
// template paths, offsets, counts, the empty-list prompt) goes through their attribute hook.
#pragma once

#include <span>
#include <string>

#include "panel/markup/zml_object.h"

class CxSkinGroupListCtrl;
class CxSkinListCtrl;
class CxSkinListCtrl2;
class CxSkinListCtrlItem;
class CxSkinPanelListBase;

class CZmlListCtrl : public CZmlObject {
public:
    int SetAttribute(const std::u16string& name, const std::u16string& value) override;
    void CreateControl() override;

private:
    CxSkinListCtrl* list = nullptr;
};

// What the item-panel list and the group list share: the same vocabulary, and names the
// element does not know go to the control's attribute hook.
class CZmlPanelList : public CZmlObject {
public:
    int SetAttribute(const std::u16string& name, const std::u16string& value) override;
    bool KnowsAttribute(const std::u16string& name) override;

    // A name the control's attribute hook reads; an integer is checked before it gets there.
    struct HookName {
        const char16_t* name;
        bool integer;
    };

protected:
    void WrapList(CxSkinPanelListBase* control, std::span<const HookName> names);

private:
    CxSkinPanelListBase* list = nullptr;
    std::span<const HookName> hookNames;
};

class CZmlListCtrl2 : public CZmlPanelList {
public:
    void CreateControl() override;
};

class CZmlGroupListCtrl : public CZmlPanelList {
public:
    void CreateControl() override;
};

class CZmlListCtrlItem : public CZmlObject {
public:
    int SetAttribute(const std::u16string& name, const std::u16string& value) override;
    void CreateControl() override;

private:
    CxSkinListCtrlItem* item = nullptr;
};
