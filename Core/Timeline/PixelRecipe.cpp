#include "Core/Timeline/PixelRecipe.hpp"

#include <algorithm>

namespace korvel {

PixelRun PixelRecipe::road(const FrameFacts& f) {
    PixelRun run;
    if (!f.clipAlone) return run;
    if (f.fitsAsIs) {
        run.road = PixelRoad::planes;
    } else if (f.shrinks && f.orientation >= 1 && f.orientation <= 8) {
        run.road = PixelRoad::shrunk;
    } else {
        return run;
    }
    run.track = f.track;
    run.orientation = f.orientation;
    return run;
}

void PixelRecipe::add(int64_t frame, const FrameFacts& facts) {
    PixelRun run = road(facts);
    run.frames = {frame, frame + 1};
    if (!runs_.empty()) {
        PixelRun& last = runs_.back();
        if (last.frames.upperBound == frame && last.road == run.road && last.track == run.track &&
            last.orientation == run.orientation) {
            last.frames.upperBound = frame + 1;
            return;
        }
    }
    runs_.push_back(run);
}

PixelRun PixelRecipe::at(int64_t frame) const {
    auto it = std::upper_bound(runs_.begin(), runs_.end(), frame,
                               [](int64_t f, const PixelRun& r) { return f < r.frames.upperBound; });
    if (it != runs_.end() && it->frames.contains(frame)) return *it;
    return PixelRun{{frame, frame + 1}};
}

bool PixelRecipe::passesStoredPlanes(FrameRange frames) const {
    if (frames.isEmpty()) return false;
    const PixelRun first = at(frames.lowerBound);
    if (first.road != PixelRoad::planes || first.orientation != 1) return false;
    for (int64_t frame = first.frames.upperBound; frame < frames.upperBound;) {
        const PixelRun next = at(frame);
        if (next.road != PixelRoad::planes || next.orientation != 1 || next.track != first.track) return false;
        frame = next.frames.upperBound;
    }
    return true;
}

} // namespace korvel
