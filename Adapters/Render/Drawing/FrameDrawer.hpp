#pragma once

#include "Adapters/Concurrency/FrameMemory.hpp"
#include "Adapters/Render/Sources/FrameSource.hpp"
#include "Adapters/Render/Drawing/RenderCanvas.hpp"
#include "Adapters/Render/Sources/RenderInputs.hpp"
#include "Core/Timeline/FrameRange.hpp"
#include "korvel-engine/FrameTimings.hpp"
#include "Core/Timeline/LayerTracks.hpp"
#include "Core/Picture/PixelChain.hpp"
#include "Core/Picture/RGBAImage.hpp"
#include "Core/Timeline/ResolvedTimeline.hpp"
#include "Core/Windows/TimeIndex.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace korvel {

class BackgroundFills;
class Grading;
class TextRasterizer;

// Draws the frames of one composition as layers: clip or transition,
// layout and b-roll overlays, grading, logos, text. One scene per
// composition, shared by all of its frame requests and threads.
class FrameDrawer {
public:
    // A window keeps only the text items that can appear in it.
    FrameDrawer(RenderInputs inputs, LayerTracks tracks, std::optional<FrameRange> window = std::nullopt);
    ~FrameDrawer();
    FrameDrawer(const FrameDrawer&) = delete;
    FrameDrawer& operator=(const FrameDrawer&) = delete;

    // Raises every failure that depends on the plan alone (looks,
    // adjustments, text, background colour) before a frame is drawn.
    void preflight();

    // The canvas-sized picture of one output frame, in the working space or,
    // for an encoder that takes them so, as straight values in the recipe's
    // gamma space; `signals` and `rows`, when given, may spare a clip's
    // conversion. Throws EngineFailure.
    RGBAImage picture(int64_t frame, const ComposedRange& range, const FrameSource& source,
                      PixelDomain out = PixelDomain::linearPremultiplied, const SignalSource& signals = {},
                      const PictureRowSource& rows = {}) const;

    // The track whose decoded picture, shown with its orientation code (1
    // as stored), is this frame pixel for pixel when it is canvas-sized: one
    // clip framed whole at its own upright size, with nothing graded, placed
    // or written over it. Nothing otherwise, and under the scalar
    // references. Throws as `picture` does.
    struct AsIs {
        int32_t track = 0;
        int orientation = 1;
    };
    std::optional<AsIs> shownAsIs(int64_t frame, const ComposedRange& range) const;

    // The same for a clip drawn smaller in its own coding, as the frame
    // draws one that shrinks so: the clip's rows, the part of the stored
    // picture the canvas shows and the size (stored sides) it is brought
    // to; read, then turned upright by `orientation`, that is the frame.
    // Nothing where the clip is not shrunk so or anything else is drawn, and
    // under the scalar references.
    struct ShrunkAsIs {
        FrameConversion::PictureRows rows;
        int orientation = 1;
        FrameConversion::PictureRows::Part part;
        RenderSize size;
    };
    std::optional<ShrunkAsIs> shrunkAsIs(int64_t frame, const ComposedRange& range, const PictureRowSource& rows) const;

    // The output frame's time on the timeline grid, halves up.
    int64_t atUs(int64_t frame) const;

    const RenderInputs& inputs() const { return inputs_; }
    const LayerTracks& tracks() const { return tracks_; }
    const render::RenderCanvas& canvas() const { return canvas_; }
    const std::vector<TextItem>& textItems() const { return textItems_; }
    // How many text items the frames drawn so far have looked at, shown or not.
    size_t textItemsLooked() const { return textIndex_.looked(); }

    void noteFrame(double milliseconds);
    FrameTimings timings() const;

private:
    // The frame's one clip, when nothing else is drawn, graded or written
    // over it: its track, its orientation code and its segment.
    struct Alone {
        int32_t track = 0;
        int orientation = 1;
        const ResolvedSegment* segment = nullptr;
    };
    std::optional<Alone> clipAlone(int64_t frame, const ComposedRange& range) const;

    enum class ClipRole { main, tail };
    struct PlacedOverlay;
    std::shared_ptr<const RGBAImage> shownClip(const ResolvedSegment& segment, std::optional<int32_t> track, int64_t frame,
                                               const FrameSource& source) const;
    bool replacesBackground(const ResolvedSegment& segment, const ComposedRange& range) const;
    PlacedOverlay placedOverlay(int64_t overlay, int64_t frame, const FrameSource& source,
                                const PictureRowSource& rows) const;
    std::optional<RGBAImage> banded(int64_t frame, const ComposedRange& range, const FrameSource& source,
                                    PixelDomain out, const SignalSource& signals, const PictureRowSource& rows) const;
    RGBAImage clip(int64_t segment, ClipRole role, int64_t incoming, int64_t frame, const ComposedRange& range,
                   const FrameSource& source) const;
    RGBAImage composite(int64_t overlay, int64_t frame, RGBAImage under, const FrameSource& source,
                        const PictureRowSource& rows) const;
    // The text items shown at an instant, in plan order.
    std::vector<const TextItem*> textAt(int64_t atUs) const;

    FrameMemory::Use memory_;
    RenderInputs inputs_;
    LayerTracks tracks_;
    render::RenderCanvas canvas_;
    std::unique_ptr<BackgroundFills> fills_;
    std::unique_ptr<Grading> grading_;
    std::unique_ptr<TextRasterizer> text_;
    std::vector<TextItem> textItems_;
    // A frame looks up the text shown at its time instead of every item.
    SegmentWindows::TimeIndex textIndex_;

    mutable std::mutex lock_;
    FrameTimings timings_;
};

} // namespace korvel
