#pragma once

#include "Adapters/Analysis/AnalysisCache.hpp"
#include "Adapters/Analysis/SharedMeasurement.hpp"
#include "Adapters/Analysis/SoundDecoding.hpp"
#include "Adapters/Media/SourceLibrary.hpp"
#include "Core/Speech/TranscriptionPipeline.hpp"
#include "Core/Wire/AnalysisParams.hpp"
#include "Core/Wire/AnalysisVersions.hpp"

#include <memory>
#include <optional>

namespace korvel {

// The language the engine found in a source's speech, kept so that later
// "auto" requests skip the detection.
struct VoiceLanguageRecord {
    static constexpr std::string_view recordKind = "voice_language";
    // Raised when a change alters what is found.
    static constexpr std::string_view revision = "1";

    std::string kind{recordKind};
    std::string contentHash;
    std::string fingerprint;
    std::string language;
    std::string finder;

    static VoiceLanguageRecord decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

// The transcript kind of analysis.run and analysis.known. Records come back
// as stored or measured: the analysis service answers them under the asker's id.
struct TranscriptAnalysis {
    static constexpr int64_t heldSoundSamples = 30 * 16'000;
    // Raised when a change alters the transcripts.
    static constexpr std::string_view revision = "4";

    std::shared_ptr<const TranscriptionPipeline> pipeline;
    AnalysisCache cache;
    std::shared_ptr<SharedMeasurement<JSONValue>> measuring;
    std::shared_ptr<SourceLibrary> library;
    AnalysisVersions versions;
    SoundDecoding decoding;

    JSONValue run(const AnalysisParams& params, const JobContext& job) const;
    std::optional<JSONValue> known(const AnalysisParams& params) const;

    std::string fingerprint(const std::string& hash, const std::string& language, TranscriberKind transcriber,
                            bool aligned) const;
    // All a transcript reads of a source: the 10 ms levels of its mono 48 kHz
    // sound and its mono 16 kHz sound, in memory up to heldSoundSamples, in a
    // scratch file past that. Throws the decoding's failures and Cancelled.
    struct Heard {
        std::vector<double> levels48k;
        SpeechSound sound16k;
    };
    Heard heard(const OpenedMedia& media, const JobContext& job) const;

private:
    struct Taken {
        JSONValue value;
        std::string fingerprint;
        TranscriptionPipeline::Outcome outcome;
    };
    JSONValue runIn(const AnalysisParams& params, const std::string& language, const JobContext& job) const;
    std::string languageFingerprint(const std::string& hash) const;
    std::optional<VoiceLanguageRecord> foundLanguage(const std::string& hash) const;
    Taken takeTranscript(const std::filesystem::path& path, const std::string& assetId, const std::string& hash,
                         const std::string& language, const JobContext& job) const;
};

} // namespace korvel
