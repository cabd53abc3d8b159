/*
 * Defines the wire types of render.segments, which lists a plan's segments, and render.segment,
 * which renders one segment to a path. SegmentTrack and its EnumNames specialisation give the
 * track its wire spelling. SegmentParams keeps the raw audio mix captured at decode, so sound()
 * can build a SentSound. Every struct compares all of its fields through defaulted equality.
 */
#pragma once

// Params and results of render.segments and render.segment.

#include "Core/Protocol/Contract.hpp"
#include "Core/Plan/EngineSource.hpp"
#include "Core/Plan/RenderPlan.hpp"
#include "Core/Wire/AudioMethodTypes.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

// The order must match EnumNames below: names[0] is video and names[1] is audio.
enum class SegmentTrack { video, audio };

template <> struct EnumNames<SegmentTrack> {
    static constexpr std::string_view typeName = "SegmentTrack";
    // The array holds two names for two enumerators, in declaration order, so adding an enumerator
    // means adding a name here and enlarging the array.
    static constexpr std::array<std::string_view, 2> names{"video", "audio"};
};

struct SegmentListParams {
    RenderPlan plan;
    std::map<std::string, EngineSource> sources;
    std::optional<std::map<std::string, MatteRef>> mattes;
    // Starts as the after variant, the same default SegmentParams uses.
    RenderVariant variant = RenderVariant::after;

    bool operator==(const SegmentListParams&) const = default;
    static SegmentListParams decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

// One row of the list: the segment key, its output range in microseconds, its frame count and its
// cached flag, with copied optional.
struct SegmentListEntry {
    std::string key;
    int64_t outStartUs = 0;
    int64_t outEndUs = 0;
    int64_t frameCount = 0;
    bool cached = false;
    std::optional<bool> copied;

    bool operator==(const SegmentListEntry&) const = default;
    static SegmentListEntry decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

struct SegmentListResult {
    std::vector<SegmentListEntry> segments;

    bool operator==(const SegmentListResult&) const = default;
    static SegmentListResult decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

struct SegmentParams {
    RenderPlan plan;
    std::optional<std::map<std::string, EngineSource>> sources;
    std::optional<std::map<std::string, MatteRef>> mattes;
    std::string key;
    RenderVariant variant = RenderVariant::after;
    SegmentTrack track = SegmentTrack::video;
    // The output range in microseconds that this request renders into outPath.
    int64_t outStartUs = 0;
    int64_t outEndUs = 0;
    std::string outPath;
    // The plan's audio mix as the request held it: it names the sound of the
    // audio track. Read with the params; never written.
    std::string sentMix = "";

    // The sound of the audio track.
    SentSound sound() const { return SentSound{plan.audioMix, plan.durationUs, sentMix}; }

    // Defaulted equality includes sentMix, so two params with equal plans can still differ if
    // their sent mix differs.
    bool operator==(const SegmentParams&) const = default;
    static SegmentParams decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

// The reply for one rendered segment: its key, the path, the byte length, the first timestamp, the
// duration and the frame count, with cached and copied optional.
struct SegmentResult {
    std::string key;
    std::string path;
    int64_t byteLength = 0;
    int64_t firstPtsUs = 0;
    int64_t durationUs = 0;
    int64_t frameCount = 0;
    std::optional<bool> cached;
    std::optional<bool> copied;

    bool operator==(const SegmentResult&) const = default;
    static SegmentResult decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

} // namespace korvel
