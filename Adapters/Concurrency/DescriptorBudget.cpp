/*
 * Turns the soft descriptor limit, less the descriptors open now, into how many requests may run
 * at once.
 */
#include "Adapters/Concurrency/DescriptorBudget.hpp"

#include <algorithm>
#include <dirent.h>
#include <sys/resource.h>

namespace korvel::DescriptorBudget {

std::optional<int> requestsAtOnce(long free) {
    // With 100 free, (100 - 16) / 8 gives 10 requests; with 20 free it gives 0, raised to 1; with
    // 600 free it gives 73, past unbounded, so nothing.
    const long count = (free - kept) / perRequest;
    if (count >= unbounded) return std::nullopt;
    return static_cast<int>(std::max(1L, count));
}

long freeNow() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return kept + perRequest * unbounded;
    long open = 0;
    if (DIR* listing = ::opendir("/proc/self/fd")) {
        while (const dirent* item = ::readdir(listing)) open += item->d_name[0] != '.';
        ::closedir(listing);
        // The listing's descriptor is counted while it is read.
        --open; // the listing's own
    }
    return static_cast<long>(std::min<rlim_t>(files.rlim_cur, rlim_t{1} << 30)) - open;
}

std::optional<int> requestsAtOnce() {
    static const std::optional<int> bound = requestsAtOnce(freeNow());
    return bound;
}

} // namespace korvel::DescriptorBudget
