/*
 * Builds the record of everything that decides the pictures of one window of frames inside a
 * resolved segment, restated relative to the window and with each source named by its content
 * hash. The helpers each cut one layer to the window: framing keyframes, an overlay, a text item,
 * the background. part() calls them in a fixed order, and its hashOf calls in that order decide
 * which missing source throws first. The encode methods write the record as JSON, and
 * canonicalText gives the text that is hashed into the window's key.
 */
#include "Core/Windows/SegmentWindowPart.hpp"

#include "Core/Timeline/WideMath.hpp"

#include <algorithm>
#include <cmath>

namespace korvel::SegmentWindows {

namespace {

using Wide = __int128;

// Window-relative times; widened so that clamping never wraps.
int64_t clamped(Wide x, Wide lo, Wide hi) { return static_cast<int64_t>(std::max(lo, std::min(x, hi))); }

// Throws rather than returning an empty hash, so a record never names a source it cannot find.
const std::string& hashOf(const Sources& sources, const std::string& assetId) {
    auto it = sources.find(assetId);
    if (it == sources.end()) throw TimelineError::missingSource(assetId);
    return it->second.contentHash;
}

TransformKeyframe keyframe(int64_t outUs, const Transform::Sample& sample) { return {outUs, sample.center, sample.scale}; }

// The framing as seen from inside the window: sampled at both ends, with the
// keyframes strictly between them.
std::vector<TransformKeyframe> relative(const Transform& t, int64_t startUs, int64_t endUs) {
    std::vector<TransformKeyframe> out;
    // The window ends are sampled rather than copied from keyframes. For a window from 2,000,000
    // to 4,000,000 us, a keyframe at 3,000,000 becomes 1,000,000, between samples at 0 and
    // 2,000,000. A keyframe exactly on an end is skipped because that end's sample already covers
    // it.
    out.push_back(keyframe(0, t.sampled(startUs)));
    for (const auto& k : t.keyframes) {
        if (startUs < k.outUs && k.outUs < endUs) out.push_back({k.outUs - startUs, k.center, k.scale});
    }
    out.push_back(keyframe(WideMath::narrow(Wide{endUs} - startUs), t.sampled(endUs)));
    return out;
}

// An overlay seen from inside the window, its source picked up where the
// window meets it.
OverlayPart overlayPart(const ResolvedOverlay& o, FrameRange frames, const Sources& sources) {
    const int64_t lower = frames.lowerBound, upper = frames.upperBound;
    OverlayPart op;
    op.role = o.role;
    op.source = hashOf(sources, o.assetId);
    if (o.srcTicks) {
        int64_t start = o.srcTicks->lowerBound;
        // When the overlay began before the window, its source start moves forward by the share
        // already shown. For overlay frames 10..30, ticks 0..6000 and window lower bound 15, share
        // is 5/20 = 0.25 and start becomes 1500. The ticks are truncated.
        if (o.firstFrame < lower) {
            double share =
                static_cast<double>(Wide{lower} - o.firstFrame) / static_cast<double>(Wide{o.endFrame} - o.firstFrame);
            double ticks =
                std::trunc(share * static_cast<double>(Wide{o.srcTicks->upperBound} - o.srcTicks->lowerBound));
            start = WideMath::sum(start, Microseconds::roundedToInt64(ticks));
        }
        op.srcStartTicks = start;
    }
    // Counts 0 when the overlay began earlier, and frames is the overlap. For overlay 10..30 in
    // window 15..25, this gives 0 and 10.
    op.framesFromWindowStart = WideMath::narrow(std::max(Wide{0}, Wide{o.firstFrame} - lower));
    op.frames = WideMath::narrow(Wide{std::min(upper, o.endFrame)} - std::max(lower, o.firstFrame));
    op.rect = o.rect;
    op.opacity = o.opacity;
    op.window = o.window;
    op.cornerRadiusPct = o.cornerRadiusPct;
    op.matteKey = o.matteKey;
    return op;
}

// A text item in window-relative times, nameless; an item still arriving
// keeps its entrance and its unclamped start.
TextItem textInWindow(const TextItem& item, const TextEntrance* entrance, int64_t startUs, Wide D) {
    TextItem copy = item;
    // The id is left out of the hashed record.
    copy.id = "";
    copy.entrance = entrance ? item.entrance : std::nullopt;
    Wide relStart = Wide{item.outStartUs} - startUs;
    // An arriving item keeps its negative start so its entrance stays in step. For a start of
    // 1,500,000 in a window from 2,000,000, it becomes -500,000.
    copy.outStartUs = entrance ? WideMath::narrow(relStart) : clamped(relStart, 0, D);
    copy.outEndUs = clamped(Wide{item.outEndUs} - startUs, 0, D);
    for (auto& line : copy.lines) {
        for (auto& run : line.runs) {
            run.outStartUs = clamped(Wide{run.outStartUs} - startUs, 0, D);
            run.outEndUs = clamped(Wide{run.outEndUs} - startUs, 0, D);
            if (entrance && run.enterUs)
                run.enterUs = clamped(Wide{*run.enterUs} - startUs, -Wide{entrance->durationUs}, D);
            else
                run.enterUs.reset();
        }
    }
    return copy;
}

// The background behind the window's segment, when it shows there and its
// matte is the segment's own.
std::optional<BackgroundPart> backgroundPart(FrameRange frames, const ResolvedSegment& s, const RenderPlan& plan,
                                             const ResolvedTimeline& timeline, const Sources& sources,
                                             const Mattes& mattes) {
    if (!plan.background || !timeline.backgroundFrames) return std::nullopt;
    const int64_t lower = frames.lowerBound, upper = frames.upperBound;
    const PlanBackground& bg = *plan.background;
    const FrameRange& bf = *timeline.backgroundFrames;
    // Half-open overlap test. An empty window or empty background range never overlaps.
    bool overlaps = !bf.isEmpty() && lower < upper && bf.lowerBound < upper && lower < bf.upperBound;
    auto matte = mattes.find(bg.matteKey);
    // A matte key absent from the mattes counts as the segment's own.
    bool ownMatte = matte == mattes.end() || matte->second.assetId == s.assetId;
    if (!overlaps || !ownMatte) return std::nullopt;
    BackgroundPart bp;
    bp.fill = bg.fill;
    if (const auto* asset = bg.fill.asset()) bp.fillSource = hashOf(sources, asset->assetId);
    bp.matteKey = bg.matteKey;
    // Frames relative to the window: 0 if the background began earlier, and the end is capped at
    // the window's end.
    bp.startFrame = WideMath::narrow(std::max(Wide{0}, Wide{bf.lowerBound} - lower));
    bp.endFrame = WideMath::narrow(Wide{std::min(upper, bf.upperBound)} - lower);
    return bp;
}

} // namespace

void TransitionPart::encode(JSONWriter& out) const {
    out.write("style", style);
    out.write("frames", frames);
    out.write("startedFramesAgo", startedFramesAgo);
    out.write("outgoing", outgoing);
    out.write("tailStartTicks", tailStartTicks);
    out.write("tailEndTicks", tailEndTicks);
    out.write("transform", transform);
}

void OverlayPart::encode(JSONWriter& out) const {
    out.write("role", role);
    out.write("source", source);
    out.write("srcStartTicks", srcStartTicks);
    out.write("framesFromWindowStart", framesFromWindowStart);
    out.write("frames", frames);
    out.write("rect", rect);
    out.write("opacity", opacity);
    out.write("window", window);
    out.write("cornerRadiusPct", cornerRadiusPct);
    out.write("matteKey", matteKey);
}

void BackgroundPart::encode(JSONWriter& out) const {
    out.write("fill", fill);
    out.write("fillSource", fillSource);
    out.write("matteKey", matteKey);
    out.write("startFrame", startFrame);
    out.write("endFrame", endFrame);
}

// Key names are part of the hashed text, so renaming or reordering them changes every window key.
void Part::encode(JSONWriter& out) const {
    out.write("engine", engine);
    out.write("quality", quality);
    out.write("variant", variant);
    out.write("width", width);
    out.write("height", height);
    out.write("fps", fps);
    out.write("frames", frames);
    out.write("source", source);
    out.write("srcStartTicks", srcStartTicks);
    // Timescale is widened to int64_t before writing.
    out.write("timescale", int64_t{timescale});
    out.write("speed", speed);
    out.write("transform", transform);
    out.write("transition", transition);
    out.write("overlays", overlays);
    out.write("text", text);
    out.write("entrances", entrances);
    out.write("color", color);
    out.write("background", background);
}

std::string Part::canonicalText() const { return encoding(*this).canonical(); }

Part part(FrameRange frames, const ResolvedSegment& s, const RenderPlan& plan, const ResolvedTimeline& timeline,
          const Sources& sources, const Mattes& mattes, RenderVariant variant, std::string_view engineVersion) {
    const int64_t lower = frames.lowerBound, upper = frames.upperBound;
    const int64_t startUs = timeline.grid.us(lower), endUs = timeline.grid.us(upper);
    // Window length in microseconds. Text and colour times are clamped to [0, D].
    const Wide D = Wide{endUs} - startUs;
    const bool after = variant == RenderVariant::after;

    Part p;
    p.engine = std::string(engineVersion);
    p.quality = std::string(Part::previewQuality);
    p.variant = variant;
    p.width = plan.canvas.width;
    p.height = plan.canvas.height;
    p.fps = plan.canvas.fps;
    p.frames = WideMath::narrow(Wide{upper} - lower);

    // Only the window's first frame is tested. For a segment starting at 100 with a 12-frame
    // transition, a window from 105 gets startedFramesAgo 5. A window from 112 gets no transition.
    if (after && s.transition && Wide{lower} < Wide{s.firstFrame} + s.transition->frames) {
        const ResolvedTransition& t = *s.transition;
        // at() throws std::out_of_range on an index outside the segments.
        const ResolvedSegment& outgoing = timeline.segments.at(static_cast<size_t>(t.outgoingSegment));
        p.transition = TransitionPart{t.style, t.frames, WideMath::narrow(Wide{lower} - s.firstFrame),
                                      hashOf(sources, outgoing.assetId), t.tailStartTicks, t.tailEndTicks,
                                      relative(outgoing.transform, startUs, endUs)};
    }

    // Overlays, like the transition and the framing, enter only the after variant's record.
    if (after) {
        for (const auto& o : timeline.overlays) {
            if (o.firstFrame < upper && lower < o.endFrame) p.overlays.push_back(overlayPart(o, frames, sources));
        }
    }

    for (const auto& item : plan.textItems) {
        if (!(item.outStartUs < endUs && startUs < item.outEndUs)) continue;
        const TextEntrance* entrance = nullptr;
        if (item.entrance && plan.textEntrances) {
            auto it = plan.textEntrances->find(*item.entrance);
            // The entrance is kept only when the item is arriving at the window's start. Otherwise
            // its times are clamped like any other item's.
            if (it != plan.textEntrances->end() && item.isArriving(startUs, it->second)) entrance = &it->second;
        }
        if (entrance) {
            if (!p.entrances) p.entrances.emplace();
            // Items sharing an entrance name store it once.
            p.entrances->insert_or_assign(*item.entrance, *entrance);
        }
        p.text.push_back(textInWindow(item, entrance, startUs, D));
    }

    for (const auto& step : plan.colorStack) {
        // An open end always touches. It then clamps to 0 for a missing start and to D for a
        // missing end.
        if (step.outStartUs && !(*step.outStartUs < endUs)) continue;
        if (step.outEndUs && !(startUs < *step.outEndUs)) continue;
        ColorStackEntry copy = step;
        copy.outStartUs = clamped(Wide{step.outStartUs.value_or(startUs)} - startUs, 0, D);
        copy.outEndUs = clamped(Wide{step.outEndUs.value_or(endUs)} - startUs, 0, D);
        p.color.push_back(std::move(copy));
    }

    // The background is built before p.source, so a missing fill source throws before the
    // segment's own.
    p.background = backgroundPart(frames, s, plan, timeline, sources, mattes);
    p.source = hashOf(sources, s.assetId);
    // The source position of the window's first frame.
    p.srcStartTicks = timeline.sourceTicks(s, lower);
    p.timescale = s.timescale;
    p.speed = s.speed;
    // The before variant leaves transform empty.
    if (after) p.transform = relative(s.transform, startUs, endUs);
    return p;
}

} // namespace korvel::SegmentWindows
