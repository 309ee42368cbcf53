/*
 * Tests CIniReader and the section import on files held in memory, without a registry. The cases
 * go from the inside out: single entries, field limits, line splitting, the version, then whole
 * files, whose entries a callback collects for comparison. Two failures are kept apart throughout:
 * STATUS_UNSUCCESSFUL means that there is no entry or no section for the device,
 * STATUS_INVALID_PARAMETER that the file is malformed and has to be refused. A reader is opened
 * with IniOpen before lines are read or sections imported, while IniReadVersion is called on a
 * fresh reader.
 */
#include "driver/device/ini_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry/registry_defs.h"

namespace {

using Bytes = std::vector<UCHAR>;

// One call of the import's callback, kept as owned copies so that it can be compared after the
// reader is gone. The defaulted comparison covers all members, so a right value with the wrong
// type or subkey fails too.
struct Written {
    std::u16string subkey;
    std::u16string name;
    ULONG type;
    Bytes data;
    bool operator==(const Written&) const = default;
};

// ASCII text as UTF-16 with the low byte first and no terminator: "Front" gives ten bytes,
// beginning 46 00 72 00.
Bytes TextBytes(const std::string& s) {
    Bytes b;
    for (char c : s) {
        b.push_back(static_cast<UCHAR>(c));
        b.push_back(0);
    }
    return b;
}

// Copies the entry during the call, since it belongs to the caller. A null subkey is recorded as
// an empty string; both stand for Settings itself.
VOID Collect(PVOID context, PCWSTR subkey, const IniEntry* entry) {
    auto* out = static_cast<std::vector<Written>*>(context);
    out->push_back({subkey ? std::u16string(subkey) : u"", entry->name, entry->type,
                    Bytes(entry->data, entry->data + entry->length)});
}

struct ImportResult {
    NTSTATUS status;
    std::vector<Written> written;
};

// Entries reported before a failure stay in written, so a case can also check how far the import
// got before it stopped.
ImportResult Import(const std::string& file, const char* hardwareId = "USB\\VID_1A2B&PID_0040") {
    CIniMemorySource source(reinterpret_cast<const UCHAR*>(file.data()), file.size());
    CIniReader reader(&source, hardwareId);
    reader.IniOpen();
    ImportResult r;
    r.status = IniImportDeviceSections(&reader, Collect, &r.written);
    return r;
}

// Parses one line as a device-section entry.
NTSTATUS ParseLine(const std::string& line, IniEntry* entry) {
    // The line is passed with its size, so an embedded NUL reaches the parser instead of cutting
    // the text short. Parsing a single entry needs no hardware id, hence the null.
    CIniMemorySource source(reinterpret_cast<const UCHAR*>(line.data()), line.size());
    CIniReader reader(&source, nullptr);
    reader.IniOpen();
    reader.IniReadLine();
    return reader.IniParseEntry(entry);
}

// type and data count only when status is STATUS_SUCCESS.
struct EntryCase {
    std::string line;
    NTSTATUS status;
    ULONG type;
    Bytes data;
};

// The way a number is written sets its width: 0x1F gives one byte, while 0x001F, 31 and a bare 0x
// give four, lowest first. "10, 0x20" therefore becomes 0A 00 00 00 20, five bytes. Blanks, tabs
// and commas separate tokens, and a semicolon starts a comment. Numbers may be listed, but text
// must be a single token and cannot be mixed with numbers. The largest number is 4294967295; one
// more is refused, in decimal as in hex.
const EntryCase kEntryCases[] = {
    {"MicBoost = 0x01", STATUS_SUCCESS, REG_BINARY, {0x01}},
    {"Gains = 10, 0x20", STATUS_SUCCESS, REG_BINARY, {0x0A, 0, 0, 0, 0x20}},
    {"T = 0x1F", STATUS_SUCCESS, REG_BINARY, {0x1F}},
    {"T = 0x001F", STATUS_SUCCESS, REG_BINARY, {0x1F, 0, 0, 0}},
    {"T = 31", STATUS_SUCCESS, REG_BINARY, {0x1F, 0, 0, 0}},
    {"T = 0X1f", STATUS_SUCCESS, REG_BINARY, {0x1F}},
    {"T = 0x", STATUS_SUCCESS, REG_BINARY, {0, 0, 0, 0}},
    {"T = 4294967295", STATUS_SUCCESS, REG_BINARY, {0xFF, 0xFF, 0xFF, 0xFF}},
    {"   T\t=\t1 ,,\t 2 ; comment", STATUS_SUCCESS, REG_BINARY, {1, 0, 0, 0, 2, 0, 0, 0}},
    {"Label = Front", STATUS_SUCCESS, REG_SZ, TextBytes("Front")},
    {"Label junk = Front;x", STATUS_SUCCESS, REG_SZ, TextBytes("Front")},
    // Not entries: lines the import passes over quietly.
    {"", STATUS_UNSUCCESSFUL, 0, {}},
    {"    ", STATUS_UNSUCCESSFUL, 0, {}},
    {"  ; a comment = 5", STATUS_UNSUCCESSFUL, 0, {}},
    {"NoEquals 5", STATUS_UNSUCCESSFUL, 0, {}},
    {"Empty =", STATUS_UNSUCCESSFUL, 0, {}},
    {"Empty = ; nothing", STATUS_UNSUCCESSFUL, 0, {}},
    {"= 5", STATUS_UNSUCCESSFUL, 0, {}},
    // Malformed: refused.
    {"T = 1st", STATUS_INVALID_PARAMETER, 0, {}},
    {"T = 0xZZ", STATUS_INVALID_PARAMETER, 0, {}},
    {"T = 0x1G", STATUS_INVALID_PARAMETER, 0, {}},
    {"T = 4294967296", STATUS_INVALID_PARAMETER, 0, {}},
    {"T = 0x100000000", STATUS_INVALID_PARAMETER, 0, {}},
    {"T = Front, 3", STATUS_INVALID_PARAMETER, 0, {}},
    {"T = 3, Front", STATUS_INVALID_PARAMETER, 0, {}},
    {"T = Front Left", STATUS_INVALID_PARAMETER, 0, {}},
    {"T = " + std::string(80, 'a'), STATUS_INVALID_PARAMETER, 0, {}},
    {std::string(256, 'N') + " = 1", STATUS_INVALID_PARAMETER, 0, {}},
    {std::string("A\0B = 1", 7), STATUS_INVALID_PARAMETER, 0, {}},
    {"A\nB = 1", STATUS_INVALID_PARAMETER, 0, {}},
};

TEST(IniReader, EntriesGiveTheirBytesAndType) {
    for (const auto& c : kEntryCases) {
        IniEntry entry{};
        NTSTATUS status = ParseLine(c.line, &entry);
        EXPECT_EQ(status, c.status) << c.line;
        // Both must have succeeded: after any other outcome entry need not hold anything worth
        // comparing.
        if (status == STATUS_SUCCESS && c.status == STATUS_SUCCESS) {
            EXPECT_EQ(entry.type, c.type) << c.line;
            EXPECT_EQ(Bytes(entry.data, entry.data + entry.length), c.data) << c.line;
        }
    }
}

TEST(IniReader, LongestFieldsAreAccepted) {
    IniEntry entry{};
    EXPECT_EQ(ParseLine("T = " + std::string(79, 'a'), &entry), STATUS_SUCCESS);
    // 79 characters of two bytes each. The entry table has the other side of the limit, 80
    // characters, which is refused.
    EXPECT_EQ(entry.length, 158u);
    EXPECT_EQ(ParseLine(std::string(255, 'N') + " = 1", &entry), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(entry.name).size(), 255u);
    // 256 one-byte tokens fill the 1024 bytes exactly; one more byte is not an entry.
    std::string full = "T =";
    // Each 1 is a single character in the line but a four-byte number in the entry, so 256 of them
    // make 256 * 4 = 1024 bytes.
    for (int i = 0; i < 256; ++i)
        full += " 1";
    EXPECT_EQ(ParseLine(full, &entry), STATUS_SUCCESS);
    EXPECT_EQ(entry.length, 1024u);
    // The status is that of a line that is no entry, not of a malformed one, so an overfull entry
    // ends a section's import quietly and does not get the file refused.
    EXPECT_EQ(ParseLine(full + ",0x01", &entry), STATUS_UNSUCCESSFUL);
}

TEST(IniReader, LinesEndAtCarriageReturnAndLongLinesSplit) {
    // Covers a line feed without a carriage return, which stays inside its line, a blank line, a
    // line longer than the reader takes at once, and a last line without an ending.
    std::string file = "one\r\ntwo\nstill two\r\n\r\n" + std::string(5000, 'x') + "\r\nlast";
    CIniMemorySource source(reinterpret_cast<const UCHAR*>(file.data()), file.size());
    CIniReader reader(&source, nullptr);
    reader.IniOpen();
    std::vector<std::string> lines;
    // A blank line returns 0 and only a negative result marks the end. With > 0 the loop would
    // stop at the third line.
    for (LONG n; (n = reader.IniReadLine()) >= 0;)
        lines.emplace_back(reader.Line(), n);
    // The 5000 characters come back in two reads, 4097 and the remaining 903, with nothing lost
    // between them. The line feed after a carriage return belongs to neither line.
    std::vector<std::string> expected = {
        "one", "two\nstill two", "", std::string(4097, 'x'), std::string(903, 'x'), "last"};
    EXPECT_EQ(lines, expected);
}

TEST(IniReader, VersionIsTheFirstEntryOfItsSection) {
    struct Case {
        std::string file;
        NTSTATUS status;
        ULONG version;
    };
    // A missing version is no error but reads as 0; that covers a header in lower case, an
    // unclosed header and a next section that starts before any entry. Blank lines and comments
    // ahead of the entry are skipped, and of several values the first counts, so "7, 8" gives 7.
    // An entry that is present but not a usable number is refused.
    const Case cases[] = {
        {"[VERSION]\r\nVer = 3\r\n", STATUS_SUCCESS, 3},
        {"; c\r\n[VERSION]\r\n\r\n; note\r\nVer = 0x05\r\nOther = 9\r\n", STATUS_SUCCESS, 5},
        {"[VERSION]\r\nVer = 7, 8\r\n", STATUS_SUCCESS, 7},
        {"[VERSION]\r\n[ORVALU]\r\nVer = 3\r\n", STATUS_SUCCESS, 0},
        {"[version]\r\nVer = 3\r\n", STATUS_SUCCESS, 0},
        {"[VERSION", STATUS_SUCCESS, 0},
        {"", STATUS_SUCCESS, 0},
        {"[VERSION]\r\nVer = abc\r\n", STATUS_INVALID_PARAMETER, 0},
        {"[VERSION]\r\nVer = " + std::string(24, '1') + "\r\n", STATUS_INVALID_PARAMETER, 0},
    };
    for (const auto& c : cases) {
        CIniMemorySource source(reinterpret_cast<const UCHAR*>(c.file.data()), c.file.size());
        CIniReader reader(&source, nullptr);
        // Starts at a value no case expects, so an expected 0 proves that the reader wrote it.
        ULONG version = 99;
        EXPECT_EQ(reader.IniReadVersion(&version), c.status) << c.file;
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(version, c.version) << c.file;
        }
    }
}

