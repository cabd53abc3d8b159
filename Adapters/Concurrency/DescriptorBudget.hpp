#pragma once

// The descriptors a process may still open bound how many requests can run
// at once: each holds a few (its sources, its output and partial folder,
// the journal, scratch files). Under a small limit requests wait for their
// turn rather than fail because others hold the descriptors.

#include <optional>

namespace korvel::DescriptorBudget {

// Descriptors one request is counted to hold at the most, and those kept
// for what outlives requests (kept openings of sources, caches).
inline constexpr int perRequest = 8;
inline constexpr int kept = 16;
// At this many requests at once or more the limit bounds nothing.
inline constexpr int unbounded = 64;

// Requests that may run at once with `free` descriptors left; nothing when
// that bounds nothing.
std::optional<int> requestsAtOnce(long free);

// The descriptors the process may still open now: its soft limit less those
// open.
long freeNow();

// The process's bound, worked out once from what was free when first asked
// (a session asks when it is made, before any request opens anything).
std::optional<int> requestsAtOnce();

} // namespace korvel::DescriptorBudget
