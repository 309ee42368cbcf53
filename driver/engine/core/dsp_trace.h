// The engine's debug trace: every line reads ":0$\t<message>\r\n" in the kernel debugger.
#pragma once

#include "platform/kernel/ntdef.h"

// Formats the message, drops its trailing line feeds and prints it with the engine's line
// prefix and a CR LF; a message is cut at 249 characters so the whole line fits 255.
void DspTrace(PCSTR format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 256-byte buffer and hands the text to the kernel debug print; returns the
// number of characters formatted (as the formatter counts them).
int DspTracePrint(PCSTR format, ...) __attribute__((format(printf, 1, 2)));
