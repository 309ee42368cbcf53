// Numbers as the tools take them from their command lines: the whole text is the number (blanks
// around it aside), or it is refused. A level typed as letters is never read as 0 (the loudest
// volume), "5abc" never as 5, and what C's readers also take (exponents, hexadecimal fractions,
// "inf", "nan", an octal leading zero) is no number a person types for a level or a count.
#pragma once

#include <cstdint>
#include <string>

namespace tooltext {

// An optional sign, decimal digits and at most one decimal point ("-10", "2.5", ".5", "-0" which
// is 0). False for anything else, for a text of blanks alone and for one beyond a double's range.
bool ReadDecimal(const std::string& text, double* value);

// An optional sign and decimal digits; with `hex` also "0x" and hexadecimal digits (a channel
// mask as it is usually written). Leading zeros are decimal. False for anything else and for a
// number beyond int64_t.
bool ReadWhole(const std::string& text, bool hex, int64_t* value);

// The refusal of an option's value: `OPTION takes WHAT, not "TEXT"`.
std::string Refusal(const std::string& option, const std::string& what, const std::string& text);

}  // namespace tooltext
