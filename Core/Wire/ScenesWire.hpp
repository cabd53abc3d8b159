/*
 * Declares the scene record, a span with a score, and the scenes analysis record, which pairs an
 * analysis header with the scene list.
 */
#pragma once

#include "Core/Wire/WireNumber.hpp"

#include <vector>

namespace korvel {

struct SceneRecord {
    SpanRecord span;
    // Starts at 0 in a default record, which decode fills in.
    double score = 0;

    // The score is clamped into 0...1 and rounded.
    SceneRecord(int64_t startUs, int64_t endUs, double score);
    SceneRecord() = default;

    bool operator==(const SceneRecord&) const = default;
    static SceneRecord decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

struct ScenesAnalysisRecord {
    AnalysisHeader header;
    std::vector<SceneRecord> scenes;

    // Scenes are taken by value, so a caller can move a finished list in without a copy.
    ScenesAnalysisRecord(std::string assetId, std::string contentHash, std::string fingerprint,
                        std::vector<SceneRecord> scenes);
    ScenesAnalysisRecord() = default;

    bool operator==(const ScenesAnalysisRecord&) const = default;
    static ScenesAnalysisRecord decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

} // namespace korvel
