/*
 * Chooses the machine's root folder, prepares it, and turns Windows name parts into host paths one
 * folder level at a time. The override is shared state behind a mutex and is read afresh on each
 * MachineRoot call, so PrepareMachineRoot works on whatever root is set when it runs.
 * ResolveNoCase takes its base from the caller and looks at the disk each time, keeping nothing
 * between calls.
 */
#include "platform/common/machine_root.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/common/utf.h"
#include "platform/common/wide_case.h"

namespace plat {

namespace {

std::mutex& RootMutex() {
    static std::mutex mutex;
    return mutex;
}

// Use only with RootMutex held; empty means that no override is set.
std::string& RootOverride() {
    static std::string root;
    return root;
}

// Stops at one character, so "/" survives while "/srv//" becomes "/srv".
std::string TrimSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The entry of `folder` whose name equals `name` ignoring case; empty when there is none. An
// entry of exactly that name is the one taken, and is looked for first by its name alone:
// reading the folder for every part of every path cost the panel's start a thousand folder
// reads.
std::string FindEntryNoCase(const std::string& folder, const std::u16string& name) {
    bool valid = false;
    const std::string exact = Utf16ToUtf8(name, &valid);
    // The explicit length 2 puts the NUL into the searched set; a NUL in the name would cut the
    // path short at c_str().
    if (valid && !exact.empty() && exact != "." && exact != ".." &&
        exact.find_first_of(std::string("/\0", 2)) == std::string::npos) {
        struct stat entry {};
        const std::string path =
            (folder.empty() || folder.back() != '/' ? folder + "/" : folder) + exact;
        // lstat does not follow links, so a dangling link counts as an entry, just as readdir
        // would list it.
        if (lstat(path.c_str(), &entry) == 0)
            return exact;
    }
    DIR* dir = opendir(folder.empty() ? "/" : folder.c_str());
    if (!dir)
        return {};
    std::string found;
    while (dirent* entry = readdir(dir)) {
        std::u16string entryName = Utf8ToUtf16(entry->d_name);
        if (entryName == name) {
            found = entry->d_name;
            break;
        }
        // Keeps the first case-insensitive match but reads on, since an exact one may still
        // follow.
        if (found.empty() && EqualNoCase(entryName, name))
            found = entry->d_name;
    }
    closedir(dir);
    return found;
}

}  // namespace

std::string MachineRoot() {
    {
        std::lock_guard<std::mutex> lock(RootMutex());
        if (!RootOverride().empty())
            return RootOverride();
    }
    const char* env = std::getenv("TOLVAN_ROOT");
    if (env && *env)
        return TrimSlash(env);
    return TrimSlash(TOLVAN_DEFAULT_MACHINE_ROOT);
}

void SetMachineRoot(const std::string& hostFolder) {
    std::lock_guard<std::mutex> lock(RootMutex());
    RootOverride() = hostFolder.empty() ? std::string() : TrimSlash(hostFolder);
}

bool PrepareMachineRoot() {
    const std::string root = MachineRoot();
    struct stat info {};
    if (stat(root.c_str(), &info) != 0) {
        std::error_code ignored;
        const std::filesystem::path parent = std::filesystem::path(root).parent_path();
        if (!parent.empty())
            std::filesystem::create_directories(parent, ignored);
        // EEXIST means that somebody else made it since the stat above; the stat below then fills
        // in its owner and mode.
        if (mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (stat(root.c_str(), &info) != 0)
            return false;
    }
    if (!S_ISDIR(info.st_mode))
        return false;
    // Clears the group and other bits and keeps the rest: 0755 becomes 0700.
    if (info.st_uid == geteuid() && (info.st_mode & 077) != 0)
        chmod(root.c_str(), info.st_mode & 07700);
    return true;
}

std::string ResolveNoCase(const std::string& hostBase,
                          const std::vector<std::u16string>& components) {
    std::string path = hostBase;
    // Below a missing part nothing can be found, so the first miss ends the lookups and the
    // remaining parts keep their own spelling.
    bool exists = true;
    for (const auto& component : components) {
        std::string hostName;
        if (exists) {
            hostName = FindEntryNoCase(path, component);
            if (hostName.empty())
                exists = false;
        }
        if (hostName.empty())
            hostName = Utf16ToUtf8(component);
        if (path.empty() || path.back() != '/')
            path += '/';
        path += hostName;
    }
    return path;
}

}  // namespace plat
