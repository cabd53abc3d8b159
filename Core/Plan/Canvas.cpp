/*
 * Decodes and encodes a canvas and its frame rate as JSON, refusing at decode a rate outside 1 to
 * 240 frames per second. The canvas sides are checked separately, with the export rule applied on
 * request. The canvas text unit is computed from the width and height.
 */
#include "Core/Plan/Canvas.hpp"

#include <algorithm>

namespace korvel {

FrameRate FrameRate::decode(const JSONReader& in) {
    FrameRate r;
    in.read("num", r.num);
    // Each requirement follows its read, so a bad num is reported before den is read.
    in.requireAtLeastOne("num", r.num);
    in.read("den", r.den);
    in.requireAtLeastOne("den", r.den);
    return r;
}

void FrameRate::encode(JSONWriter& out) const {
    out.write("num", num);
    out.write("den", den);
}

Canvas Canvas::decode(const JSONReader& in) {
    Canvas c;
    in.read("format", c.format);
    in.read("width", c.width);
    in.read("height", c.height);
    in.read("fps", c.fps);
    // Every frame is drawn and encoded: a rate past what video plays would
    // list millions of frames a window.
    const __int128 num = c.fps.num, den = c.fps.den;
    if (num < minFramesPerSecond * den || num > maxFramesPerSecond * den) {
        in.corrupted("fps", "Expected a frame rate of " + std::to_string(minFramesPerSecond) + " to " +
                                std::to_string(maxFramesPerSecond) + " frames per second but found " +
                                std::to_string(c.fps.num) + "/" + std::to_string(c.fps.den) + ".");
    }
    return c;
}

void Canvas::checkSides(For use) const {
    if (width < minSide || width > maxSide || height < minSide || height > maxSide) {
        throw EngineFailure::invalidParams("The canvas must be 2 to 8192 pixels on each side.");
    }
    // Drawing accepts odd sides; only an export needs both sides even, so a height of 1081 fails
    // here.
    if (use == For::export_ && (width % 2 || height % 2)) {
        throw EngineFailure::invalidParams("An export needs an even canvas width and height.");
    }
}

void Canvas::encode(JSONWriter& out) const {
    out.write("format", format);
    out.write("width", width);
    out.write("height", height);
    out.write("fps", fps);
}

double TextMetrics::unit(int64_t width, int64_t height) {
    // E.g. 1080 × 1920 gives min(10.8, 10.8) = 10.8, and 1920 × 1080 gives min(6.075, 19.2) =
    // 6.075.
    return std::min(static_cast<double>(height) * 9 / 1600, static_cast<double>(width) / 100);
}

} // namespace korvel
