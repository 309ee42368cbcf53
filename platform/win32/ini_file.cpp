/*
 * Reads and edits INI files for the profile calls at the end, keeping unchanged lines byte for
 * byte. Parse splits the bytes into lines that hold decoded text and original bytes; queries and
 * edits classify the text afresh each time, and Serialize writes the original bytes back, or
 * encodes the text where a line is new or changed. A profile call resolves the file name, loads
 * the file into its own CIniFile under one process-wide mutex, and a writing call then saves by
 * renaming a temporary file over the old one. No content is cached between calls.
 */
#include "platform/win32/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/common/utf.h"
#include "platform/common/wide_case.h"
#include "platform/win32/last_error.h"
#include "platform/win32/wide_string.h"
#include "platform/win32/windows_path.h"

namespace plat {

namespace {

// Larger files are not profile files; they are left alone rather than read into memory.
constexpr size_t kMaxIniBytes = 16 * 1024 * 1024;

enum class Kind { Blank, Comment, Section, Entry, Other };

// The views point into the text given to Classify, so they hold only until that line is changed or
// moved within lines_.
struct Classified {
    Kind kind = Kind::Other;
    std::u16string_view name;
    std::u16string_view value;
};

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t';
}

std::u16string_view Trim(std::u16string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Sorts one line by its first character after blanks. Text after the closing bracket of a header
// is ignored, and a header without one takes the rest of the line: "[ab" names section "ab". An
// entry splits at the first equals sign, so "a = b = c" has the name "a" and the value "b = c". A
// line such as "=x" or "abc" stays Other: it is kept in the file but no query reports it.
Classified Classify(std::u16string_view line) {
    Classified c;
    std::u16string_view t = Trim(line);
    if (t.empty()) {
        c.kind = Kind::Blank;
    } else if (t[0] == u';') {
        c.kind = Kind::Comment;
    } else if (t[0] == u'[') {
        c.kind = Kind::Section;
        size_t close = t.find(u']');
        c.name = Trim(t.substr(
            1, close == std::u16string_view::npos ? std::u16string_view::npos : close - 1));
    } else {
        size_t eq = t.find(u'=');
        if (eq != std::u16string_view::npos && !Trim(t.substr(0, eq)).empty()) {
            c.kind = Kind::Entry;
            c.name = Trim(t.substr(0, eq));
            c.value = Trim(t.substr(eq + 1));
        }
    }
    return c;
}

// Names that differ only in case count as one, and the first spelling met is kept.
void AddUnique(std::vector<std::u16string>* names, std::u16string_view name) {
    for (const auto& n : *names) {
        if (EqualNoCase(n, name))
            return;
    }
    names->emplace_back(name);
}

std::u16string DecodeUtf16(std::string_view bytes, bool bigEndian) {
    std::u16string text;
    text.reserve(bytes.size() / 2);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        auto b0 = static_cast<unsigned char>(bytes[i]);
        auto b1 = static_cast<unsigned char>(bytes[i + 1]);
        text.push_back(bigEndian ? char16_t(b0 << 8 | b1) : char16_t(b1 << 8 | b0));
    }
    return text;
}

bool IsLineBreak(char16_t c) {
    return c == u'\r' || c == u'\n';
}

}  // namespace

std::u16string CIniFile::Decode(std::string_view bytes) const {
    switch (encoding_) {
        case Encoding::Utf16Le:
        case Encoding::Utf16Be:
            return DecodeUtf16(bytes, encoding_ == Encoding::Utf16Be);
        case Encoding::AnsiWestern:
            return Cp1252ToWide(bytes);
        case Encoding::Utf8Bom:
        case Encoding::Ansi:
        default:
            return Utf8ToUtf16(bytes);
    }
}

// Used for new or changed lines and for line breaks; lines still holding their original bytes do
// not pass through here, so a character that fails to convert cannot alter them.
std::string CIniFile::Encode(std::u16string_view text) const {
    switch (encoding_) {
        case Encoding::Utf16Le:
        case Encoding::Utf16Be: {
            const bool big = encoding_ == Encoding::Utf16Be;
            std::string bytes;
            for (char16_t c : text) {
                const char lo = char(c & 0xFF), hi = char(c >> 8);
                bytes += big ? hi : lo;
                bytes += big ? lo : hi;
            }
            return bytes;
        }
        case Encoding::Utf8Bom:
            return Utf16ToUtf8(text);
        case Encoding::AnsiWestern:
            return WideToCp1252(text);
        case Encoding::Ansi:
        default:
            return WideToAnsi(text);
    }
}

