/*
 * Finds filler sounds of three kinds. A written filler is a word whose letters match the
 * language's filler pattern. A sustained filler is an English connector word held long enough, cut
 * inside its loud held part. A voiced gap is voiced sound between two words. candidates gathers
 * all three, sorts them by start and marks those overlapping uncertain ranges as for audition
 * only. confirmed then drops each voiced gap for which the decoder returns no text. Level entries
 * are 10 ms windows throughout.
 */
#include "Core/Speech/FillerDetector.hpp"

#include "korvel-engine/Jobs.hpp"
#include "Core/Speech/Characters.hpp"
#include "Core/Speech/VoiceLanguage.hpp"
#include "Core/Speech/WordCloser.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <stdexcept>

namespace korvel {

namespace {
using namespace FillerDetector;
// Each entry of levels covers this span, so an index is a time in µs divided by it.
constexpr int64_t windowUs = 10'000;
// A window counts as held when its level is within this many dB of the word's peak.
constexpr double heldBelowPeakDb = 6;

// English words that a speaker may draw out as a filler; only these are checked for a sustained
// part.
constexpr std::array<std::string_view, 13> connectors{"or", "and", "the", "so", "a", "an", "to", "of", "but", "that", "is", "it", "like"};

// Each pattern must match a word's whole normalized letters.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> patternByLanguage{{
    {"en", "u+h+|u+m+|h?m+|e+r+m*|a+h+|e+h+"},
    {"es", "e+h+|e+m+|hm+|mm+|u+h+|u+m+|a+h+"},
    {"fr", "e+u+h+|h+e+u+|h+u+m+|hm+|mm+|u+h+"},
    {"de", "ä+h+m*|ö+h+m*|e+h+m+|hm+|mm+"},
    {"it", "e+h+m+|u+h+m+|hm+|mm+|u+h+"},
    {"pt", "h+u+m+|hm+|mm+|a+h+n+|h+ã+|u+h+"},
}};
// Used for any language code without an entry; it is stored under the empty code.
constexpr std::string_view otherPattern = "hm+|mm+|u+h+m*";

// A pattern that fails to compile throws std::logic_error rather than silently matching nothing.
std::unique_ptr<icu::RegexPattern> compiled(std::string_view pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
    std::unique_ptr<icu::RegexPattern> made(icu::RegexPattern::compile(source, 0, where, status));
    if (U_FAILURE(status) || !made) throw std::logic_error("a filler pattern does not compile");
    return made;
}

// Compiled patterns are immutable and may be shared by threads; each match makes its own matcher.
const icu::RegexPattern& patternFor(std::string_view language) {
    // Built once, on the first call; initialising a function-local static is thread-safe in C++.
    static const auto patterns = [] {
        std::map<std::string, std::unique_ptr<icu::RegexPattern>, std::less<>> made;
        for (const auto& [code, pattern] : patternByLanguage) made.emplace(std::string(code), compiled(pattern));
        made.emplace(std::string(), compiled(otherPattern));
        return made;
    }();
    const std::string code = VoiceLanguage::plain(language);
    auto found = patterns.find(code);
    // A code that plain reduces to something not in the table falls back to the other pattern.
    if (found == patterns.end()) found = patterns.find(std::string());
    return *found->second;
}

// Composes, lowercases and keeps letters only. So "Umm," becomes "umm", and punctuation or digits
// never block a match.
std::string normalized(std::string_view text) {
    std::string kept;
    for (const std::string& c : Characters::split(Characters::lowercased(Characters::composed(text))))
        if (Characters::isLetter(c)) kept += c;
    return kept;
}

// matches() needs the whole input to match, so "umbrella" is not a filler though it starts with
// "um". Empty text and an ICU error both answer false.
bool isFillerText(const std::string& normalizedText, std::string_view language) {
    if (normalizedText.empty()) return false;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(normalizedText);
    std::unique_ptr<icu::RegexMatcher> matcher(patternFor(language).matcher(input, status));
    if (U_FAILURE(status) || !matcher) return false;
    const bool whole = matcher->matches(status);
    return U_SUCCESS(status) && whole;
}

// The word's [s, e) becomes windows [s/10 ms, ceil(e/10 ms)). For example, 100 000–400 000 µs
// becomes windows 10–40. The loop runs one past the end so that a run lasting to the end is
// closed. Strict > keeps the earliest of equal runs, and the result is clamped to [s, e).
std::optional<IntRange> heldPart(int64_t s, int64_t e, std::span<const double> levels) {
    const auto count = static_cast<int64_t>(levels.size());
    const int64_t first = std::max<int64_t>(0, s / windowUs);
    const int64_t end = std::min((e + windowUs - 1) / windowUs, count);
    if (end <= first) return std::nullopt;
    const double peak = *std::max_element(levels.begin() + first, levels.begin() + end);
    int64_t bestStart = first, bestLength = 0, runStart = first;
    for (int64_t w = first; w <= end; ++w) {
        const bool loud = w < end && levels[static_cast<size_t>(w)] >= peak - heldBelowPeakDb;
        if (loud) continue;
        if (w - runStart > bestLength) bestStart = runStart, bestLength = w - runStart;
        runStart = w + 1;
    }
    const IntRange held{std::max(s, bestStart * windowUs), std::min((bestStart + bestLength) * windowUs, e)};
    if (held.empty()) return std::nullopt;
    return held;
}

