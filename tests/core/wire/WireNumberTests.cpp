/*
 * Pins the wire number rules. Decibels keep two decimals, with halves away from zero. Fractions
 * are clamped to [0,1] and keep five decimals. Peaks keep four decimals of the float widened to
 * double. Rect sides are each rounded as fractions. Plain JSON text escapes slashes.
 */
#include "Core/Wire/WaveformWire.hpp"
#include "Core/Wire/WireNumber.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace korvel;

// The cases at -0.125 and -14.125 show rounding away from zero for negatives; NaN and negative
// infinity pass through unrounded.
TEST(WireNumber, DecibelsRoundHalvesAwayFromZero) {
    const std::pair<double, double> cases[] = {
        {0.125, 0.13}, {-0.125, -0.13}, {-43.456, -43.46}, {-120, -120}, {-14.125, -14.13}, {-47.124, -47.12},
    };
    for (auto [in, out] : cases) EXPECT_DOUBLE_EQ(WireNumber::db(in), out) << in;
    EXPECT_TRUE(std::isnan(WireNumber::db(std::nan(""))));
    EXPECT_EQ(WireNumber::db(-INFINITY), -INFINITY);
}

// Clamping comes before rounding, so infinities map to 0 or 1, and 0.000005 rounds up to 0.00001.
TEST(WireNumber, FractionsClampThenRound) {
    const std::pair<double, double> cases[] = {
        {-0.2, 0}, {1.5, 1}, {0.123455, 0.12346}, {0.999995, 1}, {0.000004, 0}, {0.000005, 0.00001},
        {-0.0, 0}, {INFINITY, 1}, {-INFINITY, 0}, {2.0 / 3, 0.66667}, {1.0000049, 1},
    };
    for (auto [in, out] : cases) EXPECT_DOUBLE_EQ(WireNumber::fraction(in), out) << in;
    // Negative zero comes back as positive zero, so no "-0" is ever written.
    EXPECT_FALSE(std::signbit(WireNumber::fraction(-0.0)));
    EXPECT_TRUE(std::isnan(WireNumber::fraction(std::nan(""))));
}

TEST(WireNumber, PeaksKeepFourDecimalsOfTheWidenedFloat) {
    EXPECT_DOUBLE_EQ(wirePeak(0.5f), 0.5);
    EXPECT_DOUBLE_EQ(wirePeak(0.03125f), 0.0313);
    // The float nearest 0.99995 lies below it.
    EXPECT_DOUBLE_EQ(wirePeak(0.99995f), 0.9999);
    EXPECT_DOUBLE_EQ(wirePeak(0.99996f), 1);
    EXPECT_DOUBLE_EQ(wirePeak(0.123456f), 0.1235);
}

TEST(WireShapes, RectRoundsEachSideWithoutRefitting) {
    const RectRecord past = RectRecord::of(0.9, 0.2, 0.3, 0.333333);
    EXPECT_DOUBLE_EQ(past.x, 0.9);
    EXPECT_DOUBLE_EQ(past.w, 0.3);
    EXPECT_DOUBLE_EQ(past.h, 0.33333);
    EXPECT_DOUBLE_EQ(RectRecord::of(-0.1, 0, 0.3, 0).x, 0);
}

TEST(PlainJSON, EscapesSlashesOnly) {
    JSONValue::Object o{{"path", "/a/b"}, {"n", 1}};
    // Only '/' is escaped, as \/, and parsing the text gives back an equal value.
    EXPECT_EQ(PlainJSON::text(JSONValue(o)), R"({"n":1,"path":"\/a\/b"})");
    EXPECT_EQ(JSONValue::parsing(PlainJSON::text(JSONValue(o))), JSONValue(o));
}
