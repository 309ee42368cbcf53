// The user's own equaliser presets on disk, one small binary file per equaliser page: a plain
// sequence of records with no header, no count, no padding and no end marker, all integers
// little-endian:
//
//   offset 0       4 bytes   n, the name's length in UTF-16 code units (0 ends the reading)
//   offset 4       2n bytes  the name, UTF-16LE, without a terminating zero
//   offset 4 + 2n  40 bytes  the ten band levels, signed 32-bit, band 1 first
//
// The records are written in ascending order of the names, compared code unit by code unit, and
// the file is hidden. A save writes the whole table beside the file and then puts it in the
// file's place, so an interrupted save leaves the previous file.
//
// The file is outside input: a length above the name limit, a record the end of the file cuts
// short, a name that is not UTF-16 or is empty ends or skips what cannot be trusted, keeps every
// record read before it, and says what was wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

inline constexpr int kEqBandCount = 10;
// A name is at most this many code units: the reader's buffer holds one more for the terminator.
inline constexpr uint32_t kEqPresetNameLimit = 255;

// One user preset: its name and its ten band levels.
struct EqPresetRecord {
    EqPresetRecord() = default;
    // Copies the name and the ten levels of the 40-byte band block.
    EqPresetRecord(const std::u16string& presetName, const int32_t* bandBlock);

    std::u16string name;
    int32_t bands[kEqBandCount] = {};
};

// The presets by name, one per name, in code-unit order.
using EqPresetTable = std::map<std::u16string, EqPresetRecord>;

// The tag of a preset's item in the preset list: "C_" and the name.
std::u16string MakePresetTag(const std::u16string& name);

// Reads the records of a file's bytes into the table; a name that is already there keeps its
// first record. False when something in the bytes could not be taken (the records before it are
// in the table), with what it was in *problem.
bool ParseEqPresetFile(const uint8_t* data, size_t size, EqPresetTable* presets,
                       std::string* problem);
// The file's bytes for the table.
std::vector<uint8_t> FormatEqPresetFile(const EqPresetTable& presets);

enum class EqPresetFileRead {
    Read,        // every record was taken (an empty or missing file has none)
    Damaged,     // the file holds something that could not be taken; the records before it are kept
    Unreadable,  // the file is there but cannot be read (a folder in its place, no permission)
};
// Reads the file at the (Windows) path into the table.
EqPresetFileRead ReadEqPresetFile(const std::u16string& path, EqPresetTable* presets,
                                  std::string* problem);
// Writes the table to the path (beside it first, then in its place) and hides it; false with the
// reason when the file could not be written, which leaves the previous file as it was.
bool WriteEqPresetFile(const std::u16string& path, const EqPresetTable& presets,
                       std::string* problem);
