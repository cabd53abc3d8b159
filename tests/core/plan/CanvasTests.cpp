/*
 * Tests the canvas side check. checkSides with no argument refuses any width or height outside 2
 * to 8192 with one fixed sentence and code -32602. checkSides given a use also refuses odd sides,
 * but only for an export, and only after the range check passes. Each test turns a throw into a
 * comparable EngineFailure, so passing and failing cases sit in one table and compare with
 * EXPECT_EQ.
 */
#include "Core/Plan/Canvas.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace korvel;

TEST(Canvas, SidesOutsideTwoTo8192AreRefusedWithTheirSentence) {
    const EngineFailure refused(-32602, "The canvas must be 2 to 8192 pixels on each side.");
    // Returns the thrown failure, or a code-0 "no failure" value when checkSides returns, so a
    // pass and a refusal are compared the same way.
    auto failureOf = [](const Canvas& canvas) {
        try {
            canvas.checkSides();
        } catch (const EngineFailure& f) {
            return f;
        }
        return EngineFailure(0, "no failure");
    };
    // Each bad side is tried once as the width and once as the height, with the other side a valid
    // 100, so each axis is shown to be checked on its own.
    for (auto side : std::vector<int64_t>{0, 1, 8193, -4}) {
        EXPECT_EQ(failureOf(Canvas{VideoFormat::square, side, 100, {30, 1}}), refused) << side;
        EXPECT_EQ(failureOf(Canvas{VideoFormat::square, 100, side, {30, 1}}), refused) << side;
    }
    // The bounds 2 and 8192 are inclusive and pass on both axes.
    EXPECT_NO_THROW((Canvas{VideoFormat::square, 2, 8192, {30, 1}}.checkSides()));
    EXPECT_NO_THROW((Canvas{VideoFormat::square, 8192, 2, {30, 1}}.checkSides()));
}

// An export also refuses odd sides, after the range every drawing refuses;
// a drawing of any other kind takes them.
TEST(Canvas, AnExportRefusesOddSidesAfterTheRange) {
    auto failureOf = [](const Canvas& canvas, Canvas::For use) {
        try {
            canvas.checkSides(use);
        } catch (const EngineFailure& f) {
            return f;
        }
        return EngineFailure(0, "no failure");
    };
    const EngineFailure odd(-32602, "An export needs an even canvas width and height.");
    const EngineFailure range(-32602, "The canvas must be 2 to 8192 pixels on each side.");
    struct Case {
        int64_t width, height;
        EngineFailure drawing, export_;
    };
    const EngineFailure none(0, "no failure");
    // 8193x241 is both out of range and odd, and the range sentence wins even for an export.
    // 321x240 and 320x241 are odd but in range, so a drawing accepts them.
    const Case cases[] = {
        {320, 240, none, none}, {321, 240, none, odd}, {320, 241, none, odd}, {8193, 241, range, range}, {1, 240, range, range},
    };
    for (const Case& c : cases) {
        const Canvas canvas{VideoFormat::square, c.width, c.height, {30, 1}};
        EXPECT_EQ(failureOf(canvas, Canvas::For::drawing), c.drawing) << c.width << "x" << c.height;
        EXPECT_EQ(failureOf(canvas, Canvas::For::export_), c.export_) << c.width << "x" << c.height;
    }
}
