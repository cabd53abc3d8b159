/*
 * Tests the scene pass, its memo, its stored record, the colour pass and the analysis gates
 * against videos that the fixtures make with ffmpeg. Scene cuts are checked against ffmpeg's own
 * scdet filter, and progress reports are captured through a JobContext callback. The memo is
 * exercised on private copies of a fixture, so a copy's write time can be moved without touching
 * the shared file. The colour pass runs cold and then warm on one memo, so the second run finds
 * the scene result already known.
 */
#include "Adapters/Media/SourceLibrary.hpp"
#include "Adapters/Vision/AnalysisGates.hpp"
#include "Adapters/Vision/ColorAnalyzer.hpp"
#include "Adapters/Vision/SceneAnalyzer.hpp"
#include "Adapters/Vision/SceneScanMemo.hpp"
#include "tests/adapters/vision/VisionFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <future>
#include <thread>

using namespace korvel;
namespace fs = std::filesystem;

namespace {

// The cut times that ffmpeg's own scene detector finds, in microseconds.
std::vector<int64_t> scdetCuts(const fs::path& file) {
    // scdet prints each detected cut's metadata to standard output through metadata=print:file=-,
    // and the null muxer discards the decoded video.
    auto out = korvel::testing::runCommand("ffmpeg -nostdin -v error -i '" + file.string() +
                                           "' -vf scdet=threshold=10,metadata=print:file=- -f null -");
    std::vector<int64_t> cuts;
    // A failed command gives an empty list, so the cut comparison then fails instead of throwing.
    if (!out) return cuts;
    std::istringstream lines(*out);
    std::string line;
    while (std::getline(lines, line)) {
        auto at = line.find("lavfi.scd.time=");
        // 15 is the length of "lavfi.scd.time=", so the substring starts at the seconds value; for
        // example 2.000000 becomes 2'000'000 µs after rounding.
        if (at != std::string::npos) cuts.push_back(std::llround(std::stod(line.substr(at + 15)) * 1e6));
    }
    return cuts;
}

std::vector<EngineProgress> progressOf(const std::function<void(const JobContext&)>& run) {
    std::vector<EngineProgress> reports;
    // Reports are appended in the order the job sends them, so callers can check their count and
    // their first and last entries.
    JobContext job([&](const EngineProgress& p) { reports.push_back(p); });
    run(job);
    return reports;
}

fs::path copyOf(const fs::path& file, const std::string& name) {
    // The folder is keyed by process id, so test processes running side by side never write over
    // each other's copies.
    fs::path folder = fs::path(KORVEL_TEST_TMP) / "scenes" / std::to_string(getpid());
    fs::create_directories(folder);
    fs::copy_file(file, folder / name, fs::copy_options::overwrite_existing);
    return folder / name;
}

} // namespace

// The fixture joins three 2 s sources at 2 s and 4 s at 25 fps, so exactly three spans are
// expected.
TEST(SceneAnalyzer, CutsLandOnTheJoinsAsFfmpegFindsThem) {
    fs::path file = VisionFixtures::path("three-sources.mp4");
    SceneScanMemo memo;
    auto result = SceneAnalyzer::analyze(file, *SourceLibrary::shared(), JobContext::silent(), memo);
    EXPECT_EQ(result.durationUs, 6'000'000);
    ASSERT_EQ(result.spans.size(), 3u);
    EXPECT_EQ(result.spans[0], (SceneSpan{0, 2'000'000, 1}));
    EXPECT_EQ(result.spans[1].startUs, 2'000'000);
    EXPECT_EQ(result.spans[2].startUs, 4'000'000);
    EXPECT_EQ(result.spans[2].endUs, 6'000'000);
    std::vector<int64_t> ours{result.spans[1].startUs, result.spans[2].startUs};
    // Our cut times must equal scdet's to the microsecond, not merely fall near them.
    EXPECT_EQ(ours, scdetCuts(file));
    // A cut is a picture change, not a colour shift inside a scene.
    for (int64_t step : result.colorSteps) EXPECT_TRUE(step == 2'000'000 || step == 4'000'000) << step;
}

