#include "Adapters/Concurrency/MemoryRoom.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace korvel;

TEST(MemoryRoom, AvailableIsReadFromMeminfoInBytes) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<size_t> bytes;
    };
    const Case cases[] = {
        {"a kernel's own", "MemTotal:       24532408 kB\nMemFree:         1021560 kB\nMemAvailable:   19298056 kB\nBuffers: 1 kB\n",
         size_t{19298056} * 1024},
        {"the last line, unended", "MemTotal: 8 kB\nMemAvailable: 4 kB", size_t{4096}},
        {"no such line (kernels before 3.14)", "MemTotal: 8 kB\nMemFree: 4 kB\n", std::nullopt},
        {"a key that only starts alike", "MemAvailableSoon: 4 kB\n", std::nullopt},
        {"no number", "MemAvailable: kB\n", std::nullopt},
        {"no unit", "MemAvailable: 4\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(MemoryRoom::availableIn(c.text), c.bytes) << c.name;
}

// The machine's own, read as the engine runs: some, and never more than the limit.
TEST(MemoryRoom, TheRoomLeftIsWithinTheLimit) {
    const auto limit = MemoryRoom::limit();
    const auto available = MemoryRoom::available();
    ASSERT_TRUE(limit);
    ASSERT_TRUE(available);
    EXPECT_GT(*available, 0u);
    EXPECT_LE(*available, *limit);
}
