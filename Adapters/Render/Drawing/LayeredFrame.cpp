/*
 * Draws a frame the full way, in layers. clip() places one segment's picture on the canvas, using
 * a blurred backdrop when the window shows past the source, and swaps the background through a
 * refined mask when the segment's matte applies. layered() builds the base from the transition or
 * from black, composites layout overlays and then b-roll overlays, and queues the grading steps.
 * Each logo first flushes the steps queued so far, so the grading already queued lands on the
 * picture before the logo is composited. Caption layers then go over the picture in the same final
 * pass, which writes the output domain.
 */
#include "Adapters/Render/Drawing/FrameDrawer.hpp"

#include "Adapters/Concurrency/Tiles.hpp"
#include "Adapters/Render/Drawing/BackgroundFills.hpp"
#include "Adapters/Render/Drawing/Blur.hpp"
#include "Adapters/Render/Drawing/DrawnPictures.hpp"
#include "Adapters/Render/Drawing/Grading.hpp"
#include "Adapters/Render/Drawing/Masks.hpp"
#include "Adapters/Render/Drawing/MatteRefiner.hpp"
#include "Adapters/Render/Drawing/Placement.hpp"
#include "Adapters/Text/TextRasterizer.hpp"
#include "Core/Picture/Kernels/Kernels.hpp"
#include "Core/Picture/PixelSteps/OverStep.hpp"

#include <algorithm>
#include <cmath>

