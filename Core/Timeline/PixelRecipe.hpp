#pragma once

#include "Core/Timeline/FrameRange.hpp"

#include <cstdint>
#include <vector>

namespace korvel {

// How a frame's pixels flow from its sources to its picture, settled for
// every frame of a run when its composition is built, so the frame loop
// only carries it out.
enum class PixelRoad {
    // One clip's decoded picture as it is at the canvas's size, turned
    // upright by `orientation`: its planes pass through.
    planes,
    // One clip alone, brought smaller: read in its own coding and turned
    // upright, where that coding is cheaper to shrink than to read whole.
    shrunk,
    // Drawn in the working space: a placed clip band by band from its
    // converted rows, or layer by layer.
    drawn,
};

// What decides a frame's road, gathered by the drawer from the plan and the
// sources' facts.
struct FrameFacts {
    // One video clip framed with nothing else drawn, graded or written over
    // it (neither a transition, a replaced background nor an overlay), and
    // the scalar references not in use.
    bool clipAlone = false;
    int32_t track = 0;
    int orientation = 1;
    // The clip's window on the canvas at this frame.
    bool fitsAsIs = false;  // its upright picture at the canvas's size, 1:1
    bool shrinks = false;   // its upright picture brought smaller, nothing shown past it
};

struct PixelRun {
    FrameRange frames;
    PixelRoad road = PixelRoad::drawn;
    int32_t track = 0;   // planes, shrunk: the clip's track
    int orientation = 1; // planes, shrunk: the clip's orientation code

    bool operator==(const PixelRun&) const = default;
};

// A run's roads, frame range by frame range.
class PixelRecipe {
public:
    // The road of a frame with these facts.
    static PixelRun road(const FrameFacts& facts);
    // Appends the frame's road, joining it to the run before when it is the same.
    void add(int64_t frame, const FrameFacts& facts);

    // The run of roads that holds the frame; a drawn one outside them all.
    PixelRun at(int64_t frame) const;
    // Whether every frame of `frames` passes one track's planes through as
    // they are stored (orientation 1).
    bool passesStoredPlanes(FrameRange frames) const;
    const std::vector<PixelRun>& runs() const { return runs_; }

private:
    std::vector<PixelRun> runs_; // ascending, never overlapping
};

} // namespace korvel
