// Thrown by skin-control operations, as a pointer to a new object, when an image cannot be
// loaded or a range is wrong; the catcher deletes it.
#pragma once

#include <string>

class CxSkinControlsException {
public:
    explicit CxSkinControlsException(const char16_t* text) : message(text ? text : u"") {}
    virtual ~CxSkinControlsException() = default;

    // Copies the message with its terminator when it is shorter than capacity; otherwise (or for
    // a null buffer) writes nothing and answers false. helpContext is not written.
    virtual bool GetErrorMessage(char16_t* buffer, unsigned capacity,
                                 unsigned* helpContext = nullptr) const;

    std::u16string message;
};
