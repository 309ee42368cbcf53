// What a settings profile may hold: the table of every device property a profile carries (the
// endpoint kinds it exists on, the feature it needs, the switch that governs it, its kind of
// value, how it is written and whether it takes part in matching), the endpoint-kind bits, and
// the file names of profiles and their list items. The walkers over profile trees are in
// profile_walker.h.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// ProfilePropertyRow::flags.
enum ProfileRowFlags : uint32_t {
    RowFlag_Switch = 1,          // an on/off enable switch
    RowFlag_NamedAttribute = 2,  // written with Name= (otherwise with UIName=)
    RowFlag_Compared = 4,        // kept in a loaded profile and compared with the device
};

// ProfilePropertyRow::valueKind.
enum ProfileValueKind : int32_t {
    ProfileValue_Integer = 0,
    ProfileValue_Float = 2,
    ProfileValue_Short = 5,
};

struct ProfilePropertyRow {
    std::u16string name;
    // Endpoint kinds the property exists on: 1 Speaker, 2 HeadPhone, 4 SPDIFOut, 8 SPDIFIn,
    // 16 MicIn, 32 LineIn, 64 StereoMix (128 counts as Speaker).
    uint32_t endpointMask = 0;
    // The feature the endpoint must support; the test text is the endpoint name followed by it.
    std::u16string feature;
    std::u16string parentSwitch;
    int32_t valueKind = ProfileValue_Integer;
    uint32_t flags = 0;
    // The values a profile may hold for the property (what the device accepts); a profile that
    // stores anything else is damaged.
    double minimum = 0;
    double maximum = 0;
};

inline constexpr size_t kProfilePropertyRowCount = 150;
// Rows from here on are unnamed.
inline constexpr size_t kProfileNamedRowCount = 54;

// The table, built once on first use; every user walks all its rows in order.
const std::array<ProfilePropertyRow, kProfilePropertyRowCount>& ProfilePropertyTable();
// The first row of that exact name, or -1 (an empty name is never found).
int FindPropertyRow(const std::u16string& name);

// The endpoint kind bits of the table and EndpointType, both ways.
inline constexpr uint32_t kEndpointMaskBits[] = {1, 2, 4, 8, 16, 32, 64, 128};
int32_t EndpointTypeFromMaskBit(uint32_t bit);
uint32_t MaskBitFromEndpointType(int32_t type);
// Calls visit(EndpointType) for each endpoint kind of the row's mask, bits in rising order.
template <class Visit>
void ForEachEndpointKind(const ProfilePropertyRow& row, Visit visit) {
    for (uint32_t bit : kEndpointMaskBits)
        if (row.endpointMask & bit)
            visit(EndpointTypeFromMaskBit(bit));
}
// The endpoint name that ApoEffect elements begin with; empty for a type without one.
std::u16string ApoEndpointNameOfType(int32_t type);

// File naming of profile items ("\" separated Windows paths).
// The text up to and including the last "\"; empty without one.
std::u16string FolderOf(const std::u16string& path);
// The text between the last "\" and the last "."; empty when either is missing or the "." comes
// first.
std::u16string FileBaseName(const std::u16string& path);
// FileBaseName followed by ".profile".
std::u16string ProfileFileName(const std::u16string& path);
// The path with the text after its last "." replaced by "profile"; empty for an empty path or
// one without ".".
std::u16string ProfileFileOf(const std::u16string& path);
std::u16string JoinUnderscore(const std::u16string& a, const std::u16string& b);
// The list item name of a profile's markup file: "<base>*" for a built-in profile,
// "<folder>_<base>" for a user profile; empty unless the path has a "\" before its last ".".
std::u16string ProfileItemName(const std::u16string& path, bool builtIn);

// The files matching the pattern (a folder, "\" and a wildcard name), in the order the file system
// gives them, as folder + name, appended to out; excluded paths are skipped, and with
// requireProfile so is every file without a ".profile" sibling. The index of the first path
// appended.
size_t ListProfileItemFiles(std::vector<std::u16string>& out,
                            const std::vector<std::u16string>& excluded,
                            const std::u16string& pattern, bool requireProfile);

// Why a name typed for a new profile cannot become its file name.
enum class ProfileNameProblem {
    None,
    Empty,
    // A path separator, a wildcard or another character file names cannot hold, a control
    // character, "..", a trailing "." (the file system would drop it), or a device name such as
    // CON or LPT1 (with or without an extension).
    Invalid,
    // Its files would not fit the longest path the file functions take.
    TooLong,
};
// The name as the add dialog has trimmed it, checked against the profile folder it is to live in
// (with its trailing "\").
ProfileNameProblem CheckProfileName(const std::u16string& name, const std::u16string& folder);
