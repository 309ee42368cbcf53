/*
 * Answers a program's questions about its command line, locale and Windows version from one
 * process-wide state, which the plat setters fill and the Win32 functions read under its mutex.
 * Without a set value, the locale comes from the environment and the command line from the
 * module's file name. AppendQuoted and SplitCommandLine are counterparts: the quoting of one must
 * match the parsing of the other, or arguments change on the way through. The mutex is not
 * recursive, so no function may call another that locks it while holding it.
 */
#include "platform/win32/system_info.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/win32/last_error.h"
#include "platform/win32/windows_path.h"

namespace {

struct SystemState {
    std::mutex mutex;
    // 0 means not set, and the environment decides.
    LCID locale = 0;
    DWORD major = 6, minor = 2, build = 9200;
    // A flag of its own, so that an empty command line can be set on purpose.
    bool commandLineSet = false;
    std::u16string commandLine;
};

SystemState& State() {
    // Never freed, so the state stays usable while static objects are destroyed at exit.
    static SystemState* state = new SystemState;
    return *state;
}

struct LocaleEntry {
    const char* name;  // language, or language_REGION
    LCID lcid;
};

// Regions first, then each language's default, as Windows assigns them.
constexpr LocaleEntry kLocales[] = {
    {"zh_TW", 0x0404}, {"zh_CN", 0x0804}, {"zh_HK", 0x0C04}, {"zh_SG", 0x1004}, {"zh_MO", 0x1404},
    {"pt_BR", 0x0416}, {"pt_PT", 0x0816}, {"en_GB", 0x0809}, {"en_AU", 0x0C09}, {"en_CA", 0x1009},
    {"de_CH", 0x0807}, {"de_AT", 0x0C07}, {"fr_BE", 0x080C}, {"fr_CA", 0x0C0C}, {"fr_CH", 0x100C},
    {"es_MX", 0x080A}, {"nl_BE", 0x0813}, {"zh", 0x0804},    {"da", 0x0406},    {"de", 0x0407},
    {"en", 0x0409},    {"es", 0x0C0A},    {"fr", 0x040C},    {"id", 0x0421},    {"it", 0x0410},
    {"ja", 0x0411},    {"ko", 0x0412},    {"nl", 0x0413},    {"pt", 0x0816},    {"ru", 0x0419},
    {"sv", 0x041D},    {"th", 0x041E},    {"tr", 0x041F},
};

void AppendQuoted(std::u16string* line, const std::u16string& argument) {
    // Backslashes alone need no quotes, since they are special only before a quote. An empty
    // argument does need them, or it would vanish between two blanks.
    if (!argument.empty() && argument.find_first_of(u" \t\"") == std::u16string::npos) {
        *line += argument;
        return;
    }
    *line += u'"';
    size_t backslashes = 0;
    for (char16_t c : argument) {
        // Held back until the next character shows whether they must be doubled. One backslash
        // before a quote becomes three and the quote; at the end of a quoted argument it becomes
        // two, so the closing quote still closes.
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        *line += std::u16string(c == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
        backslashes = 0;
        *line += c;
    }
    *line += std::u16string(backslashes * 2, u'\\');
    *line += u'"';
}

// The result has at least one element, the program name, which may be empty.
std::vector<std::u16string> SplitCommandLine(std::u16string_view line) {
    std::vector<std::u16string> args;
    size_t i = 0;
    // The program name ends at the first blank, or at the closing quote; no escapes.
    std::u16string program;
    if (i < line.size() && line[i] == u'"') {
        for (++i; i < line.size() && line[i] != u'"'; ++i)
            program += line[i];
        if (i < line.size())
            ++i;
    } else {
        for (; i < line.size() && line[i] != u' ' && line[i] != u'\t'; ++i)
            program += line[i];
    }
    args.push_back(program);
    for (;;) {
        while (i < line.size() && (line[i] == u' ' || line[i] == u'\t'))
            ++i;
        if (i >= line.size())
            break;
        std::u16string arg;
        bool quoted = false;
        // A blank ends the argument only outside quotes; an unclosed quote runs to the end of the
        // line.
        while (i < line.size() && (quoted || (line[i] != u' ' && line[i] != u'\t'))) {
            size_t backslashes = 0;
            while (i < line.size() && line[i] == u'\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == u'"') {
                // Each pair before a quote gives one backslash. Three and a quote give a backslash
                // and a literal quote; two and a quote give a backslash and open or close the
                // quoting.
                arg += std::u16string(backslashes / 2, u'\\');
                if (backslashes % 2) {
                    arg += u'"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
                    arg += u'"';  // "" inside quotes is a literal quote
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg += std::u16string(backslashes, u'\\');
                // After a run of backslashes the position may be at the end or at an unquoted
                // blank, which must be left for the outer loop.
                if (i < line.size() && (quoted || (line[i] != u' ' && line[i] != u'\t')))
                    arg += line[i++];
            }
        }
        // Reached for "" as well, which yields an empty argument.
        args.push_back(arg);
    }
    return args;
}

}  // namespace

namespace plat {

LCID LcidFromLocaleName(const std::string& name) {
    // Drops the encoding and modifier. "de_DE.UTF-8" becomes "de_DE", which has no entry, so the
    // second pass finds "de" and gives 0x0407; "de_CH" matches in the first pass and gives 0x0807.
    std::string base = name.substr(0, name.find_first_of(".@"));
    std::string language = base.substr(0, base.find('_'));
    for (const auto& e : kLocales) {
        if (base == e.name)
            return e.lcid;
    }
    for (const auto& e : kLocales) {
        if (language == e.name)
            return e.lcid;
    }
    return 0x0409;
}

void SetSystemLocale(LCID lcid) {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().locale = lcid;
}

void SetWindowsVersion(DWORD major, DWORD minor, DWORD build) {
    std::lock_guard<std::mutex> lock(State().mutex);
    // Both numbers must be 0 for a reset, and the build passed in is then ignored.
    const bool reset = major == 0 && minor == 0;
    State().major = reset ? 6 : major;
    State().minor = reset ? 2 : minor;
    State().build = reset ? 9200 : build;
}

void SetCommandLine(std::u16string_view commandLine) {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().commandLine = commandLine;
    State().commandLineSet = true;
}

void SetCommandLineArguments(const std::vector<std::u16string>& arguments) {
    std::u16string line;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i)
            line += u' ';
        if (i == 0) {
            // Always quoted, so a path with blanks stays one argument. Its backslashes stay
            // single, because SplitCommandLine reads the program name literally.
            line += u"\"" + arguments[0] + u"\"";  // the program name has no escapes
        } else {
            AppendQuoted(&line, arguments[i]);
        }
    }
    SetCommandLine(line);
}

}  // namespace plat

