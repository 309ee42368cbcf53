// Where tolvan-sim's output goes, and how it is written. The folders (the --out folder and the
// machine's root) are made and tried before the machine boots, so that a run that could not keep
// what it measures stops at once with the reason instead of after the whole run; a file that
// still cannot be written later (a disk that fills meanwhile) is said with the system's reason.
#pragma once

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

// Writes (or with `append`, adds to) a text file; false with the path and the system's reason,
// and the file removed: a report cut short, or one whose first part is lost, would pass for the
// whole of it.
bool WriteTextFile(const std::string& path, const std::string& text, bool append,
                   std::string* error);

}  // namespace sim
