#pragma once

#include "Adapters/Analysis/AnalysisCache.hpp"
#include "Adapters/Analysis/AnalysisKinds.hpp"
#include "Adapters/Analysis/SharedMeasurement.hpp"
#include "Adapters/Analysis/SoundDecoding.hpp"
#include "Adapters/Analysis/SoundAnalyses.hpp"
#include "Adapters/Analysis/TranscriptAnalysis.hpp"
#include "Adapters/Media/SourceLibrary.hpp"
#include "Core/Analysis/LoudnessAnalyzer.hpp"
#include "Core/Wire/AnalysisParams.hpp"
#include "Core/Wire/AnalysisVersions.hpp"

#include <functional>
#include <memory>

namespace korvel {

// analysis.run and analysis.known: the cache in front of every measurement,
// one shared run per fingerprint, each new result stored.
struct AnalysisService {
    AnalysisCache cache;
    std::shared_ptr<SharedMeasurement<JSONValue>> measuring;
    SoundAnalyses sound;
    std::shared_ptr<SourceLibrary> library;
    AnalysisVersions versions;
    SoundDecoding decoding;
    // Empty but in tests: each kind is measured by its row's analyzer.
    FrameAnalyzers frames;
    SceneScanMemo* scenes = nullptr;
    // Absent where no speech models are given.
    std::optional<TranscriptAnalysis> transcripts;

    JSONValue run(const AnalysisParams& params, const JobContext& job) const;
    JSONValue known(const AnalysisParams& params) const;

private:
    // The record of the asked kind, stored or measured, under the id of the
    // asset it was measured for.
    JSONValue record(const AnalysisParams& params, const JobContext& job) const;
    JSONValue measure(const AnalysisParams& params, const std::string& fingerprint, const JobContext& job) const;
    JSONValue framePass(const AnalysisKindRow& row, const std::filesystem::path& path, const JobContext& job,
                        const RecordSubject& subject) const;
    // Measured while the sound is decoded, never kept whole.
    LoudnessReading loudnessAsHeard(const std::filesystem::path& path, const std::optional<std::string>& heardAs,
                                    const JobContext& job) const;
    // Runs a frame pass that leaves the file's scene scan behind, in memory
    // and on disk, for the other kinds that start from it.
    template <class F> auto withPassOverFramesKept(const std::string& hash, const std::filesystem::path& path, F work) const
        -> decltype(work());
    void recallSceneScan(const std::string& hash, const std::filesystem::path& path) const;
    void keepSceneScan(const std::string& hash, const std::filesystem::path& path) const noexcept;
};

} // namespace korvel
