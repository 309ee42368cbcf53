/*
 * Checks counted strings, the bounded printf, copy, concatenate and length routines, and the wcs
 * helpers against exact results. Characters are char16_t, so a wide string's byte counts are twice
 * its character counts. Counted strings keep Length and MaximumLength in bytes and may lack a
 * terminator, so their contents are read back through Text, while printf and copy results are
 * terminated and are read as plain strings. Where a conversion allocates its result, the test
 * hands the buffer back with the matching free call.
 */
#include "platform/kernel/rtl_string.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/common/utf.h"

namespace {

// Length is in bytes, so half of it is the character count. The count ends the copy, not a
// terminator, which lets this read a buffer that is exactly full.
std::u16string Text(PCUNICODE_STRING s) {
    return std::u16string(s->Buffer, s->Length / 2);
}

TEST(RtlString, InitCountsWithoutTheTerminator) {
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, u"SPK");
    // Three characters of two bytes make 6; the terminator counts only towards MaximumLength,
    // giving 8.
    EXPECT_EQ(u.Length, 6);
    EXPECT_EQ(u.MaximumLength, 8);
    // A null source must overwrite the values left by the call before and give an empty string
    // without a buffer.
    RtlInitUnicodeString(&u, nullptr);
    EXPECT_EQ(u.Length, 0);
    EXPECT_EQ(u.Buffer, nullptr);
    ANSI_STRING a;
    RtlInitAnsiString(&a, "USB\\VID_1234");
    EXPECT_EQ(a.Length, 12);
    EXPECT_EQ(a.MaximumLength, 13);
    // Text longer than a counted string can hold is cut to the largest length.
    std::u16string huge(40000, u'x');
    RtlInitUnicodeString(&u, huge.c_str());
    // 40000 characters would need 80000 bytes, beyond a 16-bit Length. The cut keeps whole
    // characters and room for the terminator: 32766 * 2 = 65532, plus 2.
    EXPECT_EQ(u.Length, 65532);
    EXPECT_EQ(u.MaximumLength, 65534);
    const UNICODE_STRING constant = RTL_CONSTANT_STRING(u"\\Callback");
    EXPECT_EQ(constant.Length, 18);
    EXPECT_EQ(constant.MaximumLength, 20);
}

TEST(RtlString, CompareAndEqualWithAndWithoutCase) {
    struct Case {
        const char16_t* a;
        const char16_t* b;
        bool ignoreCase;
        int sign;  // of RtlCompareUnicodeString
    };
    // With case, 'Q' (0x51) sorts before 'q' (0x71), hence -1. When one string is the start of the
    // other, the longer one is greater.
    const Case cases[] = {
        {u"QZASIOPrivateInterface", u"qzasioprivateinterface", true, 0},
        {u"QZASIOPrivateInterface", u"qzasioprivateinterface", false, -1},
        {u"abc", u"abd", true, -1},
        {u"abc", u"ab", false, 1},
        {u"", u"", false, 0},
        {u"Stra\u00DFe", u"STRA\u00DFE", true, 0},  // sharp s has no single upper case
        {u"\u00E4\u00F6\u00FC", u"\u00C4\u00D6\u00DC", true, 0},
        {u"\u0434\u0430", u"\u0414\u0410", true, 0},  // Cyrillic
    };
    for (const Case& c : cases) {
        UNICODE_STRING a, b;
        RtlInitUnicodeString(&a, c.a);
        RtlInitUnicodeString(&b, c.b);
        const LONG result = RtlCompareUnicodeString(&a, &b, c.ignoreCase);
        // Folds the result to -1, 0 or 1, since only its sign is checked, not its size.
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << plat::U8(c.a) << " vs " << plat::U8(c.b);
        EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.ignoreCase), c.sign == 0) << plat::U8(c.a);
    }
    UNICODE_STRING prefix = RTL_CONSTANT_STRING(u"\\GLOBAL"),
                   link = RTL_CONSTANT_STRING(u"\\global\\x");
    // The prefix comes first. Its 7 characters match the start of the link only when case is
    // ignored; swapped, 9 characters cannot be a prefix of 7.
    EXPECT_TRUE(RtlPrefixUnicodeString(&prefix, &link, TRUE));
    EXPECT_FALSE(RtlPrefixUnicodeString(&prefix, &link, FALSE));
    EXPECT_FALSE(RtlPrefixUnicodeString(&link, &prefix, TRUE));
}

