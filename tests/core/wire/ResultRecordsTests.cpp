/*
 * Checks the JSON each analysis record writes. Every kind carries the same five header keys plus
 * its own keys. Numbers are clamped and rounded to fixed decimals. Nullable keys are written as
 * null, while optional keys are left out. Decoding refuses a required key that is missing. Each
 * test encodes records and compares member sets or canonical text, whose keys come out sorted in
 * the expected strings.
 */
#include "Core/Wire/ColorStatsWire.hpp"
#include "Core/Wire/FacesWire.hpp"
#include "Core/Wire/FrameScoresWire.hpp"
#include "Core/Wire/LoudnessWire.hpp"
#include "Core/Wire/MatteWire.hpp"
#include "Core/Wire/ScenesWire.hpp"
#include "Core/Wire/SilencesWire.hpp"
#include "Core/Wire/TextRegionsWire.hpp"
#include "Core/Wire/TranscriptWire.hpp"
#include "Core/Wire/WaveformWire.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

using namespace korvel;

namespace {
// Gives the member names of an object, or an empty set for any other value, so a record that
// doesn't encode as an object fails the comparison instead of crashing.
std::set<std::string> keys(const JSONValue& v) {
    std::set<std::string> out;
    if (const auto* o = v.objectPtr())
        for (const auto& [k, _] : *o) out.insert(k);
    return out;
}

// Merges the header keys that every kind shares into a kind's own keys; the set absorbs a name
// that appears in both.
std::set<std::string> withHeader(std::set<std::string> own) {
    own.insert({"kind", "assetId", "contentHash", "engineVersion", "fingerprint"});
    return own;
}

// A missing key gives the shared default-built value instead of a null pointer, so each EXPECT can
// compare directly.
const JSONValue& at(const JSONValue& v, std::string_view key) {
    static const JSONValue none;
    const JSONValue* m = v.member(key);
    return m ? *m : none;
}
} // namespace

// Each record is built from empty results, so the key set shows which keys are written even when
// there is no data.
TEST(ResultRecords, EveryKindWritesItsHeaderAndOwnKeys) {
    struct Case {
        JSONValue encoded;
        std::string kind;
        std::set<std::string> own;
    };
    const Case cases[] = {
        {encoding(SilencesAnalysisRecord("a", "h", "f", {})), "silences", {"measurement", "runs"}},
        {encoding(LoudnessAnalysisRecord("a", "h", "f", {})), "loudness", {"integratedLufs", "truePeakDb", "phrases"}},
        {encoding(WaveformAnalysisRecord("a", "h", "f", {})), "waveform", {"bucketUs", "peaks"}},
        {encoding(IsolationAnalysisRecord("a", "h", "f", {})), "isolation", {"bucketUs", "peaks"}},
        {encoding(ScenesAnalysisRecord("a", "h", "f", {})), "scenes", {"scenes"}},
        {encoding(FacesAnalysisRecord("a", "h", "f", {}, {})), "faces", {"samples", "tracks"}},
        {encoding(FrameScoresAnalysisRecord("a", "h", "f", {})), "frame_scores", {"samples"}},
        {encoding(ColorStatsAnalysisRecord("a", "h", "f", {}, {})), "color_stats", {"takes", "samples"}},
        {encoding(TextRegionsAnalysisRecord("a", "h", "f", {})), "text_regions", {"samples"}},
        {encoding(TranscriptAnalysisRecord("a", "h", "f", "en", "whisper_large_v3", false, {}, {},
                                          std::vector<FillerCandidateRecord>{}, false)),
         "transcript", {"language", "transcriber", "provisional", "words", "sentences", "fillerCandidates"}},
        {encoding(MatteAnalysisRecord("a", "h", "f", "/m.mov", "foreground", 2, 2, 1, 40000, {})), "matte",
         {"path", "method", "width", "height", "frameCount", "durationUs", "quality"}},
    };
    for (const Case& c : cases) {
        // Streaming the kind names the failing case, since all cases share one loop.
        EXPECT_EQ(keys(c.encoded), withHeader(c.own)) << c.kind;
        EXPECT_EQ(at(c.encoded, "kind"), JSONValue(c.kind));
        // No constructor here takes a version; the encoder supplies it for every kind.
        EXPECT_EQ(at(c.encoded, "engineVersion"), JSONValue("0.1.0"));
        EXPECT_EQ(at(c.encoded, "assetId"), JSONValue("a"));
    }
}

