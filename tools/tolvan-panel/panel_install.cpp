#include "tools/tolvan-panel/panel_install.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
bool IsInstalledCopy(const struct stat& source, int folder, const char* name) {
    struct stat installed {};
    return fstatat(folder, name, &installed, 0) == 0 && S_ISREG(installed.st_mode) &&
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

// An open folder, closed when it goes.
class CFolder {
public:
    CFolder(int at, const char* name) : fd(openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~CFolder() {
        if (list != nullptr)
            closedir(list);
        if (fd >= 0)
            close(fd);
    }
    CFolder(const CFolder&) = delete;
    CFolder& operator=(const CFolder&) = delete;
    int Fd() const { return fd; }
    // Its entries, read once.
    DIR* List() {
        if (list == nullptr && fd >= 0) {
            const int again = dup(fd);
            list = again >= 0 ? fdopendir(again) : nullptr;
            if (list == nullptr && again >= 0)
                close(again);
        }
        return list;
    }

private:
    int fd;
    DIR* list = nullptr;
};

// Brings the folder `to` up to `from`. Each file is looked up in the two open folders by its
// name alone: looking the whole path up again for every file of the image, twice, was most of
// what a start that copies nothing did.
bool CopyFolder(CFolder& fromFolder, const fs::path& from, CFolder& toFolder, const fs::path& to,
                std::string* problem, InstallCounts* counts) {
    auto fail = [&](const fs::path& source, const fs::path& target, const std::error_code& e) {
        *problem = "copying " + source.string() + " to " + target.string() + ": " + e.message();
        return false;
    };
    DIR* list = fromFolder.List();
    if (list == nullptr || toFolder.Fd() < 0)
        return fail(from, to, std::error_code(errno, std::generic_category()));
    errno = 0;
    while (const dirent* entry = readdir(list)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        const fs::path source = from / name, target = to / name;
        struct stat kind {};
        if (fstatat(fromFolder.Fd(), name, &kind, 0) != 0)
            return fail(source, target, std::error_code(errno, std::generic_category()));
        if (S_ISDIR(kind.st_mode)) {
            if (mkdirat(toFolder.Fd(), name, 0777) != 0 && errno != EEXIST)
                return fail(source, target, std::error_code(errno, std::generic_category()));
            CFolder fromChild(fromFolder.Fd(), name), toChild(toFolder.Fd(), name);
            if (fromChild.Fd() < 0 || toChild.Fd() < 0)
                return fail(source, target, std::error_code(errno, std::generic_category()));
            if (!CopyFolder(fromChild, source, toChild, target, problem, counts))
                return false;
        } else if (IsInstalledCopy(kind, toFolder.Fd(), name)) {
            ++counts->kept;
        } else {
            std::error_code error;
            if (!CopyFile(source, kind, target, error))
                return fail(source, target, error);
            ++counts->copied;
        }
        errno = 0;
    }
    if (errno != 0)
        return fail(from, to, std::error_code(errno, std::generic_category()));
    return true;
}

bool CopyTree(const fs::path& from, const fs::path& to, std::string* problem,
              InstallCounts* counts) {
    std::error_code error;
    fs::create_directories(to, error);
    CFolder fromFolder(AT_FDCWD, from.c_str()), toFolder(AT_FDCWD, to.c_str());
    if (error || fromFolder.Fd() < 0 || toFolder.Fd() < 0) {
        if (!error)
            error = std::error_code(errno, std::generic_category());
        *problem = "copying " + from.string() + " to " + to.string() + ": " + error.message();
        return false;
    }
    if (!CopyFolder(fromFolder, from, toFolder, to, problem, counts))
        return false;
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
