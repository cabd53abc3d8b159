/*
 * Decides whether a movie file's plain AAC-LC track can be read directly at the wanted rate and
 * channels, trims decoded samples to the length the file presents, and paces progress reports.
 * `plan` builds the Plan that `expectedFrames` and `held` then use.
 */
#include "Adapters/Audio/DirectAudioFile.hpp"

#include "Adapters/Media/RandomAccessFile.hpp"
#include "Adapters/Media/OpenedMedia.hpp"
#include "Core/Audio/AudioReadRoute.hpp"
#include "Core/Container/PlainAACTrack.hpp"

#include <cmath>

namespace korvel::DirectAudioFile {

namespace {

// Gives nullopt for a non-movie file, a missing movie box, no plain AAC track, or a route that
// AudioReadRoute::direct refuses.
std::optional<Plan> planned(const OpenedMedia& media, int sampleRate, int channels) {
    if (!media.file().isMovieFile()) return std::nullopt;
    const auto& movie = media.movieBox();
    if (!movie) return std::nullopt;
    const auto plain = PlainAACTrack::of(*movie);
    if (!plain || !AudioReadRoute::direct(AudioReadRoute::Codec::aacLC, static_cast<int>(plain->rate),
                                          static_cast<int>(plain->channels), sampleRate, channels)) {
        return std::nullopt;
    }
    Plan p;
    p.fileRate = plain->rate;
    p.lengthFrames = plain->presentedFrames;
    // For example, 96000 frames at 48000 Hz give 2000000 microseconds.
    p.durationUs = static_cast<int64_t>(
        std::llround(static_cast<double>(plain->presentedFrames) * 1e6 / static_cast<double>(plain->rate)));
    p.readChannels = AudioReadRoute::channelsToRead(static_cast<int>(plain->channels), channels);
    return p;
}

} // namespace

std::optional<Plan> plan(const OpenedMedia& media, int sampleRate, int channels) {
    // Any exception from parsing the file counts as no direct plan.
    try {
        return planned(media, sampleRate, channels);
    } catch (...) {
        return std::nullopt;
    }
}

int64_t expectedFrames(const Plan& plan, int sampleRate) {
    // The file's length scaled to the output rate: 44100 frames at 44100 Hz read at 48000 Hz give
    // 48000. A zero file rate gives 0 rather than dividing by zero.
    return plan.fileRate > 0 ? plan.lengthFrames * sampleRate / plan.fileRate : 0;
}

std::optional<std::vector<std::vector<float>>> held(const Plan& plan, int sampleRate,
                                                    std::vector<std::vector<float>> samples) {
    const int64_t expected = expectedFrames(plan, sampleRate);
    const int64_t count = samples.empty() ? 0 : static_cast<int64_t>(samples.front().size());
    // The decoder also gives the encoder's padding after the edit's end (less
    // than two packets); the file's own length is what the edit presents.
    constexpr int64_t padding = 2048;
    // At the file's own rate, a count below the length or more than 2048 frames past it is
    // refused. At another rate, the samples are only trimmed when too long.
    if (sampleRate == plan.fileRate) {
        if (count < plan.lengthFrames || count > plan.lengthFrames + padding) return std::nullopt;
        for (auto& c : samples) c.resize(static_cast<size_t>(plan.lengthFrames));
    } else if (count > expected) {
        for (auto& c : samples) c.resize(static_cast<size_t>(expected));
    }
    return samples;
}

// True once for each new whole percent. With no known duration, true only while lastPercent_ is
// still negative.
bool Progress::due(int64_t doneUs) {
    if (durationUs_ > 0) {
        const int64_t percent = doneUs * 100 / durationUs_;
        if (percent <= lastPercent_) return false;
        lastPercent_ = percent;
        return true;
    }
    if (lastPercent_ >= 0) return false;
    lastPercent_ = 0;
    return true;
}

} // namespace korvel::DirectAudioFile
