/*
 * Converts the user's equaliser presets between a table in memory and the bytes of a file, and
 * moves those bytes to and from the disk. Reading gathers the whole file, up to a size limit,
 * before the parser sees it, so every bounds check is made against one buffer. Saving turns the
 * table into bytes, writes them to a second file and renames that over the first. Problems come
 * back as text in the caller's string, while the records already taken stay in the table.
 */
#include "panel/pages/eq_preset_file.h"

#include <cstring>

#include "platform/common/printf_engine.h"
#include "platform/win32/file_api.h"
#include "platform/win32/last_error.h"

namespace {

constexpr size_t kBandBlockBytes = kEqBandCount * 4;
// A file of more than this cannot have been written by the panel (a record is at most 554
// bytes); reading stops there rather than taking a hostile file's size into memory.
constexpr size_t kMaxFileBytes = 1 << 20;

// Needs four readable bytes at p, with no alignment. Each byte is widened before its shift,
// because a top byte of 0x80 or more shifted by 24 as an int would reach the sign bit. Bytes 0A 01
// 00 00 give 266.
uint32_t U32At(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Appends the low byte first, the order U32At reads: 266 becomes 0A 01 00 00.
void PutU32(std::vector<uint8_t>* out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
        out->push_back(uint8_t(v >> shift));
}

// Whether the code units are well-formed UTF-16: every high surrogate followed by a low one, no
// low surrogate alone.
bool IsUtf16(const std::u16string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            // The end is tested first, so a high surrogate in the last place is refused without
            // looking past the text.
            if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return false;
            // Steps over the low half of the pair; the next pass would otherwise take it for a
            // lone one. D83D DE00 passes as one pair.
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// The record count starts at 0 in the parser and at 1 in the message: record 0 at offset 0 reads
// "record 1 at byte 0".
std::string RecordPlace(size_t record, size_t offset) {
    return "record " + std::to_string(record + 1) + " at byte " + std::to_string(offset);
}

}  // namespace

EqPresetRecord::EqPresetRecord(const std::u16string& presetName, const int32_t* bandBlock)
    : name(presetName) {
    // Copies all 40 bytes, so bandBlock must point to ten levels.
    std::memcpy(bands, bandBlock, sizeof(bands));
}

std::u16string MakePresetTag(const std::u16string& name) {
    return u"C_" + name;
}

bool ParseEqPresetFile(const uint8_t* data, size_t size, EqPresetTable* presets,
                       std::string* problem) {
    size_t at = 0;
    bool whole = true;
    for (size_t record = 0; at < size; ++record) {
        // The loop condition keeps at below size, so this subtraction cannot wrap.
        if (size - at < 4) {
            *problem = RecordPlace(record, at) + " is cut short in its name length";
            return false;
        }
        const uint32_t n = U32At(data + at);
        if (n == 0)
            break;  // a zero length ends the presets, whatever follows
        if (n > kEqPresetNameLimit) {
            // Nothing after a length that cannot be a name can be trusted to be a record.
            *problem = RecordPlace(record, at) + " gives a name of " + std::to_string(n) +
                       " characters (at most " + std::to_string(kEqPresetNameLimit) + ")";
            return false;
        }
        // The limit on n has already been checked, so the sum stays small. For n = 3 a record
        // takes 4 + 6 + 40 = 50 bytes and its levels start at its byte 10.
        const size_t bytes = 4 + 2 * size_t(n) + kBandBlockBytes;
        // One check covers the name and the levels, so the copying below needs no further bounds
        // tests.
        if (size - at < bytes) {
            *problem = RecordPlace(record, at) + " is cut short by the end of the file";
            return false;
        }
        std::u16string name(n, u'\0');
        for (uint32_t i = 0; i < n; ++i)
            name[i] = char16_t(data[at + 4 + 2 * i] | data[at + 5 + 2 * i] << 8);
        // The name ends at its first zero code unit, as a zero-terminated buffer reads it.
        name.resize(std::char_traits<char16_t>::length(name.c_str()));
        int32_t bands[kEqBandCount];
        for (int i = 0; i < kEqBandCount; ++i)
            bands[i] = int32_t(U32At(data + at + 4 + 2 * size_t(n) + 4 * size_t(i)));
        // A record whose name cannot be shown is skipped; its length was sound, so the records
        // after it are still where the file says.
        if (name.empty() || !IsUtf16(name)) {
            // Only the first skipped record is described; later ones leave the message as it is.
            if (whole)
                *problem = RecordPlace(record, at) +
                           (name.empty() ? " has no name" : " has a name that is not UTF-16");
            whole = false;
        } else {
            // emplace leaves an existing name alone, so a repeated name keeps its first levels and
            // does not count as damage.
            presets->emplace(name, EqPresetRecord(name, bands));
        }
        // Advances by the stored length n, not by the name as shortened at a zero unit; otherwise
        // the next record would be looked for in the wrong place.
        at += bytes;
    }
    return whole;
}

// The map's own order gives the order of the records. A name of two units makes a record of 4 + 4
// + 40 = 48 bytes, and an empty table gives no bytes at all.
std::vector<uint8_t> FormatEqPresetFile(const EqPresetTable& presets) {
    std::vector<uint8_t> out;
    for (const auto& [name, record] : presets) {
        PutU32(&out, uint32_t(name.size()));
        for (char16_t c : name) {
            out.push_back(uint8_t(c));
            out.push_back(uint8_t(c >> 8));
        }
        for (int32_t band : record.bands)
            PutU32(&out, uint32_t(band));
    }
    return out;
}

EqPresetFileRead ReadEqPresetFile(const std::u16string& path, EqPresetTable* presets,
                                  std::string* problem) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // No file yet: the user has saved no preset.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return EqPresetFileRead::Read;
        *problem = "the file cannot be opened (error " + std::to_string(error) + ")";
        return EqPresetFileRead::Unreadable;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    DWORD got = 0;
    bool readable = true;
    // The size is tested before each read, so the buffer can pass the limit by at most one chunk
    // of 4096 bytes, which is enough to show that the file is too large.
    while (bytes.size() <= kMaxFileBytes) {
        if (!ReadFile(file, chunk, sizeof(chunk), &got, nullptr)) {
            readable = false;
            break;
        }
        // A successful read of zero bytes is the end of the file.
        if (got == 0)
            break;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    CloseHandle(file);
    if (!readable) {
        *problem = "the file cannot be read (error " + std::to_string(GetLastError()) + ")";
        return EqPresetFileRead::Unreadable;
    }
    if (bytes.size() > kMaxFileBytes) {
        // The cut may fall inside a record, so what the parser says about the end is dropped in
        // favour of the size message below. The complete records before the cut are kept.
        bytes.resize(kMaxFileBytes);
        std::string ignored;
        ParseEqPresetFile(bytes.data(), bytes.size(), presets, &ignored);
        *problem = "the file is larger than any preset file (" + std::to_string(kMaxFileBytes) +
                   " bytes read)";
        return EqPresetFileRead::Damaged;
    }
    return ParseEqPresetFile(bytes.data(), bytes.size(), presets, problem)
               ? EqPresetFileRead::Read
               : EqPresetFileRead::Damaged;
}

bool WriteEqPresetFile(const std::u16string& path, const EqPresetTable& presets,
                       std::string* problem) {
    const std::vector<uint8_t> bytes = FormatEqPresetFile(presets);
    const std::u16string beside = path + u".new";
    auto fail = [&](const char* what) {
        *problem =
            plat::FormatNarrow("%s (error %lu)", what, static_cast<unsigned long>(GetLastError()));
        return false;
    };
    // CREATE_ALWAYS empties a ".new" file that an interrupted save left behind.
    HANDLE file = CreateFileW(beside.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return fail("the file cannot be created");
    DWORD written = 0;
    // An empty table needs no write and leaves a file of zero bytes, which reads back as no
    // presets. A write that took fewer bytes than asked counts as failed.
    const bool whole =
        bytes.empty() || (WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr) &&
                          written == bytes.size());
    // The bytes are flushed before the rename, so the previous file is not replaced by one whose
    // contents are still in the cache.
    const bool flushed = whole && FlushFileBuffers(file);
    // The handle was opened without sharing, so it must be closed before the file can be renamed
    // or deleted.
    CloseHandle(file);
    if (!whole || !flushed) {
        const bool failed = fail("the file cannot be written");
        DeleteFileW(beside.c_str());
        return failed;
    }
    if (!MoveFileExW(beside.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        // The message is made before DeleteFileW, which could replace the last error.
        const bool failed = fail("the file cannot be put in place");
        DeleteFileW(beside.c_str());
        return failed;
    }
    // The renamed file was created without the hidden attribute, so it is set after each save. A
    // failure here does not make the save fail, as the presets are already in place.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_HIDDEN))
        SetFileAttributesW(path.c_str(), attributes | FILE_ATTRIBUTE_HIDDEN);
    return true;
}
