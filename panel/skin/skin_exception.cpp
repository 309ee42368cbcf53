#include "panel/skin/skin_exception.h"

#include <algorithm>

bool CxSkinControlsException::GetErrorMessage(char16_t* buffer, unsigned capacity,
                                              unsigned*) const {
    // A buffer too small for the whole message gets nothing rather than a cut text.
    if (buffer == nullptr || message.size() >= capacity)
        return false;
    std::copy(message.begin(), message.end(), buffer);
    buffer[message.size()] = u'\0';
    return true;
}
