#include "Adapters/Vision/FrameWalker.hpp"

#include "Adapters/Concurrency/BlockingExecutor.hpp"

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
#include "Core/Analysis/SampleGate.hpp"

#include <opencv2/core/utils/logger.hpp>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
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
            thread_ = BlockingExecutor::thread([this, token = Task::currentToken()] {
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
    // The last walk's, one per lane.
    std::vector<TrackFrames::KeptDecoder> kept;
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
        asset = library.media(path)->tracks();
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

namespace {

FrameShrinker::Transfer shrinkerTransfer(FrameWalker::Transfer t) {
    return t == FrameWalker::Transfer::sRGB ? FrameShrinker::Transfer::sRGB : FrameShrinker::Transfer::bt709;
}

// One decoder's share of a walk: the frames it delivers, converted for its
// bodies on a thread of its own; the last frame it delivered, so that it
// resumes after it when the walk gave way; and what failed on that thread
// or in its decoder, to be thrown on the caller's.
class Lane {
public:
    // The walk's own frames, at their size, each after the picture `beside`
    // wants of it; a lane of the frames beside alone has none.
    struct Own {
        const FrameWalker::Body& body;
        const FrameWalker::Wanted& wanted;
        int64_t width, height;
        FrameWalker::Transfer transfer;
    };

    Lane(const FrameWalker& video, const std::unordered_map<int64_t, size_t>& entryOf, bool rough,
         const FrameWalker::Foreseen& foreseen, std::optional<Own> own, const FrameWalker::Beside* beside,
         std::optional<int64_t> afterUs)
        : video_(video), entryOf_(entryOf), rough_(rough), foreseen_(foreseen), beside_(beside), afterUs_(afterUs) {
        if (own) {
            body_ = &own->body;
            wanted_ = &own->wanted;
            converter_.emplace(own->width, own->height, shrinkerTransfer(own->transfer));
        }
        if (beside) besideConverter_.emplace(beside->width, beside->height, shrinkerTransfer(beside->transfer));
        handover_.emplace([this](const AVFrame& frame, int64_t atUs) { return use(frame, atUs); });
    }
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    void resumeAfter(const Resume& resume) {
        lastTicks_ = resume.lastTicks;
        lastEntry_ = resume.lastEntry;
    }

    // What the track walk needs of this lane: from the sync sample before
    // the last frame delivered, into `kept`'s decoder where it fits.
    TrackFrames::Lane decoding(TrackFrames::KeptDecoder* kept) {
        const VideoTrack& track = *video_.source->track;
        TrackFrames::Lane lane{lastEntry_ ? track.sampleOfEntry[*lastEntry_] : 0,
                               [this](const AVFrame& frame) { return take(frame); }, rough_, nullptr, kept};
        // Edited-out samples are never delivered.
        if (foreseen_) {
            lane.skippable = [this](const MovieSample& sample) {
                auto found = entryOf_.find(sample.presentationTime());
                return found == entryOf_.end() ||
                       !foreseen_(saturatedUs(video_.table.pts[found->second], video_.table.timescale));
            };
        }
        return lane;
    }
    bool rough() const { return rough_; }
    void decoded(int error) { decoderError_ = error; }

    // Returns once every frame handed over is used; throws what a use threw.
    void drain() { handover_->drain(); }

    // What failed where the walk could not throw it.
    void rethrowFailures() const {
        if (bodyFailure_) std::rethrow_exception(bodyFailure_);
        if (convertFailure_) throw MediaFailure::reading(convertFailure_, subject);
        if (decoderError_ && !anyFrame_) {
            throw MediaFailure::reading(
                std::make_exception_ptr(SystemError::ffmpeg(decoderError_, "decode " + nameOf(video_.path))), subject);
        }
    }

private:
    // A decoded frame, delivered when it is a shown entry; false stops the walk.
    bool take(const AVFrame& frame) {
        int64_t raw = frame.pts != AV_NOPTS_VALUE ? frame.pts : frame.best_effort_timestamp;
        auto found = entryOf_.find(raw);
        if (found == entryOf_.end()) return true;
        const int64_t ticks = video_.table.pts[found->second];
        if (!(lastTicks_ && ticks <= *lastTicks_)) lastEntry_ = found->second;
        return deliver(frame, ticks);
    }

    // Hands a frame shown at `ticks` over; false stops the walk.
    bool deliver(const AVFrame& frame, int64_t ticks) {
        if (lastTicks_ && ticks <= *lastTicks_) return true;
        lastTicks_ = ticks;
        anyFrame_ = true;
        const int64_t atUs = saturatedUs(ticks, video_.table.timescale);
        if (afterUs_ && atUs <= *afterUs_) return true;
        return handover_->push(frame, atUs);
    }

    // A frame shown at `atUs` to the bodies, on the handover's thread;
    // false stops the walk.
    bool use(const AVFrame& frame, int64_t atUs) {
        const bool aside = beside_ && beside_->wanted(atUs);
        if (aside && !show(frame, atUs, *besideConverter_, beside_->body, nullptr)) return false;
        if (!body_ || (*wanted_ && !(*wanted_)(atUs))) return true;
        return show(frame, atUs, *converter_, *body_, aside ? &*besideConverter_ : nullptr);
    }

    // Converts a frame for one body, from the sums `finer` just took of it
    // where it can; false stops the walk.
    bool show(const AVFrame& frame, int64_t atUs, FrameShrinker& conversion, const FrameWalker::Body& to,
              const FrameShrinker* finer) {
        const std::vector<uint8_t>* pixels = nullptr;
        try {
            if (finer) pixels = conversion.convertFrom(*finer, frame);
            if (!pixels) pixels = &conversion.convert(frame);
        } catch (...) {
            convertFailure_ = std::current_exception();
            return false;
        }
        try {
            to(VideoFrame{conversion.width(), conversion.height(), pixels->data(), conversion.width() * 4}, atUs);
        } catch (...) {
            bodyFailure_ = std::current_exception();
            return false;
        }
        return true;
    }

    const FrameWalker& video_;
    // Which shown entry each stored sample's own time is.
    const std::unordered_map<int64_t, size_t>& entryOf_;
    const bool rough_;
    const FrameWalker::Foreseen& foreseen_;
    const FrameWalker::Body* body_ = nullptr;
    const FrameWalker::Wanted* wanted_ = nullptr;
    const FrameWalker::Beside* beside_;
    const std::optional<int64_t> afterUs_;
    std::optional<FrameShrinker> converter_, besideConverter_;
    std::optional<int64_t> lastTicks_; // shown time of the last delivered frame
    std::optional<size_t> lastEntry_;
    bool anyFrame_ = false;
    int decoderError_ = 0;
    std::exception_ptr bodyFailure_, convertFailure_;
    // Last, so that its thread stops before what it uses goes.
    std::optional<Handover> handover_;
};

// One walk over a video's frames: one lane for its own frames, with those
// beside them when both decode alike, and one more for those beside when
// they decode otherwise, both fed by the same reads of the samples.
class Walk {
public:
    Walk(const FrameWalker& video, int64_t width, int64_t height, FrameWalker::Transfer transfer,
         const FrameWalker::Body& body, const FrameWalker::Wanted& wanted, const FrameWalker::Foreseen& foreseen,
         const FrameWalker::Beside* beside, std::optional<int64_t> afterUs)
        : video_(video), entryOf_(entriesBySampleTime(*video.source->track)) {
        const bool rough = video.decodesRoughly(width, height);
        // Pictures decoded otherwise would not be those a walk at their own size gives.
        const bool alike = beside && video.decodesRoughly(beside->width, beside->height) == rough;
        lanes_.push_back(std::make_unique<Lane>(video, entryOf_, rough, foreseen,
                                                Lane::Own{body, wanted, width, height, transfer},
                                                alike ? beside : nullptr, afterUs));
        if (beside && !alike && beside->apart) {
            lanes_.push_back(
                std::make_unique<Lane>(video, entryOf_, !rough, beside->foreseen, std::nullopt, beside, afterUs));
        }
    }

    // Starts as if the last frame shown by `afterUs` had been delivered;
    // false when no frame is shown after it.
    bool resumeAfter(int64_t afterUs) {
        const auto resume = resumedAfter(video_.table, *video_.source->track, afterUs);
        if (!resume) return false;
        for (auto& lane : lanes_) lane->resumeAfter(*resume);
        return true;
    }

    // Decodes each lane from the sync sample before its last frame
    // delivered to the end, or until told to stop.
    void decode(const JobContext& job) {
        auto checkpoint = [&] {
            Task::checkCancellation();
            if (job.mustGiveWay()) throw GiveWay{};
        };
        std::vector<TrackFrames::KeptDecoder> kept = keptDecoders();
        std::vector<TrackFrames::Lane> decoding;
        decoding.reserve(lanes_.size());
        for (size_t k = 0; k < lanes_.size(); ++k) decoding.push_back(lanes_[k]->decoding(&kept[k]));
        TrackFrames::walk(video_.path, *video_.source->track, decoding, checkpoint);
        for (size_t k = 0; k < lanes_.size(); ++k) lanes_[k]->decoded(decoding[k].error);
        keep(std::move(kept));
    }

    // Returns once every frame handed over is used; throws what a use threw.
    void drain() {
        for (auto& lane : lanes_) lane->drain();
    }

    // What failed where the walk could not throw it, the walk's own lane first.
    void rethrowFailures() const {
        for (const auto& lane : lanes_) lane->rethrowFailures();
    }

private:
    // Walks one after another share their decoders, each lane the one of
    // its roughness; side by side, each has its own.
    std::vector<TrackFrames::KeptDecoder> keptDecoders() const {
        std::vector<TrackFrames::KeptDecoder> kept(lanes_.size()), shelved;
        if (!video_.shelf) return kept;
        {
            std::lock_guard g(video_.shelf->lock);
            shelved = std::exchange(video_.shelf->kept, {});
        }
        for (size_t k = 0; k < lanes_.size(); ++k) {
            auto fits = std::find_if(shelved.begin(), shelved.end(), [&](const TrackFrames::KeptDecoder& d) {
                return d.decoder && d.rough == lanes_[k]->rough();
            });
            if (fits != shelved.end()) kept[k] = std::move(*fits);
        }
        return kept;
    }
    void keep(std::vector<TrackFrames::KeptDecoder> kept) const {
        if (!video_.shelf) return;
        std::lock_guard g(video_.shelf->lock);
        video_.shelf->kept = std::move(kept);
    }

    const FrameWalker& video_;
    // Which shown entry each stored sample's own time is.
    const std::unordered_map<int64_t, size_t> entryOf_;
    std::vector<std::unique_ptr<Lane>> lanes_;
};

} // namespace

void FrameWalker::everySample(int64_t longEdge, int64_t intervalUs, int64_t durationUs, const JobContext& job,
                              const Body& body) const {
    const FrameSize size = frameSize(storedSize.width, storedSize.height, longEdge);
    SampleGate gate{intervalUs, 0};
    forEachFrame(
        size.width, size.height, PixelFormat::bgra32, Transfer::sRGB, job,
        [&](const VideoFrame& frame, int64_t t) {
            body(frame, t);
            job.report({EngineProgress::Phase::analyze, EngineProgress::Unit::microseconds, std::min(t, durationUs),
                        durationUs});
        },
        [&](int64_t t) { return gate.shouldTake(t); });
}

void FrameWalker::forEachFrame(int64_t width, int64_t height, PixelFormat, Transfer transfer, const JobContext& job,
                               const Body& body, const Wanted& wanted, const Foreseen& foreseen, const Beside* beside,
                               std::optional<int64_t> afterUs) const {
    Walk walk(*this, width, height, transfer, body, wanted, foreseen, beside, afterUs);
    if (afterUs && !walk.resumeAfter(*afterUs)) return;
    for (;;) {
        try {
            walk.decode(job);
            // What the frames' own predicates threw reads as it did when
            // they ran in the walk.
            walk.drain();
        } catch (const GiveWay&) {
            walk.drain();
            job.giveWay();
            // A cancelled job's wait returns at once; stop instead of reopening.
            Task::checkCancellation();
            continue;
        } catch (const Cancelled&) {
            throw;
        } catch (...) {
            rethrowAsThisVideos(std::current_exception());
        }
        walk.rethrowFailures();
        return;
    }
}

} // namespace korvel
