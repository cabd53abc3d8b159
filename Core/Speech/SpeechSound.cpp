/*
 * Reads a mono 16 kHz sound one window at a time, either copied out of a PCM source or viewed in
 * place in memory. Each window adds its sample count to a counter shared by the sound and its
 * copies when it is built, and takes it off when it is destroyed. A lock-free loop keeps that
 * counter's high-water mark. Levels are read in blocks made of whole level windows.
 */
#include "Core/Speech/SpeechSound.hpp"

#include "Core/Analysis/SilenceDetector.hpp"

#include <algorithm>

namespace korvel {

namespace {

// 160 samples at 16 kHz is 10 ms, so each block of 1024 level windows is 163,840 samples, about
// 10.24 s.
constexpr int levelFrames = 160;
// Whole level windows, so that levels read block by block are those of the whole.
constexpr int64_t levelBlock = levelFrames * 1024;

} // namespace

SpeechSound::Window::Window(std::vector<float> read, std::span<const float> seen, std::shared_ptr<Held> held)
    : read_(std::move(read)), samples_(read_.empty() ? seen : std::span<const float>(read_)), held_(std::move(held)) {
    const auto n = static_cast<int64_t>(samples_.size());
    // fetch_add returns the count before adding, so now is the count including this window.
    const int64_t now = held_->now.fetch_add(n) + n;
    int64_t most = held_->most.load();
    // A failed compare_exchange_weak reloads most, so the loop ends once most is at least now or
    // the swap succeeds; the weak form can fail spuriously, hence the loop.
    while (now > most && !held_->most.compare_exchange_weak(most, now)) {
    }
}

SpeechSound::Window::~Window() {
    // A moved-from window's shared_ptr is null, so only the window that was moved to takes its
    // samples off the count.
    if (held_) held_->now.fetch_sub(static_cast<int64_t>(samples_.size()));
}

SpeechSound::SpeechSound(PCMSources::Source source)
    : source_(std::move(source)), count_(source_->frameCount()), held_(std::make_shared<Held>()) {}

SpeechSound::SpeechSound(std::span<const float> memory)
    : memory_(memory), count_(static_cast<int64_t>(memory.size())), held_(std::make_shared<Held>()) {}

SpeechSound SpeechSound::of(std::span<const float> samples16k) { return SpeechSound(samples16k); }

SpeechSound::Window SpeechSound::window(int64_t first, int64_t end) const {
    // Both ends are clamped, so window(-5, count + 10) is the whole sound and an end before first
    // gives an empty window.
    first = std::clamp<int64_t>(first, 0, count_);
    end = std::clamp<int64_t>(end, first, count_);
    const auto n = static_cast<size_t>(end - first);
    if (!source_) return Window({}, memory_.subspan(static_cast<size_t>(first), n), held_);
    std::vector<float> read(n);
    // An empty window skips the read and holds no samples.
    if (n > 0) source_->read(0, first, end - first, read.data());
    return Window(std::move(read), {}, held_);
}

std::vector<double> SpeechSound::levels() const {
    std::vector<double> levels;
    levels.reserve(static_cast<size_t>((count_ + levelFrames - 1) / levelFrames));
    // The last block may be short; window() cuts it to the sound.
    for (int64_t at = 0; at < count_; at += levelBlock) {
        const Window block = window(at, at + levelBlock);
        const std::vector<double> some = SilenceDetector::windowLevels(block.samples(), levelFrames);
        levels.insert(levels.end(), some.begin(), some.end());
    }
    return levels;
}

} // namespace korvel