void CIniFile::Parse(const std::string& bytes) {
    auto starts = [&](const char* bom, size_t n) {
        return bytes.size() >= n && !memcmp(bytes.data(), bom, n);
    };
    size_t start = 0;
    if (starts("\xFF\xFE", 2)) {
        encoding_ = Encoding::Utf16Le;
        start = 2;
    } else if (starts("\xFE\xFF", 2)) {
        encoding_ = Encoding::Utf16Be;
        start = 2;
    } else if (starts("\xEF\xBB\xBF", 3)) {
        encoding_ = Encoding::Utf8Bom;
        start = 3;
    } else {
        // Without a byte order mark the whole file is tested as UTF-8. One invalid sequence makes
        // all of it read as code page 1252, so a file never mixes two encodings.
        bool valid = true;
        Utf8ToUtf16(bytes, &valid);
        encoding_ = valid ? Encoding::Ansi : Encoding::AnsiWestern;
    }
    const bool utf16 = encoding_ == Encoding::Utf16Le || encoding_ == Encoding::Utf16Be;
    const size_t unit = utf16 ? 2 : 1;
    size_t end = bytes.size();
    oddByte_.clear();
    // A UTF-16 file of odd length ends in half a unit. That byte is set aside for Serialize to
    // append, and the even length left lets unitAt read i + 1 for each unit.
    if (utf16 && (end - start) % 2) {
        oddByte_ = bytes.substr(end - 1);
        --end;
    }
    // Line breaks are found in code units of the encoding, so a byte that does not decode
    // never moves a line boundary.
    auto unitAt = [&](size_t i) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        if (!utf16)
            return char16_t(b0);
        const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
        return encoding_ == Encoding::Utf16Be ? char16_t(b0 << 8 | b1) : char16_t(b1 << 8 | b0);
    };
    std::string_view all(bytes);
    lines_.clear();
    size_t lineStart = start;
    for (size_t i = start; i < end; i += unit) {
        const char16_t c = unitAt(i);
        if (!IsLineBreak(c))
            continue;
        // CR LF is one break, while a lone CR or LF also ends a line. For "a\r\nb" in single
        // bytes, i is 1 and next becomes 3, so the line has the text "a" and the bytes "a\r\n".
        size_t next = i + unit;
        if (c == u'\r' && next < end && unitAt(next) == u'\n')
            next += unit;
        lines_.push_back(Line{Decode(all.substr(lineStart, i - lineStart)),
                              std::string(all.substr(lineStart, next - lineStart))});
        lineStart = next;
        // The loop adds one unit after this, which lands on the first unit of the next line.
        i = next - unit;
    }
    // What remains had no line break. It is marked as not ended, so that Serialize can put a break
    // after it if a line is added below.
    if (lineStart < end) {
        lines_.push_back(Line{Decode(all.substr(lineStart, end - lineStart)),
                              std::string(all.substr(lineStart, end - lineStart)), false});
    }
}

std::string CIniFile::Serialize() const {
    std::string out;
    switch (encoding_) {
        case Encoding::Utf16Le:
            out = "\xFF\xFE";
            break;
        case Encoding::Utf16Be:
            out = "\xFE\xFF";
            break;
        case Encoding::Utf8Bom:
            out = "\xEF\xBB\xBF";
            break;
        default:
            break;
    }
    const std::string lineBreak = Encode(u"\r\n");
    for (size_t i = 0; i < lines_.size(); ++i) {
        const Line& line = lines_[i];
        // A line read from a file has at least one byte, its break if nothing else, so empty bytes
        // mark a line that was inserted or changed. Such a line is written from its text and ends
        // in CR LF, whatever breaks the rest of the file uses.
        if (line.bytes.empty()) {
            out += Encode(line.text);
            out += lineBreak;
            continue;
        }
        out += line.bytes;
        // The last line of the file as read gets a line break once lines follow it.
        if (!line.ended && i + 1 < lines_.size())
            out += lineBreak;
    }
    return out + oddByte_;
}

