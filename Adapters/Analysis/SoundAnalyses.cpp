/*
 * Runs one mono decode of a source through StreamedSoundMeasures inside a run shared per content
 * hash. It then turns the finished results into one record per sound-pass kind, stores each record
 * in the cache and returns them keyed by kind. Going through sharedValue means a request whose
 * path differs from the run's starter gets one retry after a source failure.
 */
#include "Adapters/Analysis/SoundAnalyses.hpp"

#include "Adapters/Media/OpenedMedia.hpp"
#include "Adapters/Analysis/AnalysisKinds.hpp"
#include "Adapters/Analysis/SourceFailure.hpp"
#include "Core/Analysis/LoudnessChannels.hpp"
#include "Core/Analysis/StreamedSoundMeasures.hpp"

namespace korvel {

SoundResults SoundAnalyses::measure(const AnalysisParams& params, const std::string& fingerprint,
                                    const JobContext& job) const {
    // The run captures a copy of the service, so the library, cache and decoding it reads stay
    // alive even if the asking request leaves first.
    auto work = [self = *this, params, fingerprint](const JobContext& run) {
        verifyInRun(*self.library, params.source);
        const std::filesystem::path path(params.source.path);
        const bool picture = self.library->hasPicture(path, "This audio track");
        // Loudness is measured here only when the policy, given no override and whether the source
        // has a picture, picks voiceInBoth.
        const bool loudness = loudnessChannelsPolicy(std::nullopt, picture) == LoudnessChannels::voiceInBoth;
        StreamedSoundMeasures measures(loudness);
        self.decoding.stream(*self.library->media(path), 1, run, [&](const std::vector<std::span<const float>>& channels) {
            measures.append(channels.at(0));
        });
        auto results = measures.finish();

        const std::string& hash = params.source.contentHash;
        SoundResults answer;
        for (AnalysisKind kind : AnalysisKinds::ofRoad(AnalysisRoad::soundPass)) {
            const AnalysisKindRow& row = AnalysisKinds::rowOf(kind);
            // The asked kind reuses the caller's fingerprint; every other kind of the pass
            // computes its own from its recipe and the content hash.
            const std::string name = kind == params.kind.known
                                         ? fingerprint
                                         : self.versions.fingerprint(row.recipe, hash, std::nullopt);
            auto value = row.sound.record(results, {params.assetId, hash, name});
            // A kind whose record comes back empty is neither stored nor put in the answer.
            if (!value) continue;
            // A run abandoned by its last waiter stores nothing it may not have finished.
            Task::checkCancellation();
            self.cache.store(name, *value);
            answer.emplace(kind, std::move(*value));
        }
        return answer;
    };
    return sharedValue<SoundResults>(*reading, params.source.contentHash, params.isBackground(), job,
                                     params.source.path, std::move(work));
}

} // namespace korvel
