/*
 * Declares the faces wire types, nested from a single face box with its confidence, through
 * samples and tracks, up to the analysis record under its header. Each reads and writes itself as
 * JSON members and compares member by member.
 */
#pragma once

#include "Core/Wire/WireNumber.hpp"

#include <optional>
#include <vector>

namespace korvel {

struct FaceRecord {
    RectRecord box;
    // Carried as read; unlike other scores here, no constructor rounds it.
    double confidence = 0;

    bool operator==(const FaceRecord&) const = default;
    static FaceRecord decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

struct FaceSampleRecord {
    int64_t atUs = 0;
    // Every face found at that time, in the order given.
    std::vector<FaceRecord> faces;

    bool operator==(const FaceSampleRecord&) const = default;
    static FaceSampleRecord decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

struct FaceTrackSampleRecord {
    int64_t atUs = 0;
    RectRecord box;
    // Kept beside the box, so a track sample has a box whether or not a detection was made there.
    bool detected = false;

    bool operator==(const FaceTrackSampleRecord&) const = default;
    static FaceTrackSampleRecord decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

struct FaceTrackRecord {
    // The time range the track covers.
    SpanRecord span;
    std::vector<FaceTrackSampleRecord> samples;

    bool operator==(const FaceTrackRecord&) const = default;
    static FaceTrackRecord decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

struct FacesAnalysisRecord {
    AnalysisHeader header;
    std::vector<FaceSampleRecord> samples;
    // Always set by the engine; a stored model may lack it.
    std::optional<std::vector<FaceTrackRecord>> tracks;

    FacesAnalysisRecord(std::string assetId, std::string contentHash, std::string fingerprint,
                       std::vector<FaceSampleRecord> samples, std::vector<FaceTrackRecord> tracks);
    // Left empty for decode to fill.
    FacesAnalysisRecord() = default;

    bool operator==(const FacesAnalysisRecord&) const = default;
    static FacesAnalysisRecord decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

} // namespace korvel
