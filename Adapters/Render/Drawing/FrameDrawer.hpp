#pragma once

#include "Adapters/Concurrency/FrameMemory.hpp"
#include "Adapters/Render/Sources/SourceFrames.hpp"
#include "Adapters/Render/Drawing/RenderCanvas.hpp"
#include "Adapters/Render/Sources/RenderInputs.hpp"
#include "Core/Timeline/FrameRange.hpp"
#include "korvel-engine/FrameTimings.hpp"
#include "Core/Timeline/LayerTracks.hpp"
#include "Core/Timeline/PixelRecipe.hpp"
#include "Core/Picture/PixelChain.hpp"
#include "Core/Picture/RGBAImage.hpp"
#include "Core/Timeline/Composition.hpp"
#include "Core/Timeline/Framing.hpp"
#include "Core/Timeline/ResolvedTimeline.hpp"
#include "Core/Windows/TimeIndex.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace korvel {

class BackgroundFills;
class Grading;
class TextRasterizer;

// Draws the frames of one composition as layers: clip or transition,
// layout and b-roll overlays, grading, logos, text. One drawer per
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

    // The canvas-sized picture of one output frame on the road `run` names
    // (banded or layered: planes and shrunk are drawn banded), in the working
    // space or, for an encoder that takes them so, as straight values in the
    // recipe's gamma space. Throws EngineFailure.
    RGBAImage picture(int64_t frame, const ComposedRange& range, const PixelRun& run, const SourceFrames& sources,
                      PixelDomain out = PixelDomain::linearPremultiplied) const;
    // The same on the road the frame's facts give, for a frame drawn without
    // a recipe.
    RGBAImage picture(int64_t frame, const ComposedRange& range, const SourceFrames& sources,
                      PixelDomain out = PixelDomain::linearPremultiplied) const;

    // How the pixels of each frame of `frames` flow, settled from the plan
    // and the sources' facts (see PixelRecipe). Throws as `picture` does.
    PixelRecipe recipe(const Composition& composition, FrameRange frames) const;
    // What decides a frame's road.
    FrameFacts facts(int64_t frame, const ComposedRange& range) const;
    // The run's road for this frame's decoded sources: as it is, unless the
    // clip's frame no longer reads as its source's first did (a stream that
    // changes its layout midway, or a frame converted whole for a frame
    // before), which is then converted and placed (banded, fitted).
    PixelRun readable(const ComposedRange& range, const PixelRun& run, const SourceFrames& sources) const;

    // A frame on the shrunk road: the part of its clip's stored `rows` under
    // the canvas brought to the canvas's size (stored sides) in their own
    // coding; read, then turned upright by the run's orientation, that is
    // the frame. Throws SystemError when the converter refuses it.
    FrameConversion::PictureRows shrunk(int64_t frame, const ComposedRange& range, const PixelRun& run,
                                        const FrameConversion::PictureRows& rows) const;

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
    enum class ClipRole { main, tail };
    struct PlacedOverlay {
        int width = 0, height = 0; // of the upright picture, before its window
        render::Rect rect;
        RGBAImage placed;
        float opacity = 1;
        std::optional<double> radius;
    };
    std::shared_ptr<const RGBAImage> shownClip(const ResolvedSegment& segment, std::optional<int32_t> track, int64_t frame,
                                               const SourceFrames& sources) const;
    bool replacesBackground(const ResolvedSegment& segment, const ComposedRange& range) const;
    PlacedOverlay placedOverlay(int64_t overlay, int64_t frame, const SourceFrames& sources) const;
    RGBAImage banded(int64_t frame, const ComposedRange& range, const PixelRun& run, const SourceFrames& sources,
                     PixelDomain out) const;
    RGBAImage clip(int64_t segment, ClipRole role, int64_t incoming, int64_t frame, const ComposedRange& range,
                   const SourceFrames& sources) const;
    RGBAImage composite(int64_t overlay, int64_t frame, RGBAImage under, const SourceFrames& sources) const;
    RGBAImage layered(int64_t frame, const ComposedRange& range, const SourceFrames& sources, PixelDomain out) const;
    // The frame's clip, or the two of its transition blended.
    RGBAImage transition(int64_t frame, const ComposedRange& range, const SourceFrames& sources) const;
    // The upright sides of a clip's pictures as its source reads them;
    // nothing for a clip without a picture.
    std::optional<RenderSize> clipSize(const ResolvedSegment& segment) const;
    struct Framed {
        SourceWindow window;
        bool past = false; // the window shows past the source's picture
    };
    // Where the clip's upright picture of these sides shows on the canvas.
    Framed framed(const ResolvedSegment& segment, int64_t atUs, double width, double height) const;
    // Grading, logos and text of a banded frame as one chain.
    PixelChain bandChain(int64_t frame, const ComposedRange& range, const SourceFrames& sources) const;
    RGBAImage signalInBands(const FrameConversion::SignalRows& signal, const PixelChain& chain, PixelDomain out) const;
    struct FactsMemo;
    FrameFacts facts(int64_t frame, const ComposedRange& range, FactsMemo* memo) const;
    struct Grades;
    // Whether the steps of the colour stack at that time change any pixel,
    // and the domain they start in.
    Grades grades(int64_t atUs, FactsMemo* memo) const;
    // Whether any caption shown at that time puts ink on the canvas.
    bool writesText(int64_t atUs, FactsMemo* memo) const;
    // The text items shown at an instant, in plan order.
    std::vector<const TextItem*> textAt(int64_t atUs) const;

    FrameMemory::Use memory_;
    RenderInputs inputs_;
    LayerTracks tracks_;
    render::RenderCanvas canvas_;
    std::unique_ptr<BackgroundFills> fills_;
    std::unique_ptr<Grading> grading_;
    std::unique_ptr<TextRasterizer> text_;
    // How each video's frames read, by asset.
    std::map<std::string, SourceReading, std::less<>> readings_;
    std::vector<TextItem> textItems_;
    // A frame looks up the text shown at its time instead of every item.
    SegmentWindows::TimeIndex textIndex_;

    mutable std::mutex lock_;
    FrameTimings timings_;
};

} // namespace korvel
