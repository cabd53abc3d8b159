/*
 * Declares the wire shape of a text regions analysis: each sample time holds a list of regions,
 * each region a box with a confidence, and the analysis record pairs the header with the samples.
 */
#pragma once

#include "Core/Wire/WireNumber.hpp"

#include <vector>

namespace korvel {

struct TextRegionRecord {
    RectRecord box;
    double confidence = 0;

    // Rounds each coordinate on its own; the box is not cut to the frame here.
    TextRegionRecord(double x, double y, double w, double h, double confidence);
    TextRegionRecord() = default;

    // None of the three structs in this file declares an equality operator, unlike the other
    // analysis records here.
    static TextRegionRecord decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

struct TextRegionSampleRecord {
    // The sample time in microseconds that its regions belong to.
    int64_t atUs = 0;
    std::vector<TextRegionRecord> regions;

    static TextRegionSampleRecord decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

struct TextRegionsAnalysisRecord {
    AnalysisHeader header;
    std::vector<TextRegionSampleRecord> samples;

    // Samples are taken by value so a built list can be moved in.
    TextRegionsAnalysisRecord(std::string assetId, std::string contentHash, std::string fingerprint,
                             std::vector<TextRegionSampleRecord> samples);
    TextRegionsAnalysisRecord() = default;

    static TextRegionsAnalysisRecord decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

} // namespace korvel
