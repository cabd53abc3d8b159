/*
 * Declares one converter per frame analysis kind, from an analyser's result to its wire record.
 * Each takes the asset id, content hash and fingerprint by value, so callers can move them in and
 * the record keeps them.
 */
#pragma once

#include "Adapters/Vision/ColorAnalyzer.hpp"
#include "Adapters/Vision/FaceAnalyzer.hpp"
#include "Adapters/Vision/FrameScorer.hpp"
#include "Adapters/Vision/TextRegionFinder.hpp"
#include "Core/Analysis/SceneDetector.hpp"
#include "Core/Wire/ColorStatsWire.hpp"
#include "Core/Wire/FacesWire.hpp"
#include "Core/Wire/FrameScoresWire.hpp"
#include "Core/Wire/ScenesWire.hpp"
#include "Core/Wire/TextRegionsWire.hpp"

#include <span>
#include <string>

namespace korvel {

// The result records built from what the frame analysers found.
namespace AnalysisWire {
ScenesAnalysisRecord scenes(std::string assetId, std::string contentHash, std::string fingerprint,
                           std::span<const SceneSpan> spans);
// Face samples and face tracks are converted separately; each track carries its own list of
// samples.
FacesAnalysisRecord faces(std::string assetId, std::string contentHash, std::string fingerprint,
                         const FaceAnalyzer::Result& result);
FrameScoresAnalysisRecord frameScores(std::string assetId, std::string contentHash, std::string fingerprint,
                                     std::span<const FrameScorer::Sample> samples);
ColorStatsAnalysisRecord colorStats(std::string assetId, std::string contentHash, std::string fingerprint,
                                   const ColorAnalyzer::Measured& measured);
// Boxes are cut to the frame before they are rounded.
TextRegionsAnalysisRecord textRegions(std::string assetId, std::string contentHash, std::string fingerprint,
                                     std::span<const TextRegionFinder::Sample> found);
} // namespace AnalysisWire

} // namespace korvel
