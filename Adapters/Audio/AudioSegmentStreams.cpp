#include "Adapters/Audio/AudioSegmentStreams.hpp"

#include "Adapters/Audio/AACStreamEncoder.hpp"
#include "Adapters/Concurrency/BlockingExecutor.hpp"
#include "Adapters/Files/EngineCaches.hpp"
#include "Adapters/Files/FileName.hpp"
#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Files/TempOutput.hpp"
#include "Adapters/Files/WholeFile.hpp"
#include "Adapters/Media/CopiedAudioReader.hpp"
#include "Adapters/Media/OpenedMedia.hpp"
#include "Core/Analysis/Fingerprint.hpp"
#include "Core/Container/AudioFragmentWriter.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace korvel {

namespace {

constexpr auto waitStep = std::chrono::milliseconds(20);

} // namespace

// Progress of a detached encoder goes to the request that started it only
// while that request is still running.
struct AudioSegmentStreams::Relay {
    std::mutex lock;
    const JobContext* starter = nullptr;

    JobContext context(const std::shared_ptr<Relay>& self) const {
        return JobContext([self](const EngineProgress& p) {
            std::lock_guard g(self->lock);
            if (self->starter) self->starter->report(p);
        });
    }
};

struct AudioSegmentStreams::Encoder {
    std::thread thread;
    std::shared_ptr<GrowingAudioStream> stream;
    std::atomic<bool> done{false};
};

AudioSegmentStreams::AudioSegmentStreams(std::shared_ptr<AudioPlanMixer> mixer, const fs::path& cacheRoot)
    : mixer_(std::move(mixer)), journal_(EngineCaches{cacheRoot}.journal()) {}

AudioSegmentStreams::~AudioSegmentStreams() {
    std::vector<std::shared_ptr<Encoder>> encoders;
    {
        std::lock_guard g(lock_);
        encoders.swap(encoders_);
    }
    for (auto& e : encoders) e->stream->stop();
    for (auto& e : encoders)
        if (e->thread.joinable()) e->thread.join();
}

std::vector<std::shared_ptr<GrowingAudioStream>> AudioSegmentStreams::streams() const {
    std::lock_guard g(lock_);
    std::vector<std::shared_ptr<GrowingAudioStream>> out;
    for (const auto& e : streams_) out.push_back(e.stream);
    return out;
}

void AudioSegmentStreams::writeSegment(const std::vector<uint8_t>& bytes, const fs::path& outPath) const {
    // A request cancelled while its window was cut leaves the output as it was.
    Task::checkCancellation();
    try {
        TempOutput output(outPath, journal_);
        WholeFile::write(output.path(), bytes);
        // A window is played at once and cut again when lost.
        output.commit(TempOutput::Sync::none);
    } catch (...) {
        throw MediaFailure::writing(std::current_exception(), nameOf(outPath), outPath.parent_path(),
                                    MediaFailure::volumeCapacity);
    }
}

void AudioSegmentStreams::forget(const std::shared_ptr<GrowingAudioStream>& stream) {
    // By the stream, not its key: a newer stream of the same plan, started
    // while this one was stopping, stays.
    std::erase_if(streams_, [&](const Entry& e) { return e.stream == stream; });
}

