#include "driver/engine/core/dsp_trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/kernel/debug.h"

namespace {
constexpr size_t kTraceBuffer = 256;
}

int DspTracePrint(PCSTR format, ...) {
    char text[kTraceBuffer];
    va_list args;
    va_start(args, format);
    const int count = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (count < 0)
        return count;
    DbgPrint("%s", text);
    return count;
}

void DspTrace(PCSTR format, ...) {
    char message[kTraceBuffer];
    va_list args;
    va_start(args, format);
    const int count = std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    if (count < 0)
        message[0] = '\0';
    size_t length = std::strlen(message);
    // A long message is cut so that the whole line, prefix and CR LF included, fits the print
    // buffer: a line never loses its end.
    constexpr size_t kLineOverhead = 6;  // ":0$\t" and "\r\n"
    if (length > kTraceBuffer - 1 - kLineOverhead) {
        length = kTraceBuffer - 1 - kLineOverhead;
        message[length] = '\0';
    }
    while (length > 0 && message[length - 1] == '\n')
        message[--length] = '\0';
    // The prefix fields stay empty and zero: the trace carries no source position.
    DspTracePrint("%s:%d$\t%s\r\n", "", 0, message);
}
