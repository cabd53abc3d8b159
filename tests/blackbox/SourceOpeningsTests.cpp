// How often the engine opens a source, counted at the system call by the
// preloaded shim: a road that opens the file again by its path, rather than
// reading the library's one opening, shows here, whatever library it goes
// through. A source is opened twice on its first ask (its hash, then the
// opening every road reads) and never again while it is unchanged.

#include "OutputRoads.hpp"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace korvel;
using namespace korvel::testing;
namespace fs = std::filesystem;

namespace {

// One engine counting the opens of one file, or the bytes read from it.
class CountedEngine {
public:
    enum class Counts { opens, bytesRead };
    CountedEngine(const fs::path& folder, const fs::path& counted, Counts counts = Counts::opens)
        : countFile_(folder / "counted"), session_(folder / "cache", environment(counted, countFile_, counts)) {}

    RoadSession& session() { return session_; }
    long count() const {
        std::ifstream in(countFile_);
        long n = 0;
        in >> n;
        return n;
    }

private:
    static std::vector<std::string> environment(const fs::path& counted, const fs::path& countFile, Counts counts) {
        const char* asan = std::getenv("ASAN_OPTIONS");
        return {std::string("LD_PRELOAD=") + KORVEL_FAIL_CALLS_LIBRARY,
                counts == Counts::opens ? "KORVEL_FAIL_CALL=open" : "KORVEL_FAIL_CALL=read",
                "KORVEL_FAIL_PATH=" + counted.filename().string(),
                (counts == Counts::opens ? "KORVEL_FAIL_COUNT=" : "KORVEL_READ_BYTES=") + countFile.string(),
                std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"};
    }
    fs::path countFile_;
    RoadSession session_;
};

std::string sourceOf(const fs::path& file) {
    return R"({"path":")" + file.string() + R"(","contentHash":")" + sha256sum(file) + "\"}";
}

std::string replaced(std::string text, const std::string& what, const std::string& with) {
    text.replace(text.find(what), what.size(), with);
    return text;
}

// The road plan's clip with a logo over it.
std::string planWithLogo() {
    return replaced(RoadSession::plan(false, true), R"("videoOverlays":[])",
                    R"("videoOverlays":[{"id":"l","role":"logo","assetId":"logo","srcStartUs":0,"srcEndUs":4000000,)"
                    R"("outStartUs":0,"outEndUs":4000000,"rect":{"x":0.7,"y":0.1,"w":0.2,"h":0.3},"opacity":1}])");
}

// The road plan's voice with a gain: its windows' sound is mixed, never copied.
std::string planWithGain() {
    return replaced(RoadSession::plan(false, true), R"("gain":[])", R"("gain":[{"outUs":0,"gainDb":-3}])");
}

struct Step {
    const char* what;
    // The params of the request, given the counted file and a fresh output path.
    std::function<std::pair<std::string, std::string>(const fs::path& file, const fs::path& out)> request;
    // Opens, or for SourceReads the most times over the file may be read.
    double count;
};

struct Case {
    const char* name;
    // The counted file, made from the road media into `to`.
    std::function<void(const fs::path& to)> make;
    std::vector<Step> steps;
};

void copyClip(const fs::path& to) { fs::copy_file(roadMedia().clip, to); }

void makeLogo(const fs::path& to) {
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=48x32 -frames:v 1 '" + to.string() + "'"));
}

void makeMix(const fs::path& to) {
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=330:duration=4 '" + to.string() + "'"));
}

std::pair<std::string, std::string> mixOf(const fs::path& file, const fs::path& out) {
    return {"audio.mix", R"({"plan":)" + RoadSession::plan(false, true) + R"(,"sources":{"a":)" + sourceOf(file) +
                             R"(},"outPath":")" + out.string() + ".wav\"}"};
}

std::pair<std::string, std::string> probeOf(const fs::path& file, const fs::path&) {
    return {"asset.probe", R"({"path":")" + file.string() + "\"}"};
}

