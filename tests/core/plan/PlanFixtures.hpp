/*
 * Builds the small render plans, segments, keyframes, PTS tables, captions, color looks and
 * overlays that tests assemble by hand. Each builder fills only the fields a test usually needs
 * and leaves every other field at its default.
 */
#pragma once

#include "Core/Timeline/PTSTable.hpp"
#include "Core/Plan/RenderPlan.hpp"

#include <string>
#include <vector>

namespace korvel::fixtures {

// The canvas is vertical at 1080x1920, and the frame rate defaults to 30/1.
inline RenderPlan plan(int64_t durationUs, FrameRate fps = {30, 1}) {
    RenderPlan p;
    p.version = 1;
    p.canvas = {VideoFormat::vertical, 1080, 1920, fps};
    p.durationUs = durationUs;
    return p;
}

inline Segment segment(std::string assetId, int64_t srcStartUs, int64_t outStartUs, int64_t outEndUs,
                       double speed = 1.0) {
    Segment s;
    s.assetId = std::move(assetId);
    s.srcStartUs = srcStartUs;
    // The source span is the output span times speed, truncated toward zero. For example, outStart
    // 0, outEnd 2000000 and speed 1.5 give srcEnd = srcStart + 3000000.
    s.srcEndUs = srcStartUs + static_cast<int64_t>(static_cast<double>(outEndUs - outStartUs) * speed);
    s.outStartUs = outStartUs;
    s.outEndUs = outEndUs;
    s.speed = speed;
    return s;
}

inline TransformKeyframe keyframe(int64_t outUs, double x, double y, double scale) { return {outUs, {x, y}, scale}; }

// `count` frames `step` ticks apart from 0.
inline PTSTable table(int32_t timescale, int64_t step, int64_t count) {
    std::vector<int64_t> pts;
    // With count 3 and step 20, pts is 0, 20, 40 and the third argument is 60.
    for (int64_t i = 0; i < count; ++i) pts.push_back(i * step);
    return PTSTable(timescale, std::move(pts), count * step);
}

inline TextItem caption(std::string id, int64_t outStartUs, int64_t outEndUs) {
    TextItem t;
    t.id = std::move(id);
    t.outStartUs = outStartUs;
    t.outEndUs = outEndUs;
    t.box = {0.1, 0.7, 0.8, 0.2};
    t.style.color = "#FFFFFF";
    // One line with a single run that spans the caption's whole output range, with its flag false
    // and its optional left empty.
    t.lines = {TextLine{{TextRun{"hello", outStartUs, outEndUs, false, std::nullopt}}, std::nullopt}};
    return t;
}

// Either bound may be nullopt and is stored as given.
inline ColorStackEntry look(std::optional<int64_t> outStartUs, std::optional<int64_t> outEndUs) {
    ColorStackEntry c;
    c.kind = ColorStackEntry::Look{"warm", 0.5};
    c.outStartUs = outStartUs;
    c.outEndUs = outEndUs;
    return c;
}

inline VideoOverlay overlay(std::string assetId, int64_t srcStartUs, int64_t srcEndUs, int64_t outStartUs,
                            int64_t outEndUs) {
    VideoOverlay o;
    // The id is built before assetId is moved from, so "cam" gives "o-cam". Swapping these two
    // lines would read a moved-from string.
    o.id = "o-" + assetId;
    o.role = VideoOverlayRole::broll;
    o.assetId = std::move(assetId);
    o.srcStartUs = srcStartUs;
    o.srcEndUs = srcEndUs;
    o.outStartUs = outStartUs;
    o.outEndUs = outEndUs;
    o.rect = {0, 0, 0.5, 0.5};
    o.opacity = 1;
    return o;
}

} // namespace korvel::fixtures
