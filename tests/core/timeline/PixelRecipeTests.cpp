#include "Core/Timeline/PixelRecipe.hpp"

#include <gtest/gtest.h>

using namespace korvel;

namespace {
FrameFacts alone(int32_t track, int orientation, bool fits, bool shrinks) {
    return FrameFacts{true, track, orientation, fits, shrinks};
}
} // namespace

// Each frame's facts give one road; a clip that is not alone is drawn
// whatever its window.
TEST(PixelRecipe, FactsGiveTheirRoad) {
    struct Case {
        const char* what;
        FrameFacts facts;
        PixelRoad road;
    };
    const Case cases[] = {
        {"drawn over", FrameFacts{false, 1, 1, true, false}, PixelRoad::drawn},
        {"as it is", alone(1, 1, true, false), PixelRoad::planes},
        {"turned, as it is", alone(1, 6, true, false), PixelRoad::planes},
        {"shrunk", alone(1, 8, false, true), PixelRoad::shrunk},
        {"zoomed in", alone(1, 1, false, false), PixelRoad::drawn},
    };
    for (const Case& c : cases) EXPECT_EQ(PixelRecipe::road(c.facts).road, c.road) << c.what;
}

// Frames of one road and clip make one run; the frames past the runs are
// drawn; only runs of one track's stored planes pass as planes throughout.
TEST(PixelRecipe, FramesOfOneRoadMakeOneRun) {
    PixelRecipe recipe;
    for (int64_t f = 10; f < 14; ++f) recipe.add(f, alone(1, 1, true, false));
    for (int64_t f = 14; f < 16; ++f) recipe.add(f, alone(2, 1, true, false));
    recipe.add(16, FrameFacts{});
    recipe.add(17, alone(2, 6, true, false));
    ASSERT_EQ(recipe.runs().size(), 4u);
    EXPECT_EQ(recipe.runs()[0], (PixelRun{{10, 14}, PixelRoad::planes, 1, 1}));
    EXPECT_EQ(recipe.at(15), (PixelRun{{14, 16}, PixelRoad::planes, 2, 1}));
    EXPECT_EQ(recipe.at(16).road, PixelRoad::drawn);
    EXPECT_EQ(recipe.at(99).road, PixelRoad::drawn);
    EXPECT_EQ(recipe.at(9).road, PixelRoad::drawn);
    EXPECT_TRUE(recipe.passesStoredPlanes({10, 14}));
    EXPECT_TRUE(recipe.passesStoredPlanes({12, 14}));
    EXPECT_FALSE(recipe.passesStoredPlanes({12, 15})) << "two tracks";
    EXPECT_FALSE(recipe.passesStoredPlanes({14, 17})) << "a drawn frame";
    EXPECT_FALSE(recipe.passesStoredPlanes({17, 18})) << "turned planes";
    EXPECT_FALSE(recipe.passesStoredPlanes({12, 12}));
}
