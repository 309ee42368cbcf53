#include "platform/kernel/stack_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>

#if defined(TOLVAN_HAVE_LIBBACKTRACE)
#include <backtrace.h>
#endif

namespace plat {
namespace {

constexpr int kMaxFrames = 64;

// A C++ name as written in the source; anything else as it is.
void PrintName(std::FILE* out, const char* name) {
    int status = -1;
    char* demangled = name ? abi::__cxa_demangle(name, nullptr, nullptr, &status) : nullptr;
    std::fputs(status == 0 && demangled ? demangled : (name ? name : "??"), out);
    std::free(demangled);
}

// Without debug information: the nearest exported symbol and the module, from the loader.
void PrintFromLoader(std::FILE* out, int index, uintptr_t pc) {
    Dl_info info{};
    std::fprintf(out, "  #%-2d 0x%012jx ", index, uintmax_t(pc));
    if (dladdr(reinterpret_cast<void*>(pc), &info) && info.dli_sname) {
        PrintName(out, info.dli_sname);
        std::fprintf(out, "+0x%jx", uintmax_t(pc - reinterpret_cast<uintptr_t>(info.dli_saddr)));
    } else {
        std::fputs("??", out);
    }
    if (info.dli_fname && info.dli_fbase)
        std::fprintf(out, " (%s+0x%jx)", info.dli_fname,
                     uintmax_t(pc - reinterpret_cast<uintptr_t>(info.dli_fbase)));
    std::fputc('\n', out);
}

#if defined(TOLVAN_HAVE_LIBBACKTRACE)

struct Walk {
    std::FILE* out;
    int index = 0;
};

void OnError(void* data, const char* message, int error) {
    // Missing debug information is not worth a line per frame; the loader's names follow.
    if (error != -1)
        std::fprintf(static_cast<Walk*>(data)->out, "  (stack: %s)\n", message);
}

int OnFrame(void* data, uintptr_t pc, const char* file, int line, const char* function) {
    auto& walk = *static_cast<Walk*>(data);
    if (pc == ~uintptr_t(0))  // the unwinder's end mark below the thread's first frame
        return 1;
    if (!function) {
        PrintFromLoader(walk.out, walk.index++, pc);
    } else {
        std::fprintf(walk.out, "  #%-2d 0x%012jx ", walk.index++, uintmax_t(pc));
        PrintName(walk.out, function);
        if (file)
            std::fprintf(walk.out, " at %s:%d", file, line);
        std::fputc('\n', walk.out);
    }
    return walk.index >= kMaxFrames;
}

// Reading the debug information is costly; it is done once per program and kept.
backtrace_state* State() {
    static backtrace_state* state = backtrace_create_state(nullptr, 1, nullptr, nullptr);
    return state;
}

#endif

}  // namespace

void PrintStackTrace(std::FILE* out, int skip) {
    // Two threads breaking rules at once would interleave their frames.
    static std::mutex printing;
    std::lock_guard<std::mutex> hold(printing);
    std::fputs("Stack of the thread:\n", out);
#if defined(TOLVAN_HAVE_LIBBACKTRACE)
    if (backtrace_state* state = State()) {
        Walk walk{out};
        backtrace_full(state, skip + 1, OnFrame, OnError, &walk);
        std::fflush(out);
        return;
    }
#endif
    void* frames[kMaxFrames];
    const int count = backtrace(frames, kMaxFrames);
    for (int i = skip + 1; i < count; ++i)
        PrintFromLoader(out, i - skip - 1, reinterpret_cast<uintptr_t>(frames[i]));
    std::fflush(out);
}

}  // namespace plat