TEST(ResultRecords, SilencesOfNoSoundAndRoundedRuns) {
    SilenceDetector::Result result;
    // Mean levels keep two decimals, with halves rounded away from zero: -47.125 becomes -47.13,
    // and -120 stays whole.
    result.runs = {{0, 100000, -47.125}, {100000, 200000, -120}};
    const JSONValue v = encoding(SilencesAnalysisRecord("a", "h", "f", result));
    EXPECT_EQ(at(v, "measurement").canonical(),
              R"({"floorDb":-120,"lowSeparation":true,"thresholdDb":-90,"voiceDb":-120,"windowUs":10000})");
    EXPECT_EQ(at(v, "runs").canonical(),
              R"([{"endUs":100000,"meanDb":-47.13,"startUs":0},{"endUs":200000,"meanDb":-120,"startUs":100000}])");
}

TEST(ResultRecords, LoudnessPhrasesKeepOrderAndAlwaysCarryGain) {
    // The phrases are out of time order, and the first has a zero-length span; both are written as
    // given. Gains round 2.345 to 2.35, and lufs round -20.004 to -20.
    LoudnessReading reading{-14.125, -1, {{500, 500, -70, 2.345}, {0, 400, -20.004, -4}}};
    const JSONValue v = encoding(LoudnessAnalysisRecord("a", "h", "f", reading));
    EXPECT_EQ(at(v, "integratedLufs"), JSONValue(-14.13));
    EXPECT_EQ(at(v, "truePeakDb"), JSONValue(-1));
    EXPECT_EQ(at(v, "phrases").canonical(),
              R"([{"gainDb":2.35,"lufs":-70,"span":{"endUs":500,"startUs":500}},)"
              R"({"gainDb":-4,"lufs":-20,"span":{"endUs":400,"startUs":0}}])");
    // Reading a stored phrase that has no gainDb leaves the gain empty rather than failing, so the
    // key is optional on read although it is always written.
    JSONValue stored = JSONValue::parsing(R"({"span":{"startUs":0,"endUs":1},"lufs":-3})");
    EXPECT_FALSE(decoded<LoudnessPhraseRecord>(stored).gainDb);
}

TEST(ResultRecords, NullableKeysAreWrittenAsNull) {
    // A missing face quality is written as null. A negative sharpness of -3 is written as 0, and
    // 1234.5678 keeps two decimals.
    const JSONValue score = encoding(FrameScoreRecord(500000, std::nullopt, -3));
    EXPECT_EQ(score.canonical(), R"({"atUs":500000,"faceQuality":null,"sharpness":0})");
    EXPECT_EQ(encoding(FrameScoreRecord(0, 1.2, 1234.5678)).canonical(),
              R"({"atUs":0,"faceQuality":1,"sharpness":1234.57})");
    // A face quality of zero is a value and is written as 0, not null.
    EXPECT_EQ(encoding(FrameScoreRecord(0, 0.0, 0)).canonical(), R"({"atUs":0,"faceQuality":0,"sharpness":0})");
    // faceQuality must be present on read, even if only as null; without it, decoding throws.
    EXPECT_THROW(decoded<FrameScoreRecord>(JSONValue::parsing(R"({"atUs":0,"sharpness":1})")), EngineFailure);

    // meanRgb keeps five decimals, and the luma layout is clamped, so 1.5 becomes 1. The auto
    // adjustments are written unrounded.
    const ColorTakeRecord take({0, 10}, MeanRgbRecord(2.0 / 3, 1.0 / 3, 1), std::nullopt, -1, 0.5, 2, {0.25, 1.5},
                              {{"vibrance.inputAmount", -1.234567891}});
    const JSONValue t = encoding(take);
    EXPECT_TRUE(at(t, "brightRgb").isNull());
    EXPECT_EQ(at(t, "meanRgb").canonical(), R"({"b":1,"g":0.33333,"r":0.66667})");
    EXPECT_EQ(at(t, "lumaLayout").canonical(), "[0.25,1]");
    EXPECT_EQ(at(t, "autoAdjustments").canonical(), R"({"vibrance.inputAmount":-1.234567891})");

    TranscriptWordRecord word{"hi", 0, 10, std::nullopt, false};
    EXPECT_EQ(encoding(word).canonical(), R"({"confidence":null,"endUs":10,"filler":false,"startUs":0,"text":"hi"})");
    // The finding's kind is written in snake case, and a missing word index is written as null.
    FillerFinding gap{FillerFinding::Kind::voicedGap, 1, 2, 3, 4, std::nullopt, true};
    EXPECT_EQ(encoding(FillerCandidateRecord(gap)).canonical(),
              R"({"auditionOnly":true,"cutEndUs":4,"cutStartUs":3,"endUs":2,"kind":"voiced_gap","startUs":1,"wordIndex":null})");
}

