/*
 * Formats kernel debug prints and hands the text to every live capture and, when the environment
 * asks for it, to stderr. The variadic entry points forward to vDbgPrintEx, which formats the
 * whole message before Emit takes the lock. Captures are entries in one process-wide record, found
 * by id, and the same lock covers printing, reading and clearing them.
 */
#include "platform/kernel/debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/common/printf_engine.h"

namespace {

struct DebugOutput {
    std::mutex lock;
    size_t nextId = 1;
    std::map<size_t, std::string> captures;  // by capture id
    bool toStderr = false;
};

// Made on first use and never deleted, so a print late in process exit still finds it. The
// environment is read only then; a later change has no effect.
DebugOutput& Output() {
    static DebugOutput* output = [] {
        auto* o = new DebugOutput;
        const char* env = std::getenv("TOLVAN_DBGPRINT");
        o->toStderr = env && *env && std::string(env) != "0";
        return o;
    }();
    return *output;
}

void Emit(const std::string& text) {
    DebugOutput& output = Output();
    std::lock_guard guard(output.lock);
    // The lock is held for the whole message, so messages of two threads do not mix within a
    // capture.
    for (auto& [id, captured] : output.captures)
        captured += text;
    if (output.toStderr) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
}

}  // namespace

ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, va_list arglist) {
    if (!Format)
        return STATUS_INVALID_PARAMETER;
    std::string text;
    if (!plat::FormatNarrowV(text, Format, arglist))
        return STATUS_INVALID_PARAMETER;
    Emit(text);
    return STATUS_SUCCESS;
}

ULONG DbgPrint(PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    const ULONG status = vDbgPrintEx(DPFLTR_DEFAULT_ID, DPFLTR_ERROR_LEVEL, Format, args);
    va_end(args);
    return status;
}

ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    const ULONG status = vDbgPrintEx(ComponentId, Level, Format, args);
    va_end(args);
    return status;
}

namespace plat {

ScopedDebugCapture::ScopedDebugCapture() {
    DebugOutput& output = Output();
    std::lock_guard guard(output.lock);
    id_ = output.nextId++;
    output.captures.emplace(id_, std::string());
}

ScopedDebugCapture::~ScopedDebugCapture() {
    DebugOutput& output = Output();
    std::lock_guard guard(output.lock);
    output.captures.erase(id_);
}

std::string ScopedDebugCapture::Text() const {
    DebugOutput& output = Output();
    std::lock_guard guard(output.lock);
    return output.captures.at(id_);
}

// Works on a copy, so printing may go on meanwhile. "a\n\nb" gives "a", "", "b"; "a\n" gives only
// "a", since start then equals the size.
std::vector<std::string> ScopedDebugCapture::Lines() const {
    const std::string text = Text();
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

void ScopedDebugCapture::Clear() {
    DebugOutput& output = Output();
    std::lock_guard guard(output.lock);
    // The entry itself stays, so later prints are still collected.
    output.captures.at(id_).clear();
}

}  // namespace plat
