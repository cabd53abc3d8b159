#include "Adapters/Render/ExportService.hpp"

#include "Adapters/Concurrency/BlockingWork.hpp"
#include "Adapters/Files/FileName.hpp"
#include "Adapters/Media/OpenedMedia.hpp"
#include "Adapters/Render/Outputs/AudioFeed.hpp"
#include "Adapters/Render/Outputs/EncodingStage.hpp"
#include "Adapters/Render/Drawing/CompositionBuilder.hpp"
#include "Adapters/Render/Drawing/FramePipeline.hpp"
#include "Adapters/Render/Outputs/MovieWriter.hpp"
#include "Adapters/Render/Outputs/PictureCopyFeed.hpp"
#include "Adapters/Render/PreviewService.hpp"
#include "Adapters/Concurrency/RenderGates.hpp"
#include "Adapters/Files/TempOutput.hpp"
#include "Core/Audio/UntouchedSound.hpp"
#include "Core/Windows/PictureCopy.hpp"
#include "Core/Timeline/WideMath.hpp"


namespace korvel {

namespace {

VideoEncoding encodingOf(const ExportParams& params, const ResolvedTimeline& timeline, DynamicRange range) {
    VideoEncoding e;
    bool hevc = params.codec == ExportCodec::hevc;
    e.codec = hevc ? VideoEncoding::Codec::hevc : VideoEncoding::Codec::h264;
    e.profile = !hevc ? "high" : range == DynamicRange::keepHdr ? "main10" : "main";
    e.bitrate = params.videoBitrate;
    e.allowsReordering = true;
    e.size = {params.plan.canvas.width, params.plan.canvas.height};
    e.grid = timeline.grid;
    e.dynamicRange = range;
    e.preset = "medium";
    return e;
}

// Runs the body with the writer and, when there is sound, its feed. On any
// failure the stop flag goes up and the pump is joined before the writer is
// cancelled: the pump must never outlive the writer it appends to.
template <class Body>
int64_t withWriter(MovieWriter& writer, const std::optional<AudioFeed::Source>& sound, StopFlag& stop, Body&& body) {
    std::unique_ptr<AudioFeed> feed;
    try {
        if (sound) feed = std::make_unique<AudioFeed>(*sound, writer, ExportService::audioBitrate);
        return body(feed.get());
    } catch (...) {
        stop.stop();
        if (feed) feed->join();
        writer.cancelWriting();
        throw;
    }
}

// The export's sound: an untouched source's own track copied where the mix
// leaves it so, else the client's mix file.
std::optional<AudioFeed::Source> soundOf(const ExportParams& params, const ResolvedTimeline& timeline,
                                         const std::shared_ptr<SourceLibrary>& library, ContentChecks& checks) {
    const FrameGrid& grid = timeline.grid;
    double videoSeconds =
        static_cast<double>(WideMath::narrow(WideMath::mul(timeline.frameCount, grid.ticksPerFrame))) / grid.timescale;
    double tolerance = static_cast<double>(grid.ticksPerFrame) / grid.timescale;
    if (auto untouched = UntouchedSound::asset(params.plan.audioMix, params.plan.durationUs); untouched && params.sources) {
        auto source = params.sources->find(*untouched);
        if (source != params.sources->end()) {
            checks.add(library, source->second);
            auto media = library->media(source->second.path);
            if (auto copied = library->copiedSound(source->second, *media, params.plan.durationUs)) {
                return AudioFeed::openCopy(std::move(media), copied->second, videoSeconds);
            }
        }
    }
    if (params.audioPath) return AudioFeed::open(*library, *params.audioPath, videoSeconds, tolerance);
    return std::nullopt;
}

// The source whose pictures pass through unencoded, when the plan shows one
// source as it is, in the codec the export asks for; else null.
const IndexedVideo* copiedPictures(const ExportParams& params, const RenderInputs& inputs, DynamicRange range) {
    const ResolvedTimeline& timeline = inputs.timeline;
    if (range == DynamicRange::keepHdr || timeline.segments.empty() || inputs.videos.empty()) return nullptr;
    auto v = inputs.videos.find(timeline.segments.front().assetId);
    if (v == inputs.videos.end()) return nullptr;
    const IndexedVideo& candidate = *v->second;
    std::optional<int64_t> asked;
    if (params.qualityAsked.value_or(false)) asked = params.videoBitrate;
    const MovieSampleEntry* coded = candidate.track ? candidate.track->firstDescription() : nullptr;
    const bool asAsked = coded && coded->format == (params.codec == ExportCodec::hevc ? "hvc1" : "avc1");
    const bool copy = asAsked && PictureCopy::allowed(params.plan, timeline, PictureCopyFeed::facts(candidate), asked) &&
                      PictureCopy::picturesOnGrid(candidate.table, timeline.grid);
    return copy ? &candidate : nullptr;
}

// The copy road: the source's samples into the writer as they are.
int64_t copyPictures(const IndexedVideo& source, int64_t frameCount, const std::optional<AudioFeed::Source>& sound,
                     const std::filesystem::path& path, StopFlag& stop, const FramePipeline::Progress& report) {
    MovieWriter writer(path);
    writer.movieTimescale = source.table.timescale;
    std::optional<PictureCopyFeed> feed;
    feed.emplace(source, source.track->firstDescription(), writer);
    return withWriter(writer, sound, stop, [&](AudioFeed* audio) {
        writer.startWriting();
        std::function<void()> wait;
        if (audio) wait = audio->start(writer, stop);
        int64_t n = feed->run(writer, stop, frameCount, report);
        writer.endPictures();
        if (wait) wait();
        if (stop.stopped()) throw Cancelled();
        writer.finishWriting();
        return n;
    });
}

// The drawn road: every frame drawn and encoded.
int64_t drawPictures(const RenderInputs& inputs, const VideoEncoding& encoding,
                     const std::optional<AudioFeed::Source>& sound, const std::filesystem::path& path, StopFlag& stop,
                     const FramePipeline::Progress& report) {
    BuiltComposition built = CompositionBuilder{inputs}.build(std::nullopt);
    MovieWriter writer(path);
    writer.movieTimescale = inputs.timeline.grid.timescale;
    std::unique_ptr<AudioFeed> feed;
    std::function<void()> wait;
    // The writer starts at the first picture, once the encoder is open.
    OpeningStage sink(encoding, writer, [&](EncodingStage& stage) {
        writer.add(stage.encoder());
        if (sound) feed = std::make_unique<AudioFeed>(*sound, writer, ExportService::audioBitrate);
        writer.startWriting();
        if (feed) wait = feed->start(writer, stop);
    });
    try {
        // Readers of its own: borrowed, the preview's would leave the user's
        // next frames a cold open for as long as the export runs, and hand
        // the cache back readers left at the export's end.
        int64_t n = FramePipeline::run(built, {0, inputs.timeline.frameCount}, encoding, sink, stop, report, nullptr);
        if (wait) wait();
        if (stop.stopped()) throw Cancelled();
        sink.stage().finish(); // started at the first picture: the plan has frames
        writer.finishWriting();
        return n;
    } catch (...) {
        // The pump must never outlive the writer it appends to.
        stop.stop();
        if (feed) feed->join();
        writer.cancelWriting();
        throw;
    }
}

} // namespace

ExportResult ExportService::export_(const ExportParams& params, const JobContext& context) const {
    DynamicRange range = params.dynamicRange.value_or(DynamicRange::sdr);
    if (range == DynamicRange::keepHdr && params.codec == ExportCodec::h264) {
        throw EngineFailure::invalidParams("Keeping HDR needs HEVC.");
    }
    if (!params.plan.audioMix.tracks.empty() && !params.audioPath) {
        throw EngineFailure::invalidParams("This plan has sound, so the export needs the mix file in audioPath.");
    }
    const Canvas& canvas = params.plan.canvas;
    params.plan.check();
    canvas.checkSides(Canvas::For::export_);
    InputResolver resolver{library, text};
    // Hashing a long source takes as long as copying it, so the two overlap;
    // nothing is committed, and no other failure is reported, before the
    // hashes are settled.
    ContentChecks checks;
    RenderInputs inputs = resolver.resolve(params.plan, params.sources, params.mattes, RenderVariant::after,
                                           {canvas.width, canvas.height}, ColorRecipe{range}, &checks);
    try {
        return exported(params, context, inputs, checks);
    } catch (...) {
        checks.settle();
        throw;
    }
}

ExportResult ExportService::exported(const ExportParams& params, const JobContext& context, const RenderInputs& inputs,
                                     ContentChecks& checks) const {
    DynamicRange range = params.dynamicRange.value_or(DynamicRange::sdr);
    const Canvas& canvas = params.plan.canvas;
    if (range == DynamicRange::keepHdr) {
        bool any = false;
        for (const auto& [id, video] : inputs.videos) any = any || (video->color && video->color->hdr);
        if (!any) throw EngineFailure::invalidParams("Keeping HDR needs an HDR source, and this plan has none.");
    }
    const ResolvedTimeline& timeline = inputs.timeline;
    int64_t frameCount = timeline.frameCount;
    if (frameCount <= 0) throw EngineFailure::invalidParams("The plan has no frames.");
    const FrameGrid& grid = timeline.grid;

    std::optional<AudioFeed::Source> sound = soundOf(params, timeline, library, checks);
    std::filesystem::path final(params.outPath);
    TempOutput output(final, journal);
    VideoEncoding encoding = encodingOf(params, timeline, range);
    const IndexedVideo* copied = copiedPictures(params, inputs, range);
    // Only the copy road is short enough for the hashes to matter. The last
    // frames may take a GOP's decoding each: they are checked while the
    // encoder starts, and a failed one stops the export at its next report.
    if (!copied) checks.settleHashes();
    auto report = [&](int64_t done, int64_t total) {
        checks.throwIfFailed();
        context.report({EngineProgress::Phase::export_, EngineProgress::Unit::frames, done, total});
    };
    int64_t written = 0;
    try {
        AsyncGate::Slot slot(RenderGates::renders());
        written = blockingWork([&](StopFlag& stop) {
            return copied ? copyPictures(*copied, frameCount, sound, output.path(), stop, report)
                          : drawPictures(inputs, encoding, sound, output.path(), stop, report);
        });
        checks.settle();
        // Cancelled before the rename, nothing is left; after it, the movie is the answer.
        Task::checkCancellation();
        output.commit();
    } catch (...) {
        output.discard();
        throw;
    }

    std::error_code ec;
    auto size = std::filesystem::file_size(final, ec);
    ExportResult result;
    result.path = writtenPath(final);
    result.byteLength = ec ? 0 : static_cast<int64_t>(size);
    result.durationUs = grid.us(frameCount);
    result.frameCount = written;
    result.width = canvas.width;
    result.height = canvas.height;
    if (copied) result.videoCopied = true;
    if (sound && sound->copied) result.audioCopied = true;
    return result;
}

} // namespace korvel
