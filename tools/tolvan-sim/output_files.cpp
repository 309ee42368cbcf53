/*
 * Makes and probes output folders, clears an earlier run's files and writes new ones, turning a
 * failure into a message with the path and the system's reason. MissingFolders has to run before
 * PrepareFolder, because it lists what does not exist yet; RemoveMadeFolders later takes that list
 * in the same order. A WholeFile carries its first error in reason_ from the constructor through
 * Write to Close, the one place that reports it. WriteTextFile does the same work in a single
 * call, for text that is already complete.
 */
#include "tools/tolvan-sim/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "platform/registry/registry_store.h"

namespace sim {

namespace {

// The probe is a block's worth, so that a disk with no room left refuses it where an empty file
// would still be created.
constexpr size_t kProbeBytes = 4096;

}  // namespace

// strerror may reuse its buffer on a later call, so the text is copied into a string at once.
std::string SystemReason(int error) {
    return std::strerror(error);
}

bool PrepareFolder(const std::string& folder, const std::string& what, std::string* error) {
    const std::string named = what + " " + folder;
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    struct stat info {};
    // stat follows links, so a link to a folder is accepted. When create_directories failed, stat
    // is not called and the reason comes from `made` instead of errno.
    if (made || stat(folder.c_str(), &info) != 0) {
        const int reason = made ? made.value() : errno;
        *error = named + ": cannot make the folder (" + SystemReason(reason) + ")";
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        *error = named + ": is not a folder";
        return false;
    }
    std::string probe = (std::filesystem::path(folder) / ".tolvan-sim-probe-XXXXXX").string();
    // mkstemp replaces the X's in place with a name not yet in use, so no existing file is
    // overwritten and `probe` then holds the name unlink needs.
    const int file = mkstemp(probe.data());
    if (file < 0) {
        *error = named + ": cannot write in the folder (" + SystemReason(errno) + ")";
        return false;
    }
    const std::vector<char> block(kProbeBytes, 0);
    // A write the disk takes in part is followed by one that says why it takes no more.
    int reason = 0;
    // If the disk takes 1000 of the 4096 bytes, the next write offers the remaining 3096. An
    // interrupted write leaves `reason` at 0 and is simply tried again.
    for (size_t done = 0; done < block.size() && reason == 0;) {
        const ssize_t written = write(file, block.data() + done, block.size() - done);
        if (written > 0)
            done += size_t(written);
        else if (written == 0)
            reason = ENOSPC;
        else if (errno != EINTR)
            reason = errno;
    }
    // The probe goes away on success and failure alike; `reason` was saved before, so these calls
    // may change errno.
    close(file);
    unlink(probe.c_str());
    if (reason != 0) {
        *error = named + ": cannot write in the folder (" + SystemReason(reason) + ")";
        return false;
    }
    return true;
}

std::vector<std::string> MissingFolders(const std::string& folder) {
    std::vector<std::string> missing;
    std::filesystem::path path = std::filesystem::absolute(folder).lexically_normal();
    // "/a/b/" has no file name after its last slash; its parent is "/a/b". Without this step the
    // same folder would be listed twice, with and without the slash.
    if (!path.has_filename())
        path = path.parent_path();
    // With only /data present, "/data/a/b" gives /data/a/b, then /data/a. The root has no relative
    // path, which ends the loop at the latest.
    for (; path.has_relative_path(); path = path.parent_path()) {
        std::error_code error;
        // The link itself is examined, so a dangling link counts as present. A status that cannot
        // be read also stops the walk.
        if (std::filesystem::symlink_status(path, error).type() !=
            std::filesystem::file_type::not_found)
            break;
        missing.push_back(path.string());
    }
    return missing;
}

void RemoveMadeFolders(const std::vector<std::string>& made) {
    for (const std::string& folder : made)
        rmdir(folder.c_str());  // only when empty: what another took, stays
}

std::string RemoveEarlierOutput(const std::string& folder,
                                const std::function<bool(const std::string&)>& earlier,
                                const std::vector<std::string>& kept) {
    std::vector<std::string> names;
    std::error_code error;
    // A folder that cannot be opened yields no entries, and so an empty result. Names are
    // collected first so that nothing is deleted while the folder is being read.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        // Only a plain file: a link under such a name is where its user sends the output.
        std::error_code kind;
        // is_regular_file follows links, hence the separate test for a link.
        if (entry.is_regular_file(kind) && !entry.is_symlink(kind) && earlier(name) &&
            std::find(kept.begin(), kept.end(), name) == kept.end())
            names.push_back(name);
    }
    // Directory order is unspecified; sorting keeps the message the same from run to run.
    std::sort(names.begin(), names.end());
    std::string removed, stayed;
    for (const std::string& name : names) {
        const std::string path = (std::filesystem::path(folder) / name).string();
        if (std::remove(path.c_str()) == 0)
            removed += (removed.empty() ? "" : ", ") + name;
        else
            stayed += (stayed.empty() ? "" : ", ") + name + " (" + SystemReason(errno) + ")";
    }
    std::string words;
    if (!removed.empty())
        words = "an earlier run's " + removed + " in " + folder +
                " removed: this run's output is only what it writes";
    if (!stayed.empty())
        words += (words.empty() ? "" : "; ") + std::string("an earlier run's ") + stayed + " in " +
                 folder + " could not be removed: it is not this run's output";
    return words;
}

