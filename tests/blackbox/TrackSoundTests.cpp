// A track's own sound through audio.mix of the real engine: a stereo track
// blended with its isolated voice keeps both sides, and a track at any speed
// costs the memory of what lands in the plan. Channels are told apart by
// their tones on ffmpeg's decode of the mix.

#include "EngineProcess.hpp"
#include "tests/support/ProcStatus.hpp"
#include "tests/support/Shell.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace korvel;
using namespace korvel::testing;
namespace fs = std::filesystem;

namespace {

void make(const std::string& arguments) {
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y " + arguments)) << arguments;
}

std::string sourceJSON(const fs::path& file) {
    return R"({"path":")" + file.string() + R"(","contentHash":")" + sha256sum(file) + R"("})";
}

std::string trackJSON(const std::string& id, const std::string& role, const std::string& source, int64_t srcEndUs,
                      int64_t outEndUs, const std::string& speed, const std::string& isolation) {
    return R"({"id":")" + id + R"(","role":")" + role + "\"," + source + R"(,"srcStartUs":0,"srcEndUs":)" +
           std::to_string(srcEndUs) + R"(,"outStartUs":0,"outEndUs":)" + std::to_string(outEndUs) +
           R"(,"speed":)" + speed + R"(,"gain":[],"isolation":)" + isolation + "}";
}

std::string assetSource(const std::string& id) { return R"("assetId":")" + id + R"(","generated":null)"; }

std::string mixParams(const fs::path& out, const std::string& tracks, int64_t durationUs, const std::string& sources) {
    return R"({"outPath":")" + out.string() +
           R"(","plan":{"version":1,"canvas":{"format":"vertical","width":1080,"height":1920,"fps":{"num":30,"den":1}},)"
           R"("segments":[],"videoOverlays":[],"textItems":[],"colorStack":[],"background":null,)"
           R"("timeMap":{"entries":[]},"textEntrances":{},"assetContent":{},"durationUs":)" +
           std::to_string(durationUs) + R"(,"audioMix":{"targetLufs":null,"truePeakDb":-1,"tracks":[)" + tracks +
           R"(]}},"sources":)" + sources + "}";
}

// One channel of a file as ffmpeg decodes it, at 48 kHz.
std::vector<float> channelOf(const fs::path& file, int channel) {
    const auto out = runCommand("ffmpeg -nostdin -v error -i '" + file.string() + "' -af 'pan=mono|c0=c" +
                                std::to_string(channel) + "' -f f32le -ar 48000 -");
    std::vector<float> samples(out ? out->size() / 4 : 0);
    if (out) std::memcpy(samples.data(), out->data(), samples.size() * 4);
    return samples;
}