TEST(ResultRecords, OptionalKeysOfTranscriptFacesAndMatte) {
    const auto transcript = [](bool rough) {
        return encoding(TranscriptAnalysisRecord("a", "h", "f", "de", "whisper_large_v3", false, {}, {},
                                                std::vector<FillerCandidateRecord>{}, rough));
    };
    // roughTimes appears only when true, while fillerCandidates is written even when empty; on
    // read, its absence leaves the optional empty.
    EXPECT_FALSE(transcript(false).member("roughTimes"));
    EXPECT_EQ(at(transcript(true), "roughTimes"), JSONValue(true));
    EXPECT_EQ(at(transcript(false), "fillerCandidates").canonical(), "[]");
    const JSONValue noFillers = JSONValue::parsing(
        R"({"kind":"transcript","assetId":"a","contentHash":"h","engineVersion":"0.1.0","fingerprint":"f",)"
        R"("language":"en","transcriber":"whisper_large_v3","provisional":false,"words":[],"sentences":[]})");
    EXPECT_FALSE(decoded<TranscriptAnalysisRecord>(noFillers).fillerCandidates);

    // A null tracks value reads as absent and is then left out on writing, unlike the nullable
    // keys above.
    const JSONValue faces = JSONValue::parsing(
        R"({"kind":"faces","assetId":"a","contentHash":"h","engineVersion":"0.1.0","fingerprint":"f","samples":[],"tracks":null})");
    const FacesAnalysisRecord read = decoded<FacesAnalysisRecord>(faces);
    EXPECT_FALSE(read.tracks);
    EXPECT_FALSE(encoding(read).member("tracks"));

    // Here outerRingOpaque 1.0000049 clamps to 1 and largestAreaDrop -0.2 clamps to 0. With no
    // person coverage, all the person keys are dropped, even a non-empty withoutPerson.
    MatteQualityValues foreground{0.5, 1.0000049, -0.2, std::nullopt, {{0, 600000}}, std::nullopt, false};
    EXPECT_EQ(encoding(MatteQualityRecord(foreground)).canonical(),
              R"({"greenScreen":false,"largestAreaDrop":0,"meanCoverage":0.5,"outerRingOpaque":1})");
    MatteQualityValues person{0.123456, 0, 0, 0.9, {}, 0.3, true};
    EXPECT_EQ(encoding(MatteQualityRecord(person)).canonical(),
              R"({"greenScreen":true,"largestAreaDrop":0,"meanCoverage":0.12346,"outerRingOpaque":0,)"
              R"("peopleSeen":0.3,"personCoverage":0.9,"withoutPerson":[]})");
}

TEST(ResultRecords, ScoresAndWaveformPeaks) {
    // Scores are fractions: 0.7312345 becomes 0.73123, and 0.999996 becomes 1.
    std::vector<SceneRecord> scenes{{0, 40000, 1}, {40000, 80000, 0.7312345}, {80000, 90000, 0.999996}};
    const JSONValue v = encoding(ScenesAnalysisRecord("a", "h", "f", scenes));
    EXPECT_EQ(at(v, "scenes").canonical(),
              R"([{"score":1,"span":{"endUs":40000,"startUs":0}},{"score":0.73123,"span":{"endUs":80000,"startUs":40000}},)"
              R"({"score":1,"span":{"endUs":90000,"startUs":80000}}])");
    // A whole score is held as an integer, which is why the canonical text shows 1.
    EXPECT_TRUE(at(v, "scenes").arrayPtr()->front().member("score")->isInteger());

    // Peaks keep four decimals, so 0.99996f writes as 1.
    Waveform::Result peaks{10000, {0.5f, 1.0f, 0.99996f}};
    EXPECT_EQ(at(encoding(WaveformAnalysisRecord("a", "h", "f", peaks)), "peaks").canonical(), "[0.5,1,1]");
    // A default-built result still writes a bucket width of 10000.
    EXPECT_EQ(encoding(WaveformAnalysisRecord("a", "h", "f", {})).member("bucketUs")->intValue(), 10000);
}

TEST(ResultRecords, TextRegionsRoundEachSide) {
    // x = -0.1 clamps to 0. Each side is rounded on its own, with no refitting of the box, and the
    // confidence 2/3 becomes 0.66667.
    const TextRegionRecord region(-0.1, 0.2, 0.3, 0.1, 2.0 / 3);
    EXPECT_EQ(encoding(region).canonical(), R"({"box":{"h":0.1,"w":0.3,"x":0,"y":0.2},"confidence":0.66667})");
}

TEST(ResultRecords, NonFiniteValuesFailTheEncoding) {
    // A NaN loudness passes rounding unchanged, and the encoder then refuses it instead of writing
    // invalid JSON.
    LoudnessReading reading{std::nan(""), -1, {}};
    EXPECT_THROW(encoding(LoudnessAnalysisRecord("a", "h", "f", reading)), JSONEncodingError);
}
