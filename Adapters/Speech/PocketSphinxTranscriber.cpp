/*
 * Transcribes English with PocketSphinx from a model folder. available checks every file the
 * decoder needs before ps_init can run, because a missing file ends the process. transcribeClip
 * builds a fresh config and decoder on each call and cuts the clip into utterances of at most
 * maximumUtteranceSamples. Each cut ends at the quietest 10 ms window past searchFromSamples, and
 * each utterance is decoded as 16-bit PCM in one-second blocks. Segments become words timed from
 * the utterance's start, with a confidence clamped to 0..1. utteranceEnds applies the same cutting
 * rule to a plain span, and cancellation is checked before each utterance and each block.
 */
#include "Adapters/Speech/PocketSphinxTranscriber.hpp"

#include "Core/Speech/VoiceLanguage.hpp"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

namespace korvel {

namespace fs = std::filesystem;

namespace {

// At 16 kHz, 160 samples are 10 ms (the step of the quiet search) and 16,000 samples are one
// second (one decoder call).
constexpr int64_t windowSamples = 160; // 10 ms, the decoder's frame
constexpr int64_t blockSamples = 16'000;

struct DecoderDeleter {
    void operator()(ps_decoder_t* d) const { ps_free(d); }
};
struct ConfigDeleter {
    void operator()(cmd_ln_t* c) const { cmd_ln_free_r(c); }
};

EngineFailure unavailable() {
    return EngineFailure::unsupportedFormat("System speech recognition is not available on this computer.");
}

// Markers the decoder puts between words.
bool isWord(std::string_view w) {
    return !w.empty() && w != "<s>" && w != "</s>" && w != "<sil>" && !(w.front() == '[' && w.back() == ']') &&
           !(w.starts_with("++") && w.ends_with("++"));
}

// "read(2)" is the second pronunciation of "read".
std::string withoutVariant(std::string_view w) {
    // Strips only a trailing parenthesised part that does not start the word: "read(2)" becomes
    // "read", while "(ab)" stays as it is.
    if (w.size() > 3 && w.back() == ')') {
        if (auto open = w.rfind('('); open != std::string_view::npos && open > 0) return std::string(w.substr(0, open));
    }
    return std::string(w);
}

} // namespace

fs::path PocketSphinxTranscriber::defaultModelFolder() { return KORVEL_POCKETSPHINX_MODEL; }

PocketSphinxTranscriber::PocketSphinxTranscriber(fs::path modelFolder) : modelFolder(std::move(modelFolder)) {}

bool PocketSphinxTranscriber::available() const {
    // ps_init ends the process on a missing model file: check them first.
    std::error_code ec;
    for (const char* name : {"en-us/mdef", "en-us/means", "en-us/variances", "en-us/transition_matrices", "en-us/feat.params",
                             "en-us/noisedict", "en-us.lm.bin", "cmudict-en-us.dict"}) {
        if (!fs::is_regular_file(modelFolder / name, ec)) return false;
    }
    return true;
}

bool PocketSphinxTranscriber::supports(const std::string& language) {
    return available() && VoiceLanguage::plain(language) == "en";
}

// Sums squared samples over whole 10 ms windows from searchFromSamples up to
// maximumUtteranceSamples and returns the middle of the quietest one. The strict < keeps the
// earliest window on ties, and if no window fits, maximumUtteranceSamples is returned. The window
// must hold at least maximumUtteranceSamples samples.
int64_t PocketSphinxTranscriber::quietestEnd(std::span<const float> window) {
    int64_t best = maximumUtteranceSamples;
    double quietest = INFINITY;
    for (int64_t w = searchFromSamples; w + windowSamples <= maximumUtteranceSamples; w += windowSamples) {
        double energy = 0;
        for (int64_t i = w; i < w + windowSamples; ++i) energy += static_cast<double>(window[static_cast<size_t>(i)]) * window[static_cast<size_t>(i)];
        if (energy < quietest) {
            quietest = energy;
            best = w + windowSamples / 2;
        }
    }
    return best;
}

std::vector<int64_t> PocketSphinxTranscriber::utteranceEnds(std::span<const float> samples) {
    const auto count = static_cast<int64_t>(samples.size());
    std::vector<int64_t> ends;
    int64_t start = 0;
    // Cuts only while more than maximumUtteranceSamples remain. The ends are absolute indexes, and
    // the last one is always count, so an empty span gives {0}.
    while (count - start > maximumUtteranceSamples) {
        const int64_t best = start + quietestEnd(samples.subspan(static_cast<size_t>(start), static_cast<size_t>(maximumUtteranceSamples)));
        ends.push_back(best);
        start = best;
    }
    ends.push_back(count);
    return ends;
}

std::vector<RawWord> PocketSphinxTranscriber::transcribe(std::span<const float> samples, const std::string& language,
                                                        const JobContext& job) {
    return transcribeClip(SpeechSound::of(samples), language, job);
}

std::vector<RawWord> PocketSphinxTranscriber::transcribeClip(const SpeechSound& clip, const std::string& language,
                                                            const JobContext& job) {
    if (!available()) throw unavailable();
    if (VoiceLanguage::plain(language) != "en") {
        throw EngineFailure::unsupportedFormat("System speech recognition does not handle " + language + ".");
    }
    static std::once_flag quiet;
    // Logging is switched off once for the process; call_once keeps concurrent first calls from
    // racing on it.
    std::call_once(quiet, [] { err_set_logfp(nullptr); });

    const std::string hmm = (modelFolder / "en-us").string();
    const std::string lm = (modelFolder / "en-us.lm.bin").string();
    const std::string dict = (modelFolder / "cmudict-en-us.dict").string();
    // "-remove_silence no" keeps the decoder from dropping silent frames, so frame numbers follow
    // all of the sound given to it.
    std::unique_ptr<cmd_ln_t, ConfigDeleter> config(cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(),
                                                                "-dict", dict.c_str(), "-remove_silence", "no", "-logfn",
                                                                "/dev/null", nullptr));
    if (!config) throw unavailable();
    std::unique_ptr<ps_decoder_t, DecoderDeleter> decoder(ps_init(config.get()));
    if (!decoder) throw unavailable();

