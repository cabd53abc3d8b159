/*
 * Settles how each frame's pixels travel from its sources to its picture and keeps the choices as
 * runs of equal roads. road turns a frame's facts into a PixelRun, and to narrows that run to what
 * an output accepts. add appends frames and joins each one to the run before when every field but
 * the range matches. at and passesStoredPlanes look runs up by frame, and their binary search
 * relies on add getting ascending frames.
 */
#include "Core/Timeline/PixelRecipe.hpp"

#include <algorithm>

namespace korvel {

std::string_view nameOf(PixelRoad road) {
    switch (road) {
    case PixelRoad::planes: return "planes";
    case PixelRoad::shrunk: return "shrunk";
    case PixelRoad::banded: return "banded";
    case PixelRoad::layered: return "layered";
    }
    return "layered";
}

std::string_view nameOf(ClipPlacing placing) {
    switch (placing) {
    case ClipPlacing::signalAsIs: return "signalAsIs";
    case ClipPlacing::shrunkInItsCoding: return "shrunkInItsCoding";
    case ClipPlacing::rowsShrunk: return "rowsShrunk";
    case ClipPlacing::turnedRows: return "turnedRows";
    case ClipPlacing::fitted: return "fitted";
    }
    return "fitted";
}

std::string PixelRun::name() const {
    if (road == PixelRoad::layered) return std::string(nameOf(road));
    return std::string(nameOf(road)) + "/" + std::string(nameOf(placing));
}

namespace {
// Codes 2 to 8 need turning; 1 is upright, and any other code counts as neither.
bool turned(int orientation) { return orientation >= 2 && orientation <= 8; }

// How a banded frame reads and places its clip: its signal as it is where
// the chain takes it at the canvas's size; else its rows, shrunk in their
// own coding where that is cheaper, each band reading its own where they
// are upright, turned band by band where they are not; else its picture
// converted whole.
ClipPlacing placingOf(const FrameFacts& f) {
    if (!f.video || !f.reading.rows) return ClipPlacing::fitted;
    const bool upright = f.orientation == 1;
    if (upright && f.reading.signal709 && f.chainTakesSignal && f.fitsAsIs) return ClipPlacing::signalAsIs;
    if ((upright || turned(f.orientation)) && f.reading.shrinksInItsCoding && f.shrinks) {
        return ClipPlacing::shrunkInItsCoding;
    }
    if (upright) return f.shrinks ? ClipPlacing::rowsShrunk : ClipPlacing::fitted;
    if (turned(f.orientation)) return ClipPlacing::turnedRows;
    return ClipPlacing::fitted;
}
} // namespace

PixelRun PixelRecipe::road(const FrameFacts& f) {
    PixelRun run;
    // Without one clip the default stands: layered, track 0, orientation 1.
    if (!f.oneClip) return run;
    run.road = PixelRoad::banded;
    run.placing = placingOf(f);
    run.track = f.track;
    run.orientation = f.orientation;
    // Only a video standing alone leaves banding. planes comes first when its picture fits 1:1 and
    // its source reads straight in the target curve.
    if (!f.alone || !f.video) return run;
    if (f.fitsAsIs && f.reading.signal(f.target)) {
        run.road = PixelRoad::planes;
        run.curve = f.target;
    } else if (run.placing == ClipPlacing::shrunkInItsCoding) {
        run.road = PixelRoad::shrunk;
    }
    return run;
}

PixelRun PixelRecipe::to(const PixelRun& run, const PixelOutput& output) {
    PixelRun out = run;
    const bool passes = run.road == PixelRoad::planes && output.planes == run.curve;
    // planes falls back to banded unless the output takes planes in the same curve, and shrunk
    // does so unless the output takes shrunk. placing is kept for the banded draw.
    if ((run.road == PixelRoad::planes && !passes) || (run.road == PixelRoad::shrunk && !output.shrunk)) {
        out.road = PixelRoad::banded;
    }
    return out;
}

void PixelRecipe::add(int64_t frame, const FrameFacts& facts) {
    PixelRun run = road(facts);
    run.frames = {frame, frame + 1};
    if (!runs_.empty()) {
        PixelRun& last = runs_.back();
        PixelRun joined = run;
        joined.frames = last.frames;
        // Copying the range over lets == compare every other field. A gap in frame numbers starts
        // a new run.
        if (last.frames.upperBound == frame && last == joined) {
            last.frames.upperBound = frame + 1;
            return;
        }
    }
    runs_.push_back(run);
}

PixelRun PixelRecipe::at(int64_t frame) const {
    // upper_bound finds the first run that ends after the frame; contains then rejects a frame
    // lying in a gap before it.
    auto it = std::upper_bound(runs_.begin(), runs_.end(), frame,
                               [](int64_t f, const PixelRun& r) { return f < r.frames.upperBound; });
    if (it != runs_.end() && it->frames.contains(frame)) return *it;
    return PixelRun{{frame, frame + 1}};
}

bool PixelRecipe::passesStoredPlanes(FrameRange frames) const {
    if (frames.isEmpty()) return false;
    const PixelRun first = at(frames.lowerBound);
    if (first.road != PixelRoad::planes || first.orientation != 1) return false;
    // Walks run by run from the end of the first, and each run must be upright planes on the first
    // run's track.
    for (int64_t frame = first.frames.upperBound; frame < frames.upperBound;) {
        const PixelRun next = at(frame);
        if (next.road != PixelRoad::planes || next.orientation != 1 || next.track != first.track) return false;
        frame = next.frames.upperBound;
    }
    return true;
}

} // namespace korvel
