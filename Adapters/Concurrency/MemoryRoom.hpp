#pragma once

// How much memory the process may count on: what it keeps for later (open
// decoders, frame buffers) is sized by the limit, and given back when the
// system has little left to give.

#include <cstddef>
#include <optional>
#include <string_view>

namespace korvel::MemoryRoom {

// The most the process may hold: the machine's memory, or its memory
// cgroup's limit (or one above it) when that is lower. Nothing when neither
// can be read.
std::optional<size_t> limit();

// What it may still take now: the system's MemAvailable, or the room left
// under its cgroup's limit when that is less. Nothing when neither can be read.
std::optional<size_t> available();

// MemAvailable in bytes, read from the text of /proc/meminfo.
std::optional<size_t> availableIn(std::string_view meminfo);

} // namespace korvel::MemoryRoom
