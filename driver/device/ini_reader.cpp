/*
 * Parses the settings file line by line and turns the sections of one device into entries for a
 * sink. The methods share one line buffer and a position that moves only forward until IniOpen
 * resets it, so their order matters: IniFindDeviceSection keeps the section name,
 * IniNextDeviceSection finds its headers, and IniReadLine with IniParseEntry takes the lines
 * below. Device sections that stand above the device's line in [ORVALU] are therefore not found.
 * STATUS_UNSUCCESSFUL means that nothing fitting was there, while STATUS_INVALID_PARAMETER ends
 * the whole import.
 */
#include "driver/device/ini_reader.h"

#include <cstring>

#include "platform/registry/registry_defs.h"

namespace {

bool IsBlank(CHAR c) {
    return c == ' ' || c == '\t';
}
bool IsDigit(CHAR c) {
    return c >= '0' && c <= '9';
}
// A ';' ends a token but is no separator: it stays in place, and NextToken then takes it as the
// end of the list.
bool IsTokenEnd(CHAR c) {
    return c == ',' || c == ' ' || c == '\t' || c == ';';
}
bool IsSeparator(CHAR c) {
    return c == ',' || c == ' ' || c == '\t';
}

CHAR Upper(CHAR c) {
    return (c >= 'a' && c <= 'z') ? static_cast<CHAR>(c - 'a' + 'A') : c;
}

bool IsHexPrefixed(PCSTR token, ULONG length) {
    return length >= 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X');
}

// "ModuleName" as the settings store compares names: without regard to case.
bool IsModuleNameValue(PCWSTR name) {
    static const char kName[] = "ModuleName";
    // sizeof counts the terminator, so "ModuleName2" fails at index 10, and a shorter name fails
    // at its own zero before anything past it is read.
    for (ULONG i = 0; i < sizeof(kName); ++i) {
        WCHAR c = name[i];
        if (c >= u'a' && c <= u'z')
            c = static_cast<WCHAR>(c - u'a' + u'A');
        if (c != static_cast<WCHAR>(Upper(kName[i])))
            return false;
    }
    return true;
}

}  // namespace

NTSTATUS CIniMemorySource::Read(ULONG position, PVOID buffer, ULONG length, PULONG read) {
    *read = 0;
    if (position >= length_)
        return STATUS_SUCCESS;
    SIZE_T n = length_ - position;
    if (n > length)
        n = length;
    std::memcpy(buffer, data_ + position, n);
    *read = static_cast<ULONG>(n);
    return STATUS_SUCCESS;
}

// An id over 99 characters is cut, and the zeroed array keeps the copy terminated. It is
// upper-cased once here, so IniFindDeviceSection converts only the file's side.
CIniReader::CIniReader(CIniSource* source, PCSTR hardwareId) : source_(source) {
    if (hardwareId == nullptr)
        return;
    while (hardwareId[hardwareIdLength_] != 0 && hardwareIdLength_ < kIniHardwareIdMax) {
        hardwareId_[hardwareIdLength_] = Upper(hardwareId[hardwareIdLength_]);
        ++hardwareIdLength_;
    }
}

// Resets the line state only; the section name and subkey stay until the next search replaces
// them. A length of -1 means that there is no current line.
VOID CIniReader::IniOpen() {
    position_ = 0;
    lastLength_ = -1;
    line_[0] = 0;
}

// Fetches up to 4097 bytes at the position and cuts them at the first CR; bytes behind the line
// are fetched again by the next call. With "ab", CR LF, "cd" the first call gets 6 bytes, returns
// 2 and moves the position to 4. An empty line returns 0, unlike the -1 at the end. An LF without
// a CR does not end a line.
LONG CIniReader::IniReadLine() {
    lastLength_ = -1;
    line_[0] = 0;
    if (position_ >= kIniPositionLimit)
        return -1;
    ULONG want = kIniLineMax;
    if (want > kIniPositionLimit - position_)
        want = kIniPositionLimit - position_;
    ULONG got = 0;
    if (!NT_SUCCESS(source_->Read(position_, line_, want, &got)) || got == 0)
        return -1;
    ULONG length = 0;
    while (length < got && line_[length] != '\r')
        ++length;
    if (length < got) {
        // The byte after the CR is skipped without being looked at.
        position_ += length + 2;
        if (position_ > kIniPositionLimit)
            position_ = kIniPositionLimit;
    } else {
        // No CR: the end of the data, or a line too long that continues as the next line.
        position_ += length;
    }
    // A line of 4097 characters puts these three bytes at indexes 4097 to 4099, the last ones of
    // the buffer.
    line_[length] = '\r';
    line_[length + 1] = '\n';
    line_[length + 2] = 0;
    lastLength_ = static_cast<LONG>(length);
    return lastLength_;
}