// The power of one frequency in a stretch of samples (Goertzel).
double powerAt(const std::vector<float>& x, size_t from, size_t count, double hz) {
    const double k = 2 * std::cos(2 * M_PI * hz / 48'000);
    double s1 = 0, s2 = 0;
    for (size_t i = from; i < from + count && i < x.size(); ++i) {
        const double s = x[i] + k * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

JSONValue answerOf(EngineProcess& engine, int64_t id, const std::string& method, const std::string& params) {
    engine.sendLine(EngineProcess::request(id, method, params));
    auto response = engine.responseFor(id, nullptr, std::chrono::seconds(120));
    EXPECT_TRUE(response) << engine.stderrText();
    return response ? *response : JSONValue();
}

} // namespace

// A music track of 440 Hz on the left and 660 Hz on the right, blended with
// its isolated voice at every amount, at normal speed (read as it is placed)
// and scaled: each side keeps its own tone, and with nothing of the voice the
// mix is the one without isolation.
TEST(TrackSound, AStereoTrackBlendedWithItsVoiceKeepsBothSides) {
    const fs::path folder = freshFolder("track-stereo-isolation");
    const fs::path music = folder / "music.wav";
    make("-f lavfi -i 'sine=frequency=440:sample_rate=48000:duration=2' -f lavfi "
         "-i 'sine=frequency=660:sample_rate=48000:duration=2' -filter_complex '[0][1]amerge=inputs=2,volume=0.5' "
         "-c:a pcm_s16le '" + music.string() + "'");
    const std::string sources = R"({"m":)" + sourceJSON(music) + "}";
    EngineProcess engine({"--cache-dir", (folder / "cache").string()});
    int64_t id = 0;
    for (const char* speed : {"1.0", "0.8"}) {
        SCOPED_TRACE(speed);
        const fs::path plain = folder / "plain.wav";
        auto track = [&](const std::string& isolation) {
            return trackJSON("m", "music", assetSource("m"), 2'000'000, 2'000'000, speed, isolation);
        };
        ASSERT_TRUE(answerOf(engine, ++id, "audio.mix", mixParams(plain, track("null"), 2'000'000, sources)).member("result"));
        const std::vector<float> plainLeft = channelOf(plain, 0), plainRight = channelOf(plain, 1);
        for (const char* wet : {"-0.2", "0", "0.3", "1.5"}) {
            SCOPED_TRACE(wet);
            const fs::path out = folder / "blended.wav";
            const JSONValue answer =
                answerOf(engine, ++id, "audio.mix", mixParams(out, track(std::string(R"({"wet":)") + wet + "}"), 2'000'000, sources));
            ASSERT_TRUE(answer.member("result")) << answer.canonical();
            const std::vector<float> left = channelOf(out, 0), right = channelOf(out, 1);
            ASSERT_EQ(left.size(), 96'000u);
            ASSERT_EQ(right.size(), 96'000u);
            if (std::string(wet) == "-0.2" || std::string(wet) == "0") {
                EXPECT_EQ(left, plainLeft);
                EXPECT_EQ(right, plainRight);
            }
            // The isolated voice is the same on both sides: what tells them
            // apart is the track's own sound.
            if (std::string(wet) == "1.5") {
                EXPECT_EQ(left, right);
                continue;
            }
            const size_t from = 24'000, count = 48'000;
            EXPECT_GT(powerAt(left, from, count, 440), 10 * powerAt(left, from, count, 660));
            EXPECT_GT(powerAt(right, from, count, 660), 10 * powerAt(right, from, count, 440));
        }
    }
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}

// A second of sound at a tiny speed stretches to hours, of which the plan
// holds a second: a mono voice, a stereo music track and a bed together peak
// at a small working set, where scaling them whole took gigabytes.
TEST(TrackSound, ATinySpeedCostsTheMemoryOfWhatLands) {
    const fs::path folder = freshFolder("track-tiny-speed");
    const fs::path voice = folder / "voice.wav", music = folder / "music.wav";
    make("-f lavfi -i 'sine=frequency=300:sample_rate=48000:duration=1' -ac 1 -c:a pcm_s16le '" + voice.string() + "'");
    make("-f lavfi -i 'sine=frequency=440:sample_rate=48000:duration=1' -f lavfi "
         "-i 'sine=frequency=660:sample_rate=48000:duration=1' -filter_complex '[0][1]amerge=inputs=2,volume=0.5' "
         "-c:a pcm_s16le '" + music.string() + "'");
    const std::string sources = R"({"v":)" + sourceJSON(voice) + R"(,"m":)" + sourceJSON(music) + "}";
    const std::string bed = R"("assetId":null,"generated":{"recipe":"soft_bed","seed":3})";
    const std::string tracks = trackJSON("v", "voice", assetSource("v"), 1'000'000, 1'000'000, "0.001", "null") + "," +
                               trackJSON("m", "music", assetSource("m"), 1'000'000, 1'000'000, "0.0012", "null") + "," +
                               trackJSON("b", "music", bed, 1'000'000, 1'000'000, "0.0015", "null");
    EngineProcess engine({"--cache-dir", (folder / "cache").string()});
    const fs::path out = folder / "mix.wav";
    const JSONValue answer = answerOf(engine, 1, "audio.mix", mixParams(out, tracks, 1'000'000, sources));
    ASSERT_TRUE(answer.member("result")) << answer.canonical();
    const std::vector<float> left = channelOf(out, 0), right = channelOf(out, 1);
    ASSERT_EQ(left.size(), 48'000u);
    ASSERT_EQ(right.size(), 48'000u);
    const int64_t peakKB = statusKB(engine.pid(), "VmHWM");
    // Scaled whole, these tracks held over 1.2 GB at once; now under 100 MB.
    EXPECT_LT(peakKB, 400 * 1024);
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}