TEST(RtlString, CopyTruncatesToTheDestination) {
    WCHAR buffer[4];
    UNICODE_STRING dest{0, sizeof(buffer), buffer};
    UNICODE_STRING source = RTL_CONSTANT_STRING(u"ab");
    RtlCopyUnicodeString(&dest, &source);
    EXPECT_EQ(Text(&dest), u"ab");
    // "ab" uses 4 of the 8 bytes, so a terminator follows it.
    EXPECT_EQ(buffer[2], 0);  // room for a terminator
    UNICODE_STRING longer = RTL_CONSTANT_STRING(u"abcdef");
    RtlCopyUnicodeString(&dest, &longer);
    // The 12 bytes of "abcdef" are cut to the 8 available. No terminator fits, so buffer must not
    // be read as a plain string here.
    EXPECT_EQ(Text(&dest), u"abcd");
    // A null source empties the destination instead of leaving the old text.
    RtlCopyUnicodeString(&dest, nullptr);
    EXPECT_EQ(dest.Length, 0);
    UNICODE_STRING noBuffer{};
    RtlCopyUnicodeString(&noBuffer, &source);
    EXPECT_EQ(noBuffer.Length, 0);
}

TEST(RtlString, UpcaseAllocatesOrFitsInPlace) {
    UNICODE_STRING source = RTL_CONSTANT_STRING(u"Headset\u00E9");
    UNICODE_STRING upper{};
    ASSERT_EQ(RtlUpcaseUnicodeString(&upper, &source, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Text(&upper), u"HEADSET\u00C9");
    // The allocated result has a terminator beyond Length, so it can also be passed on as a plain
    // string.
    EXPECT_EQ(upper.Buffer[upper.Length / 2], 0);
    // In place, the string being its own destination.
    ASSERT_EQ(RtlUpcaseUnicodeString(&upper, &upper, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(Text(&upper), u"HEADSET\u00C9");
    RtlFreeUnicodeString(&upper);
    // Freeing clears Buffer too, so no stale pointer remains in the descriptor.
    EXPECT_EQ(upper.Buffer, nullptr);

    WCHAR small[3];
    UNICODE_STRING tooSmall{0, sizeof(small), small};
    // Unlike the copy routine, this does not truncate: 8 characters need 16 bytes, only 6 exist,
    // and Length stays 0.
    EXPECT_EQ(RtlUpcaseUnicodeString(&tooSmall, &source, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(tooSmall.Length, 0);

    plat::ScopedPoolFailures clear;
    // Makes the next allocation with the string tag fail, so the allocating form has to report it.
    plat::FailNthPoolAllocation(plat::kRtlStringTag, 1);
    EXPECT_EQ(RtlUpcaseUnicodeString(&upper, &source, TRUE), STATUS_NO_MEMORY);
}

TEST(RtlString, AppendRefusesWhatDoesNotFit) {
    WCHAR buffer[8];
    UNICODE_STRING dest{0, sizeof(buffer), buffer};
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, u"SPK"), STATUS_SUCCESS);
    UNICODE_STRING tail = RTL_CONSTANT_STRING(u"Out01");
    // 3 + 5 characters fill the 8 exactly; an append needs no spare room for a terminator.
    EXPECT_EQ(RtlAppendUnicodeStringToString(&dest, &tail), STATUS_SUCCESS);
    EXPECT_EQ(Text(&dest), u"SPKOut01");  // exactly full: no terminator
    // An append that does not fit is refused whole, leaving the earlier text as it was.
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, u"x"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Text(&dest), u"SPKOut01");
    // Null and empty sources add nothing, so they succeed even though the string is full.
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, u""), STATUS_SUCCESS);
}

TEST(RtlString, AnsiConversionsRoundTrip) {
    // The last text tells the encodings apart: U+1F3A7 takes two UTF-16 units but four UTF-8
    // bytes, so the lengths on the two sides are not in a fixed ratio.
    const char16_t* texts[] = {u"", u"USB\\VID_0D8C&PID_0012&MI_00", u"Tolv\u00E4n Skarrow",
                               u"\u4E2D\u6587 \U0001F3A7"};
    for (const char16_t* text : texts) {
        UNICODE_STRING source;
        RtlInitUnicodeString(&source, text);
        ANSI_STRING ansi{};
        ASSERT_EQ(RtlUnicodeStringToAnsiString(&ansi, &source, TRUE), STATUS_SUCCESS);
        EXPECT_EQ(std::string(ansi.Buffer, ansi.Length), plat::U8(text));
        EXPECT_EQ(ansi.Buffer[ansi.Length], 0);
        UNICODE_STRING back{};
        ASSERT_EQ(RtlAnsiStringToUnicodeString(&back, &ansi, TRUE), STATUS_SUCCESS);
        EXPECT_TRUE(RtlEqualUnicodeString(&source, &back, FALSE)) << plat::U8(text);
        RtlFreeAnsiString(&ansi);
        RtlFreeUnicodeString(&back);
    }
}