TEST(SceneAnalyzer, ProgressEveryThirtyFramesAndTheMemoSkipsThePass) {
    fs::path file = VisionFixtures::path("three-sources.mp4");
    SceneScanMemo memo;
    auto first = progressOf([&](const JobContext& job) { SceneAnalyzer::analyze(file, *SourceLibrary::shared(), job, memo); });
    // 6 s at 25 fps gives 150 frames, and a report every 30 frames gives 5. The first report comes
    // at frame index 29, which is 29 × 40'000 = 1'160'000 µs.
    ASSERT_EQ(first.size(), 5u); // 150 frames
    EXPECT_EQ(first[0].done, 1'160'000);
    EXPECT_EQ(first[0].total, 6'000'000);
    EXPECT_EQ(first[0].unit, EngineProgress::Unit::microseconds);
    // The second pass on the same memo takes the remembered result, so no frames are read and no
    // progress is reported.
    EXPECT_TRUE(progressOf([&](const JobContext& job) { SceneAnalyzer::analyze(file, *SourceLibrary::shared(), job, memo); }).empty());
}

TEST(SceneAnalyzer, DistancesOfFrames) {
    std::vector<uint8_t> black(1728, 0), white(1728, 255), shorter(3, 0);
    EXPECT_EQ(SceneAnalyzer::distance(black, black), 0);
    // The largest possible difference is 1. Inputs of unequal length or empty inputs both give 0
    // rather than failing.
    EXPECT_EQ(SceneAnalyzer::distance(black, white), 1);
    EXPECT_EQ(SceneAnalyzer::distance(shorter, white), 0);
    EXPECT_EQ(SceneAnalyzer::distance({}, {}), 0);
}

TEST(SceneScanMemo, KeepsTheFirstResultAndTheLastEight) {
    SceneScanMemo memo;
    std::vector<fs::path> files;
    // The memo keys on the file, so nine distinct copies are needed to overflow a memo that keeps
    // eight.
    for (int i = 0; i < 9; ++i) files.push_back(copyOf(MediaFixtures::path("plain.mp4"), "memo-" + std::to_string(i) + ".mp4"));
    SceneAnalyzer::Result a{{{0, 1, 1}}, 1, {}}, b{{{0, 2, 1}}, 2, {}};
    memo.remember(a, files[0]);
    // Remembering again for a file already known leaves the first result in place.
    memo.remember(b, files[0]);
    EXPECT_EQ(memo.known(files[0]), a);
    for (int i = 1; i < 9; ++i) memo.remember(b, files[size_t(i)]);
    // Eight newer files push the oldest one out.
    EXPECT_FALSE(memo.known(files[0]));
    EXPECT_EQ(memo.known(files[8]), b);
    // A touched file is another file.
    fs::last_write_time(files[8], fs::last_write_time(files[8]) + std::chrono::seconds(5));
    // A changed write time makes the same path count as an unknown file.
    EXPECT_FALSE(memo.known(files[8]));
    int scans = 0;
    auto scan = [&] {
        ++scans;
        return a;
    };
    EXPECT_EQ(memo.result(files[8], scan), a);
    EXPECT_EQ(memo.result(files[8], scan), a);
    // result runs the scan only on a miss and remembers what it returns, so the second call costs
    // nothing.
    EXPECT_EQ(scans, 1);
    EXPECT_EQ(memo.result(MediaFixtures::folder() / "gone.mp4", scan), a);
    EXPECT_EQ(memo.result(MediaFixtures::folder() / "gone.mp4", scan), a);
    // A file that does not exist is scanned on every call and never remembered, so the count rises
    // from 1 to 3.
    EXPECT_EQ(scans, 3);
    EXPECT_FALSE(memo.known(MediaFixtures::folder() / "gone.mp4"));
}

