/*
 * Places recognised words onto the sound by forced alignment. First, place splits the words into
 * chunks. A chunk ends at a sentence stop, at a pause of more than 450 ms, or when it would span
 * more than maximumChunkUs. Each chunk gets its own window of sound. The window is bounded by the
 * last word already placed, the next chunk's start and a silence near that start. alignChunk turns
 * each word into letter ids, runs the emission model on the window and follows the Viterbi path.
 * Each word then moves to the frames its letters took. The results build up in one Placement,
 * whose three lists stay parallel.
 */
#include "Core/Speech/CTCAligner.hpp"

#include "Core/Analysis/SilenceDetector.hpp"
#include "Core/Speech/CTCViterbi.hpp"
#include "Core/Speech/Characters.hpp"
#include "Core/Speech/SpokenForm.hpp"

#include <algorithm>

namespace korvel {

namespace {
// A pause longer than this between two words starts a new chunk.
constexpr int64_t chunkGapUs = 450'000;
// Sound heard before a chunk's first word and after its last word, unless a neighbour bounds it.
constexpr int64_t windowMarginUs = 350'000;
constexpr int64_t nextStartSlackUs = 150'000;
// At 16 kHz this is 50 ms; a shorter window leaves its words where they were.
constexpr int64_t shortestWindowSamples = 800;

// Compares whole characters, so a multi-byte last character is never cut; empty text never closes
// a chunk.
bool endsWithStop(const std::string& text) {
    const std::vector<std::string> characters = Characters::split(text);
    if (characters.empty()) return false;
    const std::string& last = characters.back();
    return last == "." || last == "?" || last == "!";
}

// Nearest sample, halves away from zero.
int64_t sampleAt(int64_t us) {
    // There are 16 samples per millisecond. For example, 1031 µs gives (16496 + 500) / 1000 = 16
    // samples, and -1031 µs gives -16.
    return us >= 0 ? (us * 16 + 500) / 1000 : -((-us * 16 + 500) / 1000);
}

// Words are moved and the other two lists copied, so the three lists of `to` stay the same length.
void append(CTCAligner::Placement& to, CTCAligner::Placement&& from) {
    to.words.insert(to.words.end(), std::make_move_iterator(from.words.begin()), std::make_move_iterator(from.words.end()));
    to.placed.insert(to.placed.end(), from.placed.begin(), from.placed.end());
    to.letterLogProbability.insert(to.letterLogProbability.end(), from.letterLogProbability.begin(),
                                   from.letterLogProbability.end());
}
} // namespace

CTCAligner::CTCAligner(std::shared_ptr<EmissionModel> model, int64_t maximumShiftUs)
    : model(std::move(model)), maximumShiftUs(maximumShiftUs) {}

// Every word goes into some chunk, so no chunk is empty, and empty input gives no chunks. A single
// word longer than maximumChunkUs still forms a chunk of its own.
std::vector<std::vector<RawWord>> CTCAligner::chunks(std::span<const RawWord> words) {
    std::vector<std::vector<RawWord>> result;
    std::vector<RawWord> current;
    for (const RawWord& word : words) {
        if (!current.empty()) {
            const RawWord& previous = current.back();
            if (endsWithStop(previous.text) || word.startUs - previous.endUs > chunkGapUs ||
                word.endUs - current.front().startUs > maximumChunkUs) {
                result.push_back(std::move(current));
                current.clear();
            }
        }
        current.push_back(word);
    }
    if (!current.empty()) result.push_back(std::move(current));
    return result;
}

// Nothing bounds the first or the last chunk here, and only the words are returned.
std::vector<RawWord> CTCAligner::align(std::span<const RawWord> words, std::span<const float> samples16k,
                                       const JobContext& job) const {
    return place(words, samples16k, 0, std::nullopt, job).words;
}

CTCAligner::Placement CTCAligner::place(std::span<const RawWord> words, std::span<const float> samples16k,
                                        int64_t previousEndUs, std::optional<int64_t> nextStartUs,
                                        const JobContext& job) const {
    return place(words, SpeechSound::of(samples16k), previousEndUs, nextStartUs, job);
}

CTCAligner::Placement CTCAligner::place(std::span<const RawWord> words, const SpeechSound& sound,
                                        int64_t previousEndUs, std::optional<int64_t> nextStartUs,
                                        const JobContext& job) const {
    const std::vector<std::vector<RawWord>> pieces = chunks(words);
    // Only where silences end matters: a window may stop at the pause before the next words.
    const std::vector<double> levels = sound.levels();
    const int64_t durationUs = sound.durationUs();
    const std::vector<SilenceRun> silences = SilenceDetector::analyze(levels, durationUs).runs;

    Placement result;
    const auto total = static_cast<int64_t>(pieces.size());
    for (int64_t k = 0; k < total; ++k) {
        Task::checkCancellation();
        job.giveWay();
        const std::vector<RawWord>& chunk = pieces[static_cast<size_t>(k)];
        // A window never reaches back before the end of the last word placed, which may already
        // have moved, or before previousEndUs for the first chunk.
        const int64_t lower = result.words.empty() ? previousEndUs : result.words.back().endUs;
        const std::optional<int64_t> next =
            k + 1 < total ? std::optional<int64_t>(pieces[static_cast<size_t>(k + 1)].front().startUs) : nextStartUs;

        // Example: the last word ends at 10.0 s and the next chunk starts at 10.2 s. The end is
        // min(10.35, 10.35) s, and a silence run ending at 10.15 s pulls it in to 10.15 s. Only
        // the first such run in the list is used.
        int64_t windowEnd = chunk.back().endUs + windowMarginUs;
        if (next) {
            windowEnd = std::min(windowEnd, *next + nextStartSlackUs);
            for (const SilenceRun& run : silences) {
                if (run.endUs >= *next - nextStartSlackUs && run.endUs <= *next + nextStartSlackUs) {
                    windowEnd = std::min(windowEnd, run.endUs);
                    break;
                }
            }
        }
        const int64_t windowStart = std::max<int64_t>({chunk.front().startUs - windowMarginUs, lower, 0});
        // An inverted window becomes an empty one, which alignChunk answers with the words
        // unmoved.
        windowEnd = std::max(windowEnd, windowStart);

        append(result, alignChunk(chunk, windowStart, windowEnd, sound));
        // Progress is counted in chunks: k + 1 of total.
        job.report({EngineProgress::Phase::analyze, EngineProgress::Unit::items, k + 1, total});
    }
    Task::checkCancellation();
    return result;
}

CTCAligner::Placement CTCAligner::alignChunk(std::span<const RawWord> words, int64_t windowStartUs, int64_t windowEndUs,
                                             const SpeechSound& sound) const {
    const CTCVocabulary& vocabulary = model->vocabulary();
    std::vector<std::vector<int>> letters;
    Placement placement;
    for (const RawWord& word : words) {
        letters.push_back(vocabulary.ids(SpokenForm::english(word.text)));
        placement.words.push_back(word);
        // A word with no letter ids has nothing to align and counts as placed, with no
        // probability. Every other word starts unplaced.
        placement.placed.push_back(letters.back().empty());
        placement.letterLogProbability.emplace_back();
    }

    const int64_t first = sampleAt(windowStartUs);
    // The end is clamped to the sound, because the margin may run past it.
    const int64_t end = std::min(sound.count(), sampleAt(windowEndUs));
    if (end - first < shortestWindowSamples) return placement;

    // A separator between words, or between the spoken words of one word, belongs to no word.
    std::vector<int> tokens;
    // For each token, the index of its word, or -1 for a separator.
    std::vector<int64_t> owners;
    for (size_t w = 0; w < words.size(); ++w) {
        if (letters[w].empty()) continue;
        if (!tokens.empty()) {
            tokens.push_back(vocabulary.separator);
            owners.push_back(-1);
        }
        for (int id : letters[w]) {
            tokens.push_back(id);
            owners.push_back(id == vocabulary.separator ? -1 : static_cast<int64_t>(w));
        }
    }
    if (tokens.empty()) return placement;

    // The emissions are made for the window only, with times offset by its start.
    const CTCEmissions emissions = model->logProbabilities(sound.window(first, end).samples(), windowStartUs);
    const std::optional<std::vector<int64_t>> path = CTCViterbi::align(emissions, tokens, vocabulary.blank);
    if (!path) return placement;

    // For one word: the first and last frame its letters fell on, and the summed log probability
    // of those letters.
    struct Frames {
        int64_t first = -1;
        int64_t last = -1;
        double sum = 0;
        int64_t count = 0;
    };
    std::vector<Frames> frames(words.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (owners[i] < 0) continue;
        Frames& f = frames[static_cast<size_t>(owners[i])];
        const int64_t frame = (*path)[i];
        if (f.first < 0) f.first = frame;
        f.last = frame;
        // Emission values are stored frame by frame, each frame holding one value per vocabulary
        // entry.
        f.sum += double(emissions.values[static_cast<size_t>(frame * emissions.vocabulary + tokens[i])]);
        f.count += 1;
    }

    for (size_t w = 0; w < words.size(); ++w) {
        const Frames& f = frames[w];
        if (f.count == 0) continue;
        // Frames f..l become [windowStart + f·stepUs, windowStart + (l+1)·stepUs). The stop covers
        // the whole last frame.
        const int64_t start = windowStartUs + f.first * CTCEmissions::stepUs;
        const int64_t stop = windowStartUs + (f.last + 1) * CTCEmissions::stepUs;
        RawWord& word = placement.words[w];
        // The default shift bound is 1 s. A word recognised at 5.0–5.4 s that aligns to 3.8 s
        // keeps its old times, stays unplaced and gets no probability.
        if (start < word.startUs - maximumShiftUs || stop > word.endUs + maximumShiftUs) continue;
        word.startUs = start;
        word.endUs = stop;
        const double mean = f.sum / double(f.count);
        placement.letterLogProbability[w] = mean;
        // The mean is recorded even when it is below -8, but only a mean of at least -8 marks the
        // word placed.
        placement.placed[w] = mean >= minimumLetterLogProbability;
    }
    return placement;
}

} // namespace korvel
