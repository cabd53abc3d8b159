#pragma once

#include "korvel-engine/Jobs.hpp"
#include "Core/Wire/FrameScoresWire.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace korvel {

class SourceLibrary;

// Rates frames twice a second: how well a face is captured and how sharp the
// picture is.
namespace FrameScorer {
inline constexpr int64_t longEdge = 1280;
inline constexpr int64_t sampleIntervalUs = 500'000;

struct Sample {
    int64_t atUs = 0;
    std::optional<double> faceQuality;
    double sharpness = 0;
    bool operator==(const Sample&) const = default;
};

// Under the analysis gates.
std::vector<Sample> analyze(const std::filesystem::path& path, SourceLibrary& library, const JobContext& job);

// The record of what a pass found.
FrameScoresAnalysisRecord record(std::string assetId, std::string contentHash, std::string fingerprint,
                                 std::span<const Sample> samples);
} // namespace FrameScorer

} // namespace korvel
