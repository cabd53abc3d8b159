#pragma once

#include "korvel-engine/Jobs.hpp"
#include "Core/Protocol/RPC.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// Method names and the jobs that serve them; each family of methods builds one.
using MethodTable = std::map<std::string, Job, std::less<>>;

// The method table of one engine instance, plus the answers that need no job.
struct Engine {
    static constexpr std::string_view version = "0.1.0";
    static constexpr int64_t renderRevision = 1;

    MethodTable methods;
    // Waits for work the engine's requests started and left to wind down;
    // true once it has ended, false when the deadline passed first.
    std::function<bool(std::chrono::steady_clock::time_point)> settled;

    const Job* job(std::string_view method) const;
    std::vector<std::string> capabilities() const;
    // The handshake, or -32601 for a method no table holds.
    RPC::Response handle(const RPC::Request& request) const;

    static std::string renderId(int64_t revision);
};

} // namespace korvel
