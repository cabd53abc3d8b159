#include "Adapters/Vision/FrameWalker.hpp"

#include "Adapters/Files/FileName.hpp"
#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Files/SystemError.hpp"
#include "Adapters/Media/FFmpeg.hpp"
#include "Adapters/Media/ContainerTracks.hpp"
#include "Adapters/Media/OpenedMedia.hpp"
#include "Adapters/Media/StillImages.hpp"
#include "Adapters/Media/TrackFrames.hpp"
#include "Adapters/Server/Stderr.hpp"
#include "Adapters/Vision/FrameShrinker.hpp"

#include <opencv2/core/utils/logger.hpp>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <optional>
#include <sys/stat.h>
#include <unordered_map>
#include <utility>

namespace korvel {

namespace {

constexpr std::string_view subject = "This video";

EngineFailure noVideoTrack() { return EngineFailure::invalidParams("This file has no video track."); }

// Times from the file saturate instead of overflowing.
int64_t saturatedUs(int64_t ticks, int32_t timescale) {
    if (timescale <= 0) return 0;
    double us = std::round(double(ticks) * 1'000'000.0 / double(timescale));
    if (!(us < 9.2e18)) return INT64_MAX;
    if (!(us > -9.2e18)) return INT64_MIN;
    return static_cast<int64_t>(us);
}

// The decoder was told to stop so that the job can give way.
struct GiveWay {};

// Decoded frames, used in order on a thread of their own: the decoding
// thread goes on feeding the decoder while a frame is converted and
// measured, instead of leaving the decoder's threads idle meanwhile. Where
// no thread can be had, frames are used on the caller's.
class Handover {
public:
    using Use = std::function<bool(const AVFrame& frame, int64_t atUs)>;

