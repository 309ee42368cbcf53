#include "tools/tolvan-panel/panel_install.h"

#include <filesystem>
#include <system_error>

#include "platform/win32/shell_folders.h"
#include "platform/win32/windows_path.h"

namespace fs = std::filesystem;

namespace panel_install {

bool InstallProgram(const std::string& imageFolder, std::string* problem) {
    std::string host;
    if (!plat::HostPathOf(kProgramFolder, &host)) {
        *problem = "the program folder cannot be placed under the machine root";
        return false;
    }
    std::error_code error;
    if (!fs::is_directory(imageFolder, error)) {
        *problem = imageFolder + " is not built";
        return false;
    }
    fs::create_directories(host, error);
    fs::copy(imageFolder, host, fs::copy_options::recursive | fs::copy_options::overwrite_existing,
             error);
    if (error) {
        *problem = "copying " + imageFolder + " to " + host + ": " + error.message();
        return false;
    }
    plat::SetModuleFileName(std::u16string(kProgramFolder) + kProgramName);
    // What Windows setup leaves for programs that read their known folders from the registry.
    plat::InstallShellFolders();
    return true;
}

}  // namespace panel_install
