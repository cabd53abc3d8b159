#pragma once

#include "Core/Analysis/FaceTracker.hpp"
#include "korvel-engine/Jobs.hpp"
#include "Core/Wire/TextRegionsWire.hpp"

#include <filesystem>
#include <span>
#include <vector>

namespace korvel {

class SourceLibrary;

// Where text is visible in a video: the line boxes found once a second. The
// words themselves are not kept.
namespace TextRegionFinder {
inline constexpr int64_t longEdge = 1280;
inline constexpr int64_t sampleIntervalUs = 1'000'000;

struct Region {
    NormalizedBox box;
    double confidence = 0;
    bool operator==(const Region&) const = default;
};

struct Sample {
    int64_t atUs = 0;
    std::vector<Region> regions;
    bool operator==(const Sample&) const = default;
};

// Under the analysis gates.
std::vector<Sample> analyze(const std::filesystem::path& path, SourceLibrary& library, const JobContext& job);

// The record of what a pass found; boxes are cut to the frame before they are rounded.
TextRegionsAnalysisRecord record(std::string assetId, std::string contentHash, std::string fingerprint,
                                 std::span<const Sample> found);
} // namespace TextRegionFinder

} // namespace korvel