TEST(RtlString, AnsiConversionsIntoCallerBuffers) {
    UNICODE_STRING source = RTL_CONSTANT_STRING(u"Mic");
    // Exactly "Mic" and its terminator; the narrow direction insists on that fourth byte.
    char narrow[4];
    ANSI_STRING fits{0, sizeof(narrow), narrow};
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&fits, &source, FALSE), STATUS_SUCCESS);
    EXPECT_STREQ(narrow, "Mic");
    char tiny[3] = {'z', 'z', 'z'};
    ANSI_STRING noRoom{0, sizeof(tiny), tiny};  // no room for the terminator
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&noRoom, &source, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(noRoom.Length, 0);
    // A refused conversion writes nothing, not even a partial result.
    EXPECT_EQ(tiny[0], 'z');

    ANSI_STRING ansi = RTL_CONSTANT_STRING("Line");
    // The wide direction needs no terminator: four characters fill the 8 bytes and still succeed.
    WCHAR wide[4];
    UNICODE_STRING exact{0, sizeof(wide), wide};
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&exact, &ansi, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(Text(&exact), u"Line");
    WCHAR wide3[3];
    UNICODE_STRING small{0, sizeof(wide3), wide3};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&small, &ansi, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(small.Length, 0);
}

TEST(RtlString, PrintfFollowsTheMicrosoftWideConventions) {
    struct Case {
        const char16_t* expected;
        std::u16string actual;
    };
    // Returns the text up to the terminator and checks the status itself, so the cases below
    // compare only text.
    auto format = [](const char16_t* fmt, auto... args) {
        WCHAR buffer[128];
        EXPECT_EQ(RtlStringCbPrintfW(buffer, sizeof(buffer), fmt, args...), STATUS_SUCCESS);
        return std::u16string(buffer);
    };
    int probe = 0;
    const std::u16string pointer = format(u"\\Callback\\AudioHalAddr%p", (void*)&probe);
    // The literal part is 22 characters and a pointer prints as 16. Only the length is checked,
    // because the address varies.
    EXPECT_EQ(pointer.size(), 22u + 16u);
    // In a wide format %s and %ws take wide text, while %S and %hs take narrow text.
    const Case cases[] = {
        {u"SPKOut01", format(u"%sOut%02d", u"SPK", 1)},
        {u"MicIn12", format(u"%sIn%02d", u"Mic", 12)},
        {u"Unit07_ 1_", format(u"%s%02d_%2d_", u"Unit", 7, 1)},
        {u"Speakers_02 ch", format(u"%ws_%02d ch", u"Speakers", 2)},
        {u"narrow wide", format(u"%S %hs", "narrow", "wide")},
        {u"ff 00FF -7 42", format(u"%x %04X %d %u", 255, 255, -7, 42u)},
        {u"(SPDIF)", format(u"(%s)", u"SPDIF")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.actual, c.expected);
}

TEST(RtlString, PrintfTruncatesWithBufferOverflow) {
    struct Case {
        size_t bytes;
        NTSTATUS status;
        const char16_t* result;
    };
    // "SPKOut01" needs 9 characters with its terminator. With 8, seven are kept; with 1, only the
    // terminator fits.
    const Case cases[] = {
        {sizeof(WCHAR) * 9, STATUS_SUCCESS, u"SPKOut01"},
        {sizeof(WCHAR) * 8, STATUS_BUFFER_OVERFLOW, u"SPKOut0"},
        {sizeof(WCHAR) * 2, STATUS_BUFFER_OVERFLOW, u"S"},
        {sizeof(WCHAR) * 1, STATUS_BUFFER_OVERFLOW, u""},
        {sizeof(WCHAR) * 2 + 1, STATUS_BUFFER_OVERFLOW, u"S"},  // an odd byte is not used
    };
    for (const Case& c : cases) {
        WCHAR buffer[16];
        // Filling with a visible character exposes a missing terminator, as the comparison would
        // then run on into the filler.
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        EXPECT_EQ(RtlStringCbPrintfW(buffer, c.bytes, u"%sOut%02d", u"SPK", 1), c.status)
            << c.bytes;
        EXPECT_EQ(std::u16string(buffer), c.result) << c.bytes;
    }
    WCHAR buffer[4] = {u'#', u'#', u'#', u'#'};
    // The Cch form counts characters, not bytes: of 3, two go to digits and one to the terminator,
    // so the fourth element must stay untouched.
    EXPECT_EQ(RtlStringCchPrintfW(buffer, 3, u"%d", 12345), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(buffer), u"12");
    EXPECT_EQ(buffer[3], u'#');
    EXPECT_EQ(RtlStringCbPrintfW(buffer, 0, u"x"), STATUS_INVALID_PARAMETER);
    // %n would write through its argument, so the format is rejected and the buffer is left as an
    // empty string.
    EXPECT_EQ(RtlStringCbPrintfW(buffer, sizeof(buffer), u"%n", &buffer), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(buffer[0], 0);
}

TEST(RtlString, SafeCopyCatAndLength) {
    WCHAR buffer[6];
    EXPECT_EQ(RtlStringCbCopyW(buffer, sizeof(buffer), u"HDMI"), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(buffer), u"HDMI");
    EXPECT_EQ(RtlStringCbCatW(buffer, sizeof(buffer), u"X"), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(buffer), u"HDMIX");
    // "HDMIX" and its terminator already fill all 6 characters, so nothing of "YZ" is added.
    EXPECT_EQ(RtlStringCbCatW(buffer, sizeof(buffer), u"YZ"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(buffer), u"HDMIX");
    EXPECT_EQ(RtlStringCbCopyW(buffer, sizeof(buffer), u"DisplayPort"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(buffer), u"Displ");
    EXPECT_EQ(RtlStringCchCopyW(buffer, 0, u"x"), STATUS_INVALID_PARAMETER);

    // With no terminator inside the given size, the end of the text cannot be found, so both calls
    // refuse it.
    WCHAR unterminated[3] = {u'a', u'b', u'c'};
    EXPECT_EQ(RtlStringCbCatW(unterminated, sizeof(unterminated), u"d"), STATUS_INVALID_PARAMETER);
    size_t length = 99;
    EXPECT_EQ(RtlStringCbLengthW(unterminated, sizeof(unterminated), &length),
              STATUS_INVALID_PARAMETER);
    // A failed call sets the length to 0, replacing the 99.
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(RtlStringCbLengthW(u"Rec", 100, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 6u);
    // The limit has to cover the terminator: 4 reaches it, 3 does not.
    EXPECT_EQ(RtlStringCchLengthW(u"Rec", 4, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(RtlStringCchLengthW(u"Rec", 3, &length), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringCchLengthW(nullptr, 3, nullptr), STATUS_INVALID_PARAMETER);
}

TEST(RtlString, WideCharacterHelpers) {
    // Offsets used below: the first '#' is at 7, the second at 16, GLOBAL starts at 24 and the
    // terminator is at 30.
    const char16_t* link = u"\\??\\USB#VID_0D8C#{GUID}\\GLOBAL";
    EXPECT_EQ(wcslen(link), 30u);
    EXPECT_EQ(wcsnlen(link, 4), 4u);
    EXPECT_EQ(wcsstr(link, u"GLOBAL"), link + 24);
    EXPECT_EQ(wcsstr(link, u"global"), nullptr);
    EXPECT_EQ(wcsstr(link, u""), link);
    EXPECT_EQ(wcschr(link, u'#'), link + 7);
    EXPECT_EQ(wcsrchr(link, u'#'), link + 16);
    EXPECT_EQ(wcschr(link, u'\0'), link + 30);
    EXPECT_EQ(wcschr(link, u'!'), nullptr);
    EXPECT_LT(wcscmp(u"abc", u"abd"), 0);
    EXPECT_GT(wcscmp(u"abc", u"ab"), 0);
    EXPECT_EQ(wcsncmp(u"abcX", u"abcY", 3), 0);
    EXPECT_EQ(_wcsicmp(u"Speaker", u"SPEAKER"), 0);
    // By plain code 'a' (0x61) comes after 'B' (0x42); only folding the case puts it first.
    EXPECT_LT(_wcsicmp(u"a", u"B"), 0);
    EXPECT_EQ(_wcsnicmp(u"HeadSetX", u"HEADSETY", 7), 0);
}

}  // namespace
