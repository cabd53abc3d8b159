/*
 * Tests the ONNX-backed emission model and the aligner cache against generated model fixtures.
 * `packageOf` copies a fixture into a fresh package folder, and `compiled` compiles each fixture
 * once per process and keeps the loaded model in a static map for the tests that follow. The
 * checks cover frame counts, input normalisation and padding, half-precision output, and the
 * failures for a wrong output shape and a missing compiled model. They also check that the cache
 * compiles once under a checksum and rebuilds a half-written compiled model.
 */
#include "Adapters/Speech/InstalledSpeechModels.hpp"
#include "Adapters/Speech/OnnxEmissionModel.hpp"

#include "tests/support/SpeechModels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>

#include <unistd.h>

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Builds a package folder holding the fixture as model.onnx. The folder above it is removed first,
// so each call with a given `name` starts empty.
fs::path packageOf(const std::string& model, const std::string& name) {
    const fs::path package = fs::path(KORVEL_TEST_TMP) / "emission" / name / "w2v.mlpackage";
    fs::remove_all(package.parent_path());
    fs::create_directories(package);
    fs::copy_file(SpeechModels::path(model), package / "model.onnx");
    return package;
}

// A compiled model shared by the tests of one process; each process has its own
// folder, since CTest runs these tests side by side.
OnnxEmissionModel& compiled(const std::string& model) {
    // Keyed by fixture file name; the models live until the process exits.
    static std::map<std::string, std::unique_ptr<OnnxEmissionModel>> models;
    auto& slot = models[model];
    if (!slot) {
        const fs::path package = packageOf(model, model + "-package-" + std::to_string(::getpid()));
        const fs::path into = package.parent_path() / "compiled";
        fs::create_directories(into);
        OnnxEmissionModel::compile(package, into);
        slot = std::make_unique<OnnxEmissionModel>(into);
    }
    return *slot;
}

