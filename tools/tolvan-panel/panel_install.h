// Puts the panel on the simulated machine the way its installer puts it on a Windows machine:
// the program folder under "Program Files" with the skin, the language files and the profile
// templates, and the program file name the panel finds its folders by.
#pragma once

#include <string>

namespace panel_install {

// The program folder on the machine, a Windows path with its trailing backslash.
inline constexpr char16_t kProgramFolder[] = u"C:\\Program Files\\Orvalu\\Tolvan Skarrow KD240\\";
inline constexpr char16_t kProgramName[] = u"TolvanPanel.exe";

// Copies the built image folder (Skin, lang, profile, and the outside libraries when they are
// built) into the program folder of the machine root and makes it this process's program
// folder. False with the reason in *problem when something could not be copied.
bool InstallProgram(const std::string& imageFolder, std::string* problem);

}  // namespace panel_install
