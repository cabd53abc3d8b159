/*
 * Prepares the export's sound and feeds it into the movie writer on a thread of its own. The sound
 * is either the client's mix file, decoded and encoded to AAC, or a source's untouched track,
 * whose packets are copied. Those packets are read by the library's offsets when the demuxer's
 * index agrees with it, or else through the demuxer. `open` and `openCopy` check the file and keep
 * the demuxer they opened in a Searched, so the first feed can reuse it. The constructor adds the
 * track to the writer. `start` runs `pump` and returns a wait that rethrows its failure. The
 * thread must be joined before the writer goes.
 */
#include "Adapters/Render/Outputs/AudioFeed.hpp"

#include "Adapters/Concurrency/BlockingExecutor.hpp"

#include "Adapters/Audio/AudioDecoder.hpp"
#include "Adapters/Audio/AudioEncoder.hpp"
#include "Adapters/Files/FileName.hpp"
#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Media/CopiedAudioReader.hpp"
#include "Adapters/Media/FFmpeg.hpp"
#include "Adapters/Media/OpenedMedia.hpp"
#include "Adapters/Media/SourceLibrary.hpp"
#include "Adapters/Media/StoredSamples.hpp"
#include "Adapters/Files/SystemError.hpp"

extern "C" {
#include <libavutil/intreadwrite.h>
}

#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>

namespace korvel {

struct AudioFeed::Reader {
    // The copied track's demuxer, or the one the mix's decoder starts on.
    FFmpeg::Format format;
    // −1 when no demuxer stream is read, as on the offset road.
    int stream = -1;
    // The copied track read by its offsets instead, with its time base.
    std::shared_ptr<const CopiedAudio> index;
    // The copied stream's time base, in which the index's times are given.
    AVRational timeBase{0, 1};
    std::unique_ptr<AudioEncoder> encoder; // the mix file only
};

namespace {

struct Opened {
    FFmpeg::Format format;
    int stream = -1;
    double duration = 0;
};

// The file's first sound track; `what` names the file in failures.
Opened audioTrack(const OpenedMedia& media, const std::string& what) {
    Opened o;
    try {
        o.format = AudioDecoder::searched(media);
    } catch (const SystemError&) {
        throw EngineFailure::unsupportedFormat(what + " has no audio.");
    }
    AVFormatContext* raw = o.format.get();
    // A negative result means the file has no sound stream.
    o.stream = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (o.stream < 0) throw EngineFailure::unsupportedFormat(what + " has no audio.");
    const AVStream* st = raw->streams[o.stream];
    if (st->codecpar->sample_rate <= 0 || st->codecpar->ch_layout.nb_channels <= 0) {
        throw EngineFailure::unsupportedFormat(what + " has no readable sound format.");
    }
    // Divided, not multiplied by a rounded reciprocal: the length is quoted
    // back to the client and must read as the file's.
    if (st->duration > 0 && st->duration != AV_NOPTS_VALUE) {
        // The stream's own length comes first; the container's microsecond length is used only
        // when the stream gives none, and a length of 0 means unknown.
        o.duration = static_cast<double>(st->duration) * st->time_base.num / st->time_base.den;
    } else if (raw->duration > 0) {
        o.duration = static_cast<double>(raw->duration) / AV_TIME_BASE;
    }
    return o;
}

// Whether the demuxer's own index of the stream is the library's, packet for
// packet, at the times CopiedAudio::timing works out, so that the packets read
// by their offsets are the ones the demuxer would hand out. The stream the
// demuxer finds best may be another track than the one the library indexed.
bool demuxedAsIndexed(AVStream& st, const CopiedAudio& index) {
    if (!index.evenFromZero || st.id != static_cast<int>(index.trackId)) return false;
    // A time base of one over the sample rate makes the index's ticks sample frames, as
    // CopiedAudio's timing counts them.
    if (st.time_base.num != 1 || st.time_base.den != index.format.sampleRate) return false;
    if (st.duration != index.presentedFrames) return false;
    const int count = avformat_index_get_entries_count(&st);
    if (count < 0 || static_cast<size_t>(count) != index.packets.size()) return false;
    for (int i = 0; i < count; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(&st, i);
        const CopiedAudio::Packet& p = index.packets[static_cast<size_t>(i)];
        const CopiedAudio::Timing t = index.timing(static_cast<size_t>(i));
        // Every entry must be a keyframe, and its discard flag must match the index's priming, or
        // the copied packets would be flagged differently from the demuxer's.
        if (!e || e->pos != p.offset || e->size != p.size || e->timestamp != t.pts || !(e->flags & AVINDEX_KEYFRAME) ||
            ((e->flags & AVINDEX_DISCARD_FRAME) != 0) != t.priming) {
            return false;
        }
    }
    return true;
}

// Packets read at once: a few seconds of sound in one pass over its chunks.
constexpr size_t packetsPerRead = 256;

} // namespace

struct AudioFeed::Source::Searched {
    std::mutex lock;
    Opened opened;

