/*
 * Implements string, number, code-page and formatting calls on 16-bit char16_t text. The integer
 * parsers share one scan: ScanInteger collects sign, magnitude and end, then SignedResult or
 * UnsignedResult fits them to the target type and sets errno. The code-page conversions build the
 * whole result in a temporary string first, so a size query or a failure leaves the caller's
 * buffer untouched. Formatting goes through plat::FormatWideV, and the wrappers differ in how they
 * terminate the text and report a result that does not fit. Floating-point parsing uses a fixed
 * "C" locale, so the process locale cannot change the decimal point.
 */
#include "platform/win32/wide_string.h"

#include <locale.h>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "platform/common/printf_engine.h"
#include "platform/common/utf.h"
#include "platform/common/wide_case.h"
#include "platform/win32/last_error.h"

namespace {

// Marks in these ranges belong to the character before them; CharNextW and CharPrevW step over
// them.
bool IsCombiningMark(char16_t c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
           (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
           (c >= 0xFE20 && c <= 0xFE2F);
}

bool IsSpace(char16_t c) {
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

int DigitValue(char16_t c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'z')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'Z')
        return c - u'A' + 10;
    // Above the highest base (36), so "DigitValue(c) < base" also fails for the terminator and
    // ends the digit loop.
    return 99;
}

// The common scanner of the integer parsers: magnitude saturated at UINT64_MAX.
struct ScannedInteger {
    bool negative = false;
    bool overflow = false;
    uint64_t magnitude = 0;
    const char16_t* end = nullptr;
};

// Takes base 0 (chosen by prefix) or 2 to 36. Another base, null text or text without digits
// leaves end at text, which the callers read as "no number" and answer with 0.
ScannedInteger ScanInteger(const char16_t* text, int base) {
    ScannedInteger r;
    r.end = text;
    if (!text || base < 0 || base == 1 || base > 36)
        return r;
    const char16_t* p = text;
    while (IsSpace(*p))
        ++p;
    if (*p == u'+' || *p == u'-')
        r.negative = *p++ == u'-';
    // The prefix counts only with a hex digit behind it: "0x1F" gives 31, while "0xg" is the
    // number 0 with end at the x. The tests run left to right, so nothing past the terminator is
    // read.
    bool hexPrefix = p[0] == u'0' && (p[1] == u'x' || p[1] == u'X') && DigitValue(p[2]) < 16;
    if (base == 0)
        base = hexPrefix ? 16 : (p[0] == u'0' ? 8 : 10);
    if (base == 16 && hexPrefix)
        p += 2;
    const char16_t* digits = p;
    for (; DigitValue(*p) < base; ++p) {
        uint64_t d = uint64_t(DigitValue(*p));
        // Tests before multiplying, since the product itself could wrap. In base 10,
        // 1844674407370955161 followed by 5 just reaches UINT64_MAX; followed by 6 it overflows.
        // The loop still runs on, so that end lands behind the last digit.
        if (r.magnitude > (UINT64_MAX - d) / uint64_t(base)) {
            r.overflow = true;
            r.magnitude = UINT64_MAX;
        } else if (!r.overflow) {
            r.magnitude = r.magnitude * uint64_t(base) + d;
        }
    }
    // Without digits, end stays at the very start, before any spaces or sign already passed: "  -"
    // consumes nothing.
    if (p != digits)
        r.end = p;
    return r;
}

template <class T>
T SignedResult(const ScannedInteger& s, T lo, T hi) {
    // The negative side reaches one further: for LONG, "-2147483648" is in range and "2147483648"
    // is not.
    uint64_t limit = s.negative ? uint64_t(hi) + 1 : uint64_t(hi);
    if (s.overflow || s.magnitude > limit) {
        errno = ERANGE;
        return s.negative ? lo : hi;
    }
    // Negated as unsigned, because the magnitude of the lowest value has no positive counterpart
    // in T.
    return s.negative ? T(0 - s.magnitude) : T(s.magnitude);
}

template <class T>
T UnsignedResult(const ScannedInteger& s, T hi) {
    if (s.overflow || s.magnitude > uint64_t(hi)) {
        errno = ERANGE;
        return hi;
    }
    // A minus sign wraps instead of failing, as in C's strtoul: "-1" as ULONG gives 4294967295.
    // Only the magnitude is checked against the range.
    return s.negative ? T(0 - T(s.magnitude)) : T(s.magnitude);
}

void SetEnd(char16_t** end, const char16_t* at) {
    if (end)
        *end = const_cast<char16_t*>(at);
}

locale_t CLocale() {
    static locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return locale;
}

// Indexed by byte - 0x80. Cp1252ToWide looks up by index and WideToCp1252 searches by value, so
// the order of the entries is the encoding.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool IsAnsiCodePage(UINT cp) {
    return cp == CP_ACP || cp == CP_OEMCP || cp == CP_THREAD_ACP;
}

}  // namespace

