#pragma once

#include "Core/Audio/PCMSource.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace korvel {

// A clip's mono 16 kHz sound as the recognisers and the aligner hear it, read
// one window at a time so that a long clip is never held whole. Copies share
// one count of the samples their windows hold, and its high-water mark.
class SpeechSound {
public:
    static constexpr int64_t sampleRate = 16'000;

    struct Held {
        std::atomic<int64_t> now{0};
        std::atomic<int64_t> most{0};
    };

    // Samples of the sound, held while the window lives: read from the
    // source, or seen in place when the sound is in memory already.
    class Window {
    public:
        Window(Window&& other) noexcept = default;
        Window& operator=(Window&&) = delete;
        ~Window();

        std::span<const float> samples() const { return samples_; }

    private:
        friend class SpeechSound;
        Window(std::vector<float> read, std::span<const float> seen, std::shared_ptr<Held> held);

        std::vector<float> read_;
        std::span<const float> samples_;
        std::shared_ptr<Held> held_;
    };

    // The first channel of `source`.
    explicit SpeechSound(PCMSources::Source source);
    // Samples in memory, which must outlive it; windows see them in place.
    static SpeechSound of(std::span<const float> samples16k);

    int64_t count() const { return count_; }
    // count × 1 000 000 / 16 000, truncated.
    int64_t durationUs() const { return count_ * 1'000'000 / sampleRate; }
    // Samples [first, end), cut to the sound: empty when nothing of it is left.
    Window window(int64_t first, int64_t end) const;
    // Levels of 10 ms windows of 160 samples (SilenceDetector::windowLevels),
    // computed block by block.
    std::vector<double> levels() const;
    // The most samples the windows of this sound and its copies held at once.
    int64_t heldMaximum() const { return held_->most.load(); }

private:
    explicit SpeechSound(std::span<const float> memory);

    PCMSources::Source source_;
    std::span<const float> memory_;
    int64_t count_ = 0;
    std::shared_ptr<Held> held_;
};

} // namespace korvel
