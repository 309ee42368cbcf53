// INI files with the Windows profile functions' rules: section and key names without regard to
// case, the first matching section and key win, lines starting with ';' are comments, lines
// that are not "[section]" or "key=value" are skipped (and kept when the file is rewritten).
// Files are read as UTF-16 (with a byte-order mark), UTF-8 with a byte-order mark, or ANSI; a
// file is written back in the encoding it was read in, and a new file is ANSI (see
// wide_string.h for this machine's ANSI code page). Lines a write does not change keep their
// bytes exactly (line breaks, bytes that do not decode, an odd last byte of a UTF-16 file); new
// and changed lines end with CR LF. A file name without a folder lives in the Windows folder,
// as on Windows.
//
// Unlike Windows, names and values that would break the file's structure when written (a line
// break anywhere, '=' in a key name, ']' in a section name) are refused with
// ERROR_INVALID_PARAMETER instead of corrupting the file.
#pragma once

#include <string>
#include <vector>

#include "platform/win32/windef.h"

// Value lookups: the value with one pair of enclosing quotes removed, else the default with
// its trailing blanks removed. A value that does not fit is cut to size - 1 characters and
// size - 1 is returned. With a null section (or key) the names of all sections (or of the
// section's keys) are returned, each terminated, with one more terminator at the end; a list
// that does not fit is cut, ends with two terminators, and size - 2 is returned.
DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR returned,
                               DWORD size, LPCWSTR fileName);
// The value read as a decimal (or 0x hexadecimal) integer; the default when the key is missing
// or empty.
UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue, LPCWSTR fileName);
// A null value deletes the key, a null key the section.
BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR fileName);
// "key=value" strings of a section, packed like the name lists above.
DWORD GetPrivateProfileSectionW(LPCWSTR section, LPWSTR returned, DWORD size, LPCWSTR fileName);
DWORD GetPrivateProfileSectionNamesW(LPWSTR returned, DWORD size, LPCWSTR fileName);
// Replaces the section's content by the packed "key=value" strings; null deletes the section.
BOOL WritePrivateProfileSectionW(LPCWSTR section, LPCWSTR strings, LPCWSTR fileName);

namespace plat {

// One INI file in memory: its lines as read, and the encoding to write it back in.
class CIniFile {
public:
    enum class Encoding { Ansi, AnsiWestern, Utf8Bom, Utf16Le, Utf16Be };

    // Decodes the bytes of a file.
    void Parse(const std::string& bytes);
    std::string Serialize() const;

    std::vector<std::u16string> SectionNames() const;
    // False when the section does not exist.
    bool KeyNames(std::u16string_view section, std::vector<std::u16string>* keys) const;
    bool Entries(std::u16string_view section, std::vector<std::u16string>* entries) const;
    bool Find(std::u16string_view section, std::u16string_view key, std::u16string* value) const;

    void Set(std::u16string_view section, std::u16string_view key, std::u16string_view value);
    void DeleteKey(std::u16string_view section, std::u16string_view key);
    void DeleteSection(std::u16string_view section);
    void ReplaceSection(std::u16string_view section, const std::vector<std::u16string>& entries);

    Encoding encoding() const { return encoding_; }

private:
    // A line as read keeps its bytes, its line break included, and is written back with them;
    // a line made or changed here has none and is encoded when the file is written.
    struct Line {
        std::u16string text;
        std::string bytes;
        bool ended = true;  // false for a last line without a line break
    };
    struct Range {
        size_t header;  // index of the "[section]" line
        size_t end;     // one past the section's last line
    };
    bool FindSection(std::u16string_view section, Range* range) const;
    // Where a new line goes in a section: after its last non-blank line.
    size_t InsertionPoint(const Range& range) const;

    std::u16string Decode(std::string_view bytes) const;
    std::string Encode(std::u16string_view text) const;
    void Insert(size_t at, std::u16string text);

    std::vector<Line> lines_;
    std::string oddByte_;  // a UTF-16 file's odd last byte, which stays last
    Encoding encoding_ = Encoding::Ansi;
};

}  // namespace plat
