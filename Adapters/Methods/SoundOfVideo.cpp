/*
 * Measures the silences, the waveform and, when the policy allows, the loudness of a video's sound
 * in one decoding pass. Each result is cached under a fingerprint derived from its kind and the
 * content hash. Runs go through sharedValue, keyed by that hash. serves tells which analysis kinds
 * this pass produces: those whose table entry takes the sound-pass road.
 */
#include "Adapters/Methods/SoundOfVideo.hpp"

#include "Adapters/Methods/SourceFailure.hpp"
#include "Core/Analysis/LoudnessChannels.hpp"
#include "Core/Analysis/StreamedSoundMeasures.hpp"
#include "Core/Wire/LoudnessWire.hpp"
#include "Core/Wire/SilencesWire.hpp"
#include "Core/Wire/WaveformWire.hpp"

namespace korvel {

bool SoundOfVideo::serves(AnalysisKind kind) { return entryOf(kind).road == AnalysisRoad::soundPass; }

SoundResults SoundOfVideo::measure(const AnalysisParams& params, const JobContext& job) const {
    // The work holds copies of this object and of params, so it outlives the caller's frame.
    auto work = [self = *this, params](const JobContext& run) {
        verifyInRun(*self.library, params.source);
        const std::filesystem::path url(params.source.path);
        const bool picture = self.library->hasPicture(url, "This audio track");
        // Loudness is measured only when the policy, given no explicit channel choice and the
        // picture flag, yields voiceInBoth; otherwise no loudness record is stored.
        const bool loudness = loudnessChannelsPolicy(std::nullopt, picture) == LoudnessChannels::voiceInBoth;
        StreamedSoundMeasures measures(loudness);
        // The source is decoded to one channel, and channel 0 of each piece is appended in order.
        self.decoding.stream(url, 1, run, [&](const std::vector<std::span<const float>>& channels) {
            measures.append(channels.at(0));
        });
        auto results = measures.finish();

        const std::string& hash = params.source.contentHash;
        SoundResults answer;
        auto keep = [&](AnalysisKind kind, JSONValue value, const std::string& fingerprint) {
            // A run abandoned by its last waiter stores nothing it may not have finished.
            Task::checkCancellation();
            self.cache.store(fingerprint, value);
            answer.emplace(kind, std::move(value));
        };
        // Each kind's fingerprint is built from its kind and the content hash, with no extra
        // variant.
        const std::string silences = self.versions.fingerprint(AnalysisKind::silences, hash, std::nullopt);
        keep(AnalysisKind::silences,
             encoding(SilencesAnalysisModel(params.assetId, hash, silences, results.silences)), silences);
        const std::string waveform = self.versions.fingerprint(AnalysisKind::waveform, hash, std::nullopt);
        keep(AnalysisKind::waveform,
             encoding(WaveformAnalysisModel(params.assetId, hash, waveform, results.waveform)), waveform);
        // Loudness is absent when it was not measured, and then answer holds only silences and
        // waveform.
        if (results.loudness) {
            const std::string fingerprint = self.versions.fingerprint(AnalysisKind::loudness, hash, std::nullopt);
            keep(AnalysisKind::loudness,
                 encoding(LoudnessAnalysisModel(params.assetId, hash, fingerprint, *results.loudness)), fingerprint);
        }
        return answer;
    };
    return sharedValue<SoundResults>(*reading, params.source.contentHash, params.isBackground(), job,
                                     params.source.path, std::move(work));
}

} // namespace korvel
