/*
 * Reads and writes single values of an ini file, holding nothing between calls: each call loads
 * the whole file again through ReadLines. Reading scans the lines with Find, which relies on
 * SectionOf and KeyOf to take a line apart. Writing edits the same list of lines and then puts the
 * whole file back, so comments and unknown lines survive.
 */
#include "panel/shell/settings_ini.h"

#include <vector>

#include "panel/markup/file_bytes.h"
#include "platform/common/utf.h"
#include "platform/common/wide_case.h"
#include "platform/win32/wide_string.h"

namespace shell {
namespace {

// Settings files are small; anything larger is not ours and is not read.
constexpr uint64_t kMaxIniSize = 1 << 20;

std::vector<std::u16string> ReadLines(const std::u16string& path) {
    std::vector<uint8_t> bytes;
    std::vector<std::u16string> lines;
    // A file that can't be read gives no lines, so readers return their fallback and a write
    // starts from an empty list.
    if (markup::ReadFileBytes(path, kMaxIniSize, bytes) != markup::FileReadResult::Ok) return lines;
    std::u16string text;
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        // Little-endian pairs after the byte order mark: 41 00 becomes "A". An odd last byte is
        // dropped.
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) text.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    } else {
        // The UTF-8 mark is skipped, or it would stand before a "[" on the first line and hide
        // that section.
        size_t skip = bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF ? 3 : 0;
        text = plat::AnsiToWide(std::string_view(reinterpret_cast<const char*>(bytes.data()) + skip, bytes.size() - skip));
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(u'\n', start);
        // The last line may lack a line break; a break at the very end adds no empty line.
        if (end == std::u16string::npos) end = text.size();
        std::u16string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == u'\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

std::u16string Trim(const std::u16string& s) {
    const size_t a = s.find_first_not_of(u" \t");
    if (a == std::u16string::npos) return {};
    const size_t b = s.find_last_not_of(u" \t");
    return s.substr(a, b - a + 1);
}

bool SameName(const std::u16string& a, const std::u16string& b) { return plat::EqualNoCase(a, b); }

// The section name of a "[name]" line, or false.
bool SectionOf(const std::u16string& line, std::u16string& name) {
    const std::u16string t = Trim(line);
    if (t.size() < 2 || t.front() != u'[') return false;
    const size_t close = t.find(u']');
    if (close == std::u16string::npos) return false;
    // Text after the bracket is ignored: "[ Main ] x" gives "Main".
    name = Trim(t.substr(1, close - 1));
    return true;
}

bool KeyOf(const std::u16string& line, std::u16string& key, std::u16string& value) {
    // Only the first "=" splits, so "a = b=c" gives key "a" and value "b=c".
    const size_t eq = line.find(u'=');
    if (eq == std::u16string::npos) return false;
    key = Trim(line.substr(0, eq));
    value = Trim(line.substr(eq + 1));
    return true;
}

// A section that appears twice is searched in both places, in file order. On false, value may hold
// the text of some other key, so callers must not use it then.
bool Find(const std::vector<std::u16string>& lines, const std::u16string& section, const std::u16string& key,
          std::u16string& value) {
    bool inSection = false;
    std::u16string name, k;
    for (const auto& line : lines) {
        if (SectionOf(line, name)) {
            inSection = SameName(name, section);
            continue;
        }
        if (inSection && KeyOf(line, k, value) && SameName(k, key)) return true;
    }
    return false;
}

}  // namespace

std::u16string IniReadString(const std::u16string& section, const std::u16string& key,
                             const std::u16string& fallback, size_t capacity, const std::u16string& path) {
    std::u16string value;
    if (!Find(ReadLines(path), section, key, value)) value = fallback;
    // One pair of matching quotes is removed, from the fallback too; a lone quote character stays.
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    if (capacity == 0) return {};
    // The capacity counts a terminator: "abcdef" with capacity 4 gives "abc".
    return value.substr(0, capacity - 1);
}

int IniReadInt(const std::u16string& section, const std::u16string& key, int fallback, const std::u16string& path) {
    std::u16string value;
    if (!Find(ReadLines(path), section, key, value)) return fallback;
    // A key that is present but empty or not numeric gives 0, not the fallback.
    return _wtoi(value.c_str());
}

bool IniWriteString(const std::u16string& section, const std::u16string& key, const std::u16string& value,
                    const std::u16string& path) {
    std::vector<std::u16string> lines = ReadLines(path);
    std::u16string name, k, v;
    bool inSection = false;
    size_t sectionEnd = std::u16string::npos;
    bool written = false;
    for (size_t i = 0; i < lines.size() && !written; ++i) {
        if (SectionOf(lines[i], name)) {
            // The search ends with the first matching section. A key added there still wins, since
            // Find reaches that section first.
            if (inSection) break;
            inSection = SameName(name, section);
            if (inSection) sectionEnd = i + 1;
            continue;
        }
        if (!inSection) continue;
        if (KeyOf(lines[i], k, v) && SameName(k, key)) {
            lines[i] = k + u"=" + value;
            written = true;
        } else if (!Trim(lines[i]).empty()) {
            // Moves past non-blank lines only, so a new key goes above the blank lines that
            // separate the next section. With "[A]", "x=1", "", "[B]" it is inserted at index 2.
            sectionEnd = i + 1;
        }
    }
    if (!written) {
        // Still npos only when no header matched, so the section is added at the end of the file.
        if (sectionEnd == std::u16string::npos) {
            lines.push_back(u"[" + section + u"]");
            sectionEnd = lines.size();
        }
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(sectionEnd), key + u"=" + value);
    }
    std::u16string text;
    for (const auto& line : lines) text += line + u"\r\n";
    return markup::WriteFileBytes(path, plat::WideToAnsi(text));
}

}  // namespace shell
