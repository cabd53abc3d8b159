/*
 * Declares the request and reply of render.live as plain value structs. Each one decodes from a
 * JSONReader and encodes to a JSONWriter, and its defaulted equality compares every field. The
 * optional members let a request leave those keys out while plan stays required.
 */
#pragma once

// Params and result of render.live.

#include "Core/Protocol/Contract.hpp"
#include "Core/Plan/EngineSource.hpp"
#include "Core/Plan/RenderPlan.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace korvel {

// A maxLongEdge that is given must be at least 1.
struct LiveParams {
    RenderPlan plan;
    // Unlike SegmentListParams, where sources is required, a live request may omit the source map
    // entirely.
    std::optional<std::map<std::string, EngineSource>> sources;
    std::optional<std::map<std::string, MatteRef>> mattes;
    std::optional<std::string> audioPath;
    // Held as an optional int64_t, so an absent limit stays distinct from any value that is given.
    std::optional<int64_t> maxLongEdge;
    std::optional<bool> sound;

    bool operator==(const LiveParams&) const = default;
    static LiveParams decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

// Every number starts at zero, so a default LiveResult reports no size, length or frames until it
// is filled.
struct LiveResult {
    std::string id;
    int64_t durationUs = 0;
    int64_t frameCount = 0;
    int64_t width = 0;
    int64_t height = 0;
    std::string structure;

    bool operator==(const LiveResult&) const = default;
    static LiveResult decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

} // namespace korvel
