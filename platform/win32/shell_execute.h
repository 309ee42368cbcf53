// ShellExecuteW for the few programs the panel opens: the system's sound tools, and web links.
// Every request is recorded; only a fixed set of known program names is ever started, each as a
// fixed command with no shell and no argument taken from the request, so no outside text can
// choose what runs. An http or https address opens with the desktop's opener (xdg-open on PATH),
// started without a shell with the address as its single argument; without an opener the
// request fails with SE_ERR_NOASSOC.
#pragma once

#include <string>
#include <vector>

#include "platform/win32/windef.h"

// Results of 32 or less are failures, as on Windows.
#define SE_ERR_FNF 2
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_NOASSOC 31

HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR operation, LPCWSTR file, LPCWSTR parameters,
                        LPCWSTR directory, INT showCommand);

namespace plat {

struct ShellExecuteRecord {
    std::u16string operation;
    std::u16string file;
    std::u16string parameters;
    std::u16string directory;
    int showCommand = 0;
};

// The requests since the last call, oldest first.
std::vector<ShellExecuteRecord> TakeShellExecuteRecords();

// Launch: known programs start (the default; TOLVAN_SHELL_EXECUTE=record in the environment
// selects Record). Record: nothing starts; known programs answer success, others fail as
// they would. Tests use Record. RecordMissing: nothing starts, and the known programs answer
// as on a computer that does not have them (file not found), web addresses as on one without
// an opener.
enum class ShellExecuteMode { Launch, Record, RecordMissing };
void SetShellExecuteMode(ShellExecuteMode mode);

// The fixed command a request maps to (absolute path first), or empty when the program name
// (case-insensitive, a bare name without folders) and its parameters are not on the list.
std::vector<std::string> ShellExecuteCommandFor(const std::u16string& file,
                                                const std::u16string& parameters);

}  // namespace plat
