/*
 * Serves the preview methods over shared caches, a resolver and a source library. segments()
 * resolves a plan at the preview size in SDR, lists its windows and marks each one as copied or
 * cached. segment() tries three paths in turn: a copy of the source's own pictures when an offered
 * asset covers the window, then a cache entry whose key and fingerprint both match, and otherwise
 * a render under the render gate that is stored in the cache and then written to the client's
 * path. frame() draws one frame under the frame gate and writes it as a still image. Every path
 * first runs plan.check() and resolves the inputs, and resolving moves the plan out only in
 * frame().
 */
#include "Adapters/Render/PreviewService.hpp"

#include "Adapters/Concurrency/BlockingWork.hpp"
#include "Adapters/Files/FileName.hpp"
#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Files/WholeFile.hpp"
#include "Adapters/Render/Drawing/CompositionBuilder.hpp"
#include "Adapters/Media/CopySource.hpp"
#include "Adapters/Media/OpenedMedia.hpp"
#include "Adapters/Render/Outputs/EncodingStage.hpp"
#include "Adapters/Render/Outputs/FragmentWriter.hpp"
#include "Adapters/Render/Outputs/PreviewEncoding.hpp"
#include "Adapters/Render/Drawing/FramePipeline.hpp"
#include "Adapters/Render/Sources/OpenReaders.hpp"
#include "Adapters/Render/Outputs/ImageFiles.hpp"
#include "Adapters/Concurrency/RenderGates.hpp"
#include "Adapters/Render/Outputs/SegmentCache.hpp"
#include "Adapters/Files/TempOutput.hpp"
#include "Adapters/Concurrency/Tiles.hpp"
#include "Core/Windows/PictureCopy.hpp"
#include "Core/Windows/SegmentWindows.hpp"
#include "Core/Timeline/WideMath.hpp"
#include "Core/Time.hpp"

#include <cerrno>
#include <cstring>
#include <cmath>
#include <fcntl.h>
#include <unistd.h>

