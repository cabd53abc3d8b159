#pragma once

// A benchmark's numeric options (`--rounds N`, `--load N`, anywhere on the
// command line), how many rounds it runs its comparisons, and the median it
// prints of them: on a shared machine one run of either side can swing by a
// third.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace korvel::bench {

// Takes `name N` out of argv (the other arguments keep their order): N, or
// nothing when the option is not there.
inline std::optional<int> takeOption(int& argc, char** argv, const char* name) {
    std::optional<int> value;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == name && i + 1 < argc) {
            value = std::atoi(argv[++i]);
            continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    return value;
}

inline int roundsFrom(int& argc, char** argv, int otherwise = 3) {
    return std::max(1, takeOption(argc, argv, "--rounds").value_or(otherwise));
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    if (n == 0) return 0;
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace korvel::bench
