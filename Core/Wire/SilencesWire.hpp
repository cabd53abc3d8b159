/*
 * Declares the wire records of silence detection: the measurement behind the threshold, one record
 * per silent run, and the analysis record that holds the header, the measurement and the runs.
 */
#pragma once

#include "Core/Analysis/SilenceDetector.hpp"
#include "Core/Wire/WireNumber.hpp"

#include <vector>

namespace korvel {

struct SilenceMeasurementRecord {
    // Microseconds, copied from the detector without conversion.
    int64_t windowUs = 0;
    double floorDb = 0;
    double voiceDb = 0;
    double thresholdDb = 0;
    // Copied from the detector as given; nothing in this record derives it from the levels.
    bool lowSeparation = false;

    // The constructor is explicit; the analysis constructor calls it for its measurement.
    explicit SilenceMeasurementRecord(const SilenceMeasurementValues& values);
    SilenceMeasurementRecord() = default;

    bool operator==(const SilenceMeasurementRecord&) const = default;
    static SilenceMeasurementRecord decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

// A run carries its times flat, not as a nested span.
struct SilenceRunRecord {
    // These are read and written under startUs and endUs, where the scene and loudness records use
    // a span key.
    int64_t startUs = 0;
    int64_t endUs = 0;
    double meanDb = 0;

    explicit SilenceRunRecord(const SilenceRun& run);
    SilenceRunRecord() = default;

    bool operator==(const SilenceRunRecord&) const = default;
    static SilenceRunRecord decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

struct SilencesAnalysisRecord {
    AnalysisHeader header;
    SilenceMeasurementRecord measurement;
    std::vector<SilenceRunRecord> runs;

    // The three strings become the header with the silences kind; the result supplies both the
    // measurement and the runs.
    SilencesAnalysisRecord(std::string assetId, std::string contentHash, std::string fingerprint,
                          const SilenceDetector::Result& result);
    SilencesAnalysisRecord() = default;

    bool operator==(const SilencesAnalysisRecord&) const = default;
    static SilencesAnalysisRecord decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

} // namespace korvel
