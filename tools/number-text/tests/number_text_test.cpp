#include "tools/number-text/number_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/testing/scratch_root.h"

namespace {

struct DecimalCase {
    std::string text;
    bool taken;
    double value;
};
const DecimalCase kDecimalCases[] = {
    {"2.5", true, 2.5},
    {" -10 ", true, -10},
    {".5", true, 0.5},
    {"+3", true, 3},
    {"-0", true, 0},
    {"5.", true, 5},
    {"2,5", false, 0},
    {"5abc", false, 0},
    {"1e3", false, 0},
    {"inf", false, 0},
    {"", false, 0},
    {"1.2.3", false, 0},
    {std::string(400, '9'), false, 0},  // beyond a double's range
};

void ExpectDecimals() {
    for (const DecimalCase& c : kDecimalCases) {
        double value = -123;
        EXPECT_EQ(tooltext::ReadDecimal(c.text, &value), c.taken) << c.text;
        if (c.taken) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(NumberText, DecimalsAreReadWholeOrRefused) {
    ExpectDecimals();
}

// A user whose locale writes the decimal point as a comma types levels as the tools document
// them, with a point: they are read the same, never cut at the point.
TEST(NumberText, DecimalsReadTheSameWhateverTheLocale) {
    ptest::ScratchFolder folder{"number-text-locale"};
    const std::string locales = folder.Host("locales");
    std::filesystem::create_directories(locales);
    const std::string make =
        "localedef -i de_DE -f UTF-8 '" + locales + "/de_DE.UTF-8' > /dev/null 2>&1";
    if (std::system(make.c_str()) != 0)
        GTEST_SKIP() << "no locale with a decimal comma could be made here";
    setenv("LOCPATH", locales.c_str(), 1);
    const bool set = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    unsetenv("LOCPATH");
    ASSERT_TRUE(set);
    ExpectDecimals();
    std::setlocale(LC_NUMERIC, "C");
}

}  // namespace
