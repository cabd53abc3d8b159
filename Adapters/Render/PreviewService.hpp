#pragma once

#include "Adapters/Files/EngineCaches.hpp"
#include "Adapters/Render/Drawing/FramePictures.hpp"
#include "Adapters/Render/Sources/InputResolver.hpp"
#include "korvel-engine/Picture.hpp"
#include "Adapters/Media/SourceLibrary.hpp"
#include "korvel-engine/Jobs.hpp"
#include "Core/Wire/FrameMethodTypes.hpp"
#include "Core/Wire/SegmentMethodTypes.hpp"

#include <memory>

namespace korvel {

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
