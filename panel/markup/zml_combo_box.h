// The markup elements of the combo box and the list box, and of the items written inside them.
// The combo box passes every item and list setting on to the list box of its drop list, so both
// take the same item vocabulary. An item element makes no control: when it is created it adds
// one item to the list of its parent element; items therefore take the indexes 0, 1, 2... in
// document order, after the list's own attributes (and so its item styles) are applied.
#pragma once

#include <string>

#include "panel/markup/zml_object.h"

class CxSkinComboBox;
class CxSkinListBox;

class CZmlComboBox : public CZmlObject {
public:
    // The common attributes first, then the combo box's own and the item vocabulary.
    int SetAttribute(const std::u16string& name, const std::u16string& value) override;
    void CreateControl() override;

private:
    CxSkinComboBox* combo = nullptr;
};

class CZmlComboBoxItem : public CZmlObject {
public:
    // Every name is taken; an empty value changes nothing.
    int SetAttribute(const std::u16string& name, const std::u16string& value) override;
    // Adds the item to the combo box of the parent element, then forgets its texts.
    int Create() override;
    void AttachToParent(IZmlObject* parentElement) override { AttachAsItem(parentElement); }

private:
    std::u16string name;
    // Localised, and the language key it came from (empty for a text written as it is shown).
    std::u16string content;
    std::u16string contentKey;
    // 0 or more: the item is shown indented below that item.
    int32_t parentIndex = -1;
    std::u16string imagePath;
    std::u16string selectedImagePath;
};

class CZmlListBox : public CZmlObject {
public:
    // The common attributes first, then the list box's own and the item vocabulary.
    int SetAttribute(const std::u16string& name, const std::u16string& value) override;
    void CreateControl() override;

private:
    CxSkinListBox* list = nullptr;
};

class CZmlListBoxItem : public CZmlObject {
public:
    // Every name is taken; an empty value changes nothing.
    int SetAttribute(const std::u16string& name, const std::u16string& value) override;
    // Adds the item to the list box of the parent element.
    int Create() override;
    void AttachToParent(IZmlObject* parentElement) override { AttachAsItem(parentElement); }

private:
    std::u16string name;
    // Localised.
    std::u16string content;
};
