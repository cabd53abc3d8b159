/*
 * Builds render.segments, render.segment, render.frame and render.export over one PreviewService
 * and one ExportService. Building the table first sweeps leftover journal outputs, process temp
 * files and both segment caches. Each writing method refuses a folder as its output, and any
 * output that is one of the files the request reads, before rendering starts. Only render.segment
 * splits by track: audio goes to the audio segment streams when there are any.
 */
#include "Adapters/Methods/RenderMethods.hpp"

#include "Adapters/Files/EngineCaches.hpp"
#include "Adapters/Files/FileTarget.hpp"
#include "Adapters/Files/ProcessTempFile.hpp"
#include "Adapters/Files/TempOutput.hpp"
#include "Adapters/Methods/AudioMethods.hpp"
#include "Adapters/Render/Outputs/SegmentCache.hpp"
#include "Adapters/Render/ExportService.hpp"
#include "Adapters/Render/PreviewService.hpp"
#include "Core/Wire/ExportMethodTypes.hpp"
#include "Core/Wire/FrameMethodTypes.hpp"
#include "Core/Wire/SegmentMethodTypes.hpp"

namespace korvel::RenderMethods {

namespace {

using SourceMap = std::map<std::string, EngineSource>;
using MatteMap = std::map<std::string, MatteRef>;

// Every file a render request may read: its sources, its stored masks and
// the mix it muxes in.
std::vector<std::filesystem::path> readBy(const std::optional<SourceMap>& sources,
                                          const std::optional<MatteMap>& mattes,
                                          const std::optional<std::string>& audioPath = std::nullopt) {
    std::vector<std::filesystem::path> paths;
    if (sources)
        for (const auto& [id, source] : *sources) paths.emplace_back(source.path);
    if (mattes)
        for (const auto& [key, matte] : *mattes) paths.emplace_back(matte.path);
    // Only the export passes an audio path; the other methods leave it unset.
    if (audioPath) paths.emplace_back(*audioPath);
    return paths;
}

} // namespace

MethodTable table(const std::filesystem::path& cacheRoot, std::shared_ptr<SourceLibrary> library, TextCaches text,
                  std::shared_ptr<AudioSegmentStreams> audioSegments) {
    EngineCaches caches{cacheRoot};
    // The sweeps run while the table is being built, before any method is registered, so no
    // request of these methods is writing while they clear files.
    TempOutput::sweep(caches.journal());
    ProcessTempFile::sweep(ProcessTempFile::defaultFolder());
    SegmentCache::sweep(caches.before());
    SegmentCache::sweep(caches.after());
    MethodTable methods;
    // The copy shares the engine's caches: they live behind shared pointers.
    auto shared = std::make_shared<TextCaches>(std::move(text));
    PreviewService preview{caches, InputResolver{library, shared}, library, true};
    methods["render.segments"] = [preview](const JSONValue& params, const JobContext&) {
        return encoding(preview.segments(decoded<SegmentListParams>(params)));
    };
    methods["render.segment"] = [preview, audioSegments](const JSONValue& params, const JobContext& context) {
        auto segment = decoded<SegmentParams>(params);
        // Before any work, on either track: the key names the window's file.
        if (!SegmentCache::isKey(segment.key)) throw SegmentCache::notAKey();
        TempOutput::refuseFolder(segment.outPath);
        // Only the sources and mattes are checked here, since a segment muxes in no mix.
        FileTarget::refuseOverwriting(segment.outPath, readBy(segment.sources, segment.mattes),
                                        "A preview segment can't be written over one of its sources.");
        // The plan check comes before the audioSegments test, so a bad plan is refused in the same
        // way whether or not this side renders audio.
        if (segment.track == SegmentTrack::audio) {
            // The whole plan, as the video track checks it: one verdict on either track.
            segment.plan.check();
            if (!audioSegments) {
                throw EngineFailure::invalidParams("This renders video segments. Audio goes to the audio side.");
            }
            // AudioMethods::segment further refuses missing sources and windows that hold nothing.
            return encoding(AudioMethods::segment(segment, *audioSegments, context));
        }
        return encoding(preview.segment(segment, context));
    };
    methods["render.frame"] = [preview](const JSONValue& params, const JobContext&) {
        auto frame = decoded<FrameParams>(params);
        TempOutput::refuseFolder(frame.outPath);
        FileTarget::refuseOverwriting(frame.outPath, readBy(frame.sources, frame.mattes),
                                        "A frame can't be written over one of its sources.");
        return encoding(preview.frame(std::move(frame)));
    };
    ExportService exports{library, shared, caches.journal()};
    methods["render.export"] = [exports](const JSONValue& params, const JobContext& context) {
        auto movie = decoded<ExportParams>(params);
        TempOutput::refuseFolder(movie.outPath);
        // Export also counts the mix it muxes in, so the output can't be written over that audio
        // file.
        FileTarget::refuseOverwriting(movie.outPath, readBy(movie.sources, movie.mattes, movie.audioPath),
                                        "An export can't be written over one of its sources.");
        return encoding(exports.export_(movie, context));
    };
    return methods;
}

} // namespace korvel::RenderMethods