    // What the opening found, once: a feed made after the first searches again.
    std::optional<Opened> take() {
        std::lock_guard g(lock);
        // Taken under the lock, so two feeds built at once cannot both move out the same demuxer.
        if (!opened.format) return std::nullopt;
        return std::move(opened);
    }
};

namespace {

std::shared_ptr<AudioFeed::Source::Searched> kept(Opened o) {
    auto searched = std::make_shared<AudioFeed::Source::Searched>();
    searched->opened = std::move(o);
    return searched;
}

std::optional<Opened> taken(const AudioFeed::Source& source) {
    return source.searched ? source.searched->take() : std::nullopt;
}

} // namespace

std::string AudioFeed::seconds(double value) {
    char buf[64];
    // to_chars gives the shortest text that reads back as the same double; a whole number such as
    // 12 gets ".0" and reads "12.0", while "12.5" or "1e+20" stay as they are.
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    std::string s(buf, r.ptr);
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

AudioFeed::Source AudioFeed::open(SourceLibrary& library, const std::string& given, double videoSeconds,
                                  double toleranceSeconds) {
    const std::filesystem::path path(given);
    std::error_code ec;
    // A failing existence check counts as a missing file.
    if (!std::filesystem::exists(path, ec)) {
        throw EngineFailure::sourceUnavailable("The sound mix " + nameOf(path) + " is not there.");
    }
    std::shared_ptr<const OpenedMedia> media = library.media(path);
    Opened o = audioTrack(*media, "The sound mix");
    const AVStream* st = o.format->streams[o.stream];
    const int channels = st->codecpar->ch_layout.nb_channels;
    auto notMonoOrStereo = [&] {
        return EngineFailure::unsupportedFormat("The sound mix must be mono or stereo, not " + std::to_string(channels) +
                                                " channels.");
    };
    // A length worked out from a layout no sound file has means nothing, so
    // such a header is named for its channels before its length.
    if (channels > AudioDecoder::maximumSourceChannels) throw notMonoOrStereo();
    if (!AudioDecoder::readableRate(st->codecpar->sample_rate)) {
        throw EngineFailure::unsupportedFormat("The sound mix has no readable sound format.");
    }
    // With a video of 10.0 s and a tolerance of one frame at 30 fps (0.033 s), a 10.02 s mix
    // passes and a 10.1 s mix is refused.
    if (std::abs(o.duration - videoSeconds) > toleranceSeconds) {
        throw EngineFailure::invalidParams("The sound mix lasts " + seconds(o.duration) + " s and the video " +
                                           seconds(videoSeconds) + " s.");
    }
    // Only mono and stereo are encoded; more channels than a source may have were refused earlier,
    // before the length.
    if (channels != 1 && channels != 2) throw notMonoOrStereo();
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    FFmpeg::Codec c = codec ? FFmpeg::codec(codec) : nullptr;
    // Opening a decoder here only proves the codec can be read; the context is freed when `c`
    // leaves scope.
    if (!c || avcodec_parameters_to_context(c.get(), st->codecpar) < 0 || avcodec_open2(c.get(), codec, nullptr) < 0) {
        throw EngineFailure::unsupportedFormat("The sound mix has no readable sound format.");
    }
    const int rate = st->codecpar->sample_rate;
    const double duration = o.duration;
    return Source{std::move(media), rate, channels, duration, videoSeconds, false, nullptr, kept(std::move(o))};
}

AudioFeed::Source AudioFeed::openCopy(std::shared_ptr<const OpenedMedia> media, std::shared_ptr<const CopiedAudio> index,
                                      double videoSeconds) {
    // No channel, rate or length checks here: the track is copied as it is, and its length is cut
    // to the video's by `pump`.
    Opened o = audioTrack(*media, nameOf(media->path()));
    const AVStream* st = o.format->streams[o.stream];
    const int rate = st->codecpar->sample_rate, channels = st->codecpar->ch_layout.nb_channels;
    const double duration = o.duration;
    return Source{std::move(media), rate, channels, duration, videoSeconds, true, std::move(index), kept(std::move(o))};
}

AudioFeed::AudioFeed(const Source& source, MovieWriter& writer, int64_t bitrate)
    : source_(source), reader_(std::make_unique<Reader>()) {
    if (source.copied) {
        // The source's own packets pass through its demuxer; the mix is read by the decoder alone.
        Opened o;
        try {
            auto searched = taken(source);
            o = searched ? std::move(*searched) : audioTrack(*source.media, nameOf(source.media->path()));
        } catch (const EngineFailure&) {
            throw;
        } catch (...) {
            // EngineFailure keeps its own words; any other failure of reading the file is reported
            // as a reading failure.
            throw MediaFailure::reading(std::current_exception(), "The sound mix");
        }
        AVStream* st = o.format->streams[o.stream];
        // The copied track keeps its own codec parameters and time base in the movie.
        writer.addAudio(st->codecpar, st->time_base.num, st->time_base.den);
        if (source.index && demuxedAsIndexed(*st, *source.index)) {
            reader_->index = source.index;
            reader_->timeBase = st->time_base;
            // Read by offsets, the sound outruns any pictures: the two keep pace.
            writer.interleaveWithSound();
            return;
        }
        reader_->stream = o.stream;
        reader_->format = std::move(o.format);
        return;
    }
    // The decoder starts on the opening's demuxer when it is still there, and searches the file
    // again otherwise.
    if (auto searched = taken(source)) reader_->format = std::move(searched->format);
    try {
        reader_->encoder = std::make_unique<AudioEncoder>(AudioEncoder::Codec::aac, source.channels, bitrate, true, false,
                                                          source.sampleRate);
    } catch (const EngineFailure&) {
        throw EngineFailure::writeFailed("The encoder refused the sound's settings.");
    }
    FFmpeg::Parameters parameters(avcodec_parameters_alloc());
    if (!parameters || avcodec_parameters_from_context(parameters.get(), reader_->encoder->context()) < 0) {
        throw std::bad_alloc();
    }
    // The encoded track's time base is one over its sample rate, so its packet times count
    // samples.
    writer.addAudio(parameters.get(), 1, source.sampleRate);
}

// The thread captures `this`, so it must end before the members it uses go.
AudioFeed::~AudioFeed() { join(); }

void AudioFeed::join() {
    if (thread_.joinable()) thread_.join();
}

std::function<void()> AudioFeed::start(MovieWriter& writer, StopFlag& stop) {
    thread_ = BlockingExecutor::thread([this, &writer, &stop] {
        std::exception_ptr failure;
        try {
            pump(writer, stop);
        } catch (...) {
            failure = std::current_exception();
        }
        // The sound's end is signalled even on failure or stop, so the writer is not left waiting
        // for sound.
        writer.endSound();
        std::lock_guard g(lock_);
        failure_ = failure;
        finished_ = true;
        ended_.notify_all();
    });
    return [this, &stop] {
        std::unique_lock g(lock_);
        // Polling every 100 ms lets a stop raised elsewhere end the wait with Cancelled while the
        // pump may still be running; the caller joins it afterwards.
        while (!ended_.wait_for(g, std::chrono::milliseconds(100), [&] { return finished_; })) {
            if (stop.stopped()) throw Cancelled();
        }
        if (failure_) std::rethrow_exception(failure_);
    };
}

// True when the pump ended within the given seconds.
bool AudioFeed::hasStopped(double seconds) {
    std::unique_lock g(lock_);
    return ended_.wait_for(g, std::chrono::duration<double>(seconds), [&] { return finished_; });
}

void AudioFeed::pumpIndexed(MovieWriter& writer, StopFlag& stop, double limitSeconds) {
    const Reader& r = *reader_;
    const CopiedAudio& index = *r.index;
    // The limit in the track's ticks: 10 s at a time base of 1/48000 is 480000.
    const auto endTicks = static_cast<int64_t>(std::llround(limitSeconds / av_q2d(r.timeBase)));
    const RandomAccessFile* file = nullptr;
    try {
        file = &source_.media->file();
    } catch (...) {
        throw MediaFailure::sourceFailed(std::current_exception(), source_.media->path());
    }
    auto packet = FFmpeg::packet();
    if (!packet) throw std::bad_alloc();
    std::vector<StoredSamples::Entry> entries;
    for (size_t first = 0; first < index.packets.size() && !stop.stopped(); first += packetsPerRead) {
        const size_t end = std::min(index.packets.size(), first + packetsPerRead);
        entries.clear();
        for (size_t i = first; i < end; ++i) entries.push_back({index.packets[i].offset, index.packets[i].size});
        // One read fetches a run of up to 256 packets; `at` walks through the returned bytes
        // packet by packet, in index order.
        const std::vector<uint8_t> bytes = StoredSamples::read(entries, *file);
        size_t at = 0;
        for (size_t i = first; i < end; ++i) {
            if (stop.stopped()) return;
            const CopiedAudio::Timing t = index.timing(i);
            if (t.pts >= endTicks) return;
            // The sound is held until the pictures reach its time less the writer's lead, so the
            // two stay interleaved.
            writer.awaitPictures(static_cast<double>(t.pts) * av_q2d(r.timeBase) - MovieWriter::interleavedLeadSeconds, stop);
            if (stop.stopped()) return;
            const auto size = static_cast<int>(entries[i - first].size);
            if (av_new_packet(packet.get(), size) < 0) throw std::bad_alloc();
            std::copy_n(bytes.data() + at, size, packet->data);
            at += static_cast<size_t>(size);
            packet->pts = packet->dts = t.pts;
            packet->duration = t.duration;
            packet->flags = AV_PKT_FLAG_KEY | (t.priming ? AV_PKT_FLAG_DISCARD : 0);
            // What the demuxer tells the decoder of the edit's priming, as it tells it.
            if (t.skipFrames > 0) {
                // Ten bytes of skip-samples side data: the frames to skip at the start as a
                // little-endian 32-bit count, and the rest zero.
                uint8_t* skip = av_packet_new_side_data(packet.get(), AV_PKT_DATA_SKIP_SAMPLES, 10);
                if (!skip) throw std::bad_alloc();
                std::fill_n(skip, 10, uint8_t{0});
                AV_WL32(skip, static_cast<uint32_t>(t.skipFrames));
            }
            writer.appendAudio(*packet);
            av_packet_unref(packet.get());
        }
    }
}

void AudioFeed::pump(MovieWriter& writer, StopFlag& stop) {
    Reader& r = *reader_;
    // The shorter of the mix and the video, with the video's length used when the mix's is
    // unknown: a 10.02 s mix under a 10.0 s video is cut at 10.0 s, or 480000 samples at 48 kHz.
    double limit = std::min(source_.durationSeconds > 0 ? source_.durationSeconds : source_.videoDurationSeconds,
                            source_.videoDurationSeconds);
    auto endSamples = static_cast<int64_t>(std::llround(limit * source_.sampleRate));
    auto write = [&](const AVPacket& p) { writer.appendAudio(p); };
    // The encoder's failures are the movie's, in the same words.
    auto encoding = [&](auto&& step) {
        try {
            step();
        } catch (const Cancelled&) {
            throw;
        } catch (...) {
            throw MediaFailure::writing(std::current_exception(), nameOf(writer.outputPath()),
                                        writer.outputPath());
        }
    };
    if (r.index) {
        pumpIndexed(writer, stop, limit);
        return;
    }
    if (source_.copied) {
        AVStream* st = r.format->streams[r.stream];
        auto endTicks = static_cast<int64_t>(std::llround(limit / av_q2d(st->time_base)));
        auto packet = FFmpeg::packet();
        while (!stop.stopped()) {
            int status = av_read_frame(r.format.get(), packet.get());
            if (status == AVERROR_EOF) break;
            if (status < 0) {
                throw MediaFailure::reading(std::make_exception_ptr(SystemError::ffmpeg(status, "read the sound mix")),
                                            "The sound mix");
            }
            // Packets of other streams in the same file are dropped.
            if (packet->stream_index != r.stream) {
                av_packet_unref(packet.get());
                continue;
            }
            // Packets without a time are written; the first one at or past the limit ends the
            // copy.
            if (packet->pts != AV_NOPTS_VALUE && packet->pts >= endTicks) {
                av_packet_unref(packet.get());
                break;
            }
            write(*packet);
            av_packet_unref(packet.get());
        }
        return;
    }
    // The engine's one sound decoder reads the mix at its own rate and
    // channel count: layout changes, gaps and unbounded samples are its job.
    int64_t samplesOut = 0;
    PCMAudio buffer;
    buffer.channels.resize(static_cast<size_t>(source_.channels));
    try {
        const AudioDecoder::Piece piece = [&](const std::vector<std::span<const float>>& channels) {
            if (stop.stopped()) throw Cancelled();
            const int64_t keep =
                std::min<int64_t>(static_cast<int64_t>(channels.at(0).size()), endSamples - samplesOut);
            // Once the limit is reached, later pieces are dropped while the decoder keeps reading
            // to the end of the file.
            if (keep <= 0) return;
            for (size_t c = 0; c < buffer.channels.size(); ++c)
                buffer.channels[c].assign(channels[c].begin(), channels[c].begin() + keep);
            samplesOut += keep;
            encoding([&] { r.encoder->feed(&buffer, 0, keep, write); });
        };
        AudioDecoder::streamAt(*source_.media, std::move(r.format), source_.sampleRate, source_.channels,
                               JobContext::silent(), piece);
    } catch (const EngineFailure& failure) {
        // Sound the decoder can't read is the mix's, in the words used for it.
        if (failure.code != EngineFailure::unsupportedFormat("").code) throw;
        throw EngineFailure::unsupportedFormat("Part of the sound mix can't be read. The file may be damaged.");
    }
    // The encoder is flushed only on a run that was not stopped, so its last packets reach the
    // movie.
    if (!stop.stopped()) encoding([&] { r.encoder->finish(write); });
}

} // namespace korvel
