#include "tools/tolvan-panel/panel_install.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/win32/shell_folders.h"
#include "platform/win32/windows_path.h"

namespace fs = std::filesystem;

namespace panel_install {

namespace {

// Each file is written beside its place and renamed over it: a panel that already runs from the
// program folder keeps the files it has open (the device library it has loaded above all)
// whole, as Windows keeps a running program's files from being overwritten.
bool CopyTree(const fs::path& from, const fs::path& to, std::string* problem) {
    std::error_code error;
    fs::create_directories(to, error);
    const std::string suffix = ".install-" + std::to_string(getpid());
    for (auto it = fs::recursive_directory_iterator(from, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::path target = to / fs::relative(it->path(), from, error);
        if (error)
            break;
        if (it->is_directory(error)) {
            fs::create_directories(target, error);
            continue;
        }
        fs::path temporary = target;
        temporary += suffix;
        fs::copy_file(it->path(), temporary, fs::copy_options::overwrite_existing, error);
        if (!error)
            fs::rename(temporary, target, error);
        if (error) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            *problem = "copying " + it->path().string() + " to " + target.string() + ": " +
                       error.message();
            return false;
        }
    }
    if (error) {
        *problem = "copying " + from.string() + " to " + to.string() + ": " + error.message();
        return false;
    }
    return true;
}

}  // namespace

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
    if (!CopyTree(imageFolder, host, problem))
        return false;
    plat::SetModuleFileName(std::u16string(kProgramFolder) + kProgramName);
    // What Windows setup leaves for programs that read their known folders from the registry.
    plat::InstallShellFolders();
    return true;
}

}  // namespace panel_install
