// Paths come from markup, profiles and settings files: whatever they hold, parsing never
// crashes, a parsed path formats and parses to itself, and its host path stays inside the
// machine's root.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/testing/scratch_root.h"
#include "platform/win32/windows_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One machine root for the whole run, removed when it ends.
    static const ptest::ScratchMachineRoot machine("path-fuzz");
    const std::string& root = machine.Path();
    std::u16string text;
    for (size_t i = 0; i + 1 < size; i += 2)
        text.push_back(char16_t(data[i] | data[i + 1] << 8));
    // Bytes as ASCII too, where separators and dots are likelier.
    std::u16string ascii(reinterpret_cast<const char*>(data),
                         reinterpret_cast<const char*>(data) + size);
    for (const std::u16string* input : {&text, &ascii}) {
        plat::WindowsPath path;
        DWORD error = 0;
        if (!plat::ParseWindowsPath(*input, &path, &error, true))
            continue;
        for (const auto& c : path.components) {
            if (c.empty() || c == u"." || c == u".." ||
                c.find_first_of(u"\\/") != std::u16string::npos)
                abort();
        }
        plat::WindowsPath again;
        if (!plat::ParseWindowsPath(plat::FormatWindowsPath(path), &again, &error, true))
            abort();
        if (plat::FormatWindowsPath(again) != plat::FormatWindowsPath(path))
            abort();
        std::string host = plat::HostPathOf(path);
        if (host.rfind(root + "/", 0) != 0 || host.find("/../") != std::string::npos)
            abort();
        if (!path.components.empty())
            plat::MatchWildcard(path.components.back(), *input);
    }
    return 0;
}
