// Class identifiers read from text: exactly one identifier in braces, either case of hex digit;
// anything else is refused and leaves the identifier as it was.
#include "platform/win32/guid_string.h"

#include <gtest/gtest.h>

namespace {

TEST(GuidString, ReadsOneBracedIdentifierAndRefusesTheRest) {
    const GUID audio = {
        0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
    for (const char16_t* text :
         {u"{6994AD04-93EF-11D0-A3CC-00A0C9223196}", u"{6994ad04-93ef-11d0-a3cc-00a0c9223196}"}) {
        GUID read = {};
        EXPECT_EQ(CLSIDFromString(text, &read), S_OK);
        EXPECT_TRUE(IsEqualGUID(read, audio));
    }
    const GUID untouched = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    for (const char16_t* text : {
             u"6994AD04-93EF-11D0-A3CC-00A0C9223196",     // no braces
             u"{6994AD04-93EF-11D0-A3CC-00A0C922319}",    // a digit short
             u"{6994AD04-93EF-11D0-A3CC-00A0C92231966}",  // one too many
             u"{6994AD04_93EF-11D0-A3CC-00A0C9223196}",   // a wrong separator
             u"{6994AD0G-93EF-11D0-A3CC-00A0C9223196}",   // not a hex digit
             u"{6994AD04-93EF-11D0-A3CC-00A0C9223196",    // unclosed
             u"",
         }) {
        GUID read = untouched;
        EXPECT_EQ(CLSIDFromString(text, &read), CO_E_CLASSSTRING);
        EXPECT_TRUE(IsEqualGUID(read, untouched));
    }
    GUID read = untouched;
    EXPECT_EQ(CLSIDFromString(nullptr, &read), CO_E_CLASSSTRING);
}

}  // namespace
