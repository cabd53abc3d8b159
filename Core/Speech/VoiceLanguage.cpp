/*
 * Normalizes language tags to their first subtag and finds a clip's spoken language by asking a
 * transcriber about up to three windows of 16 kHz audio. find works out the clip length in
 * microseconds from the sample count. windowStarts picks window starts that leave at least
 * minimumWindowUs of audio and lie at least windowUs apart. Each window's samples then go to the
 * transcriber in turn. The first guess at or above sureProbability ends the search; otherwise the
 * most probable guess above zero wins, or there is none.
 */
#include "Core/Speech/VoiceLanguage.hpp"

#include "korvel-engine/Jobs.hpp"
#include "Core/Speech/Characters.hpp"
#include "Core/Speech/Transcription.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace korvel::VoiceLanguage {

namespace {
// Spaces and tabs only: a line break inside a tag is the caller's garbage to keep.
bool isBlank(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

// Stepping by code point rather than by byte lets a multi-byte space separator, such as a no-break
// space, be dropped whole from either end.
std::string_view trimmed(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (!isBlank(c)) break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c = 0;
        // Passing start as the lower bound keeps the backward scan from stepping into the head
        // that has already been trimmed.
        U8_PREV(bytes, start, previous, c);
        if (!isBlank(c)) break;
        end = previous;
    }
    return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}
} // namespace

// Returns the first non-empty piece between '-' or '_' separators, so "-en-US" gives "en". A tag
// made only of separators comes back as its lowercased, trimmed self, and an empty tag comes back
// empty.
std::string plain(std::string_view tag) {
    const std::string lower = Characters::lowercased(trimmed(tag));
    size_t start = 0;
    while (start < lower.size()) {
        const size_t end = lower.find_first_of("-_", start);
        // When no separator follows, npos makes substr take the rest of the string.
        if (end != start) return lower.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end + 1;
    }
    return lower;
}

bool isEnglish(std::string_view tag) { return plain(tag) == "en"; }

// The candidates are the first voice (clamped to 0), one third and two thirds of the clip. For a
// 90 s clip with voice at 5 s they are 5 s, 30 s and 60 s. 30 s lies 25 s from 5 s, under
// windowUs, so it is dropped, leaving 5 s and 60 s.
std::vector<int64_t> windowStarts(int64_t firstVoiceUs, int64_t durationUs) {
    const int64_t candidates[] = {std::max<int64_t>(0, firstVoiceUs), durationUs / 3, 2 * durationUs / 3};
    std::vector<int64_t> starts;
    for (int64_t candidate : candidates) {
        // A candidate less than minimumWindowUs before the end is skipped, so a clip shorter than
        // one second gets no window at all.
        if (durationUs - candidate < minimumWindowUs) continue;
        const bool crowded = std::any_of(starts.begin(), starts.end(), [&](int64_t taken) {
            return std::abs(candidate - taken) < windowUs;
        });
        if (!crowded) starts.push_back(candidate);
    }
    return starts;
}

std::optional<LanguageGuess> find(Transcriber& transcriber, std::span<const float> samples16k, int64_t firstVoiceUs) {
    return find(transcriber, SpeechSound::of(samples16k), firstVoiceUs);
}

std::optional<LanguageGuess> find(Transcriber& transcriber, const SpeechSound& sound, int64_t firstVoiceUs) {
    const int64_t count = sound.count();
    // Samples are taken as 16 kHz, so 48 000 samples give 3 000 000 µs.
    const int64_t durationUs = count * 1'000'000 / 16'000;
    std::optional<LanguageGuess> best;
    for (int64_t start : windowStarts(firstVoiceUs, durationUs)) {
        Task::checkCancellation();
        // Converts the start back to a sample index. The end is clamped to the sample count, so
        // the last window may be shorter than windowUs.
        const int64_t first = start * 16'000 / 1'000'000;
        const int64_t end = std::min((start + windowUs) * 16'000 / 1'000'000, count);
        if (end <= first) continue;
        const SpeechSound::Window heard = sound.window(first, end);
        std::optional<LanguageGuess> guess = transcriber.languageHeard(heard.samples());
        if (!guess) continue;
        // A sure guess returns at once, and later windows are never asked.
        if (guess->probability >= sureProbability) return guess;
        // A guess with probability zero or below never becomes best, and an equal probability
        // keeps the earlier window.
        if (best ? guess->probability > best->probability : guess->probability > 0) best = std::move(guess);
    }
    return best;
}

} // namespace korvel::VoiceLanguage