    explicit Handover(Use use) : use_(std::move(use)) {
        try {
            thread_ = std::thread([this, token = Task::currentToken()] {
                Task::Scope scope(token);
                run();
            });
        } catch (const std::system_error&) {
        }
    }
    // Frames not yet used are dropped.
    ~Handover() {
        {
            std::lock_guard g(lock_);
            closing_ = true;
            queue_.clear();
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    Handover(const Handover&) = delete;
    Handover& operator=(const Handover&) = delete;

    // False once a use said stop.
    bool push(const AVFrame& frame, int64_t atUs) {
        if (!thread_.joinable()) return use_(frame, atUs);
        FFmpeg::Frame held = FFmpeg::frame();
        if (!held || av_frame_ref(held.get(), &frame) < 0) throw std::bad_alloc();
        std::unique_lock g(lock_);
        // A frame or two ahead: each holds one of the decoder's pictures.
        wake_.wait(g, [&] { return queue_.size() < ahead || stopped_; });
        if (stopped_) return false;
        queue_.emplace_back(std::move(held), atUs);
        wake_.notify_all();
        return true;
    }
    // Returns once every frame pushed is used; throws what a use threw.
    void drain() {
        std::unique_lock g(lock_);
        wake_.wait(g, [&] { return (queue_.empty() && !using_) || stopped_; });
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    }

private:
    static constexpr size_t ahead = 2;

    void run() {
        std::unique_lock g(lock_);
        for (;;) {
            wake_.wait(g, [&] { return !queue_.empty() || closing_; });
            if (closing_) return;
            auto [frame, atUs] = std::move(queue_.front());
            queue_.pop_front();
            using_ = true;
            wake_.notify_all();
            g.unlock();
            bool goOn = false;
            std::exception_ptr failure;
            try {
                goOn = use_(*frame, atUs);
            } catch (...) {
                failure = std::current_exception();
            }
            frame.reset();
            g.lock();
            using_ = false;
            if (failure) failure_ = failure;
            if (!goOn) {
                stopped_ = true;
                queue_.clear();
            }
            wake_.notify_all();
        }
    }

    Use use_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::pair<FFmpeg::Frame, int64_t>> queue_;
    bool using_ = false, stopped_ = false, closing_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

// Which shown entry each stored sample's own time is; edited-out samples
// have none and are never delivered.
std::unordered_map<int64_t, size_t> entriesBySampleTime(const VideoTrack& track) {
    std::unordered_map<int64_t, size_t> entryOf;
    entryOf.reserve(track.sampleOfEntry.size());
    for (size_t e = 0; e < track.sampleOfEntry.size(); ++e) {
        entryOf.emplace(track.samples[track.sampleOfEntry[e]].presentationTime(), e);
    }
    return entryOf;
}

// Where a walk of the frames shown after `afterUs` starts: as if the last
// frame shown by then had been delivered. None when no frame is shown after.
struct Resume {
    std::optional<int64_t> lastTicks;
    std::optional<size_t> lastEntry;
};

std::optional<Resume> resumedAfter(const PTSTable& table, const VideoTrack& track, int64_t afterUs) {
    Resume resume;
    bool later = false;
    for (size_t e = 0; e < table.pts.size() && e < track.sampleOfEntry.size(); ++e) {
        const int64_t ticks = table.pts[e];
        if (saturatedUs(ticks, table.timescale) > afterUs) later = true;
        if (saturatedUs(ticks, table.timescale) > afterUs || (resume.lastTicks && ticks <= *resume.lastTicks)) continue;
        resume.lastTicks = ticks;
        resume.lastEntry = e;
    }
    if (!later) return std::nullopt;
    return resume;
}

// A failure of the walk in this video's words: the stored-sample reader
// words its failures for renders.
[[noreturn]] void rethrowAsThisVideos(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const EngineFailure& e) {
        if (e.code == -32001) throw EngineFailure::sourceUnavailable(std::string(subject) + " is not there anymore.");
        throw EngineFailure::unsupportedFormat("Part of this video can't be read. The file may be damaged.");
    } catch (...) {
        throw MediaFailure::reading(std::current_exception(), subject);
    }
}

} // namespace

struct DecoderShelf {
    std::mutex lock;
    TrackFrames::KeptDecoder kept;
};

FrameWalker FrameWalker::open(const std::filesystem::path& path, SourceLibrary& library) {
    // OpenCV's own warnings would reach standard error unprefixed.
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        if (Stderr::ownsProcess()) cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    });
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw EngineFailure::sourceUnavailable("The file is not there anymore.");
    // A photo is no video with a damaged track: it has none to walk. A
    // damaged photo is worded as the container reader words it.
    if (auto still = library.still(path); still && StillImages::properties(*still)) throw noVideoTrack();
    std::shared_ptr<const ContainerTracks> asset;
    try {
        asset = ContainerTracks::open(*library.media(path));
    } catch (...) {
        throw ContainerTracks::openFailure(std::current_exception(), path, subject);
    }
    if (asset->cutShort()) {
        throw MediaFailure::reading(
            std::make_exception_ptr(SystemError::ffmpeg(AVERROR_INVALIDDATA, "find the movie box of " + nameOf(path))),
            subject);
    }
    const auto tracks = asset->tracks(ContainerTracks::MediaType::video);
    if (tracks.empty()) throw noVideoTrack();
    FrameWalker video;
    video.path = path;
    video.shelf = std::make_shared<DecoderShelf>();
    try {
        video.source = library.opened(path);
    } catch (const EngineFailure& e) {
        // A damaged file, or one whose edits show nothing, is worded
        // alike on every road.
        if (e == MediaFailure::damaged(subject) ||
            e == EngineFailure::unsupportedFormat(nameOf(path) + " has no frames that can be shown.")) {
            throw;
        }
        if (e == MediaFailure::cutShort(path)) throw MediaFailure::damaged(subject);
        throw EngineFailure::unsupportedFormat("This video track cannot be read.");
    }
    video.storedSize = video.source->storedSize;
    video.orientation = video.source->orientation();
    video.table = video.source->table;
    video.durationUs = saturatedUs(video.table.endTicks, video.table.timescale);
    return video;
}

std::vector<int64_t> FrameWalker::shownTimesUs() const {
    std::vector<int64_t> times;
    times.reserve(table.pts.size());
    for (int64_t ticks : table.pts) times.push_back(saturatedUs(ticks, table.timescale));
    std::sort(times.begin(), times.end());
    return times;
}

bool FrameWalker::decodesRoughly(int64_t width, int64_t height) const {
    // Deblocking can't show in a picture shrunk six times or more on each side.
    return width * 6 <= int64_t(storedSize.width) && height * 6 <= int64_t(storedSize.height);
}

void FrameWalker::forEachFrame(int64_t width, int64_t height, PixelFormat, Transfer transfer, const JobContext& job,
                               const Body& body, const Wanted& wanted, const Foreseen& foreseen, const Beside* beside,
                               std::optional<int64_t> afterUs) const {
    auto converterTransfer = [](Transfer t) {
        return t == Transfer::sRGB ? FrameShrinker::Transfer::sRGB : FrameShrinker::Transfer::bt709;
    };
    FrameShrinker converter(width, height, converterTransfer(transfer));
    const bool rough = decodesRoughly(width, height);
    // Pictures decoded otherwise would not be those a walk at their own size gives.
    if (beside && decodesRoughly(beside->width, beside->height) != rough) beside = nullptr;
    std::optional<FrameShrinker> besideConverter;
    if (beside) besideConverter.emplace(beside->width, beside->height, converterTransfer(beside->transfer));
    std::optional<int64_t> lastTicks; // shown time of the last delivered frame
    bool anyFrame = false;
    std::exception_ptr bodyFailure, convertFailure;
    // Converts a frame for one body, from the sums `finer` just took of it
    // where it can; false stops the walk.
    auto show = [&](const AVFrame& frame, int64_t atUs, FrameShrinker& conversion, const Body& use,
                    const FrameShrinker* finer) {
        const std::vector<uint8_t>* pixels = nullptr;
        try {
            if (finer) pixels = conversion.convertFrom(*finer, frame);
            if (!pixels) pixels = &conversion.convert(frame);
        } catch (...) {
            convertFailure = std::current_exception();
            return false;
        }
        try {
            use(VideoFrame{conversion.width(), conversion.height(), pixels->data(), conversion.width() * 4}, atUs);
        } catch (...) {
            bodyFailure = std::current_exception();
            return false;
        }
        return true;
    };
    // A frame shown at `atUs` to the bodies, on the handover's thread;
    // false stops the walk.
    Handover handover([&](const AVFrame& frame, int64_t atUs) {
        const bool aside = beside && beside->wanted(atUs);
        if (aside && !show(frame, atUs, *besideConverter, beside->body, nullptr)) return false;
        if (wanted && !wanted(atUs)) return true;
        return show(frame, atUs, converter, body, aside ? &*besideConverter : nullptr);
    });
    // Hands a frame shown at `ticks` over; false stops the walk.
    auto deliver = [&](const AVFrame& frame, int64_t ticks) {
        if (lastTicks && ticks <= *lastTicks) return true;
        lastTicks = ticks;
        anyFrame = true;
        const int64_t atUs = saturatedUs(ticks, table.timescale);
        if (afterUs && atUs <= *afterUs) return true;
        return handover.push(frame, atUs);
    };
    auto checkpoint = [&] {
        Task::checkCancellation();
        if (job.mustGiveWay()) throw GiveWay{};
    };

    const VideoTrack& track = *source->track;
    const std::unordered_map<int64_t, size_t> entryOf = entriesBySampleTime(track);
    std::optional<size_t> lastEntry;
    if (afterUs) {
        const auto resume = resumedAfter(table, track, *afterUs);
        if (!resume) return;
        lastTicks = resume->lastTicks;
        lastEntry = resume->lastEntry;
    }
    for (;;) {
        int decoderError = 0;
        try {
            auto take = [&](const AVFrame& frame) {
                int64_t raw = frame.pts != AV_NOPTS_VALUE ? frame.pts : frame.best_effort_timestamp;
                auto found = entryOf.find(raw);
                if (found == entryOf.end()) return true;
                const int64_t ticks = table.pts[found->second];
                if (!(lastTicks && ticks <= *lastTicks)) lastEntry = found->second;
                return deliver(frame, ticks);
            };
            // Edited-out samples are never delivered.
            auto skippable = [&](const MovieSample& sample) {
                auto found = entryOf.find(sample.presentationTime());
                return found == entryOf.end() || !foreseen(saturatedUs(table.pts[found->second], table.timescale));
            };
            size_t from = lastEntry ? track.sampleOfEntry[*lastEntry] : 0;
            // Walks one after another share a decoder; side by side, each has its own.
            TrackFrames::KeptDecoder kept;
            if (shelf) {
                std::lock_guard g(shelf->lock);
                kept = std::exchange(shelf->kept, {});
            }
            decoderError = TrackFrames::walk(path, track, from, take, checkpoint, rough,
                                             foreseen ? std::function<bool(const MovieSample&)>(skippable) : nullptr,
                                             &kept);
            if (shelf) {
                std::lock_guard g(shelf->lock);
                shelf->kept = std::move(kept);
            }
            // What the frames' own predicates threw reads as it did when
            // they ran in the walk.
            handover.drain();
        } catch (const GiveWay&) {
            handover.drain();
            job.giveWay();
            // A cancelled job's wait returns at once; stop instead of reopening.
            Task::checkCancellation();
            continue;
        } catch (const Cancelled&) {
            throw;
        } catch (...) {
            rethrowAsThisVideos(std::current_exception());
        }
        if (bodyFailure) std::rethrow_exception(bodyFailure);
        if (convertFailure) throw MediaFailure::reading(convertFailure, subject);
        if (decoderError && !anyFrame) {
            throw MediaFailure::reading(std::make_exception_ptr(SystemError::ffmpeg(decoderError, "decode " + nameOf(path))),
                                        subject);
        }
        return;
    }
}

} // namespace korvel
