#include "Adapters/Audio/TrackOutput.hpp"

#include "Adapters/Audio/SoundLength.hpp"
#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Files/SystemError.hpp"
#include "Adapters/Media/FFmpeg.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>

namespace fs = std::filesystem;

namespace korvel {

namespace {

// Up to an hour is reserved up front; longer sounds grow as they decode.
constexpr int64_t reservationFrames = 3600 * PCMAudio::sampleRate;

// Decoded samples stay within +24 dBFS: far above any real over, yet
// squares summed over hours of them stay finite in float, so meters, mixes
// and the AAC encoder never meet an infinity.
constexpr float sampleBound = 16.0f;

struct ResampleFreer {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
using Resampler = std::unique_ptr<SwrContext, ResampleFreer>;

[[noreturn]] void damaged() {
    throw MediaFailure::reading(
        std::make_exception_ptr(SystemError::ffmpeg(AVERROR_INVALIDDATA, "decode the audio track")), "This audio track");
}

} // namespace

class TrackOutput::Placing {
public:
    Placing(const AVStream& stream, const fs::path& path, const TrackRoute& route, const AudioDecoder::Piece* sink)
        : stream_(&stream), path_(path), rate_(route.rate), channels_(route.channels),
          durationFrames_(route.durationFrames), direct_(route.direct),
          deliveredLimit_(route.deliveredLimit >= 0 ? route.deliveredLimit : route.presentedFrames),
          pictureStart_(route.pictureStart), statedUs_(route.statedUs), statedFrames_(route.statedFrames),
          sink_(sink) {
        // Reservations and zero-fills follow the declared length, never a
        // bigger number from a damaged header.
        limitFrames_ = PCMAudio::maximumFrames;
        if (durationFrames_ > 0) limitFrames_ = std::min(limitFrames_, durationFrames_ + PCMAudio::sampleRate);
        out_.assign(static_cast<size_t>(channels_), {});
        const int64_t reserve = sink_ ? 0 : std::min(durationFrames_, reservationFrames);
        if (reserve > 0) {
            for (auto& c : out_) c.reserve(static_cast<size_t>(reserve));
        }
        held_ = FFmpeg::frame();
        if (!held_) throw std::bad_alloc();
    }
    ~Placing() { av_channel_layout_uninit(&inLayout_); }

    bool delivered() const { return produced_ > 0 && sink_ != nullptr; }
    int64_t produced() const { return produced_; }
    std::vector<std::vector<float>> channels() { return std::move(out_); }

    void finish() {
        release(AV_NOPTS_VALUE);
        flush();
        Task::checkCancellation();
        endsWhereStated();
    }

    // Mono and stereo are mapped by our own code; wider layouts are mixed
    // down by the converter.
    int convertedChannels(int source) const { return source <= 2 ? source : std::min(channels_, 2); }

    bool sameInput(const AVFrame* frame) const {
        return resampler_ && frame->sample_rate == inRate_ && frame->format == inFormat_ &&
               av_channel_layout_compare(&frame->ch_layout, &inLayout_) == 0;
    }

    void setUp(const AVFrame* frame) {
        AVChannelLayout in{};
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels == 0) {
            av_channel_layout_default(&in, std::max(1, frame->ch_layout.nb_channels));
        } else {
            check(av_channel_layout_copy(&in, &frame->ch_layout), "read the channel layout");
        }
        const int converted = convertedChannels(in.nb_channels);
        inChannels_ = in.nb_channels;
        AVChannelLayout outLayout{};
        av_channel_layout_default(&outLayout, converted);
        SwrContext* raw = nullptr;
        int status = swr_alloc_set_opts2(&raw, &outLayout, AV_SAMPLE_FMT_FLTP, rate_, &in,
                                         static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&in);
        av_channel_layout_uninit(&outLayout);
        check(status, "set up the audio converter");
        resampler_.reset(raw);
        // The high-quality resampler runs only when rates differ.
        if (frame->sample_rate != rate_) av_opt_set_int(raw, "resampler", SWR_ENGINE_SOXR, 0);
        check(swr_init(raw), "set up the audio converter");
        // The count of samples passed on so far follows the new rate.
        if (inRate_ > 0 && inRate_ != frame->sample_rate) passed_ = av_rescale(passed_, frame->sample_rate, inRate_);
        inRate_ = frame->sample_rate;
        inFormat_ = frame->format;
        av_channel_layout_uninit(&inLayout_);
        check(av_channel_layout_copy(&inLayout_, &frame->ch_layout), "read the channel layout");
        converted_ = converted;
    }

