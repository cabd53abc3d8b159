/*
 * Builds small pictures, plans and render inputs in code for the compositor's tests. The pictures
 * are a solid colour or a ramp, both stored as premultiplied RGBA floats, and at() reads a pixel
 * by canvas position. plan() sets the canvas size, and stillInputs() copies that size into the
 * inputs and builds a timeline that knows only stills. range() and noFrames feed single-frame
 * drawing calls, and failureOf() turns a thrown EngineFailure into a value.
 */
#pragma once

// Small pictures and scenes made in code for the compositor's tests.

#include "Adapters/Render/Drawing/FrameDrawer.hpp"
#include "Core/Picture/RGBAImage.hpp"
#include "tests/core/plan/PlanFixtures.hpp"

#include <functional>
#include <memory>

namespace korvel::pictures {

// Stores premultiplied colour: each channel is multiplied by alpha, so r=1 with a=0.5 stores 0.5,
// 0.5 for red and alpha.
inline RGBAImage solid(int w, int h, float r, float g, float b, float a = 1) {
    RGBAImage image = RGBAImage::transparent(0, 0, w, h);
    for (size_t i = 0; i < image.pixels.size(); i += 4) {
        image.pixels[i] = r * a;
        image.pixels[i + 1] = g * a;
        image.pixels[i + 2] = b * a;
        image.pixels[i + 3] = a;
    }
    return image;
}

// Every pixel a value of its own: red from x, green from y.
inline RGBAImage ramp(int w, int h) {
    RGBAImage image = RGBAImage::transparent(0, 0, w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* p = image.row(y) + x * 4;
            // Samples at pixel centres, so every value lies strictly between 0 and 1 and no two
            // columns match: w=4 gives 0.125, 0.375, 0.625 and 0.875.
            p[0] = (x + 0.5f) / w;
            p[1] = (y + 0.5f) / h;
            p[2] = 0.25f;
            p[3] = 1;
        }
    return image;
}

// Takes canvas coordinates and subtracts the image's own origin, so it also reads images placed
// away from 0,0; it does no bounds check.
inline const float* at(const RGBAImage& image, int x, int y) { return image.row(y - image.y) + (x - image.x) * 4; }

// A plan on a small canvas at 30 fps whose pictures are all stills.
inline RenderPlan plan(int w, int h, int64_t durationUs = 2000000) {
    RenderPlan p = fixtures::plan(durationUs);
    p.canvas.width = w;
    p.canvas.height = h;
    return p;
}

inline RenderInputs stillInputs(const RenderPlan& plan, const std::map<std::string, RGBAImage>& stills) {
    RenderInputs inputs;
    inputs.plan = plan;
    inputs.size = {plan.canvas.width, plan.canvas.height};
    // The timeline gets empty PTS tables and only these ids, so the plan must name stills alone.
    std::set<std::string, std::less<>> ids;
    for (const auto& [id, image] : stills) {
        inputs.stills[id] = std::make_shared<const RGBAImage>(image);
        ids.insert(id);
    }
    inputs.timeline = ResolvedTimeline(plan, ResolvedTimeline::Tables{}, ids);
    return inputs;
}

inline ComposedRange range(int64_t frame, std::optional<int64_t> segment, bool transitioning = false,
                           std::vector<int64_t> overlays = {}, bool background = false) {
    // The range holds just the one frame, from frame up to frame + 1.
    return ComposedRange{{frame, frame + 1}, segment, transitioning, std::move(overlays), background};
}

inline const SourceFrames noFrames{};

inline EngineFailure failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const EngineFailure& f) {
        return f;
    }
    // Returns this marker when the body throws nothing; an exception of any other type passes
    // through.
    return {0, "no failure"};
}

} // namespace korvel::pictures
