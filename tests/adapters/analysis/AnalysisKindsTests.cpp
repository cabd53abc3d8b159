/*
 * Pins the AnalysisKinds table and the fingerprint recipes built from it through AnalysisVersions.
 * The tests fix each kind's fingerprint value, its road, whether it shares the scene scan, its
 * revision, and whether heardAs counts. They also check that fingerprinting by a requested name
 * agrees with fingerprinting by the enum. derived rebuilds a fingerprint from a list of parts, so
 * the tests can check recipes part by part instead of trusting the code under test. All checks use
 * one fixed content hash and engine version.
 */
#include "Adapters/Analysis/AnalysisKinds.hpp"
#include "Adapters/Analysis/MatteService.hpp"
#include "Adapters/Analysis/TranscriptAnalysis.hpp"
#include "Core/Digest.hpp"
#include "korvel-engine/ModelCatalog.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace korvel;
using AnalysisKinds::rowOf;

namespace {
// Sixty-four characters, the width of a hex SHA-256 digest, so it has the shape of a real content
// hash.
const std::string hash(64, 'a');
// "0.1.0" is the engine version, and it appears as a part in every recipe below.
const AnalysisVersions versions{"0.1.0"};

// The recipe re-derived: each part as "<bytes>:<part>".
std::string derived(const std::vector<std::string>& parts) {
    std::string text;
    // The length prefix keeps part boundaries apart. For example, {"ab","c"} gives "2:ab1:c",
    // while {"a","bc"} gives "1:a2:bc", so the two lists hash differently.
    for (const auto& p : parts) text += std::to_string(p.size()) + ":" + p;
    return Digest::sha256(text);
}

std::string fingerprintOf(AnalysisKind kind, const std::optional<std::string>& heardAs) {
    return versions.fingerprint(rowOf(kind).recipe, hash, heardAs);
}
} // namespace

// Every kind's plain recipe, pinned by value: a changed one would make
// every stored record of that kind stale.
TEST(AnalysisKinds, EveryKindKeepsItsFingerprint) {
    struct Case {
        AnalysisKind kind;
        std::string_view check;
    };
    const Case cases[] = {
        {AnalysisKind::transcript, "8e12e3326b3f1a5c21cad0bf76f9d3b8769485d50dacd91379c26e4ffe0db8b0"},
        {AnalysisKind::silences, "5932076c14153b327066de4b4a35b2dc9d89f2d895ec33774cac4a2b91c56e9b"},
        {AnalysisKind::loudness, "f387b6d3369ef5340c9461f105ff5d38eab3af35804747d119a3614ce1779f6d"},
        {AnalysisKind::waveform, "2d5bf0e2a87ad4d793871a2136145639cc861889a1b6fd766215e9e290d055dd"},
        {AnalysisKind::isolation, "423a473697cb701c9fce97020267d3b8e751a78fb685b240d0032a6a60e1b5b5"},
        {AnalysisKind::faces, "ee84ee376ac7e49d2534ff9856673c0138a8a81bb31dfc69d8b1c51a9b655d22"},
        {AnalysisKind::scenes, "4d2cbb01b4f77ee2a171f09889aaf38cacc25543c8c24032c82270a3ed66d736"},
        {AnalysisKind::colorStats, "762c508999d68a1e081b11f5886b91e0931598163eaf1b8fc619e00a11b64bdc"},
        {AnalysisKind::frameScores, "b8cc07c82ef2dacb5337a309e5260b517bd8b1acb259faf3fab50a0919a42098"},
        {AnalysisKind::textRegions, "8efd7150f4a8a41cd55399f47b0b887b643d9f561560221b39c3a737a5dafe1f"},
        {AnalysisKind::matte, "ee3e4212520351ec44e5eb898238a44d785e6f18af89c6b44e6955359fb5b7ed"},
    };
    // With one case per enum name, a newly added kind fails here until its fingerprint is pinned.
    ASSERT_EQ(std::size(cases), EnumNames<AnalysisKind>::names.size());
    for (const Case& c : cases) {
        EXPECT_EQ(fingerprintOf(c.kind, std::nullopt), c.check) << rawValue(c.kind);
        // Fingerprinting by the kind's raw name has to land on the same value as fingerprinting by
        // the enum.
        EXPECT_EQ(AnalysisKinds::fingerprint(versions, RequestedKind::named(std::string(rawValue(c.kind))), hash,
                                             std::nullopt),
                  c.check);
    }
}

