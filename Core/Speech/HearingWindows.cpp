#include "Core/Speech/HearingWindows.hpp"

#include "Core/Analysis/SilenceDetector.hpp"

#include <algorithm>
#include <optional>

namespace korvel::HearingWindows {

namespace {
constexpr int64_t levelFrames = SpeechSound::sampleRate / 100; // 10 ms
// As short as the detector's shortest silence.
constexpr int64_t minimumQuietUs = 100'000;
} // namespace

int64_t end(std::span<const float> window) {
    const auto count = static_cast<int64_t>(window.size());
    const std::vector<double> levels = SilenceDetector::windowLevels(window, levelFrames);
    const int64_t durationUs = count * 1'000'000 / SpeechSound::sampleRate;
    const int64_t halfUs = durationUs / 2;
    // Of the quiet in the second half, the longest stretch: a pause between
    // sentences rather than a dip inside a word; the later one of equals.
    std::optional<SilenceRun> longest;
    for (const SilenceRun& run : SilenceDetector::analyze(levels, durationUs).runs) {
        const SilenceRun part{std::max(run.startUs, halfUs), run.endUs, run.meanDb};
        if (part.endUs - part.startUs < minimumQuietUs) continue;
        if (!longest || part.endUs - part.startUs >= longest->endUs - longest->startUs) longest = part;
    }
    if (!longest) return count;
    // Nobody speaks up to the window's end: it is a cut as good as any.
    if (longest->endUs >= durationUs) return count;
    return (longest->startUs + longest->endUs) / 2 * SpeechSound::sampleRate / 1'000'000;
}

std::vector<int64_t> ends(const SpeechSound& sound, int64_t windowSamples) {
    windowSamples = std::max<int64_t>(1, windowSamples);
    std::vector<int64_t> ends;
    for (int64_t start = 0; start < sound.count();) {
        int64_t stop = sound.count();
        if (stop - start > windowSamples) {
            const SpeechSound::Window window = sound.window(start, start + windowSamples);
            stop = start + std::max<int64_t>(1, end(window.samples()));
        }
        ends.push_back(stop);
        start = stop;
    }
    return ends;
}

} // namespace korvel::HearingWindows
