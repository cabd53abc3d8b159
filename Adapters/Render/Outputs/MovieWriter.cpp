/*
 * Muxes one MP4 through FFmpeg: a video track, either passed through from a source
 * (`add(VideoInput)`) or fed by an encoder (`add(VideoEncoder)`), plus an optional sound track,
 * all added before `startWriting`, then fed by the `append`, `take` and `appendAudio` calls and
 * closed by `finishWriting` or `cancelWriting`. `State::status` runs from unknown through writing
 * to completed, failed or cancelled, and every entry point holds `lock_` and checks it first. For
 * pass-through video with a plan and no sound, a trial mux first measures where the fast-start
 * movie box will land, so the real file is written with that room already made. Pictures and sound
 * pace each other through `picturesMoved_` and the seconds each side has reached.
 */
#include "Adapters/Render/Outputs/MovieWriter.hpp"

#include "Adapters/Render/Outputs/LaidOutFile.hpp"

#include "Adapters/Concurrency/BlockingWork.hpp"
#include "Adapters/Files/FileName.hpp"
#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Media/FFmpeg.hpp"
#include "Adapters/Files/SystemError.hpp"

extern "C" {
#include <libavutil/display.h>
}

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <unistd.h>
#include <utility>

namespace korvel {

namespace {

// Only "avc1" and "hvc1" name a codec; anything else gives AV_CODEC_ID_NONE, which
// `add(VideoInput)` refuses.
AVCodecID codecOf(const MovieWriter::VideoInput& input) {
    return input.sampleEntry == "avc1" ? AV_CODEC_ID_H264 : input.sampleEntry == "hvc1" ? AV_CODEC_ID_HEVC : AV_CODEC_ID_NONE;
}

// The pass-through track; null when it can't be made.
AVStream* copiedStream(AVFormatContext* format, const MovieWriter::VideoInput& input) {
    // Every tag other than HEVC's is written as avc1, so callers must check `codecOf` first, as
    // `add` does.
    AVCodecID codec = codecOf(input);
    AVStream* st = avformat_new_stream(format, nullptr);
    if (!st) return nullptr;
    AVCodecParameters* p = st->codecpar;
    p->codec_type = AVMEDIA_TYPE_VIDEO;
    p->codec_id = codec;
    p->codec_tag = codec == AV_CODEC_ID_HEVC ? MKTAG('h', 'v', 'c', '1') : MKTAG('a', 'v', 'c', '1');
    p->width = static_cast<int>(input.width);
    p->height = static_cast<int>(input.height);
    // A sample aspect ratio is set only for non-square pixels; 1:1, or either side zero, leaves it
    // unset.
    if (input.pixelAcross > 0 && input.pixelDown > 0 && input.pixelAcross != input.pixelDown) {
        p->sample_aspect_ratio = st->sample_aspect_ratio = AVRational{input.pixelAcross, input.pixelDown};
    }
    // FFmpeg reads past extradata's end, so the copy gets zeroed padding after the configuration
    // bytes.
    p->extradata = static_cast<uint8_t*>(av_mallocz(input.config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!p->extradata) return nullptr;
    std::memcpy(p->extradata, input.config.data(), input.config.size());
    p->extradata_size = static_cast<int>(input.config.size());
    st->time_base = AVRational{1, input.timescale};
    // The nine 32-bit values of the source's display matrix are carried over as stream side data.
    uint8_t* matrix = av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, sizeof(int32_t) * 9);
    if (!matrix) return nullptr;
    std::memcpy(matrix, input.matrix.data(), sizeof(int32_t) * 9);
    return st;
}

// Sample ticks are in the input's timescale; the muxer may change the stream's time base when the
// header is written, so they are rescaled. For example, 1200 ticks in 1/600 land as 2400 in
// 1/1200.
void stamp(AVPacket* packet, const MovieWriter::Sample& sample, const AVStream* stream, AVRational inputBase) {
    packet->stream_index = stream->index;
    packet->dts = sample.decodeTicks;
    packet->pts = sample.presentationTicks;
    packet->duration = sample.durationTicks;
    if (sample.isSync) packet->flags |= AV_PKT_FLAG_KEY;
    av_packet_rescale_ts(packet, inputBase, stream->time_base);
}

// Where the movie box of the file these samples make goes, and its length,
// from the muxer itself on samples of the right sizes and no bytes; nothing
// when the trial fails.
std::optional<LaidOutFile> measured(const std::filesystem::path& path, const MovieWriter::VideoInput& input,
                                const AVDictionary* options, const std::vector<MovieWriter::Planned>& samples) {
    // The trial writes to a LaidOutFile with no file, so the muxer runs its full fast-start pass
    // on zero-filled packets of the planned sizes and only positions are recorded.
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, "mp4", path.c_str()) < 0) return std::nullopt;
    FFmpeg::Format format(raw);
    LaidOutFile trial;
    AVStream* st = copiedStream(raw, input);
    if (!st || !trial.attach(raw)) return std::nullopt;
    // Declared after `format`, so the output is detached before the context is freed, on every
    // early return too.
    struct Closer {
        AVFormatContext* f;
        ~Closer() { LaidOutFile::detach(f); }
    } closer{raw};
    const AVRational inputBase{1, input.timescale};
    // The header consumes the options it uses, so it gets a copy and the caller's dictionary stays
    // whole for the real write.
    AVDictionary* copied = nullptr;
    av_dict_copy(&copied, options, 0);
    int status = avformat_write_header(raw, &copied);
    av_dict_free(&copied);
    if (status < 0) return std::nullopt;
    int64_t largest = 0;
    for (const auto& p : samples) largest = std::max(largest, p.size);
    // Packet sizes are `int`, so a plan with a sample over INT_MAX gets no layout.
    if (largest > INT_MAX) return std::nullopt;
    FFmpeg::Buffer nothing(av_buffer_allocz(static_cast<size_t>(largest) + AV_INPUT_BUFFER_PADDING_SIZE));
    auto packet = FFmpeg::packet();
    if (!nothing || !packet) return std::nullopt;
    for (const auto& p : samples) {
        av_packet_unref(packet.get());
        // Every packet refers to the same zeroed buffer, trimmed to its own planned size; a
        // negative size ends the trial.
        if (p.size < 0 || !(packet->buf = av_buffer_ref(nothing.get()))) return std::nullopt;
        packet->data = packet->buf->data;
        packet->size = static_cast<int>(p.size);
        stamp(packet.get(), p.sample, st, inputBase);
        if (av_interleaved_write_frame(raw, packet.get()) < 0) return std::nullopt;
    }
    // The fast-start pass must have begun and written a non-empty span; that span is the movie
    // box's place and length in the final file.
    if (av_write_trailer(raw) < 0 || !trial.moved || trial.movedEnd <= trial.movedFirst) return std::nullopt;
    LaidOutFile layout;
    layout.moovAt = trial.movedFirst;
    layout.moovSize = trial.movedEnd - trial.movedFirst;
    layout.dataEnd = trial.dataEnd;
    return layout;
}

} // namespace

