/*
 * Implements the wide-string functions for NUL-terminated char16_t text. The unbounded comparisons
 * call the counted ones with SIZE_MAX, and the length functions go to plat::WideLength, which
 * accepts null. The comparison and search functions read through their pointers without a null
 * check.
 */
#include "platform/common/wide_crt.h"

#include <cstdint>
#include <string_view>

#include "platform/common/utf.h"

size_t wcslen(const char16_t* s) {
    return plat::WideLength(s);
}

size_t wcsnlen(const char16_t* s, size_t maxLen) {
    return plat::WideLength(s, maxLen);
}

int wcscmp(const char16_t* a, const char16_t* b) {
    return wcsncmp(a, b, SIZE_MAX);
}

int wcsncmp(const char16_t* a, const char16_t* b, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
        // Both units are equal here, so a NUL in a means that b ends too.
        if (!a[i])
            return 0;
    }
    return 0;
}

int _wcsicmp(const char16_t* a, const char16_t* b) {
    return _wcsnicmp(a, b, SIZE_MAX);
}

int _wcsnicmp(const char16_t* a, const char16_t* b, size_t count) {
    // The C locale folds only ASCII letters, and folds to lower case.
    auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
    for (size_t i = 0; i < count; ++i) {
        // Folding to lower case puts '_' (0x5F) before 'A' (compared as 0x61), the reverse of
        // plat::CompareNoCase.
        char16_t x = fold(a[i]), y = fold(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
        if (!x)
            return 0;
    }
    return 0;
}

const char16_t* wcschr(const char16_t* s, char16_t c) {
    for (;; ++s) {
        // Comparing before the end test lets a search for NUL return the terminator's address.
        if (*s == c)
            return s;
        if (!*s)
            return nullptr;
    }
}

char16_t* wcschr(char16_t* s, char16_t c) {
    // The cast to const selects the const overload; without it this function would call itself
    // forever.
    return const_cast<char16_t*>(wcschr(static_cast<const char16_t*>(s), c));
}

const char16_t* wcsrchr(const char16_t* s, char16_t c) {
    const char16_t* found = nullptr;
    for (;; ++s) {
        if (*s == c)
            found = s;
        if (!*s)
            return found;
    }
}

char16_t* wcsrchr(char16_t* s, char16_t c) {
    return const_cast<char16_t*>(wcsrchr(static_cast<const char16_t*>(s), c));
}

const char16_t* wcsstr(const char16_t* s, const char16_t* find) {
    std::u16string_view hay(s), needle(find);
    // An empty needle is found at 0, so s itself is returned.
    size_t at = hay.find(needle);
    return at == std::u16string_view::npos ? nullptr : s + at;
}

char16_t* wcsstr(char16_t* s, const char16_t* find) {
    return const_cast<char16_t*>(wcsstr(static_cast<const char16_t*>(s), find));
}
