// Test double of the headset-button library, built as a shared library that the binding under
// test loads by name: it opens nothing, describes the buttons a test gives it and records the
// states reported back through its notify function. Reached through QzhidTestDouble.
#pragma once

#include <string>
#include <vector>

#include "outside/qzhid/qzhid.h"

struct QzhidDoubleState {
    int startResult = 0;
    std::u16string vendorId;
    std::u16string productId;
    HidButtonCallback callback = nullptr;
    int closeCalls = 0;
    HRESULT sizeAnswer = E_INVALIDARG;
    std::vector<HidButtonRecord> buttons;
    std::vector<HidButtonRecord> notified;
};

extern "C" QzhidDoubleState* QzhidTestDouble();