struct MovieWriter::State {
    AVFormatContext* format = nullptr;
    AVStream* video = nullptr;
    AVRational inputBase{1, 1};
    Status status = Status::unknown;
    std::exception_ptr failure; // worded for the user

    bool encoded = false; // the video track takes the encoder's packets
    int64_t ticksPerFrame = 1;

    AVStream* audio = nullptr;
    AVRational audioBase{1, 1};

    // How far the pass-through pictures have come, for a sound that waits on them.
    double picturesSeconds = -1;
    bool picturesEnded = false;
    // And of the sound, when the pictures wait for it too.
    bool picturesWaitForSound = false;
    double soundSeconds = -1;
    bool soundEnded = false;

    std::optional<VideoInput> copied;
    std::vector<Planned> planned;
    // The file's own output when it is laid out in advance, and the layout
    // the trial found.
    std::unique_ptr<LaidOutFile> laidOut;
    // The trial's layout, kept to check the real file against it in `finishWriting`.
    LaidOutFile expected;
    FFmpeg::Buffer stand; // what laid-out packets point at

    // Closes the output; an error number, or 0.
    int close() {
        if (!format || !format->pb) return 0;
        if (!laidOut) return FileIO::close(&format->pb);
        // The laid-out output owns a raw descriptor, so the muxer's I/O context is freed first and
        // the descriptor is closed by hand, its errno turned into an FFmpeg error.
        LaidOutFile::detach(format);
        int status = ::close(laidOut->fd) == 0 ? 0 : AVERROR(errno);
        laidOut->fd = -1;
        return status;
    }

