/*
 * Checks the Win32 calls that read and write ini files: single values, numbers, lists of keys and
 * sections, and whole sections. Most tests place a file's exact bytes with WriteBytes, work on it
 * through the calls, and compare the text returned or the bytes left behind, so that encoding,
 * line breaks and untouched lines are covered as well as values. Get and List wrap the reading
 * calls. Later writes in a test start from the file the earlier ones left.
 */
#include "platform/win32/ini_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "machine_fixture.h"
#include "platform/common/utf.h"
#include "platform/win32/last_error.h"

namespace {

using IniFile = TempMachineRoot;

constexpr const char16_t* kIni = u"C:\\ProgramData\\Tolvan2\\setting.ini";

// Hands back n characters as the call counted them, not up to a terminator, so a wrong count shows
// in the text. The call is told size, while the buffer is one longer and filled with #.
std::u16string Get(const char16_t* section, const char16_t* key, const char16_t* def = u"",
                   DWORD size = 100, const char16_t* file = kIni) {
    std::vector<char16_t> buf(size + 1, u'#');
    DWORD n = GetPrivateProfileStringW(section, key, def, buf.data(), size, file);
    return std::u16string(buf.data(), n);
}

// A double-terminated list as it lies in the buffer, terminators shown as '|'.
std::u16string List(DWORD size, DWORD* result, const char16_t* section = nullptr) {
    // The # filling makes untouched places visible, because the whole buffer is returned and not
    // just the part the call reported.
    std::vector<char16_t> buf(size, u'#');
    *result = section ? GetPrivateProfileSectionW(section, buf.data(), size, kIni)
                      : GetPrivateProfileStringW(nullptr, nullptr, nullptr, buf.data(), size, kIni);
    std::u16string text(buf.data(), size);
    for (auto& c : text) {
        if (c == 0)
            c = u'|';
    }
    return text;
}

// Holds the awkward cases the reading tests rely on: an entry before the first section, a
// commented-out and a repeated UITransparent, a line without an equals sign, a second Setting
// section, and line breaks of both kinds, \r\n and plain \n.
const char kSample[] =
    "; settings of the panel\r\n"
    "stray=before any section\r\n"
    "[Setting]\r\n"
    "  MultiLanguage = de-DE  \r\n"
    "Skin=\"Tolvan2\"\r\n"
    "this line is not an entry\r\n"
    ";UITransparent=9\r\n"
    "UITransparent=3\r\n"
    "uitransparent=7\r\n"
    "Empty=\r\n"
    "Hex=0x1F\r\n"
    "Negative=-2\r\n"
    "Junk=abc\r\n"
    "[other]\n"
    "k=v\n"
    "[SETTING]\n"
    "Late=1\n";

TEST_F(IniFile, ReadsLikeWindows) {
    WriteBytes("C/ProgramData/Tolvan2/setting.ini", kSample);
    EXPECT_EQ(Get(u"setting", u"MULTILANGUAGE"), u"de-DE");
    EXPECT_EQ(Get(u"Setting", u"Skin"), u"Tolvan2");          // quotes removed
    EXPECT_EQ(Get(u"Setting", u"UITransparent"), u"3");       // first match, comment skipped
    EXPECT_EQ(Get(u"Setting", u"Late", u"none  "), u"none");  // only the first section counts
    EXPECT_EQ(Get(u"Setting", u"stray", u"d"), u"d");
    EXPECT_EQ(Get(u"Setting", u"this line is not an entry", u"d"), u"d");
    EXPECT_EQ(Get(u"Setting", u"Empty", u"d"), u"");
    EXPECT_EQ(Get(u"Other", u"K"), u"v");
    EXPECT_EQ(Get(u"Missing", u"k", nullptr), u"");
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

    EXPECT_EQ(GetPrivateProfileIntW(u"Setting", u"UITransparent", 5, kIni), 3u);
    EXPECT_EQ(GetPrivateProfileIntW(u"Setting", u"Missing", 5, kIni), 5u);
    // An empty value counts as absent and yields the default 5, while Junk, whose text is no
    // number, yields 0.
    EXPECT_EQ(GetPrivateProfileIntW(u"Setting", u"Empty", 5, kIni), 5u);
    EXPECT_EQ(GetPrivateProfileIntW(u"Setting", u"Hex", 5, kIni), 31u);
    EXPECT_EQ(INT(GetPrivateProfileIntW(u"Setting", u"Negative", 5, kIni)), -2);
    EXPECT_EQ(GetPrivateProfileIntW(u"Setting", u"Junk", 5, kIni), 0u);
    EXPECT_EQ(GetPrivateProfileIntW(u"Setting", u"SystemTray", 1, u"C:\\no\\such.ini"), 1u);
}

TEST_F(IniFile, BuffersAreCutTheWindowsWay) {
    WriteBytes("C/ProgramData/Tolvan2/setting.ini", kSample);
    EXPECT_EQ(Get(u"Setting", u"MultiLanguage", u"", 4), u"de-");  // size - 1 characters
    EXPECT_EQ(Get(u"Setting", u"none", u"default", 4), u"def");
    DWORD n = 0;
    // The count of 14 is 7 + 1 + 5 + 1: both names with their terminators, but without the final
    // one that closes the list. The second Setting section is not listed again.
    EXPECT_EQ(List(32, &n), u"Setting|other||#################");
    EXPECT_EQ(n, 14u);
    EXPECT_EQ(List(15, &n), u"Setting|other||");
    EXPECT_EQ(List(11, &n), u"Setting|o||");  // the last name cut, two terminators
    // The count is size - 2 = 9: Setting, its terminator and one letter of other.
    EXPECT_EQ(n, 9u);
    EXPECT_EQ(List(12, &n, u"other"), u"k=v||#######");
    EXPECT_EQ(n, 4u);
    std::vector<char16_t> keys(64);
    n = GetPrivateProfileStringW(u"setting", nullptr, nullptr, keys.data(), 64, kIni);
    std::u16string packed(keys.data(), n);
    EXPECT_EQ(packed, std::u16string(
                          u"MultiLanguage\0Skin\0UITransparent\0Empty\0Hex\0Negative\0Junk\0", n));
}

TEST_F(IniFile, WritesKeepTheRestOfTheFile) {
    MakeDirs("C/ProgramData/Tolvan2");
    EXPECT_TRUE(WritePrivateProfileStringW(u"Setting", u"SystemTray", u"1", kIni));
    EXPECT_TRUE(WritePrivateProfileStringW(u"Setting", u"Skin", u"Tolvan2", kIni));
    EXPECT_TRUE(WritePrivateProfileStringW(u"Other", u"a", u"b", kIni));
    // Finds the entry whatever the letter case and changes the value in place: the old spelling
    // SystemTray and its position before Skin stay.
    EXPECT_TRUE(WritePrivateProfileStringW(u"SETTING", u"systemtray", u"0", kIni));
    EXPECT_EQ(ReadBytes("C/ProgramData/Tolvan2/setting.ini"),
              "[Setting]\r\nSystemTray=0\r\nSkin=Tolvan2\r\n[Other]\r\na=b\r\n");

    WriteBytes("C/ProgramData/Tolvan2/setting.ini",
               "[S]\r\n; note\r\nodd line\r\nk=1\r\n\r\n[T]\r\n");
    // The new entry goes after the section's last line with content, ahead of the blank line that
    // sets off [T].
    EXPECT_TRUE(WritePrivateProfileStringW(u"s", u"new", u"2", kIni));
    EXPECT_TRUE(WritePrivateProfileStringW(u"S", u"K", nullptr, kIni));  // delete a key
    EXPECT_EQ(ReadBytes("C/ProgramData/Tolvan2/setting.ini"),
              "[S]\r\n; note\r\nodd line\r\nnew=2\r\n\r\n[T]\r\n");
    // Takes the comment, the odd line and the blank line along, up to the next header.
    EXPECT_TRUE(WritePrivateProfileStringW(u"S", nullptr, nullptr, kIni));  // delete the section
    EXPECT_EQ(ReadBytes("C/ProgramData/Tolvan2/setting.ini"), "[T]\r\n");

    EXPECT_FALSE(WritePrivateProfileStringW(u"S", u"k", u"v", u"C:\\Missing\\x.ini"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
}

TEST_F(IniFile, LineBreaksAndSeparatorsInNamesAreRefused) {
    WriteBytes("C/ProgramData/Tolvan2/setting.ini", "[S]\r\nk=1\r\n");
    // Written out as it stands, this value would open a section Admin in the file. The names below
    // are refused for a like reason: a=b would read back as key a with value b=1, and a bracket
    // could be taken for part of a header.
    EXPECT_FALSE(WritePrivateProfileStringW(u"S", u"k", u"x\r\n[Admin]\r\ny=1", kIni));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(WritePrivateProfileStringW(u"S", u"a=b", u"1", kIni));
    EXPECT_FALSE(WritePrivateProfileStringW(u"S]x", u"a", u"1", kIni));
    EXPECT_FALSE(WritePrivateProfileStringW(u"S", u"[T]", u"1", kIni));
    const char16_t lines[] = u"a=1\0b=2\r\n[X]\0";
    // One bad entry refuses the whole list: a=1 is not written either, as the unchanged bytes
    // show.
    EXPECT_FALSE(WritePrivateProfileSectionW(u"S", lines, kIni));
    EXPECT_EQ(ReadBytes("C/ProgramData/Tolvan2/setting.ini"), "[S]\r\nk=1\r\n");
}

TEST_F(IniFile, Utf16FilesStayUtf16AndAnsiFilesStayAnsi) {
    std::u16string text = u"[Setting]\r\nMultiLanguage=zh-TW \u4E2D\u6587\r\n";
    std::string utf16 = "\xFF\xFE";
    for (char16_t c : text) {
        utf16 += char(c & 0xFF);
        utf16 += char(c >> 8);
    }
    WriteBytes("C/ProgramData/Tolvan2/setting.ini", utf16);
    EXPECT_EQ(Get(u"Setting", u"MultiLanguage"), u"zh-TW \u4E2D\u6587");
    EXPECT_TRUE(WritePrivateProfileStringW(u"Setting", u"Skin", u"T\u00E9", kIni));
    std::string bytes = ReadBytes("C/ProgramData/Tolvan2/setting.ini");
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(Get(u"Setting", u"Skin"), u"T\u00E9");

    // A file in the Western Windows code page is read as such and written back the same way.
    WriteBytes("C/ProgramData/Tolvan2/setting.ini", "[S]\r\nname=Caf\xE9\r\n");
    EXPECT_EQ(Get(u"S", u"name"), u"Caf\u00E9");
    // The file has no byte-order mark, so the euro sign goes out as the single byte 0x80 of that
    // code page.
    EXPECT_TRUE(WritePrivateProfileStringW(u"S", u"euro", u"\u20AC", kIni));
    EXPECT_EQ(ReadBytes("C/ProgramData/Tolvan2/setting.ini"),
              "[S]\r\nname=Caf\xE9\r\neuro=\x80\r\n");

    // A UTF-8 file with a byte-order mark keeps it.
    WriteBytes("C/ProgramData/Tolvan2/setting.ini", "\xEF\xBB\xBF[S]\r\nname=\xC3\xA9\r\n");
    EXPECT_EQ(Get(u"S", u"name"), u"\u00E9");
    EXPECT_TRUE(WritePrivateProfileStringW(u"S", u"x", u"1", kIni));
    EXPECT_EQ(ReadBytes("C/ProgramData/Tolvan2/setting.ini"),
              "\xEF\xBB\xBF[S]\r\nname=\xC3\xA9\r\nx=1\r\n");
}

std::string Utf16Le(std::u16string_view text) {
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text) {
        bytes += char(c & 0xFF);
        bytes += char(c >> 8);
    }
    return bytes;
}

// A write re-encodes only the lines it makes or changes: every other line comes back byte for
// byte, whatever it holds, and so does a UTF-16 file's odd last byte.
TEST_F(IniFile, LinesNobodyWritesKeepTheirBytes) {
    struct Case {
        const char* what;
        std::string before;
        const char16_t* key;
        std::string after;
    };
    // The value written is 2 throughout. A line that is written ends in \r\n even where its
    // neighbours use \n, and a last line lacking a break gets one before a new entry follows it.
    const Case cases[] = {
        {"bytes that are not UTF-8 in a UTF-8 file",
         "\xEF\xBB\xBF[A]\r\nbad=\xFF\xFE caf\xE9 \xC3\r\n[S]\r\nk=1\r\n", u"k",
         "\xEF\xBB\xBF[A]\r\nbad=\xFF\xFE caf\xE9 \xC3\r\n[S]\r\nk=2\r\n"},
        {"an odd last byte of a UTF-16 file", Utf16Le(u"[S]\r\nk=1\r\n") + "\x41", u"k",
         Utf16Le(u"[S]\r\nk=2\r\n") + "\x41"},
        {"a new line before the odd byte", Utf16Le(u"[S]\r\nk=1") + "\x41", u"n",
         Utf16Le(u"[S]\r\nk=1\r\nn=2\r\n") + "\x41"},
        {"line breaks of other lines", "[S]\nk=1\nother=x\rlast=y\n", u"k",
         "[S]\nk=2\r\nother=x\rlast=y\n"},
        {"a last line without a line break", "[S]\r\nk=1\r\n[T]\r\nz=9", u"k",
         "[S]\r\nk=2\r\n[T]\r\nz=9"},
        {"a line added after one without a break", "[S]\nk=1", u"n", "[S]\nk=1\r\nn=2\r\n"},
    };
    for (const Case& c : cases) {
        WriteBytes("C/ProgramData/Tolvan2/setting.ini", c.before);
        EXPECT_TRUE(WritePrivateProfileStringW(u"S", c.key, u"2", kIni)) << c.what;
        EXPECT_EQ(ReadBytes("C/ProgramData/Tolvan2/setting.ini"), c.after) << c.what;
    }
}

TEST_F(IniFile, SectionsAndTheWindowsFolder) {
    MakeDirs("C/Windows");
    // A bare file name lands in C:\Windows. The list needs two terminators at its end: one is
    // spelled out, the literal adds the other.
    EXPECT_TRUE(WritePrivateProfileSectionW(
        u"1D6B0101", u"GUID=01234567-89ab-cdef-0123-456789abcdef\0x=1\0", u"ASIO.ini"));
    EXPECT_TRUE(std::filesystem::exists(Host("C/Windows/ASIO.ini")));
    char16_t buf[100];
    EXPECT_EQ(GetPrivateProfileStringW(u"1d6b0101", u"guid", nullptr, buf, 100, u"asio.INI"), 36u);
    // Replaces the section's content as a whole, so GUID and x are gone, not merged with y.
    EXPECT_TRUE(WritePrivateProfileSectionW(u"1D6B0101", u"y=2\0", u"ASIO.ini"));
    EXPECT_EQ(ReadBytes("C/Windows/ASIO.ini"), "[1D6B0101]\r\ny=2\r\n");
    EXPECT_TRUE(WritePrivateProfileSectionW(u"1D6B0101", nullptr, u"ASIO.ini"));
    EXPECT_EQ(ReadBytes("C/Windows/ASIO.ini"), "");
}

}  // namespace