// The device's line is in lower case and has a comment behind the section name, yet must match the
// upper-case id. [Other] belongs to another device, and [HeadsetX] only begins with the right
// name, so neither may be imported. [Headset:Mixer] goes to the subkey Mixer.
const char kDeviceFile[] =
    "[VERSION]\r\n"
    "Ver = 3\r\n"
    "[ORVALU]\r\n"
    "USB\\VID_0000&PID_0001 = Other\r\n"
    "usb\\vid_1a2b&pid_0040 = Headset ; comment\r\n"
    "[Other]\r\n"
    "NotMine = 1\r\n"
    "[Headset]\r\n"
    "MicBoost = 0x01\r\n"
    "Gains = 10, 0x20\r\n"
    "[HeadsetX]\r\n"
    "Wrong = 1\r\n"
    "[Headset:Mixer]\r\n"
    "Label = Front\r\n";

TEST(IniReader, DeviceSectionsImportIntoSettingsAndSubkeys) {
    ImportResult r = Import(kDeviceFile);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    // Listed in file order, which the comparison checks as well.
    std::vector<Written> expected = {
        {u"", u"MicBoost", REG_BINARY, {1}},
        {u"", u"Gains", REG_BINARY, {0x0A, 0, 0, 0, 0x20}},
        {u"Mixer", u"Label", REG_SZ, TextBytes("Front")},
    };
    EXPECT_EQ(r.written, expected);
}