std::optional<IntRange> heldCut(int64_t s, int64_t e, std::span<const double> levels) {
    const std::optional<IntRange> held = heldPart(s, e, levels);
    if (!held) return std::nullopt;
    // The cut keeps sustainedKeepUs of the word and heldKeepUs of the held part, whichever gives
    // the shorter cut.
    const int64_t length = std::min((e - s) - sustainedKeepUs, held->length() - heldKeepUs);
    if (length < minimumCutUs) return std::nullopt;
    // The cut starts onsetTransitionUs into the held part.
    return IntRange{held->lower + onsetTransitionUs, held->lower + onsetTransitionUs + length};
}

// Voiced windows are counted, not required to be contiguous. The finding runs from the first
// voiced window to the end of the last one, and a gap finding is always for audition only.
std::vector<FillerFinding> voicedGaps(std::span<const RawWord> words, std::span<const double> levels) {
    std::vector<FillerFinding> found;
    const auto count = static_cast<int64_t>(levels.size());
    for (const IntRange& take : WordCloser::takes(words)) {
        const VoicedFrames mask = WordCloser::voicedMask(levels, take, words);
        for (int64_t i = take.lower; i + 1 < take.upper; ++i) {
            const int64_t from = words[static_cast<size_t>(i)].endUs / windowUs;
            const int64_t to = words[static_cast<size_t>(i + 1)].startUs / windowUs;
            int64_t firstVoiced = -1, lastVoiced = -1, voiced = 0;
            for (int64_t w = std::max<int64_t>(0, from); w < std::min(to, count); ++w) {
                if (!mask.contains(w)) continue;
                if (firstVoiced < 0) firstVoiced = w;
                lastVoiced = w;
                ++voiced;
            }
            // Gaps with too little voice, including those with none, are skipped; this also guards
            // the -1 indices below.
            if (voiced * windowUs < gapVoicedMinimumUs) continue;
            const int64_t start = firstVoiced * windowUs;
            const int64_t end = (lastVoiced + 1) * windowUs;
            found.push_back({FillerFinding::Kind::voicedGap, start, end, start, end, std::nullopt, true});
        }
    }
    return found;
}
} // namespace

namespace FillerDetector {

bool isFillerSound(std::string_view text, std::string_view language) { return isFillerText(normalized(text), language); }

// Written fillers are checked in any language, sustained ones only in English.
std::vector<FillerFinding> candidates(std::span<const RawWord> words, std::span<const double> levels,
                                      std::span<const IntRange> uncertain, std::string_view language) {
    const bool english = VoiceLanguage::plain(language) == "en";
    std::vector<FillerFinding> findings;
    for (size_t i = 0; i < words.size(); ++i) {
        const RawWord& word = words[i];
        const std::string text = normalized(word.text);
        const int64_t length = word.endUs - word.startUs;
        if (isFillerText(text, language)) {
            // A zero-length written filler is dropped but still not tested as a connector.
            if (length > 0)
                findings.push_back({FillerFinding::Kind::written, word.startUs, word.endUs, word.startUs, word.endUs,
                                    static_cast<int64_t>(i), false});
            continue;
        }
        if (!english || length < sustainedMinimumUs) continue;
        if (std::find(connectors.begin(), connectors.end(), text) == connectors.end()) continue;
        if (const std::optional<IntRange> cut = heldCut(word.startUs, word.endUs, levels))
            findings.push_back({FillerFinding::Kind::sustained, word.startUs, word.endUs, cut->lower, cut->upper,
                                static_cast<int64_t>(i), false});
    }
    for (FillerFinding& gap : voicedGaps(words, levels)) findings.push_back(std::move(gap));
    // A stable sort keeps word findings ahead of a voiced gap with the same start, because the
    // gaps are appended last.
    std::stable_sort(findings.begin(), findings.end(),
                     [](const FillerFinding& a, const FillerFinding& b) { return a.startUs < b.startUs; });
    for (FillerFinding& finding : findings) {
        // Voiced gaps are already audition-only. Other findings become so when their cut overlaps
        // any uncertain range.
        if (finding.auditionOnly) continue;
        const IntRange cut{finding.cutStartUs, finding.cutEndUs};
        finding.auditionOnly = std::any_of(uncertain.begin(), uncertain.end(), [&](const IntRange& u) { return cut.overlaps(u); });
    }
    return findings;
}

std::vector<FillerFinding> confirmed(std::span<const FillerFinding> findings,
                                     const std::function<std::string(int64_t, int64_t)>& decode) {
    std::vector<FillerFinding> kept;
    for (const FillerFinding& finding : findings) {
        Task::checkCancellation();
        // decode is called only for voiced gaps, and the cancellation check runs once per finding.
        if (finding.kind == FillerFinding::Kind::voicedGap && decode(finding.startUs, finding.endUs).empty()) continue;
        kept.push_back(finding);
    }
    return kept;
}

} // namespace FillerDetector

} // namespace korvel
