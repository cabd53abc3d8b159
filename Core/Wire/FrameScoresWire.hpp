/*
 * Declares the frame-scores wire types: a sample per time with an optional face quality and a
 * sharpness, gathered under an analysis header. Each reads and writes itself as JSON members and
 * compares member by member.
 */
#pragma once

#include "Core/Wire/WireNumber.hpp"

#include <optional>
#include <vector>

namespace korvel {

struct FrameScoreRecord {
    int64_t atUs = 0;
    // Nullable, so a frame can carry no face quality at all.
    Nullable<double> faceQuality;
    double sharpness = 0;

    // Quality as a fraction; sharpness to two decimals, floored at 0, unbounded.
    FrameScoreRecord(int64_t atUs, std::optional<double> faceQuality, double sharpness);
    // Leaves the quality null for decode to fill.
    FrameScoreRecord() = default;

    bool operator==(const FrameScoreRecord&) const = default;
    static FrameScoreRecord decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

struct FrameScoresAnalysisRecord {
    AnalysisHeader header;
    // One score per sampled time, in the order given.
    std::vector<FrameScoreRecord> samples;

    FrameScoresAnalysisRecord(std::string assetId, std::string contentHash, std::string fingerprint,
                             std::vector<FrameScoreRecord> samples);
    FrameScoresAnalysisRecord() = default;

    bool operator==(const FrameScoresAnalysisRecord&) const = default;
    static FrameScoresAnalysisRecord decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

} // namespace korvel
