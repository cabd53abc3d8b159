/*
 * Declares the wire records of a loudness analysis: one per measured phrase, and one whole-asset
 * record holding the header, the integrated and peak levels, and the phrase list.
 */
#pragma once

#include "Core/Analysis/LoudnessAnalyzer.hpp"
#include "Core/Wire/WireNumber.hpp"

#include <optional>
#include <vector>

namespace korvel {

struct LoudnessPhraseRecord {
    SpanRecord span;
    double lufs = 0;
    std::optional<double> gainDb;

    // The constructor is explicit, so a PhraseLoudness never turns into a record without being
    // asked; the analysis constructor calls it once per phrase.
    explicit LoudnessPhraseRecord(const PhraseLoudness& phrase);
    // decode needs this blank record, which it fills field by field.
    LoudnessPhraseRecord() = default;

    bool operator==(const LoudnessPhraseRecord&) const = default;
    static LoudnessPhraseRecord decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

struct LoudnessAnalysisRecord {
    AnalysisHeader header;
    double integratedLufs = 0;
    double truePeakDb = 0;
    std::vector<LoudnessPhraseRecord> phrases;

    // The three strings are taken by value and moved into the header built by analysisHeader with
    // the loudness kind.
    LoudnessAnalysisRecord(std::string assetId, std::string contentHash, std::string fingerprint,
                          const LoudnessReading& reading);
    LoudnessAnalysisRecord() = default;

    bool operator==(const LoudnessAnalysisRecord&) const = default;
    static LoudnessAnalysisRecord decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

} // namespace korvel
