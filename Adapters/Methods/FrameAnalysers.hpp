#pragma once

#include "Adapters/Vision/ColorAnalyzer.hpp"
#include "Adapters/Vision/FaceAnalyzer.hpp"
#include "Adapters/Vision/FrameScorer.hpp"
#include "Adapters/Vision/SceneAnalyzer.hpp"
#include "Adapters/Vision/SceneScanMemo.hpp"
#include "Adapters/Vision/TextRegionFinder.hpp"
#include "korvel-engine/JSONValue.hpp"
#include "Core/Wire/AnalysisKind.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace korvel {

// The frame analysers the analysis service runs; each enters the analysis
// gates itself. Tests hand in their own.
struct FrameAnalysers {
    using Path = std::filesystem::path;
    std::function<SceneAnalyzer::Result(const Path&, const JobContext&, SceneScanMemo&)> scenes;
    std::function<FaceAnalyzer::Result(const Path&, const JobContext&, SceneScanMemo&)> faces;
    std::function<ColorAnalyzer::Measured(const Path&, const JobContext&, SceneScanMemo&)> color;
    std::function<std::vector<FrameScorer::Sample>(const Path&, const JobContext&)> frameScores;
    std::function<std::vector<TextRegionFinder::Sample>(const Path&, const JobContext&)> textRegions;

    static FrameAnalysers real();

    // Who a record is of, and under which fingerprint it is kept.
    struct Record {
        std::string assetId;
        std::string contentHash;
        std::string fingerprint;
    };
    // The record of a kind on the frames road, from a pass of its analyser.
    // Throws EngineFailure.
    JSONValue measured(AnalysisKind kind, const Path& path, const JobContext& job, SceneScanMemo& memo,
                       const Record& record) const;
};

} // namespace korvel
