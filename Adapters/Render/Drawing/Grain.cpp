/*
 * Supplies film grain steps that are fixed to the source frame shown, not to the output frame.
 * tile() turns a seed's grid into levels between 0 and 1 and caches them under a mutex. Once more
 * than keep_ seeds are held, the oldest seed is dropped first. step() combines a tile with an
 * offset taken from the source time and a scale taken from the canvas's long edge.
 */
#include "Adapters/Render/Drawing/Grain.hpp"


#include <algorithm>
#include <cmath>

namespace korvel {

int64_t Grain::sourceUs(int64_t frame) const {
    // Converts the frame's source timestamp to microseconds. For example, ptsTicks 3003 at
    // timescale 30000 gives 100100. Without a source frame, or with a timescale of zero, the
    // output grid time is used instead.
    if (auto ref = timeline_.sourceFrame(frame); ref && ref->timescale > 0) {
        return static_cast<int64_t>(std::llround(static_cast<double>(ref->ptsTicks) * 1000000.0 / ref->timescale));
    }
    return timeline_.grid.us(frame);
}

std::shared_ptr<const std::vector<float>> Grain::tile(int64_t seed) const {
    {
        std::lock_guard guard(lock_);
        if (auto found = tiles_.find(seed); found != tiles_.end()) return found->second;
    }
    // The tile is built outside the lock, so two threads may both build the same seed. The second
    // simply overwrites the entry.
    auto values = GrainGrid::tile(seed);
    auto levels = std::make_shared<std::vector<float>>(values.size());
    for (size_t i = 0; i < values.size(); ++i) (*levels)[i] = static_cast<float>(GrainGrid::byteOf(values[i])) / 255.0f;
    std::lock_guard guard(lock_);
    // Only a seed new to the cache joins the order. When the count goes past keep_, the oldest
    // seed is dropped.
    if (!tiles_.count(seed)) {
        order_.push_back(seed);
        if (order_.size() > keep_) {
            tiles_.erase(order_.front());
            order_.pop_front();
        }
    }
    tiles_[seed] = levels;
    return levels;
}

size_t Grain::cachedTiles() const {
    std::lock_guard guard(lock_);
    return tiles_.size();
}

std::unique_ptr<GrainStep> Grain::step(double strength, int64_t seed, int64_t frame) const {
    GrainOffset offset = GrainGrid::offset(seed, sourceUs(frame));
    // Pixels per grain cell along the canvas's longer side.
    double k = static_cast<double>(std::max(canvas_.size.width, canvas_.size.height)) / GrainGrid::cellsOnLongEdge;
    return std::make_unique<GrainStep>(tile(seed), offset, k, std::isfinite(strength) ? strength : 0.0,
                                       canvas_.pixelHeight());
}

} // namespace korvel
