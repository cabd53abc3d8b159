#pragma once

// A memory figure of a process's /proc/<pid>/status in kB, such as "VmRSS"
// (resident now) or "VmHWM" (its peak); -1 when the process or field is gone.

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace korvel::testing {

inline int64_t statusKB(int pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = std::string(field) + ":";
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size()));
    return -1;
}

} // namespace korvel::testing
