/*
 * Turns a plan into a live composition for the host's player without drawing anything ahead.
 * open() checks the plan, resolves its inputs at preview size in SDR, works out the video's length
 * in ticks and its sound track, then builds the composition inside blockingWork. The built
 * composition is shared by the asset, by the LiveDrawing that draws frames on demand, and by the
 * drawer whose timings the result exposes. Sound is a copy of one source's own track when
 * UntouchedSound names a source whose sound the library can copy; otherwise it is the mix file in
 * audioPath. The time each drawn frame takes is noted on the drawer.
 */
#include "Adapters/Live/LivePreviewService.hpp"

#include "Adapters/Concurrency/BlockingWork.hpp"
#include "Adapters/Live/LiveStructure.hpp"
#include "Adapters/Render/Drawing/FramePipeline.hpp"
#include "Adapters/Render/PreviewService.hpp"
#include "Adapters/Media/CopiedAudioReader.hpp"
#include "Adapters/Media/OpenedMedia.hpp"
#include "Core/Audio/UntouchedSound.hpp"
#include "Core/Timeline/WideMath.hpp"

#include <chrono>
#include <cmath>

namespace korvel {

namespace {

// `trackId` is the file's number for the sound played: a movie's own sound
// is rarely its first track.
LiveSoundTrack soundOf(const AudioFeed::Source& source, int32_t trackId, TickTime videoDuration) {
    LiveSoundTrack track;
    track.asset = source.media->path();
    track.track = trackId;
    track.copied = source.copied;
    track.start = TickTime{0, videoDuration.timescale};
    // The source's own length in video ticks, floored and capped at the video's length: at
    // timescale 600 with a 6000-tick video, 12.3 s of sound gives 7380, which is capped to 6000,
    // and 8 s gives 4800.
    double own = std::floor(source.durationSeconds * videoDuration.timescale);
    int64_t ownTicks = own >= static_cast<double>(videoDuration.value) ? videoDuration.value : static_cast<int64_t>(own);
    // Clamped at zero, so a negative source length gives an empty track.
    track.duration = TickTime{std::max<int64_t>(0, ownTicks), videoDuration.timescale};
    return track;
}

// Nothing when the preview is silent. Throws EngineFailure.
std::optional<LiveSoundTrack> liveSound(const LiveParams& params, SourceLibrary& library, TickTime videoDuration,
                                        double toleranceSeconds) {
    // The preview is silent when sound is switched off or the mix has no tracks, and nothing is
    // opened in that case.
    if (params.sound == false || params.plan.audioMix.tracks.empty()) return std::nullopt;
    const double videoSeconds = videoDuration.seconds();
    // Copying a source's sound is tried first, and only when the plan's sources are given and one
    // of them names the asset; any miss falls through to the mix file.
    if (auto untouched = UntouchedSound::asset(params.plan.audioMix, params.plan.durationUs); untouched && params.sources) {
        auto source = params.sources->find(*untouched);
        if (source != params.sources->end()) {
            auto media = library.media(source->second.path);
            if (auto copied = library.copiedSound(source->second, *media, params.plan.durationUs)) {
                // The copied track's id is passed on because that file's sound need not be its
                // first track.
                return soundOf(AudioFeed::openCopy(std::move(media), copied->second, videoSeconds),
                               static_cast<int32_t>(copied->second->trackId), videoDuration);
            }
        }
    }
    // Reached whenever no copied sound is available, so audioPath is required from here on.
    if (!params.audioPath) {
        throw EngineFailure::invalidParams("This plan has sound, so a live preview needs the mix file in audioPath.");
    }
    // The mix is a sound file of one track.
    return soundOf(AudioFeed::open(library, *params.audioPath, videoSeconds, toleranceSeconds), 1, videoDuration);
}

// Draws with the drawer's frame timings kept.
template <typename Draw> auto timed(const BuiltComposition& built, Draw&& draw) {
    // A fresh stop flag for each frame, seen only by this draw.
    StopFlag stop;
    auto began = std::chrono::steady_clock::now();
    auto drawn = draw(stop);
    // Elapsed wall time in milliseconds, recorded on the drawer that LiveComposition::drawn later
    // reports.
    std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - began;
    built.drawer->noteFrame(ms.count());
    return drawn;
}
} // namespace

RGBAImage LiveDrawing::frame(int64_t index) const {
    return timed(*built, [&](StopFlag& stop) { return FramePipeline::draw(*built, index, stop); });
}

Picture LiveDrawing::picture(int64_t index) const {
    return framePicture(timed(*built, [&](StopFlag& stop) { return FramePipeline::drawn(*built, index, stop); }), size);
}

LivePreviewService::LivePreviewService(std::shared_ptr<SourceLibrary> library, std::shared_ptr<TextCaches> text)
    : library(library), resolver{library, std::move(text)} {}

int64_t LivePreviewService::durationUs(const FrameGrid& grid, int64_t frameCount) {
    using namespace WideMath;
    // Rounds frameCount × den × 1e6 / num half up by adding num before dividing by 2·num, all in
    // Wide values before narrowing. For example, 1 frame at 24/1 fps gives (24 + 2000000) / 48 =
    // 41667.
    Wide num = grid.fps.num;
    Wide twice = mul(mul(mul(2, frameCount), grid.fps.den), 1000000);
    return narrow(add(num, twice) / mul(2, num));
}

LiveComposition LivePreviewService::open(const LiveParams& params) const {
    const Canvas& canvas = params.plan.canvas;
    params.plan.check();
    // maxLongEdge caps the longer side; without it the canvas's own longer side is used.
    int64_t longEdge = params.maxLongEdge.value_or(std::max(canvas.width, canvas.height));
    RenderSize size = PreviewService::frameSize(canvas, longEdge);
    RenderInputs inputs = resolver.resolve(params.plan, params.sources, params.mattes, RenderVariant::after, size,
                                           ColorRecipe{DynamicRange::sdr});
    const int64_t frameCount = inputs.timeline.frameCount;
    // Checked before any sound or building work, so an empty plan fails early.
    if (frameCount < 1) throw EngineFailure::invalidParams("The plan has no frames.");
    const FrameGrid grid = inputs.timeline.grid;
    // The video's length is frames × ticksPerFrame on the grid's timescale: 48 frames at 1001
    // ticks over 24000 gives 48048/24000.
    TickTime videoDuration{WideMath::narrow(WideMath::mul(frameCount, grid.ticksPerFrame)), grid.timescale};
    // One frame's length in seconds is the tolerance handed to the mix-file feed.
    double tolerance = static_cast<double>(grid.ticksPerFrame) / grid.timescale;
    // Sound is resolved before the build, so a missing audioPath throws before any composition
    // work starts.
    auto sound = liveSound(params, *library, videoDuration, tolerance);

    // The lambda ignores blockingWork's stop flag.
    return blockingWork([&](StopFlag&) {
        auto built = std::make_shared<BuiltComposition>(CompositionBuilder{std::move(inputs)}.build(std::nullopt));
        auto asset = std::make_shared<LiveAsset>(LiveAsset{built, std::move(sound), videoDuration});
        // frameDuration here is what LiveVideo uses to turn seconds into frame starts.
        auto drawing = std::make_shared<LiveDrawing>(LiveDrawing{built, TickTime{grid.ticksPerFrame, grid.timescale}, size});
        LiveComposition live;
        live.frameCount = frameCount;
        live.durationUs = durationUs(grid, frameCount);
        live.width = size.width;
        live.height = size.height;
        // The structure fingerprint is taken from the asset before the asset is moved into the
        // result.
        live.structure = LiveStructure::of(*asset, size, grid);
        // This is the same drawer that each LiveDrawing call notes its time on, so those timings
        // show up through drawn().
        live.drawer = built->drawer;
        live.composition = std::move(asset);
        live.videoComposition = std::move(drawing);
        return live;
    });
}

} // namespace korvel
