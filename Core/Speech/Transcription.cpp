/*
 * Maps transcriber kinds to their raw names and back, and gives the default whole-clip
 * transcription. Splits a recogniser word that holds several whitespace-separated tokens into one
 * word per token, sharing out its time by character count. Groups words into sentences, each
 * closed by a word whose last character is a terminal mark once closing quotes and brackets are
 * set aside.
 */
#include "Core/Speech/Transcription.hpp"

#include "Core/Speech/Characters.hpp"
#include "Core/Time.hpp"

#include <algorithm>
#include <array>

namespace korvel {

namespace {
// Read both ways: an unknown kind gives an empty view, and an unknown name gives nullopt.
constexpr std::array<std::pair<TranscriberKind, std::string_view>, 2> kindNames{{
    {TranscriberKind::whisperLargeV3, "whisper_large_v3"},
    {TranscriberKind::speechTranscriber, "speech_transcriber"},
}};

// Quotes and closing brackets are stripped from both ends before the terminal check, so "Stop."
// and (Stop!) both end a sentence.
constexpr std::array<std::string_view, 8> closers{"\"", "'", ")", "\u201D", "\u2019", "\u300D", "\u300F", "\uFF09"};
constexpr std::array<std::string_view, 9> terminals{".", "?", "!", "\u2026", "\u3002", "\uFF1F", "\uFF01", "\u061F", "\u0964"};

bool isCloser(std::string_view c) { return std::find(closers.begin(), closers.end(), c) != closers.end(); }
bool isTerminal(std::string_view c) { return std::find(terminals.begin(), terminals.end(), c) != terminals.end(); }

// Works on whole characters from Characters::split, so multi-byte marks compare as units. A word
// made only of closers is empty once they are stripped, and it ends nothing.
bool endsSentence(const std::string& text) {
    const std::vector<std::string> characters = Characters::split(text);
    auto first = characters.begin();
    auto last = characters.end();
    while (first != last && isCloser(*first)) ++first;
    while (last != first && isCloser(*(last - 1))) --last;
    return first != last && isTerminal(*(last - 1));
}
} // namespace

std::vector<RawWord> Transcriber::transcribeClip(const SpeechSound& clip, const std::string& language,
                                                const JobContext& job) {
    // The whole clip is held in one window while transcribe() runs.
    const SpeechSound::Window whole = clip.window(0, clip.count());
    return transcribe(whole.samples(), language, job);
}

std::string_view rawValue(TranscriberKind kind) {
    for (const auto& [k, name] : kindNames)
        if (k == kind) return name;
    return {};
}

std::optional<TranscriberKind> transcriberKind(std::string_view raw) {
    for (const auto& [k, name] : kindNames)
        if (name == raw) return k;
    return std::nullopt;
}

namespace WordTokens {
// Lengths count characters, not bytes. Whitespace only separates pieces, and runs of it make no
// empty piece.
std::vector<RawWord> split(const RawWord& word) {
    struct Piece {
        std::string text;
        int64_t length = 0;
    };
    std::vector<Piece> pieces;
    bool inPiece = false;
    for (std::string& c : Characters::split(word.text)) {
        if (Characters::isWhitespace(c)) {
            inPiece = false;
            continue;
        }
        if (!inPiece) pieces.emplace_back();
        inPiece = true;
        pieces.back().text += c;
        pieces.back().length += 1;
    }
    std::vector<RawWord> tokens;
    // A single piece keeps the word's own times. Empty or all-whitespace text gives no pieces, so
    // the loop below never runs and the word is dropped.
    if (pieces.size() == 1) {
        tokens.push_back({pieces[0].text, word.startUs, word.endUs, word.confidence});
        return tokens;
    }
    int64_t total = 0;
    for (const Piece& p : pieces) total += p.length;
    const int64_t span = word.endUs - word.startUs;
    int64_t before = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        // For "New York" over 0 to 800,000 us, lengths 3 and 4 give a total of 7. The first token
        // ends about 3/7 of the way in, near 342,857, and the second runs from there to the end.
        const int64_t start = word.startUs + Microseconds::mulDiv(span, before, total);
        before += pieces[i].length;
        // The last token's end is pinned to the word's end, so rounding never leaves a gap there.
        const int64_t end = i + 1 == pieces.size() ? word.endUs : word.startUs + Microseconds::mulDiv(span, before, total);
        tokens.push_back({std::move(pieces[i].text), start, end, word.confidence});
    }
    return tokens;
}
} // namespace WordTokens

namespace SentenceSplitter {
// Spans are inclusive. Words after the last terminal form a final sentence: "Hi." followed by
// "there" gives {0,0} and {1,1}. Empty input gives no sentences.
std::vector<SentenceSpan> split(std::span<const RawWord> words) {
    std::vector<SentenceSpan> sentences;
    int64_t begin = 0;
    const auto count = static_cast<int64_t>(words.size());
    for (int64_t i = 0; i < count; ++i) {
        if (!endsSentence(words[i].text)) continue;
        sentences.push_back({begin, i});
        begin = i + 1;
    }
    if (begin < count) sentences.push_back({begin, count - 1});
    return sentences;
}
} // namespace SentenceSplitter

} // namespace korvel
