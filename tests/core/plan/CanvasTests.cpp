#include "Core/Plan/Canvas.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace korvel;

TEST(Canvas, SidesOutsideTwoTo8192AreRefusedWithTheirSentence) {
    const EngineFailure refused(-32602, "The canvas must be 2 to 8192 pixels on each side.");
    auto failureOf = [](const Canvas& canvas) {
        try {
            canvas.checkSides();
        } catch (const EngineFailure& f) {
            return f;
        }
        return EngineFailure(0, "no failure");
    };
    for (auto side : std::vector<int64_t>{0, 1, 8193, -4}) {
        EXPECT_EQ(failureOf(Canvas{VideoFormat::square, side, 100, {30, 1}}), refused) << side;
        EXPECT_EQ(failureOf(Canvas{VideoFormat::square, 100, side, {30, 1}}), refused) << side;
    }
    EXPECT_NO_THROW((Canvas{VideoFormat::square, 2, 8192, {30, 1}}.checkSides()));
    EXPECT_NO_THROW((Canvas{VideoFormat::square, 8192, 2, {30, 1}}.checkSides()));
}
