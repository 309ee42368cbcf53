/*
 * Reads numbers in two passes: the characters are first held against a narrow grammar, and only a
 * text that passes is converted. Both readers drop the blanks at the ends first and write the
 * caller's value only on success, so a default already in it survives a refusal. The wording of
 * that refusal is built apart, from the option and the text as typed.
 */
#include "tools/number-text/number_text.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace tooltext {
namespace {

// The text between the blanks around it; empty when it is blanks alone.
std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool IsDigit(char c, bool hex) {
    return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

}  // namespace

bool ReadDecimal(const std::string& text, double* value) {
    const std::string number = Trimmed(text);
    size_t at = !number.empty() && (number[0] == '-' || number[0] == '+') ? 1 : 0;
    bool digit = false, point = false;
    for (; at < number.size(); ++at) {
        if (IsDigit(number[at], false))
            digit = true;
        else if (number[at] == '.' && !point)
            point = true;
        else
            return false;
    }
    // Refuses "", "-" and "."; past this line the text has at least one character, which the look
    // at number[0] below relies on.
    if (!digit)
        return false;
    // Read whole and in the C form whatever the user's locale (where a comma may be the decimal
    // point, "2.5" would otherwise stop at the point and be read as 2).
    const char* first = number.data() + (number[0] == '+' ? 1 : 0);
    const char* last = number.data() + number.size();
    double read = 0;
    // from_chars takes a leading minus but no plus, hence the start one past a "+". A text of 400
    // nines passes the loop above and is refused here as out of range.
    const std::from_chars_result result = std::from_chars(first, last, read);
    if (result.ec != std::errc() || result.ptr != last || !std::isfinite(read))
        return false;
    *value = read + 0.0;  // -0 is 0
    return true;
}

bool ReadWhole(const std::string& text, bool hex, int64_t* value) {
    const std::string number = Trimmed(text);
    size_t at = !number.empty() && (number[0] == '-' || number[0] == '+') ? 1 : 0;
    const bool negative = at == 1 && number[0] == '-';
    int base = 10;
    // The prefix may follow a sign, as in "-0x10". A bare "0x" moves to the end of the text and is
    // refused just below.
    if (hex && number.size() > at + 1 && number[at] == '0' &&
        (number[at + 1] == 'x' || number[at + 1] == 'X')) {
        base = 16;
        at += 2;
    }
    if (at == number.size())
        return false;
    uint64_t magnitude = 0;
    for (; at < number.size(); ++at) {
        if (!IsDigit(number[at], base == 16))
            return false;
        const char c = number[at];
        // Setting bit 0x20 makes a letter lower case: 'F' (0x46) becomes 'f' (0x66), so 5 + 10 =
        // 15.
        const uint64_t digit = c <= '9' ? uint64_t(c - '0') : uint64_t((c | 0x20) - 'a' + 10);
        // Tested before multiplying, so the magnitude never passes INT64_MAX and the negation
        // cannot overflow. In decimal, 922337203685477580 may still take a 7 but not an 8.
        if (magnitude > (uint64_t(INT64_MAX) - digit) / uint64_t(base))
            return false;
        magnitude = magnitude * uint64_t(base) + digit;
    }
    *value = negative ? -int64_t(magnitude) : int64_t(magnitude);
    return true;
}

std::string Refusal(const std::string& option, const std::string& what, const std::string& text) {
    return option + " takes " + what + ", not \"" + text + "\"";
}

}  // namespace tooltext
