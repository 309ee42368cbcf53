// The table position of a virtual operation, as callers by position see it (Itanium C++ ABI:
// a pointer to a virtual member holds 1 + the byte offset of its entry in the table).
#pragma once

#include <cstddef>
#include <cstring>

template <typename MemberPointer>
std::ptrdiff_t SlotOf(MemberPointer member) {
    static_assert(sizeof(member) == 2 * sizeof(std::ptrdiff_t));
    std::ptrdiff_t words[2];
    std::memcpy(words, &member, sizeof(words));
    return (words[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}