namespace korvel {

namespace {
// The picture covering the canvas, blurred. A wide blur hides how the
// picture was brought to the canvas, so its shrunk copy is taken straight
// from the part of the picture that covers it.
RGBAImage blurredBackdrop(const Placement& placement, const RGBAImage& picture) {
    const render::RenderCanvas& canvas = placement.canvas;
    const double sigma = 6 * canvas.unit, limit = std::hypot(canvas.width, canvas.height);
    // The reference kernels, or a blur that needs no reduction, take the full route: the picture
    // is placed on the whole canvas and then blurred.
    if (Kernels::references() || Blur::reduction(sigma, limit) == 1) {
        return Blur::gaussian(DrawnPictures::onCanvas(canvas, placement.covered(picture, canvas.rect)), sigma, limit);
    }
    // Cover scale of the canvas over the picture. For a 1000×1000 picture on a 1920×1080 canvas, s
    // is 1.92, giving a 1000×562.5 crop. Rows then run from 219 to 781.
    const double s = std::max(canvas.width / picture.width, canvas.height / picture.height);
    const double w = canvas.width / s, h = canvas.height / s;
    // Rounds the crop's edges and clamps them, so the span is at least one pixel and stays inside
    // the picture.
    auto span = [](double from, double size, int whole, int& first, int& last) {
        first = std::clamp(static_cast<int>(std::lround(from)), 0, whole - 1);
        last = std::clamp(static_cast<int>(std::lround(from + size)), first + 1, whole);
    };
    int left = 0, right = 0, top = 0, bottom = 0;
    span((picture.width - w) / 2, w, picture.width, left, right);
    span((picture.height - h) / 2, h, picture.height, top, bottom);
    return Blur::gaussianStretched(picture, left, top, right, bottom, canvas.pixelWidth(), canvas.pixelHeight(), sigma,
                                   limit);
}
} // namespace

using DrawnPictures::frameText;

// A still is made upright with orientation 1. A video frame is turned using its asset's
// orientation. A missing or empty picture throws instead of returning null.
std::shared_ptr<const RGBAImage> FrameDrawer::shownClip(const ResolvedSegment& seg, std::optional<int32_t> track,
                                                      int64_t frame, const SourceFrames& sources) const {
    std::shared_ptr<const RGBAImage> shown;
    if (seg.still) {
        auto still = inputs_.stills.find(seg.assetId);
        if (still == inputs_.stills.end() || !still->second) {
            throw EngineFailure::internalError(frameText(frame) + " has no picture for its photo.");
        }
        shown = DrawnPictures::upright(still->second, 1);
    } else {
        std::shared_ptr<const RGBAImage> decoded = track ? sources.image(*track) : nullptr;
        auto video = inputs_.videos.find(seg.assetId);
        if (!decoded || video == inputs_.videos.end()) {
            throw EngineFailure::internalError(frameText(frame) + " has no decoded source for its clip.");
        }
        shown = DrawnPictures::upright(std::move(decoded), video->second->orientation());
    }
    if (shown->empty()) throw EngineFailure::internalError(frameText(frame) + " has no decoded source for its clip.");
    return shown;
}

bool FrameDrawer::replacesBackground(const ResolvedSegment& seg, const ComposedRange& range) const {
    return range.background && inputs_.plan.background.hasValue() && inputs_.matteAssetId &&
           *inputs_.matteAssetId == seg.assetId;
}

RGBAImage FrameDrawer::clip(int64_t index, ClipRole role, int64_t incoming, int64_t frame, const ComposedRange& range,
                           const SourceFrames& sources) const {
    const ResolvedSegment& seg = inputs_.timeline.segments.at(static_cast<size_t>(index));
    auto lookUp = [](const std::map<int64_t, int32_t>& map, int64_t key) -> std::optional<int32_t> {
        auto found = map.find(key);
        return found == map.end() ? std::nullopt : std::optional<int32_t>(found->second);
    };
    // A main clip looks up its tracks by segment index. A tail looks them up by the incoming
    // segment's index.
    std::optional<int32_t> track = role == ClipRole::main ? lookUp(tracks_.clips, index) : lookUp(tracks_.tails, incoming);
    std::optional<int32_t> maskTrack =
        role == ClipRole::main ? lookUp(tracks_.masks, index) : lookUp(tracks_.maskTails, incoming);

    std::shared_ptr<const RGBAImage> shown = shownClip(seg, track, frame, sources);
    const RGBAImage& picture = *shown;

    Placement placement{canvas_, inputs_.recipe};
    const Framed framing = framed(seg, atUs(frame), picture.width, picture.height);
    const SourceWindow& window = framing.window;
    const bool past = framing.past;
    RGBAImage placed;
    // When the window shows past the source, the uncovered part is filled with the picture's own
    // blurred backdrop. Otherwise the picture is simply fitted.
    if (past) {
        placed = placement.placedExactly(picture, window, blurredBackdrop(placement, picture));
    } else {
        placed = placement.fitted(picture, window);
    }

    if (!replacesBackground(seg, range)) return placed;
    std::shared_ptr<const RGBAImage> maskFrame = maskTrack ? sources.image(*maskTrack) : nullptr;
    if (!maskFrame || !inputs_.matte) throw EngineFailure::internalError(frameText(frame) + " has no decoded mask.");
    std::shared_ptr<const RGBAImage> uprightMask = DrawnPictures::upright(maskFrame, inputs_.matte->orientation());
    const RGBAImage& mask = *uprightMask;
    if (mask.empty()) throw EngineFailure::internalError(frameText(frame) + " has no decoded mask.");
    // The mask takes the picture's size, each axis on its own, and is then
    // framed exactly like the picture. Only its red value (the coverage) is
    // read, which is the same over an opaque black backdrop and over none.
    RGBAImage placedMask = past ? placement.placedExactlyStretched(mask, picture.width, picture.height, window,
                                                                   RGBAImage{})
                                : placement.fittedStretched(mask, picture.width, picture.height, window);
    // Mask pixels per canvas unit across the window. A 960-wide mask on a 1920-wide picture, with
    // a 1920 window and a 1920 canvas, gives 0.5, so the mask is snapped to the picture's edges.
    double ratio = std::min(mask.width * (window.width / picture.width) / canvas_.width,
                            mask.height * (window.height / picture.height) / canvas_.height);
    if (ratio < 1) placedMask = Masks::upsampled(placedMask, placed, ratio);
    RGBAImage fill = fills_->image(inputs_.plan.background->fill, placed, frame, sources);
    MatteRefiner refiner{canvas_, inputs_.despillGreen};
    return refiner.replacingBackground(placed, placedMask, fill);
}

RGBAImage FrameDrawer::layered(int64_t frame, const ComposedRange& range, const SourceFrames& sources,
                               PixelDomain out) const {
    const int64_t t = atUs(frame);
    // Without a segment the base is opaque black, so overlays and text still have something to sit
    // on.
    RGBAImage picture = range.segment ? transition(frame, range, sources) : DrawnPictures::opaqueBlack(canvas_);
    const auto& overlays = inputs_.timeline.overlays;
    // All layout overlays go down first, then all b-roll overlays, each group in the range's
    // order.
    for (VideoOverlayRole role : {VideoOverlayRole::layout, VideoOverlayRole::broll}) {
        for (int64_t o : range.overlays) {
            if (overlays.at(static_cast<size_t>(o)).role != role) continue;
            picture = composite(o, frame, std::move(picture), sources);
        }
    }
    // Grading, logos and text run as one pass over each tile.
    PixelChain chain(inputs_.recipe.gammaSpace());
    grading_->graded(picture, t, frame, chain);
    for (int64_t o : range.overlays) {
        const ResolvedOverlay& ov = overlays.at(static_cast<size_t>(o));
        if (ov.role != VideoOverlayRole::logo) continue;
        // The queued steps are flushed before each logo and the chain is restarted, so the logo is
        // drawn over the graded picture.
        Tiles::run(picture, chain);
        chain = PixelChain(inputs_.recipe.gammaSpace());
        picture = composite(o, frame, std::move(picture), sources);
    }
    for (const TextItem* item : textAt(t)) {
        if (auto layer = text_->sharedLayer(*item, t)) chain.add(std::make_unique<OverStep>(std::move(layer)));
    }
    // Runs whatever remains queued, including caption layers, and writes the result in the
    // requested domain.
    Tiles::run(picture, chain, out);
    return picture;
}

} // namespace korvel
