// Puts the panel on the simulated machine the way its installer puts it on a Windows machine:
// the program folder under "Program Files" with the skin, the language files and the profile
// templates, and the program file name the panel finds its folders by.
#pragma once

#include <cstddef>
#include <string>

namespace panel_install {

// The program folder on the machine, a Windows path with its trailing backslash.
inline constexpr char16_t kProgramFolder[] = u"C:\\Program Files\\Orvalu\\Tolvan Skarrow KD240\\";
inline constexpr char16_t kProgramName[] = u"TolvanPanel.exe";

// What an install did to the program folder's files.
struct InstallCounts {
    size_t copied = 0;  // written, being new or changed in the image
    size_t kept = 0;    // already there as the image has them
};

// Brings the program folder of the machine root up to the built image folder (Skin, lang,
// profile, and the outside libraries when they are built) and makes it this process's program
// folder. A file already installed from the same file of the image is kept; one that is missing
// or differs from the image's (its size or time) is copied again. False with the reason in
// *problem when something could not be copied.
bool InstallProgram(const std::string& imageFolder, std::string* problem,
                    InstallCounts* counts = nullptr);

}  // namespace panel_install
