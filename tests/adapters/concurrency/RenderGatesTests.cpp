#include "Adapters/Concurrency/RenderGates.hpp"
#include "Adapters/Concurrency/Cores.hpp"
#include "Core/CodecThreads.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <sched.h>

using namespace korvel;

// Cores held to fewer than the machine's (a limited address space) give every
// codec an explicit count within them, never the library's choice of all.
TEST(RenderGates, HeldCoresBoundEveryCodec) {
    const int all = Cores::count();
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

// The engine's budgets count the cores this process may run on, as
// libavcodec and oneTBB do: under a desktop slice or `taskset` that allows
// fewer than the machine has, the machine's count would hand every codec
// and pool threads no core serves. The suite runs this file again on two
// cores (`adapters_on_two_cores`).
TEST(Cores, CountIsTheCoresThisProcessMayRunOn) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(Cores::count(), CPU_COUNT(&set));
    EXPECT_EQ(RenderGates::cores(), Cores::count());
    if (const char* expected = std::getenv("KORVEL_EXPECTED_CORES")) {
        EXPECT_EQ(Cores::count(), std::atoi(expected));
    }
}
