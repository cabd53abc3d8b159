#pragma once

// Plans of generated sound as a client sends them, and decoded as the method
// tables hand them to the audio side, for the tests of the plan's mix and of
// its segment streams.

#include "Core/Protocol/Contract.hpp"
#include "Core/Plan/EngineSource.hpp"
#include "Core/Wire/AudioMethodTypes.hpp"
#include "korvel-engine/JSONValue.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>

namespace korvel::testing {

inline std::filesystem::path fresh(const std::string& name) {
    std::filesystem::path f = std::filesystem::path(KORVEL_TEST_TMP) / (name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(f);
    std::filesystem::create_directories(f);
    return f;
}

// A track of a generated recipe, played from its start.
inline std::string track(const std::string& id, const std::string& role, const std::string& recipe, int64_t srcEnd,
                         int64_t outStart, int64_t outEnd, const std::string& more = R"("speed":1.0,"gain":[])") {
    return R"({"id":")" + id + R"(","role":")" + role + R"(","assetId":null,"generated":{"recipe":")" + recipe +
           R"(","seed":1},"srcStartUs":0,"srcEndUs":)" + std::to_string(srcEnd) + R"(,"outStartUs":)" +
           std::to_string(outStart) + R"(,"outEndUs":)" + std::to_string(outEnd) + "," + more + R"(,"isolation":null})";
}

inline JSONValue plan(const std::string& tracks, int64_t durationUs, const std::string& target = "null",
                      const std::string& extra = "") {
    return JSONValue::parsing(R"({"durationUs":)" + std::to_string(durationUs) + extra +
                              R"(,"audioMix":{"tracks":[)" + tracks + R"(],"targetLufs":)" + target +
                              R"(,"truePeakDb":-1}})");
}

// What the method tables hand the audio side: plan and sources already decoded.
inline SentSound decodedPlan(const JSONValue& plan) { return decoded<SentSound>(plan); }

inline std::map<std::string, EngineSource> decodedSources(const std::map<std::string, JSONValue>& sources) {
    std::map<std::string, EngineSource> out;
    for (const auto& [id, value] : sources) out.emplace(id, decoded<EngineSource>(value));
    return out;
}

} // namespace korvel::testing