    // The output is closed before the context is freed, since closing uses `format->pb`.
    ~State() {
        if (!format) return;
        close();
        avformat_free_context(format);
    }
};

MovieWriter::MovieWriter(std::filesystem::path path) : path_(std::move(path)), state_(std::make_unique<State>()) {
    FFmpeg::prepare();
    int status = avformat_alloc_output_context2(&state_->format, nullptr, "mp4", path_.c_str());
    // `fail` throws, so a writer whose context couldn't be made is never constructed.
    if (status < 0) fail(std::make_exception_ptr(SystemError::ffmpeg(status, "make a writer for " + path_.string())));
}

MovieWriter::~MovieWriter() = default;

// The first failure wins: it is worded once with the file's name and path, and every later call
// rethrows that same worded failure. A null error gives the generic writing failure.
void MovieWriter::fail(std::exception_ptr error) {
    State& s = *state_;
    if (s.status != Status::failed) {
        s.status = Status::failed;
        s.failure = std::make_exception_ptr(MediaFailure::writing(error, nameOf(path_), path_));
    }
    std::rethrow_exception(s.failure);
}

void MovieWriter::checkWriting() {
    switch (state_->status) {
    case Status::writing: return;
    case Status::failed: std::rethrow_exception(state_->failure);
    case Status::cancelled: throw Cancelled();
    // Used before `startWriting` or after `finishWriting`, the writer fails, and that marks it
    // failed for good.
    default: fail(nullptr); // not started, or finished already
    }
}

void MovieWriter::add(const VideoInput& input) {
    std::lock_guard g(lock_);
    State& s = *state_;
    const auto refused = [] { return EngineFailure::writeFailed("The file can't carry this video as it is."); };
    // Only before writing starts, and one video track at most.
    if (s.status != Status::unknown || s.video || input.timescale <= 0) throw refused();
    if (codecOf(input) == AV_CODEC_ID_NONE || input.config.empty()) throw refused();
    AVStream* st = copiedStream(s.format, input);
    if (!st) throw refused();
    s.video = st;
    s.inputBase = st->time_base;
    s.copied = input;
}

// Ignored once writing has started; only `startWriting` reads the plan.
void MovieWriter::plan(std::vector<Planned> samples) {
    std::lock_guard g(lock_);
    if (state_->status == Status::unknown) state_->planned = std::move(samples);
}

void MovieWriter::add(const VideoEncoder& encoder) {
    std::lock_guard g(lock_);
    State& s = *state_;
    const auto refused = [] { return EngineFailure::writeFailed("The encoder refused its settings."); };
    if (s.status != Status::unknown || s.video) throw refused();
    const VideoEncoding& encoding = encoder.encoding();
    AVStream* st = avformat_new_stream(s.format, nullptr);
    if (!st) throw refused();
    encoder.describe(st->codecpar);
    // The tag is set by hand so the track is written as hvc1 or avc1.
    if (encoding.codec == VideoEncoding::Codec::hevc) st->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
    else st->codecpar->codec_tag = MKTAG('a', 'v', 'c', '1');
    st->time_base = AVRational{1, encoding.grid.timescale};
    st->avg_frame_rate = AVRational{static_cast<int>(encoding.grid.fps.num), static_cast<int>(encoding.grid.fps.den)};
    s.video = st;
    s.inputBase = st->time_base;
    s.encoded = true;
    s.ticksPerFrame = encoding.grid.ticksPerFrame;
}

// The timebase must be positive on both sides, and only one sound track can be added.
void MovieWriter::addAudio(const AVCodecParameters* parameters, int timebaseNum, int timebaseDen) {
    std::lock_guard g(lock_);
    State& s = *state_;
    const auto refused = [] { return EngineFailure::writeFailed("The encoder refused the sound's settings."); };
    if (s.status != Status::unknown || s.audio || !parameters || timebaseNum <= 0 || timebaseDen <= 0) throw refused();
    AVStream* st = avformat_new_stream(s.format, nullptr);
    if (!st || avcodec_parameters_copy(st->codecpar, parameters) < 0) throw refused();
    // The source's tag is cleared so the MP4 muxer picks its own.
    st->codecpar->codec_tag = 0;
    st->time_base = AVRational{timebaseNum, timebaseDen};
    s.audio = st;
    s.audioBase = st->time_base;
}