LPWSTR CharNextW(LPCWSTR current) {
    // At the terminator the pointer stays where it is, so a loop that steps too often does not
    // leave the string.
    if (!current || !*current)
        return const_cast<LPWSTR>(current);
    ++current;
    while (*current && IsCombiningMark(*current))
        ++current;
    return const_cast<LPWSTR>(current);
}

LPWSTR CharPrevW(LPCWSTR start, LPCWSTR current) {
    // Does not go before start: a current at or before it gives start back.
    if (!start || !current || current <= start)
        return const_cast<LPWSTR>(start);
    --current;
    while (current > start && IsCombiningMark(*current))
        --current;
    return const_cast<LPWSTR>(current);
}

int lstrlenW(LPCWSTR text) {
    return text ? int(plat::WideLength(text)) : 0;
}

int lstrcmpiW(LPCWSTR a, LPCWSTR b) {
    return plat::CompareNoCase(a ? a : u"", b ? b : u"");
}

int lstrcmpW(LPCWSTR a, LPCWSTR b) {
    // Case decides only between strings that are otherwise equal; null counts as an empty string
    // in both passes.
    if (int r = lstrcmpiW(a, b))
        return r;
    a = a ? a : u"";
    b = b ? b : u"";
    for (; *a && *b; ++a, ++b) {
        // The first differing unit settles it, lower case first: "abc" against "aBc" gives -1.
        if (*a != *b)
            return plat::DowncaseChar(*a) == *a ? -1 : 1;
    }
    return 0;
}

LPWSTR lstrcpyW(LPWSTR dst, LPCWSTR src) {
    if (!dst || !src)
        return nullptr;
    // There is no size to check: dst must have room for src and its terminator, which the loop
    // copies too.
    LPWSTR d = dst;
    while ((*d++ = *src++)) {
    }
    return dst;
}

// The count includes the terminator: 4 with "abcdef" stores "abc". A null src stores an empty
// string, and a count of 0 or less writes nothing.
LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int count) {
    if (!dst || count <= 0)
        return dst;
    int i = 0;
    if (src) {
        for (; i < count - 1 && src[i]; ++i)
            dst[i] = src[i];
    }
    dst[i] = 0;
    return dst;
}

LPWSTR lstrcatW(LPWSTR dst, LPCWSTR src) {
    if (!dst || !src)
        return nullptr;
    lstrcpyW(dst + wcslen(dst), src);
    return dst;
}

// Splits in place by writing terminators into text; later calls pass null and go on from *context.
// Runs of delimiters give no empty tokens: "a,,b" with "," yields "a", "b", then null.
char16_t* wcstok_s(char16_t* text, const char16_t* delimiters, char16_t** context) {
    if (!context || !delimiters)
        return nullptr;
    char16_t* p = text ? text : *context;
    if (!p)
        return nullptr;
    while (*p && wcschr(delimiters, *p))
        ++p;
    if (!*p) {
        *context = p;
        return nullptr;
    }
    char16_t* token = p;
    while (*p && !wcschr(delimiters, *p))
        ++p;
    // Steps past the terminator just written. At the end of the text p stays on the final one, so
    // the next call returns null.
    if (*p)
        *p++ = 0;
    *context = p;
    return token;
}

char16_t* wcstok(char16_t* text, const char16_t* delimiters) {
    // One position for each thread: starting on a second string gives up the first. Nested
    // splitting needs wcstok_s with its own context.
    thread_local char16_t* context = nullptr;
    return wcstok_s(text, delimiters, &context);
}

errno_t wcscpy_s(char16_t* dst, size_t dstSize, const char16_t* src) {
    // A count other than _TRUNCATE, so a source that does not fit gives ERANGE and an empty dst
    // instead of a shortened copy.
    return wcsncpy_s(dst, dstSize, src, SIZE_MAX - 1);
}

