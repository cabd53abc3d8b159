#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvel::SegmentWindows {

// Items of a plan found by the output time they cover, so that each window
// looks at the captions and grades near it instead of every one in the plan.
class TimeIndex {
public:
    struct Span {
        int64_t startUs = 0; // inclusive
        int64_t endUs = 0;   // exclusive
    };

    explicit TimeIndex(std::vector<Span> spans);

    // The positions, ascending, of the items with startUs < toUs and fromUs < endUs.
    std::vector<size_t> touching(int64_t fromUs, int64_t toUs) const;

    // How many items the queries so far have looked at, wanted or not.
    // Threads drawing frames of one scene query it side by side.
    size_t looked() const { return looked_.load(std::memory_order_relaxed); }

private:
    std::vector<Span> spans_;
    std::vector<size_t> byStart_;
    // The latest end among the items up to each place in start order: the
    // items before the first place reaching past a query's start all end
    // before it.
    std::vector<int64_t> reach_;
    mutable std::atomic<size_t> looked_{0};
};

} // namespace korvel::SegmentWindows
