#include "Core/Timeline/PixelRecipe.hpp"

#include <gtest/gtest.h>

using namespace korvel;

namespace {
using Curve = PlaneKernels::TargetCurve;

// An everyday standard-range source, and an HLG one.
SourceReading sdr() { return SourceReading{true, false, true, false, 320, 240}; }
SourceReading hlg() { return SourceReading{true, true, false, true, 320, 240}; }

// A video clip alone on the canvas.
FrameFacts alone(int32_t track, int orientation, bool fits, bool shrinks, SourceReading reading = sdr()) {
    FrameFacts f;
    f.oneClip = f.alone = f.video = true;
    f.track = track;
    f.orientation = orientation;
    f.reading = reading;
    f.fitsAsIs = fits;
    f.shrinks = shrinks;
    return f;
}

template <class F> FrameFacts with(FrameFacts f, F&& change) {
    change(f);
    return f;
}
} // namespace

// Each frame's facts give one road: planes only for a clip alone whose
// signal reads straight in the output's curve at the canvas's size; shrunk
// only where its coding is cheaper to shrink; a clip under logos, text or
// grading banded; anything else layered.
TEST(PixelRecipe, FactsGiveTheirRoad) {
    struct Case {
        const char* what;
        FrameFacts facts;
        const char* road;
    };
    const Case cases[] = {
        {"not one clip", FrameFacts{}, "layered"},
        {"as it is", alone(1, 1, true, false), "planes/fitted"},
        {"turned, as it is", alone(1, 6, true, false), "planes/turnedRows"},
        {"HLG as it is, for a BT.709 output", alone(1, 1, true, false, hlg()), "banded/fitted"},
        {"HLG as it is, kept HLG", with(alone(1, 1, true, false, hlg()), [](FrameFacts& f) { f.target = Curve::hlg; }),
         "planes/fitted"},
        {"standard range brought smaller", alone(1, 1, false, true), "banded/rowsShrunk"},
        {"standard range turned, brought smaller", alone(1, 8, false, true), "banded/turnedRows"},
        {"HLG brought smaller", alone(1, 1, false, true, hlg()), "shrunk/shrunkInItsCoding"},
        {"HLG turned, brought smaller", alone(1, 8, false, true, hlg()), "shrunk/shrunkInItsCoding"},
        {"zoomed in", alone(1, 1, false, false), "banded/fitted"},
        {"no rows to read", alone(1, 1, true, false, SourceReading{false, false, false, false, 320, 240}), "banded/fitted"},
        {"graded, signal into the chain",
         with(alone(1, 1, true, false), [](FrameFacts& f) { f.alone = false, f.chainTakesSignal = true; }),
         "banded/signalAsIs"},
        {"graded, turned", with(alone(1, 6, true, false), [](FrameFacts& f) { f.alone = false, f.chainTakesSignal = true; }),
         "banded/turnedRows"},
        {"HLG brought smaller under a logo", with(alone(1, 1, false, true, hlg()), [](FrameFacts& f) { f.alone = false; }),
         "banded/shrunkInItsCoding"},
        {"a photo", with(FrameFacts{}, [](FrameFacts& f) { f.oneClip = true, f.fitsAsIs = true; }), "banded/fitted"},
    };
    for (const Case& c : cases) EXPECT_EQ(PixelRecipe::road(c.facts).name(), c.road) << c.what;
}

// An output takes planes only in the curve the run passes them in, and the
// shrunk road only where it takes it; else the frame is drawn as placed.
TEST(PixelRecipe, EachOutputTakesWhatItCan) {
    const PixelRun planes = PixelRecipe::road(alone(1, 1, true, false));
    const PixelRun shrunk = PixelRecipe::road(alone(1, 1, false, true, hlg()));
    const PixelOutput picture{Curve::bt709, true}, hdrEncoder{Curve::hlg, false}, workingSpace{};
    EXPECT_EQ(PixelRecipe::to(planes, picture).road, PixelRoad::planes);
    EXPECT_EQ(PixelRecipe::to(planes, hdrEncoder).name(), "banded/fitted");
    EXPECT_EQ(PixelRecipe::to(planes, workingSpace).name(), "banded/fitted");
    EXPECT_EQ(PixelRecipe::to(shrunk, picture).road, PixelRoad::shrunk);
    EXPECT_EQ(PixelRecipe::to(shrunk, hdrEncoder).name(), "banded/shrunkInItsCoding");
}

// Frames of one road and clip make one run; a frame whose window changes
// its road starts another; the frames past the runs are layered; only runs
// of one track's stored planes pass as planes throughout.
TEST(PixelRecipe, FramesOfOneRoadMakeOneRun) {
    PixelRecipe recipe;
    for (int64_t f = 10; f < 14; ++f) recipe.add(f, alone(1, 1, true, false));
    for (int64_t f = 14; f < 16; ++f) recipe.add(f, alone(2, 1, true, false));
    recipe.add(16, FrameFacts{});
    recipe.add(17, alone(2, 6, true, false));
    // A push-in: shrunk, then zoomed past the source's size.
    recipe.add(18, alone(2, 1, false, true));
    recipe.add(19, alone(2, 1, false, true));
    recipe.add(20, alone(2, 1, false, false));
    ASSERT_EQ(recipe.runs().size(), 6u);
    EXPECT_EQ(recipe.runs()[0], (PixelRun{{10, 14}, PixelRoad::planes, ClipPlacing::fitted, 1, 1}));
    EXPECT_EQ(recipe.at(15), (PixelRun{{14, 16}, PixelRoad::planes, ClipPlacing::fitted, 2, 1}));
    EXPECT_EQ(recipe.at(16).road, PixelRoad::layered);
    EXPECT_EQ(recipe.at(19), (PixelRun{{18, 20}, PixelRoad::banded, ClipPlacing::rowsShrunk, 2, 1}));
    EXPECT_EQ(recipe.at(20).name(), "banded/fitted");
    EXPECT_EQ(recipe.at(99).road, PixelRoad::layered);
    EXPECT_EQ(recipe.at(9).road, PixelRoad::layered);
    EXPECT_TRUE(recipe.passesStoredPlanes({10, 14}));
    EXPECT_TRUE(recipe.passesStoredPlanes({12, 14}));
    EXPECT_FALSE(recipe.passesStoredPlanes({12, 15})) << "two tracks";
    EXPECT_FALSE(recipe.passesStoredPlanes({14, 17})) << "a layered frame";
    EXPECT_FALSE(recipe.passesStoredPlanes({17, 18})) << "turned planes";
    EXPECT_FALSE(recipe.passesStoredPlanes({12, 12}));
}
