#pragma once

#include "Adapters/Files/EngineCaches.hpp"
#include "Adapters/Render/Drawing/FramePipeline.hpp"
#include "Adapters/Render/Sources/InputResolver.hpp"
#include "korvel-engine/Picture.hpp"
#include "Adapters/Media/SourceLibrary.hpp"
#include "korvel-engine/Jobs.hpp"
#include "Core/Wire/FrameMethodTypes.hpp"
#include "Core/Wire/SegmentMethodTypes.hpp"

#include <memory>

namespace korvel {

// Working space to 8-bit BT.709-coded RGB, as a picture file carries it.
Picture gammaPicture(const RGBAImage& image, RenderSize size);
// A frame drawn on its own to 8-bit BT.709-coded RGB: its signal's codes
// where it was read straight, else its picture's (a shrunk clip's coded as
// it is read and turned, as gammaPicture codes the canvas it would draw).
Picture framePicture(const FramePipeline::Drawn& drawn, RenderSize size);
// The 8-bit code gammaPicture gives a linear value, and the curve's own.
uint8_t gammaCode(float linear);
uint8_t exactGammaCode(float linear);

// The preview methods: the cacheable windows of a plan, one window as a
// fragmented MP4 (copied from the source, from the cache, or rendered), and
// one frame as a still image. Previews are always SDR and reduced in size.
struct PreviewService {
    EngineCaches caches;
    InputResolver resolver;
    std::shared_ptr<SourceLibrary> library;
    bool offersCopies = true;

    SegmentListResult segments(const SegmentListParams& params) const;
    // The video track; the method table sends the audio track to the audio side.
    SegmentResult segment(const SegmentParams& params, const JobContext& context) const;
    // The plan is taken over: a large one is not copied.
    FrameResult frame(FrameParams params) const;

    // The size a frame is drawn at: fitted into the long edge, at least 1.
    static RenderSize frameSize(const Canvas& canvas, int64_t maxLongEdge);
};

} // namespace korvel