errno_t wcsncpy_s(char16_t* dst, size_t dstSize, const char16_t* src, size_t count) {
    if (!dst || dstSize == 0)
        return EINVAL;
    if (!src) {
        dst[0] = 0;
        return EINVAL;
    }
    // With _TRUNCATE the scan stops at dstSize, which is enough to know that the source does not
    // fit.
    size_t n = count == _TRUNCATE ? wcsnlen(src, dstSize) : wcsnlen(src, count);
    // The terminator needs a place too: 3 units fit a dstSize of 4 but not one of 3.
    if (n >= dstSize) {
        if (count == _TRUNCATE) {
            n = dstSize - 1;
            memcpy(dst, src, n * sizeof(char16_t));
            dst[n] = 0;
            return STRUNCATE;
        }
        dst[0] = 0;
        return ERANGE;
    }
    memcpy(dst, src, n * sizeof(char16_t));
    dst[n] = 0;
    return 0;
}

errno_t wcscat_s(char16_t* dst, size_t dstSize, const char16_t* src) {
    if (!dst || dstSize == 0)
        return EINVAL;
    size_t used = wcsnlen(dst, dstSize);
    // No terminator within dstSize means dst holds no valid string to append to.
    if (used == dstSize || !src) {
        dst[0] = 0;
        return EINVAL;
    }
    errno_t r = wcscpy_s(dst + used, dstSize - used, src);
    // A failed append empties dst entirely, so the text that was there before is lost as well.
    if (r)
        dst[0] = 0;
    return r;
}

int _wtoi(const char16_t* text) {
    // Out-of-range text saturates: "3000000000" gives 2147483647 and sets errno to ERANGE.
    return wcstol(text, nullptr, 10);
}

LONG _wtol(const char16_t* text) {
    return wcstol(text, nullptr, 10);
}

LONGLONG _wtoi64(const char16_t* text) {
    return _wcstoi64(text, nullptr, 10);
}

LONG wcstol(const char16_t* text, char16_t** end, int base) {
    ScannedInteger s = ScanInteger(text, base);
    SetEnd(end, s.end);
    return s.end == text ? 0 : SignedResult<LONG>(s, INT32_MIN, INT32_MAX);
}

ULONG wcstoul(const char16_t* text, char16_t** end, int base) {
    ScannedInteger s = ScanInteger(text, base);
    SetEnd(end, s.end);
    return s.end == text ? 0 : UnsignedResult<ULONG>(s, UINT32_MAX);
}

LONGLONG _wcstoi64(const char16_t* text, char16_t** end, int base) {
    ScannedInteger s = ScanInteger(text, base);
    SetEnd(end, s.end);
    return s.end == text ? 0 : SignedResult<LONGLONG>(s, INT64_MIN, INT64_MAX);
}

ULONGLONG _wcstoui64(const char16_t* text, char16_t** end, int base) {
    ScannedInteger s = ScanInteger(text, base);
    SetEnd(end, s.end);
    return s.end == text ? 0 : UnsignedResult<ULONGLONG>(s, UINT64_MAX);
}

double wcstod(const char16_t* text, char16_t** end) {
    SetEnd(end, text);
    if (!text)
        return 0;
    // A number is ASCII; copy the ASCII prefix and let the C-locale parser find its end.
    char buf[512];
    size_t n = 0;
    // Stops at the first non-ASCII unit or after 511 units, whichever comes first; a longer number
    // is parsed only up to there.
    while (n < sizeof(buf) - 1 && text[n] && text[n] < 0x80) {
        buf[n] = char(text[n]);
        ++n;
    }
    buf[n] = 0;
    char* stop = buf;
    double v = strtod_l(buf, &stop, CLocale());
    // Each unit became one byte, so the parser's offset in buf is also the offset in text.
    SetEnd(end, text + (stop - buf));
    return v;
}

double _wtof(const char16_t* text) {
    return wcstod(text, nullptr);
}

namespace plat {

double StrToDouble(const char* text, char** end) {
    if (!text) {
        if (end)
            *end = nullptr;
        return 0;
    }
    return strtod_l(text, end, CLocale());
}

std::u16string Cp1252ToWide(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        out.push_back(b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : char16_t(b));
    }
    return out;
}

std::string WideToCp1252(std::u16string_view text, char defaultChar, bool* usedDefault) {
    std::string out;
    out.reserve(text.size());
    bool used = false;
    for (char16_t c : text) {
        // These units have the same value as their byte; the rest must be found in the table.
        // 0x20AC is at index 0 and becomes byte 0x80.
        if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
            out.push_back(char(c));
            continue;
        }
        size_t i = 0;
        while (i < 32 && kCp1252High[i] != c)
            ++i;
        if (i < 32) {
            out.push_back(char(0x80 + i));
        } else {
            // Works by UTF-16 unit, so a surrogate pair leaves two default characters.
            out.push_back(defaultChar);
            used = true;
        }
    }
    if (usedDefault)
        *usedDefault = used;
    return out;
}

