#pragma once

#include "Core/Analysis/Waveform.hpp"
#include "Core/Wire/WireNumber.hpp"

#include <vector>

namespace korvel {

// Peaks keep four decimals of the 32-bit peak widened to 64 bits.
double wirePeak(float peak);

struct WaveformAnalysisRecord {
    AnalysisHeader header;
    int64_t bucketUs = 0;
    std::vector<double> peaks;

    WaveformAnalysisRecord(std::string assetId, std::string contentHash, std::string fingerprint,
                          const Waveform::Result& result);
    WaveformAnalysisRecord() = default;

    bool operator==(const WaveformAnalysisRecord&) const = default;
    static WaveformAnalysisRecord decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

// The peaks of an isolated voice: the waveform's shape under its own kind.
struct IsolationAnalysisRecord {
    AnalysisHeader header;
    int64_t bucketUs = 0;
    std::vector<double> peaks;

    IsolationAnalysisRecord(std::string assetId, std::string contentHash, std::string fingerprint,
                           const Waveform::Result& result);
    IsolationAnalysisRecord() = default;

    bool operator==(const IsolationAnalysisRecord&) const = default;
    static IsolationAnalysisRecord decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

} // namespace korvel
