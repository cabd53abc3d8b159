#pragma once

// How much memory the process may count on: what it keeps for later (open
// decoders, frame buffers) is sized by the limit, and given back when the
// system has little left to give.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::MemoryRoom {

// What the kernel tells of memory, as the text of its files: read from the
// machine by `reading()`, or written by a test.
struct Readings {
    std::optional<size_t> machine; // bytes of the machine's memory
    std::string meminfo;           // /proc/meminfo
    // A memory cgroup the process is in: the unified hierarchy's memory.max,
    // memory.current and memory.stat, or the memory controller's
    // limit_in_bytes, usage_in_bytes and memory.stat.
    struct Group {
        bool unified = true;
        std::string max, current, stat;
    };
    std::vector<Group> groups; // its own first, then each one above it
};
Readings reading();

// The most the process may hold: the machine's memory, or its memory
// cgroup's limit (or one above it) when that is lower. Nothing when neither
// can be read.
std::optional<size_t> limit();
std::optional<size_t> limitOf(const Readings& readings);

// What it may still take now: the system's MemAvailable, or the room left
// under its cgroup's limit when that is less. Under a limit the group's
// inactive file pages count as room, as they count for the kernel, which
// takes them back before it refuses the group anything: the page cache a
// busy disk fills is no shortage. Nothing when neither can be read.
std::optional<size_t> available();
std::optional<size_t> availableOf(const Readings& readings);

// MemAvailable in bytes, read from the text of /proc/meminfo.
std::optional<size_t> availableIn(std::string_view meminfo);

} // namespace korvel::MemoryRoom
