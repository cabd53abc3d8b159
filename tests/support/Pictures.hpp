#pragma once

// Pictures as the ffmpeg tool decodes them, 8-bit RGB, for tests that hold
// the engine's pictures against ffmpeg's own reading of a file.

#include "tests/support/Shell.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace korvel::testing {

struct Pixels {
    int width = 0, height = 0;
    std::string rgb;

    bool empty() const { return rgb.empty(); }
    std::array<int, 3> at(double x, double y) const {
        if (rgb.empty()) return {-1, -1, -1};
        auto px = static_cast<size_t>(x * width), py = static_cast<size_t>(y * height);
        size_t i = (py * static_cast<size_t>(width) + px) * 3;
        return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
                static_cast<unsigned char>(rgb[i + 2])};
    }
    std::array<double, 3> mean() const {
        std::array<double, 3> sum{};
        if (rgb.empty()) return sum;
        for (size_t i = 0; i < rgb.size(); ++i) sum[i % 3] += static_cast<unsigned char>(rgb[i]);
        for (double& s : sum) s /= static_cast<double>(rgb.size() / 3);
        return sum;
    }
    // The colour of each quadrant's middle by the channels that are lit:
    // R, G, B or W, else '?'; top left, top right, bottom left, bottom right.
    std::string quadrants() const {
        std::string out;
        for (auto [x, y] : {std::pair{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}}) {
            auto p = at(x, y);
            int lit = (p[0] > 128 ? 4 : 0) | (p[1] > 128 ? 2 : 0) | (p[2] > 128 ? 1 : 0);
            out += lit == 4 ? 'R' : lit == 2 ? 'G' : lit == 1 ? 'B' : lit == 7 ? 'W' : '?';
        }
        return out;
    }
};

// Mean absolute difference of two pictures of one size over every channel
// of every pixel; infinity when their sizes differ.
inline double meanAbsoluteDifference(const Pixels& a, const Pixels& b) {
    if (a.width != b.width || a.height != b.height || a.rgb.size() != b.rgb.size() || a.rgb.empty()) return INFINITY;
    double total = 0;
    for (size_t i = 0; i < a.rgb.size(); ++i)
        total += std::abs(int(static_cast<unsigned char>(a.rgb[i])) - int(static_cast<unsigned char>(b.rgb[i])));
    return total / static_cast<double>(a.rgb.size());
}

// The picture size of the first picture track, as stored; {0, 0} when unreadable.
inline std::pair<int, int> storedSize(const std::filesystem::path& file) {
    int width = 0, height = 0;
    auto size = runCommand("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0:s=x '" +
                           file.string() + "'");
    if (!size || std::sscanf(size->c_str(), "%dx%d", &width, &height) != 2) return {0, 0};
    return {width, height};
}

// Up to `count` pictures of a file from `input` on (ffmpeg's input options,
// such as "-ss 1.5"), through `filter` (which must leave them at
// width × height), as RGB.
inline std::vector<Pixels> picturesOf(const std::filesystem::path& file, int width, int height, int count,
                                      const std::string& input = "", const std::string& filter = "null") {
    std::vector<Pixels> out;
    auto raw = runCommand("ffmpeg -nostdin -v error " + input + " -i '" + file.string() + "' -map 0:v:0 -frames:v " +
                          std::to_string(count) + " -vf '" + filter +
                          ",format=rgb24' -fps_mode passthrough -f rawvideo -pix_fmt rgb24 -");
    const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height) * 3;
    if (!raw || size == 0) return out;
    for (size_t at = 0; at + size <= raw->size(); at += size) out.push_back({width, height, raw->substr(at, size)});
    return out;
}

// The first picture of an image or movie file at its stored size; empty when unreadable.
inline Pixels pixelsOf(const std::filesystem::path& image, const std::string& filter = "null") {
    const auto [width, height] = storedSize(image);
    auto pictures = picturesOf(image, width, height, 1, "", filter);
    return pictures.empty() ? Pixels{} : pictures.front();
}

} // namespace korvel::testing
