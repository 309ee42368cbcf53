// Reader of the maker's settings file (TOLVANMZ4.INI): single-byte text, lines ended by CR LF,
// a [VERSION] section, an [ORVALU] section that maps hardware ids to device sections, and the
// device sections [name] and [name:subkey] whose entries become settings values.
//
// The file lives in the system folder, which is not only the driver's to write, so every field
// is bounded here: over-long names and tokens, numbers that are not numbers, headers that do not
// close, and text entries mixed with numbers make the file "malformed" (STATUS_INVALID_PARAMETER)
// and the import refuses it as a whole.
#pragma once

#include "platform/kernel/ntdef.h"

// Limits of the file's fields.
inline constexpr ULONG kIniLineMax = 4097;        // characters of one line before it is split
inline constexpr ULONG kIniHardwareIdMax = 99;    // characters of the device's hardware id
inline constexpr ULONG kIniSectionNameMax = 49;   // characters of a device section's name
inline constexpr ULONG kIniSubkeyMax = 80;        // characters of a [name:subkey] subkey
inline constexpr ULONG kIniValueNameMax = 255;    // characters of an entry's value name
inline constexpr ULONG kIniTokenMax = 79;         // characters of a value token
inline constexpr ULONG kIniVersionTokenMax = 23;  // characters of a token in [VERSION]
inline constexpr ULONG kIniDataMax = 1024;        // bytes of one entry's data
inline constexpr ULONG kIniPositionLimit = 0x7FFFFFFF;
// The file's path: the system folder and the module name, at most 49 characters in all.
inline constexpr WCHAR kIniPathPrefix[] = u"\\SystemRoot\\";
inline constexpr ULONG kIniPathPrefixLength = 12;
inline constexpr ULONG kIniPathMax = 49;

// One parsed entry of a device section.
struct IniEntry {
    WCHAR name[kIniValueNameMax + 1];  // terminated
    ULONG type;                        // REG_BINARY or REG_SZ
    UCHAR data[kIniDataMax];
    ULONG length;  // bytes of data
};

// Where the reader's bytes come from. The driver reads the file; the fuzz target and tests hand
// the reader memory.
class CIniSource {
public:
    virtual ~CIniSource() = default;
    // Reads up to `length` bytes at `position`; *read = 0 at the end of the data.
    virtual NTSTATUS Read(ULONG position, PVOID buffer, ULONG length, PULONG read) = 0;
};

class CIniMemorySource : public CIniSource {
public:
    CIniMemorySource(const UCHAR* data, SIZE_T length) : data_(data), length_(length) {}
    NTSTATUS Read(ULONG position, PVOID buffer, ULONG length, PULONG read) override;

private:
    const UCHAR* data_;
    SIZE_T length_;
};

// The reader's state of one pass over the file, and its inner operations.
class CIniReader {
public:
    // `hardwareId` is the device's first hardware id as single-byte text (any case; it is
    // compared without regard to case). It may be null for a reader that only looks for the
    // version.
    CIniReader(CIniSource* source, PCSTR hardwareId);

    // Starts reading at the beginning of the source.
    VOID IniOpen();
    // Reads the next line; its length, or -1 at the end of the data or on a read error.
    LONG IniReadLine();
    // Reads until a line begins with "[name]" (case-sensitive); STATUS_UNSUCCESSFUL at the end.
    NTSTATUS IniFindSection(PCSTR name);
    // Finds this device's line in [ORVALU] and keeps the device section's name.
    // STATUS_UNSUCCESSFUL when the device has no line; STATUS_INVALID_PARAMETER when its line
    // names no usable section.
    NTSTATUS IniFindDeviceSection();
    // Finds the next header of the device section, [name] or [name:subkey], starting at the
    // current line (or the next one when the current line is empty or absent).
    // STATUS_UNSUCCESSFUL at the end; STATUS_INVALID_PARAMETER for a header that does not close
    // or a subkey that is too long.
    NTSTATUS IniNextDeviceSection();
    // Parses the current line as a [VERSION] entry: STATUS_SUCCESS with the first value,
    // STATUS_UNSUCCESSFUL when the line is not an entry, STATUS_INVALID_PARAMETER when malformed.
    NTSTATUS IniParseVersionEntry(PULONG version);
    // Parses the current line as a device-section entry (same results).
    NTSTATUS IniParseEntry(IniEntry* entry);
    // The number rules: "0x"/"0X" hexadecimal, otherwise decimal. False when a character is not
    // a digit of its base or the value does not fit in 32 bits.
    static bool IniParseNumber(PCSTR token, ULONG length, PULONG value);

    // The file version: the first value of the first entry of [VERSION]; 0 without one.
    // STATUS_INVALID_PARAMETER when that entry is malformed.
    NTSTATUS IniReadVersion(PULONG version);

    // The current line.
    PCSTR Line() const { return line_; }
    LONG LineLength() const { return lastLength_; }
    bool LineIsHeader() const { return lastLength_ > 0 && line_[0] == '['; }
    PCSTR SectionName() const { return sectionName_; }
    // The subkey of the device section found last; empty for [name] and [name:].
    PCWSTR Subkey() const { return subkey_; }

private:
    bool LineStartsWith(PCSTR text, ULONG length) const;

    CIniSource* source_;
    ULONG position_ = 0;
    LONG lastLength_ = -1;
    CHAR line_[kIniLineMax + 3] = {};  // the line, CR LF and a terminator
    CHAR hardwareId_[kIniHardwareIdMax + 1] = {};
    ULONG hardwareIdLength_ = 0;
    CHAR sectionName_[kIniSectionNameMax + 1] = {};
    ULONG sectionNameLength_ = 0;
    WCHAR subkey_[kIniSubkeyMax + 1] = {};
};

// Receives the entries an import would write: the subkey of "Settings" (null for "Settings"
// itself) and the entry. A sink's result is not looked at: a failed write does not stop the import.
using IniEntrySink = VOID (*)(PVOID context, PCWSTR subkey, const IniEntry* entry);

// The import loop over the device's sections: finds the device section and hands every entry of
// [name] and [name:subkey] sections to `sink` (which may be null to only check the file).
// STATUS_SUCCESS when the device has a section line (whether or not entries followed),
// STATUS_UNSUCCESSFUL when it has none, STATUS_INVALID_PARAMETER when the file is malformed on the
// way; in that case the sink may have seen some entries already, so callers check first.
NTSTATUS IniImportDeviceSections(CIniReader* reader, IniEntrySink sink, PVOID context);

// True when the module name is a plain file name in the system folder: not empty, no path
// separator, drive or device syntax, wildcard or control character, not "." or "..".
bool IniIsPlainFileName(PCWSTR name, ULONG length);
