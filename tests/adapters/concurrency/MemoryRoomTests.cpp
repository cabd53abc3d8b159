/*
 * Tests how the memory room left to the engine is read. MemAvailable in /proc/meminfo, given in
 * kB, becomes bytes. The limit is the tightest among the machine and every group's limit. The room
 * is the machine's available, cut down to each group's limit less what the group uses beyond its
 * inactive file pages. availableIn, limitOf and availableOf work on text the tests supply, so
 * every kind of group is tried from strings; the last test reads the running machine through limit
 * and available.
 */
#include "Adapters/Concurrency/MemoryRoom.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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
    // The name goes with each failure, so a broken case is known by its name; the first case gives
    // 19298056 × 1024 bytes.
    for (const Case& c : cases) EXPECT_EQ(MemoryRoom::availableIn(c.text), c.bytes) << c.name;
}

namespace {

// Sizes in bytes: 1 MiB is 2^20 and 1 GiB is 2^30.
constexpr size_t MiB = size_t{1} << 20;
constexpr size_t GiB = size_t{1} << 30;

// A machine of 24 GiB with 18 GiB to give, as /proc/meminfo says it.
MemoryRoom::Readings machine() {
    MemoryRoom::Readings r;
    r.machine = 24 * GiB;
    // 25165824 kB is 24 GiB and 18874368 kB is 18 GiB, so the room never exceeds 18 GiB unless a
    // group cuts it.
    r.meminfo = "MemTotal:       25165824 kB\nMemFree:         1048576 kB\nMemAvailable:   18874368 kB\n";
    return r;
}

std::string bytes(size_t n) { return std::to_string(n) + "\n"; }

// A memory.stat with its file pages (the unified hierarchy's keys, or the
// memory controller's own, which also counts its groups below as "total_").
std::string stat(size_t inactiveFile, bool unified = true) {
    const std::string pages = std::to_string(inactiveFile);
    if (unified)
        return "anon 104857600\nfile 734003200\nkernel 8388608\nactive_anon 0\ninactive_anon 104857600\n"
               "active_file 209715200\ninactive_file " + pages + "\nunevictable 0\n";
    // The group's own inactive_file here holds a mere 1024, unlike total_inactive_file, so a
    // reading of the wrong key gives a different room.
    return "cache 734003200\nrss 104857600\ninactive_file 1024\nactive_file 209715200\n"
           "hierarchical_memory_limit 1073741824\ntotal_cache 734003200\ntotal_inactive_file " + pages +
           "\ntotal_active_file 209715200\n";
}

} // namespace

// The limits and the room are read from the kernel's files as it writes
// them, so every kind of group is tried without living in one.
TEST(MemoryRoom, TheRoomIsReadFromTheGroupsFiles) {
    using Group = MemoryRoom::Readings::Group;
    struct Case {
        const char* name;
        std::vector<Group> groups;
        std::optional<size_t> limit, available;
    };
    // The machine's MemAvailable in bytes, the room whenever no group is tighter.
    const size_t machineAvailable = size_t{18874368} * 1024;
    const Case cases[] = {
        {"no group", {}, 24 * GiB, machineAvailable},
        {"a limit tighter than the machine has to give", {{true, bytes(GiB), bytes(800 * MiB), stat(0)}}, GiB,
         224 * MiB},
        {"its inactive file pages count as room", {{true, bytes(GiB), bytes(800 * MiB), stat(300 * MiB)}}, GiB,
         524 * MiB},
        {"file pages beyond what it uses", {{true, bytes(GiB), bytes(100 * MiB), stat(300 * MiB)}}, GiB, GiB},
        {"over its limit for a moment", {{true, bytes(GiB), bytes(GiB + MiB), stat(0)}}, GiB, size_t{0}},
        {"no limit (\"max\")", {{true, "max\n", bytes(800 * MiB), stat(0)}}, 24 * GiB, machineAvailable},
        {"a limit looser than the machine has to give", {{true, bytes(20 * GiB), bytes(GiB), stat(0)}}, 20 * GiB,
         machineAvailable},
        {"the group above is tighter",
         {{true, "max\n", bytes(200 * MiB), stat(0)}, {true, bytes(512 * MiB), bytes(400 * MiB), stat(100 * MiB)}},
         512 * MiB, 212 * MiB},
        {"the memory controller's unlimited group", {{false, "9223372036854771712\n", bytes(800 * MiB), stat(0, false)}},
         24 * GiB, machineAvailable},
        {"the memory controller's limit, its pages counted with the groups below",
         {{false, bytes(GiB), bytes(800 * MiB), stat(300 * MiB, false)}}, GiB, 524 * MiB},
        {"files that could not be read", {{true, "", "", ""}}, 24 * GiB, machineAvailable},
        {"no memory.stat", {{true, bytes(GiB), bytes(800 * MiB), ""}}, GiB, 224 * MiB},
    };
    for (const Case& c : cases) {
        // Each case keeps the same machine and only swaps the groups, so any difference comes from
        // the group files alone.
        MemoryRoom::Readings r = machine();
        r.groups = c.groups;
        EXPECT_EQ(MemoryRoom::limitOf(r), c.limit) << c.name;
        // Worked numbers: limit 1 GiB, use 800 MiB, no inactive pages gives 224 MiB; 300 MiB
        // inactive gives 524 MiB; use 100 MiB with 300 MiB inactive counts no use, so the whole 1
        // GiB; use 1 GiB + 1 MiB gives 0, not a wrap; two groups give 512 − (400 − 100) = 212 MiB.
        EXPECT_EQ(MemoryRoom::availableOf(r), c.available) << c.name;
    }
    // Nothing to read at all.
    EXPECT_EQ(MemoryRoom::limitOf({}), std::nullopt);
    // Empty readings have neither a machine size nor meminfo, so both answers are empty rather
    // than zero.
    EXPECT_EQ(MemoryRoom::availableOf({}), std::nullopt);
}

// The machine's own, read as the engine runs: some, and never more than the limit.
TEST(MemoryRoom, TheRoomLeftIsWithinTheLimit) {
    const auto limit = MemoryRoom::limit();
    const auto available = MemoryRoom::available();
    ASSERT_TRUE(limit);
    ASSERT_TRUE(available);
    EXPECT_GT(*available, 0u);
    // On the machine the tests run on both must be known, and the room must fit within the limit.
    EXPECT_LE(*available, *limit);
}