std::string DiskCauseOfNoStart(bool packageInstalled) {
    if (!packageInstalled)
        return "the driver's package was not installed (said above)";
    const std::string registry = plat::RegistryWriteFailure();
    return registry.empty() ? "" : "the machine's registry could not be written: " + registry;
}

WholeFile::WholeFile(std::string path) : path_(std::move(path)) {
    // Cleared so that an old errno is not reported if fopen fails without setting one; EIO stands
    // in then. Opening with "wb" already empties an existing file.
    errno = 0;
    file_ = std::fopen(path_.c_str(), "wb");
    if (file_ == nullptr)
        reason_ = errno ? errno : EIO;
}

WholeFile::~WholeFile() {
    // Still open here means Close never ran, so the unfinished file is discarded.
    if (file_ != nullptr) {
        std::fclose(file_);
        std::remove(path_.c_str());
    }
}

void WholeFile::Write(const void* data, size_t size) {
    // A failed open has set reason_, so this return also keeps a null file_ away from fwrite.
    if (reason_ != 0 || size == 0)
        return;
    errno = 0;
    if (std::fwrite(data, 1, size, file_) != size)
        reason_ = errno ? errno : EIO;
}

bool WholeFile::Close(std::string* error) {
    if (file_ != nullptr) {
        errno = 0;
        // fwrite may only have filled the buffer, so a full disk can first show at fflush or
        // fclose. Both are checked, and an earlier reason is kept.
        if (std::fflush(file_) != 0 && reason_ == 0)
            reason_ = errno ? errno : EIO;
        errno = 0;
        if (std::fclose(file_) != 0 && reason_ == 0)
            reason_ = errno ? errno : EIO;
        // Keeps the destructor from deleting the finished file, and lets a second Close return the
        // same result.
        file_ = nullptr;
        if (reason_ != 0)
            std::remove(path_.c_str());
    }
    if (reason_ == 0)
        return true;
    *error = path_ + ": cannot write it (" + SystemReason(reason_) + ")";
    return false;
}

bool WriteTextFile(const std::string& path, const std::string& text, bool append,
                   std::string* error) {
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), append ? "a" : "w");
    if (!file) {
        *error = path + ": cannot write it (" + SystemReason(errno) + ")";
        return false;
    }
    int reason = 0;
    // Empty text passes, since 0 of 0 bytes were written, and leaves an empty file when not
    // appending.
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fflush(file) != 0)
        reason = errno ? errno : EIO;
    if (std::fclose(file) != 0 && reason == 0)
        reason = errno ? errno : EIO;
    if (reason != 0) {
        *error = path + ": cannot write it (" + SystemReason(reason) + ")";
        std::remove(path.c_str());
        return false;
    }
    return true;
}

}  // namespace sim