std::u16string AnsiToWide(std::string_view bytes) {
    bool valid = true;
    std::u16string text = Utf8ToUtf16(bytes, &valid);
    // The choice is made for the whole input: one invalid UTF-8 sequence makes all of it CP1252. A
    // lone byte 0xE9 thus becomes U+00E9.
    return valid ? text : Cp1252ToWide(bytes);
}

std::string WideToAnsi(std::u16string_view text) {
    // The way back is UTF-8 whatever the text was read from: U+00E9 is written as the bytes C3 A9.
    return Utf16ToUtf8(text);
}

}  // namespace plat

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH src, int srcBytes, LPWSTR dst,
                        int dstChars) {
    if (!src || srcBytes == 0 || srcBytes < -1 || dstChars < 0 || (!dst && dstChars != 0)) {
        return plat::FailWith(ERROR_INVALID_PARAMETER, 0);
    }
    // A length of -1 takes the terminator along, so "abc" counts 4. With an explicit length of 3
    // the result is 3 units and no terminator is added.
    std::string_view bytes(src, srcBytes == -1 ? strlen(src) + 1 : size_t(srcBytes));
    std::u16string text;
    if (codePage == CP_UTF8) {
        bool valid = true;
        text = plat::Utf8ToUtf16(bytes, &valid);
        if (!valid && (flags & MB_ERR_INVALID_CHARS)) {
            return plat::FailWith(ERROR_NO_UNICODE_TRANSLATION, 0);
        }
    } else if (IsAnsiCodePage(codePage)) {
        // MB_ERR_INVALID_CHARS has no effect here, since bytes that are not UTF-8 are read as
        // CP1252 instead of failing.
        text = plat::AnsiToWide(bytes);
    } else if (codePage == 1252) {
        text = plat::Cp1252ToWide(bytes);
    } else if (codePage == 28591) {
        text = plat::Latin1ToUtf16(bytes);
    } else {
        return plat::FailWith(ERROR_INVALID_PARAMETER, 0);
    }
    if (text.size() > size_t(INT_MAX))
        return plat::FailWith(ERROR_INVALID_PARAMETER, 0);
    // A size of 0 asks for the length needed; nothing is written.
    if (dstChars == 0)
        return int(text.size());
    if (text.size() > size_t(dstChars))
        return plat::FailWith(ERROR_INSUFFICIENT_BUFFER, 0);
    memcpy(dst, text.data(), text.size() * sizeof(char16_t));
    return int(text.size());
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH src, int srcChars, LPSTR dst,
                        int dstBytes, LPCCH defaultChar, LPBOOL usedDefaultChar) {
    if (!src || srcChars == 0 || srcChars < -1 || dstBytes < 0 || (!dst && dstBytes != 0)) {
        return plat::FailWith(ERROR_INVALID_PARAMETER, 0);
    }
    std::u16string_view text(src, srcChars == -1 ? wcslen(src) + 1 : size_t(srcChars));
    std::string bytes;
    bool used = false;
    if (codePage == CP_UTF8 || IsAnsiCodePage(codePage)) {
        // Refused for CP_UTF8 only. The ANSI code pages accept both arguments, but their UTF-8
        // output never uses the default character, so *usedDefaultChar becomes FALSE.
        if (codePage == CP_UTF8 && (defaultChar || usedDefaultChar)) {
            return plat::FailWith(ERROR_INVALID_PARAMETER, 0);
        }
        bool valid = true;
        bytes = plat::Utf16ToUtf8(text, &valid);
        if (!valid && (flags & WC_ERR_INVALID_CHARS)) {
            return plat::FailWith(ERROR_NO_UNICODE_TRANSLATION, 0);
        }
    } else if (codePage == 1252 || codePage == 28591) {
        char def = defaultChar ? *defaultChar : '?';
        bytes = codePage == 1252 ? plat::WideToCp1252(text, def, &used)
                                 : plat::Utf16ToLatin1(text, def, &used);
    } else {
        return plat::FailWith(ERROR_INVALID_PARAMETER, 0);
    }
    // Written before the buffer is looked at, so a size query also tells whether characters were
    // replaced.
    if (usedDefaultChar)
        *usedDefaultChar = used ? TRUE : FALSE;
    if (bytes.size() > size_t(INT_MAX))
        return plat::FailWith(ERROR_INVALID_PARAMETER, 0);
    if (dstBytes == 0)
        return int(bytes.size());
    if (bytes.size() > size_t(dstBytes))
        return plat::FailWith(ERROR_INSUFFICIENT_BUFFER, 0);
    memcpy(dst, bytes.data(), bytes.size());
    return int(bytes.size());
}