void MovieWriter::write(AVPacket* packet) {
    State& s = *state_;
    int status = av_interleaved_write_frame(s.format, packet);
    if (status >= 0) return;
    // In a laid-out file, a failed copy of a sample's bytes is what made the muxer's write fail,
    // so that cause is reported instead; `exchange` clears it so it is reported once.
    if (std::exception_ptr copy = s.laidOut ? std::exchange(s.laidOut->failure, nullptr) : nullptr) failCopy(copy);
    fail(std::make_exception_ptr(SystemError::ffmpeg(status, "write " + path_.string())));
}

// An EngineFailure already names the source that couldn't be read, so it is kept as it is; any
// other error goes through `fail` to be worded for this file.
void MovieWriter::failCopy(std::exception_ptr error) {
    State& s = *state_;
    try {
        std::rethrow_exception(error);
    } catch (const EngineFailure&) {
        // The source's own sentence: its bytes could not be read.
        s.status = Status::failed;
        s.failure = error;
        throw;
    } catch (...) {
        fail(error);
    }
}

void MovieWriter::startWriting() {
    std::lock_guard g(lock_);
    State& s = *state_;
    // A failed or cancelled writer rethrows its state; one already writing or completed falls
    // through to `fail(nullptr)`.
    if (s.status != Status::unknown) {
        checkWriting(); // a failed or cancelled writer says so
        fail(nullptr);  // started already
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "+faststart", 0);
    if (movieTimescale > 0) av_dict_set_int(&options, "movie_timescale", movieTimescale, 0);
    if (s.video) av_dict_set_int(&options, "video_track_timescale", s.inputBase.den, 0);
    std::optional<LaidOutFile> layout;
    int64_t largest = 0;
    // A layout is tried only for pass-through video with a plan and no sound track; if the trial
    // fails, the file is written the ordinary way.
    if (s.copied && !s.audio && !s.planned.empty()) {
        layout = measured(path_, *s.copied, options, s.planned);
        for (const auto& p : s.planned) largest = std::max(largest, p.size);
        // The stand holds the largest planned sample; if it can't be allocated, the layout is
        // given up.
        s.stand.reset(av_buffer_allocz(static_cast<size_t>(largest) + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!s.stand) layout.reset();
    }
    // The plan is freed here, so a later `plan` call is ignored and never reused.
    s.planned = {};
    int status = 0;
    if (layout) {
        s.expected = *layout;
        s.laidOut = std::make_unique<LaidOutFile>(*layout);
        s.laidOut->stand = s.stand->data;
        s.laidOut->standSize = largest;
        s.laidOut->fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (s.laidOut->fd < 0) {
            av_dict_free(&options);
            fail(std::make_exception_ptr(SystemError::posix(errno, "create " + path_.string())));
        }
        // `attach` has no error of its own beyond memory, so its failure is reported as ENOMEM.
        if (!s.laidOut->attach(s.format)) status = AVERROR(ENOMEM);
    } else {
        status = FileIO::open(&s.format->pb, path_.c_str(), AVIO_FLAG_WRITE);
        FileIO::adopt(s.format);
        // The samples' bytes go straight to the file, not through the buffer.
        if (status >= 0) s.format->pb->direct = 1;
    }
    if (status < 0) {
        av_dict_free(&options);
        fail(std::make_exception_ptr(SystemError::ffmpeg(status, "create " + path_.string())));
    }
    // The header consumes the options it recognises; the rest are freed.
    status = avformat_write_header(s.format, &options);
    av_dict_free(&options);
    if (status < 0) fail(std::make_exception_ptr(SystemError::ffmpeg(status, "start writing " + path_.string())));
    // Set only once the header is written, so every failure above leaves the writer failed, never
    // writing.
    s.status = Status::writing;
}

void MovieWriter::append(const Sample& sample, std::span<const uint8_t> bytes) {
    std::unique_lock g(lock_);
    State& s = *state_;
    checkWriting();
    if (!s.video) fail(nullptr);
    auto packet = FFmpeg::packet();
    // The bytes are copied into a new packet, so the caller's span need not outlive the call.
    if (!packet || av_new_packet(packet.get(), static_cast<int>(bytes.size())) < 0) {
        fail(std::make_exception_ptr(std::bad_alloc()));
    }
    if (!bytes.empty()) std::memcpy(packet->data, bytes.data(), bytes.size());
    writeSample(g, packet.get(), sample);
}

void MovieWriter::append(const Sample& sample, const AVBufferRef& shared, size_t at, size_t size) {
    std::unique_lock g(lock_);
    State& s = *state_;
    checkWriting();
    // The bounds are checked as `size > shared.size - at` after `at <= shared.size`, so the sum
    // never overflows; the packet then shares the caller's buffer without copying.
    if (!s.video || at > shared.size || size > shared.size - at || size > INT_MAX) fail(nullptr);
    auto packet = FFmpeg::packet();
    if (!packet || !(packet->buf = av_buffer_ref(const_cast<AVBufferRef*>(&shared)))) {
        fail(std::make_exception_ptr(std::bad_alloc()));
    }
    packet->data = packet->buf->data + at;
    packet->size = static_cast<int>(size);
    writeSample(g, packet.get(), sample);
}

bool MovieWriter::laidOut() const {
    std::lock_guard g(lock_);
    return state_->laidOut != nullptr;
}

// Only in a laid-out file, and no larger than the stand: the muxer is given zeroed stand bytes,
// and the queued copy puts the sample's real bytes from `file` where the muxer writes them.
void MovieWriter::append(const Sample& sample, std::shared_ptr<const RandomAccessFile> file, int64_t offset, int64_t size) {
    std::unique_lock g(lock_);
    State& s = *state_;
    checkWriting();
    if (!s.video || !s.laidOut || size <= 0 || size > s.laidOut->standSize) fail(nullptr);
    auto packet = FFmpeg::packet();
    if (!packet || !(packet->buf = av_buffer_ref(s.stand.get()))) fail(std::make_exception_ptr(std::bad_alloc()));
    packet->data = packet->buf->data;
    packet->size = static_cast<int>(size);
    s.laidOut->copies.push_back({std::move(file), {offset, size}});
    writeSample(g, packet.get(), sample);
}

void MovieWriter::writeSample(std::unique_lock<std::mutex>& g, AVPacket* packet, const Sample& sample) {
    State& s = *state_;
    // Decode seconds in the input base: 1200 ticks at 1/600 are 2.0 s.
    const double seconds = static_cast<double>(sample.decodeTicks) * s.inputBase.num / s.inputBase.den;
    // A picture waits while it is more than the lead ahead of the sound's last packet. With a lead
    // of 0.5 s, a picture at 3.0 s waits until the sound reaches 2.5 s. The 100 ms wakes recheck
    // the sound's end and the status, and the wait releases the lock so `appendAudio` can run.
    while (s.picturesWaitForSound && !s.soundEnded && s.status == Status::writing &&
           seconds - interleavedLeadSeconds > s.soundSeconds) {
        picturesMoved_.wait_for(g, std::chrono::milliseconds(100));
    }
    // A cancel or failure may have come during the wait.
    checkWriting();
    stamp(packet, sample, s.video, s.inputBase);
    write(packet);
    s.picturesSeconds = seconds;
    picturesMoved_.notify_all();
}

void MovieWriter::awaitPictures(double seconds, const StopFlag& stop) {
    std::unique_lock g(lock_);
    const State& s = *state_;
    // Encoded pictures never hold the sound back.
    if (s.encoded) return;
    // Returns once the pictures reach `seconds`, end, or the stop flag or a status change breaks
    // the wait.
    while (!stop.stopped() && s.status == Status::writing && !s.picturesEnded && s.picturesSeconds < seconds) {
        picturesMoved_.wait_for(g, std::chrono::milliseconds(100));
    }
}

void MovieWriter::interleaveWithSound() {
    std::lock_guard g(lock_);
    state_->picturesWaitForSound = true;
}

void MovieWriter::endSound() {
    std::lock_guard g(lock_);
    state_->soundEnded = true;
    picturesMoved_.notify_all();
}

void MovieWriter::endPictures() {
    std::lock_guard g(lock_);
    state_->picturesEnded = true;
    picturesMoved_.notify_all();
}

void MovieWriter::take(std::span<const VideoEncoder::Packet> packets) {
    std::lock_guard g(lock_);
    State& s = *state_;
    checkWriting();
    if (!s.encoded) fail(nullptr);
    for (const auto& p : packets) {
        auto packet = FFmpeg::packet();
        if (!packet || av_new_packet(packet.get(), static_cast<int>(p.bytes.size())) < 0) {
            fail(std::make_exception_ptr(std::bad_alloc()));
        }
        std::memcpy(packet->data, p.bytes.data(), p.bytes.size());
        packet->stream_index = s.video->index;
        // Encoder times are in frames: pts 3 at 512 ticks per frame becomes 1536 ticks, and each
        // packet lasts one frame.
        packet->pts = p.pts * s.ticksPerFrame;
        packet->dts = p.dts * s.ticksPerFrame;
        packet->duration = s.ticksPerFrame;
        if (p.isSync) packet->flags |= AV_PKT_FLAG_KEY;
        av_packet_rescale_ts(packet.get(), s.inputBase, s.video->time_base);
        write(packet.get());
    }
}

void MovieWriter::refuse(std::exception_ptr failure) {
    std::lock_guard g(lock_);
    fail(failure);
}

void MovieWriter::appendAudio(const AVPacket& packet) {
    std::lock_guard g(lock_);
    State& s = *state_;
    checkWriting();
    if (!s.audio) fail(nullptr);
    auto p = FFmpeg::packet();
    if (!p || av_packet_ref(p.get(), &packet) < 0) fail(std::make_exception_ptr(std::bad_alloc()));
    p->stream_index = s.audio->index;
    // The source's byte position means nothing in this file, so it is cleared.
    p->pos = -1;
    // Read before rescaling, in the sound's own base; packets without a dts leave the sound's
    // progress unchanged.
    if (packet.dts != AV_NOPTS_VALUE) s.soundSeconds = static_cast<double>(packet.dts) * s.audioBase.num / s.audioBase.den;
    av_packet_rescale_ts(p.get(), s.audioBase, s.audio->time_base);
    write(p.get());
    // Wakes pictures waiting for the sound to catch up.
    picturesMoved_.notify_all();
}

void MovieWriter::finishWriting() {
    std::lock_guard g(lock_);
    checkWriting();
    State& s = *state_;
    try {
        // Queued copies are written before the trailer, since the trailer's fast-start pass reads
        // the file back.
        if (s.laidOut) s.laidOut->flush();
    } catch (...) {
        failCopy(std::current_exception());
    }
    int status = av_write_trailer(s.format);
    if (status >= 0 && s.laidOut) {
        // Other samples than planned would leave the movie box over bytes
        // already written.
        const LaidOutFile& o = *s.laidOut;
        // Any sample left uncopied, or a data end or movie box that differs from the trial, would
        // put the movie box over bytes already written, so the file is failed.
        if (!o.copies.empty() || o.dataEnd != s.expected.dataEnd || o.movedFirst != s.expected.moovAt ||
            o.movedEnd != s.expected.moovAt + s.expected.moovSize) {
            fail(std::make_exception_ptr(std::logic_error("the movie box outgrew its room")));
        }
    }
    // The output is closed only after a good trailer; a close error fails the writer like a
    // trailer error.
    if (status >= 0) status = s.close();
    if (status < 0) fail(std::make_exception_ptr(SystemError::ffmpeg(status, "finish " + path_.string())));
    s.status = Status::completed;
}

void MovieWriter::cancelWriting() {
    std::lock_guard g(lock_);
    State& s = *state_;
    // A completed file stays as it is; otherwise the output is closed, the file is left where it
    // is, and later calls throw Cancelled.
    if (s.status == Status::completed) return;
    s.close();
    s.status = Status::cancelled;
}

} // namespace korvel
