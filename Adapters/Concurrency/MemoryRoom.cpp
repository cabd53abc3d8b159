#include "Adapters/Concurrency/MemoryRoom.hpp"

#include "Adapters/Concurrency/ControlGroups.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace korvel::MemoryRoom {

namespace {

std::optional<size_t> number(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    size_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

std::optional<size_t> numberIn(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    return number(text); // "max" reads as no limit
}

struct Group {
    std::optional<size_t> limit, room;
};

// The tightest limit of the memory cgroups the process is in, and the room
// left under it: the unified hierarchy's memory.max and memory.current, or
// the memory controller's limit_in_bytes and usage_in_bytes.
Group group() {
    Group g;
    for (const auto& [folder, unified] : ControlGroups::folders("memory")) {
        const char* max = unified ? "memory.max" : "memory.limit_in_bytes";
        const char* used = unified ? "memory.current" : "memory.usage_in_bytes";
        if (auto most = numberIn(folder / max)) {
            // An unlimited group of the memory controller names a limit near 2^63.
            if (*most < (size_t{1} << 60) && (!g.limit || *most < *g.limit)) {
                g.limit = most;
                const size_t room = *most - std::min(*most, numberIn(folder / used).value_or(0));
                g.room = g.room ? std::min(*g.room, room) : room;
            }
        }
    }
    return g;
}

std::optional<size_t> smaller(std::optional<size_t> a, std::optional<size_t> b) {
    if (a && b) return std::min(*a, *b);
    return a ? a : b;
}

} // namespace

std::optional<size_t> availableIn(std::string_view meminfo) {
    constexpr std::string_view key = "MemAvailable:";
    for (size_t at = 0; at < meminfo.size();) {
        size_t end = meminfo.find('\n', at);
        if (end == std::string_view::npos) end = meminfo.size();
        std::string_view line = meminfo.substr(at, end - at);
        if (line.substr(0, key.size()) == key) {
            line.remove_prefix(key.size());
            auto kib = number(line);
            if (!kib || line.find("kB") == std::string_view::npos) return std::nullopt;
            return *kib * 1024;
        }
        at = end + 1;
    }
    return std::nullopt;
}

std::optional<size_t> limit() {
    std::optional<size_t> machine;
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) machine = static_cast<size_t>(pages) * static_cast<size_t>(page);
    return smaller(machine, group().limit);
}

std::optional<size_t> available() {
    std::ifstream in("/proc/meminfo");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return smaller(availableIn(text), group().room);
}

} // namespace korvel::MemoryRoom
