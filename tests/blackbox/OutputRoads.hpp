#pragma once

// Every road by which the engine writes a file for the client, as one request
// each on media made with the ffmpeg tool: the disk-fault and crash tests
// drive them all alike.

#include "EngineProcess.hpp"
#include "tests/support/Shell.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace korvel::testing {

// A 4-second clip with sound and a key frame every second (its two windows
// copy when the plan is plain), and a large still.
struct RoadMedia {
    std::filesystem::path folder, clip, still;
    std::string clipHash, stillHash;
    RoadMedia() {
        folder = freshFolder("road-media");
        clip = folder / "clip.mp4";
        still = folder / "still.png";
        const std::string ff = "ffmpeg -nostdin -v error -y ";
        EXPECT_TRUE(runCommand(ff + "-f lavfi -i testsrc2=size=640x360:rate=30:duration=4 -f lavfi -i sine=frequency=440:duration=4 "
                                    "-c:v libx264 -preset veryfast -pix_fmt yuv420p -g 30 -bf 0 -color_primaries bt709 "
                                    "-color_trc bt709 -colorspace bt709 -c:a aac -shortest '" + clip.string() + "'"));
        EXPECT_TRUE(runCommand(ff + "-f lavfi -i testsrc2=size=3000x2000 -frames:v 1 '" + still.string() + "'"));
        clipHash = sha256sum(clip);
        stillHash = sha256sum(still);
    }
};

inline const RoadMedia& roadMedia() {
    static RoadMedia media;
    return media;
}

enum class Road { thumbnail, frame, exportMovie, mix, matte, renderedSegment, cachedSegment, copiedSegment };

struct RoadCase {
    Road road;
    const char* label;
    // The output's file name; the rendered and cached windows differ only
    // in what the cache held before.
    const char* outName;
};

inline const std::vector<RoadCase>& everyRoad() {
    static const std::vector<RoadCase> roads{
        {Road::thumbnail, "thumbnail", "thumb.png"},
        {Road::frame, "frame", "frame.png"},
        {Road::exportMovie, "export", "export.mp4"},
        {Road::mix, "mix", "mix.wav"},
        {Road::matte, "matte", "matte.mov"},
        {Road::renderedSegment, "rendered segment", "rendered.mp4"},
        {Road::cachedSegment, "cached segment", "cached.mp4"},
        {Road::copiedSegment, "copied segment", "copied.mp4"},
    };
    return roads;
}

// One engine and its request ids.
class RoadSession {
public:
    explicit RoadSession(const std::filesystem::path& cache, std::vector<std::string> environment = {},
                         std::vector<std::string> launcher = {})
        : process_({"--cache-dir", cache.string()}, std::move(environment), false, std::move(launcher)) {}

    EngineProcess& process() { return process_; }

    JSONValue ask(const std::string& method, const std::string& params) {
        const int64_t id = send(method, params);
        auto answer = process_.responseFor(id, nullptr, std::chrono::seconds(180));
        return answer ? *answer : JSONValue();
    }
    int64_t send(const std::string& method, const std::string& params) {
        const int64_t id = ++next_;
        process_.sendLine(EngineProcess::request(id, method, params));
        return id;
    }

