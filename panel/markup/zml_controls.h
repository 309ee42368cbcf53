// The markup elements of the single-purpose controls: the slider (or progress bar), the text
// box, the static image or text ("Image" and "TextBlock") and the shape. Each offers an
// attribute to the common attributes first.
#pragma once

#include <string>

#include "panel/markup/zml_object.h"

class CxSkinShape;
class CxSkinSlider;
class CxSkinStatic2;
class CxSkinTextBox;

class CZmlSlider : public CZmlObject {
public:
    int SetAttribute(const std::u16string& name, const std::u16string& value) override;
    // The control scales its range by the decimal scale when it is created; a range the scale
    // would carry past 32 bits keeps whole numbers instead.
    int Create() override;
    void CreateControl() override;

private:
    CxSkinSlider* slider = nullptr;
};

class CZmlTextbox : public CZmlObject {
public:
    CZmlTextbox();
    int SetAttribute(const std::u16string& name, const std::u16string& value) override;

private:
    CxSkinTextBox* textBox = nullptr;
};

class CZmlStatic : public CZmlObject {
public:
    CZmlStatic();
    int SetAttribute(const std::u16string& name, const std::u16string& value) override;

private:
    CxSkinStatic2* image = nullptr;
};

class CZmlShape : public CZmlObject {
public:
    CZmlShape();
    int SetAttribute(const std::u16string& name, const std::u16string& value) override;

private:
    CxSkinShape* shape = nullptr;
};
