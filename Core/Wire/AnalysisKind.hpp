#pragma once

#include "Core/Protocol/Contract.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// What an analysis measures. Its name is the "kind" of the result and the
// first part of the record's fingerprint, so a name never changes.
enum class AnalysisKind {
    transcript,
    silences,
    loudness,
    waveform,
    isolation,
    faces,
    scenes,
    colorStats,
    frameScores,
    textRegions,
    matte,
};

// Where a kind's record is measured.
enum class AnalysisRoad {
    soundPass,  // the one mono decode that also gives the other sound kinds
    voice,      // the voice isolated from the sound
    frames,     // a pass of its frame analyser over the pictures
    speech,     // the speech models, where the engine has them
    ownMethod,  // a method of its own, never the shared measurement
};

// One entry per kind: everything the engine knows of a kind besides its own
// wire file and analyser. A new kind is a new enum value and its entry here.
struct AnalysisKindEntry {
    AnalysisKind kind;
    // The "kind" of the result and the first part of the record's
    // fingerprint, so a name never changes.
    std::string_view name;
    // The recipe's revision of this kind, a fingerprint part after the plain
    // recipe's; empty where the kind has none.
    std::string_view revision;
    // Whether the "heardAs" of a request tells its records apart.
    bool heardAsCounts;
    AnalysisRoad road;
    // Whether the frame pass starts from the file's scene scan and leaves it behind.
    bool sharesSceneScan;
    // The method that serves a kind on a road of its own.
    std::string_view ownMethod;
};

inline constexpr std::array analysisKinds{
    AnalysisKindEntry{AnalysisKind::transcript, "transcript", "", false, AnalysisRoad::speech, false, ""},
    AnalysisKindEntry{AnalysisKind::silences, "silences", "", false, AnalysisRoad::soundPass, false, ""},
    AnalysisKindEntry{AnalysisKind::loudness, "loudness", "2", true, AnalysisRoad::soundPass, false, ""},
    AnalysisKindEntry{AnalysisKind::waveform, "waveform", "", false, AnalysisRoad::soundPass, false, ""},
    AnalysisKindEntry{AnalysisKind::isolation, "isolation", "", false, AnalysisRoad::voice, false, ""},
    AnalysisKindEntry{AnalysisKind::faces, "faces", "", false, AnalysisRoad::frames, true, ""},
    AnalysisKindEntry{AnalysisKind::scenes, "scenes", "", false, AnalysisRoad::frames, true, ""},
    AnalysisKindEntry{AnalysisKind::colorStats, "color_stats", "3", false, AnalysisRoad::frames, true, ""},
    AnalysisKindEntry{AnalysisKind::frameScores, "frame_scores", "", false, AnalysisRoad::frames, false, ""},
    AnalysisKindEntry{AnalysisKind::textRegions, "text_regions", "", false, AnalysisRoad::frames, false, ""},
    AnalysisKindEntry{AnalysisKind::matte, "matte", "", false, AnalysisRoad::ownMethod, false, "matte.build"},
};

constexpr const AnalysisKindEntry& entryOf(AnalysisKind kind) { return analysisKinds[static_cast<size_t>(kind)]; }

static_assert([] {
    for (size_t i = 0; i < analysisKinds.size(); ++i)
        if (static_cast<size_t>(analysisKinds[i].kind) != i) return false;
    return true;
}(), "the entries are in the order of the kinds");

template <> struct EnumNames<AnalysisKind> {
    static constexpr std::string_view typeName = "AnalysisKind";
    static constexpr auto names = [] {
        std::array<std::string_view, analysisKinds.size()> all{};
        for (size_t i = 0; i < all.size(); ++i) all[i] = analysisKinds[i].name;
        return all;
    }();
};

// The kind a request names, read once with its params. A name outside the
// table is kept as sent: it is looked up under that name and, once the
// source is verified, refused with it.
struct RequestedKind {
    std::string name;
    std::optional<AnalysisKind> known;

    static RequestedKind named(std::string name) {
        const auto known = fromRawValue<AnalysisKind>(name);
        return {std::move(name), known};
    }

    bool operator==(const RequestedKind&) const = default;
};

} // namespace korvel
