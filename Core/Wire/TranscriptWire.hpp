/*
 * Declares the records a transcript analysis is written and read as: timed words, sentences,
 * optional filler candidates and the shared AnalysisHeader. Each record pairs a static decode from
 * a JSONReader with an encode to a JSONWriter. Each also has a defaulted equality that compares
 * every field, so a decoded record can be checked against one built from engine results.
 */
#pragma once

#include "Core/Speech/FillerFinding.hpp"
#include "Core/Wire/WireNumber.hpp"

#include <optional>
#include <vector>

namespace korvel {

// One word with its start and end in whole microseconds, its confidence when there is one, and
// whether it counts as filler.
struct TranscriptWordRecord {
    std::string text;
    int64_t startUs = 0;
    int64_t endUs = 0;
    // Stored as given: the builder rounds it.
    Nullable<double> confidence;
    bool filler = false;

    bool operator==(const TranscriptWordRecord&) const = default;
    static TranscriptWordRecord decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

struct SentenceRecord {
    int64_t firstWord = 0;
    int64_t lastWord = 0;

    bool operator==(const SentenceRecord&) const = default;
    static SentenceRecord decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

struct FillerCandidateRecord {
    std::string kind;
    int64_t startUs = 0;
    int64_t endUs = 0;
    int64_t cutStartUs = 0;
    int64_t cutEndUs = 0;
    Nullable<int64_t> wordIndex;
    bool auditionOnly = false;

    // Explicit, so a FillerFinding never turns into a record silently; the default constructor
    // remains for decode.
    explicit FillerCandidateRecord(const FillerFinding& finding);
    FillerCandidateRecord() = default;

    bool operator==(const FillerCandidateRecord&) const = default;
    static FillerCandidateRecord decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

struct TranscriptAnalysisRecord {
    AnalysisHeader header;
    std::string language;
    std::string transcriber;
    bool provisional = false;
    std::vector<TranscriptWordRecord> words;
    std::vector<SentenceRecord> sentences;
    // Optional so that a missing list and an empty one stay distinct, and equality tells the two
    // apart.
    std::optional<std::vector<FillerCandidateRecord>> fillerCandidates;
    // Written only as true.
    std::optional<bool> roughTimes;

    TranscriptAnalysisRecord(std::string assetId, std::string contentHash, std::string fingerprint, std::string language,
                            std::string transcriber, bool provisional, std::vector<TranscriptWordRecord> words,
                            std::vector<SentenceRecord> sentences,
                            std::optional<std::vector<FillerCandidateRecord>> fillerCandidates, bool roughTimes);
    TranscriptAnalysisRecord() = default;

    bool operator==(const TranscriptAnalysisRecord&) const = default;
    static TranscriptAnalysisRecord decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

} // namespace korvel