TEST(SceneScanRecord, RoundTripsAndRefusesDamagedRecords) {
    // The Result holds spans of {start, end, score}, then the duration, then the colour steps.
    SceneAnalyzer::Result result{{{0, 3'000'000, 1}, {3'000'000, 8'000'000, 0.625}}, 8'000'000, {1'000'000, 5'000'000}};
    SceneScanRecord model("aa", "bb", result);
    JSONValue encoded = model.encoded();
    EXPECT_EQ(encoded.member("kind")->stringValue(), "scene_scan");
    auto back = SceneScanRecord::decoded(JSONValue::parsing(encoded.canonical()));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->result(), result);

    auto withExtra = JSONValue::parsing(encoded.canonical());
    (*withExtra.objectPtr())["extra"] = JSONValue(true);
    // An unknown member does not make a record damaged.
    EXPECT_TRUE(SceneScanRecord::decoded(withExtra));

    // Each record breaks one rule: colorSteps missing; spans ending at 5 before a duration of 9;
    // spans not starting at 0; spans overlapping (6 then 5); steps out of order; a step past the
    // duration; a score written as a string; a negative duration.
    const char* damaged[] = {
        R"({"kind":"scene_scan","contentHash":"a","fingerprint":"b","spans":[],"durationUs":0})",
        R"({"kind":"scene_scan","contentHash":"a","fingerprint":"b","spans":[{"startUs":0,"endUs":5,"score":1}],"durationUs":9,"colorSteps":[]})",
        R"({"kind":"scene_scan","contentHash":"a","fingerprint":"b","spans":[{"startUs":1,"endUs":9,"score":1}],"durationUs":9,"colorSteps":[]})",
        R"({"kind":"scene_scan","contentHash":"a","fingerprint":"b","spans":[{"startUs":0,"endUs":6,"score":1},{"startUs":5,"endUs":9,"score":1}],"durationUs":9,"colorSteps":[]})",
        R"({"kind":"scene_scan","contentHash":"a","fingerprint":"b","spans":[{"startUs":0,"endUs":9,"score":1}],"durationUs":9,"colorSteps":[7,3]})",
        R"({"kind":"scene_scan","contentHash":"a","fingerprint":"b","spans":[{"startUs":0,"endUs":9,"score":1}],"durationUs":9,"colorSteps":[12]})",
        R"({"kind":"scene_scan","contentHash":"a","fingerprint":"b","spans":[{"startUs":0,"endUs":9,"score":"1"}],"durationUs":9,"colorSteps":[]})",
        R"({"kind":"scene_scan","contentHash":"a","fingerprint":"b","spans":[],"durationUs":-4,"colorSteps":[]})",
    };
    for (const char* text : damaged) EXPECT_FALSE(SceneScanRecord::decoded(JSONValue::parsing(text))) << text;
    // An empty scan with zero duration is still a valid record.
    EXPECT_TRUE(SceneScanRecord::decoded(JSONValue::parsing(
        R"({"kind":"scene_scan","contentHash":"a","fingerprint":"b","spans":[],"durationUs":0,"colorSteps":[]})")));
}

TEST(ColorAnalyzer, TakesOfTheThreeSourcesAndTheirSamples) {
    fs::path file = VisionFixtures::path("three-sources.mp4");
    SceneScanMemo memo;
    auto cold = progressOf([&](const JobContext& job) { ColorAnalyzer::measure(file, *SourceLibrary::shared(), job, memo); });
    ASSERT_FALSE(cold.empty());
    EXPECT_EQ(cold.front().unit, EngineProgress::Unit::items);
    // On a cold run the scene pass and the colour pass report in one item scale, so the first
    // report falls at most halfway and the last comes near the end.
    EXPECT_LE(cold.front().done, 500);
    EXPECT_GE(cold.back().done, 990);
    std::vector<EngineProgress> warm;
    ColorAnalyzer::Measured measured;
    warm = progressOf([&](const JobContext& job) { measured = ColorAnalyzer::measure(file, *SourceLibrary::shared(), job, memo); });
    // With the scene pass known the colour pass is the whole, in the same unit.
    ASSERT_FALSE(warm.empty());
    EXPECT_EQ(warm.front().unit, EngineProgress::Unit::items);
    EXPECT_EQ(warm.front().total, 1000);
    EXPECT_GE(warm.back().done, 990);

    ASSERT_GE(measured.takes.size(), 3u);
    EXPECT_EQ(measured.takes.front().startUs, 0);
    EXPECT_EQ(measured.takes.back().endUs, 6'000'000);
    for (const auto& take : measured.takes) {
        // Each take carries a luma layout of 144 values, and its percentiles must be ordered.
        EXPECT_EQ(take.lumaLayout.size(), 144u);
        EXPECT_LE(take.lumaP05, take.lumaP50);
        EXPECT_LE(take.lumaP50, take.lumaP95);
        for (const auto& [name, value] : take.autoAdjustments) EXPECT_TRUE(std::isfinite(value)) << name;
    }
    ASSERT_EQ(measured.samples.size(), 12u);
    // The first frame (every 40 ms) at or after each half second.
    for (size_t i = 0; i < measured.samples.size(); ++i)
        EXPECT_EQ(measured.samples[i].atUs, (int64_t(i) * 500'000 + 39'999) / 40'000 * 40'000);
}

