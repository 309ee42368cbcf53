/*
 * Converts text between UTF-8, UTF-16 and Latin-1 one code point at a time. The decoders turn
 * ill-formed input into U+FFFD and report how much they used; the encoders write one code point
 * and return its unit count. Transcode joins a decoder to an encoder under a capacity limit, and
 * the string overloads run it twice, first to measure and then to write. No state is kept between
 * calls.
 */
#include "platform/common/utf.h"

namespace plat {

namespace {

bool InRange(unsigned char c, unsigned char lo, unsigned char hi) {
    return c >= lo && c <= hi;
}

}  // namespace

// Picks the length from the lead byte, then adds six bits per continuation byte. E2 82 AC starts
// as 0x2, becomes 0x82 and ends as 0x20AC. *bad is only ever set, not cleared, so one flag can
// gather the result of many calls; the caller must initialise it.
char32_t DecodeUtf8(const char* s, size_t n, size_t* consumed, bool* bad) {
    if (n == 0) {
        *consumed = 0;
        return 0;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    unsigned char b0 = p[0];
    if (b0 < 0x80) {
        *consumed = 1;
        return b0;
    }
    // Expected length and the allowed range of the second byte (which rules out overlong
    // forms, surrogates and values above U+10FFFF).
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    // C0 and C1 are left out because they could only start overlong forms of values below 0x80.
    if (InRange(b0, 0xC2, 0xDF)) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (InRange(b0, 0xE0, 0xEF)) {
        len = 3;
        cp = b0 & 0x0F;
        // After E0, a second byte below A0 would encode a value under 0x800; after ED, one above
        // 9F would give a surrogate.
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (InRange(b0, 0xF0, 0xF4)) {
        len = 4;
        cp = b0 & 0x07;
        // After F0, a second byte below 90 would give a value under 0x10000; after F4, one above
        // 8F would pass 0x10FFFF.
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        *consumed = 1;
        if (bad)
            *bad = true;
        return kReplacementChar;
    }
    size_t i = 1;
    for (; i < len; ++i) {
        // This test must come before p[i] is read, since the sequence may be cut off by the end of
        // the input.
        if (i >= n)
            break;
        unsigned char b = p[i];
        unsigned char l = i == 1 ? lo : 0x80;
        unsigned char h = i == 1 ? hi : 0xBF;
        // The offending byte is not counted in i, so the next call sees it as a possible lead
        // byte: E2 82 41 gives U+FFFD and then 'A'.
        if (!InRange(b, l, h))
            break;
        cp = (cp << 6) | (b & 0x3F);
    }
    *consumed = i;
    if (i < len) {
        if (bad)
            *bad = true;
        return kReplacementChar;
    }
    return cp;
}

char32_t DecodeUtf16(const char16_t* s, size_t n, size_t* consumed, bool* bad) {
    if (n == 0) {
        *consumed = 0;
        return 0;
    }
    char16_t u = s[0];
    *consumed = 1;
    if (u < 0xD800 || u > 0xDFFF)
        return u;
    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate without its
    // partner uses one unit, so the unit after it is still decoded by itself.
    if (u <= 0xDBFF && n > 1 && s[1] >= 0xDC00 && s[1] <= 0xDFFF) {
        *consumed = 2;
        return 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(s[1]) - 0xDC00);
    }
    if (bad)
        *bad = true;
    return kReplacementChar;
}

size_t EncodeUtf8(char32_t cp, char* out) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        cp = kReplacementChar;
    if (cp < 0x80) {
        out[0] = char(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = char(0xC0 | (cp >> 6));
        out[1] = char(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = char(0xE0 | (cp >> 12));
        out[1] = char(0x80 | ((cp >> 6) & 0x3F));
        out[2] = char(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = char(0xF0 | (cp >> 18));
    out[1] = char(0x80 | ((cp >> 12) & 0x3F));
    out[2] = char(0x80 | ((cp >> 6) & 0x3F));
    out[3] = char(0x80 | (cp & 0x3F));
    return 4;
}

size_t EncodeUtf16(char32_t cp, char16_t* out) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        cp = kReplacementChar;
    if (cp < 0x10000) {
        out[0] = char16_t(cp);
        return 1;
    }
    // The offset leaves 20 bits, ten per surrogate: 0x1F600 becomes 0xF600, which splits into 0x3D
    // and 0x200, giving D83D DE00.
    cp -= 0x10000;
    out[0] = char16_t(0xD800 + (cp >> 10));
    out[1] = char16_t(0xDC00 + (cp & 0x3FF));
    return 2;
}

namespace {

// Decodes src and re-encodes it, writing only what fits whole into dst.
template <class In, class Out, class Decode, class Encode>
size_t Transcode(const In* src, size_t srcLen, Out* dst, size_t capacity, bool* valid,
                 Decode decode, Encode encode) {
    bool bad = false;
    size_t out = 0;
    bool full = false;
    for (size_t i = 0; i < srcLen;) {
        size_t used;
        // At least one unit is left here, so the decoder uses at least one and the loop advances.
        char32_t cp = decode(src + i, srcLen - i, &used, &bad);
        i += used;
        Out units[4];
        size_t n = encode(cp, units);
        // Once a code point does not fit, full stays set so that a shorter later one cannot slip
        // in; dst then holds an unbroken prefix. Counting goes on, so a result above capacity
        // tells the caller that the output was cut.
        if (!full && out + n <= capacity) {
            for (size_t k = 0; k < n; ++k)
                dst[out + k] = units[k];
        } else {
            full = true;
        }
        out += n;
    }
    if (valid)
        *valid = !bad;
    return out;
}

}  // namespace

size_t Utf8ToUtf16(const char* src, size_t srcLen, char16_t* dst, size_t capacity, bool* valid) {
    return Transcode(src, srcLen, dst, capacity, valid, DecodeUtf8, EncodeUtf16);
}

size_t Utf16ToUtf8(const char16_t* src, size_t srcLen, char* dst, size_t capacity, bool* valid) {
    return Transcode(src, srcLen, dst, capacity, valid, DecodeUtf16, EncodeUtf8);
}

std::u16string Utf8ToUtf16(std::string_view text, bool* valid) {
    std::u16string out;
    // With capacity 0 nothing is stored through the null pointer. This pass also reports validity,
    // so the second one passes no flag.
    out.resize(Utf8ToUtf16(text.data(), text.size(), nullptr, 0, valid));
    Utf8ToUtf16(text.data(), text.size(), out.data(), out.size(), nullptr);
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text, bool* valid) {
    std::string out;
    out.resize(Utf16ToUtf8(text.data(), text.size(), nullptr, 0, valid));
    Utf16ToUtf8(text.data(), text.size(), out.data(), out.size(), nullptr);
    return out;
}

std::u16string Latin1ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    // Without the unsigned cast, a signed char such as E9 would widen to FFE9 instead of 00E9.
    for (char c : text)
        out.push_back(char16_t(static_cast<unsigned char>(c)));
    return out;
}

std::string Utf16ToLatin1(std::u16string_view text, char defaultChar, bool* usedDefault) {
    std::string out;
    out.reserve(text.size());
    bool used = false;
    for (size_t i = 0; i < text.size();) {
        size_t n;
        // A surrogate pair yields one default character, not two. A lone surrogate decodes to
        // U+FFFD and so is replaced as well.
        char32_t cp = DecodeUtf16(text.data() + i, text.size() - i, &n);
        i += n;
        if (cp <= 0xFF) {
            out.push_back(char(cp));
        } else {
            out.push_back(defaultChar);
            used = true;
        }
    }
    if (usedDefault)
        *usedDefault = used;
    return out;
}

size_t WideLength(const char16_t* s) {
    if (!s)
        return 0;
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

size_t WideLength(const char16_t* s, size_t maxLen) {
    if (!s)
        return 0;
    size_t n = 0;
    // The limit is tested first, so s[maxLen] is never read and the text needs no terminator
    // within the limit.
    while (n < maxLen && s[n])
        ++n;
    return n;
}

}  // namespace plat
