#pragma once

#include "korvel-engine/Jobs.hpp"
#include "Core/Protocol/RPC.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvel {

// A method's row: the job that serves it, and the priority its requests run
// at: as their params' "priority" asks, or in the background whoever asks
// (models.install, whose downloads nobody sits waiting for).
struct Method {
    enum class Runs { asAsked, inBackground };
    Job job;
    Runs runs = Runs::asAsked;

    Method() = default;
    template <class F>
        requires(std::is_constructible_v<Job, F> && !std::is_same_v<std::remove_cvref_t<F>, Method>)
    Method(F serve, Runs runs = Runs::asAsked) : job(std::move(serve)), runs(runs) {}

    JSONValue operator()(const JSONValue& params, const JobContext& context) const { return job(params, context); }
    bool runsInBackground(const JSONValue& params) const {
        return runs == Runs::inBackground || RPC::asksBackground(params);
    }
};

// Method names and their rows; each family of methods builds one.
using MethodTable = std::map<std::string, Method, std::less<>>;

// The method table of one engine instance, plus the answers that need no job.
struct Engine {
    static constexpr std::string_view version = "0.1.0";
    static constexpr int64_t renderRevision = 1;

    MethodTable methods;
    // Ends work the engine's requests started beside their jobs (a
    // background model download) and waits for it and for what they left
    // to wind down; true once it has ended, false when the deadline passed
    // first. Called as the engine stops, once its jobs are cancelled.
    std::function<bool(std::chrono::steady_clock::time_point)> settled;

    const Job* job(std::string_view method) const;
    const Method* method(std::string_view name) const;
    std::vector<std::string> capabilities() const;
    // The handshake, or -32601 for a method no table holds.
    RPC::Response handle(const RPC::Request& request) const;

    static std::string renderId(int64_t revision);
};

} // namespace korvel
