// The calling thread's stack, written where a bugcheck's message goes, so that a broken rule shows
// the path that broke it (which DPC, timer or completion took the mutex), not only its name.
#pragma once

#include <cstdio>

namespace plat {

// Writes one line per frame, innermost first, from the caller of this function: the function's
// name and its file and line where the program carries debug information, else the module and
// address. Frames inside the bugcheck itself are left out by `skip`.
void PrintStackTrace(std::FILE* out, int skip = 0);

}  // namespace plat
