/*
 * Finds which spans overlap a half-open time range without visiting every span. The constructor
 * orders span positions by start and keeps a running latest end in that order. touching
 * binary-searches that running end to skip spans that all end at or before the query start, then
 * walks forward until a start reaches the query end.
 */
#include "Core/Windows/TimeIndex.hpp"

#include <algorithm>
#include <numeric>

namespace korvel::SegmentWindows {

TimeIndex::TimeIndex(std::vector<Span> spans) : spans_(std::move(spans)), byStart_(spans_.size()) {
    std::iota(byStart_.begin(), byStart_.end(), size_t{0});
    // Stable, so spans with equal starts keep their input order.
    std::stable_sort(byStart_.begin(), byStart_.end(),
                     [&](size_t a, size_t b) { return spans_[a].startUs < spans_[b].startUs; });
    reach_.reserve(byStart_.size());
    for (size_t i : byStart_) reach_.push_back(reach_.empty() ? spans_[i].endUs : std::max(reach_.back(), spans_[i].endUs));
}

std::vector<size_t> TimeIndex::touching(int64_t fromUs, int64_t toUs) const {
    std::vector<size_t> found;
    // The first place whose reach exceeds fromUs: every earlier span ends at or before fromUs. For
    // spans [0,10), [5,8), [12,20), reach is 10, 10, 20, so fromUs 10 starts the walk at place 2.
    auto at = static_cast<size_t>(std::upper_bound(reach_.begin(), reach_.end(), fromUs) - reach_.begin());
    size_t looked = 0;
    for (; at < byStart_.size(); ++at) {
        const Span& s = spans_[byStart_[at]];
        // Starts ascend along byStart_, so the first start at or past toUs ends the walk.
        if (!(s.startUs < toUs)) break;
        ++looked;
        // Reach is a running maximum, so a span past the search point can still end before fromUs
        // and is passed over here.
        if (fromUs < s.endUs) found.push_back(byStart_[at]);
    }
    looked_.fetch_add(looked, std::memory_order_relaxed);
    // The walk yields start order; callers get ascending input positions.
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace korvel::SegmentWindows
