#include "Adapters/Concurrency/EngineLifetimes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

using namespace korvel;

// What engines keep between requests goes when the last of them ends, not
// before, and again each time the engines that came after end.
TEST(EngineLifetimes, TheLastEngineEndingLetsGoEachTime) {
    static int released = 0;
    EngineLifetimes::onLastEnded([] { ++released; });
    const int before = EngineLifetimes::held();
    ASSERT_EQ(before, 0) << "an engine of another test is still held";
    {
        std::optional<EngineLifetimes::Hold> first(std::in_place), second(std::in_place);
        EXPECT_EQ(EngineLifetimes::held(), 2);
        first.reset();
        EXPECT_EQ(released, 0);
        second.reset();
        EXPECT_EQ(released, 1);
    }
    { EngineLifetimes::Hold again; }
    EXPECT_EQ(released, 2);
    EXPECT_EQ(EngineLifetimes::held(), 0);
}