    // The request of a road, writing to `out`. The segment roads ask the
    // engine for their window's key; the cached one has its window rendered
    // into the cache first (to another file).
    std::string params(Road road, const std::filesystem::path& out) {
        const RoadMedia& m = roadMedia();
        const std::string sources = R"({"a":{"path":")" + m.clip.string() + R"(","contentHash":")" + m.clipHash + R"("}})";
        const std::string to = R"(,"outPath":")" + out.string() + "\"}";
        switch (road) {
        case Road::thumbnail:
            return R"({"source":{"path":")" + m.still.string() + R"(","contentHash":")" + m.stillHash +
                   R"("},"atUs":0,"maxLongEdge":3000)" + to;
        case Road::frame:
            return R"({"plan":)" + plan(true) + R"(,"sources":)" + sources + R"(,"variant":"after","atUs":500000,"maxLongEdge":640)" + to;
        case Road::exportMovie:
            return R"({"plan":)" + plan(true) + R"(,"sources":)" + sources + R"(,"codec":"h264","videoBitrate":2000000)" + to;
        case Road::mix:
            return R"({"plan":)" + plan(false, true) + R"(,"sources":)" + sources + to;
        case Road::matte:
            return R"({"assetId":"a","source":{"path":")" + m.clip.string() + R"(","contentHash":")" + m.clipHash +
                   R"("},"method":"hybrid","longEdge":64)" + to;
        case Road::renderedSegment: return segment(true, 1, sources, to);
        case Road::cachedSegment: {
            const std::string first = segment(true, 0, sources, R"(,"outPath":")" + (out.string() + ".first.mp4") + "\"}");
            EXPECT_TRUE(ask("render.segment", first).member("result")) << "the window to cache";
            std::filesystem::remove(out.string() + ".first.mp4");
            return segment(true, 0, sources, to);
        }
        case Road::copiedSegment: return segment(false, 0, sources, to);
        }
        return {};
    }

    static std::string methodOf(Road road) {
        switch (road) {
        case Road::thumbnail: return "asset.thumbnail";
        case Road::frame: return "render.frame";
        case Road::exportMovie: return "render.export";
        case Road::mix: return "audio.mix";
        case Road::matte: return "matte.build";
        default: return "render.segment";
        }
    }

    // A plan over the whole clip: graded (rendered) or plain (copied), with
    // the clip's sound as a voice track when asked.
    static std::string plan(bool graded, bool sound = false) {
        const std::string segment =
            R"({"assetId":"a","srcStartUs":0,"srcEndUs":4000000,"outStartUs":0,"outEndUs":4000000,"speed":1.0,)"
            R"("transform":{"keyframes":[{"outUs":0,"center":{"x":0.5,"y":0.5},"scale":1.0}]},"transitionIn":null})";
        const std::string tracks =
            sound ? R"([{"id":"v","role":"voice","assetId":"a","generated":null,"srcStartUs":0,"srcEndUs":4000000,)"
                    R"("outStartUs":0,"outEndUs":4000000,"speed":1.0,"gain":[],"isolation":null}])"
                  : "[]";
        return R"({"version":1,"canvas":{"format":"horizontal","width":640,"height":360,"fps":{"num":30,"den":1}},)"
               R"("segments":[)" + segment + R"(],"videoOverlays":[],"textItems":[],"colorStack":)" +
               (graded ? R"([{"kind":"look","look":"warm_cinema","strength":1.0}])" : "[]") +
               R"(,"background":null,"audioMix":{"tracks":)" + tracks +
               R"(,"targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]},"durationUs":4000000})";
    }

private:
    std::string segment(bool graded, size_t window, const std::string& sources, const std::string& to) {
        const std::string listed = R"({"plan":)" + plan(graded) + R"(,"sources":)" + sources + R"(,"variant":"after"})";
        const JSONValue answer = ask("render.segments", listed);
        const JSONValue* list = answer.member("result") ? answer.member("result")->member("segments") : nullptr;
        if (!list || !list->arrayPtr() || list->arrayPtr()->size() <= window) {
            ADD_FAILURE() << "no window " << window << ": " << answer.canonical();
            return {};
        }
        const JSONValue& w = (*list->arrayPtr())[window];
        return R"({"plan":)" + plan(graded) + R"(,"sources":)" + sources + R"(,"variant":"after","key":")" +
               *w.member("key")->stringValue() + R"(","track":"video","outStartUs":)" +
               std::to_string(*w.member("outStartUs")->intValue()) + R"(,"outEndUs":)" +
               std::to_string(*w.member("outEndUs")->intValue()) + to;
    }

    EngineProcess process_;
    int64_t next_ = 0;
};

// The streams ffprobe finds in a written output: empty when it is no media file.
inline std::string streamKinds(const std::filesystem::path& file) {
    return runCommand("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + file.string() + "'").value_or("");
}

// Names in a folder that a write in progress or a dead one leaves: partial
// output folders and the segment cache's temporary files.
inline std::vector<std::string> leftoversIn(const std::filesystem::path& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find(".korvel-partial-") != std::string::npos || name.ends_with(".tmp")) found.push_back(it->path().string());
    }
    return found;
}

} // namespace korvel::testing
