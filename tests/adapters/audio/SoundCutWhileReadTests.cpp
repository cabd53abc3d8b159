// Sources cut short after the decoder opened them and before it read their
// sound, as a copy still arriving or a disk that filled leaves them: the
// demuxer ends early without an error, and every road answers the file as
// cut short instead of the sound it could read, storing nothing.

#include "Adapters/Audio/AudioDecoder.hpp"
#include "Adapters/Media/OpenedMedia.hpp"
#include "Adapters/Files/MediaFailure.hpp"
#include "korvel-engine/EngineAssembly.hpp"
#include "tests/blackbox/EngineProcess.hpp"
#include "tests/support/Shell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

using namespace korvel;
using korvel::testing::runCommand;
using korvel::testing::sha256sum;
namespace fs = std::filesystem;

namespace {

std::string bytesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Media {
    fs::path folder, movie, sound;
    Media() {
        folder = korvel::testing::freshFolder("sound-cut-while-read");
        const std::string ff = "ffmpeg -nostdin -v error -y ";
        // A picture beside 44.1 kHz sound: the general route, the movie box last.
        movie = folder / "movie.mp4";
        EXPECT_TRUE(runCommand(ff + "-f lavfi -i testsrc2=size=160x120:rate=25:duration=8 "
                                    "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=8 "
                                    "-c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest '" +
                               movie.string() + "'"));
        // Plain 48 kHz AAC alone: the direct route, the movie box first.
        sound = folder / "sound.m4a";
        EXPECT_TRUE(runCommand(ff + "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=8 -c:a aac "
                                    "-movflags +faststart '" + sound.string() + "'"));
    }
};

const Media& media() {
    static Media m;
    return m;
}

// Cuts `file` to 40 % the first time a decode has opened it, and puts its
// bytes back when it goes.
class CutOnOpen {
public:
    explicit CutOnOpen(const fs::path& file) : file_(file), bytes_(bytesOf(file)) {
        AudioDecoder::whenOpened([this](const fs::path& path) {
            if (path != file_ || cut_.exchange(true)) return;
            fs::resize_file(file_, bytes_.size() * 4 / 10);
        });
    }
    ~CutOnOpen() {
        AudioDecoder::whenOpened({});
        std::ofstream(file_, std::ios::binary | std::ios::trunc) << bytes_;
    }
    CutOnOpen(const CutOnOpen&) = delete;
    CutOnOpen& operator=(const CutOnOpen&) = delete;
    bool cut() const { return cut_; }

private:
    fs::path file_;
    std::string bytes_;
    std::atomic<bool> cut_{false};
};

std::string failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const EngineFailure& f) {
        return std::to_string(f.code) + " " + f.message;
    } catch (const InProcessEngine::Failure& f) {
        return std::to_string(f.code) + " " + f.message;
    }
    return "no failure";
}

std::string cutShort(const fs::path& file) {
    const EngineFailure f = MediaFailure::cutShort(file);
    return std::to_string(f.code) + " " + f.message;
}

std::string source(const fs::path& file) {
    return R"({"path":")" + file.string() + R"(","contentHash":")" + sha256sum(file) + R"("})";
}

// The file's sound as music under the whole plan: mixed, never copied.
std::string musicPlan() {
    return R"({"version":1,"canvas":{"format":"horizontal","width":160,"height":120,"fps":{"num":25,"den":1}},)"
           R"("segments":[],"videoOverlays":[],"textItems":[],"colorStack":[],"background":null,)"
           R"("audioMix":{"tracks":[{"id":"m","role":"music","assetId":"a","generated":null,"srcStartUs":0,)"
           R"("srcEndUs":8000000,"outStartUs":0,"outEndUs":8000000,"speed":1.0,"gain":[],"isolation":null}],)"
           R"("targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]},"durationUs":8000000})";
}

JSONValue analysis(const fs::path& file, const std::string& kind) {
    return JSONValue::parsing(R"({"assetId":"a","source":)" + source(file) + R"(,"kind":")" + kind + "\"}");
}

} // namespace

