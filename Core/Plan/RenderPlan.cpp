/*
 * Resolves a plan for a render variant, checks it in one pass and round-trips it through JSON.
 * resolved() rebuilds a before plan field by field, check() runs its checks in a fixed order so
 * the first failure is the verdict, and decode and encode list the same twelve keys in the same
 * order.
 */
#include "Core/Plan/RenderPlan.hpp"

#include "Core/Plan/HexColor.hpp"

namespace korvel {

RenderPlan RenderPlan::resolved(RenderVariant variant) const {
    if (variant == RenderVariant::after) return *this;
    // Fields not copied below, videoOverlays, textItems and colorStack, stay empty in the before
    // plan.
    RenderPlan plain;
    plain.version = version;
    plain.canvas = canvas;
    plain.segments.reserve(segments.size());
    for (const auto& s : segments) {
        plain.segments.push_back(Segment{
            .assetId = s.assetId,
            .srcStartUs = s.srcStartUs,
            .srcEndUs = s.srcEndUs,
            .outStartUs = s.outStartUs,
            .outEndUs = s.outEndUs,
            .speed = s.speed,
            .transform = Transform{{TransformKeyframe{s.outStartUs, {0.5, 0.5}, 1.0}}},
            .transitionIn = std::nullopt,
        });
    }
    plain.background = std::nullopt;
    plain.audioMix = audioMix;
    plain.timeMap = timeMap;
    plain.durationUs = durationUs;
    plain.textEntrances = std::nullopt;
    plain.assetContent = assetContent;
    return plain;
}

void RenderPlan::check() const {
    canvas.checkSides();
    // Missing entrances count as an empty map, so text items are still checked.
    const auto entrances = textEntrances.value_or(std::map<std::string, TextEntrance>{});
    for (const auto& item : textItems) item.check(entrances, canvas);
    for (const auto& entry : colorStack) entry.check();
    if (background) {
        // Only a solid fill's colour is parsed, and the result is discarded: the call is made only
        // for its refusal.
        if (const auto* solid = background->fill.solid()) HexColor::components(solid->color);
    }
    // The sound is checked last, against the plan's duration.
    audioMix.check(durationUs);
}

RenderPlan RenderPlan::decode(const JSONReader& in) {
    RenderPlan p;
    in.read("version", p.version);
    in.read("canvas", p.canvas);
    in.read("segments", p.segments);
    in.read("videoOverlays", p.videoOverlays);
    in.read("textItems", p.textItems);
    in.read("colorStack", p.colorStack);
    in.read("background", p.background);
    in.read("audioMix", p.audioMix);
    in.read("timeMap", p.timeMap);
    in.read("durationUs", p.durationUs);
    in.read("textEntrances", p.textEntrances);
    in.read("assetContent", p.assetContent);
    return p;
}

void RenderPlan::encode(JSONWriter& out) const {
    out.write("version", version);
    out.write("canvas", canvas);
    out.write("segments", segments);
    out.write("videoOverlays", videoOverlays);
    out.write("textItems", textItems);
    out.write("colorStack", colorStack);
    out.write("background", background);
    out.write("audioMix", audioMix);
    out.write("timeMap", timeMap);
    out.write("durationUs", durationUs);
    out.write("textEntrances", textEntrances);
    out.write("assetContent", assetContent);
}

} // namespace korvel