int _vscwprintf(const char16_t* format, va_list args) {
    return plat::FormatWideV(nullptr, 0, format, args);
}

int _scwprintf(const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    int n = _vscwprintf(format, args);
    va_end(args);
    return n;
}

int _vsnwprintf(char16_t* buffer, size_t count, const char16_t* format, va_list args) {
    int n = plat::FormatWideV(buffer, count, format, args);
    // With a count of 5, "abc" returns 3 and is terminated, "abcde" returns 5 without a
    // terminator, and "abcdef" returns -1, also without one. Callers have to terminate a full
    // buffer themselves.
    if (n < 0)
        return -1;
    if (size_t(n) < count) {
        buffer[n] = 0;
        return n;
    }
    return size_t(n) == count ? n : -1;
}

int _snwprintf(char16_t* buffer, size_t count, const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    int n = _vsnwprintf(buffer, count, format, args);
    va_end(args);
    return n;
}

int vswprintf_s(char16_t* buffer, size_t size, const char16_t* format, va_list args) {
    if (!buffer || size == 0 || !format)
        return -1;
    int n = plat::FormatWideV(buffer, size, format, args);
    // Keeps no partial text: with a size of 4, "abcd" leaves an empty buffer and ERANGE, while a
    // format error gives EINVAL.
    if (n < 0 || size_t(n) >= size) {
        buffer[0] = 0;
        errno = n < 0 ? EINVAL : ERANGE;
        return -1;
    }
    buffer[n] = 0;
    return n;
}

int swprintf_s(char16_t* buffer, size_t size, const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vswprintf_s(buffer, size, format, args);
    va_end(args);
    return n;
}

HRESULT StringCchVPrintfW(char16_t* dst, size_t cch, const char16_t* format, va_list args) {
    if (!dst || cch == 0 || cch > 2147483647u)
        return STRSAFE_E_INVALID_PARAMETER;
    // One unit is held back for the terminator. With cch 4, "abc" fits exactly; "abcd" is cut to
    // "abc" and reported as an insufficient buffer.
    int n = plat::FormatWideV(dst, cch - 1, format, args);
    if (n < 0) {
        dst[0] = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    if (size_t(n) > cch - 1) {
        dst[cch - 1] = 0;
        return STRSAFE_E_INSUFFICIENT_BUFFER;
    }
    dst[n] = 0;
    return S_OK;
}

HRESULT StringCchPrintfW(char16_t* dst, size_t cch, const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    HRESULT hr = StringCchVPrintfW(dst, cch, format, args);
    va_end(args);
    return hr;
}

HRESULT StringCbPrintfW(char16_t* dst, size_t cb, const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    // The size is in bytes and an odd one rounds down; a cb of 1 becomes 0 characters and is
    // refused as an invalid parameter.
    HRESULT hr = StringCchVPrintfW(dst, cb / sizeof(char16_t), format, args);
    va_end(args);
    return hr;
}

HRESULT StringCchCopyW(char16_t* dst, size_t cch, const char16_t* src) {
    if (!dst || cch == 0 || !src)
        return STRSAFE_E_INVALID_PARAMETER;
    errno_t r = wcsncpy_s(dst, cch, src, _TRUNCATE);
    // On a source that is too long, dst keeps the shortened, terminated copy.
    return r == 0 ? S_OK : STRSAFE_E_INSUFFICIENT_BUFFER;
}

HRESULT StringCchCatW(char16_t* dst, size_t cch, const char16_t* src) {
    if (!dst || cch == 0 || !src)
        return STRSAFE_E_INVALID_PARAMETER;
    size_t used = wcsnlen(dst, cch);
    // Without a terminator inside cch there is no end to append at, and dst is left as it was.
    if (used == cch)
        return STRSAFE_E_INVALID_PARAMETER;
    // Appends what fits: with cch 6, "abc" and "def" give "abcde" and the insufficient-buffer
    // result.
    return StringCchCopyW(dst + used, cch - used, src);
}
