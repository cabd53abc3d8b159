/*
 * Checks korvel::Microseconds conversions: plain ones round to nearest with halves away from zero,
 * the whole ones truncate toward zero, floorTicks floors, and results beyond 64 bits throw
 * TimeOverflow; it also checks Digest's SHA-256 and hex output.
 */
#include "Core/Digest.hpp"
#include "Core/Time.hpp"

#include <gtest/gtest.h>

using namespace korvel;
namespace Us = korvel::Microseconds;

TEST(Microseconds, RoundingRules) {
    EXPECT_EQ(Us::frames(250000, 2), 1);
    EXPECT_EQ(Us::frames(-250000, 2), -1);
    EXPECT_EQ(Us::ticks(5, 100000), 1);
    EXPECT_EQ(Us::ofFrames(1, 24), 41667);
    // One frame at 24 per second is 41 666.67 µs: rounded it is 41 667, whole it is 41 666.
    EXPECT_EQ(Us::wholeOfFrames(1, 24), 41666);
    EXPECT_EQ(Us::frames(41666, 24), 1);
    EXPECT_EQ(Us::wholeFrames(41666, 24), 0);
    // -1 µs is -0.09 ticks, which truncates to 0; floorTicks would give -1.
    EXPECT_EQ(Us::wholeTicks(-1, 90000), 0);
    EXPECT_EQ(Us::wholeOfSeconds(1.9999999), 1999999);
    EXPECT_EQ(Us::of(1.9999999), 2000000);
    EXPECT_EQ(Us::ofTicks(3003, 90000), 33367);
}

TEST(Microseconds, ExactProductsDoNotOverflow) {
    // 2^62 µs × 90000 overflows 64 bits on the way but not in the result.
    EXPECT_EQ(Us::mulDiv(INT64_MAX / 4, 90000, 90000), INT64_MAX / 4);
    EXPECT_EQ(Us::wholeTicks(INT64_MAX, 90000), INT64_MAX / 1000000 * 90000 + (INT64_MAX % 1000000) * 90000 / 1000000);
    // A frame at 30 per second is 33 333.3 µs, so INT64_MAX / 2 frames cannot fit.
    EXPECT_THROW(Us::wholeOfFrames(INT64_MAX / 2, 30), TimeOverflow);
    EXPECT_THROW(Us::of(1e300), TimeOverflow);
}

// The tick whose span holds an instant, on a coarse clock too (AVI at 10 fps).
TEST(Microseconds, FloorTicksKeepTheTickOnScreen) {
    // One tick at 10 per second spans 100 000 µs: -100 001 µs is -1.00001 ticks, floored to -2.
    const struct {
        int64_t us;
        int32_t timescale;
        int64_t ticks;
    } cases[] = {{10'050'000, 10, 100}, {10'099'999, 10, 100}, {10'100'000, 10, 101}, {0, 10, 0},
                 {-1, 10, -1},          {-100'000, 10, -1},    {-100'001, 10, -2},    {33'333, 30, 0},
                 {33'334, 30, 1},       {INT64_MAX, 1, INT64_MAX / 1'000'000}};
    for (const auto& c : cases) EXPECT_EQ(Us::floorTicks(c.us, c.timescale), c.ticks) << c.us << " at " << c.timescale;
    EXPECT_THROW(Us::floorTicks(INT64_MAX, 90000 * 1000), TimeOverflow);
}

TEST(Digest, Sha256OfText) {
    EXPECT_EQ(Digest::sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Digest::sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const unsigned char bytes[] = {0x00, 0x0f, 0xab};
    // Each byte gives two lowercase digits and keeps its leading zero.
    EXPECT_EQ(Digest::hex(bytes), "000fab");
}