std::shared_ptr<GrowingAudioStream> AudioSegmentStreams::encodedStream(const AudioPlan& plan, RenderVariant variant,
                                                                       const std::shared_ptr<Relay>& relay) {
    const std::string key = Fingerprint::of({std::string(rawValue(variant)), plan.identity});
    std::lock_guard g(lock_);
    for (const auto& e : streams_)
        if (e.key == key) return e.stream;
    // Requests run in whatever order the pool takes them: one that came
    // before the newest plan of its variant already streaming is stale, and
    // ends as the newer plan would have ended it, instead of stopping it.
    if (const uint64_t arrival = Task::arrival(); arrival != 0) {
        uint64_t& newest = newest_[variant];
        if (arrival < newest) throw Cancelled();
        newest = arrival;
    }
    for (const auto& e : streams_)
        if (e.variant == variant && !e.stream->ended()) e.stream->stop();
    std::erase_if(streams_, [&](const Entry& e) { return e.variant == variant && e.stream->stopped(); });
    auto stream = std::make_shared<GrowingAudioStream>();
    streams_.push_back({key, variant, stream});
    // The oldest finished stream makes room. One still encoding (the other
    // variant's) is never stopped for room: its windows wait on it, and no
    // one cancelled them. Each variant has at most one, so there is always
    // a finished one to go.
    if (streams_.size() > maximumStreams) {
        auto oldest = std::find_if(streams_.begin(), streams_.end(), [](const Entry& e) { return e.stream->ended(); });
        if (oldest != streams_.end()) {
            oldest->stream->stop();
            streams_.erase(oldest);
        }
    }

    // Encoders that ended are joined here, so their threads never pile up.
    std::erase_if(encoders_, [](const std::shared_ptr<Encoder>& e) {
        if (!e->done.load()) return false;
        if (e->thread.joinable()) e->thread.join();
        return true;
    });
    auto encoder = std::make_shared<Encoder>();
    encoder->stream = stream;
    try {
        encoder->thread = BlockingExecutor::thread([this, plan, variant, stream, context = relay->context(relay),
                                                    raw = encoder.get()] {
            // The encoder outlives its starter: its cancellation is the stream's own.
            Task::Scope scope(stream->stopToken());
            try {
                const PCMSources::Source buffer =
                    mixer_->mixForCoding(plan, variant, context, AACStreamEncoder::previewBitRate);
                AACStreamEncoder::encode(*buffer, AACStreamEncoder::previewBitRate, *stream);
            } catch (...) {
                // Forgotten before the failure shows, so a retry that follows
                // the failure starts a fresh stream.
                {
                    std::lock_guard relock(lock_);
                    forget(stream);
                }
                stream->fail(std::current_exception());
            }
            raw->done.store(true);
        });
    } catch (...) {
        stream->fail(std::current_exception());
        forget(stream);
        throw;
    }
    encoders_.push_back(std::move(encoder));
    return stream;
}

SegmentResult AudioSegmentStreams::segment(const SentSound& sound, const std::map<std::string, EngineSource>& sources,
                                           const std::string& key, RenderVariant variant, int64_t outStartUs,
                                           int64_t outEndUs, const fs::path& outPath, const JobContext& job) {
    const AudioPlan plan(sound, sources, mixer_->engineVersion());
    plan.refuseAsOutput(outPath);
    SegmentResult out;
    out.key = key;
    out.path = writtenPath(outPath);
    out.firstPtsUs = 0;
    out.durationUs = outEndUs - outStartUs;
    out.cached = false;

    if (auto source = plan.untouchedVoice()) {
        const auto opened = mixer_->library()->media(source->path);
        const OpenedMedia& media = *opened;
        if (auto copied = mixer_->library()->copiedSound(*source, media, plan.sound.durationUs)) {
            const auto fragment = copied->second->fragment(media, outStartUs, outEndUs);
            writeSegment(fragment.bytes, outPath);
            out.byteLength = static_cast<int64_t>(fragment.bytes.size());
            out.frameCount = fragment.packetCount;
            out.copied = true;
            return out;
        }
    }

    const int64_t startFrame = PCMAudio::frames(outStartUs);
    const int64_t endFrame = PCMAudio::frames(outEndUs);
    auto relay = std::make_shared<Relay>();
    relay->starter = &job;
    struct Detach {
        std::shared_ptr<Relay> relay;
        ~Detach() {
            std::lock_guard g(relay->lock);
            relay->starter = nullptr;
        }
    } detach{relay};

    auto stream = encodedStream(plan, variant, relay);
    while (true) {
        if (auto failure = stream->failure()) std::rethrow_exception(failure);
        // The count is read before the shape, so a shape that says complete
        // always comes with every packet.
        const int64_t count = stream->packetCount();
        const EncodedAudioStream shape = stream->shape();
        const int64_t packets = shape.isComplete ? stream->packetCount() : count;
        if (shape.channelCount > 0 &&
            EncodedAudioStream::holds(endFrame, shape.encoderDelayFrames, packets, shape.isComplete)) {
            const auto window = EncodedAudioStream::window(startFrame, endFrame, shape.encoderDelayFrames, packets);
            if (window.empty()) throw EngineFailure::invalidParams("This audio segment lies past the end of the plan.");
            const auto bytes = AudioFragmentWriter::fragment({shape.channelCount, shape.bitRate, 48'000},
                                                             stream->packets(window.firstPacket, window.endPacket),
                                                             window.skipFrames);
            writeSegment(bytes, outPath);
            out.byteLength = static_cast<int64_t>(bytes.size());
            out.frameCount = window.packetCount();
            return out;
        }
        Task::checkCancellation();
        stream->waitForChange(waitStep);
    }
}

} // namespace korvel
