/*
 * Declares the wire shapes of a matte analysis: a quality record of coverage ratios with optional
 * person data, and an analysis record that adds the header, the matte path and method, the frame
 * size, the frame count and the duration.
 */
#pragma once

#include "Core/Analysis/MatteQualityMeter.hpp"
#include "Core/Wire/WireNumber.hpp"

#include <optional>
#include <vector>

namespace korvel {

struct MatteQualityRecord {
    // These three ratios are always present and are set through WireNumber::fraction when built
    // from meter values.
    double meanCoverage = 0;
    double outerRingOpaque = 0;
    double largestAreaDrop = 0;
    std::optional<double> personCoverage;
    // Present exactly when personCoverage is.
    std::optional<std::vector<SpanRecord>> withoutPerson;
    // The constructor sets this on its own, apart from personCoverage and withoutPerson.
    std::optional<double> peopleSeen;
    std::optional<bool> greenScreen;

    // The constructor is explicit; MatteAnalysisRecord invokes it on purpose for its quality
    // argument.
    explicit MatteQualityRecord(const MatteQualityValues& values);
    MatteQualityRecord() = default;

    bool operator==(const MatteQualityRecord&) const = default;
    static MatteQualityRecord decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

struct MatteAnalysisRecord {
    AnalysisHeader header;
    std::string path;
    std::string method;
    int64_t width = 0;
    int64_t height = 0;
    int64_t frameCount = 0;
    int64_t durationUs = 0;
    MatteQualityRecord quality;

    MatteAnalysisRecord(std::string assetId, std::string contentHash, std::string fingerprint, std::string path,
                       std::string method, int64_t width, int64_t height, int64_t frameCount, int64_t durationUs,
                       const MatteQualityValues& quality);
    // decode fills this blank record, header first.
    MatteAnalysisRecord() = default;

    bool operator==(const MatteAnalysisRecord&) const = default;
    static MatteAnalysisRecord decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

} // namespace korvel
