/*
 * Decides, frame by frame, which drawing road a frame can take, and records the facts behind that
 * choice in a FrameFacts. recipe() walks a frame range and calls facts() for each frame that has a
 * composition run. facts() gives up early, leaving the defaults, whenever the frame is not a
 * single plain clip. Otherwise it asks grades() and writesText() whether grading or captions touch
 * pixels. The FactsMemo passed in is shared across the whole range, so repeated grading and
 * caption answers are worked out once. readable() later moves a run back to the banded, fitted
 * road when the decoded frame does not match the reading the facts were based on.
 */
#include "Adapters/Render/Drawing/FrameDrawer.hpp"

#include "Adapters/Render/Drawing/Grading.hpp"
#include "Adapters/Render/Drawing/Placement.hpp"
#include "Adapters/Text/TextRasterizer.hpp"
#include "Core/Picture/Kernels/Kernels.hpp"
#include "Core/Picture/Orientation.hpp"

#include <map>
#include <vector>

namespace korvel {

// What a run's frames share while their roads are settled: what each set
// of active colour steps does, and whether each caption, once arrived, puts
// any ink on the canvas.
struct FrameDrawer::Grades {
    bool nothing = true;                                   // no pixel changes
    PixelDomain entry = PixelDomain::linearPremultiplied; // where the steps start
};

// Lives for one recipe() call. grades is keyed by the on/off pattern of the colour stack.
// settledInk is keyed by caption and holds whether that caption, once it has fully arrived, draws
// anything.
struct FrameDrawer::FactsMemo {
    std::map<std::vector<bool>, Grades> grades;
    std::map<const TextItem*, bool> settledInk;
};

// Builds the frame's grading chain without a real picture, using an empty image and frame 0, and
// reads off only whether the chain is empty and which domain it starts in.
FrameDrawer::Grades FrameDrawer::grades(int64_t t, FactsMemo* memo) const {
    // Filled only when there is a memo. With steps active as {on, off, on}, every frame with that
    // same pattern reuses one probe.
    std::vector<bool> active;
    if (memo) {
        for (const auto& step : inputs_.plan.colorStack) active.push_back(step.isActive(t));
        if (auto found = memo->grades.find(active); found != memo->grades.end()) return found->second;
    }
    PixelChain chain(inputs_.recipe.gammaSpace());
    RGBAImage unused;
    grading_->graded(unused, t, 0, chain);
    const Grades g{chain.empty(), chain.entry()};
    if (memo) memo->grades[active] = g;
    return g;
}

// True as soon as any caption at t draws a shared layer. An arriving caption is asked on every
// frame. A settled one is asked once per memo, and later frames reuse that first answer.
bool FrameDrawer::writesText(int64_t t, FactsMemo* memo) const {
    for (const TextItem* item : textAt(t)) {
        // An arriving caption shows more of itself frame by frame; one that
        // has arrived shows ink, or none, whatever its words' highlights.
        const auto entrance = text_->entrance(*item);
        // With no memo, every caption is asked directly and nothing is stored.
        if (!memo || (entrance && item->isArriving(t, *entrance))) {
            if (text_->sharedLayer(*item, t)) return true;
            continue;
        }
        // try_emplace inserts false only the first time; that placeholder is then replaced by the
        // real answer.
        auto [found, added] = memo->settledInk.try_emplace(item, false);
        if (added) found->second = text_->sharedLayer(*item, t) != nullptr;
        if (found->second) return true;
    }
    return false;
}

FrameFacts FrameDrawer::facts(int64_t frame, const ComposedRange& range) const { return facts(frame, range, nullptr); }

// Every return path keeps the target curve. The other fields stay at their defaults unless all the
// single-clip checks below pass.
FrameFacts FrameDrawer::facts(int64_t frame, const ComposedRange& range, FactsMemo* memo) const {
    FrameFacts f;
    f.target = inputs_.recipe.dynamicRange == DynamicRange::keepHdr ? PlaneKernels::TargetCurve::hlg
                                                                    : PlaneKernels::TargetCurve::bt709;
    // The scalar references draw pass by pass, the road the bands must match.
    if (!range.segment || Kernels::references()) return f;
    const int64_t index = *range.segment;
    const ResolvedSegment& seg = inputs_.timeline.segments.at(static_cast<size_t>(index));
    // A running transition, or a background swap, needs the full layered draw.
    if ((seg.transition && range.transitioning) || replacesBackground(seg, range)) return f;
    for (int64_t o : range.overlays) {
        const ResolvedOverlay& ov = inputs_.timeline.overlays.at(static_cast<size_t>(o));
        // One overlay that is not a logo, or a logo with a matte key, is enough to rule out the
        // single-clip road.
        if (ov.role != VideoOverlayRole::logo || ov.matteKey) return f;
    }
    const int64_t t = atUs(frame);
    if (grading_->needsPicture(t)) return f;
    const std::optional<RenderSize> size = clipSize(seg);
    if (!size) return f;
    const Framed framing = framed(seg, t, static_cast<double>(size->width), static_cast<double>(size->height));
    // A window that shows past the source needs the blurred backdrop, so this frame does not count
    // as one plain clip.
    if (framing.past) return f;
    f.oneClip = true;
    auto track = tracks_.clips.find(index);
    auto video = inputs_.videos.find(seg.assetId);
    // A still, or a clip with no track or no video entry, is still oneClip but not video, so there
    // is no track, orientation or reading to record.
    f.video = !seg.still && track != tracks_.clips.end() && video != inputs_.videos.end();
    if (f.video) {
        f.track = track->second;
        f.orientation = video->second->orientation();
        f.reading = readings_.at(seg.assetId);
    }
    const Grades g = grades(t, memo);
    // Alone means no overlays, no grading step that changes pixels, and no caption ink, so the
    // clip itself is the whole frame.
    f.alone = range.overlays.empty() && g.nothing && !writesText(t, memo);
    // Set only when the recipe works in itur709 and the chain begins in straight gamma.
    f.chainTakesSignal = inputs_.recipe.gammaSpace() == ColorSpace::itur709 && g.entry == PixelDomain::gammaStraight;
    const Placement placement{canvas_, inputs_.recipe};
    const int w = canvas_.pixelWidth(), h = canvas_.pixelHeight();
    // Fits as is only when the clip's upright size equals the canvas in pixels and placement
    // reports the window as an exact fit.
    f.fitsAsIs = size->width == w && size->height == h && placement.fitsAsIs(w, h, framing.window);
    f.shrinks = placement.fittedShrinks(framing.window);
    return f;
}

// Covers frames from lowerBound up to, but not including, upperBound. A frame without a run gets a
// default FrameFacts.
PixelRecipe FrameDrawer::recipe(const Composition& composition, FrameRange frames) const {
    PixelRecipe recipe;
    FactsMemo memo;
    for (int64_t frame = frames.lowerBound; frame < frames.upperBound; ++frame) {
        const CompositionRun* run = composition.instruction(frame);
        recipe.add(frame, run ? facts(frame, run->range, &memo) : FrameFacts{});
    }
    return recipe;
}

// Only planes, shrunk, and banded-but-not-fitted runs read the decoded frame's own layout. Any
// other road is returned unchanged.
PixelRun FrameDrawer::readable(const ComposedRange& range, const PixelRun& run, const SourceFrames& sources) const {
    const bool reads = run.road == PixelRoad::planes || run.road == PixelRoad::shrunk ||
                       (run.road == PixelRoad::banded && run.placing != ClipPlacing::fitted);
    if (!reads || !range.segment) return run;
    const ResolvedSegment& seg = inputs_.timeline.segments.at(static_cast<size_t>(*range.segment));
    const auto source = readings_.find(seg.assetId);
    const std::optional<SourceReading> frame = sources.reading(run.track);
    // If the frame's reading matches the one stored for the asset, the run stays as planned. If
    // they differ, or nothing is stored, the run falls back to banded and fitted.
    if (source != readings_.end() && frame == source->second) return run;
    PixelRun converted = run;
    converted.road = PixelRoad::banded;
    converted.placing = ClipPlacing::fitted;
    return converted;
}

std::optional<RenderSize> FrameDrawer::clipSize(const ResolvedSegment& seg) const {
    if (seg.still) {
        auto still = inputs_.stills.find(seg.assetId);
        if (still == inputs_.stills.end() || !still->second) return std::nullopt;
        return RenderSize{still->second->width, still->second->height};
    }
    auto video = inputs_.videos.find(seg.assetId);
    auto reading = readings_.find(seg.assetId);
    if (video == inputs_.videos.end() || reading == readings_.end()) return std::nullopt;
    const SourceReading& r = reading->second;
    // A side-swapping orientation turns a 1920×1080 reading into a 1080×1920 upright clip.
    if (Orientation::swapsSides(video->second->orientation())) return RenderSize{r.height, r.width};
    return RenderSize{r.width, r.height};
}

// Samples the segment's transform at t, turns its centre and scale into a source window, and sets
// past when that window reaches beyond the width and height given.
FrameDrawer::Framed FrameDrawer::framed(const ResolvedSegment& seg, int64_t t, double width, double height) const {
    const FramingInput framing{width, height, canvas_.width, canvas_.height};
    const Transform::Sample sample = seg.transform.sampled(t);
    const SourceWindow window = framing.window(sample.center, sample.scale);
    return {window, window.showsPastTheSource(framing.sourceWidth, framing.sourceHeight)};
}

} // namespace korvel
