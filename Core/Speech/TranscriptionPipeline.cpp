/*
 * Turns one clip into a transcript. It chooses the recogniser, finds the language when asked for
 * auto, and runs a single recognition, installing models first when only a download could serve
 * the language. finish() then splits joined tokens and, when an emission model is there, aligns
 * and re-hears the words. It closes the words onto the voiced levels, confirms fillers and builds
 * sentences. Progress is shared out through job.part(): recognition takes 0 to 0.75 when alignment
 * follows, and alignment takes the rest.
 */
#include "Core/Speech/TranscriptionPipeline.hpp"

#include "Core/Analysis/SilenceDetector.hpp"
#include "Core/Speech/CTCAligner.hpp"
#include "Core/Speech/CTCViterbi.hpp"
#include "Core/Speech/FillerDetector.hpp"
#include "Core/Speech/Rehearing.hpp"
#include "Core/Speech/VoiceLanguage.hpp"
#include "Core/Speech/WordCloser.hpp"

#include <algorithm>

namespace korvel {

namespace {

bool english(const std::string& language) { return VoiceLanguage::plain(language) == "en"; }

EngineFailure nobodyHears(const std::string& language) {
    return EngineFailure::languageNotHeard("No transcriber on this computer handles " + language + ".");
}

// The recognition's share of the job: the first three quarters when alignment follows.
JobContext recognitionShare(const JobContext& job, bool aligning) { return aligning ? job.part(0, 0.75) : job; }

} // namespace

TranscriptionPipeline::TranscriptionPipeline(std::shared_ptr<Transcriber> systemTranscriber, std::shared_ptr<SpeechModelProviding> models)
    : systemTranscriber(std::move(systemTranscriber)), models(std::move(models)) {}

// The clip's length is the level count times one level window. Poorly separated levels give no
// regions, and callers then treat the clip as unvoiced.
std::vector<IntRange> TranscriptionPipeline::voice(std::span<const double> levels) {
    const auto durationUs = static_cast<int64_t>(levels.size()) * SilenceDetector::windowUs;
    const SilenceDetector::Result measured = SilenceDetector::analyze(levels, durationUs);
    std::vector<IntRange> regions;
    if (measured.measurement.lowSeparation) return regions;
    for (const SpeechRegion& r : SilenceDetector::speechRegions(measured.runs, durationUs, 0)) regions.push_back({r.startUs, r.endUs});
    return regions;
}

std::string TranscriptionPipeline::heardInGap(EmissionModel& model, std::span<const float> samples16k, int64_t startUs,
                                              int64_t endUs) {
    return heardInGap(model, SpeechSound::of(samples16k), startUs, endUs);
}

std::string TranscriptionPipeline::heardInGap(EmissionModel& model, const SpeechSound& sound16k, int64_t startUs,
                                              int64_t endUs) {
    // Widens by 50 ms each side and converts to 16 kHz samples: startUs 1,000,000 gives (950,000 ×
    // 16,000) / 1,000,000 = 15,200.
    const int64_t first = std::max<int64_t>(0, (startUs - 50'000) * 16'000 / 1'000'000);
    const int64_t end = std::min<int64_t>((endUs + 50'000) * 16'000 / 1'000'000, sound16k.count());
    // Under 800 samples (50 ms) the model is not run, and the gap counts as hearing nothing.
    if (end - first < 800) return {};
    const CTCEmissions emissions =
        model.logProbabilities(sound16k.window(first, end).samples(), first * 1'000'000 / 16'000);
    return CTCViterbi::greedy(emissions, model.vocabulary());
}

std::shared_ptr<Transcriber> TranscriptionPipeline::quality(const std::string& language) const {
    // A non-English language the system recogniser supports goes to the system recogniser. English
    // always tries the quality model first.
    if (!english(language) && systemTranscriber->supports(language)) return nullptr;
    auto q = models->qualityTranscriber();
    if (q && q->supports(language)) return q;
    return nullptr;
}

TranscriptionPipeline::Plan TranscriptionPipeline::plan(const std::string& language) const {
    auto q = quality(language);
    // Alignment is planned only for English with the emission model present; installs that might
    // follow are not considered.
    const bool aligned = VoiceLanguage::plain(language) == "en" && models->emissionModel() != nullptr;
    return {q ? q->kind() : systemTranscriber->kind(), aligned};
}

std::optional<TranscriberKind> TranscriptionPipeline::languageFinder() const {
    auto q = models->qualityTranscriber();
    if (!q) return std::nullopt;
    return q->kind();
}

// Each model is asked in its own try, so a failure asking for one still checks the other.
// Languages other than English never start installing.
void TranscriptionPipeline::askForMissingModels(const std::string& language) const noexcept {
    if (!english(language)) return;
    bool missing = false;
    try {
        missing = models->qualityTranscriber() == nullptr;
    } catch (...) {
        missing = true;
    }
    try {
        missing = models->emissionModel() == nullptr || missing;
    } catch (...) {
        missing = true;
    }
    if (missing) models->startInstallingIfNeeded();
}

TranscriptionPipeline::Outcome TranscriptionPipeline::run(std::span<const float> samples48k, std::span<const float> samples16k,
                                                          const std::string& language, const JobContext& job) const {
    const std::vector<double> levels = SilenceDetector::windowLevels(samples48k, SilenceDetector::windowFrames);
    return runOnLevels(levels, samples16k, language, job);
}

TranscriptionPipeline::Outcome TranscriptionPipeline::runOnLevels(std::span<const double> levels,
                                                                  std::span<const float> samples16k,
                                                                  const std::string& language, const JobContext& job) const {
    return runOnLevels(levels, SpeechSound::of(samples16k), language, job);
}

TranscriptionPipeline::Outcome TranscriptionPipeline::runOnLevels(std::span<const double> levels,
                                                                  const SpeechSound& sound16k,
                                                                  const std::string& language, const JobContext& job) const {
    // An explicit language skips detection, so languageFound is false.
    if (language != VoiceLanguage::autoLanguage) return hear(language, false, levels, sound16k, job);

    auto q = models->qualityTranscriber();
    if (!q) return hear(std::string(VoiceLanguage::fallback), false, levels, sound16k, job);
    const std::vector<IntRange> voiced = voice(levels);
    // The first voiced start guides language finding; with no voice found it is 0.
    const int64_t firstVoiceUs = voiced.empty() ? 0 : voiced.front().lower;

    struct Heard {
        std::optional<LanguageGuess> guess;
        std::string language;
        std::optional<std::vector<RawWord>> words;
        std::shared_ptr<EmissionModel> emission;
    };
    // One listening() call keeps the model loaded for both finding the language and hearing the
    // clip. When the quality transcriber should not hear the language found, words stay empty and
    // hear() chooses the recogniser.
    Heard heard = listening(*q, [&](Transcriber& t) {
        Heard h;
        h.guess = VoiceLanguage::find(t, sound16k, firstVoiceUs);
        h.language = h.guess ? h.guess->language : std::string(VoiceLanguage::fallback);
        if (!quality(h.language)) return h;
        const bool en = english(h.language);
        if (en) h.emission = models->emissionModel();
        // Installing starts for later runs, and this run goes ahead unaligned.
        if (en && !h.emission) models->startInstallingIfNeeded();
        Task::checkCancellation();
        h.words = t.transcribeClip(sound16k, h.language, recognitionShare(job, h.emission != nullptr));
        return h;
    });
    if (heard.words) {
        return finish(*heard.words, *q, q, heard.emission, heard.language, heard.guess.has_value(), levels, sound16k, job);
    }
    return hear(heard.language, heard.guess.has_value(), levels, sound16k, job);
}

TranscriptionPipeline::Outcome TranscriptionPipeline::hear(const std::string& language, bool languageFound,
                                                           std::span<const double> levels, const SpeechSound& sound16k,
                                                           const JobContext& job) const {
    const bool en = english(language);
    auto q = quality(language);
    std::shared_ptr<EmissionModel> emission = en ? models->emissionModel() : nullptr;
    JobContext current = job;
    std::shared_ptr<Transcriber> recogniser;
    // Four cases: the quality transcriber, the system recogniser, failing at once when no download
    // serves the language, or installing and then choosing again.
    if (q) {
        if (en && !emission) models->startInstallingIfNeeded();
        recogniser = q;
    } else if (systemTranscriber->supports(language)) {
        if (en) models->startInstallingIfNeeded();
        if (!systemTranscriber->supports(language)) throw nobodyHears(language);
        recogniser = systemTranscriber;
    } else if (!models->catalogueHears(language)) {
        // No download could bring a recogniser for it ("xx-YY", a tag of any
        // length): answered now, not after fetching models in vain.
        throw nobodyHears(language);
    } else {
        // Installing takes the first 80% of progress, and recognition gets the remaining 20%.
        models->installAndWait(job.part(0, 0.8));
        q = quality(language);
        emission = en ? models->emissionModel() : nullptr;
        current = job.part(0.8, 1.0);
        if (q) recogniser = q;
        else if (systemTranscriber->supports(language)) recogniser = systemTranscriber;
    }
    if (!recogniser) throw nobodyHears(language);

    std::vector<RawWord> words;
    try {
        Task::checkCancellation();
        words = recogniser->transcribeClip(sound16k, language, recognitionShare(current, emission != nullptr));
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
        // A failure of the quality transcriber propagates. Only a failure of the system recogniser
        // earns a single retry.
        if (q) throw;
        // The system recogniser failed: install the quality models once and try with them.
        const std::exception_ptr systemError = std::current_exception();
        models->installAndWait(JobContext::silent());
        auto second = models->qualityTranscriber();
        // When the installed quality model still cannot hear the language, the system recogniser's
        // own error is rethrown.
        if (!second || !second->supports(language)) std::rethrow_exception(systemError);
        std::shared_ptr<EmissionModel> secondEmission = en ? models->emissionModel() : nullptr;
        Task::checkCancellation();
        words = second->transcribeClip(sound16k, language, recognitionShare(current, secondEmission != nullptr));
        return finish(words, *second, second, secondEmission, language, languageFound, levels, sound16k, current);
    }
    return finish(words, *recogniser, q, emission, language, languageFound, levels, sound16k, current);
}

TranscriptionPipeline::Outcome TranscriptionPipeline::finish(const std::vector<RawWord>& heard, Transcriber& by,
                                                             const std::shared_ptr<Transcriber>& quality,
                                                             const std::shared_ptr<EmissionModel>& emission,
                                                             const std::string& language, bool languageFound,
                                                             std::span<const double> levels,
                                                             const SpeechSound& sound16k, const JobContext& job) const {
    const bool en = english(language);
    Task::checkCancellation();
    std::vector<RawWord> words;
    // Splitting comes first, so alignment and closing see one token per word.
    for (const RawWord& word : heard)
        for (RawWord& token : WordTokens::split(word)) words.push_back(std::move(token));

    std::vector<IntRange> uncertain;
    int64_t reheard = 0;
    if (emission) {
        const CTCAligner aligner(emission, CTCAligner::defaultMaximumShiftUs);
        // Alignment reports progress over 0.75 to 1.0, the share recognitionShare left free.
        const CTCAligner::Placement placement = aligner.place(words, sound16k, 0, std::nullopt, job.part(0.75, 1.0));
        const std::vector<IntRange> voiced = voice(levels);
        // Re-hearing uses the same recogniser that produced the words.
        Rehearing::Result result = Rehearing(by, aligner).heal(placement, sound16k, voiced, language, job);
        words = std::move(result.placement.words);
        uncertain = std::move(result.uncertain);
        reheard = result.reheard;
    }

    Task::checkCancellation();
    const std::vector<RawWord> closed = WordCloser::close(WordCloser::withoutPhantoms(words, levels, en), levels);
    std::vector<FillerFinding> fillers = FillerDetector::candidates(closed, levels, uncertain, language);
    if (emission) {
        // Candidates are confirmed by a greedy CTC reading of each gap, which is possible only
        // with an emission model.
        fillers = FillerDetector::confirmed(fillers, [&](int64_t startUs, int64_t endUs) {
            return heardInGap(*emission, sound16k, startUs, endUs);
        });
    }

    Task::checkCancellation();
    Outcome outcome;
    for (const RawWord& w : closed) {
        outcome.words.push_back({w.text, w.startUs, w.endUs, w.confidence, FillerDetector::isFillerSound(w.text, language)});
    }
    outcome.transcriber = by.kind();
    // An English transcript lacking the quality transcriber or the emission model is marked
    // provisional.
    outcome.provisional = en && (!quality || !emission);
    outcome.sentences = SentenceSplitter::split(closed);
    outcome.fillers = std::move(fillers);
    outcome.aligned = emission != nullptr;
    outcome.reheard = reheard;
    outcome.language = language;
    outcome.languageFound = languageFound;
    // Non-English words from whisperLargeV3 are never aligned, so their times are flagged as
    // rough.
    outcome.roughTimes = !en && by.kind() == TranscriberKind::whisperLargeV3;
    return outcome;
}

} // namespace korvel
