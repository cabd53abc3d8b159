#pragma once

#include "Core/Protocol/Contract.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace korvel {

enum class VideoFormat { vertical, square, horizontal };

template <> struct EnumNames<VideoFormat> {
    static constexpr std::string_view typeName = "VideoFormat";
    static constexpr std::array<std::string_view, 3> names{"vertical", "square", "horizontal"};
};

// num/den frames per second. Both are refused when not positive: every
// frame conversion downstream divides by them.
struct FrameRate {
    int64_t num = 0;
    int64_t den = 0;

    bool operator==(const FrameRate&) const = default;
    static FrameRate decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

struct Canvas {
    // Frame rates a canvas can have, in frames per second.
    static constexpr int64_t minFramesPerSecond = 1, maxFramesPerSecond = 240;
    // Sides a drawn canvas can have, in pixels.
    static constexpr int64_t minSide = 2, maxSide = 8192;

    VideoFormat format = VideoFormat::vertical;
    int64_t width = 0;
    int64_t height = 0;
    FrameRate fps;

    bool operator==(const Canvas&) const = default;
    static Canvas decode(const JSONReader& in);
    void encode(JSONWriter& out) const;

    // What an output is drawn for: an export's coding takes only even sides.
    enum class For { drawing, export_ };
    // -32602 "The canvas must be 2 to 8192 pixels on each side.", then for an
    // export -32602 "An export needs an even canvas width and height." Not
    // part of decoding: audio.mix reads a plan's sound alone, and every
    // method that carries the whole plan refuses it with the plan's check,
    // after its params' and output's faults, before any source is read; an
    // export refuses odd sides after the plan's check.
    void checkSides(For use = For::drawing) const;
};

namespace TextMetrics {
// The canvas text unit in pixels: min(height * 9 / 1600, width / 100).
double unit(int64_t width, int64_t height);
} // namespace TextMetrics

} // namespace korvel

template <> struct std::hash<korvel::FrameRate> {
    std::size_t operator()(const korvel::FrameRate& rate) const noexcept {
        std::size_t seed = std::hash<int64_t>{}(rate.num);
        return seed ^ (std::hash<int64_t>{}(rate.den) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
    }
};
