// The markup element of the virtual speaker room: the room's background pictures, and per
// object (the eight speakers and the listener's head) its picture, its disabled picture and its
// tooltip, which the room uses when it is created.
#pragma once

#include <string>

#include "panel/markup/zml_object.h"

class CPanelVirtualSpeaker;

class CZmlPanelVS : public CZmlObject {
public:
    // The common attributes first, then the room's own.
    int SetAttribute(const std::u16string& name, const std::u16string& value) override;
    void CreateControl() override;

private:
    CPanelVirtualSpeaker* room = nullptr;
};
