// Tests of committed generated sources: the generator's output next to the file in the tree.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace spatial_test {

// What a command prints; false when it cannot be run or does not end with status 0.
inline bool CommandOutput(const std::string& command, std::string* out) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return false;
    out->clear();
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0)
        out->append(chunk, n);
    return pclose(pipe) == 0;
}

inline std::string FileText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace spatial_test