// Where each kind is measured decides which other records one run leaves
// behind (the sound pass stores three) and whether a frame pass starts from
// the file's scene scan; its revision and whether heardAs counts name its records.
TEST(AnalysisKinds, EveryKindTakesItsRoadAndItsRevision) {
    struct Case {
        AnalysisKind kind;
        AnalysisRoad road;
        bool sharesSceneScan;
        std::string_view revision;
    };
    const Case cases[] = {
        {AnalysisKind::transcript, AnalysisRoad::speech, false, ""},
        {AnalysisKind::silences, AnalysisRoad::soundPass, false, ""},
        {AnalysisKind::loudness, AnalysisRoad::soundPass, false, "2"},
        {AnalysisKind::waveform, AnalysisRoad::soundPass, false, ""},
        {AnalysisKind::isolation, AnalysisRoad::voice, false, ""},
        {AnalysisKind::faces, AnalysisRoad::frames, true, ""},
        {AnalysisKind::scenes, AnalysisRoad::frames, true, ""},
        {AnalysisKind::colorStats, AnalysisRoad::frames, true, "3"},
        {AnalysisKind::frameScores, AnalysisRoad::frames, false, ""},
        {AnalysisKind::textRegions, AnalysisRoad::frames, false, ""},
        {AnalysisKind::matte, AnalysisRoad::ownMethod, false, ""},
    };
    // As above, every enum name needs a row in this table.
    ASSERT_EQ(std::size(cases), EnumNames<AnalysisKind>::names.size());
    for (const Case& c : cases) {
        const AnalysisKindRow& row = rowOf(c.kind);
        const std::string_view name = rawValue(c.kind);
        EXPECT_EQ(row.recipe.kind, c.kind);
        EXPECT_EQ(row.road, c.road) << name;
        EXPECT_EQ(row.sharesSceneScan, c.sharesSceneScan) << name;
        EXPECT_EQ(row.recipe.revision, c.revision) << name;
        // Loudness is the only kind whose recipe includes heardAs.
        EXPECT_EQ(row.recipe.heardAsCounts, c.kind == AnalysisKind::loudness) << name;
        // A frame analyzer is present exactly when the kind's road is frames.
        EXPECT_EQ(row.frames.analyse != nullptr, c.road == AnalysisRoad::frames) << name;
    }
    EXPECT_EQ(rowOf(AnalysisKind::matte).ownMethod, "matte.build");
}

// A requested kind takes its kind's recipe; a name outside the table the
// plain one, which for "scene_scan" is the scene-scan record's.
TEST(AnalysisKinds, ARequestedKindIsFingerprintedUnderItsName) {
    auto requested = [](const std::string& name, const std::optional<std::string>& heardAs) {
        return AnalysisKinds::fingerprint(versions, RequestedKind::named(name), hash, heardAs);
    };
    EXPECT_EQ(requested("loudness", "music"), fingerprintOf(AnalysisKind::loudness, "music"));
    // The parts are the kind, the same "2" every recipe here carries after its kind, the hash, the
    // version, then heardAs, and the revision last.
    EXPECT_EQ(requested("loudness", "music"), derived({"loudness", "2", hash, "0.1.0", "music", "2"}));
    EXPECT_EQ(requested("color_stats", std::nullopt), fingerprintOf(AnalysisKind::colorStats, std::nullopt));
    // scene_scan is not in the table, so it gets the plain recipe: no heardAs part and no
    // revision, even though "music" was asked.
    EXPECT_EQ(requested("scene_scan", "music"), versions.plainFingerprint(SceneScanRecord::scanKind, hash));
    EXPECT_EQ(requested("scene_scan", "music"), derived({"scene_scan", "2", hash, "0.1.0"}));
    // An unknown name like "sparkles" falls back to the same plain recipe rather than failing.
    EXPECT_EQ(requested("sparkles", "music"), derived({"sparkles", "2", hash, "0.1.0"}));
}

// The records of a recipe of their own keep their revisions beside their kinds.
TEST(AnalysisKinds, OwnRecipesKeepTheirRevisions) {
    // Matte's own recipe adds the revision and the extra parts "hybrid" and "1280"; its value is
    // pinned here.
    EXPECT_EQ(versions.ownFingerprint(rawValue(AnalysisKind::matte), MatteService::revision, hash, {"hybrid", "1280"}),
              "5992ca1246ed2f4daa0fa1eb42f079a53c93a36ef97008a9da86937e0eb2930e");
    TranscriptAnalysis transcripts;
    transcripts.versions = versions;
    // After the language comes the transcriber's raw name. With false, the next part is
    // "unaligned"; with true, it is the CTC model's sha256. The last part is "system" for this
    // transcriber and the Whisper model's sha256 in the second case.
    EXPECT_EQ(transcripts.fingerprint(hash, "en", TranscriberKind::speechTranscriber, false),
              derived({"transcript", "2", "4", hash, "0.1.0", "en", "speech_transcriber", "unaligned", "system"}));
    EXPECT_EQ(transcripts.fingerprint(hash, "de", TranscriberKind::whisperLargeV3, true),
              derived({"transcript", "2", "4", hash, "0.1.0", "de", "whisper_large_v3", ModelCatalog::ctcLv60().sha256,
                       ModelCatalog::whisperLargeV3().sha256}));
    // This "1" is the third part of the voice_language recipe in the records tests.
    EXPECT_EQ(VoiceLanguageRecord::revision, "1");
}

// Findings of another type than the kind's analyzer gives are a fault of the
// engine, never a record of the wrong shape.
TEST(AnalysisKinds, FindingsOfTheWrongTypeAreAnInternalFault) {
    const RecordSubject subject{"a", hash, "f"};
    for (const AnalysisKind kind : {AnalysisKind::faces, AnalysisKind::scenes, AnalysisKind::colorStats,
                                    AnalysisKind::frameScores, AnalysisKind::textRegions}) {
        try {
            // 42 is an int, and none of these kinds records an int. record has to throw, so
            // reaching ADD_FAILURE means it returned instead.
            rowOf(kind).frames.record(FrameFindings(42), subject);
            ADD_FAILURE() << rawValue(kind) << " recorded an int";
        } catch (const EngineFailure& failure) {
            EXPECT_EQ(failure.code, -32603) << rawValue(kind);
            EXPECT_EQ(failure.message, "A frame analyzer found what its kind can't record.");
        }
    }
}
