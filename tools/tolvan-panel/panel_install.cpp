#include "tools/tolvan-panel/panel_install.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/win32/shell_folders.h"
#include "platform/win32/windows_path.h"

namespace fs = std::filesystem;

namespace panel_install {

namespace {

// A file being written is "<name>.install-<process id>" until it is whole.
constexpr char kTemporaryMark[] = ".install-";

// Whether the file is a copy that a start stopped halfway left behind: its writer has gone.
bool IsLeftover(const std::string& name) {
    const size_t mark = name.rfind(kTemporaryMark);
    if (mark == std::string::npos)
        return false;
    const std::string digits = name.substr(mark + sizeof kTemporaryMark - 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
        digits.size() > 9)
        return false;
    const pid_t writer = pid_t(std::atol(digits.c_str()));
    return writer != getpid() && kill(writer, 0) != 0 && errno == ESRCH;
}

void RemoveLeftovers(const fs::path& folder) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code ignored;
        if (it->is_regular_file(ignored) && IsLeftover(it->path().filename().string()))
            fs::remove(it->path(), ignored);
    }
}

// An installed file is the image's file when it has the image file's size and modification
// time: every copy is given its source's time before it takes its place, and a build that
// changes a file gives it a new time. A copy that was cut short never had its source's time.
bool IsInstalledCopy(const struct stat& source, const std::string& target) {
    struct stat installed {};
    return stat(target.c_str(), &installed) == 0 && S_ISREG(installed.st_mode) &&
           installed.st_size == source.st_size &&
           installed.st_mtim.tv_sec == source.st_mtim.tv_sec &&
           installed.st_mtim.tv_nsec == source.st_mtim.tv_nsec;
}

// Each file is written beside its place, given its source's time, and renamed over it: a panel
// that already runs from the program folder keeps the files it has open (the device library it
// has loaded above all) whole, as Windows keeps a running program's files from being
// overwritten, and a start stopped halfway never leaves a half-written file under a real name.
bool CopyFile(const fs::path& from, const struct stat& source, const fs::path& to,
              std::error_code& error) {
    fs::path temporary = to;
    temporary += kTemporaryMark + std::to_string(getpid());
    fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, error);
    if (!error) {
        const struct timespec times[2] = {source.st_atim, source.st_mtim};
        if (utimensat(AT_FDCWD, temporary.c_str(), times, 0) != 0)
            error = std::error_code(errno, std::generic_category());
    }
    if (!error)
        fs::rename(temporary, to, error);
    if (error) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return false;
    }
    return true;
}

// The paths below `from` are taken apart by their text alone: resolving them again on the disk
// for every file cost a start thousands of system calls.
bool CopyTree(const fs::path& from, const fs::path& to, std::string* problem,
              InstallCounts* counts) {
    std::error_code error;
    fs::create_directories(to, error);
    for (auto it = fs::recursive_directory_iterator(from, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::path target = to / it->path().lexically_relative(from);
        std::error_code kindUnknown;
        if (it->is_directory(kindUnknown)) {
            fs::create_directories(target, error);
            continue;
        }
        struct stat source {};
        if (stat(it->path().c_str(), &source) != 0) {
            error = std::error_code(errno, std::generic_category());
        } else if (IsInstalledCopy(source, target.string())) {
            ++counts->kept;
            continue;
        } else if (CopyFile(it->path(), source, target, error)) {
            ++counts->copied;
            continue;
        }
        *problem =
            "copying " + it->path().string() + " to " + target.string() + ": " + error.message();
        return false;
    }
    if (error) {
        *problem = "copying " + from.string() + " to " + to.string() + ": " + error.message();
        return false;
    }
    // A start stopped halfway left the file it was writing uninstalled, so the start after it
    // always copies something: only then can there be leftovers to clear.
    if (counts->copied > 0)
        RemoveLeftovers(to);
    return true;
}

}  // namespace

bool InstallProgram(const std::string& imageFolder, std::string* problem, InstallCounts* counts) {
    InstallCounts ignored;
    if (counts == nullptr)
        counts = &ignored;
    *counts = InstallCounts{};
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
    if (!CopyTree(imageFolder, host, problem, counts))
        return false;
    plat::SetModuleFileName(std::u16string(kProgramFolder) + kProgramName);
    // What Windows setup leaves for programs that read their known folders from the registry.
    plat::InstallShellFolders();
    return true;
}

}  // namespace panel_install
