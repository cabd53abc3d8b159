#pragma once

#include "Adapters/Concurrency/BlockingWork.hpp"
#include "Adapters/Render/Outputs/MovieWriter.hpp"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace korvel {

struct CopiedAudio;
class OpenedMedia;
class SourceLibrary;

// Puts an export's sound into its movie while the pictures are written: the
// mix file decoded and encoded to AAC, or a source's own sound passed
// through untouched. The sound is pumped on a thread of its own.
class AudioFeed {
public:
    struct Source {
        // The library's opening of the file: every read of the sound goes through it.
        std::shared_ptr<const OpenedMedia> media;
        int sampleRate = 0;
        int channels = 0;
        double durationSeconds = 0;
        double videoDurationSeconds = 0;
        bool copied = false;
        // The library's index of the copied track: where it agrees with the
        // demuxer, packets are read by their offsets, not demuxed between
        // the pictures stored around them.
        std::shared_ptr<const CopiedAudio> index;
        // The demuxer that found the sound's track, read by the first feed
        // made of this source, so the file's streams are searched once.
        struct Searched;
        std::shared_ptr<Searched> searched;
    };

    // The mix file, opened by the library; throws EngineFailure for a
    // missing file, no sound, a sound no decoder reads, a length off the
    // video's by more than the tolerance, or more than two channels.
    static Source open(SourceLibrary& library, const std::string& path, double videoSeconds, double toleranceSeconds);
    // A source file's own sound, any length and channel count, through the
    // library's opening of it; `index` is the library's index of that sound.
    static Source openCopy(std::shared_ptr<const OpenedMedia> media, std::shared_ptr<const CopiedAudio> index,
                           double videoSeconds);

    // Adds the sound input to the writer before it starts. Throws
    // EngineFailure.
    AudioFeed(const Source& source, MovieWriter& writer, int64_t bitrate);
    // Joins the pump; the caller raises the stop flag first on failure.
    ~AudioFeed();
    AudioFeed(const AudioFeed&) = delete;
    AudioFeed& operator=(const AudioFeed&) = delete;

    // Starts pumping; the returned wait returns when the whole sound is in
    // the writer and throws the pump's failure (the writer's among them), or
    // Cancelled when the stop flag is raised.
    std::function<void()> start(MovieWriter& writer, StopFlag& stop);
    // Whether the pump has ended, waiting at most that long.
    bool hasStopped(double seconds);
    // Waits for the pump to end, however long.
    void join();

    // "12.5", "10.0": the shortest text that reads back, with a decimal point.
    static std::string seconds(double value);

private:
    void pump(MovieWriter& writer, StopFlag& stop);
    // The copied track's packets by their offsets, until `limitSeconds`.
    void pumpIndexed(MovieWriter& writer, StopFlag& stop, double limitSeconds);

    Source source_;
    struct Reader;
    std::unique_ptr<Reader> reader_;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable ended_;
    bool finished_ = false;
    std::exception_ptr failure_;
};

} // namespace korvel
