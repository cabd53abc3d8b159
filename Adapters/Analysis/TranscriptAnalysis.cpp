/*
 * Produces a source's transcript record, either in a given language or in the language the
 * pipeline's finder picks. Each run is shared by its fingerprint, so concurrent requests wait on
 * one decode and one recognition. run resolves the language, and both runIn and the auto branch
 * look in the cache before and inside the shared run. takeTranscript decodes the sound once into
 * levels and spooled 16 kHz samples before recognition. The auto branch also stores a language
 * record, so later auto requests and known go straight to the language found before.
 */
#include "Adapters/Analysis/TranscriptAnalysis.hpp"

#include "Adapters/Audio/ScratchPCM.hpp"
#include "Adapters/Analysis/SourceFailure.hpp"
#include "Core/Analysis/SilenceDetector.hpp"
#include "korvel-engine/ModelCatalog.hpp"
#include "Core/Speech/VoiceLanguage.hpp"
#include "Core/Wire/TranscriptWire.hpp"

#include <array>

namespace korvel {

namespace {
// Converts the pipeline outcome into the stored record shape; confidences pass through
// WireNumber::fraction, and a word without one keeps a null confidence.
TranscriptAnalysisRecord modelOf(const TranscriptionPipeline::Outcome& o, const std::string& assetId,
                                const std::string& hash, const std::string& fingerprint) {
    std::vector<TranscriptWordRecord> words;
    words.reserve(o.words.size());
    for (const auto& w : o.words) {
        Nullable<double> confidence;
        if (w.confidence) confidence = WireNumber::fraction(*w.confidence);
        words.push_back({w.text, w.startUs, w.endUs, confidence, w.filler});
    }
    std::vector<SentenceRecord> sentences;
    sentences.reserve(o.sentences.size());
    for (const auto& s : o.sentences) sentences.push_back({s.firstWord, s.lastWord});
    std::vector<FillerCandidateRecord> fillers;
    fillers.reserve(o.fillers.size());
    for (const auto& f : o.fillers) fillers.emplace_back(f);
    return TranscriptAnalysisRecord(assetId, hash, fingerprint, o.language, std::string(rawValue(o.transcriber)),
                                   o.provisional, std::move(words), std::move(sentences), std::move(fillers),
                                   o.roughTimes);
}
} // namespace

// Reads the same five keys that encode writes, so a stored language record round-trips.
VoiceLanguageRecord VoiceLanguageRecord::decode(const JSONReader& in) {
    VoiceLanguageRecord m;
    in.read("kind", m.kind);
    in.read("contentHash", m.contentHash);
    in.read("fingerprint", m.fingerprint);
    in.read("language", m.language);
    in.read("finder", m.finder);
    return m;
}

void VoiceLanguageRecord::encode(JSONWriter& out) const {
    out.write("kind", kind);
    out.write("contentHash", contentHash);
    out.write("fingerprint", fingerprint);
    out.write("language", language);
    out.write("finder", finder);
}

std::string TranscriptAnalysis::fingerprint(const std::string& hash, const std::string& language,
                                            TranscriberKind transcriber, bool aligned) const {
    // The fingerprint changes with the aligner model's digest (or unaligned) and with the
    // recogniser's digest (or system), so a new model makes earlier transcripts miss the cache
    // instead of being reused.
    const std::string aligner = aligned ? ModelCatalog::ctcLv60().sha256 : "unaligned";
    const std::string recogniser =
        transcriber == TranscriberKind::speechTranscriber ? "system" : ModelCatalog::whisperLargeV3().sha256;
    return versions.ownFingerprint(rawValue(AnalysisKind::transcript), revision, hash,
                                   {language, rawValue(transcriber), aligner, recogniser});
}

JSONValue TranscriptAnalysis::run(const AnalysisParams& params, const JobContext& job) const {
    // An empty tag names no language, as a missing one does.
    if (!params.language || params.language->empty())
        throw EngineFailure::invalidParams("A transcript needs a language: a tag, or auto for the engine to find it.");
    if (*params.language != VoiceLanguage::autoLanguage) return runIn(params, *params.language, job);
    const auto finder = pipeline->languageFinder();
    // With no finder, auto falls back to the fixed language. With a finder, a stored language
    // record counts only when the finder that wrote it is the current one.
    if (!finder) return runIn(params, std::string(VoiceLanguage::fallback), job);
    const std::string& hash = params.source.contentHash;
    if (const auto found = foundLanguage(hash); found && found->finder == rawValue(*finder))
        return runIn(params, found->language, job);

    // The shared run is keyed by the language record's fingerprint, so concurrent auto requests
    // for one hash join a single run before the language is known.
    const std::string key = languageFingerprint(hash);
    auto work = [self = *this, params, key, finderName = std::string(rawValue(*finder))](const JobContext& run) {
        verifyInRun(*self.library, params.source);
        const std::string& hash = params.source.contentHash;
        Taken taken = self.takeTranscript(params.source.path, params.assetId, hash,
                                          std::string(VoiceLanguage::autoLanguage), run);
        // Nothing is stored once the run's last waiter has left and the run is cancelled.
        Task::checkCancellation();
        // The transcript goes under the fingerprint of the language and transcriber actually used,
        // then the language record under the auto key; a later auto request finds that record and
        // reaches the same transcript through runIn.
        self.cache.store(taken.fingerprint, taken.value);
        const VoiceLanguageRecord record{std::string(VoiceLanguageRecord::recordKind), hash, key, taken.outcome.language,
                                          finderName};
        self.cache.store(key, encoding(record));
        return std::move(taken.value);
    };
    return sharedValue<JSONValue>(*measuring, key, params.isBackground(), job, params.source.path, std::move(work));
}

JSONValue TranscriptAnalysis::runIn(const AnalysisParams& params, const std::string& language,
                                    const JobContext& job) const {
    const auto plan = pipeline->plan(language);
    const std::string& hash = params.source.contentHash;
    const std::string key = fingerprint(hash, language, plan.transcriber, plan.aligned);
    // A cache hit returns at once but still calls askForMissingModels for the language.
    if (auto stored = cache.load(key, params.kind.name, hash)) {
        pipeline->askForMissingModels(language);
        return std::move(*stored);
    }
    auto work = [self = *this, params, key, language](const JobContext& run) {
        const std::string& hash = params.source.contentHash;
        // Looked up again inside the run, since a run for the same key may have stored the record
        // between the check above and this run starting.
        if (auto stored = self.cache.load(key, params.kind.name, hash)) return std::move(*stored);
        verifyInRun(*self.library, params.source);
        Taken taken = self.takeTranscript(params.source.path, params.assetId, hash, language, run);
        Task::checkCancellation();
        // Stored under takeTranscript's fingerprint, which follows the outcome's language,
        // transcriber and alignment, so it differs from key whenever the outcome differs from the
        // plan.
        self.cache.store(taken.fingerprint, taken.value);
        return std::move(taken.value);
    };
    return sharedValue<JSONValue>(*measuring, key, params.isBackground(), job, params.source.path, std::move(work));
}

std::string TranscriptAnalysis::languageFingerprint(const std::string& hash) const {
    return versions.ownFingerprint(VoiceLanguageRecord::recordKind, VoiceLanguageRecord::revision, hash, {});
}

std::optional<VoiceLanguageRecord> TranscriptAnalysis::foundLanguage(const std::string& hash) const {
    const auto stored = cache.load(languageFingerprint(hash), VoiceLanguageRecord::recordKind, hash);
    if (!stored) return std::nullopt;
    try {
        // A record that can't be decoded counts as no record, so the language is found again.
        return decoded<VoiceLanguageRecord>(*stored);
    } catch (const EngineFailure&) {
        return std::nullopt;
    }
}

TranscriptAnalysis::Taken TranscriptAnalysis::takeTranscript(const std::filesystem::path& path,
                                                             const std::string& assetId, const std::string& hash,
                                                             const std::string& language, const JobContext& job) const {
    // A transcript counts per mille of the whole through its phases: the
    // decode of the sound, then recognition and alignment. The first line
    // goes out before the sound is read.
    job.report({EngineProgress::Phase::analyze, EngineProgress::Unit::items, 0, 1000});
    // Decoding takes the first tenth of the progress and recognition with alignment the rest; for
    // example, decoding half done maps to about 50 of the 1000.
    const Heard sound = heard(*library->media(path), job.part(0, 0.1));
    const auto outcome = pipeline->runOnLevels(sound.levels48k, sound.sound16k, language, job.part(0.1, 1));
    // The fingerprint follows what the pipeline did, not what was asked, so an auto request is
    // stored under the found language.
    const std::string key = fingerprint(hash, outcome.language, outcome.transcriber, outcome.aligned);
    return {encoding(modelOf(outcome, assetId, hash, key)), key, outcome};
}

TranscriptAnalysis::Heard TranscriptAnalysis::heard(const OpenedMedia& media, const JobContext& job) const {
    // Of the 48 kHz sound the pipeline reads only its 10 ms levels.
    std::vector<double> levels;
    std::vector<float> window;
    window.reserve(SilenceDetector::windowFrames);
    // Collects first-channel samples into windows of SilenceDetector::windowFrames and keeps one
    // level per full window.
    auto level = [&](const std::vector<std::span<const float>>& channels) {
        for (float sample : channels.at(0)) {
            window.push_back(sample);
            if (window.size() == static_cast<size_t>(SilenceDetector::windowFrames)) {
                levels.push_back(SilenceDetector::windowLevel(window));
                window.clear();
            }
        }
    };
    // The recognisers and the aligner read it a window at a time: past its
    // first half minute it need not be in memory.
    ScratchPCM::Spool spool(1, heldSoundSamples, "transcript");
    // One decode feeds both the level windows at 48 kHz and the 16 kHz spool.
    decoding.monoBoth(media, 16'000, job, level,
                      [&spool](const std::vector<std::span<const float>>& piece) { spool.append(piece); });
    // A partly filled last window still yields a level, so a sound shorter than one window gives
    // one level instead of none.
    if (!window.empty()) levels.push_back(SilenceDetector::windowLevel(window));
    return {std::move(levels), SpeechSound(spool.finish())};
}

// Looks only in the cache. Without a language nothing is known; auto resolves to the stored
// language or the fallback, and each transcriber and alignment pair is then tried in order.
std::optional<JSONValue> TranscriptAnalysis::known(const AnalysisParams& params) const {
    if (!params.language) return std::nullopt;
    const std::string& hash = params.source.contentHash;
    std::string language = *params.language;
    if (language == VoiceLanguage::autoLanguage) {
        const auto found = foundLanguage(hash);
        language = found ? found->language : std::string(VoiceLanguage::fallback);
    }
    // Whisper aligned comes first, so when several transcripts are stored the first match in this
    // order is returned.
    const std::array<std::pair<TranscriberKind, bool>, 4> candidates{{{TranscriberKind::whisperLargeV3, true},
                                                                       {TranscriberKind::whisperLargeV3, false},
                                                                       {TranscriberKind::speechTranscriber, true},
                                                                       {TranscriberKind::speechTranscriber, false}}};
    for (const auto& [transcriber, aligned] : candidates) {
        const std::string key = fingerprint(hash, language, transcriber, aligned);
        if (auto stored = cache.load(key, params.kind.name, hash)) return stored;
    }
    return std::nullopt;
}

} // namespace korvel
