/*
 * Draws one frame of a composed range in row bands, not in full-frame passes one after another.
 * bandChain fuses grading, overlay logos and text layers into one PixelChain. banded then draws
 * the segment's picture according to the run's placing and runs that chain over each band of rows
 * as soon as those rows are drawn. signalInBands feeds signal rows straight into the chain, and
 * shrunk reduces stored rows to the segment's framing before they are turned upright.
 */
#include "Adapters/Render/Drawing/FrameDrawer.hpp"

#include "Adapters/Concurrency/Tiles.hpp"
#include "Adapters/Render/Drawing/DrawnPictures.hpp"
#include "Adapters/Render/Drawing/Grading.hpp"
#include "Adapters/Render/Drawing/Masks.hpp"
#include "Adapters/Render/Drawing/Placement.hpp"
#include "Adapters/Render/Drawing/StoredRows.hpp"
#include "Adapters/Text/TextRasterizer.hpp"
#include "Core/Picture/Kernels/PlaneKernels.hpp"
#include "Core/Picture/Orientation.hpp"
#include "Core/Picture/PixelSteps/OverStep.hpp"
#include "Core/Picture/PixelSteps/SanitiseStep.hpp"

#include <vector>

namespace korvel {

using DrawnPictures::frameText;
using DrawnPictures::offered;

RGBAImage FrameDrawer::banded(int64_t frame, const ComposedRange& range, const PixelRun& run,
                              const SourceFrames& sources, PixelDomain out) const {
    // range.segment must hold a value; segments.at() throws for an index beyond the timeline.
    const int64_t index = *range.segment;
    const ResolvedSegment& seg = inputs_.timeline.segments.at(static_cast<size_t>(index));
    const int64_t t = atUs(frame);
    const PixelChain chain = bandChain(frame, range, sources);
    const Placement placement{canvas_, inputs_.recipe};
    // Handed to each placing, so the chain runs on a band as soon as its rows are drawn, ending in
    // the requested output domain.
    auto then = [&](RGBAImage& drawn, int from, int to) { Tiles::runRows(drawn, chain, from, to, out); };
    switch (run.placing) {
    case ClipPlacing::signalAsIs:
        // The signal rows are converted with the BT.709 curve and used without placement, so the
        // frame keeps their size.
        return signalInBands(offered(sources.signal(run.track, PlaneKernels::TargetCurve::bt709), frame), chain, out);
    case ClipPlacing::shrunkInItsCoding: {
        // The rows are shrunk while still in their stored orientation and only then turned
        // upright; the chain then runs over the result in bands.
        RGBAImage drawn = StoredRows::upright(shrunk(frame, range, run, offered(sources.rows(run.track), frame)), run.orientation);
        Tiles::rows(0, drawn.height, [&](int from, int to) { then(drawn, from, to); });
        return drawn;
    }
    case ClipPlacing::rowsShrunk: {
        const FrameConversion::PictureRows rows = offered(sources.rows(run.track), frame);
        const SourceWindow window = framed(seg, t, rows.width(), rows.height()).window;
        // The placement pulls rows one at a time, so the full picture is never expanded first.
        auto row = [&rows](int y, float* rgba) { rows.row(y, rgba); };
        return offered(placement.fittedShrunk(row, rows.width(), rows.height(), window, then), frame);
    }
    case ClipPlacing::turnedRows: {
        // Here the rows are turned upright into a whole image first, so the window is framed on
        // the turned width and height.
        const RGBAImage picture = StoredRows::upright(offered(sources.rows(run.track), frame), run.orientation);
        return placement.fitted(picture, framed(seg, t, picture.width, picture.height).window, then);
    }
    // Only this case goes on to the general path below, which shows the segment's clip image.
    case ClipPlacing::fitted: break;
    }
    // A segment with no entry in tracks_.clips passes no track to shownClip.
    auto found = tracks_.clips.find(index);
    const std::optional<int32_t> track =
        found == tracks_.clips.end() ? std::nullopt : std::optional<int32_t>(found->second);
    const std::shared_ptr<const RGBAImage> shown = shownClip(seg, track, frame, sources);
    return placement.fitted(*shown, framed(seg, t, shown->width, shown->height).window, then);
}

// For example, two overlays and one text give: grading, sanitise, logo, sanitise, logo, sanitise,
// text. With no overlays, the texts follow grading with no sanitise.
PixelChain FrameDrawer::bandChain(int64_t frame, const ComposedRange& range, const SourceFrames& sources) const {
    // The steps the passes would run one after another, fused: the chain so
    // far is cleaned where a pass would have ended before each logo.
    const int64_t t = atUs(frame);
    PixelChain chain(inputs_.recipe.gammaSpace());
    // graded gets an empty image because only the steps it adds to chain are used here.
    RGBAImage unused;
    grading_->graded(unused, t, frame, chain);
    bool logos = false;
    for (int64_t o : range.overlays) {
        PlacedOverlay layer = placedOverlay(o, frame, sources);
        // Rounded clipping and opacity are applied to the placed overlay once, before it becomes a
        // fixed layer of the chain.
        if (layer.radius) Masks::clipToRoundedRect(layer.placed, layer.rect, *layer.radius, false);
        if (layer.opacity < 1) Masks::scale(layer.placed, layer.opacity, false);
        chain.add(std::make_unique<SanitiseStep>());
        chain.add(std::make_unique<OverStep>(std::make_shared<const RGBAImage>(std::move(layer.placed))));
        logos = true;
    }
    bool texts = false;
    for (const TextItem* item : textAt(t)) {
        auto layer = text_->sharedLayer(*item, t);
        // A text with no layer at this time is skipped and does not count towards texts.
        if (!layer) continue;
        if (logos && !texts) chain.add(std::make_unique<SanitiseStep>());
        chain.add(std::make_unique<OverStep>(std::move(layer)));
        texts = true;
    }
    return chain;
}

RGBAImage FrameDrawer::signalInBands(const FrameConversion::SignalRows& signal, const PixelChain& chain,
                                     PixelDomain out) const {
    const int width = signal.width(), height = signal.height();
    RGBAImage drawn = RGBAImage::blank(0, 0, width, height);
    // Each band reads its rows as three planes, interleaves them into drawn, then runs the chain
    // over those same rows, with the input declared gamma straight.
    Tiles::rows(0, height, [&](int from, int to) {
        // Each worker thread keeps its own buffer of three lines of the width, so bands on
        // different threads never share one, and a buffer once grown is not reallocated.
        thread_local std::vector<float> planes;
        const auto line = static_cast<size_t>(width);
        planes.resize(3 * line);
        for (int y = from; y < to; ++y) {
            signal.row(y, planes.data(), planes.data() + line, planes.data() + 2 * line);
            PlaneKernels::interleave(planes.data(), planes.data() + line, planes.data() + 2 * line, drawn.row(y), width, {});
        }
        Tiles::runRows(drawn, chain, from, to, out, PixelDomain::gammaStraight);
    });
    return drawn;
}

FrameConversion::PictureRows FrameDrawer::shrunk(int64_t frame, const ComposedRange& range, const PixelRun& run,
                                                 const FrameConversion::PictureRows& rows) const {
    const ResolvedSegment& seg = inputs_.timeline.segments.at(static_cast<size_t>(*range.segment));
    // For orientations that swap sides, the window is framed on upright sides: stored rows of
    // 1920×1080 turned a quarter are framed as 1080×1920.
    const bool swapped = Orientation::swapsSides(run.orientation);
    const double width = swapped ? rows.height() : rows.width(), height = swapped ? rows.width() : rows.height();
    return offered(StoredRows::shrunk(rows, run.orientation, framed(seg, atUs(frame), width, height).window, canvas_), frame);
}

} // namespace korvel
