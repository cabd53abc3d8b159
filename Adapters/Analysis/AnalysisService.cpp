/*
 * Answers analysis requests from the cache when it can and measures otherwise. run and known both
 * stamp the answer with the asker's asset id, and known only reads. record sends speech kinds to
 * the transcript service, and for other kinds tries the cache, then the shared sound pass, and
 * finally a shared run keyed by fingerprint that checks the cache again, measures and stores.
 * measure dispatches on the kind's road, and frame passes that share the scene scan recall it from
 * the cache before the pass and keep it after.
 */
#include "Adapters/Analysis/AnalysisService.hpp"

#include "Adapters/Media/OpenedMedia.hpp"
#include "Adapters/Analysis/SourceFailure.hpp"
#include "Core/Analysis/LoudnessAnalyzer.hpp"
#include "Core/Analysis/LoudnessChannels.hpp"
#include "Core/Analysis/StreamedLoudness.hpp"
#include "Core/ClientText.hpp"

namespace korvel {

JSONValue AnalysisService::run(const AnalysisParams& params, const JobContext& job) const {
    // record answers under the id of the asset first measured; forAsset replaces it with this
    // request's assetId.
    return AnalysisCache::forAsset(record(params, job), params.assetId);
}

JSONValue AnalysisService::record(const AnalysisParams& params, const JobContext& job) const {
    const std::optional<AnalysisKind> kind = params.kind.known;
    const AnalysisKindRow* row = kind ? &AnalysisKinds::rowOf(*kind) : nullptr;
    // The speech road keeps its records under recipes of their own and shares its runs itself.
    if (row && row->road == AnalysisRoad::speech) {
        if (!transcripts) throw EngineFailure::internalError("This engine was assembled without speech models.");
        return transcripts->run(params, job);
    }
    const std::string& hash = params.source.contentHash;
    const std::string fingerprint = AnalysisKinds::fingerprint(versions, params.kind, hash, params.heardAs);
    // A hit returns before the kind's road is looked at, so an unlisted name with a stored record
    // is answered too.
    if (auto stored = cache.load(fingerprint, params.kind.name, hash)) return std::move(*stored);

    // A heardAs on a kind that counts it skips the sound pass and goes to the shared run, where
    // measure uses the kind's heard record.
    if (row && row->road == AnalysisRoad::soundPass && !(row->recipe.heardAsCounts && params.heardAs)) {
        SoundResults results = sound.measure(params, fingerprint, job);
        // A kind missing from the results falls through to the shared run below.
        if (auto it = results.find(*kind); it != results.end()) return std::move(it->second);
    }

    // The closure holds its own copies of the service, the params and the fingerprint, so it does
    // not depend on this call's locals.
    auto work = [self = *this, params, fingerprint](const JobContext& run) {
        // A run that ended while this one was starting has stored its record.
        if (auto stored = self.cache.load(fingerprint, params.kind.name, params.source.contentHash))
            return std::move(*stored);
        JSONValue model = self.measure(params, fingerprint, run);
        // A cancelled run throws here and stores nothing.
        Task::checkCancellation();
        self.cache.store(fingerprint, model);
        return model;
    };
    return sharedValue<JSONValue>(*measuring, fingerprint, params.isBackground(), job, params.source.path,
                                  std::move(work));
}

JSONValue AnalysisService::known(const AnalysisParams& params) const {
    std::optional<JSONValue> stored;
    const std::optional<AnalysisKind> kind = params.kind.known;
    if (kind && AnalysisKinds::rowOf(*kind).road == AnalysisRoad::speech) {
        if (transcripts) stored = transcripts->known(params);
    } else {
        const std::string& hash = params.source.contentHash;
        stored = cache.load(AnalysisKinds::fingerprint(versions, params.kind, hash, params.heardAs), params.kind.name,
                            hash);
    }
    // A miss answers with a null analysis member rather than failing, as does a speech kind on an
    // engine without speech models.
    return JSONValue(JSONValue::Object{
        {"analysis", stored ? AnalysisCache::forAsset(std::move(*stored), params.assetId) : JSONValue()}});
}

JSONValue AnalysisService::measure(const AnalysisParams& params, const std::string& fingerprint,
                                   const JobContext& job) const {
    // verifyInRun comes before any decoding or frame pass.
    verifyInRun(*library, params.source);
    const std::filesystem::path path(params.source.path);
    const std::string& hash = params.source.contentHash;
    if (params.kind.known) {
        const AnalysisKindRow& row = AnalysisKinds::rowOf(*params.kind.known);
        const RecordSubject subject{params.assetId, hash, fingerprint};
        switch (row.road) {
        case AnalysisRoad::voice:
            return row.voice.record(decoding.isolatedVoice(params.source, job), subject);
        // Of the sound pass's kinds only those heardAs tells apart come here:
        // as the request says it is heard, or for a sound file, which the
        // pass leaves out.
        case AnalysisRoad::soundPass:
            // A sound-pass kind without a heard record breaks out and is refused as unknown below.
            if (!row.heard.record) break;
            return row.heard.record(loudnessAsHeard(path, params.heardAs, job), subject);
        case AnalysisRoad::frames:
            if (!row.sharesSceneScan) return framePass(row, path, job, subject);
            // The scene scan is kept only after the pass returns; a pass that throws leaves
            // nothing kept.
            return withPassOverFramesKept(hash, path, [&] { return framePass(row, path, job, subject); });
        case AnalysisRoad::ownMethod:
            throw EngineFailure::invalidParams("The " + std::string(rawValue(row.recipe.kind)) +
                                               " has its own method: " + std::string(row.ownMethod) + ".");
        // Measured before the shared run, never here.
        case AnalysisRoad::speech:
            break;
        }
    }
    // Reached for an unlisted name and for the roads that break above.
    throw EngineFailure::invalidParams("Unknown analysis: " + ClientText::quoted(params.kind.name) + ".");
}

JSONValue AnalysisService::framePass(const AnalysisKindRow& row, const std::filesystem::path& path,
                                     const JobContext& job, const RecordSubject& subject) const {
    const auto handedIn = frames.find(row.recipe.kind);
    // An analyzer handed in for this kind takes the place of the row's own; both need scenes to be
    // set, since it is dereferenced here.
    FrameFindings found = handedIn != frames.end() ? handedIn->second(path, *library, job, *scenes)
                                                   : row.frames.analyse(path, *library, job, *scenes);
    return row.frames.record(found, subject);
}

template <class F>
auto AnalysisService::withPassOverFramesKept(const std::string& hash, const std::filesystem::path& path, F work) const
    -> decltype(work()) {
    recallSceneScan(hash, path);
    auto result = work();
    keepSceneScan(hash, path);
    return result;
}

void AnalysisService::recallSceneScan(const std::string& hash, const std::filesystem::path& path) const {
    const std::string fingerprint = versions.plainFingerprint(SceneScanRecord::scanKind, hash);
    const auto stored = cache.load(fingerprint, SceneScanRecord::scanKind, hash);
    if (!stored) return;
    // A record that doesn't decode is ignored, leaving the memo as it was.
    if (const auto model = SceneScanRecord::decoded(*stored)) scenes->remember(model->result(), path);
}

void AnalysisService::keepSceneScan(const std::string& hash, const std::filesystem::path& path) const noexcept {
    try {
        const std::string fingerprint = versions.plainFingerprint(SceneScanRecord::scanKind, hash);
        const auto scan = scenes->known(path);
        if (!scan) return;
        // A damaged record would otherwise stay, and every later process scan again.
        const auto stored = cache.load(fingerprint, SceneScanRecord::scanKind, hash);
        // A record that decodes is left in place; one that doesn't is overwritten with the memo's
        // scan.
        if (stored && SceneScanRecord::decoded(*stored)) return;
        cache.store(fingerprint, SceneScanRecord(hash, fingerprint, *scan).encoded());
    } catch (...) {
        // the scene scan is a convenience; its loss never fails the request
    }
}

LoudnessReading AnalysisService::loudnessAsHeard(const std::filesystem::path& path,
                                                const std::optional<std::string>& heardAs, const JobContext& job) const {
    const bool picture = library->hasPicture(path, "This audio track");
    const auto policy = loudnessChannelsPolicy(heardAs ? std::optional<std::string_view>(*heardAs) : std::nullopt, picture);
    // As they are: two channels; a voice: one channel heard in both ears.
    const bool asIs = policy == LoudnessChannels::asIs;
    // The meter always takes two channels: asIs decodes two, and otherwise the one decoded channel
    // is passed twice, so a mono voice counts in both ears.
    StreamedLoudness measured(2);
    decoding.stream(*library->media(path), asIs ? 2 : 1, job, [&](const std::vector<std::span<const float>>& piece) {
        if (asIs) measured.append(piece);
        else measured.append({piece.at(0), piece.at(0)});
    });
    return measured.finish();
}

} // namespace korvel
