/*
 * Checks the case mappings and the case-insensitive comparison on ASCII, Latin, Greek and Cyrillic
 * samples, including characters that must stay unchanged.
 */
#include "platform/common/wide_case.h"

#include <gtest/gtest.h>

namespace {

TEST(WideCase, UpcasesTheScriptsWindowsNamesUse) {
    // U+00FF maps outside its block to U+0178, and both omega and final sigma land on Greek
    // capitals.
    EXPECT_EQ(plat::ToUpper(u"setting.ini \u00E9\u00FF\u0101\u013A\u017E\u03C9\u03C2\u0436\u0451"),
              u"SETTING.INI \u00C9\u0178\u0100\u0139\u017D\u03A9\u03A3\u0416\u0401");
    EXPECT_EQ(plat::ToLower(u"ABC \u00C9\u0100\u0139\u0416\u0401\u00D7"),
              u"abc \u00E9\u0101\u013A\u0436\u0451\u00D7");
    EXPECT_EQ(plat::UpcaseChar(u'\u00F7'), u'\u00F7');  // the division sign has no case
}

TEST(WideCase, ComparesLikeWcsicmp) {
    EXPECT_EQ(plat::CompareNoCase(u"Setting", u"SETTING"), 0);
    EXPECT_LT(plat::CompareNoCase(u"abc", u"ABD"), 0);
    // When one string is a prefix of the other, the longer one is greater.
    EXPECT_GT(plat::CompareNoCase(u"abcd", u"ABC"), 0);
    EXPECT_LT(plat::CompareNoCase(u"", u"a"), 0);
    EXPECT_TRUE(plat::EqualNoCase(u"Profile\u00C9", u"PROFILE\u00E9"));
    EXPECT_FALSE(plat::EqualNoCase(u"a", u"ab"));
}

}  // namespace
