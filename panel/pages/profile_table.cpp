/*
 * Holds the table of device properties and the naming rules for profile files. Compact rows, some
 * standing for a family of names, are expanded once into the table that ProfilePropertyTable
 * returns and FindPropertyRow searches. The mask and type functions translate between an
 * endpoint's bit and its type number. The path functions derive file and item names from the text
 * of a path alone, while ListProfileItemFiles reads the folder, and CheckProfileName decides
 * whether a typed name can become a file.
 */
#include "panel/pages/profile_table.h"

#include <span>
#include <string_view>

#include "platform/win32/file_api.h"

namespace {

// The named rows. Ranges are what the device accepts for each property. Twin rows, which differ
// in nothing but a band number or a speaker in their names, are one row of a family: its name
// holds "#" where each twin's part goes, and the twins follow each other in the parts' order.
struct NamedRow {
    const char16_t* name;
    // One bit per endpoint kind, read with kMaskBitTypes: 17 is 16 + 1, the bits of types 2 and 1.
    uint32_t endpointMask;
    const char16_t* feature;
    // The switch row this value belongs to, or empty for a row without one.
    const char16_t* parentSwitch;
    int32_t valueKind;
    uint32_t flags;
    double minimum;
    double maximum;
    std::span<const char16_t* const> twins = {};  // empty: a single row
};

constexpr uint32_t kSwitchRow = RowFlag_Switch | RowFlag_NamedAttribute | RowFlag_Compared;
constexpr uint32_t kValueRow = RowFlag_NamedAttribute | RowFlag_Compared;

// The equaliser's bands and the virtual speakers, in the table's order.
constexpr const char16_t* kBands[] = {u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"8", u"9", u"10"};
constexpr const char16_t* kSpeakers[] = {u"LF", u"RF", u"LB", u"RB", u"LS", u"RS", u"C", u"LFE"};

// clang-format off
constexpr NamedRow kNamedRows[] = {
    {u"MuteControl", 17, u"Vol", u"", 0, RowFlag_NamedAttribute, 0, 1},
    {u"AAMuteControl", 16, u"Vol", u"", 0, RowFlag_NamedAttribute, 0, 1},
    {u"VolumeControl", 17, u"Vol", u"", 2, RowFlag_NamedAttribute, -200, 200},
    {u"AAVolumeControl", 16, u"Vol", u"", 2, RowFlag_NamedAttribute, -200, 200},
    {u"DevChannelNumControl", 1, u"Setting", u"", 5, kValueRow, 1, 8},
    {u"Enable_Channel_COPY_LFX", 1, u"Setting", u"", 0, kValueRow, 0, 1},
    {u"Enable_SMART_VOLUME_GFX", 1, u"Vol", u"", 0, kSwitchRow, 0, 1},
    {u"EXControl", 1, u"Vol", u"", 0, kSwitchRow, 0, 1},
    {u"Enable_EQ_GFX", 1, u"EQ", u"", 0, kSwitchRow, 0, 1},
    {u"EQ_Slider#", 1, u"EQ", u"Enable_EQ_GFX", 0, kValueRow, -20, 20, kBands},
    {u"Enable_RFX_GFX", 1, u"EM", u"", 0, kSwitchRow, 0, 1},
    {u"RFX_ENVIRONMENT", 1, u"EM", u"Enable_RFX_GFX", 0, kValueRow, 0, 26},
    {u"Enable_SS_LFX", 1, u"Virtual", u"", 0, kSwitchRow, 0, 1},
    {u"SS_#_ANGLE", 1, u"Virtual", u"Enable_SS_LFX", 0, kValueRow, -180, 180, kSpeakers},
    {u"SS_#_DIST", 1, u"Virtual", u"Enable_SS_LFX", 0, kValueRow, 0, 100, kSpeakers},
    {u"__WiseArround", 1, u"Virtual", u"", 0, 0, 0, 1},
    {u"__CounterClockwise", 1, u"Virtual", u"", 0, 0, 0, 1},
    {u"__Clockwise", 1, u"Virtual", u"", 0, 0, 0, 1},
    {u"__Manual", 1, u"Virtual", u"", 0, 0, 0, 1},
    {u"Enable_BM_GFX", 1, u"Ombrel", u"", 0, kSwitchRow, 0, 1},
    {u"BM_Slider_Frequency", 1, u"Ombrel", u"Enable_BM_GFX", 0, kValueRow, 20, 500},
    {u"BM_Slider_BassLevel", 1, u"Ombrel", u"Enable_BM_GFX", 0, kValueRow, 0, 24},
    {u"BM_LargeSpeaker", 1, u"Ombrel", u"Enable_BM_GFX", 0, kValueRow, 0, 0x63F},
    {u"Enable_KEYSHIFT_GFX", 3, u"PitchShifter", u"", 0, kSwitchRow, 0, 1},
    {u"KEYSHIFT_LEVEL", 3, u"PitchShifter", u"Enable_KEYSHIFT_GFX", 0, kValueRow, -12, 12},
    {u"Enable_VOCALCANCEL_GFX", 3, u"VocalFading", u"", 0, kSwitchRow, 0, 1},
    {u"VOCALCANCEL_LEVEL", 3, u"VocalFading", u"Enable_VOCALCANCEL_GFX", 0, kValueRow, 0, 100},
    {u"Enable_MICECHO", 16, u"SingingEcho", u"", 0, kSwitchRow, 0, 1},
    {u"MICECHO_Level", 16, u"SingingEcho", u"Enable_MICECHO", 0, kValueRow, 0, 100},
    {u"Enable_MAGICVOICE", 16, u"MagicVoice", u"", 0, kSwitchRow, 0, 1},
    {u"MagicVoice_Selection", 16, u"MagicVoice", u"Enable_MAGICVOICE", 0, kValueRow, 0, 3},
};
// clang-format on

constexpr size_t ExpandedRowCount() {
    // Counts a family as one row per twin: "EQ_Slider#" adds 10 and each speaker family 8, which
    // makes 54 rows in all. The static_assert below compares this with kProfileNamedRowCount, so
    // adding a row without raising that count stops the build.
    size_t rows = 0;
    for (const NamedRow& r : kNamedRows)
        rows += r.twins.empty() ? 1 : r.twins.size();
    return rows;
}
static_assert(ExpandedRowCount() == kProfileNamedRowCount);

std::array<ProfilePropertyRow, kProfilePropertyRowCount> BuildProfilePropertyTable() {
    std::array<ProfilePropertyRow, kProfilePropertyRowCount> table;
    size_t i = 0;
    for (const NamedRow& r : kNamedRows) {
        auto add = [&](std::u16string name) {
            table[i++] = {std::move(name), r.endpointMask, r.feature, r.parentSwitch,
                          r.valueKind,     r.flags,        r.minimum, r.maximum};
        };
        if (r.twins.empty()) {
            add(r.name);
            continue;
        }
        const std::u16string_view family = r.name;
        // The text on both sides of "#" is kept: "SS_#_ANGLE" has it at 3, so "LF" gives
        // "SS_LF_ANGLE". In "EQ_Slider#" it comes last and the tail is empty. A row with twins
        // must hold a "#" for this to work.
        const size_t at = family.find(u'#');
        for (const char16_t* part : r.twins)
            add(std::u16string(family.substr(0, at)) + part +
                std::u16string(family.substr(at + 1)));
    }
    return table;
}

struct MaskBitType {
    uint32_t bit;
    int32_t type;
};
// Type 1 has two bits, 1 and 128, so the way back through MaskBitFromEndpointType gives 1 for
// both.
const MaskBitType kMaskBitTypes[] = {{1, 1},  {2, 7},  {4, 4},  {8, 1004},
                                     {16, 2}, {32, 3}, {64, 8}, {128, 1}};

// The file system's device names, which open a device instead of a file whatever the folder
// or the extension.
const char16_t* const kDeviceNames[] = {u"CON",  u"PRN",  u"AUX",  u"NUL",  u"COM1",   u"COM2",
                                        u"COM3", u"COM4", u"COM5", u"COM6", u"COM7",   u"COM8",
                                        u"COM9", u"LPT1", u"LPT2", u"LPT3", u"LPT4",   u"LPT5",
                                        u"LPT6", u"LPT7", u"LPT8", u"LPT9", u"CONIN$", u"CONOUT$"};

bool IsDeviceName(const std::u16string& name) {
    // "nul.profile" and "nul .txt" are the device too: only the part before the first "." counts,
    // with trailing spaces dropped.
    std::u16string stem = name.substr(0, name.find(u'.'));
    while (!stem.empty() && stem.back() == u' ')
        stem.pop_back();
    for (const char16_t* device : kDeviceNames) {
        const std::u16string d = device;
        // Whole names are compared, so "COM10" and "CONSOLE" are not devices.
        if (stem.size() != d.size())
            continue;
        bool same = true;
        for (size_t i = 0; i < d.size() && same; ++i) {
            // The table is in upper case, so a to z are raised before the comparison and "nul"
            // matches "NUL".
            const char16_t c = stem[i] >= u'a' && stem[i] <= u'z' ? stem[i] - 32 : stem[i];
            same = c == d[i];
        }
        if (same)
            return true;
    }
    return false;
}

}  // namespace