// Each case is a whole file with the status and the exact entries expected from it. A null
// hardwareId stands for the usual device, while an empty string is a device that has no id.
TEST(IniReader, ImportRulesOfTheSectionLoop) {
    struct Case {
        const char* what;
        std::string file;
        const char* hardwareId;
        NTSTATUS status;
        std::vector<Written> written;
    };
    const std::string head = "[ORVALU]\r\nUSB\\VID_1A2B&PID_0040 = Headset\r\n";
    // A line that is no entry ends the current section's import without an error, and the search
    // for further headers goes on, so B is left out but C is imported. In the case with the longer
    // [ORVALU] key, the section name is taken from the text behind the matched id: REV_0100, not
    // Headset. In the case of the climbing module name, A is still reported because entries are
    // handed over as they are read; a caller that must change nothing on refusal has to check the
    // file before it writes.
    const Case cases[] = {
        {"a blank line ends the section's import",
         head + "[Headset]\r\nA = 1\r\n\r\nB = 2\r\n",
         nullptr,
         STATUS_SUCCESS,
         {{u"", u"A", REG_BINARY, {1, 0, 0, 0}}}},
        {"a later header of the section imports again",
         head + "[Headset]\r\nA = 1\r\n; stop\r\nB = 2\r\n[Headset:Sub]\r\nC = 3\r\n",
         nullptr,
         STATUS_SUCCESS,
         {{u"", u"A", REG_BINARY, {1, 0, 0, 0}}, {u"Sub", u"C", REG_BINARY, {3, 0, 0, 0}}}},
        {"the line after a non-entry may itself be the next header",
         head + "[Headset]\r\nA = 1\r\nnot an entry\r\n[Headset:Sub]\r\nC = 3\r\n",
         nullptr,
         STATUS_SUCCESS,
         {{u"", u"A", REG_BINARY, {1, 0, 0, 0}}, {u"Sub", u"C", REG_BINARY, {3, 0, 0, 0}}}},
        {"an [ORVALU] key longer than the id matches over the id's length",
         "[ORVALU]\r\nUSB\\VID_1A2B&PID_0040&REV_0100 = Headset\r\n[REV_0100]\r\nA = 1\r\n",
         nullptr,
         STATUS_SUCCESS,
         {{u"", u"A", REG_BINARY, {1, 0, 0, 0}}}},
        {"an id shorter than the device's does not match",
         "[ORVALU]\r\nUSB\\VID_1A2B = Headset\r\n[Headset]\r\nA = 1\r\n",
         nullptr,
         STATUS_UNSUCCESSFUL,
         {}},
        {"a header in [ORVALU] before the device's line ends the search",
         "[ORVALU]\r\n[X]\r\nUSB\\VID_1A2B&PID_0040 = Headset\r\n[Headset]\r\nA = 1\r\n",
         nullptr,
         STATUS_UNSUCCESSFUL,
         {}},
        {"[name:] imports into Settings",
         head + "[Headset:]\r\nA = 1\r\n",
         nullptr,
         STATUS_SUCCESS,
         {{u"", u"A", REG_BINARY, {1, 0, 0, 0}}}},
        {"a device without an id imports nothing",
         head + "[Headset]\r\nA = 1\r\n",
         "",
         STATUS_UNSUCCESSFUL,
         {}},
        // Malformed files: refused on the way (the import checks before it writes).
        {"a device section name that is too long",
         "[ORVALU]\r\nUSB\\VID_1A2B&PID_0040 = " + std::string(50, 'S') + "\r\n",
         nullptr,
         STATUS_INVALID_PARAMETER,
         {}},
        {"a device line without a section name",
         "[ORVALU]\r\nUSB\\VID_1A2B&PID_0040 =\r\n",
         nullptr,
         STATUS_INVALID_PARAMETER,
         {}},
        {"a header that does not close",
         head + "[Headset:Mixer\r\nA = 1\r\n",
         nullptr,
         STATUS_INVALID_PARAMETER,
         {}},
        {"a subkey that is too long",
         head + "[Headset:" + std::string(81, 'k') + "]\r\nA = 1\r\n",
         nullptr,
         STATUS_INVALID_PARAMETER,
         {}},
        {"a module name that climbs out of the system folder",
         head + "[Headset]\r\nA = 1\r\nModuleName = ..\\..\\tmp\\EVIL.INI\r\n",
         nullptr,
         STATUS_INVALID_PARAMETER,
         {{u"", u"A", REG_BINARY, {1, 0, 0, 0}}}},
        {"a module name that is a number",
         head + "[Headset]\r\nmodulename = 5\r\n",
         nullptr,
         STATUS_INVALID_PARAMETER,
         {}},
        {"a module name too long for the path",
         head + "[Headset]\r\nModuleName = " + std::string(38, 'M') + "\r\n",
         nullptr,
         STATUS_INVALID_PARAMETER,
         {}},
    };
    for (const auto& c : cases) {
        ImportResult r = Import(c.file, c.hardwareId ? c.hardwareId : "USB\\VID_1A2B&PID_0040");
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.written, c.written) << c.what;
    }
}

// The name is passed with its length, as a stored name need not end in a terminator.
TEST(IniReader, PlainFileNames) {
    struct Case {
        std::u16string name;
        bool plain;
    };
    // Separators, a colon, a wildcard and a control character each rule a name out wherever they
    // stand. Dots do so only when they are the whole name, which is why A..INI is plain and ".."
    // is not.
    const Case cases[] = {
        {u"TOLVANMZ4.INI", true}, {u"A..INI", true}, {u"", false},        {u".", false},
        {u"..", false},           {u"..\\X", false}, {u"a/b", false},     {u"C:X.INI", false},
        {u"X?.INI", false},       {u"X\n", false},   {u"\\X.INI", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IniIsPlainFileName(c.name.data(), static_cast<ULONG>(c.name.size())), c.plain)
            << std::string(c.name.begin(), c.name.end());
    }
}

}  // namespace
