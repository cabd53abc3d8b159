/*
 * Measures the silences, the waveform and, for some sources, the loudness of one audio source in a
 * single decoding pass, and caches each result under its own fingerprint. The work runs through
 * sharedValue, keyed by the source's content hash. The work checks the source, decodes one channel
 * into StreamedSoundMeasures, and then stores each finished record. A cancellation check comes
 * before each store. The kind that was asked for keeps the caller's fingerprint; the other kinds
 * get theirs from their recipe.
 */
#include "Adapters/Methods/SoundAnalyses.hpp"

#include "Adapters/Media/OpenedMedia.hpp"
#include "Adapters/Methods/AnalysisKinds.hpp"
#include "Adapters/Methods/SourceFailure.hpp"
#include "Core/Analysis/LoudnessChannels.hpp"
#include "Core/Analysis/StreamedSoundMeasures.hpp"
#include "Core/Wire/LoudnessWire.hpp"
#include "Core/Wire/SilencesWire.hpp"
#include "Core/Wire/WaveformWire.hpp"

namespace korvel {

SoundResults SoundAnalyses::measure(const AnalysisParams& params, const std::string& fingerprint,
                                    const JobContext& job) const {
    // The lambda holds copies of this object, params and fingerprint, so it does not depend on the
    // caller's frame.
    auto work = [self = *this, params, fingerprint](const JobContext& run) {
        verifyInRun(*self.library, params.source);
        const std::filesystem::path path(params.source.path);
        const bool picture = self.library->hasPicture(path, "This audio track");
        // Loudness is measured only when the policy, given no explicit channel choice and whether
        // the source has a picture, yields voiceInBoth; otherwise results.loudness stays empty and
        // no loudness record is kept.
        const bool loudness = loudnessChannelsPolicy(std::nullopt, picture) == LoudnessChannels::voiceInBoth;
        StreamedSoundMeasures measures(loudness);
        // Only channel 0 of each decoded piece reaches the measures.
        self.decoding.stream(*self.library->media(path), 1, run, [&](const std::vector<std::span<const float>>& channels) {
            measures.append(channels.at(0));
        });
        auto results = measures.finish();

        const std::string& hash = params.source.contentHash;
        SoundResults answer;
        auto nameOf = [&](AnalysisKind kind) {
            // The requested kind keeps the fingerprint the caller already holds, so its record is
            // stored under the name the caller will look for.
            if (kind == params.kind.known) return fingerprint;
            return self.versions.fingerprint(AnalysisKinds::rowOf(kind).recipe, hash, std::nullopt);
        };
        auto keep = [&](AnalysisKind kind, JSONValue value, const std::string& name) {
            // A run abandoned by its last waiter stores nothing it may not have finished.
            Task::checkCancellation();
            self.cache.store(name, value);
            answer.emplace(kind, std::move(value));
        };
        const std::string silences = nameOf(AnalysisKind::silences);
        keep(AnalysisKind::silences,
             encoding(SilencesAnalysisRecord(params.assetId, hash, silences, results.silences)), silences);
        const std::string waveform = nameOf(AnalysisKind::waveform);
        keep(AnalysisKind::waveform,
             encoding(WaveformAnalysisRecord(params.assetId, hash, waveform, results.waveform)), waveform);
        if (results.loudness) {
            const std::string loudness = nameOf(AnalysisKind::loudness);
            keep(AnalysisKind::loudness,
                 encoding(LoudnessAnalysisRecord(params.assetId, hash, loudness, *results.loudness)), loudness);
        }
        return answer;
    };
    return sharedValue<SoundResults>(*reading, params.source.contentHash, params.isBackground(), job,
                                     params.source.path, std::move(work));
}

} // namespace korvel