std::pair<std::string, std::string> listingOf(const fs::path& file, const fs::path&) {
    return {"render.segments", R"({"plan":)" + planWithGain() + R"(,"sources":{"a":)" + sourceOf(file) +
                                   R"(},"variant":"after"})"};
}

std::pair<std::string, std::string> audioWindowOf(const fs::path& file, const fs::path& out) {
    return {"render.segment", R"({"plan":)" + planWithGain() + R"(,"sources":{"a":)" + sourceOf(file) +
                                  R"(},"variant":"after","key":")" + std::string(64, 'a') + R"(","track":"audio","outStartUs":1000000,"outEndUs":2000000,)"
                                  R"("outPath":")" + out.string() + ".m4a\"}"};
}

std::function<std::pair<std::string, std::string>(const fs::path&, const fs::path&)> analysisOf(const char* kind) {
    return [kind](const fs::path& file, const fs::path&) {
        return std::make_pair(std::string("analysis.run"),
                              R"({"assetId":"a","source":)" + sourceOf(file) + R"(,"kind":")" + kind + "\"}");
    };
}

std::pair<std::string, std::string> logoFrameOf(const fs::path& file, const fs::path& out) {
    const RoadMedia& m = roadMedia();
    return {"render.frame", R"({"plan":)" + planWithLogo() + R"(,"sources":{"a":{"path":")" + m.clip.string() +
                                R"(","contentHash":")" + m.clipHash + R"("},"logo":)" + sourceOf(file) +
                                R"(},"variant":"after","atUs":500000,"maxLongEdge":320,"outPath":")" + out.string() +
                                ".png\"}"};
}

// The road clip exported with its sound mixed into `mix`.
std::pair<std::string, std::string> exportWithMixOf(const fs::path& mix, const fs::path& out) {
    const RoadMedia& m = roadMedia();
    return {"render.export", R"({"plan":)" + planWithGain() + R"(,"sources":{"a":{"path":")" + m.clip.string() +
                                 R"(","contentHash":")" + m.clipHash + R"("}},"codec":"h264","videoBitrate":2000000,)"
                                 R"("audioPath":")" + mix.string() + R"(","outPath":")" + out.string() + ".mp4\"}"};
}

// Sound in a fragmented movie, whose header leaves its length to the fragments.
void makeFragmentedSound(const fs::path& to) {
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=330:duration=4 -c:a aac "
                           "-movflags frag_keyframe+empty_moov -f mp4 '" + to.string() + "'"));
}

// A clip whose sound outlasts its pictures, so an export of it copies the sound whole.
void makeCopiedClip(const fs::path& to) {
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=30:duration=4 -f lavfi -i "
                           "sine=frequency=440:duration=4.5 -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 30 -bf 0 "
                           "-c:a aac '" + to.string() + "'"));
}

// The clip exported as it is, its sound copied: the mix file asked for is left unread.
std::pair<std::string, std::string> copiedExportOf(const fs::path& file, const fs::path& out) {
    const std::string mix = out.string() + ".wav";
    EXPECT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=4 '" + mix + "'"));
    return {"render.export", R"({"plan":)" + RoadSession::plan(false, true) +
                                 R"(,"sources":{"a":)" + sourceOf(file) + R"(},"codec":"h264","videoBitrate":2000000,)"
                                 R"("audioPath":")" + mix + R"(","outPath":")" + out.string() + ".mp4\"}"};
}

std::pair<std::string, std::string> thumbnailOf(const fs::path& file, const fs::path& out) {
    return {"asset.thumbnail", R"({"source":)" + sourceOf(file) + R"(,"atUs":0,"maxLongEdge":64,"outPath":")" +
                                   out.string() + ".jpg\"}"};
}

