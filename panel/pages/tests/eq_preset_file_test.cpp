// The equaliser preset file: its records both ways, byte for byte; damaged files keep every record
// before the damage and say what it is; the file on disk is read and written whole, hidden, and a
// save that cannot finish leaves the previous file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "panel/pages/eq_preset_file.h"
#include "panel/testing/temp_folder.h"
#include "platform/win32/file_api.h"

namespace {

// Builds preset files by hand and compares them with what the format, parse, read and write
// functions produce or accept. Record spells one record as bytes: a four-byte little-endian name
// length, two bytes per UTF-16 unit, then the bands at four bytes each. Join and Cut assemble good
// and damaged files from such records, and Names lists a parsed table's keys in order. The on-disk
// tests run write, read and write again on a single path, so each step relies on the state the
// previous one left.
std::vector<uint8_t> Record(const std::u16string& name, std::vector<int32_t> bands,
                            uint32_t length = ~0u) {
    std::vector<uint8_t> r;
    // ~0u stands for the name's real size. Any other value goes into the prefix as given, so a
    // record can claim 256 characters while holding one.
    const uint32_t n = length == ~0u ? uint32_t(name.size()) : length;
    for (int shift = 0; shift < 32; shift += 8)
        r.push_back(uint8_t(n >> shift));
    for (char16_t c : name) {
        r.push_back(uint8_t(c));
        r.push_back(uint8_t(c >> 8));
    }
    // Bands left out become 0, so {1} means 1 followed by nine zeros and {} is a flat record.
    bands.resize(kEqBandCount);
    // The cast to unsigned makes the shifts give two's complement bytes: -20 becomes EC FF FF FF.
    for (int32_t b : bands)
        for (int shift = 0; shift < 32; shift += 8)
            r.push_back(uint8_t(uint32_t(b) >> shift));
    return r;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The bytes without their last `bytes`.
std::vector<uint8_t> Cut(std::vector<uint8_t> all, size_t bytes) {
    // `bytes` must not exceed the size, or the unsigned subtraction wraps to a huge resize.
    all.resize(all.size() - bytes);
    return all;
}

std::vector<std::u16string> Names(const EqPresetTable& table) {
    std::vector<std::u16string> names;
    for (const auto& [name, record] : table)
        names.push_back(name);
    return names;
}

TEST(EqPresetFile, RecordsAreWrittenByteForByteInCodeUnitOrder) {
    EqPresetTable table;
    const int32_t zero[kEqBandCount] = {};
    table.emplace(u"Rock", EqPresetRecord(u"Rock", zero));
    const std::vector<uint8_t> rock = FormatEqPresetFile(table);
    std::vector<uint8_t> expected = {4, 0, 0, 0, 'R', 0, 'o', 0, 'c', 0, 'k', 0};
    // 4 bytes of length, 8 for the four letters and 40 for ten zero bands make 52.
    expected.resize(52, 0);
    EXPECT_EQ(rock, expected);

    // Negative levels and differing values show up a lost sign or bands written in the wrong
    // order.
    const int32_t levels[kEqBandCount] = {-20, 20, -1, 0, 1, 2, 3, 4, 5, 6};
    table.clear();
    table.emplace(u"b", EqPresetRecord(u"b", levels));
    table.emplace(u"A", EqPresetRecord(u"A", zero));
    const std::vector<uint8_t> both = FormatEqPresetFile(table);
    // "b" was added first, but "A" (0x41) sorts before "b" (0x62), so insertion order must not
    // reach the file.
    EXPECT_EQ(both, Join({Record(u"A", {}), Record(u"b", {-20, 20, -1, 0, 1, 2, 3, 4, 5, 6})}));
    EqPresetTable back;
    std::string problem;
    ASSERT_TRUE(ParseEqPresetFile(both.data(), both.size(), &back, &problem)) << problem;
    ASSERT_EQ(Names(back), (std::vector<std::u16string>{u"A", u"b"}));
    EXPECT_EQ(back.at(u"b").bands[0], -20);
    EXPECT_EQ(back.at(u"b").bands[9], 6);
    EXPECT_TRUE(FormatEqPresetFile({}).empty());
}

TEST(EqPresetFile, ADamagedFileKeepsTheRecordsBeforeTheDamageAndSaysWhat) {
    const std::vector<uint8_t> good = Record(u"Good", {1});
    const std::u16string loneSurrogate(1, char16_t(0xD800));
    // `whole` is the parser's expected return value and `kept` the names left in the table. The
    // two are independent: a bad name gives false yet later records are still read, while a zero
    // length stops the reading and still gives true. A name of three zero units is not the same as
    // a zero length, since its prefix is 3.
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        std::vector<std::u16string> kept;
        bool whole;
        const char* problem;  // a piece of the problem's text
    } kCases[] = {
        {"an empty file, as the panel writes it with no presets", {}, {}, true, ""},
        {"a zero length ends the reading",
         Join({good, {0, 0, 0, 0, 'x', 'y'}, Record(u"After", {})}),
         {u"Good"},
         true,
         ""},
        {"a length field cut short", Join({good, {7, 0}}), {u"Good"}, false, "name length"},
        {"a name longer than the limit",
         Join({good, Record(u"x", {}, 256)}),
         {u"Good"},
         false,
         "256 characters"},
        {"a huge length", Join({good, {0xFF, 0xFF, 0xFF, 0xFF}}), {u"Good"}, false, "characters"},
        {"a band block cut short",
         Cut(Join({good, Record(u"Cut", {})}), 1),
         {u"Good"},
         false,
         "cut short"},
        {"a name that is not UTF-16 is skipped, the rest kept",
         Join({Record(loneSurrogate, {}), good}),
         {u"Good"},
         false,
         "not UTF-16"},
        {"a name that is all zeros is skipped",
         Join({Record(std::u16string(3, u'\0'), {}), good}),
         {u"Good"},
         false,
         "no name"},
        {"a name cut at its zero", Record(std::u16string(u"Ab\0cd", 5), {}), {u"Ab"}, true, ""},
        {"the same name twice keeps the first",
         Join({good, Record(u"Good", {9})}),
         {u"Good"},
         true,
         ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        EqPresetTable table;
        std::string problem;
        EXPECT_EQ(ParseEqPresetFile(c.bytes.data(), c.bytes.size(), &table, &problem), c.whole);
        EXPECT_EQ(Names(table), c.kept);
        // An empty piece is found in any text, so this line constrains only the damaged cases.
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        // at() throws for a missing key, and some cases hold no "Good". In the duplicate case, 1
        // rather than 9 shows that the first record won.
        if (table.count(u"Good")) {
            EXPECT_EQ(table.at(u"Good").bands[0], 1);
        }
    }
}

class EqPresetFileOnDisk : public ::testing::Test {
protected:
    std::filesystem::path Host(const std::string& name) { return folder.Native(name); }

    // Must stay declared before `path`, whose initializer uses it: members are initialized in
    // declaration order.
    TempFolder folder;
    const std::u16string path = folder.Path("Presets.dat");
};

TEST_F(EqPresetFileOnDisk, ASaveWritesTheWholeTableHiddenAndReadsBack) {
    EqPresetTable table;
    const int32_t levels[kEqBandCount] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    table.emplace(u"Mine", EqPresetRecord(u"Mine", levels));
    std::string problem;
    EqPresetTable read;
    // No file yet: nothing to read, nothing wrong.
    EXPECT_EQ(ReadEqPresetFile(path, &read, &problem), EqPresetFileRead::Read);
    EXPECT_TRUE(read.empty());
    ASSERT_TRUE(WriteEqPresetFile(path, table, &problem)) << problem;
    EXPECT_NE(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
    // The file written beside the target must be gone once the save has succeeded.
    EXPECT_FALSE(std::filesystem::exists(Host("Presets.dat.new")));
    EXPECT_EQ(ReadEqPresetFile(path, &read, &problem), EqPresetFileRead::Read);
    EXPECT_EQ(read.at(u"Mine").bands[9], 10);
    // Emptied, the file is written empty, and still hidden.
    ASSERT_TRUE(WriteEqPresetFile(path, {}, &problem)) << problem;
    EXPECT_EQ(std::filesystem::file_size(Host("Presets.dat")), 0u);
    EXPECT_NE(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
}

TEST_F(EqPresetFileOnDisk, WhatCannotBeReadOrWrittenIsSaidAndTheOldFileStays) {
    EqPresetTable table;
    const int32_t levels[kEqBandCount] = {1};
    table.emplace(u"Old", EqPresetRecord(u"Old", levels));
    std::string problem;
    ASSERT_TRUE(WriteEqPresetFile(path, table, &problem)) << problem;
    const auto before = std::filesystem::file_size(Host("Presets.dat"));

    // The file cannot be written beside the old one: the old one is kept whole.
    std::filesystem::create_directories(Host("Presets.dat.new"));
    table.emplace(u"New", EqPresetRecord(u"New", levels));
    // The table now holds two presets and the disk one, so reading back a single record shows that
    // the old content survived.
    EXPECT_FALSE(WriteEqPresetFile(path, table, &problem));
    EXPECT_NE(problem.find("created"), std::string::npos) << problem;
    EXPECT_EQ(std::filesystem::file_size(Host("Presets.dat")), before);
    EqPresetTable read;
    EXPECT_EQ(ReadEqPresetFile(path, &read, &problem), EqPresetFileRead::Read);
    EXPECT_EQ(read.size(), 1u);

    // A folder in the file's place: it cannot be read, and a save cannot take its place.
    std::filesystem::remove_all(Host("Presets.dat.new"));
    // The file has to go first, because a folder cannot be created under a name a file holds.
    std::filesystem::remove(Host("Presets.dat"));
    std::filesystem::create_directories(Host("Presets.dat"));
    read.clear();
    // Unlike a missing file, which reads as an empty table, a folder here is an error.
    EXPECT_EQ(ReadEqPresetFile(path, &read, &problem), EqPresetFileRead::Unreadable);
    EXPECT_FALSE(WriteEqPresetFile(path, table, &problem));
    // Here the failure comes from the target itself, and the save must not leave its new file
    // behind.
    EXPECT_FALSE(std::filesystem::exists(Host("Presets.dat.new")));

    // A folder that is not one (a file has its name): nothing can be written into it.
    const std::u16string inFile = folder.Path("Plain/Presets.dat");
    // The temporary stream closes at the end of this statement, so "Plain" exists as a file before
    // the save tries to use it as a folder.
    std::ofstream(Host("Plain")) << "not a folder";
    EXPECT_FALSE(WriteEqPresetFile(inFile, table, &problem));
}

}  // namespace
