#pragma once

// One engine for the real-media tests: asked one request at a time, with
// time for a long file on a loaded machine, and ended at its end of input.

#include "blackbox/EngineProcess.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace korvel::testing {

class AskedEngine {
public:
    explicit AskedEngine(const std::filesystem::path& folder) : process_({"--cache-dir", (folder / "cache").string()}) {}
    ~AskedEngine() {
        process_.closeInput();
        process_.wait();
    }
    // The whole answer: result or error.
    JSONValue ask(const std::string& method, const std::string& params) {
        const int64_t id = ++next_;
        process_.sendLine(EngineProcess::request(id, method, params));
        auto answer = process_.responseFor(id, nullptr, std::chrono::seconds(300));
        return answer ? *answer : JSONValue();
    }
    JSONValue result(const std::string& method, const std::string& params) {
        const JSONValue answer = ask(method, params);
        const JSONValue* value = answer.member("result");
        EXPECT_TRUE(value) << method << ": " << answer.canonical();
        return value ? *value : JSONValue();
    }

private:
    EngineProcess process_;
    int64_t next_ = 0;
};

// An integer member, or -1 when it is missing or not an integer.
inline int64_t integer(const JSONValue& object, const char* key) {
    const JSONValue* value = object.member(key);
    return value && value->intValue() ? *value->intValue() : -1;
}

} // namespace korvel::testing