// Asks each step of the case of one engine in turn, each answered with a
// result, and hands `check` what the step alone counted and the file's size.
void eachStep(const Case& c, CountedEngine::Counts counts,
              const std::function<void(const Step& step, long counted, double size)>& check) {
    const fs::path folder = freshFolder(std::string(counts == CountedEngine::Counts::opens ? "openings-" : "reads-") + c.name);
    const fs::path file = folder / (std::string("counted-") + c.name);
    c.make(file);
    const double size = static_cast<double>(fs::file_size(file));
    CountedEngine engine(folder, file, counts);
    long before = engine.count();
    int n = 0;
    for (const Step& step : c.steps) {
        const auto [method, params] = step.request(file, folder / ("out-" + std::to_string(++n)));
        const JSONValue answer = engine.session().ask(method, params);
        EXPECT_TRUE(answer.member("result")) << c.name << ", " << step.what << ": " << answer.canonical();
        const long now = engine.count();
        check(step, now - before, size);
        before = now;
    }
}

} // namespace

TEST(SourceOpenings, EachRoadOpensItsSourceTwiceOnceAndThenNever) {
    const std::vector<Case> cases{
        {"mix.mp4", copyClip, {{"audio.mix", mixOf, 2}, {"audio.mix again", mixOf, 0}}},
        {"probed.mp4", copyClip, {{"asset.probe", probeOf, 2}, {"audio.mix after the probe", mixOf, 0}}},
        {"window.mp4", copyClip,
         {{"render.segments", listingOf, 2}, {"an audio window after the listing", audioWindowOf, 0}}},
        {"voice.mp4", copyClip, {{"isolation", analysisOf("isolation"), 2}}},
        {"faces.mp4", copyClip, {{"faces", analysisOf("faces"), 2}, {"faces again", analysisOf("faces"), 0}}},
        {"logo.png", makeLogo, {{"a frame with a logo", logoFrameOf, 2}, {"the frame again", logoFrameOf, 0}}},
        {"still.png", makeLogo, {{"a still's thumbnail", thumbnailOf, 2}, {"the still's probe", probeOf, 0}}},
    };
    for (const Case& c : cases) {
        eachStep(c, CountedEngine::Counts::opens, [&](const Step& step, long counted, double) {
            EXPECT_EQ(counted, step.count) << c.name << ", " << step.what;
        });
    }
}

// How many times over a request reads its source, counted in bytes at the
// system call. The first ask hashes a source, a whole read of its own (the
// mix file is not a source and is not hashed); the road then reads it once
// through the library's one opening, its streams searched once, and a later
// ask of the same file reads nothing it has read before. Small files show
// the fixed reads on top: a WAV header read for its length and its first
// 64 KiB read again by libavformat; a movie whose copied sound is read by
// its index, the pictures between its packets left alone, and whose first
// packets its streams are searched in; a fragmented movie read through
// once for its length, which the probe then checks the end of.
TEST(SourceReads, EachRoadReadsItsSourceOnceOver) {
    const std::vector<Case> cases{
        {"logo.png", makeLogo, {{"a frame with a logo", logoFrameOf, 2.2}, {"the frame again", logoFrameOf, 0}}},
        {"mix.wav", makeMix, {{"an export with the mix", exportWithMixOf, 1.4}}},
        {"copied.mp4", makeCopiedClip, {{"an export copying the sound", copiedExportOf, 2.45}}},
        {"fragmented.m4a", makeFragmentedSound, {{"asset.probe", probeOf, 3}}},
        {"faces.mp4", copyClip, {{"faces", analysisOf("faces"), 2.3}, {"faces again", analysisOf("faces"), 0}}},
    };
    for (const Case& c : cases) {
        eachStep(c, CountedEngine::Counts::bytesRead, [&](const Step& step, long counted, double size) {
            const double times = static_cast<double>(counted) / size;
            std::cout << c.name << ", " << step.what << ": read " << times << " times over\n";
            EXPECT_LE(times, step.count) << c.name << ", " << step.what;
        });
    }
}