TEST(OnnxEmissionModel, FramesAreWhatRealSoundFills) {
    OnnxEmissionModel& model = compiled("emission.onnx");
    struct Case {
        size_t samples;
        int64_t frames;
    };
    // One frame for every 320 samples: 319 give 0 and 320 give 1. 14 s is 224,000 samples, which
    // is 700 frames. 300,000 samples would be 937, but only the first 240,000 count, giving 750.
    for (const Case& c : std::vector<Case>{{0, 0}, {319, 0}, {320, 1}, {14 * 16'000, 700}, {300'000, 750}}) {
        std::vector<float> samples(c.samples);
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(static_cast<float>(i) * 0.05f);
        const CTCEmissions e = model.logProbabilities(samples, 0);
        EXPECT_EQ(e.frames, c.frames) << c.samples;
        EXPECT_EQ(e.vocabulary, 32) << c.samples;
        EXPECT_EQ(e.values.size(), static_cast<size_t>(c.frames * 32)) << c.samples;
    }
    // Log-probabilities: each frame's letters sum to one.
    std::vector<float> samples(16'000, 0.25f);
    // One differing sample keeps the input from being constant, since a constant input normalises
    // to all zeros.
    samples[100] = -0.5f;
    const CTCEmissions e = model.logProbabilities(samples, 0);
    double sum = 0;
    // Values run frame by frame with `vocabulary` entries each, so the first 32 values are frame
    // 0.
    for (int64_t v = 0; v < e.vocabulary; ++v) sum += std::exp(static_cast<double>(e.values[static_cast<size_t>(v)]));
    EXPECT_NEAR(sum, 1.0, 1e-4);
}

TEST(OnnxEmissionModel, InputIsNormalisedAndPadded) {
    const std::vector<float> constant(1000, 0.7f);
    // Zero mean, unit variance: with no spread, every value, padding included, comes out as 0.
    for (float x : OnnxEmissionModel::input(constant)) EXPECT_EQ(x, 0.0f);
    const std::vector<float> two{1.0f, 3.0f};
    const std::vector<float> in = OnnxEmissionModel::input(two);
    ASSERT_EQ(in.size(), 240'000u);
    // {1, 3} has mean 2 and standard deviation 1, giving -1 and 1; zeros pad the rest to 240,000.
    EXPECT_FLOAT_EQ(in[0], -1.0f);
    EXPECT_FLOAT_EQ(in[1], 1.0f);
    EXPECT_EQ(in[2], 0.0f);
    // Beyond 15 s nothing counts, not even for the statistics.
    std::vector<float> longer(300'000, 0.0f);
    longer[0] = 1.0f;
    longer[250'000] = 1000.0f;
    const std::vector<float> cut = OnnxEmissionModel::input(longer);
    // Only the first 240,000 samples are used, so the 1000 at 250,000 is dropped. With a single 1
    // among N = 240,000, the population deviation is sqrt(N-1)/N, so the 1 normalises to
    // sqrt(N-1).
    EXPECT_NEAR(cut[0], std::sqrt(239'999.0), 1e-1);
}

TEST(OnnxEmissionModel, HalfPrecisionOutputReadsAsTheSameValues) {
    std::vector<float> samples(32'000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(static_cast<float>(i) * 0.01f);
    const CTCEmissions full = compiled("emission.onnx").logProbabilities(samples, 0);
    const CTCEmissions half = compiled("emission-f16.onnx").logProbabilities(samples, 0);
    ASSERT_EQ(full.frames, half.frames);
    // Half-precision values may drift by up to 0.02 per log-probability.
    for (size_t i = 0; i < full.values.size(); ++i) EXPECT_NEAR(full.values[i], half.values[i], 0.02) << i;
}

TEST(OnnxEmissionModel, AnOutputOfTwoDimensionsIsAnUnexpectedShape) {
    std::vector<float> samples(16'000, 0.1f);
    try {
        compiled("emission-flat.onnx").logProbabilities(samples, 0);
        FAIL();
    } catch (const EngineFailure& f) {
        // The same code as the load failure below; only the message tells them apart.
        EXPECT_EQ(f.code, -32603);
        EXPECT_EQ(f.message, "The alignment model returned an unexpected shape.");
    }
}

TEST(OnnxEmissionModel, AMissingCompiledModelFailsToLoad) {
    try {
        OnnxEmissionModel model(fs::path(KORVEL_TEST_TMP) / "emission" / "nowhere");
        FAIL();
    } catch (const EngineFailure& f) {
        EXPECT_EQ(f.code, -32603);
        EXPECT_EQ(f.message.rfind("Could not load the alignment model: ", 0), 0u) << f.message;
    }
}

TEST(AlignerCache, CompilesOnceUnderTheChecksumAndKeepsTheModel) {
    const fs::path package = packageOf("emission.onnx", "cache");
    const fs::path folder = package.parent_path() / "compiled";
    // The compiled form is stored in a folder named after this checksum string plus ".mlmodelc".
    const std::string sha(64, 'a');
    AlignerCache cache(folder);
    auto first = cache.model(package, sha);
    EXPECT_TRUE(fs::is_regular_file(folder / (sha + ".mlmodelc") / "model.ort"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{sha + ".mlmodelc"}); // no temporary folder left
    fs::remove_all(package);
    // The package is gone, so an equal pointer shows the cache kept the model in memory under the
    // checksum.
    EXPECT_EQ(cache.model(package, sha), first); // kept: the disk is not asked again

    // A later process loads the compiled form without the package.
    AlignerCache later(folder);
    // A fresh cache over the same folder must load model.ort from disk, since the package no
    // longer exists.
    EXPECT_NE(later.model(package, sha), nullptr);
}

TEST(AlignerCache, AHalfWrittenCompiledModelIsMadeAgain) {
    const fs::path package = packageOf("emission.onnx", "repair");
    const fs::path folder = package.parent_path() / "compiled";
    const std::string sha(64, 'b');
    fs::create_directories(folder / (sha + ".mlmodelc"));
    // A truncated model.ort sits where the compiled form belongs; the cache must recompile from
    // the package rather than fail.
    std::ofstream(folder / (sha + ".mlmodelc") / "model.ort") << "cut short";
    AlignerCache cache(folder);
    auto model = cache.model(package, sha);
    ASSERT_NE(model, nullptr);
    std::vector<float> samples(16'000, 0.1f);
    // 16,000 samples at one frame per 320 give 50 frames.
    EXPECT_EQ(model->logProbabilities(samples, 0).frames, 50);
}

} // namespace
} // namespace korvel
