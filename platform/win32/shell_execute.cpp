#include "platform/win32/shell_execute.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/common/utf.h"
#include "platform/win32/last_error.h"

extern char** environ;

namespace {

struct KnownProgram {
    const char16_t* file;        // lower case
    const char16_t* parameters;  // the only parameters accepted
    const char* const* command;  // candidates, the first installed one runs
};

// The mixer and the control panel's sound page are the PulseAudio volume control; the
// recorder and the players are the desktop's own.
const char* const kMixer[] = {"/usr/bin/pavucontrol", "/usr/bin/gnome-control-center", nullptr};
const char* const kRecorder[] = {"/usr/bin/gnome-sound-recorder", "/usr/bin/audacity", nullptr};
const char* const kPlayer[] = {"/usr/bin/totem", "/usr/bin/vlc", "/usr/bin/rhythmbox", nullptr};

const KnownProgram kPrograms[] = {
    {u"control.exe", u"mmsys.cpl", kMixer}, {u"sndvol.exe", u"", kMixer},
    {u"sndvol32.exe", u"", kMixer},         {u"soundrecorder.exe", u"", kRecorder},
    {u"sndrec32.exe", u"", kRecorder},      {u"wmplayer.exe", u"", kPlayer},
    {u"mplayer2.exe", u"", kPlayer},
};

struct ShellState {
    std::mutex mutex;
    std::vector<plat::ShellExecuteRecord> records;
    bool modeSet = false;
    plat::ShellExecuteMode mode = plat::ShellExecuteMode::Launch;
};

ShellState& State() {
    static ShellState* state = new ShellState;  // outlives static destruction
    return *state;
}

std::u16string Lower(std::u16string text) {
    for (char16_t& c : text) {
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return text;
}

const KnownProgram* FindProgram(const std::u16string& file, const std::u16string& parameters) {
    std::u16string name = Lower(file);
    for (const KnownProgram& program : kPrograms) {
        if (name == program.file && parameters == program.parameters)
            return &program;
    }
    return nullptr;
}

plat::ShellExecuteMode CurrentMode(ShellState& state) {
    if (!state.modeSet) {
        const char* env = std::getenv("TOLVAN_SHELL_EXECUTE");
        state.mode = env != nullptr && std::strcmp(env, "record") == 0
                         ? plat::ShellExecuteMode::Record
                         : plat::ShellExecuteMode::Launch;
        state.modeSet = true;
    }
    return state.mode;
}

HINSTANCE Result(INT_PTR code) {
    return reinterpret_cast<HINSTANCE>(code);
}

// A character that cannot be part of an address as it is shown and sent: a control character, a
// blank (a no-break space or a line separator as much as a plain one: an opener or a browser may
// split the address there) or an invisible mark that changes how the text around it reads (a
// direction override can show one address and send another).
bool IsHiddenOrBlank(char16_t c) {
    return c <= u' ' || (c >= 0x7F && c <= 0xA0) || c == 0xAD || c == 0x061C || c == 0x1680 ||
           c == 0x180E || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
           (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF ||
           (c >= 0xFFF9 && c <= 0xFFFB);
}

// A web address handed to the desktop's opener: http or https only (never a file, a script or
// another scheme an opener would act on), no blanks, control characters or invisible marks, and
// of a length a browser takes.
bool IsWebAddress(const std::u16string& text) {
    const std::u16string lower = Lower(text.substr(0, 8));
    const size_t scheme = lower.rfind(u"https://", 0) == 0  ? 8
                          : lower.rfind(u"http://", 0) == 0 ? 7
                                                            : 0;
    if (scheme == 0 || text.size() <= scheme || text.size() > 2048)
        return false;
    return std::none_of(text.begin(), text.end(), IsHiddenOrBlank);
}

// The desktop's opener of web addresses: xdg-open in a folder of PATH (absolute folders only, so
// the working folder never supplies it), a regular file that may be run (a folder of that name is
// passed over); empty when there is none.
std::string FindUrlOpener() {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        const size_t end = std::min(folders.find(':', start), folders.size());
        const std::string folder = folders.substr(start, end - start);
        if (!folder.empty() && folder[0] == '/') {
            const std::string candidate = folder + "/xdg-open";
            struct stat status {};
            if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
                access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return {};
}

// Starts the command without a shell; a waiter reaps it so it leaves no zombie behind.
bool Spawn(std::vector<std::string> command) {
    std::vector<char*> argv;
    for (std::string& arg : command)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    std::thread([pid] {
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
    return true;
}

}  // namespace

namespace plat {

std::vector<ShellExecuteRecord> TakeShellExecuteRecords() {
    ShellState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    std::vector<ShellExecuteRecord> out;
    out.swap(state.records);
    return out;
}

void SetShellExecuteMode(ShellExecuteMode mode) {
    ShellState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.mode = mode;
    state.modeSet = true;
}

std::vector<std::string> ShellExecuteCommandFor(const std::u16string& file,
                                                const std::u16string& parameters) {
    const KnownProgram* program = FindProgram(file, parameters);
    if (program == nullptr)
        return {};
    for (const char* const* candidate = program->command; *candidate != nullptr; ++candidate) {
        if (access(*candidate, X_OK) == 0)
            return {*candidate};
    }
    return {program->command[0]};
}

}  // namespace plat

HINSTANCE ShellExecuteW(HWND, LPCWSTR operation, LPCWSTR file, LPCWSTR parameters,
                        LPCWSTR directory, INT showCommand) {
    plat::ShellExecuteRecord record;
    record.operation = operation != nullptr ? operation : u"";
    record.file = file != nullptr ? file : u"";
    record.parameters = parameters != nullptr ? parameters : u"";
    record.directory = directory != nullptr ? directory : u"";
    record.showCommand = showCommand;

    ShellState& state = State();
    plat::ShellExecuteMode mode;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.records.push_back(record);
        mode = CurrentMode(state);
    }
    // Only the default verb and "open" start a program.
    if (!record.operation.empty() && Lower(record.operation) != u"open") {
        return plat::FailWith(ERROR_ACCESS_DENIED, Result(SE_ERR_NOASSOC));
    }
    // A web address opens with the desktop's opener, the address as its one argument.
    if (IsWebAddress(record.file) && record.parameters.empty()) {
        if (mode == plat::ShellExecuteMode::Record)
            return Result(42);
        const std::string opener =
            mode == plat::ShellExecuteMode::RecordMissing ? std::string() : FindUrlOpener();
        if (opener.empty())
            return plat::FailWith(ERROR_NO_ASSOCIATION, Result(SE_ERR_NOASSOC));
        if (!Spawn({opener, plat::Utf16ToUtf8(record.file)}))
            return plat::FailWith(ERROR_FILE_NOT_FOUND, Result(SE_ERR_FNF));
        return Result(42);
    }
    std::vector<std::string> command = plat::ShellExecuteCommandFor(record.file, record.parameters);
    if (command.empty())
        return plat::FailWith(ERROR_ACCESS_DENIED, Result(SE_ERR_ACCESSDENIED));
    if (mode == plat::ShellExecuteMode::Record)
        return Result(42);
    if (mode == plat::ShellExecuteMode::RecordMissing)
        return plat::FailWith(ERROR_FILE_NOT_FOUND, Result(SE_ERR_FNF));
    if (access(command[0].c_str(), X_OK) != 0)
        return plat::FailWith(ERROR_FILE_NOT_FOUND, Result(SE_ERR_FNF));

    if (!Spawn(command))
        return plat::FailWith(ERROR_FILE_NOT_FOUND, Result(SE_ERR_FNF));
    return Result(42);
}
