#include "Adapters/Concurrency/MemoryRoom.hpp"

#include "Adapters/Concurrency/ControlGroups.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace korvel::MemoryRoom {

namespace {

// An unlimited group of the memory controller names a limit near 2^63.
constexpr size_t unlimited = size_t{1} << 60;

std::optional<size_t> number(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    size_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

// The value of a "key value" line of a memory.stat.
std::optional<size_t> statOf(std::string_view stat, std::string_view key) {
    for (size_t at = 0; at < stat.size();) {
        size_t end = stat.find('\n', at);
        if (end == std::string_view::npos) end = stat.size();
        std::string_view line = stat.substr(at, end - at);
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ' ')
            return number(line.substr(key.size()));
        at = end + 1;
    }
    return std::nullopt;
}

std::string textOf(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Group {
    std::optional<size_t> limit, room;
};

// The tightest limit of the groups, and the least room left under the
// limits: the limit less what the group uses that the kernel would not
// take back.
Group group(const Readings& readings) {
    Group g;
    for (const auto& group : readings.groups) {
        auto most = number(group.max); // "max" reads as no limit
        if (!most || *most >= unlimited) continue;
        if (!g.limit || *most < *g.limit) g.limit = most;
        size_t used = number(group.current).value_or(0);
        // The memory controller's own hierarchy counts the pages of the
        // groups below under "total_"; the unified one counts them in each.
        used -= std::min(used, statOf(group.stat, group.unified ? "inactive_file" : "total_inactive_file").value_or(0));
        const size_t room = *most - std::min(*most, used);
        g.room = g.room ? std::min(*g.room, room) : room;
    }
    return g;
}

std::optional<size_t> smaller(std::optional<size_t> a, std::optional<size_t> b) {
    if (a && b) return std::min(*a, *b);
    return a ? a : b;
}

} // namespace

Readings reading() {
    Readings r;
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) r.machine = static_cast<size_t>(pages) * static_cast<size_t>(page);
    r.meminfo = textOf("/proc/meminfo");
    for (const auto& [folder, unified] : ControlGroups::folders("memory")) {
        Readings::Group g;
        g.unified = unified;
        g.max = textOf(folder / (unified ? "memory.max" : "memory.limit_in_bytes"));
        g.current = textOf(folder / (unified ? "memory.current" : "memory.usage_in_bytes"));
        g.stat = textOf(folder / "memory.stat");
        r.groups.push_back(std::move(g));
    }
    return r;
}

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

std::optional<size_t> limitOf(const Readings& readings) { return smaller(readings.machine, group(readings).limit); }

std::optional<size_t> availableOf(const Readings& readings) {
    return smaller(availableIn(readings.meminfo), group(readings).room);
}

std::optional<size_t> limit() { return limitOf(reading()); }

std::optional<size_t> available() { return availableOf(reading()); }

} // namespace korvel::MemoryRoom