TEST(ColorAnalyzer, AGreenFrameMeasuresGreen) {
    SceneScanMemo memo;
    auto measured = ColorAnalyzer::measure(VisionFixtures::path("green.mp4"), *SourceLibrary::shared(), JobContext::silent(), memo);
    ASSERT_EQ(measured.takes.size(), 1u);
    const auto& take = measured.takes[0];
    EXPECT_GT(take.meanRgb.g, 0.95);
    EXPECT_LT(take.meanRgb.r, 0.05);
    EXPECT_FALSE(take.brightRgb); // a zero channel is never neutral
    // A flat colour gives the same luma in every layout cell.
    for (double v : take.lumaLayout) EXPECT_NEAR(v, take.lumaLayout[0], 0.01);
}

TEST(AnalysisGates, ForegroundNarrowsRendersAndPassesErrors) {
    int videoUsed = -1;
    EXPECT_EQ(AnalysisGates::run([&] {
                  videoUsed = AnalysisGates::video().used();
                  return 7;
              }),
              7);
    // Inside run one video slot is taken, and it is released once run returns.
    EXPECT_EQ(videoUsed, 1);
    EXPECT_EQ(AnalysisGates::video().used(), 0);
    // With one render running, a second waits while a foreground analysis is
    // in flight and is admitted once it ends.
    AnalysisGates::renders().acquire();
    std::atomic<bool> admitted{false};
    std::thread render;
    AnalysisGates::run([&] {
        render = std::thread([&] {
            AnalysisGates::renders().acquire();
            admitted = true;
            AnalysisGates::renders().release();
        });
        while (AnalysisGates::renders().waiting() == 0) std::this_thread::yield();
        EXPECT_FALSE(admitted);
        return 0;
    });
    // The join stays outside run because the render thread is admitted only after the foreground
    // run ends.
    render.join();
    EXPECT_TRUE(admitted);
    AnalysisGates::renders().release();
    EXPECT_THROW(AnalysisGates::run([]() -> int { throw EngineFailure(-32001, "The file is not there anymore."); }),
                 EngineFailure);
    // After an exception passes out of run, no video or render slot stays taken.
    EXPECT_EQ(AnalysisGates::video().used(), 0);
    EXPECT_EQ(AnalysisGates::renders().used(), 0);
}

TEST(AnalysisGates, BackgroundRunsOneAtATimeThroughAhead) {
    std::promise<std::pair<int, int>> seen;
    BlockingExecutor::shared().enqueue(TaskPriority::background, [&] {
        // A background task inside run takes an ahead slot and no video slot, and the promise
        // carries both counts back to the test thread.
        seen.set_value(AnalysisGates::run([] { return std::pair{AnalysisGates::ahead().used(), AnalysisGates::video().used()}; }));
    });
    EXPECT_EQ(seen.get_future().get(), (std::pair{1, 0}));
    EXPECT_EQ(AnalysisGates::ahead().used(), 0);
}

TEST(ColorAnalyzer, AdjustmentValuesAreNamedAndFinite) {
    std::vector<AutoAdjustments::Filter> filters{
        {"CIVibrance", {{"inputAmount", {0.4}, false}}},
        {"CIToneCurve", {{"inputPoint1", {0.25, NAN}, true}, {"inputPoint2", {0.5, 0.6}, true}}},
        {"CIHighlightShadowAdjust", {{"inputShadowAmount", {INFINITY}, false}}},
    };
    auto values = ColorAnalyzer::adjustmentValues(filters);
    // Names are joined with dots, and parameters marked true get an index suffix. Each non-finite
    // value is dropped on its own, so inputPoint1 keeps only index 0 and the infinite shadow
    // amount disappears entirely.
    EXPECT_EQ(values, (std::vector<std::pair<std::string, double>>{{"CIVibrance.inputAmount", 0.4},
                                                                   {"CIToneCurve.inputPoint1.0", 0.25},
                                                                   {"CIToneCurve.inputPoint2.0", 0.5},
                                                                   {"CIToneCurve.inputPoint2.1", 0.6}}));
}
