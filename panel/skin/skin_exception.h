// Thrown by skin-control operations, as a pointer to a new object, when an image cannot be
// loaded or a range is wrong; the catcher deletes it.
#pragma once

#include <string>

class CxSkinControlsException {
public:
    explicit CxSkinControlsException(const char16_t* text) : message(text ? text : u"") {}
    virtual ~CxSkinControlsException() = default;

    // Copies at most capacity - 1 characters of the message; true when there was a message.
    virtual bool GetErrorMessage(char16_t* buffer, unsigned capacity, unsigned* helpContext = nullptr) const;

    std::u16string message;
};
