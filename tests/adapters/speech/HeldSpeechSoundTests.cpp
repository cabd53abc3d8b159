// How much of a clip's 16 kHz sound the transcription holds at once: the
// system recogniser, the aligner and re-hearing read it window by window, so
// a clip four times as long holds no more.

#include "Adapters/Speech/OnnxEmissionModel.hpp"
#include "Adapters/Speech/PocketSphinxTranscriber.hpp"
#include "Core/Analysis/SilenceDetector.hpp"
#include "Core/Speech/TranscriptionPipeline.hpp"
#include "tests/support/SpeechModels.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace korvel {
namespace {

namespace fs = std::filesystem;

// The alignment model alone: the system recogniser hears, the aligner places.
struct AlignmentOnly : SpeechModelProviding {
    std::shared_ptr<EmissionModel> model;
    std::shared_ptr<Transcriber> qualityTranscriber() override { return nullptr; }
    std::shared_ptr<EmissionModel> emissionModel() override { return model; }
    void startInstallingIfNeeded() override {}
};

std::shared_ptr<EmissionModel> randomEmissionModel(const fs::path& folder) {
    fs::create_directories(folder / "package");
    fs::create_directories(folder / "compiled");
    fs::copy_file(SpeechModels::path("emission.onnx"), folder / "package" / OnnxEmissionModel::packageFileName,
                  fs::copy_options::overwrite_existing);
    OnnxEmissionModel::compile(folder / "package", folder / "compiled");
    return std::make_shared<OnnxEmissionModel>(folder / "compiled");
}

std::vector<float> floats(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// The short sentence `repeats` times, a pause after each, at a rate.
std::vector<float> talk(const fs::path& folder, int repeats, int rate) {
    const fs::path out = folder / ("talk-" + std::to_string(repeats) + "-" + std::to_string(rate) + ".f32");
    const bool made = testing::runCommand("ffmpeg -nostdin -v error -y -i '" + SpeechModels::path("hello.wav").string() +
                                          "' -af apad=pad_dur=0.7 -f wav - | ffmpeg -nostdin -v error -y -stream_loop " +
                                          std::to_string(repeats - 1) + " -f wav -i - -ac 1 -ar " + std::to_string(rate) +
                                          " -f f32le '" + out.string() + "'")
                          .has_value();
    if (!made) throw std::runtime_error("could not make the talk");
    return floats(out);
}

TEST(HeldSpeechSound, AClipFourTimesAsLongHoldsNoMoreOfItsSound) {
    const fs::path folder = fs::path(KORVEL_TEST_TMP) / ("held-speech-sound-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    auto models = std::make_shared<AlignmentOnly>();
    models->model = randomEmissionModel(folder / "emission");
    const TranscriptionPipeline pipeline(std::make_shared<PocketSphinxTranscriber>(), models);

    std::vector<int64_t> held;
    for (int repeats : {8, 32}) {
        const std::vector<float> s16 = talk(folder, repeats, 16'000);
        const std::vector<double> levels = SilenceDetector::windowLevels(talk(folder, repeats, 48'000), SilenceDetector::windowFrames);
        const SpeechSound sound(PCMSources::holding(PCMAudio(std::vector<std::vector<float>>{s16})));
        const TranscriptionPipeline::Outcome windowed = pipeline.runOnLevels(levels, sound, "en", JobContext::silent());
        held.push_back(sound.heldMaximum());
        EXPECT_TRUE(windowed.aligned);
        EXPECT_FALSE(windowed.words.empty());

        // Heard window by window or whole, the transcript is the same.
        const TranscriptionPipeline::Outcome whole = pipeline.runOnLevels(levels, s16, "en", JobContext::silent());
        EXPECT_EQ(windowed.words, whole.words) << repeats;
        EXPECT_EQ(windowed.sentences, whole.sentences) << repeats;
        EXPECT_EQ(windowed.fillers, whole.fillers) << repeats;
        EXPECT_EQ(windowed.reheard, whole.reheard) << repeats;
    }
    // At most one utterance or one re-heard stretch with its context: 30 s.
    EXPECT_LE(held[0], 30 * 16'000);
    EXPECT_EQ(held[1], held[0]);
    fs::remove_all(folder);
}

} // namespace
} // namespace korvel
