#include "platform/win32/shell_execute.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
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

struct CodePointRange {
    char32_t first;
    char32_t last;
};

// Characters that cannot be part of an address as it is shown and sent, by what they are, in
// code point order: control characters; blanks of every width (an opener or a browser may split
// the address there); the characters that text is meant to be shown without (default-ignorable:
// joiners, variation selectors, fillers, tags) and the format characters (direction overrides,
// invisible operators), which can show one address and send another; and characters that are
// drawn as nothing or as a blank box though they are neither (the braille blank, the musical
// null notehead, the object replacement box).
constexpr CodePointRange kHiddenOrBlank[] = {
    {0x0000, 0x0020},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x034F, 0x034F},
    {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x1680, 0x1680},
    {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x206F},   {0x2800, 0x2800},   {0x3000, 0x3000},   {0x3164, 0x3164},
    {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFC},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x16FE4, 0x16FE4},
    {0x1BCA0, 0x1BCA3}, {0x1D159, 0x1D159}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

constexpr bool InOrderAndApart(const CodePointRange* ranges, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (ranges[i].first > ranges[i].last || (i > 0 && ranges[i - 1].last >= ranges[i].first))
            return false;
    }
    return true;
}
static_assert(InOrderAndApart(kHiddenOrBlank, std::size(kHiddenOrBlank)),
              "the search below needs the ranges in order and apart");

bool IsHiddenOrBlank(char32_t c) {
    const CodePointRange* end = std::end(kHiddenOrBlank);
    const CodePointRange* range =
        std::lower_bound(std::begin(kHiddenOrBlank), end, c,
                         [](const CodePointRange& r, char32_t value) { return r.last < value; });
    return range != end && range->first <= c;
}

// True when the text is well-formed UTF-16 (a lone surrogate is not a character an address can
// be sent with) and holds no hidden or blank character.
bool IsAllVisible(const std::u16string& text) {
    size_t at = 0;
    while (at < text.size()) {
        size_t used = 0;
        bool bad = false;
        const char32_t c = plat::DecodeUtf16(text.data() + at, text.size() - at, &used, &bad);
        if (bad || IsHiddenOrBlank(c))
            return false;
        at += used;
    }
    return true;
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
    return IsAllVisible(text);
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
    // The opener starts with the default action for the signals a caller may ignore (a
    // program that talks over sockets ignores SIGPIPE), as a program started from a shell does.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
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
