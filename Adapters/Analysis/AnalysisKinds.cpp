/*
 * Holds one constant row per analysis kind, naming its recipe, its road and the function pointers
 * that measure and record it, and answers lookups into that table. framePass turns each frame
 * analyzer and its record function into a pair of type-erased pointers that pass findings through
 * std::any. Compile-time checks keep the rows in the enum's order, which lets rowOf index
 * directly, and keep each road's pass pointers present exactly where that road needs them.
 * fingerprint picks the kind's recipe or, for an unlisted name, the plain one.
 */
#include "Adapters/Analysis/AnalysisKinds.hpp"

#include "Adapters/Vision/ColorAnalyzer.hpp"
#include "Adapters/Vision/FaceAnalyzer.hpp"
#include "Adapters/Vision/FrameScorer.hpp"
#include "Adapters/Vision/SceneAnalyzer.hpp"
#include "Adapters/Vision/TextRegionFinder.hpp"
#include "Core/Analysis/Waveform.hpp"
#include "Core/Wire/LoudnessWire.hpp"
#include "Core/Wire/SilencesWire.hpp"
#include "Core/Wire/WaveformWire.hpp"

#include <array>
#include <type_traits>

namespace korvel {

namespace {
namespace fs = std::filesystem;

// A frame pass made of a kind's analyzer, (path, library, job) or (path,
// library, job, memo), and its record function, (assetId, contentHash,
// fingerprint, findings).
template <auto analyse, auto record> constexpr FramePass framePass() {
    // Chosen at compile time: an analyzer that accepts the SceneScanMemo gets it and the others
    // are called without it, so both signatures fit the one FrameAnalyzer shape.
    constexpr bool readsMemo =
        std::is_invocable_v<decltype(analyse), const fs::path&, SourceLibrary&, const JobContext&, SceneScanMemo&>;
    using Found = std::remove_cvref_t<typename std::conditional_t<
        readsMemo,
        std::invoke_result<decltype(analyse), const fs::path&, SourceLibrary&, const JobContext&, SceneScanMemo&>,
        std::invoke_result<decltype(analyse), const fs::path&, SourceLibrary&, const JobContext&>>::type>;
    // Both lambdas capture nothing, since analyse and record are template arguments, which lets
    // them convert to the plain function pointers FramePass holds.
    return {
        [](const fs::path& path, SourceLibrary& library, const JobContext& job, SceneScanMemo& memo) -> FrameFindings {
            if constexpr (readsMemo) return analyse(path, library, job, memo);
            else return analyse(path, library, job);
        },
        [](const FrameFindings& found, const RecordSubject& s) {
            // Found is the analyzer's own result type, so findings of any other type, such as from
            // a handed-in analyzer that returns something else, fail the cast and throw rather
            // than be misread.
            const Found* findings = std::any_cast<Found>(&found);
            if (!findings) throw EngineFailure::internalError("A frame analyzer found what its kind can't record.");
            return encoding(record(s.assetId, s.contentHash, s.fingerprint, *findings));
        },
    };
}

constexpr SoundPass silencesPass{[](const StreamedSoundMeasures::Results& found,
                                    const RecordSubject& s) -> std::optional<JSONValue> {
    return encoding(SilencesAnalysisRecord(s.assetId, s.contentHash, s.fingerprint, found.silences));
}};
constexpr SoundPass waveformPass{[](const StreamedSoundMeasures::Results& found,
                                    const RecordSubject& s) -> std::optional<JSONValue> {
    return encoding(WaveformAnalysisRecord(s.assetId, s.contentHash, s.fingerprint, found.waveform));
}};
constexpr SoundPass loudnessPass{[](const StreamedSoundMeasures::Results& found,
                                    const RecordSubject& s) -> std::optional<JSONValue> {
    // No loudness reading gives no record rather than an empty one.
    if (!found.loudness) return std::nullopt;
    return encoding(LoudnessAnalysisRecord(s.assetId, s.contentHash, s.fingerprint, *found.loudness));
}};
constexpr HeardPass loudnessHeard{[](const LoudnessReading& reading, const RecordSubject& s) {
    return encoding(LoudnessAnalysisRecord(s.assetId, s.contentHash, s.fingerprint, reading));
}};
constexpr VoicePass isolationPass{[](const PCMAudio& voice, const RecordSubject& s) {
    // Peaks come from the first channel only; a voice with no channels gives the peaks of an empty
    // span.
    const auto peaks = Waveform::peaks(voice.channels.empty() ? std::span<const float>{} : voice.channels[0]);
    return encoding(IsolationAnalysisRecord(s.assetId, s.contentHash, s.fingerprint, peaks));
}};

using enum AnalysisRoad;

// Each row's first braces are its recipe. Loudness, the only row with a heard record, must also
// have its recipe count heardAs, as the last check requires. Faces, scenes and colorStats start
// from the scene scan and leave it behind, and matte is served by matte.build.
constexpr std::array rows{
    AnalysisKindRow{{AnalysisKind::transcript, ""}, speech, false, "", {}},
    AnalysisKindRow{{AnalysisKind::silences, ""}, soundPass, false, "", {}, silencesPass},
    AnalysisKindRow{{AnalysisKind::loudness, "2", true}, soundPass, false, "", {}, loudnessPass, loudnessHeard},
    AnalysisKindRow{{AnalysisKind::waveform, ""}, soundPass, false, "", {}, waveformPass},
    AnalysisKindRow{{AnalysisKind::isolation, ""}, voice, false, "", {}, {}, {}, isolationPass},
    AnalysisKindRow{{AnalysisKind::faces, ""}, frames, true, "",
                    framePass<&FaceAnalyzer::analyze, &FaceAnalyzer::record>()},
    AnalysisKindRow{{AnalysisKind::scenes, ""}, frames, true, "",
                    framePass<&SceneAnalyzer::analyze, &SceneAnalyzer::record>()},
    AnalysisKindRow{{AnalysisKind::colorStats, "3"}, frames, true, "",
                    framePass<&ColorAnalyzer::measure, &ColorAnalyzer::record>()},
    AnalysisKindRow{{AnalysisKind::frameScores, ""}, frames, false, "",
                    framePass<&FrameScorer::analyze, &FrameScorer::record>()},
    AnalysisKindRow{{AnalysisKind::textRegions, ""}, frames, false, "",
                    framePass<&TextRegionFinder::analyze, &TextRegionFinder::record>()},
    AnalysisKindRow{{AnalysisKind::matte, ""}, ownMethod, false, "matte.build", {}},
};

static_assert(rows.size() == EnumNames<AnalysisKind>::names.size(), "every kind has its row");
// rowOf indexes rows by the kind's value, so a row out of place would answer for the wrong kind.
static_assert([] {
    for (size_t i = 0; i < rows.size(); ++i)
        if (static_cast<size_t>(rows[i].recipe.kind) != i) return false;
    return true;
}(), "the rows are in the order of the kinds");
static_assert([] {
    for (const AnalysisKindRow& row : rows)
        if ((row.road == AnalysisRoad::frames) != (row.frames.analyse && row.frames.record)) return false;
    return true;
}(), "a kind of the frames road has its pass, and only such a kind");
static_assert([] {
    for (const AnalysisKindRow& row : rows) {
        if ((row.road == AnalysisRoad::soundPass) != (row.sound.record != nullptr)) return false;
        // A heard record belongs exactly to the sound-pass rows whose recipe counts heardAs.
        if ((row.road == AnalysisRoad::soundPass && row.recipe.heardAsCounts) != (row.heard.record != nullptr)) return false;
        if ((row.road == AnalysisRoad::voice) != (row.voice.record != nullptr)) return false;
    }
    return true;
}(), "a kind of the sound pass or the voice road has its record, and only such a kind");
} // namespace

const AnalysisKindRow& AnalysisKinds::rowOf(AnalysisKind kind) { return rows[static_cast<size_t>(kind)]; }

// Walking the rows in index order keeps the result in the order of the kinds; a road with no kinds
// gives an empty vector.
std::vector<AnalysisKind> AnalysisKinds::ofRoad(AnalysisRoad road) {
    std::vector<AnalysisKind> kinds;
    for (const AnalysisKindRow& row : rows)
        if (row.road == road) kinds.push_back(row.recipe.kind);
    return kinds;
}

std::string AnalysisKinds::fingerprint(const AnalysisVersions& versions, const RequestedKind& kind,
                                       std::string_view contentHash, const std::optional<std::string>& heardAs) {
    if (kind.known) return versions.fingerprint(rowOf(*kind.known).recipe, contentHash, heardAs);
    // An unlisted name has no recipe, so heardAs plays no part in its fingerprint.
    return versions.plainFingerprint(kind.name, contentHash);
}

} // namespace korvel