    // A NaN or infinity would poison every sum it enters downstream (mix,
    // loudness, the AAC encoder, which refuses it); it becomes silence here.
    // Finite samples are held to the bound for the same reason: their
    // squares overflow as surely.
    static float bounded(float x) { return std::isfinite(x) ? std::clamp(x, -sampleBound, sampleBound) : 0.0f; }
    static double bounded(double x) {
        return std::isfinite(x) ? std::clamp(x, -double(sampleBound), double(sampleBound)) : 0.0;
    }
    static void bound(float* samples, size_t count) {
        for (size_t i = 0; i < count; ++i) samples[i] = bounded(samples[i]);
    }
    // Only float input can leave the bound; integer samples are within full scale.
    static void boundedSamples(AVFrame* frame) {
        const auto format = static_cast<AVSampleFormat>(frame->format);
        const AVSampleFormat packed = av_get_packed_sample_fmt(format);
        if (packed != AV_SAMPLE_FMT_FLT && packed != AV_SAMPLE_FMT_DBL) return;
        const int planes = av_sample_fmt_is_planar(format) ? frame->ch_layout.nb_channels : 1;
        const auto count = static_cast<size_t>(frame->nb_samples) *
                           static_cast<size_t>(av_sample_fmt_is_planar(format) ? 1 : frame->ch_layout.nb_channels);
        bool clean = true;
        for (int p = 0; p < planes && clean; ++p) {
            if (packed == AV_SAMPLE_FMT_FLT) {
                const auto* x = reinterpret_cast<const float*>(frame->extended_data[p]);
                for (size_t i = 0; i < count && clean; ++i) clean = bounded(x[i]) == x[i];
            } else {
                const auto* x = reinterpret_cast<const double*>(frame->extended_data[p]);
                for (size_t i = 0; i < count && clean; ++i) clean = bounded(x[i]) == x[i];
            }
        }
        if (clean) return;
        check(av_frame_make_writable(frame), "decode the audio track");
        for (int p = 0; p < planes; ++p) {
            if (packed == AV_SAMPLE_FMT_FLT) {
                bound(reinterpret_cast<float*>(frame->extended_data[p]), count);
            } else {
                auto* x = reinterpret_cast<double*>(frame->extended_data[p]);
                for (size_t i = 0; i < count; ++i) x[i] = bounded(x[i]);
            }
        }
    }