const std::array<ProfilePropertyRow, kProfilePropertyRowCount>& ProfilePropertyTable() {
    // Built on the first call and kept for the rest of the run, so callers may hold on to the
    // reference.
    static const auto table = BuildProfilePropertyTable();
    return table;
}

// Compares names exactly, case included, and returns the row's index or -1. An empty name is
// refused first, so that it cannot match a row that has no name.
int FindPropertyRow(const std::u16string& name) {
    if (name.empty())
        return -1;
    const auto& table = ProfilePropertyTable();
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i].name == name)
            return int(i);
    return -1;
}

// Expects a single bit: a combined mask such as 3 matches no entry and gives 0, as an unknown bit
// does.
int32_t EndpointTypeFromMaskBit(uint32_t bit) {
    for (const MaskBitType& entry : kMaskBitTypes)
        if (entry.bit == bit)
            return entry.type;
    return 0;
}

// Types without a bit of their own, such as 9, fall to 1, the bit of type 1.
uint32_t MaskBitFromEndpointType(int32_t type) {
    switch (type) {
        case 7:
            return 2;
        case 2:
            return 16;
        case 3:
            return 32;
        case 4:
            return 4;
        case 8:
            return 64;
        case 1004:
            return 8;
        default:
            return 1;
    }
}

std::u16string ApoEndpointNameOfType(int32_t type) {
    switch (type) {
        case 1:
            return u"Speaker";
        case 2:
            return u"MicIn";
        case 3:
            return u"LineIn";
        case 4:
            return u"SPDIFOut";
        case 7:
            return u"HeadPhone";
        case 8:
            return u"StereoMix";
        case 9:
            return u"HDMI";
        case 1004:
            return u"SPDIFIn";
        default:
            return u"";
    }
}

