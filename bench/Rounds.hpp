#pragma once

// How many times a benchmark runs its comparisons, `--rounds N` anywhere on
// the command line, and the median it prints: on a shared machine one run of
// either side can swing by a third.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace korvel::bench {

// Takes `--rounds N` out of argv (the other arguments keep their order).
inline int roundsFrom(int& argc, char** argv, int otherwise = 3) {
    int rounds = otherwise, kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
            continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    return rounds;
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    if (n == 0) return 0;
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace korvel::bench