    // The buffer's stamp in samples at `rate`; none when it has none.
    int64_t stamp(const AVFrame* frame, int rate) const {
        const int64_t pts = frame->best_effort_timestamp;
        if (pts == AV_NOPTS_VALUE || direct_) return AV_NOPTS_VALUE;
        return av_rescale_q_rnd(pts, stream_->time_base, AVRational{1, rate},
                                static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    }

    // The buffer's length as its container gave it, in stream time; 0 when unknown.
    static int64_t packetDuration(const AVFrame* frame) {
#if LIBAVUTIL_VERSION_MAJOR >= 58
        return frame->duration;
#else
        return frame->pkt_duration;
#endif
    }

    void take(const AVFrame* frame) {
        if (frame->nb_samples <= 0 || frame->sample_rate <= 0) return;
        if (!AudioDecoder::readableRate(frame->sample_rate) ||
            frame->ch_layout.nb_channels > AudioDecoder::maximumSourceChannels) {
            throw AudioDecoder::unreadable();
        }
        if (holding_) release(stamp(frame, inRate_));
        if (!sameInput(frame)) {
            // The old converter's tail leaves in its own layout before the
            // new one starts; the output keeps its channel count.
            flush();
            setUp(frame);
        }
        const int64_t at = stamp(frame, inRate_);
        // The first buffer is frame 0 wherever it is stamped: an MP3's first
        // frame comes stamped after the encoder delay the decoder already
        // trimmed. Only gaps between buffers are sound. Beside a picture the
        // picture's first frame is frame 0, as a player lines them up.
        if (!origin_ && at != AV_NOPTS_VALUE) {
            origin_ = true;
            const bool first = passed_ == 0;
            passed_ = at;
            if (pictureStart_ && first) startWithPicture(at);
        }
        heldLead_ = at == AV_NOPTS_VALUE ? 0 : at - passed_;
        // Where the container's own timeline has no hole before the buffer
        // (each packet starts where the one before it ends, by the durations
        // it gives them), stamps that run ahead of the samples are its
        // arithmetic at a rate the codec left (a raw stream switching rate).
        heldHole_ = INT64_MAX;
        const int64_t pts = frame->best_effort_timestamp;
        if (pts != AV_NOPTS_VALUE && lastEnd_ != AV_NOPTS_VALUE) {
            heldHole_ = av_rescale_q(pts - lastEnd_, stream_->time_base, AVRational{1, inRate_});
        }
        if (pts == AV_NOPTS_VALUE) {
            lastEnd_ = AV_NOPTS_VALUE;
        } else {
            const int64_t duration = packetDuration(frame);
            lastEnd_ = pts + (duration > 0 ? duration
                                           : av_rescale_q(frame->nb_samples, AVRational{1, frame->sample_rate},
                                                          stream_->time_base));
        }
        check(av_frame_ref(held_.get(), frame), "decode the audio track");
        holding_ = true;
    }

    // Sound stamped after the picture's start waits for it in silence;
    // sound before it is cut.
    void startWithPicture(int64_t at) {
        const int64_t start = av_rescale_q_rnd(pictureStart_->value, AVRational{1, pictureStart_->timescale},
                                               AVRational{1, inRate_},
                                               static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
        const int64_t lead = at - start;
        if (lead > 0) {
            if (produced_ + av_rescale(lead, rate_, inRate_) > limitFrames_) damaged();
            // The edits present the sound after the wait.
            if (deliveredLimit_ >= 0) deliveredLimit_ += av_rescale(lead, rate_, inRate_);
            if (statedFrames_ >= 0) statedFrames_ += av_rescale(lead, rate_, inRate_);
            silence(lead);
        } else {
            cut_ = av_rescale(-lead, rate_, inRate_);
        }
    }

    // Passes the held buffer on. A buffer stamped after the samples before
    // it follows a gap only when the next buffer's stamp still runs ahead:
    // a codec whose packets differ in length (Vorbis at a block switch) is
    // stamped ahead for one packet and caught up by its own samples.
    void release(int64_t next) {
        if (!holding_) return;
        holding_ = false;
        const int count = held_->nb_samples;
        if (heldLead_ > 0 && next != AV_NOPTS_VALUE) {
            const int64_t gapIn = std::min({heldLead_, next - (passed_ + count), heldHole_});
            const int64_t gapOut = av_rescale(gapIn, rate_, inRate_);
            // Stamps in coarse units (Matroska and WebM count milliseconds)
            // are rounded: a gap shorter than one unit is that rounding.
            const int64_t unit = av_rescale_q_rnd(1, stream_->time_base, AVRational{1, rate_}, AV_ROUND_UP);
            if (gapOut > std::max<int64_t>(2, unit)) {
                if (produced_ + gapOut > limitFrames_) damaged();
                silence(gapIn);
                passed_ += gapIn;
            }
        }
        passed_ += count;
        convert(const_cast<const uint8_t**>(held_->extended_data), count);
        av_frame_unref(held_.get());
    }

    // The silence of a gap goes through the converter a piece at a time, so a
    // long gap costs no more memory than its output.
    void silence(int64_t frames) {
        constexpr int piece = 8192;
        uint8_t** planes = nullptr;
        const auto format = static_cast<AVSampleFormat>(inFormat_);
        check(av_samples_alloc_array_and_samples(&planes, nullptr, inChannels_, piece, format, 0),
              "fill a gap in the audio track");
        struct Freer {
            uint8_t** planes;
            ~Freer() {
                av_freep(&planes[0]);
                av_freep(&planes);
            }
        } freer{planes};
        av_samples_set_silence(planes, 0, piece, inChannels_, format);
        for (int64_t left = frames; left > 0; left -= piece) {
            Task::checkCancellation();
            convert(const_cast<const uint8_t**>(planes), static_cast<int>(std::min<int64_t>(left, piece)));
        }
    }

    void flush() {
        if (resampler_) convert(nullptr, 0);
    }

    void convert(const uint8_t** input, int count) {
        do {
            const int room = swr_get_out_samples(resampler_.get(), count);
            check(room, "convert the audio track");
            if (room == 0) return;
            scratch_.resize(static_cast<size_t>(converted_));
            std::vector<uint8_t*> planes;
            for (auto& s : scratch_) {
                s.resize(static_cast<size_t>(room));
                planes.push_back(reinterpret_cast<uint8_t*>(s.data()));
            }
            const int got = swr_convert(resampler_.get(), planes.data(), room, input, count);
            check(got, "convert the audio track");
            if (got == 0) return;
            // Resampling bounded input can still ring past the bound.
            for (auto& plane : scratch_) bound(plane.data(), static_cast<size_t>(got));
            append(got);
            // Draining repeats until the converter holds nothing more.
        } while (input == nullptr);
    }

    void append(int got) {
        if (produced_ + got > PCMAudio::maximumFrames) damaged();
        const auto from = static_cast<size_t>(std::min<int64_t>(cut_, got));
        cut_ -= static_cast<int64_t>(from);
        dropped_ += static_cast<int64_t>(from);
        got -= static_cast<int>(from);
        // A stream hands out what is presented of it and no padding after it.
        if (deliveredLimit_ >= 0) got = static_cast<int>(std::clamp<int64_t>(deliveredLimit_ - produced_, 0, got));
        if (got == 0) return;
        produced_ += got;
        const auto n = static_cast<size_t>(got);
        const int have = converted_;
        if (sink_) {
            std::vector<std::span<const float>> planes;
            for (int c = 0; c < channels_; ++c) {
                if (channels_ == 1 && have == 2) {
                    mixed_.resize(n);
                    const float* l = scratch_[0].data() + from;
                    const float* r = scratch_[1].data() + from;
                    for (size_t i = 0; i < n; ++i) mixed_[i] = (l[i] + r[i]) * 0.5f;
                    planes.emplace_back(mixed_.data(), n);
                } else {
                    planes.emplace_back(scratch_[static_cast<size_t>(std::min(c, have - 1))].data() + from, n);
                }
            }
            (*sink_)(planes);
            return;
        }
        for (int c = 0; c < channels_; ++c) {
            auto& dst = out_[static_cast<size_t>(c)];
            if (channels_ == 1 && have == 2) {
                const float* l = scratch_[0].data() + from;
                const float* r = scratch_[1].data() + from;
                const size_t base = dst.size();
                dst.resize(base + n);
                for (size_t i = 0; i < n; ++i) dst[base + i] = (l[i] + r[i]) * 0.5f;
            } else {
                const auto& src = scratch_[static_cast<size_t>(std::min(c, have - 1))];
                dst.insert(dst.end(), src.begin() + static_cast<std::ptrdiff_t>(from),
                           src.begin() + static_cast<std::ptrdiff_t>(from + n));
            }
        }
    }


private:
    // The file may be cut after it was opened (a copy still arriving, a disk
    // that filled): the demuxer then ends early without an error, and only
    // the length the file states tells the sound is missing its end.
    void endsWhereStated() const {
        const int64_t endUs = (produced_ + dropped_) * 1'000'000 / rate_;
        const std::optional<int64_t> indexedUs =
            statedFrames_ >= 0 ? std::optional(av_rescale(statedFrames_, 1'000'000, rate_)) : std::nullopt;
        const bool reached = (!statedUs_ || SoundLength::reaches(endUs, *statedUs_)) &&
                             (!indexedUs || SoundLength::reaches(endUs, *indexedUs));
        if (!reached) throw MediaFailure::cutShort(path_);
    }

    static void check(int status, std::string_view doing) {
        if (status < 0) throw SystemError::ffmpeg(status, doing);
    }

    const AVStream* stream_;
    fs::path path_;
    int rate_, channels_;
    int64_t durationFrames_;
    bool direct_ = false;
    int64_t deliveredLimit_ = -1;
    std::optional<TickTime> pictureStart_;
    std::optional<int64_t> statedUs_;
    int64_t statedFrames_ = -1;
    // Output frames still to drop, and dropped: sound from before the picture's start.
    int64_t cut_ = 0, dropped_ = 0;
    bool origin_ = false;
    int64_t limitFrames_ = 0;
    // Input samples passed to the converter, silence of gaps included, on
    // the stamps' scale.
    int64_t passed_ = 0;
    int64_t produced_ = 0;
    const AudioDecoder::Piece* sink_;
    std::vector<float> mixed_;
    Resampler resampler_;
    int inRate_ = 0, inFormat_ = -1;
    AVChannelLayout inLayout_{};
    int inChannels_ = 0, converted_ = 0;
    // One buffer waits for the next one's stamp, which says whether a gap
    // comes before it.
    FFmpeg::Frame held_;
    bool holding_ = false;
    int64_t heldLead_ = 0, heldHole_ = INT64_MAX;
    // Where the last buffer ends on the container's timeline.
    int64_t lastEnd_ = AV_NOPTS_VALUE;
    std::vector<std::vector<float>> scratch_;
    std::vector<std::vector<float>> out_;
};

TrackOutput::TrackOutput(const AVStream& stream, const fs::path& path, const TrackRoute& route,
                         const AudioDecoder::Piece* sink)
    : placing_(std::make_unique<Placing>(stream, path, route, sink)) {}
TrackOutput::~TrackOutput() = default;

void TrackOutput::bound(AVFrame& buffer) { Placing::boundedSamples(&buffer); }
void TrackOutput::take(const AVFrame& buffer) { placing_->take(&buffer); }
void TrackOutput::finish() { placing_->finish(); }
int64_t TrackOutput::produced() const { return placing_->produced(); }
bool TrackOutput::delivered() const { return placing_->delivered(); }
std::vector<std::vector<float>> TrackOutput::channels() && { return placing_->channels(); }

} // namespace korvel