// Keeps the trailing backslash, so that a file name can be appended directly; a path without a
// backslash gives an empty string.
std::u16string FolderOf(const std::u16string& path) {
    const size_t slash = path.rfind(u'\\');
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1);
}

std::u16string FileBaseName(const std::u16string& path) {
    const size_t slash = path.rfind(u'\\');
    const size_t dot = path.rfind(u'.');
    // A dot before the last backslash belongs to a folder's name, so the file has no extension and
    // the result is empty. A bare "Evening.zml" gives an empty string too, for want of a folder.
    if (slash == std::u16string::npos || dot == std::u16string::npos || dot < slash)
        return {};
    return path.substr(slash + 1, dot - slash - 1);
}

std::u16string ProfileFileName(const std::u16string& path) {
    return FileBaseName(path) + u".profile";
}

// Replaces the extension and keeps the folder, where ProfileFileName drops it:
// "Profile\Evening.zml" gives "Profile\Evening.profile".
std::u16string ProfileFileOf(const std::u16string& path) {
    const size_t dot = path.rfind(u'.');
    if (path.empty() || dot == std::u16string::npos)
        return {};
    return path.substr(0, dot) + u".profile";
}

std::u16string JoinUnderscore(const std::u16string& a, const std::u16string& b) {
    return a + u"_" + b;
}

