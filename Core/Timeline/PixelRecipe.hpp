#pragma once

#include "Core/Picture/Kernels/PlaneKernels.hpp"
#include "Core/Timeline/FrameRange.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

// How a frame's pixels flow from its sources to its picture, settled for
// every frame of a run when its composition is built, so the frame loop
// only carries it out.
enum class PixelRoad {
    // One clip's decoded picture as it is at the canvas's size, turned
    // upright by `orientation`: its signal passes in the run's curve.
    planes,
    // One clip alone, brought smaller: read in its own coding and turned
    // upright, where that coding is cheaper to shrink than to read whole.
    shrunk,
    // One placed clip drawn band by band, grading, logos and text fused
    // into one chain over each band, as `placing` reads and places it.
    banded,
    // Layer by layer: transitions, mattes, layouts, b-roll, grading that
    // needs the whole picture.
    layered,
};

// How a banded frame reads its clip and puts it on the canvas.
enum class ClipPlacing {
    signalAsIs,        // its BT.709 signal at the canvas's size, straight into the chain
    shrunkInItsCoding, // its stored rows brought smaller in their own coding, then turned upright
    rowsShrunk,        // its upright rows, each band reading those it needs
    turnedRows,        // its stored rows turned upright a band at a time, then placed
    fitted,            // its picture converted whole, then placed
};

std::string_view nameOf(PixelRoad road);
std::string_view nameOf(ClipPlacing placing);

// How a source's frames read, from their coding and curve and the output's
// dynamic range: what its first frame offered, before any is drawn.
struct SourceReading {
    bool rows = false;               // its picture row by row (the everyday layout, square pixels)
    bool shrinksInItsCoding = false; // rows better brought smaller in their own coding first (HLG)
    bool signal709 = false;          // its signal read straight, BT.709
    bool signalHlg = false;          // its signal read straight, HLG on BT.2020
    int width = 0, height = 0;       // the stored sides its pictures are read at

    bool signal(PlaneKernels::TargetCurve curve) const {
        return curve == PlaneKernels::TargetCurve::hlg ? signalHlg : curve == PlaneKernels::TargetCurve::bt709 && signal709;
    }
    bool operator==(const SourceReading&) const = default;
};

// What decides a frame's road, gathered by the drawer from the plan and the
// sources' facts.
struct FrameFacts {
    // One placed clip (a video's or a photo's) within its source's picture,
    // with at most grading that runs pixel by pixel, logos and text over it:
    // neither a transition, a replaced background, a matted overlay, a
    // layout nor b-roll; the scalar references not in use.
    bool oneClip = false;
    // And nothing graded, drawn or written over it.
    bool alone = false;
    bool video = false;
    int32_t track = 0;
    int orientation = 1;
    SourceReading reading;
    // The chain over the clip starts on straight BT.709 values.
    bool chainTakesSignal = false;
    // The clip's window on the canvas at this frame.
    bool fitsAsIs = false; // its upright picture at the canvas's size, 1:1
    bool shrinks = false;  // its upright picture brought smaller
    // The curve the output codes its pictures with.
    PlaneKernels::TargetCurve target = PlaneKernels::TargetCurve::bt709;
};

struct PixelRun {
    FrameRange frames;
    PixelRoad road = PixelRoad::layered;
    ClipPlacing placing = ClipPlacing::fitted; // banded, and planes or shrunk when drawn
    int32_t track = 0;   // planes, shrunk, banded: the clip's track
    int orientation = 1; // planes, shrunk, banded: the clip's orientation code
    PlaneKernels::TargetCurve curve = PlaneKernels::TargetCurve::bt709; // planes: the signal's

    bool operator==(const PixelRun&) const = default;
    // The road and placing, as the pins print them.
    std::string name() const;
};

// What an output takes besides pictures drawn in the working space: a
// clip's signal in a curve at its own size, a clip shrunk in its coding.
struct PixelOutput {
    std::optional<PlaneKernels::TargetCurve> planes;
    bool shrunk = false;
};

// A run's roads, frame range by frame range.
class PixelRecipe {
public:
    // The road of a frame with these facts.
    static PixelRun road(const FrameFacts& facts);
    // The road a frame of `run` takes to `output`: planes and shrunk only to
    // an output that takes them; drawn by its placing otherwise.
    static PixelRun to(const PixelRun& run, const PixelOutput& output);
    // Appends the frame's road, joining it to the run before when it is the same.
    void add(int64_t frame, const FrameFacts& facts);

    // The run of roads that holds the frame; a layered one outside them all.
    PixelRun at(int64_t frame) const;
    // Whether every frame of `frames` passes one track's planes through as
    // they are stored (orientation 1).
    bool passesStoredPlanes(FrameRange frames) const;
    const std::vector<PixelRun>& runs() const { return runs_; }

private:
    std::vector<PixelRun> runs_; // ascending, never overlapping
};

} // namespace korvel