// The bytes stay empty to make Serialize encode the text. Inserting shifts the lines below, so a
// Range found earlier may no longer fit.
void CIniFile::Insert(size_t at, std::u16string text) {
    lines_.insert(lines_.begin() + ptrdiff_t(at), Line{std::move(text), {}});
}

// Finds the first section of that name and ignores later duplicates. The range runs from the
// header's index up to, but not including, the next header or the end of the file; *range is
// untouched when the result is false.
bool CIniFile::FindSection(std::u16string_view section, Range* range) const {
    for (size_t i = 0; i < lines_.size(); ++i) {
        Classified c = Classify(lines_[i].text);
        if (c.kind != Kind::Section || !EqualNoCase(c.name, section))
            continue;
        size_t end = i + 1;
        while (end < lines_.size() && Classify(lines_[end].text).kind != Kind::Section)
            ++end;
        *range = Range{i, end};
        return true;
    }
    return false;
}

// Steps back over the blank lines that end a section, so a new entry joins the others and the gap
// before the next header stays. With "[S]", "a=1", a blank line and "[T]", the range is 0 to 3 and
// the result is 2. It never goes above the line after the header.
size_t CIniFile::InsertionPoint(const Range& range) const {
    size_t at = range.end;
    while (at > range.header + 1 && Classify(lines_[at - 1].text).kind == Kind::Blank)
        --at;
    return at;
}

std::vector<std::u16string> CIniFile::SectionNames() const {
    std::vector<std::u16string> names;
    for (const auto& line : lines_) {
        Classified c = Classify(line.text);
        if (c.kind == Kind::Section)
            AddUnique(&names, c.name);
    }
    return names;
}

bool CIniFile::KeyNames(std::u16string_view section, std::vector<std::u16string>* keys) const {
    Range r;
    if (!FindSection(section, &r))
        return false;
    for (size_t i = r.header + 1; i < r.end; ++i) {
        Classified c = Classify(lines_[i].text);
        if (c.kind == Kind::Entry)
            AddUnique(keys, c.name);
    }
    return true;
}

// Unlike KeyNames, this reports repeated keys each time they occur. Blanks around the equals sign
// are dropped, so "a = 1" comes out as "a=1".
bool CIniFile::Entries(std::u16string_view section, std::vector<std::u16string>* entries) const {
    Range r;
    if (!FindSection(section, &r))
        return false;
    for (size_t i = r.header + 1; i < r.end; ++i) {
        Classified c = Classify(lines_[i].text);
        if (c.kind == Kind::Entry)
            entries->push_back(std::u16string(c.name) + u"=" + std::u16string(c.value));
    }
    return true;
}

// The first matching entry wins when a key is repeated, which is also the one Set changes.
bool CIniFile::Find(std::u16string_view section, std::u16string_view key,
                    std::u16string* value) const {
    Range r;
    if (!FindSection(section, &r))
        return false;
    for (size_t i = r.header + 1; i < r.end; ++i) {
        Classified c = Classify(lines_[i].text);
        if (c.kind == Kind::Entry && EqualNoCase(c.name, key)) {
            *value = c.value;
            return true;
        }
    }
    return false;
}

// Replaces the value of an existing key in place, or adds the entry at the end of its section. A
// missing section is added at the end of the file with the entry below it.
void CIniFile::Set(std::u16string_view section, std::u16string_view key,
                   std::u16string_view value) {
    Range r;
    if (!FindSection(section, &r)) {
        Insert(lines_.size(), u"[" + std::u16string(section) + u"]");
        Insert(lines_.size(), std::u16string(key) + u"=" + std::u16string(value));
        return;
    }
    for (size_t i = r.header + 1; i < r.end; ++i) {
        Classified c = Classify(lines_[i].text);
        if (c.kind == Kind::Entry && EqualNoCase(c.name, key)) {
            // The key keeps the spelling it has in the file.
            lines_[i] = Line{std::u16string(c.name) + u"=" + std::u16string(value), {}};
            return;
        }
    }
    Insert(InsertionPoint(r), std::u16string(key) + u"=" + std::u16string(value));
}