// Makes the name by which a profile is listed. With builtIn, "Rock.zml" in any folder gives
// "Rock*"; otherwise the last folder goes in front, so "C:\Data\Profile\Evening.zml" gives
// "Profile_Evening". A file name cannot hold "*", so the two kinds do not collide.
std::u16string ProfileItemName(const std::u16string& path, bool builtIn) {
    const size_t dot = path.rfind(u'.');
    if (dot == std::u16string::npos)
        return {};
    const size_t slash = path.rfind(u'\\', dot);
    if (slash == std::u16string::npos)
        return {};
    const std::u16string base = path.substr(slash + 1, dot - slash - 1);
    if (builtIn)
        return base + u"*";
    const std::u16string folderPart = path.substr(0, slash);
    const size_t folderSlash = folderPart.rfind(u'\\');
    if (folderSlash == std::u16string::npos)
        return {};
    return JoinUnderscore(folderPart.substr(folderSlash + 1), base);
}

// Appends the matching files to `out` and returns the index of the first one added: with 3 entries
// before and 2 files found it returns 3. When nothing is added, that index equals out.size(). An
// excluded path must match in full, case included.
size_t ListProfileItemFiles(std::vector<std::u16string>& out,
                            const std::vector<std::u16string>& excluded,
                            const std::u16string& pattern, bool requireProfile) {
    const size_t start = out.size();
    const std::u16string folder = FolderOf(pattern);
    WIN32_FIND_DATAW found = {};
    HANDLE find = FindFirstFileW(pattern.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return start;
    do {
        // In a do loop, continue goes to the condition, so FindNextFileW still moves on to the
        // next entry.
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            continue;
        const std::u16string path = folder + found.cFileName;
        bool skip = false;
        for (const std::u16string& e : excluded)
            skip = skip || e == path;
        if (skip)
            continue;
        if (requireProfile) {
            WIN32_FIND_DATAW sibling = {};
            // Serves only to learn whether the ".profile" file exists; each handle it opens is
            // closed before the next file.
            HANDLE profile = FindFirstFileW(ProfileFileOf(path).c_str(), &sibling);
            if (profile == INVALID_HANDLE_VALUE)
                continue;
            FindClose(profile);
        }
        out.push_back(path);
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return start;
}

// The first failing test gives the answer, so a name both invalid and too long is reported as
// Invalid. `folder` must end in a backslash, or the length comes out one short.
ProfileNameProblem CheckProfileName(const std::u16string& name, const std::u16string& folder) {
    if (name.empty())
        return ProfileNameProblem::Empty;
    for (char16_t c : name) {
        // The nine characters no file name may hold, and control characters.
        if (c < 0x20 || c == 0x7F ||
            std::u16string_view(u"/\\:*?\"<>|").find(c) != std::u16string_view::npos)
            return ProfileNameProblem::Invalid;
    }
    // Two dots in a row are refused anywhere, so "a..b" fails too. Reading the last character is
    // allowed because an empty name has already returned.
    if (name.find(u"..") != std::u16string::npos || name.back() == u'.' || IsDeviceName(name))
        return ProfileNameProblem::Invalid;
    // Both files, the list item's markup and the profile, must fit a path of MAX_PATH characters
    // with its terminating zero; a single name cannot exceed the file system's 255.
    const size_t longest = folder.size() + name.size() + std::u16string_view(u".profile").size();
    // The 8 is the length of ".profile", the longer extension, so a name has at most 247
    // characters, and fewer in a deep folder: with MAX_PATH at 260 and a folder of 60, a name of
    // 191 makes 259 and fits, while 192 does not.
    if (name.size() + 8 > 255 || longest >= MAX_PATH)
        return ProfileNameProblem::TooLong;
    return ProfileNameProblem::None;
}