// Every way of reading, on both routes: whole, streamed, and one channel at
// the speech rate.
TEST(SoundCutWhileRead, TheDecoderAnswersCutShortOnEveryRoute) {
    struct Way {
        const char* name;
        std::function<void(const fs::path&)> read;
    } ways[] = {
        {"read", [](const fs::path& f) { AudioDecoder::read(OpenedMedia(f), 2, JobContext::silent()); }},
        {"stream", [](const fs::path& f) {
             AudioDecoder::stream(OpenedMedia(f), 1, JobContext::silent(), [](const std::vector<std::span<const float>>&) {});
         }},
        {"speech", [](const fs::path& f) { AudioDecoder::readMono(OpenedMedia(f), 16000, JobContext::silent()); }},
    };
    for (const fs::path& file : {media().movie, media().sound}) {
        for (const Way& way : ways) {
            const std::string what = file.filename().string() + " " + way.name;
            EXPECT_EQ(failureOf([&] { way.read(file); }), "no failure") << what << " whole";
            CutOnOpen cut(file);
            EXPECT_EQ(failureOf([&] { way.read(file); }), cutShort(file)) << what;
            EXPECT_TRUE(cut.cut()) << what;
        }
    }
}

// The sound analyses, the mix and an audio segment of a movie cut while its
// sound is read answer it as cut short and keep nothing: once its bytes are
// back, a new engine knows no analysis of it and measures it whole.
TEST(SoundCutWhileRead, EveryRoadAnswersCutShortAndNothingIsKept) {
    const fs::path root = korvel::testing::freshFolder("sound-cut-roads");
    const fs::path& file = media().movie;
    const fs::path mix = root / "mix.wav", segment = root / "segment.m4s";
    struct Road {
        const char* name;
        std::function<JSONValue()> params;
        const char* method;
    } roads[] = {
        {"waveform", [&] { return analysis(file, "waveform"); }, "analysis.run"},
        {"loudness", [&] { return analysis(file, "loudness"); }, "analysis.run"},
        {"silences", [&] { return analysis(file, "silences"); }, "analysis.run"},
        {"mix",
         [&] {
             return JSONValue::parsing(R"({"outPath":")" + mix.string() + R"(","plan":)" + musicPlan() +
                                       R"(,"sources":{"a":)" + source(file) + "}}");
         },
         "audio.mix"},
        {"segment",
         [&] {
             return JSONValue::parsing(R"({"plan":)" + musicPlan() + R"(,"sources":{"a":)" + source(file) +
                                       R"(},"variant":"after","key":")" + std::string(64, 'c') +
                                       R"(","track":"audio","outStartUs":0,"outEndUs":2000000,"outPath":")" +
                                       segment.string() + "\"}");
         },
         "render.segment"},
    };
    {
        auto engine = EngineAssembly::inProcess(root / "cache", root / "models", EngineSpeech::standard());
        for (const Road& road : roads) {
            const JSONValue params = road.params();
            CutOnOpen cut(file);
            EXPECT_EQ(failureOf([&] { engine->call(road.method, params); }), cutShort(file)) << road.name;
            EXPECT_TRUE(cut.cut()) << road.name;
        }
    }
    EXPECT_FALSE(fs::exists(mix));
    EXPECT_FALSE(fs::exists(segment));
    // No record and no isolated voice.
    if (fs::exists(root / "cache" / "analysis")) {
        for (const auto& entry : fs::recursive_directory_iterator(root / "cache" / "analysis")) {
            const std::string extension = entry.path().extension().string();
            EXPECT_TRUE(extension != ".json" && extension != ".wav") << entry.path();
        }
    }

    auto engine = EngineAssembly::inProcess(root / "cache", root / "models", EngineSpeech::standard());
    for (const char* kind : {"silences", "waveform", "loudness"})
        EXPECT_EQ(engine->call("analysis.known", analysis(file, kind)), JSONValue::parsing(R"({"analysis":null})"))
            << kind;
    const JSONValue waveform = engine->call("analysis.run", analysis(file, "waveform"));
    EXPECT_NEAR(static_cast<double>(waveform.member("peaks")->arrayPtr()->size()), 800, 3);
}
