// The C runtime's wide-string helpers for char16_t text, shared by the kernel and user-mode
// layers (overloads beside the C library's wchar_t ones).
#pragma once

#include <cstddef>

size_t wcslen(const char16_t* s);
size_t wcsnlen(const char16_t* s, size_t maxCount);
int wcscmp(const char16_t* a, const char16_t* b);
int wcsncmp(const char16_t* a, const char16_t* b, size_t count);
// Case-insensitive as in the C locale: only ASCII letters fold, to lower case.
int _wcsicmp(const char16_t* a, const char16_t* b);
int _wcsnicmp(const char16_t* a, const char16_t* b, size_t count);
const char16_t* wcschr(const char16_t* s, char16_t c);
char16_t* wcschr(char16_t* s, char16_t c);
const char16_t* wcsrchr(const char16_t* s, char16_t c);
char16_t* wcsrchr(char16_t* s, char16_t c);
const char16_t* wcsstr(const char16_t* s, const char16_t* find);
char16_t* wcsstr(char16_t* s, const char16_t* find);