    const int64_t count = clip.count();
    // Duration for progress, in microseconds: 480,000 samples give 30,000,000 µs.
    const auto durationUs = static_cast<int64_t>(static_cast<double>(count) / 16'000.0 * 1'000'000.0);
    logmath_t* logmath = ps_get_logmath(decoder.get());

    std::vector<RawWord> words;
    std::vector<int16_t> pcm;
    int64_t start = 0;
    do {
        Task::checkCancellation();
        const SpeechSound::Window window = clip.window(start, start + maximumUtteranceSamples);
        // A remainder that fits ends at count; otherwise the cut is at the quietest point, and the
        // window is then known to be full length, as quietestEnd requires.
        const int64_t end = count - start > maximumUtteranceSamples ? start + quietestEnd(window.samples()) : count;
        // The decoder reads 16-bit samples, as a 16-bit file would hold them.
        pcm.resize(static_cast<size_t>(end - start));
        for (size_t i = 0; i < pcm.size(); ++i) {
            // Clamped to [-1, 1], scaled by 32767 and rounded half away from zero: 0.5 gives
            // 16384.
            pcm[i] = static_cast<int16_t>(std::lround(std::clamp(window.samples()[i], -1.0f, 1.0f) * 32767.0f));
        }
        if (ps_start_utt(decoder.get()) < 0) throw unavailable();
        for (int64_t at = 0; at < end - start; at += blockSamples) {
            Task::checkCancellation();
            const int64_t n = std::min(blockSamples, end - start - at);
            ps_process_raw(decoder.get(), pcm.data() + at, static_cast<size_t>(n), FALSE, FALSE);
            // A second of sound at a time: an utterance is up to half a minute long.
            job.report({EngineProgress::Phase::analyze, EngineProgress::Unit::microseconds,
                        std::min(durationUs, (start + at + n) * 1'000'000 / 16'000), durationUs});
        }
        ps_end_utt(decoder.get());
        const int64_t offsetUs = start * 1'000'000 / 16'000;
        // The decoder keeps counting frames from one utterance to the next
        // (and not quite the frames it was given), so times are taken from
        // the utterance's own start mark.
        int origin = 0;
        for (ps_seg_t* seg = ps_seg_iter(decoder.get()); seg; seg = ps_seg_next(seg)) {
            const char* text = ps_seg_word(seg);
            int first = 0, last = 0;
            ps_seg_frames(seg, &first, &last);
            if (text && std::string_view(text) == "<s>" && origin == 0) origin = first;
            if (!text || !isWord(text)) continue;
            first -= origin;
            last -= origin;
            int32 ascr = 0, lscr = 0, lback = 0;
            const int32 probability = ps_seg_prob(seg, &ascr, &lscr, &lback);
            // logmath_exp turns the decoder's log-scale score into a linear probability, which is
            // clamped to 0..1.
            const double confidence = std::clamp(logmath_exp(logmath, probability), 0.0, 1.0);
            // Frames are 10 ms, and the end uses last + 1 so it covers the final frame: frames
            // 5..9 span 50,000 to 100,000 µs past the utterance offset.
            words.push_back({withoutVariant(text), offsetUs + int64_t{first} * 10'000, offsetUs + int64_t{last + 1} * 10'000,
                             confidence});
        }
        // Because the loop is a do-while, an empty clip still runs one utterance with no samples,
        // which adds no words.
        start = end;
    } while (start < count);
    return words;
}

} // namespace korvel
