// Kernel debug output. DbgPrint and friends format like the Microsoft C runtime's narrow printf
// (%s and %hs narrow, %S, %ls and %ws wide, %Z an ANSI_STRING, %wZ a UNICODE_STRING).
//
// Output goes nowhere by default, so tests stay quiet. A test captures it (every thread's output,
// since DPCs and system threads print too) with plat::ScopedDebugCapture; setting the environment
// variable TOLVAN_DBGPRINT to a non-empty value other than "0" also writes it to stderr.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#include "platform/kernel/ntdef.h"

// Component ids and levels of DbgPrintEx. Every level is printed.
#define DPFLTR_IHVAUDIO_ID 99
#define DPFLTR_IHVDRIVER_ID 77
#define DPFLTR_DEFAULT_ID 101
#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3

// STATUS_SUCCESS, or STATUS_INVALID_PARAMETER (nothing printed) for a null or invalid format.
// (No compiler format check: the Microsoft conventions differ from the C library's.)
ULONG DbgPrint(PCSTR Format, ...);
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);
ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, va_list arglist);

// Debug-build prints: the argument list is given in its own parentheses,
// KdPrint(("rate %u\n", rate)).
#define KdPrint(_x_) DbgPrint _x_
#define KdPrintEx(_x_) DbgPrintEx _x_

namespace plat {

// Collects debug output from the moment it is made until it is destroyed; captures nest (an inner
// one sees only what was printed during its own life, the outer one sees everything).
class ScopedDebugCapture {
public:
    ScopedDebugCapture();
    ~ScopedDebugCapture();
    ScopedDebugCapture(const ScopedDebugCapture&) = delete;
    ScopedDebugCapture& operator=(const ScopedDebugCapture&) = delete;

    // Everything printed so far, as printed.
    std::string Text() const;
    // The same split at line ends; a last line without its '\n' is included as it stands.
    std::vector<std::string> Lines() const;
    // Forgets what was captured so far.
    void Clear();

private:
    size_t id_;
};

}  // namespace plat
