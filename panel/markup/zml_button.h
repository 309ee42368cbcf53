// The push-button family of markup elements. Each class offers an attribute first to the class
// above it (the button to the common attributes) and only then tests its own names.
#pragma once

#include <string>

#include "panel/markup/zml_object.h"

class CxSkinButton2;
class CxSkinCheckbox;
class CxSkinRadioButton;

class CZmlButton : public CZmlObject {
public:
    int SetAttribute(const std::u16string& name, const std::u16string& value) override;
    void CreateControl() override;

protected:
    CxSkinButton2* button = nullptr;
};

class CZmlCheckbox : public CZmlButton {
public:
    int SetAttribute(const std::u16string& name, const std::u16string& value) override;
    void CreateControl() override;

protected:
    CxSkinCheckbox* checkbox = nullptr;
};

class CZmlRadioButton : public CZmlCheckbox {
public:
    int SetAttribute(const std::u16string& name, const std::u16string& value) override;
    void CreateControl() override;

private:
    CxSkinRadioButton* radio = nullptr;
};

// The button's vocabulary unchanged; the repeating is the control's.
class CZmlRepeatButton : public CZmlButton {
public:
    void CreateControl() override;
};
