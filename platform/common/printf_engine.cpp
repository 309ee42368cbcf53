/*
 * Formats printf-style text in the Microsoft dialect, for UTF-8 and UTF-16 output from one set of
 * templates. Format walks the format string, gathers flags, width, precision and length into a
 * Field, fetches the argument and hands both to an Emit function, which pads and writes through a
 * Sink. The Sink goes on counting when its buffer is full, so the same pass can measure or write,
 * and FormatString does one after the other. Arguments are taken strictly in format order, so a
 * length modifier that does not fit its argument also spoils the ones after it.
 */
#include "platform/common/printf_engine.h"

#include <bit>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "platform/common/utf.h"

namespace plat {

namespace {

// Writes into a bounded buffer and counts what the whole result needs.
template <class C>
struct Sink {
    // May be null when cap is 0, since nothing is stored then.
    C* dst;
    size_t cap;
    // Units the whole result needs so far; it may run past cap, and only the first cap units are
    // stored.
    size_t len = 0;

    void Put(C c) {
        if (len < cap)
            dst[len] = c;
        ++len;
    }
    // Stores what fits but counts all of n: with cap 10, len 8 and n 5, two units are written and
    // len becomes 13. Measuring a huge width therefore costs no loop.
    void Fill(C c, size_t n) {
        if (len < cap) {
            size_t room = cap - len;
            size_t w = n < room ? n : room;
            for (size_t i = 0; i < w; ++i)
                dst[len + i] = c;
        }
        len += n;
    }
    // ASCII text from the engine's own scratch buffers.
    void PutAscii(const char* s, size_t n) {
        for (size_t i = 0; i < n; ++i)
            Put(C(static_cast<unsigned char>(s[i])));
    }
};

// L is the l modifier: 32 bits for integers, wide for text. Ptr is a bare I, fetched as 64 bits.
enum class Len { None, HH, H, L, LL, LongDouble, Ptr, I32, I64, Max, Size, Diff, Wide };

struct Field {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    size_t width = 0;
    // -1 means not given, which differs from 0: "%d" of 0 prints "0", "%.0d" prints nothing.
    int prec = -1;
    Len len = Len::None;
};

// Pads and writes one field: prefix (sign, "0x"), leading zeros, body.
template <class C>
void EmitField(Sink<C>& out, const Field& field, const char* prefix, size_t prefixLen, size_t zeros,
               const char* body, size_t bodyLen, bool zeroPadAllowed) {
    size_t total = prefixLen + zeros + bodyLen;
    size_t pad = field.width > total ? field.width - total : 0;
    // Left alignment beats the 0 flag. Zero padding goes between prefix and body: "%08d" of -42
    // has total 3 and pad 5, giving "-0000042".
    bool zeroPad = zeroPadAllowed && field.zero && !field.left;
    if (!field.left && !zeroPad)
        out.Fill(C(' '), pad);
    out.PutAscii(prefix, prefixLen);
    if (zeroPad)
        out.Fill(C('0'), pad);
    out.Fill(C('0'), zeros);
    out.PutAscii(body, bodyLen);
    if (field.left)
        out.Fill(C(' '), pad);
}

// Strings of either width into either output width. srcLen == SIZE_MAX means NUL-terminated;
// the source is never read past its terminator or past what the precision lets through.
template <class C, class S>
void EmitString(Sink<C>& out, const Field& field, const S* s, size_t srcLen) {
    // A null string prints as "(null)", cut by the precision ("%.3s" gives "(nu") and padded with
    // spaces even under the 0 flag.
    if (!s) {
        static const char kNull[] = "(null)";
        size_t n = sizeof(kNull) - 1;
        if (field.prec >= 0 && size_t(field.prec) < n)
            n = size_t(field.prec);
        EmitField(out, field, "", 0, 0, kNull, n, false);
        return;
    }
    // The precision counts output units, not characters.
    size_t limit = field.prec >= 0 ? size_t(field.prec) : SIZE_MAX;
    // Runs twice over the same source: once only to count, because right alignment needs the
    // padding before the text, and once to write. Both runs must stop at the same place or the
    // width would be wrong.
    auto walk = [&](auto&& put) -> size_t {
        size_t produced = 0;
        size_t i = 0;
        // The order matters: s[i] is read only after both limits allow it, so a counted buffer
        // without a terminator is not overrun.
        while (produced < limit && i < srcLen && s[i] != 0) {
            if constexpr (std::is_same_v<C, S>) {
                // With equal widths the units are copied without decoding, so bytes that are not
                // valid UTF-8 pass through unchanged.
                put(&s[i], 1);
                ++i;
                ++produced;
            } else {
                size_t used;
                char32_t cp;
                if constexpr (std::is_same_v<S, char>) {
                    cp = DecodeUtf8(s + i, srcLen - i, &used);
                } else {
                    cp = DecodeUtf16(s + i, srcLen - i, &used);
                }
                // Four units hold the longest UTF-8 sequence. For example, "%.3S" in narrow output
                // with U+00E9 and U+20AC writes the first (2 bytes) and stops, as 3 more would
                // pass the limit of 3.
                C units[4];
                size_t n;
                if constexpr (std::is_same_v<C, char>) {
                    n = EncodeUtf8(cp, units);
                } else {
                    n = EncodeUtf16(cp, units);
                }
                // A character that does not fit in the precision is left out whole.
                if (produced + n > limit)
                    break;
                put(units, n);
                produced += n;
                i += used;
            }
        }
        return produced;
    };
    size_t count = walk([](const C*, size_t) {});
    size_t pad = field.width > count ? field.width - count : 0;
    // The Microsoft runtime honours the 0 flag for strings and characters too.
    if (!field.left)
        out.Fill(C(field.zero ? '0' : ' '), pad);
    walk([&](const C* u, size_t n) {
        for (size_t k = 0; k < n; ++k)
            out.Put(u[k]);
    });
    if (field.left)
        out.Fill(C(' '), pad);
}

// The precision has no effect on characters, and a character of value 0 is written and counted
// like any other.
template <class C>
void EmitChar(Sink<C>& out, const Field& field, char32_t cp, bool narrowSource) {
    C units[4];
    size_t n;
    if constexpr (std::is_same_v<C, char>) {
        // A narrow character goes out as its raw byte and is not encoded: 0xE9 stays one byte.
        // Only a wide one becomes UTF-8.
        if (narrowSource) {
            units[0] = char(cp);
            n = 1;
        } else {
            n = EncodeUtf8(cp, units);
        }
    } else {
        // A narrow character is one byte; bytes above 0x7F read as Latin-1.
        units[0] = char16_t(cp);
        n = 1;
    }
    size_t pad = field.width > n ? field.width - n : 0;
    if (!field.left)
        out.Fill(C(field.zero ? '0' : ' '), pad);
    for (size_t k = 0; k < n; ++k)
        out.Put(units[k]);
    if (field.left)
        out.Fill(C(' '), pad);
}

bool IsWideLen(Len l) {
    return l == Len::L || l == Len::Wide;
}

// Arguments shorter than int arrive promoted, so they are fetched as int and cut back: "%hhd" of
// 300 prints 44.
int64_t FetchSigned(va_list* ap, Len len) {
    switch (len) {
        case Len::HH:
            return static_cast<signed char>(va_arg(*ap, int));
        case Len::H:
            return static_cast<short>(va_arg(*ap, int));
        case Len::LL:
        case Len::I64:
        case Len::Max:
        case Len::Size:
        case Len::Diff:
        case Len::Ptr:
            return va_arg(*ap, long long);
        // Covers l as well: long has 32 bits on Windows, so "%ld" takes a 32-bit argument even
        // where the host's long is wider.
        default:
            return va_arg(*ap, int);
    }
}

// Must group the length modifiers as FetchSigned does. The cut to the short types applies here
// too: "%hu" of -1 prints 65535.
uint64_t FetchUnsigned(va_list* ap, Len len) {
    switch (len) {
        case Len::HH:
            return static_cast<unsigned char>(va_arg(*ap, unsigned int));
        case Len::H:
            return static_cast<unsigned short>(va_arg(*ap, unsigned int));
        case Len::LL:
        case Len::I64:
        case Len::Max:
        case Len::Size:
        case Len::Diff:
        case Len::Ptr:
            return va_arg(*ap, unsigned long long);
        default:
            return va_arg(*ap, unsigned int);
    }
}

// Takes sign and magnitude apart, so one digit loop serves all conversions; the plus and space
// flags count only for d and i.
template <class C>
void EmitInteger(Sink<C>& out, const Field& field, char conv, uint64_t magnitude, bool negative) {
    // Two characters at most: a sign belongs to d and i, "0x" to x and X, never both.
    char prefix[3];
    size_t prefixLen = 0;
    bool isSigned = conv == 'd' || conv == 'i';
    if (isSigned) {
        if (negative) {
            prefix[prefixLen++] = '-';
        } else if (field.plus) {
            prefix[prefixLen++] = '+';
        } else if (field.space) {
            prefix[prefixLen++] = ' ';
        }
    }
    unsigned base = 10;
    const char* digitsSet = "0123456789abcdef";
    if (conv == 'o')
        base = 8;
    if (conv == 'x' || conv == 'X' || conv == 'p')
        base = 16;
    if (conv == 'X' || conv == 'p')
        digitsSet = "0123456789ABCDEF";
    // The longest case, 64 bits in octal, needs 22 digits.
    char buf[32];
    size_t n = 0;
    // Digits are laid down from the end of the buffer backwards. A zero value yields none; its "0"
    // comes from the default precision of 1 through the leading zeros below.
    for (uint64_t v = magnitude; v != 0; v /= base)
        buf[sizeof(buf) - 1 - n++] = digitsSet[v % base];
    const char* body = buf + sizeof(buf) - n;
    size_t prec = field.prec >= 0 ? size_t(field.prec) : 1;
    size_t zeros = prec > n ? prec - n : 0;
    if (field.alt) {
        // Octal needs one leading zero, and zeros from the precision already serve: "%#o" of 8
        // prints "010", "%#.3o" of 8 prints "010" too.
        if (conv == 'o' && zeros == 0 && (n == 0 || body[0] != '0'))
            zeros = 1;
        // A zero value gets no "0x", and X writes its prefix in upper case.
        if ((conv == 'x' || conv == 'X') && magnitude != 0) {
            prefix[prefixLen++] = '0';
            prefix[prefixLen++] = conv;
        }
    }
    // A given precision switches the 0 flag off: "%08.3d" of 5 prints five spaces and "005".
    EmitField(out, field, prefix, prefixLen, zeros, body, n, field.prec < 0);
}

// Fixed and scientific text of |v| through the locale-independent conversion.
size_t ToChars(char* buf, size_t size, double v, std::chars_format fmt, int prec) {
    auto r = std::to_chars(buf, buf + size, v, fmt, prec);
    return r.ec == std::errc() ? size_t(r.ptr - buf) : 0;
}

// Removes trailing fraction zeros (and a bare point) before an optional exponent.
size_t StripFractionZeros(char* buf, size_t n) {
    // Without a point the zeros are significant, so "100" must stay whole; "1.500e+10" becomes
    // "1.5e+10" and "2.000" becomes "2".
    char* dot = static_cast<char*>(memchr(buf, '.', n));
    if (!dot)
        return n;
    char* e = static_cast<char*>(memchr(buf, 'e', n));
    size_t mantEnd = e ? size_t(e - buf) : n;
    size_t end = mantEnd;
    while (end > size_t(dot - buf) + 1 && buf[end - 1] == '0')
        --end;
    if (end == size_t(dot - buf) + 1)
        --end;
    size_t expLen = n - mantEnd;
    // Closes the gap before the exponent; the ranges may overlap, hence memmove.
    memmove(buf + end, buf + mantEnd, expLen);
    return end + expLen;
}

// Puts a decimal point after the first digit of a mantissa that has none (the '#' flag).
size_t ForcePoint(char* buf, size_t n) {
    if (memchr(buf, '.', n))
        return n;
    // The point goes at the end of the mantissa: "1e+05" becomes "1.e+05" and "100" becomes
    // "100.". The text grows by one, so the buffer needs a spare character.
    char* e = static_cast<char*>(memchr(buf, 'e', n));
    size_t at = e ? size_t(e - buf) : n;
    memmove(buf + at + 1, buf + at, n - at);
    buf[at] = '.';
    return n + 1;
}

// Writes the text after "0x" for a finite value; the sign and "0x" are the caller's. For 3.0 with
// precision 1 that is "1.8p+1".
size_t HexFloat(char* buf, double v, int prec, bool upper, bool alt) {
    const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    uint64_t bits = std::bit_cast<uint64_t>(v) & ~(uint64_t(1) << 63);
    int exp = int(bits >> 52);
    uint64_t mant = bits & ((uint64_t(1) << 52) - 1);
    unsigned lead = 1;
    int e = exp - 1023;
    // A zero exponent field means zero or a subnormal, which has no implicit leading 1; subnormals
    // share the exponent -1022, and zero prints 0.
    if (exp == 0) {
        lead = 0;
        e = mant == 0 ? 0 : -1022;
    }
    // The 52 mantissa bits make exactly 13 hex digits, all of them printed when no precision is
    // given.
    int digits = 13;
    if (prec >= 0 && prec < 13) {
        int shift = 4 * (13 - prec);
        uint64_t half = uint64_t(1) << (shift - 1);
        uint64_t rem = mant & ((uint64_t(1) << shift) - 1);
        mant >>= shift;
        // Round half to even, like the decimal conversions.
        if (rem > half || (rem == half && (mant & 1)))
            ++mant;
        // Rounding carried out of the fraction: 1.99 with precision 1 turns F into 10, so the
        // fraction becomes 0 and the leading digit 2, giving "2.0p+0". The exponent stays as it
        // was.
        if (mant >> (4 * prec)) {
            mant &= (uint64_t(1) << (4 * prec)) - 1;
            ++lead;
        }
        digits = prec;
    }
    size_t n = 0;
    buf[n++] = char('0' + lead);
    if (digits > 0 || (prec > 0) || alt)
        buf[n++] = '.';
    for (int i = digits - 1; i >= 0; --i)
        buf[n++] = hex[(mant >> (4 * i)) & 0xF];
    // Digits asked for beyond the 13 that exist are zeros.
    for (int i = 13; i < prec; ++i)
        buf[n++] = '0';
    buf[n++] = upper ? 'P' : 'p';
    buf[n++] = e < 0 ? '-' : '+';
    auto r = std::to_chars(buf + n, buf + n + 8, e < 0 ? -e : e);
    return size_t(r.ptr - buf);
}

// Larger precisions are cut to this, which is what bounds the buffer below; raise the two
// together.
constexpr int kMaxFloatPrecision = 1000;
// The longest fixed text is 309 integer digits, a point and 1000 fraction digits, 1310 in all.
constexpr size_t kFloatBuffer = 1400;

template <class C>
void EmitFloat(Sink<C>& out, const Field& field, char conv, double v) {
    bool upper = conv == 'E' || conv == 'F' || conv == 'G' || conv == 'A';
    // signbit also catches negative zero, which a comparison with 0 would miss, so -0.0 prints as
    // "-0.000000".
    bool negative = std::signbit(v);
    char prefix[4];
    size_t prefixLen = 0;
    if (negative) {
        prefix[prefixLen++] = '-';
    } else if (field.plus) {
        prefix[prefixLen++] = '+';
    } else if (field.space) {
        prefix[prefixLen++] = ' ';
    }
    // Infinities and NaNs ignore the precision and are padded with spaces, never zeros.
    if (!std::isfinite(v)) {
        const char* text;
        if (std::isinf(v)) {
            text = upper ? "INF" : "inf";
        } else {
            uint64_t bits = std::bit_cast<uint64_t>(v);
            // The top mantissa bit marks a quiet NaN; the 51 bits below it are the payload.
            bool quiet = (bits >> 51) & 1;
            uint64_t payload = bits & ((uint64_t(1) << 51) - 1);
            if (!quiet) {
                text = upper ? "NAN(SNAN)" : "nan(snan)";
            } else if (negative && payload == 0) {
                // The indefinite value that invalid operations produce.
                text = upper ? "NAN(IND)" : "nan(ind)";
            } else {
                text = upper ? "NAN" : "nan";
            }
        }
        EmitField(out, field, prefix, prefixLen, 0, text, strlen(text), false);
        return;
    }
    // The sign already sits in the prefix, so the conversions get the magnitude and cannot write
    // it a second time.
    double a = std::fabs(v);
    int prec = field.prec;
    if (prec > kMaxFloatPrecision)
        prec = kMaxFloatPrecision;
    char buf[kFloatBuffer];
    size_t n = 0;
    switch (conv) {
        case 'f':
        case 'F':
            // The size is kept 2 short so that ForcePoint has room to add its point.
            n = ToChars(buf, sizeof(buf) - 2, a, std::chars_format::fixed, prec < 0 ? 6 : prec);
            if (field.alt)
                n = ForcePoint(buf, n);
            break;
        case 'e':
        case 'E':
            n = ToChars(buf, sizeof(buf) - 2, a, std::chars_format::scientific,
                        prec < 0 ? 6 : prec);
            if (field.alt)
                n = ForcePoint(buf, n);
            break;
        case 'g':
        case 'G': {
            // For g the precision counts significant digits, and 0 is taken as 1.
            int p = prec < 0 ? 6 : (prec == 0 ? 1 : prec);
            int x = 0;
            if (a != 0) {
                // This trial conversion finds the exponent after rounding, which can differ from
                // the value's own: 999999.5 with 6 digits rounds to 1.00000e+06, so x is 6 and the
                // result is "1e+06".
                n = ToChars(buf, sizeof(buf) - 2, a, std::chars_format::scientific, p - 1);
                const char* e = static_cast<const char*>(memchr(buf, 'e', n));
                // from_chars accepts a minus but no plus, so a plus is skipped.
                std::from_chars(e + (e[1] == '+' ? 2 : 1), buf + n, x);
            }
            if (p > x && x >= -4) {
                // Leaves p significant digits in all: for 0.0001, x is -4 and p is 6, so 9
                // decimals are written and then stripped to "0.0001".
                n = ToChars(buf, sizeof(buf) - 2, a, std::chars_format::fixed, p - 1 - x);
            } else {
                n = ToChars(buf, sizeof(buf) - 2, a, std::chars_format::scientific, p - 1);
            }
            n = field.alt ? ForcePoint(buf, n) : StripFractionZeros(buf, n);
            break;
        }
        default: {  // 'a', 'A'
            // Kept in the prefix so that zero padding lands after "0x" and not before it.
            prefix[prefixLen++] = '0';
            prefix[prefixLen++] = upper ? 'X' : 'x';
            n = HexFloat(buf, a, prec, upper, field.alt);
            break;
        }
    }
    if (upper && conv != 'A') {
        for (size_t i = 0; i < n; ++i) {
            if (buf[i] == 'e')
                buf[i] = 'E';
        }
    }
    // Unlike for integers, a precision does not switch the 0 flag off: "%08.2f" of -3.14159 prints
    // "-0003.14".
    EmitField(out, field, prefix, prefixLen, 0, buf, n, true);
}

template <class C>
bool IsDigit(C c) {
    return c >= C('0') && c <= C('9');
}

// Reads a decimal count; false when it does not fit in an int.
template <class C>
bool ReadCount(const C*& f, int& value) {
    // No digits at all reads as 0 and succeeds, so "%d" has width 0 and "%.f" precision 0. The
    // 64-bit sum is checked after each digit and so cannot overflow.
    int64_t v = 0;
    while (IsDigit(*f)) {
        v = v * 10 + (*f - C('0'));
        if (v > INT_MAX)
            return false;
        ++f;
    }
    value = int(v);
    return true;
}

// Length modifiers, including the Microsoft ones (I, I32, I64, w).
template <class C>
Len ParseLength(const C*& f) {
    struct Single {
        char c;
        Len len;
    };
    static constexpr Single kSingle[] = {{'L', Len::LongDouble},
                                         {'w', Len::Wide},
                                         {'j', Len::Max},
                                         {'z', Len::Size},
                                         {'t', Len::Diff}};
    if (*f == C('h') || *f == C('l')) {
        bool doubled = f[1] == f[0];
        Len len = *f == C('h') ? (doubled ? Len::HH : Len::H) : (doubled ? Len::LL : Len::L);
        f += doubled ? 2 : 1;
        return len;
    }
    if (*f == C('I')) {
        ++f;
        // The second character is looked at only when the first one matches, so the terminator is
        // never passed.
        if ((f[0] == C('6') && f[1] == C('4')) || (f[0] == C('3') && f[1] == C('2'))) {
            Len len = f[0] == C('6') ? Len::I64 : Len::I32;
            f += 2;
            return len;
        }
        return Len::Ptr;
    }
    for (const auto& s : kSingle) {
        if (*f == C(s.c)) {
            ++f;
            return s.len;
        }
    }
    return Len::None;
}

// Whether a %c/%C or %s/%S argument is wide: h forces narrow, l and w force wide, and without
// a modifier the lower-case form has the function's own width and the upper-case the other.
bool IsWideArgument(Len len, bool lowerCase, bool wideFunction) {
    if (len == Len::H)
        return false;
    if (len == Len::L || len == Len::Wide)
        return true;
    // Without a modifier, "%s" is wide in the wide functions and narrow in the narrow ones, and
    // "%S" is the reverse.
    return lowerCase == wideFunction;
}

// Returns the length of the whole result without a terminator, or -1 for a bad format; by then the
// text before the fault may already be in the buffer.
template <class C>
int Format(Sink<C>& out, const C* format, va_list* ap) {
    constexpr bool kWide = std::is_same_v<C, char16_t>;
    if (!format)
        return -1;
    for (const C* f = format; *f;) {
        if (*f != C('%')) {
            out.Put(*f++);
            continue;
        }
        ++f;
        if (*f == C('%')) {
            out.Put(*f++);
            continue;
        }
        Field field;
        for (;; ++f) {
            if (*f == C('-')) {
                field.left = true;
            } else if (*f == C('+')) {
                field.plus = true;
            } else if (*f == C(' ')) {
                field.space = true;
            } else if (*f == C('#')) {
                field.alt = true;
            } else if (*f == C('0')) {
                field.zero = true;
            } else {
                break;
            }
        }
        if (*f == C('*')) {
            ++f;
            int w = va_arg(*ap, int);
            if (w < 0) {
                field.left = true;
                // INT_MIN has no positive counterpart in an int, so negating it would overflow.
                if (w == INT_MIN)
                    return -1;
                w = -w;
            }
            field.width = size_t(w);
        } else {
            int w = 0;
            if (!ReadCount(f, w))
                return -1;
            field.width = size_t(w);
        }
        if (*f == C('.')) {
            ++f;
            if (*f == C('*')) {
                ++f;
                int p = va_arg(*ap, int);
                // A negative precision passed through '*' counts as not given, so the conversion's
                // default applies.
                field.prec = p < 0 ? -1 : p;
            } else {
                int p = 0;
                if (!ReadCount(f, p))
                    return -1;
                field.prec = p;
            }
        }
        field.len = ParseLength(f);
        C conv = *f;
        // The format ended inside a field; testing before the step keeps f from passing the
        // terminator.
        if (conv == 0)
            return -1;
        ++f;
        switch (conv) {
            case C('d'):
            case C('i'): {
                int64_t v = FetchSigned(ap, field.len);
                // Negating as unsigned gives the right magnitude even for the smallest 64-bit
                // value, where -v would overflow.
                uint64_t mag = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
                EmitInteger(out, field, char(conv), mag, v < 0);
                break;
            }
            case C('u'):
            case C('o'):
            case C('x'):
            case C('X'):
                EmitInteger(out, field, char(conv), FetchUnsigned(ap, field.len), false);
                break;
            case C('p'): {
                Field p = field;
                // The default precision pads to the full pointer size: with 8-byte pointers,
                // 0x1234 prints as "0000000000001234".
                if (p.prec < 0)
                    p.prec = int(2 * sizeof(void*));
                p.alt = false;
                p.plus = p.space = false;
                EmitInteger(out, p, 'p', reinterpret_cast<uintptr_t>(va_arg(*ap, void*)), false);
                break;
            }
            case C('f'):
            case C('F'):
            case C('e'):
            case C('E'):
            case C('g'):
            case C('G'):
            case C('a'):
            case C('A'):
                // long double is double on Windows, so %Lf takes a double too.
                EmitFloat(out, field, char(conv), va_arg(*ap, double));
                break;
            case C('c'):
            case C('C'): {
                bool wideArg = IsWideArgument(field.len, conv == C('c'), kWide);
                int v = va_arg(*ap, int);
                char32_t cp =
                    wideArg ? char32_t(char16_t(v)) : char32_t(static_cast<unsigned char>(v));
                EmitChar(out, field, cp, !wideArg);
                break;
            }
            case C('s'):
            case C('S'): {
                bool wideArg = IsWideArgument(field.len, conv == C('s'), kWide);
                if (wideArg) {
                    EmitString(out, field, va_arg(*ap, const char16_t*), SIZE_MAX);
                } else {
                    EmitString(out, field, va_arg(*ap, const char*), SIZE_MAX);
                }
                break;
            }
            case C('Z'): {
                // Counted strings: Length is in bytes; the buffer need not be terminated.
                struct Counted {
                    uint16_t Length;
                    uint16_t MaximumLength;
                    const void* Buffer;
                };
                const auto* cs = va_arg(*ap, const Counted*);
                if (IsWideLen(field.len)) {
                    const auto* s = cs ? static_cast<const char16_t*>(cs->Buffer) : nullptr;
                    // Length is halved into units, so 6 bytes are 3 characters; a NUL inside still
                    // ends the text early. A null structure or a null buffer prints "(null)".
                    EmitString(out, field, s, s ? cs->Length / 2 : 0);
                } else {
                    const auto* s = cs ? static_cast<const char*>(cs->Buffer) : nullptr;
                    EmitString(out, field, s, s ? cs->Length : 0);
                }
                break;
            }
            default:
                // %n and anything unknown: the runtime treats it as an invalid parameter.
                return -1;
        }
        // Checked after each field, so an oversized result stops the run and the cast to int at
        // the end always fits.
        if (out.len > size_t(INT_MAX))
            return -1;
    }
    if (out.len > size_t(INT_MAX))
        return -1;
    return int(out.len);
}

template <class C>
int FormatBounded(C* dst, size_t capacity, const C* format, va_list args) {
    // Without a buffer the capacity counts as 0, whatever was passed, and the call only measures.
    Sink<C> out{dst, dst ? capacity : 0};
    va_list ap;
    // A va_list parameter may have decayed to a pointer, so &args need not be a va_list*; the
    // address of this local copy is one.
    va_copy(ap, args);
    int r = Format(out, format, &ap);
    va_end(ap);
    return r;
}

template <class C>
bool FormatString(std::basic_string<C>& out, const C* format, va_list args) {
    // Cleared first, so a bad format leaves an empty string and not the old text.
    out.clear();
    va_list measure;
    va_copy(measure, args);
    int n = FormatBounded<C>(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0)
        return false;
    out.resize(size_t(n));
    va_list ap;
    va_copy(ap, args);
    // Walks the arguments a second time into exactly the measured size, so strings they point to
    // must not change between the two passes.
    FormatBounded<C>(out.data(), out.size(), format, ap);
    va_end(ap);
    return true;
}

}  // namespace

// Writes no terminator. The result is the length needed, so a value above capacity means that the
// text was cut.
int FormatWideV(char16_t* dst, size_t capacity, const char16_t* format, va_list args) {
    return FormatBounded(dst, capacity, format, args);
}

int FormatNarrowV(char* dst, size_t capacity, const char* format, va_list args) {
    return FormatBounded(dst, capacity, format, args);
}

bool FormatWideV(std::u16string& out, const char16_t* format, va_list args) {
    return FormatString(out, format, args);
}

bool FormatNarrowV(std::string& out, const char* format, va_list args) {
    return FormatString(out, format, args);
}

// A bad format gives an empty string, which looks the same as an empty result; use FormatWideV
// where the difference matters.
std::u16string FormatWide(const char16_t* format, ...) {
    std::u16string out;
    va_list args;
    va_start(args, format);
    FormatString(out, format, args);
    va_end(args);
    return out;
}

std::string FormatNarrow(const char* format, ...) {
    std::string out;
    va_list args;
    va_start(args, format);
    FormatString(out, format, args);
    va_end(args);
    return out;
}

}  // namespace plat