LCID GetSystemDefaultLCID() {
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        if (State().locale)
            return State().locale;
    }
    // In the order of POSIX precedence, with an empty variable counting as unset. The first one
    // with a value decides, even if its locale is unknown and gives 0x0409.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value && *value)
            return plat::LcidFromLocaleName(value);
    }
    return 0x0409;
}

LCID GetUserDefaultLCID() {
    return GetSystemDefaultLCID();
}

LANGID GetSystemDefaultLangID() {
    return LANGIDFROMLCID(GetSystemDefaultLCID());
}

LANGID GetUserDefaultLangID() {
    return GetSystemDefaultLangID();
}

BOOL GetVersionExW(LPOSVERSIONINFOW info) {
    if (!info || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) &&
                  info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW))) {
        return plat::FailWith(ERROR_INSUFFICIENT_BUFFER, FALSE);
    }
    DWORD size = info->dwOSVersionInfoSize;
    // Clears everything after the size field, so the fields not filled below read as zero or
    // empty. The size was checked above, which keeps this inside the caller's record.
    memset(reinterpret_cast<BYTE*>(info) + sizeof(DWORD), 0, size - sizeof(DWORD));
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        info->dwMajorVersion = State().major;
        info->dwMinorVersion = State().minor;
        info->dwBuildNumber = State().build;
    }
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    // Both records begin with the same fields, so only the extra one needs the larger type.
    if (size == sizeof(OSVERSIONINFOEXW)) {
        reinterpret_cast<LPOSVERSIONINFOEXW>(info)->wProductType = VER_NT_WORKSTATION;
    }
    return TRUE;
}

LPWSTR GetCommandLineW() {
    // The returned buffer stays valid for the life of the process, as on Windows.
    static thread_local std::u16string copy;
    std::lock_guard<std::mutex> lock(State().mutex);
    // The flag stays false here, so the default is built anew on each call until SetCommandLine is
    // used.
    if (!State().commandLineSet) {
        State().commandLine = u"\"" + plat::ModuleFileName() + u"\"";
    }
    copy = State().commandLine;
    return copy.data();
}

LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* argc) {
    if (!argc)
        return plat::FailWith(ERROR_INVALID_PARAMETER, static_cast<LPWSTR*>(nullptr));
    std::vector<std::u16string> args;
    if (!commandLine || !*commandLine) {
        args.push_back(plat::ModuleFileName());
    } else {
        args = SplitCommandLine(commandLine);
    }
    size_t chars = 0;
    for (const auto& a : args)
        chars += a.size() + 1;
    // One block holds the pointers, a closing null pointer and then the texts. For "a" and "bc"
    // with 8-byte pointers that is 24 bytes plus 5 characters of 2 bytes, 34 in all. The pointers
    // come first, where malloc's alignment suits them.
    size_t pointers = (args.size() + 1) * sizeof(LPWSTR);
    auto* block = static_cast<BYTE*>(malloc(pointers + chars * sizeof(char16_t)));
    if (!block)
        return plat::FailWith(ERROR_NOT_ENOUGH_MEMORY, static_cast<LPWSTR*>(nullptr));
    auto* argv = reinterpret_cast<LPWSTR*>(block);
    auto* text = reinterpret_cast<char16_t*>(block + pointers);
    for (size_t i = 0; i < args.size(); ++i) {
        argv[i] = text;
        memcpy(text, args[i].c_str(), (args[i].size() + 1) * sizeof(char16_t));
        text += args[i].size() + 1;
    }
    // Ends the array for callers that walk it to null; argc does not count it.
    argv[args.size()] = nullptr;
    *argc = int(args.size());
    return argv;
}

// Matches the malloc in CommandLineToArgvW, so one call releases both pointers and texts. Null is
// the success result.
HLOCAL LocalFree(HLOCAL memory) {
    free(memory);
    return nullptr;
}
