#include "Core/Wire/AnalysisKind.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace korvel;

// The names are the wire's and the records': written out here, not taken
// from the table under test.
TEST(AnalysisKind, EveryKindRoundTripsThroughItsName) {
    struct Case {
        AnalysisKind kind;
        std::string_view name;
    };
    const Case cases[] = {
        {AnalysisKind::transcript, "transcript"},     {AnalysisKind::silences, "silences"},
        {AnalysisKind::loudness, "loudness"},         {AnalysisKind::waveform, "waveform"},
        {AnalysisKind::isolation, "isolation"},       {AnalysisKind::faces, "faces"},
        {AnalysisKind::scenes, "scenes"},             {AnalysisKind::colorStats, "color_stats"},
        {AnalysisKind::frameScores, "frame_scores"}, {AnalysisKind::textRegions, "text_regions"},
        {AnalysisKind::matte, "matte"},
    };
    ASSERT_EQ(std::size(cases), EnumNames<AnalysisKind>::names.size());
    std::set<AnalysisKind> seen;
    for (const Case& c : cases) {
        EXPECT_EQ(rawValue(c.kind), c.name);
        EXPECT_EQ(fromRawValue<AnalysisKind>(c.name), c.kind) << c.name;
        const RequestedKind requested = RequestedKind::named(std::string(c.name));
        EXPECT_EQ(requested.known, c.kind) << c.name;
        EXPECT_EQ(requested.name, c.name);
        seen.insert(c.kind);
    }
    EXPECT_EQ(seen.size(), std::size(cases));
}

// An unknown name is no kind, but stays as sent, to be refused with it.
TEST(AnalysisKind, AnUnknownNameIsRefusedAndKeptAsSent) {
    const std::string names[] = {"sparkles",   "",           "Scenes",         "color-stats",
                                 "colorStats", " faces",     "scene_scan",     "voice_language",
                                 std::string("faces\0", 6)};
    for (const std::string& name : names) {
        EXPECT_FALSE(fromRawValue<AnalysisKind>(name)) << name;
        const RequestedKind requested = RequestedKind::named(name);
        EXPECT_FALSE(requested.known) << name;
        EXPECT_EQ(requested.name, name);
    }
}

// Where each kind is measured decides which other records one run leaves
// behind (the sound pass stores three) and whether a frame pass starts from
// the file's scene scan.
TEST(AnalysisKind, EveryKindTakesItsRoad) {
    struct Case {
        AnalysisKind kind;
        AnalysisRoad road;
        bool sharesSceneScan;
    };
    const Case cases[] = {
        {AnalysisKind::transcript, AnalysisRoad::speech, false},  {AnalysisKind::silences, AnalysisRoad::soundPass, false},
        {AnalysisKind::loudness, AnalysisRoad::soundPass, false}, {AnalysisKind::waveform, AnalysisRoad::soundPass, false},
        {AnalysisKind::isolation, AnalysisRoad::voice, false},    {AnalysisKind::faces, AnalysisRoad::frames, true},
        {AnalysisKind::scenes, AnalysisRoad::frames, true},       {AnalysisKind::colorStats, AnalysisRoad::frames, true},
        {AnalysisKind::frameScores, AnalysisRoad::frames, false}, {AnalysisKind::textRegions, AnalysisRoad::frames, false},
        {AnalysisKind::matte, AnalysisRoad::ownMethod, false},
    };
    ASSERT_EQ(std::size(cases), analysisKinds.size());
    for (const Case& c : cases) {
        const AnalysisKindEntry& entry = entryOf(c.kind);
        EXPECT_EQ(entry.kind, c.kind);
        EXPECT_EQ(entry.road, c.road) << entry.name;
        EXPECT_EQ(entry.sharesSceneScan, c.sharesSceneScan) << entry.name;
        EXPECT_EQ(entry.heardAsCounts, c.kind == AnalysisKind::loudness) << entry.name;
    }
    EXPECT_EQ(entryOf(AnalysisKind::matte).ownMethod, "matte.build");
}