// The sign test comes first because -1 cast to ULONG would pass the length test.
bool CIniReader::LineStartsWith(PCSTR text, ULONG length) const {
    return lastLength_ >= 0 && static_cast<ULONG>(lastLength_) >= length &&
           std::memcmp(line_, text, length) == 0;
}

// Starts with the line after the current one and compares only its beginning, so text after the
// ']' is ignored. The header is compared by length and needs no terminator.
NTSTATUS CIniReader::IniFindSection(PCSTR name) {
    CHAR header[kIniSectionNameMax + 3];
    ULONG nameLength = static_cast<ULONG>(std::strlen(name));
    if (nameLength > kIniSectionNameMax)
        return STATUS_INVALID_PARAMETER;
    header[0] = '[';
    std::memcpy(header + 1, name, nameLength);
    header[nameLength + 1] = ']';
    while (IniReadLine() >= 0) {
        if (LineStartsWith(header, nameLength + 2))
            return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

// Searches from the current position, so a caller rewinds with IniOpen first. The first line that
// begins with the id decides: if its name is unusable, later lines are not tried.
NTSTATUS CIniReader::IniFindDeviceSection() {
    sectionNameLength_ = 0;
    sectionName_[0] = 0;
    // Without an id every line would match; such a device has no section.
    if (hardwareIdLength_ == 0)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = IniFindSection("ORVALU");
    if (!NT_SUCCESS(status))
        return status;
    while (IniReadLine() >= 0) {
        if (LineIsHeader())
            return STATUS_UNSUCCESSFUL;
        ULONG length = static_cast<ULONG>(lastLength_);
        if (length < hardwareIdLength_)
            continue;
        ULONG i = 0;
        // For the id USB\VID_1 the line "usb\vid_1 = SecA ; note" leaves this loop with i at 9.
        // The steps below pass the blank, the '=' and the blank, and the name runs from 12 up to
        // 16.
        while (i < hardwareIdLength_ && Upper(line_[i]) == hardwareId_[i])
            ++i;
        if (i < hardwareIdLength_)
            continue;
        // The id, blanks, one separator character, blanks, then the section name.
        while (i < length && IsBlank(line_[i]))
            ++i;
        if (i < length)
            ++i;
        while (i < length && IsBlank(line_[i]))
            ++i;
        ULONG start = i;
        while (i < length && line_[i] != ';' && !IsBlank(line_[i]))
            ++i;
        ULONG nameLength = i - start;
        if (nameLength == 0 || nameLength > kIniSectionNameMax)
            return STATUS_INVALID_PARAMETER;
        for (ULONG k = start; k < i; ++k) {
            // The name is matched inside "[name]" and "[name:subkey]" headers.
            if (line_[k] == '[' || line_[k] == ']' || line_[k] == ':')
                return STATUS_INVALID_PARAMETER;
        }
        std::memcpy(sectionName_, line_ + start, nameLength);
        sectionName_[nameLength] = 0;
        sectionNameLength_ = nameLength;
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

// The current line is looked at first, because the entry loop of IniImportDeviceSections stops on
// a header it has already read. For the same reason a caller must read on after a success, or the
// same header is found again.
NTSTATUS CIniReader::IniNextDeviceSection() {
    subkey_[0] = 0;
    if (sectionNameLength_ == 0)
        return STATUS_UNSUCCESSFUL;
    if (lastLength_ < 1 && IniReadLine() < 0)
        return STATUS_UNSUCCESSFUL;
    for (;;) {
        ULONG length = static_cast<ULONG>(lastLength_);
        // The length test keeps the character after the name inside the line. It must be ']' or
        // ':', so with the name SecA the header "[SecA2]" is passed over.
        if (length >= sectionNameLength_ + 2 && line_[0] == '[' &&
            std::memcmp(line_ + 1, sectionName_, sectionNameLength_) == 0) {
            CHAR next = line_[sectionNameLength_ + 1];
            if (next == ']')
                return STATUS_SUCCESS;
            if (next == ':') {
                // In "[SecA:Sub]" the name has 4 characters, so the subkey starts at 6, the ']' is
                // at 9 and 3 characters are kept.
                ULONG start = sectionNameLength_ + 2;
                ULONG end = start;
                while (end < length && line_[end] != ']')
                    ++end;
                if (end == length)
                    return STATUS_INVALID_PARAMETER;
                if (end - start > kIniSubkeyMax)
                    return STATUS_INVALID_PARAMETER;
                for (ULONG k = start; k < end; ++k) {
                    // A subkey is one key name below "Settings"; bytes above 0x7F are taken as
                    // Latin-1, as the value names are.
                    if (line_[k] == '\\' || static_cast<UCHAR>(line_[k]) < 0x20) {
                        return STATUS_INVALID_PARAMETER;
                    }
                    subkey_[k - start] = static_cast<UCHAR>(line_[k]);
                }
                // For "[SecA:]" this leaves an empty subkey, which IniImportDeviceSections treats
                // like "[SecA]".
                subkey_[end - start] = 0;
                return STATUS_SUCCESS;
            }
        }
        if (IniReadLine() < 0)
            return STATUS_UNSUCCESSFUL;
    }
}

bool CIniReader::IniParseNumber(PCSTR token, ULONG length, PULONG value) {
    // The limit is tested after each digit, so the sum is below 2^32 before the next step and the
    // 64-bit product cannot wrap: 4294967295 is accepted, 4294967296 is not.
    ULONGLONG sum = 0;
    if (IsHexPrefixed(token, length)) {
        for (ULONG i = 2; i < length; ++i) {
            CHAR c = token[i];
            ULONG digit;
            if (c >= '0' && c <= '9') {
                digit = static_cast<ULONG>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<ULONG>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<ULONG>(c - 'A' + 10);
            } else {
                return false;
            }
            sum = sum * 16 + digit;
            if (sum > 0xFFFFFFFFull)
                return false;
        }
    } else {
        if (length == 0)
            return false;
        for (ULONG i = 0; i < length; ++i) {
            if (!IsDigit(token[i]))
                return false;
            sum = sum * 10 + static_cast<ULONG>(token[i] - '0');
            if (sum > 0xFFFFFFFFull)
                return false;
        }
    }
    *value = static_cast<ULONG>(sum);
    return true;
}

namespace {

// The part of an entry line before its tokens: leading spaces, the value name, the '='.
// STATUS_SUCCESS with the name's span and the first token position, STATUS_UNSUCCESSFUL for a
// line that is not an entry.
NTSTATUS SplitEntry(PCSTR line, ULONG length, ULONG* nameStart, ULONG* nameLength, ULONG* rest) {
    ULONG i = 0;
    while (i < length && line[i] == ' ')
        ++i;
    if (i == length || line[i] == ';')
        return STATUS_UNSUCCESSFUL;
    *nameStart = i;
    while (i < length && line[i] != ' ' && line[i] != '\t' && line[i] != '=')
        ++i;
    *nameLength = i - *nameStart;
    // Whatever stands between the name and the '=' is dropped: "Gain x = 5" has the name Gain.
    while (i < length && line[i] != '=')
        ++i;
    if (i == length || *nameLength == 0)
        return STATUS_UNSUCCESSFUL;
    ++i;
    while (i < length && IsBlank(line[i]))
        ++i;
    *rest = i;
    return STATUS_SUCCESS;
}

// The next token from *i: false when the list has ended.
bool NextToken(PCSTR line, ULONG length, ULONG* i, ULONG* start, ULONG* tokenLength) {
    // A run of separators counts as one, so "1,,2" gives two tokens and no empty one.
    while (*i < length && IsSeparator(line[*i]))
        ++*i;
    if (*i == length || line[*i] == ';')
        return false;
    *start = *i;
    while (*i < length && !IsTokenEnd(line[*i]))
        ++*i;
    *tokenLength = *i - *start;
    return true;
}

}  // namespace

NTSTATUS CIniReader::IniParseVersionEntry(PULONG version) {
    if (lastLength_ < 0)
        return STATUS_UNSUCCESSFUL;
    ULONG length = static_cast<ULONG>(lastLength_);
    ULONG nameStart, nameLength, i;
    NTSTATUS status = SplitEntry(line_, length, &nameStart, &nameLength, &i);
    if (!NT_SUCCESS(status))
        return status;
    ULONG start, tokenLength, first = 0, count = 0;
    // Every token is checked though only the first is kept: "2, 5" gives 2, while "2, x" is
    // malformed.
    while (NextToken(line_, length, &i, &start, &tokenLength)) {
        ULONG value;
        if (tokenLength > kIniVersionTokenMax ||
            !IniParseNumber(line_ + start, tokenLength, &value)) {
            return STATUS_INVALID_PARAMETER;
        }
        if (count++ == 0)
            first = value;
    }
    if (count == 0)
        return STATUS_UNSUCCESSFUL;
    *version = first;
    return STATUS_SUCCESS;
}

// The first token settles the type. "Gain = 0x10, 300" becomes REG_BINARY with 5 bytes: 10, then
// 2C 01 00 00 in hexadecimal. "Mode = abc" becomes REG_SZ with 6 bytes and no terminator. Without
// success the entry may be partly filled.
NTSTATUS CIniReader::IniParseEntry(IniEntry* entry) {
    if (lastLength_ < 0)
        return STATUS_UNSUCCESSFUL;
    ULONG length = static_cast<ULONG>(lastLength_);
    ULONG nameStart, nameLength, i;
    NTSTATUS status = SplitEntry(line_, length, &nameStart, &nameLength, &i);
    if (!NT_SUCCESS(status))
        return status;
    if (nameLength > kIniValueNameMax)
        return STATUS_INVALID_PARAMETER;
    for (ULONG k = 0; k < nameLength; ++k) {
        // Each byte becomes one wide character. A control character (a NUL above all) would cut
        // or disguise the name the setting is stored under.
        UCHAR c = static_cast<UCHAR>(line_[nameStart + k]);
        if (c < 0x20)
            return STATUS_INVALID_PARAMETER;
        entry->name[k] = c;
    }
    entry->name[nameLength] = 0;
    entry->type = REG_BINARY;
    entry->length = 0;
    bool text = false;
    ULONG count = 0;
    ULONG start, tokenLength;
    while (NextToken(line_, length, &i, &start, &tokenLength)) {
        if (tokenLength > kIniTokenMax)
            return STATUS_INVALID_PARAMETER;
        PCSTR token = line_ + start;
        // An entry is a list of numbers or one text, never both.
        bool isText = !IsDigit(token[0]);
        if (count > 0 && (text || isText))
            return STATUS_INVALID_PARAMETER;
        ++count;
        // Exactly two digits after the 0x make one byte; "0x1", "0x0010" and decimal numbers take
        // four.
        ULONG size = isText                                          ? tokenLength * 2
                     : (tokenLength == 4 && IsHexPrefixed(token, 4)) ? 1
                                                                     : 4;
        // Too much data counts as no entry rather than as malformed, so the import skips the rest
        // of the section and goes on.
        if (entry->length + size > kIniDataMax)
            return STATUS_UNSUCCESSFUL;
        if (isText) {
            text = true;
            entry->type = REG_SZ;
            for (ULONG k = 0; k < tokenLength; ++k) {
                WCHAR c = static_cast<UCHAR>(token[k]);
                std::memcpy(entry->data + entry->length + 2 * k, &c, 2);
            }
        } else {
            ULONG value;
            if (!IniParseNumber(token, tokenLength, &value))
                return STATUS_INVALID_PARAMETER;
            for (ULONG k = 0; k < size; ++k) {
                entry->data[entry->length + k] = static_cast<UCHAR>(value >> (8 * k));
            }
        }
        entry->length += size;
    }
    if (count == 0)
        return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

// A missing section, a following header or the end of the data gives success with 0; only a
// malformed entry is an error. The position is left inside the file, so the next pass needs
// IniOpen.
NTSTATUS CIniReader::IniReadVersion(PULONG version) {
    *version = 0;
    IniOpen();
    if (!NT_SUCCESS(IniFindSection("VERSION")))
        return STATUS_SUCCESS;
    while (IniReadLine() >= 0) {
        if (LineIsHeader())
            return STATUS_SUCCESS;
        ULONG value;
        NTSTATUS status = IniParseVersionEntry(&value);
        if (status == STATUS_INVALID_PARAMETER)
            return status;
        if (NT_SUCCESS(status)) {
            *version = value;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_SUCCESS;
}

// Applied both to the stored name before the path is built and to a ModuleName entry before the
// sink gets it. The length bounds the name, so it needs no terminator.
bool IniIsPlainFileName(PCWSTR name, ULONG length) {
    if (length == 0)
        return false;
    if (length == 1 && name[0] == u'.')
        return false;
    if (length == 2 && name[0] == u'.' && name[1] == u'.')
        return false;
    for (ULONG i = 0; i < length; ++i) {
        WCHAR c = name[i];
        if (c < 0x20 || c == u'\\' || c == u'/' || c == u':' || c == u'*' || c == u'?' ||
            c == u'"' || c == u'<' || c == u'>' || c == u'|') {
            return false;
        }
    }
    return true;
}

// Reads on from the current position, so IniOpen comes first. A null sink changes none of the
// checks, which lets a first pass stand for the second.
NTSTATUS IniImportDeviceSections(CIniReader* reader, IniEntrySink sink, PVOID context) {
    NTSTATUS status = reader->IniFindDeviceSection();
    if (!NT_SUCCESS(status))
        return status;
    IniEntry entry;
    for (;;) {
        status = reader->IniNextDeviceSection();
        if (status == STATUS_INVALID_PARAMETER)
            return status;
        if (!NT_SUCCESS(status))
            return STATUS_SUCCESS;
        PCWSTR subkey = reader->Subkey()[0] != 0 ? reader->Subkey() : nullptr;
        for (;;) {
            if (reader->IniReadLine() < 0)
                break;  // the next section search ends the loop
            if (reader->LineIsHeader())
                break;
            // A blank or comment line is no entry either: it ends the section here, and entries
            // below it are reached only through another matching header.
            status = reader->IniParseEntry(&entry);
            if (status == STATUS_INVALID_PARAMETER)
                return status;
            if (NT_SUCCESS(status)) {
                // BuildPath reads ModuleName directly from "Settings", so the same name under a
                // subkey is an ordinary entry.
                if (subkey == nullptr && IsModuleNameValue(entry.name)) {
                    // The next import opens the file this entry names: it must stay a plain file
                    // name in the system folder.
                    ULONG chars = entry.length / 2;
                    WCHAR name[kIniTokenMax];
                    // At most 37 characters pass, since the prefix takes 12 of the 49; a number
                    // under this name is refused too.
                    if (entry.type != REG_SZ || chars > kIniTokenMax ||
                        chars + kIniPathPrefixLength > kIniPathMax) {
                        return STATUS_INVALID_PARAMETER;
                    }
                    std::memcpy(name, entry.data, entry.length);
                    if (!IniIsPlainFileName(name, chars))
                        return STATUS_INVALID_PARAMETER;
                }
                // The same entry object is filled again for the next line, so a sink must copy
                // what it wants to keep.
                if (sink != nullptr)
                    sink(context, subkey, &entry);
                continue;
            }
            // Not an entry: the rest of this section is skipped; the line after it is where the
            // search for the next header starts.
            if (reader->IniReadLine() < 0)
                return STATUS_SUCCESS;
            break;
        }
    }
}