void CIniFile::DeleteKey(std::u16string_view section, std::u16string_view key) {
    Range r;
    if (!FindSection(section, &r))
        return;
    // Walks backwards so that erasing a line does not shift those still to be visited. All repeats
    // of the key go; removing just the first would let the next one show through in Find.
    for (size_t i = r.end; i-- > r.header + 1;) {
        Classified c = Classify(lines_[i].text);
        if (c.kind == Kind::Entry && EqualNoCase(c.name, key))
            lines_.erase(lines_.begin() + ptrdiff_t(i));
    }
}

void CIniFile::DeleteSection(std::u16string_view section) {
    Range r;
    // Searches again after each removal, because the indices have moved and a file may hold
    // several sections of the same name.
    while (FindSection(section, &r)) {
        lines_.erase(lines_.begin() + ptrdiff_t(r.header), lines_.begin() + ptrdiff_t(r.end));
    }
}

void CIniFile::ReplaceSection(std::u16string_view section,
                              const std::vector<std::u16string>& entries) {
    Range r;
    size_t at;
    if (FindSection(section, &r)) {
        size_t keep = InsertionPoint(r);
        // Comments and unrecognised lines in the section go along with its entries; the header and
        // the blank lines at the section's end stay.
        lines_.erase(lines_.begin() + ptrdiff_t(r.header + 1), lines_.begin() + ptrdiff_t(keep));
        at = r.header + 1;
    } else {
        Insert(lines_.size(), u"[" + std::u16string(section) + u"]");
        at = lines_.size();
    }
    for (const auto& entry : entries)
        Insert(at++, entry);
}

}  // namespace plat

namespace {

using plat::CIniFile;
using plat::FailWith;

// Held across the whole load, change and save. Otherwise two threads could load the same content
// and the later save would drop the earlier change; they would also write to the same temporary
// file. It guards only this process, and it is not recursive, so a function holding it must not
// call another profile function.
std::mutex& IniMutex() {
    static std::mutex mutex;
    return mutex;
}

// A null name means win.ini. A name without a separator is looked up in the Windows folder, not in
// the current directory.
bool ResolveIni(LPCWSTR fileName, std::string* host) {
    std::u16string name = fileName ? fileName : u"win.ini";
    if (name.find_first_of(u"\\/") == std::u16string::npos) {
        name = std::u16string(plat::kWindowsFolder) + u"\\" + name;
    }
    return plat::HostPathOf(name.c_str(), host);
}

// Loads the file; a missing file is an empty one (and *exists is false).
bool LoadIni(const std::string& host, CIniFile* ini, bool* exists) {
    *exists = false;
    int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist
        // either.
        if (errno == ENOENT || errno == ENOTDIR)
            return true;
        return FailWith(plat::Win32ErrorFromErrno(errno), false);
    }
    // Checking the open descriptor, not the path, makes the answer apply to the very file that is
    // read.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > plat::kMaxIniBytes) {
        close(fd);
        return FailWith(ERROR_INVALID_DATA, false);
    }
    std::string bytes(size_t(st.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    close(fd);
    bytes.resize(done);
    ini->Parse(bytes);
    *exists = true;
    return true;
}

// Writes through a temporary file and a rename, so a failure leaves the old file whole.
bool SaveIni(const std::string& host, const CIniFile& ini) {
    // Rename needs write access to the folder, not to the file it replaces, so it would overwrite
    // a read-only file. The owner's write bit is therefore tested first.
    struct stat st;
    if (stat(host.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR))
        return FailWith(ERROR_ACCESS_DENIED, false);
    // The temporary file is in the same folder as the target because rename cannot cross file
    // systems.
    std::string temp = host + ".tmp~";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        DWORD code = errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                         : plat::Win32ErrorFromErrno(errno);
        return FailWith(code, false);
    }
    std::string bytes = ini.Serialize();
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        done += size_t(n);
    }
    int error = errno;
    bool ok = done == bytes.size() && close(fd) == 0;
    if (!ok || rename(temp.c_str(), host.c_str()) != 0) {
        unlink(temp.c_str());
        return FailWith(plat::Win32ErrorFromErrno(ok ? errno : error), false);
    }
    return true;
}

