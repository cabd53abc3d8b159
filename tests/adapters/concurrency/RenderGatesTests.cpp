#include "Adapters/Concurrency/RenderGates.hpp"
#include "Core/CodecThreads.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace korvel;

// Cores held to fewer than the machine's (a limited address space) give every
// codec an explicit count within them, never the library's choice of all.
TEST(RenderGates, HeldCoresBoundEveryCodec) {
    const int all = static_cast<int>(std::thread::hardware_concurrency());
    if (all < 2) GTEST_SKIP() << "one core: nothing to hold";
    EXPECT_EQ(RenderGates::codecThreads(2), CodecThreads::libraryChoice);
    for (int held : {1, 2}) {
        RenderGates::holdToCores(held);
        EXPECT_EQ(RenderGates::cores(), std::min(held, all));
        EXPECT_EQ(RenderGates::codecThreads(2), std::min(held, all)) << held;
        EXPECT_EQ(RenderGates::decoderThreads(2, 100), std::min(held, all)) << held;
        EXPECT_EQ(RenderGates::decoderThreads(1, 1), 1) << held;
    }
    RenderGates::holdToCores(0);
    EXPECT_EQ(RenderGates::cores(), all);
    EXPECT_EQ(RenderGates::codecThreads(2), CodecThreads::libraryChoice);
}
