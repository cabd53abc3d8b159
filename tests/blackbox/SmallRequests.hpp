#pragma once

// The small requests of a day's start, as an address-space limit meets them
// just above what the libraries take: a hello, a probe of a movie and of a
// still, a still's thumbnail, a text measure, the silences and loudness
// analyses.

#include "tests/support/Shell.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace korvel::testing {

// The requests, as method and params, of media made in `dir`; none when
// the media could not be made.
inline std::vector<std::pair<std::string, std::string>> smallRequests(const std::filesystem::path& dir) {
    const std::filesystem::path movie = dir / "clip.mp4", still = dir / "still.png";
    if (!runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=30:duration=1 -f lavfi "
                    "-i sine=frequency=440:duration=1 -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac "
                    "-shortest '" + movie.string() + "'") ||
        !runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240 -frames:v 1 '" + still.string() + "'"))
        return {};
    auto source = [](const std::filesystem::path& file) {
        return R"({"path":")" + file.string() + R"(","contentHash":")" + sha256sum(file) + R"("})";
    };
    const std::string small = R"({"version":1,"canvas":{"format":"horizontal","width":320,"height":240,)"
                              R"("fps":{"num":30,"den":1}},"segments":[],"videoOverlays":[],"textItems":[{"id":"t",)"
                              R"("role":"caption","outStartUs":0,"outEndUs":1000000,"lines":[{"runs":[{"text":"Hello",)"
                              R"("outStartUs":0,"outEndUs":1000000,"keyword":false}]}],"box":{"x":0.1,"y":0.7,"w":0.8,)"
                              R"("h":0.2},"style":{"font":"inter","weight":700,"italic":false,"sizePct":6,)"
                              R"("lineHeight":1.2,"letterSpacingEm":0,"color":"#ffffff","shadow":null},)"
                              R"("activeWordHighlight":false}],"colorStack":[],"background":null,"audioMix":{"tracks":[],)"
                              R"("targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]},"durationUs":1000000})";
    return {
        {"engine.hello", R"({"contractVersion":9})"},
        {"asset.probe", R"({"path":")" + movie.string() + "\"}"},
        {"asset.probe", R"({"path":")" + still.string() + "\"}"},
        {"asset.thumbnail", R"({"source":)" + source(still) + R"(,"atUs":0,"maxLongEdge":64,"outPath":")" +
                                (dir / "still.jpg").string() + "\"}"},
        {"render.measureText", R"({"plan":)" + small + "}"},
        {"analysis.run", R"({"assetId":"a","source":)" + source(movie) + R"(,"kind":"silences"})"},
        {"analysis.run", R"({"assetId":"a","source":)" + source(movie) + R"(,"kind":"loudness"})"},
    };
}

} // namespace korvel::testing
