// Where tolvan-sim's output goes, and how it is written. The folders (the --out folder and the
// machine's root) are made and tried before the machine boots, so that a run that could not keep
// what it measures stops at once with the reason instead of after the whole run; a file that
// still cannot be written later (a disk that fills meanwhile) is said with the system's reason.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace sim {

// The system's reason for an errno value ("No space left on device").
std::string SystemReason(int error);

// Makes `folder` (with its parents) when it is missing and writes a file in it and removes it
// again. False with the folder and the system's reason when it is no folder or cannot be
// written; `what` names the folder in the message ("--out", "the machine's root").
bool PrepareFolder(const std::string& folder, const std::string& what, std::string* error);

// The folders of `folder` and its parents that do not exist yet, the deepest first: what making
// it makes, for RemoveMadeFolders to take away again when the run stops before it is used.
std::vector<std::string> MissingFolders(const std::string& folder);
// Removes those of `made` that are still empty, the deepest first.
void RemoveMadeFolders(const std::vector<std::string>& made);

// A file written whole or not at all: the first write that fails ends it, and Close then removes
// it and says why. A file cut short (a full disk, a size limit) would pass for the whole of it.
class WholeFile {
public:
    explicit WholeFile(std::string path);
    ~WholeFile();
    WholeFile(const WholeFile&) = delete;
    WholeFile& operator=(const WholeFile&) = delete;

    void Write(const void* data, size_t size);
    // True when every write reached the file; else false with the path and the system's reason,
    // and the file removed.
    bool Close(std::string* error);

private:
    std::string path_;
    std::FILE* file_ = nullptr;
    int reason_ = 0;  // errno of the first write that failed
};

// Removes the plain files of `folder` whose names `earlier` takes (an earlier run's output, which
// this run writes anew), except those named in `kept`, so that no file there is taken for this
// run's when this run did not write it. A link under such a name is left: it is where its user
// sends that output. The words that say which went, and which could not with the
// system's reason ("" when none was there).
std::string RemoveEarlierOutput(const std::string& folder,
                                const std::function<bool(const std::string&)>& earlier,
                                const std::vector<std::string>& kept = {});

// Why the machine's disk kept a headset's device from starting, when it did: the driver's
// package was not installed (said where the install failed), or the machine's registry could not
// be written (its file and the system's reason). "" when the disk took all that was written: the
// driver refused the headset itself.
std::string DiskCauseOfNoStart(bool packageInstalled);

// Writes (or with `append`, adds to) a text file; false with the path and the system's reason,
// and the file removed: a report cut short, or one whose first part is lost, would pass for the
// whole of it.
bool WriteTextFile(const std::string& path, const std::string& text, bool append,
                   std::string* error);

}  // namespace sim