bool HasLineBreak(std::u16string_view s) {
    return s.find_first_of(u"\r\n") != std::u16string_view::npos;
}

// A name must read back as written: Classify would cut "a]b" to "a", and a line break would start
// another line.
bool ValidSection(LPCWSTR section) {
    std::u16string_view s(section);
    return !HasLineBreak(s) && s.find(u']') == std::u16string_view::npos;
}

// Leading blanks are skipped first because Classify trims them too. A key starting with a bracket
// or semicolon would read back as a header or comment, and one holding an equals sign would be cut
// there.
bool ValidKey(LPCWSTR key) {
    std::u16string_view k = key;
    while (!k.empty() && (k.front() == u' ' || k.front() == u'\t'))
        k.remove_prefix(1);
    return !HasLineBreak(k) && k.find(u'=') == std::u16string_view::npos && !k.empty() &&
           k.front() != u'[' && k.front() != u';';
}

// Packs names into a double-terminated list with the Windows truncation rule.
DWORD PackList(const std::vector<std::u16string>& names, LPWSTR out, DWORD size) {
    std::u16string packed;
    for (const auto& n : names) {
        packed += n;
        packed += u'\0';
    }
    // Size must be at least 1. The names "ab" and "c" pack to 5 characters, so a size of 6 holds
    // them with the final null and returns 5. With a size of 5, the first 3 characters are kept,
    // two nulls follow, and the result is 3.
    if (packed.size() + 1 <= size) {
        memcpy(out, packed.data(), packed.size() * sizeof(char16_t));
        out[packed.size()] = 0;
        if (packed.empty() && size >= 2)
            out[1] = 0;
        return DWORD(packed.size());
    }
    if (size < 2) {
        out[0] = 0;
        return 0;
    }
    memcpy(out, packed.data(), (size - 2) * sizeof(char16_t));
    out[size - 2] = 0;
    out[size - 1] = 0;
    return size - 2;
}

// Size must be at least 1, as one place is kept for the null: "hello" with a size of 4 gives "hel"
// and returns 3.
DWORD CopyValue(std::u16string_view value, LPWSTR out, DWORD size) {
    size_t n = value.size() < size ? value.size() : size - 1;
    memcpy(out, value.data(), n * sizeof(char16_t));
    out[n] = 0;
    return DWORD(n);
}

}  // namespace

DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR returned,
                               DWORD size, LPCWSTR fileName) {
    if (!returned || size == 0)
        return 0;
    std::lock_guard<std::mutex> lock(IniMutex());
    std::string host;
    CIniFile ini;
    bool exists = false;
    bool loaded = ResolveIni(fileName, &host) && LoadIni(host, &ini, &exists);
    // A null section lists the section names, and a null key lists the keys of one section. The
    // default is not used here; if loading failed, ini is empty and so is the list.
    if (!section || !key) {
        std::vector<std::u16string> names;
        if (!section) {
            names = ini.SectionNames();
        } else {
            ini.KeyNames(section, &names);
        }
        SetLastError(exists ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
        return PackList(names, returned, size);
    }
    std::u16string value;
    if (loaded && ini.Find(section, key, &value)) {
        // One matching pair of quotes is removed, which lets a value keep blanks at its ends. The
        // length test leaves a value that is a single quote character alone.
        if (value.size() >= 2 && (value[0] == u'"' || value[0] == u'\'') &&
            value.back() == value[0]) {
            value = value.substr(1, value.size() - 2);
        }
        SetLastError(ERROR_SUCCESS);
        return CopyValue(value, returned, size);
    }
    // Trailing spaces of the default are dropped, but tabs stay.
    std::u16string_view def = defaultValue ? defaultValue : u"";
    while (!def.empty() && def.back() == u' ')
        def.remove_suffix(1);
    DWORD n = CopyValue(def, returned, size);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return n;
}

UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue, LPCWSTR fileName) {
    char16_t buf[256];
    DWORD n = GetPrivateProfileStringW(section, key, u"", buf, 256, fileName);
    // The default applies when the value is missing or empty. Text that is not a number, such as
    // "abc", gives 0 instead.
    if (n == 0)
        return UINT(defaultValue);
    const char16_t* p = buf;
    while (*p == u' ' || *p == u'\t')
        ++p;
    bool negative = *p == u'-';
    if (*p == u'-' || *p == u'+')
        ++p;
    uint32_t value;
    if (p[0] == u'0' && (p[1] == u'x' || p[1] == u'X')) {
        value = uint32_t(_wcstoui64(p + 2, nullptr, 16));
    } else {
        value = uint32_t(_wcstoui64(p, nullptr, 10));
    }
    // Negation is done in unsigned arithmetic, which wraps: "-5" gives 0xFFFFFFFB, which is -5
    // when read as an INT.
    return negative ? UINT(0u - value) : UINT(value);
}

BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR fileName) {
    // Three nulls ask Windows to flush its cached copy. There is no cache here, so that call only
    // returns FALSE with ERROR_SUCCESS.
    if (!section)
        return FailWith(
            section || key || value ? DWORD(ERROR_INVALID_PARAMETER) : DWORD(ERROR_SUCCESS), FALSE);
    if (!ValidSection(section) || (key && !ValidKey(key)) || (value && HasLineBreak(value))) {
        return FailWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    std::lock_guard<std::mutex> lock(IniMutex());
    std::string host;
    CIniFile ini;
    bool exists = false;
    if (!ResolveIni(fileName, &host) || !LoadIni(host, &ini, &exists))
        return FALSE;
    // A null key deletes the section and a null value deletes the key. Deleting from a missing
    // file succeeds without creating it, while setting a value does create it.
    if (!key) {
        if (!exists)
            return TRUE;
        ini.DeleteSection(section);
    } else if (!value) {
        if (!exists)
            return TRUE;
        ini.DeleteKey(section, key);
    } else {
        ini.Set(section, key, value);
    }
    return SaveIni(host, ini) ? TRUE : FALSE;
}

DWORD GetPrivateProfileSectionW(LPCWSTR section, LPWSTR returned, DWORD size, LPCWSTR fileName) {
    if (!returned || size == 0)
        return 0;
    // The buffer is still given an empty list, so a caller that ignores the failure does not read
    // old content.
    if (!section)
        return FailWith(ERROR_INVALID_PARAMETER, PackList({}, returned, size));
    std::lock_guard<std::mutex> lock(IniMutex());
    std::string host;
    CIniFile ini;
    bool exists = false;
    std::vector<std::u16string> entries;
    if (ResolveIni(fileName, &host) && LoadIni(host, &ini, &exists))
        ini.Entries(section, &entries);
    // The error tells whether the file was loaded, not whether the section was found: a missing
    // section in an existing file gives an empty list and ERROR_SUCCESS.
    SetLastError(exists ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
    return PackList(entries, returned, size);
}

DWORD GetPrivateProfileSectionNamesW(LPWSTR returned, DWORD size, LPCWSTR fileName) {
    return GetPrivateProfileStringW(nullptr, nullptr, nullptr, returned, size, fileName);
}

BOOL WritePrivateProfileSectionW(LPCWSTR section, LPCWSTR strings, LPCWSTR fileName) {
    if (!section || !ValidSection(section))
        return FailWith(ERROR_INVALID_PARAMETER, FALSE);
    std::vector<std::u16string> entries;
    // The list ends at an empty string, so "a=1\0b=2\0\0" gives two entries. All are checked
    // before the file is loaded, so a bad one leaves it unchanged.
    for (const char16_t* p = strings; p && *p; p += wcslen(p) + 1) {
        if (HasLineBreak(p))
            return FailWith(ERROR_INVALID_PARAMETER, FALSE);
        entries.emplace_back(p);
    }
    std::lock_guard<std::mutex> lock(IniMutex());
    std::string host;
    CIniFile ini;
    bool exists = false;
    if (!ResolveIni(fileName, &host) || !LoadIni(host, &ini, &exists))
        return FALSE;
    // Null deletes the section, header included, whereas an empty list keeps the header and clears
    // what is below it.
    if (!strings) {
        if (!exists)
            return TRUE;
        ini.DeleteSection(section);
    } else {
        ini.ReplaceSection(section, entries);
    }
    return SaveIni(host, ini) ? TRUE : FALSE;
}