namespace korvel {

namespace {

// Yields the held value or a default-constructed M, so an absent optional is passed on as an empty
// one.
template <class M> M orEmpty(const std::optional<M>& m) { return m ? *m : M{}; }

// Instants and rates whose products leave 64 bits can't name a frame.
template <class F> auto inRange(const char* what, F&& f) {
    // Only TimeOverflow is turned into invalidParams, naming the field that overflowed; any other
    // exception passes through unchanged.
    try {
        return f();
    } catch (const TimeOverflow&) {
        throw EngineFailure::invalidParams(std::string(what) + " is out of range.");
    }
}

template <class F> auto windowErrors(F&& f) {
    try {
        return f();
    } catch (const TimelineError& e) {
        // Only a missing source becomes the resolver's failure; every other timeline error is
        // rethrown as it is.
        if (e.kind == TimelineError::Kind::missingSource) throw InputResolver::failure(e);
        throw;
    }
}

SegmentWindows::Copyables copyable(const std::map<std::string, std::shared_ptr<const CopySource>>& copies) {
    SegmentWindows::Copyables out;
    // Maps each asset id to what its copy source offers, which is the view SegmentWindows reads.
    for (const auto& [id, c] : copies) out[id] = c->offered;
    return out;
}

} // namespace

namespace {

// Keeps the copy sources themselves and the SegmentWindows view of them, built from the same map
// so both hold the same asset ids.
struct Offers {
    std::map<std::string, std::shared_ptr<const CopySource>> sources;
    SegmentWindows::Copyables view;
};

Offers copies(const PreviewService& service, const RenderInputs& inputs) {
    Offers out;
    // With copies turned off, both maps stay empty, so no window is ever listed or served as a
    // copy.
    if (!service.offersCopies) return out;
    for (const auto& segment : inputs.plan.segments) {
        // Only accepted assets are skipped here: an asset rejected below is examined again for
        // each later segment that uses it.
        if (out.sources.count(segment.assetId)) continue;
        auto video = inputs.videos.find(segment.assetId);
        if (video == inputs.videos.end()) continue;
        std::shared_ptr<const CopySource> copy;
        try {
            copy = service.library->copySource(*video->second);
        } catch (...) {
            // A source that can't be copied is simply rendered instead; the failure does not reach
            // the caller.
            continue;
        }
        // The source's display size must equal the plan's canvas size exactly, or the asset is
        // rendered instead.
        if (!copy || copy->displayWidth != inputs.plan.canvas.width || copy->displayHeight != inputs.plan.canvas.height) {
            continue;
        }
        // A window plays the pictures it copies at their own times.
        if (!PictureCopy::picturesOnGrid(video->second->table, FrameGrid(inputs.plan.canvas.fps))) continue;
        out.sources[segment.assetId] = copy;
    }
    // The view is built only after the loop, so it holds exactly the accepted sources.
    out.view = copyable(out.sources);
    return out;
}

// A window's bytes at the client's path, whole or not at all.
void writeWindow(std::span<const uint8_t> bytes, const std::filesystem::path& out,
                 const std::filesystem::path& journal) {
    // The bytes go to a temporary first; commit puts them at `out`, and discard drops the
    // temporary when the write fails.
    TempOutput output(out, journal);
    try {
        WholeFile::write(output.path(), bytes);
    } catch (...) {
        output.discard();
        // The failure is rethrown as a writing failure phrased as "The preview", with the original
        // exception kept inside.
        throw MediaFailure::writing(std::current_exception(), MediaFailure::Phrase{"The preview"});
    }
    // Windows are played at once and made again when lost; the cache's copy is the one kept.
    output.commit(TempOutput::Sync::none);
}

// A window drawn and encoded into one fragment; nothing partial leaves.
std::vector<uint8_t> drawnWindow(const BuiltComposition& built, FrameRange frames, RenderSize size, StopFlag& stop,
                                 const FramePipeline::Progress& progress) {
    VideoEncoding e = PreviewEncoding::encoding(size, built.grid());
    FragmentWriter writer;
    // The rate over the window and a quarter more, as an average rate lets a window run over.
    const FrameGrid& grid = built.grid();
    // The window's length in seconds: 48 frames at 1001 ticks per frame and a timescale of 24000
    // give 2.002 s, and at 2,000,000 bits per second the reservation is 250000 × 2.002 × 1.25 =
    // 625625 bytes.
    const double seconds = static_cast<double>(frames.count()) * static_cast<double>(grid.ticksPerFrame) / grid.timescale;
    writer.reserve(static_cast<size_t>(static_cast<double>(e.bitrate) / 8 * seconds * 1.25),
                   static_cast<size_t>(frames.count()));
    OpeningStage stage(e, writer);
    FramePipeline::run(built, frames, e, stage, stop, progress, &OpenReaders::shared());
    // A stopped run throws before the encoder is flushed, so no fragment is built from a partial
    // window.
    if (stop.stopped()) throw Cancelled();
    stage.stage().finish();
    // The fragment is put together from the writer's packets and the encoder's stream description.
    return writer.fragment(stage.stage().encoder());
}

} // namespace

RenderSize PreviewService::frameSize(const Canvas& canvas, int64_t maxLongEdge) {
    // Whatever fitting() returns, a zero width or height is raised to 1 below, so the frame always
    // has a drawable size.
    RenderSize s = RenderSize::fitting(canvas.width, canvas.height, maxLongEdge);
    s.width = std::max<int64_t>(1, s.width);
    s.height = std::max<int64_t>(1, s.height);
    return s;
}

SegmentListResult PreviewService::segments(const SegmentListParams& params) const {
    params.plan.check();
    // Listing resolves at the same preview size and SDR recipe as segment(), so the keys and
    // fingerprints it finds match those that segment() looks up.
    RenderInputs inputs = resolver.resolve(params.plan, params.sources, params.mattes, params.variant,
                                           PreviewEncoding::size(params.plan.canvas), ColorRecipe{DynamicRange::sdr});
    Offers offers = copies(*this, inputs);
    auto windows = windowErrors([&] {
        return SegmentWindows::list(inputs.plan, inputs.timeline, params.sources, orEmpty(params.mattes), params.variant,
                                    PreviewEncoding::renderId(), offers.view);
    });
    // This cache gets no journal: listing only looks entries up.
    SegmentCache cache(params.variant == RenderVariant::before ? caches.before() : caches.after());
    SegmentListResult result;
    for (const auto& w : windows) {
        SegmentListEntry e;
        e.key = w.key;
        e.outStartUs = w.outStartUs;
        e.outEndUs = w.outEndUs;
        // Windows are half-open, so the count is endFrame minus firstFrame.
        e.frameCount = w.endFrame - w.firstFrame;
        if (w.copy) {
            // A copied window is reported as not cached whatever the cache holds, since segment()
            // takes the copy path first.
            e.cached = false;
            e.copied = true;
        } else {
            // An entry counts only when its key and fingerprint both match the window's current
            // content.
            e.cached = cache.entry(w.key, w.fingerprint).has_value();
        }
        result.segments.push_back(std::move(e));
    }
    return result;
}

SegmentResult PreviewService::segment(const SegmentParams& params, const JobContext& context) const {
    params.plan.check();
    RenderInputs inputs = resolver.resolve(params.plan, params.sources, params.mattes, params.variant,
                                           PreviewEncoding::size(params.plan.canvas), ColorRecipe{DynamicRange::sdr});
    const FrameGrid& grid = inputs.timeline.grid;
    // A negative start is treated as 0, and the instant is then mapped to a frame on the
    // timeline's grid.
    int64_t first = inRange("outStartUs", [&] { return grid.frame(std::max<int64_t>(0, params.outStartUs)); });
    int64_t end = inRange("outEndUs", [&] {
        // The end is clamped to the timeline's frame count, so a window that runs past the end is
        // shortened.
        return std::min(inputs.timeline.frameCount, grid.frame(std::max<int64_t>(0, params.outEndUs)));
    });
    // An empty window is rejected: equal instants, or a start at or past the timeline's end, which
    // the clamp pulls below first.
    if (end <= first) throw EngineFailure::invalidParams("The segment holds no frames.");
    int64_t n = end - first;
    // The duration comes from the whole frames served, not from the requested end instant.
    int64_t durationUs = inRange("outEndUs", [&] { return grid.us(n); });
    FrameRange window{first, end};
    Offers offers = copies(*this, inputs);
    auto sources = orEmpty(params.sources);
    std::filesystem::path out(params.outPath);
    const std::string renderId = PreviewEncoding::renderId();

    // When copyRange finds a range whose asset is not offered, the copy path is skipped and the
    // window is fingerprinted and rendered.
    if (auto range = SegmentWindows::copyRange(window, params.key, inputs.plan, inputs.timeline, sources,
                                               orEmpty(params.mattes), params.variant, renderId, offers.view)) {
        auto copy = offers.sources.find(range->assetId);
        if (copy != offers.sources.end()) {
            // The copy runs as blocking work, off the calling thread; it takes no render slot and
            // ignores the stop flag.
            int64_t bytes = blockingWork([&](StopFlag&) {
                auto fragment = copy->second->fragment(*library->media(copy->second->path), {range->srcStartTicks, range->srcEndTicks}, grid,
                                                       inRange("outEndUs", [&] { return WideMath::narrow(WideMath::mul(n, grid.ticksPerFrame)); }));
                writeWindow(fragment, out, caches.journal());
                return static_cast<int64_t>(fragment.size());
            });
            // A copy reports its progress once, as already complete.
            context.report({EngineProgress::Phase::render, EngineProgress::Unit::frames, n, n});
            return SegmentResult{params.key, writtenPath(out), bytes, 0, durationUs, n, false, true};
        }
    }

    // Computed only when no copy applies, and it must match the stored entry together with the
    // key.
    std::string fingerprint = windowErrors([&] {
        return SegmentWindows::fingerprint(window, inputs.plan, inputs.timeline, sources, orEmpty(params.mattes),
                                           params.variant, renderId);
    });
    // This cache gets the journal, since it may deliver to the client's path and store a new
    // entry.
    SegmentCache cache(params.variant == RenderVariant::before ? caches.before() : caches.after(), caches.journal());
    if (auto entry = cache.entry(params.key, fingerprint)) {
        // The cached bytes are put at `out` without rendering anything.
        cache.deliver(params.key, out);
        context.report({EngineProgress::Phase::render, EngineProgress::Unit::frames, entry->frameCount, entry->frameCount});
        return SegmentResult{params.key,        writtenPath(out), entry->byteLength, entry->firstPtsUs,
                             entry->durationUs, entry->frameCount, true,              std::nullopt};
    }

    std::vector<uint8_t> bytes;
    {
        // The slot bounds how many windows render at once; it is released when the block ends,
        // before the cache is written to and the file is delivered.
        AsyncGate::Slot slot(RenderGates::renders());
        bytes = blockingWork([&](StopFlag& stop) {
            // The size is copied first because the next line moves `inputs` into the builder.
            const RenderSize size = inputs.size;
            BuiltComposition built = CompositionBuilder{std::move(inputs)}.build(window);
            return drawnWindow(built, window, size, stop, [&](int64_t done, int64_t total) {
                context.report({EngineProgress::Phase::render, EngineProgress::Unit::frames, done, total});
            });
        });
    }
    // Checked after the slot is released and before the cache or the client's path is touched.
    Task::checkCancellation();
    auto length = static_cast<int64_t>(bytes.size());
    try {
        // Stored before the client's copy is written, so a failed writeWindow still leaves the
        // entry for the next request.
        cache.store(bytes, params.key, SegmentCache::Entry{fingerprint, length, n, durationUs, 0});
    } catch (const EngineFailure&) {
        // Already logged. A full or read-only cache costs the next request
        // a render, never this one its window.
    }
    // The client's copy is written after the cache entry is stored.
    writeWindow(bytes, out, caches.journal());
    return SegmentResult{params.key, writtenPath(out), length, 0, durationUs, n, false, std::nullopt};
}

FrameResult PreviewService::frame(FrameParams params) const {
    params.plan.check();
    // A still uses the caller's long edge rather than the preview encoding's size, so its
    // resolution is independent of the windows'.
    RenderSize size = frameSize(params.plan.canvas, params.maxLongEdge);
    RenderInputs inputs = resolver.resolve(std::move(params.plan), params.sources, params.mattes, params.variant, size,
                                           ColorRecipe{DynamicRange::sdr});
    // A plan with no frames is refused here; otherwise the clamp below would use frameCount - 1 =
    // -1.
    if (inputs.timeline.frameCount < 1) throw EngineFailure::invalidParams("The plan has no frames.");
    const FrameGrid grid = inputs.timeline.grid;
    int64_t i = inRange("atUs", [&] {
        // The frame containing the instant is chosen: a negative instant gives frame 0, and one
        // past the end gives the last frame.
        return std::min(inputs.timeline.frameCount - 1, grid.frameContaining(std::max<int64_t>(0, params.atUs)));
    });
    FramePipeline::Drawn drawn;
    {
        // Stills take a slot from the frame gate, which is separate from the window renders' gate.
        AsyncGate::Slot slot(RenderGates::frames());
        drawn = blockingWork([&](StopFlag& stop) {
            // One frame of a large plan: its inputs move into the drawer whole.
            BuiltComposition built = CompositionBuilder{std::move(inputs)}.build(FrameRange{i, i + 1});
            return FramePipeline::drawn(built, i, stop);
        });
    }
    // Everything that can fail comes before the picture is put in place.
    const int64_t atUs = inRange("atUs", [&] { return grid.us(i); });
    const std::filesystem::path out(params.outPath);
    // The drawn frame is turned into a picture at the fitted size and written through the caches'
    // journal.
    ImageFiles::write(framePicture(drawn, size), out, caches.journal());
    return FrameResult{writtenPath(out), size.width, size.height, atUs};
}

} // namespace korvel
