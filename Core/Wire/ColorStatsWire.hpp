/*
 * Declares the colour-statistics wire types: a record holds takes, each a span with a mean colour,
 * an optional bright colour, three luma percentiles, a luma layout list and named adjustments,
 * plus timed mean-colour samples. Each type reads and writes itself as JSON members.
 */
#pragma once

#include "Core/Wire/WireNumber.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

struct MeanRgbRecord {
    double r = 0;
    double g = 0;
    double b = 0;

    // Rounds each component as a fraction.
    MeanRgbRecord(double r, double g, double b);
    // Leaves all channels at 0, for decode to fill.
    MeanRgbRecord() = default;

    bool operator==(const MeanRgbRecord&) const = default;
    static MeanRgbRecord decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

struct ColorTakeRecord {
    SpanRecord span;
    MeanRgbRecord meanRgb;
    // Null where no bright colour was given.
    Nullable<MeanRgbRecord> brightRgb;
    double lumaP05 = 0;
    double lumaP50 = 0;
    double lumaP95 = 0;
    // One rounded fraction per cell; its length is whatever the engine passed.
    std::vector<double> lumaLayout;
    // Carried exactly as measured.
    std::map<std::string, double> autoAdjustments;

    // Rounds the percentiles and the layout; the colours come rounded already.
    ColorTakeRecord(SpanRecord span, MeanRgbRecord meanRgb, std::optional<MeanRgbRecord> brightRgb, double lumaP05,
                   double lumaP50, double lumaP95, const std::vector<double>& lumaLayout,
                   std::map<std::string, double> autoAdjustments);
    // Left empty for decode to fill.
    ColorTakeRecord() = default;

    // Unlike MeanRgbRecord, this type defines no equality.
    static ColorTakeRecord decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

// Only the time and mean colour; no other statistics are sampled.
struct ColorSampleRecord {
    int64_t atUs = 0;
    MeanRgbRecord meanRgb;

    static ColorSampleRecord decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

struct ColorStatsAnalysisRecord {
    // Written flat alongside the takes and samples, not as a nested member.
    AnalysisHeader header;
    std::vector<ColorTakeRecord> takes;
    std::vector<ColorSampleRecord> samples;

    ColorStatsAnalysisRecord(std::string assetId, std::string contentHash, std::string fingerprint,
                            std::vector<ColorTakeRecord> takes, std::vector<ColorSampleRecord> samples);
    // Left empty for decode to fill.
    ColorStatsAnalysisRecord() = default;

    static ColorStatsAnalysisRecord decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

} // namespace korvel
