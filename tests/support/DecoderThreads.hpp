#pragma once

// The threads one large picture's decoder runs on this machine, as the
// engine settles them: a thread for each core the process may run on and
// one more (libavcodec's choice, at most 16), and one alone on one core.
// Black-box tests scale what they allow by it.

#include <sched.h>

#include <algorithm>
#include <cstdint>

namespace korvel::testing {

inline int64_t decoderThreads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return cores > 1 ? std::min(cores + 1, 16) : 1;
}

} // namespace korvel::testing
