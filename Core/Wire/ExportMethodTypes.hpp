/*
 * Carries a render.export request and its result as JSON members, with the codec sent by name.
 * Defaulted equality compares every member.
 */
#pragma once

// Params and result of render.export.

#include "Core/Protocol/Contract.hpp"
#include "Core/Picture/Color/DynamicRange.hpp"
#include "Core/Plan/EngineSource.hpp"
#include "Core/Plan/RenderPlan.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace korvel {

enum class ExportCodec { h264, hevc };

// One name per codec, in the enum's order; this text is the wire value.
template <> struct EnumNames<ExportCodec> {
    static constexpr std::string_view typeName = "ExportCodec";
    static constexpr std::array<std::string_view, 2> names{"h264", "hevc"};
};

struct ExportParams {
    RenderPlan plan;
    // Optional maps keyed by name; an absent map differs from an empty one under equality.
    std::optional<std::map<std::string, EngineSource>> sources;
    std::optional<std::map<std::string, MatteRef>> mattes;
    ExportCodec codec = ExportCodec::h264;
    // Stays 0 unless the request sets it.
    int64_t videoBitrate = 0;
    // Optional, so absent, true and false are three distinct requests.
    std::optional<bool> qualityAsked;
    std::string outPath;
    std::optional<std::string> audioPath;
    std::optional<DynamicRange> dynamicRange;

    bool operator==(const ExportParams&) const = default;
    static ExportParams decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

struct ExportResult {
    std::string path;
    int64_t byteLength = 0;
    int64_t durationUs = 0;
    int64_t frameCount = 0;
    int64_t width = 0;
    int64_t height = 0;
    // Optional: a result may leave out whether each stream was copied.
    std::optional<bool> videoCopied;
    std::optional<bool> audioCopied;

    bool operator==(const ExportResult&) const = default;
    static ExportResult decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

} // namespace korvel
