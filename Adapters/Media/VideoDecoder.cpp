#include "Adapters/Media/VideoDecoder.hpp"

#include "Adapters/Concurrency/RenderGates.hpp"
#include "Adapters/Media/FFmpeg.hpp"
#include "Adapters/Media/DecodedPictures.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <new>
#include <utility>

namespace korvel {

namespace {

struct CodecChoice {
    AVCodecID id = AV_CODEC_ID_NONE;
    std::optional<std::vector<uint8_t>> config;
};

CodecChoice codecFor(const MovieSampleEntry& entry) {
    const std::string& f = entry.format;
    auto with = [&](AVCodecID id, const char* box) {
        CodecChoice c{id, std::nullopt};
        if (box)
            if (const auto* b = entry.box(box)) c.config = *b;
        return c;
    };
    if (f == "avc1" || f == "avc3") return with(AV_CODEC_ID_H264, "avcC");
    if (f == "hvc1" || f == "hev1") return with(AV_CODEC_ID_HEVC, "hvcC");
    if (f == "av01") return with(AV_CODEC_ID_AV1, "av1C");
    if (f == "vp09") return with(AV_CODEC_ID_VP9, nullptr);
    if (f == "jpeg" || f == "mjpa") return with(AV_CODEC_ID_MJPEG, nullptr);
    if (f == "apch" || f == "apcn" || f == "apcs" || f == "apco" || f == "ap4h" || f == "ap4x") {
        return with(AV_CODEC_ID_PRORES, nullptr);
    }
    // Graphics with alpha: QuickTime Animation and PNG pictures.
    if (f == "rle ") return with(AV_CODEC_ID_QTRLE, nullptr);
    if (f == "png ") return with(AV_CODEC_ID_PNG, nullptr);
    if (f == "mp4v") {
        CodecChoice c{AV_CODEC_ID_MPEG4, std::nullopt};
        if (const auto* esds = entry.box("esds")) c.config = ElementaryStreamDescriptor::decoderSpecificInfo(*esds);
        return c;
    }
    // Any other picture format a movie names (camera intermediates such as
    // DNxHD and DNxHR, QuickTime's own) by libavformat's table of them:
    // whatever libavcodec decodes is read.
    if (f.size() != 4) return {};
    const AVCodecTag* const tags[] = {avformat_get_mov_video_tags(), nullptr};
    return with(av_codec_get_id(tags, MKTAG(f[0], f[1], f[2], f[3])), "glbl");
}

std::atomic<uint64_t> openedSoFar{0};
std::atomic<uint64_t> decodedSoFar{0};
std::atomic<uint64_t> sentSoFar{0};
std::atomic<int64_t> openNow{0};

// Threads only pay off on large pictures; renders running together share
// the cores, as each frame thread holds pictures of its own.
int threadsFor(int64_t pixels, std::optional<int64_t> frames) {
    return pixels >= 1280 * 720 ? RenderGates::decoderThreads(2, frames) : 1;
}

} // namespace

struct VideoDecoder::State {
    ~State() {
        if (context) openNow.fetch_sub(1, std::memory_order_relaxed);
    }
    // Outlives the context, whose threads take pictures from it.
    std::unique_ptr<DecodedPictures> pictures;
    FFmpeg::Codec context;
    FFmpeg::Frame frame;
    FFmpeg::Packet packet;
    std::deque<FFmpeg::Frame> held;
    int lastError = 0;
    uint64_t errors = 0;
    std::vector<int64_t> concealed;
    bool alphaAfterSamples = false; // see VideoTrack::Codec

    // Moves every frame the decoder has ready into `held`; false when
    // there was none.
    bool hold() {
        bool any = false;
        for (;;) {
            FFmpeg::Frame f = FFmpeg::frame();
            if (!f) throw std::bad_alloc();
            const int status = FFmpeg::unlessShort(avcodec_receive_frame(context.get(), f.get()));
            if (status < 0) {
                if (status != AVERROR(EAGAIN) && status != AVERROR_EOF) {
                    lastError = status;
                    ++errors;
                }
                return any;
            }
            decodedSoFar.fetch_add(1, std::memory_order_relaxed);
            if (f->flags & AV_FRAME_FLAG_CORRUPT) {
                concealed.push_back(f->pts != AV_NOPTS_VALUE ? f->pts : f->best_effort_timestamp);
                continue;
            }
            held.push_back(std::move(f));
            any = true;
        }
    }

    // A picture the system refused memory for was concealed, and so may be
    // every frame made from it since: none of them is handed out.
    void unlessRefused() {
        if (pictures && pictures->refused()) FFmpeg::unlessShort(AVERROR(ENOMEM));
    }

    bool drain(const std::function<bool(AVFrame&)>& take) {
        unlessRefused();
        while (!held.empty()) {
            FFmpeg::Frame f = std::move(held.front());
            held.pop_front();
            if (take(*f)) return true;
        }
        for (;;) {
            int status = FFmpeg::unlessShort(avcodec_receive_frame(context.get(), frame.get()));
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return false;
            if (status < 0) {
                lastError = status;
                ++errors;
                return false;
            }
            decodedSoFar.fetch_add(1, std::memory_order_relaxed);
            if (frame->flags & AV_FRAME_FLAG_CORRUPT) {
                concealed.push_back(frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp);
                av_frame_unref(frame.get());
                continue;
            }
            unlessRefused();
            bool done = take(*frame);
            av_frame_unref(frame.get());
            if (done) return true;
        }
    }
};

VideoDecoder::VideoDecoder() : state_(std::make_unique<State>()) {}
VideoDecoder::~VideoDecoder() = default;
VideoDecoder::VideoDecoder(VideoDecoder&&) noexcept = default;
VideoDecoder& VideoDecoder::operator=(VideoDecoder&&) noexcept = default;

bool VideoDecoder::canDecode(const MovieSampleEntry& entry) {
    CodecChoice choice = codecFor(entry);
    return choice.id != AV_CODEC_ID_NONE && avcodec_find_decoder(choice.id) != nullptr;
}

std::optional<VideoDecoder> VideoDecoder::make(const MovieSampleEntry& entry, int32_t timescale, Tuning tuning) {
    CodecChoice choice = codecFor(entry);
    return opened(choice.id, choice.config, entry, timescale, tuning);
}

std::optional<VideoDecoder> VideoDecoder::make(const VideoTrack& track, uint32_t description, Tuning tuning) {
    if (description >= track.movie.sampleEntries.size()) return std::nullopt;
    const MovieSampleEntry& entry = track.movie.sampleEntries[description];
    const auto timescale = static_cast<int32_t>(track.movie.mediaTimescale);
    if (!track.codec) return make(entry, timescale, tuning);
    return opened(track.codec->id, track.codec->extradata, entry, timescale, tuning, track.codec->alphaAfterSamples);
}

bool VideoDecoder::canDecode(const VideoTrack& track) {
    const MovieSampleEntry* entry = track.firstDescription();
    if (!entry) return false;
    if (!track.codec) return canDecode(*entry);
    return avcodec_find_decoder(static_cast<AVCodecID>(track.codec->id)) != nullptr;
}

std::optional<VideoDecoder> VideoDecoder::opened(int codecId, const std::optional<std::vector<uint8_t>>& config,
                                                 const MovieSampleEntry& entry, int32_t timescale, Tuning tuning,
                                                 bool alphaAfterSamples) {
    FFmpeg::prepare();
    if (codecId == AV_CODEC_ID_NONE) return std::nullopt;
    const AVCodec* codec = avcodec_find_decoder(static_cast<AVCodecID>(codecId));
    // FFmpeg's own VP8 and VP9 decoders read no alpha beside the picture; libvpx's do.
    const char* withAlpha = !alphaAfterSamples              ? nullptr
                            : codecId == AV_CODEC_ID_VP9 ? "libvpx-vp9"
                            : codecId == AV_CODEC_ID_VP8 ? "libvpx"
                                                         : nullptr;
    if (const AVCodec* libvpx = withAlpha ? avcodec_find_decoder_by_name(withAlpha) : nullptr) codec = libvpx;
    if (!codec) return std::nullopt;
    // Made first, so that it outlives the context on every way out.
    auto pictures = std::make_unique<DecodedPictures>();
    // A context the heap has no room for is the system's shortage, never a
    // stream that can't be decoded.
    FFmpeg::Codec context = FFmpeg::codec(codec);
    if (!context) throw std::bad_alloc();
    if (config && !config->empty()) {
        size_t n = config->size();
        context->extradata = static_cast<uint8_t*>(av_mallocz(n + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!context->extradata) throw std::bad_alloc();
        std::memcpy(context->extradata, config->data(), n);
        context->extradata_size = static_cast<int>(n);
    }
    context->width = static_cast<int>(entry.width);
    context->height = static_cast<int>(entry.height);
    // QuickTime Animation's pixel layout is named only by the entry's depth.
    if (codecId == AV_CODEC_ID_QTRLE) context->bits_per_coded_sample = entry.depth;
    context->pkt_timebase = AVRational{1, timescale};
    const int64_t pixels = int64_t{entry.width} * int64_t{entry.height};
    const int threads = threadsFor(pixels, tuning.frames);
    context->thread_count = threads;
    // VP9's frame threads refuse some of our streams (a 720p realtime
    // encode read as damaged); its tiles still decode side by side.
    if (tuning.noDelay || codecId == AV_CODEC_ID_VP9) context->thread_type = FF_THREAD_SLICE;
    if (tuning.confirming) {
        context->thread_count = 1;
        context->err_recognition |= AV_EF_EXPLODE;
    }
    if (tuning.rough) context->skip_loop_filter = AVDISCARD_ALL;
    // Started on an open GOP's key frame, the H.264 decoder holds back the
    // pictures still in its queue at the end (a short last GOP, a window's
    // last frames) as unrecovered, though they decode whole. It hands over
    // every picture instead, marking the ones it truly could not make, and
    // those are dropped as it would have dropped them.
    if (codecId == AV_CODEC_ID_H264) context->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
    context->opaque = pictures.get();
    context->get_buffer2 = DecodedPictures::get;
#if FF_API_THREAD_SAFE_CALLBACKS
    // Unmarked, frame threads hand every picture they need to the thread
    // that feeds the decoder and wait for it there; ours takes its lock.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    context->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
    if (FFmpeg::opened(avcodec_open2(context.get(), codec, nullptr)) < 0) return std::nullopt;
    FFmpeg::Frame frame = FFmpeg::frame();
    FFmpeg::Packet packet = FFmpeg::packet();
    if (!frame || !packet) throw std::bad_alloc();
    VideoDecoder d;
    d.state_->pictures = std::move(pictures);
    d.state_->context = std::move(context);
    d.state_->frame = std::move(frame);
    d.state_->packet = std::move(packet);
    d.state_->alphaAfterSamples = alphaAfterSamples;
    openedSoFar.fetch_add(1, std::memory_order_relaxed);
    openNow.fetch_add(1, std::memory_order_relaxed);
    return d;
}

std::optional<VideoDecoder> VideoDecoder::make(const MovieSampleEntry& entry, int32_t timescale) {
    return make(entry, timescale, Tuning{});
}

bool VideoDecoder::send(const std::vector<uint8_t>& bytes, const MovieSample& sample,
                        const std::function<bool(AVFrame&)>& take) {
    State& s = *state_;
    av_packet_unref(s.packet.get());
    size_t picture = bytes.size(), alpha = 0;
    if (s.alphaAfterSamples && bytes.size() >= 4) {
        const size_t at = bytes.size() - 4;
        alpha = size_t{bytes[at]} | size_t{bytes[at + 1]} << 8 | size_t{bytes[at + 2]} << 16 | size_t{bytes[at + 3]} << 24;
        picture = alpha <= at ? at - alpha : at;
        if (alpha > at) alpha = 0;
    }
    if (av_new_packet(s.packet.get(), static_cast<int>(picture)) < 0) throw std::bad_alloc();
    if (picture > 0) std::memcpy(s.packet->data, bytes.data(), picture);
    if (alpha > 0) {
        uint8_t* side = av_packet_new_side_data(s.packet.get(), AV_PKT_DATA_MATROSKA_BLOCKADDITIONAL, alpha);
        if (!side) throw std::bad_alloc();
        std::memcpy(side, bytes.data() + picture, alpha);
    }
    s.packet->pts = sample.presentationTime();
    s.packet->dts = sample.decodeTime;
    s.packet->duration = sample.duration;
    if (sample.isSync) s.packet->flags |= AV_PKT_FLAG_KEY;
    sentSoFar.fetch_add(1, std::memory_order_relaxed);
    for (;;) {
        int status = FFmpeg::unlessShort(avcodec_send_packet(s.context.get(), s.packet.get()));
        if (status == AVERROR(EAGAIN)) {
            // The decoder is full: keep its frames for `take` so the
            // packet goes in now and none is lost when `take` stops.
            if (!s.hold()) return s.drain(take);
            continue;
        }
        if (status < 0) { // a damaged sample: later ones may still decode
            s.lastError = status;
            ++s.errors;
        }
        return s.drain(take);
    }
}

namespace {
bool marksPictures(const AVCodecContext& c) { return c.codec_id == AV_CODEC_ID_H264 || c.codec_id == AV_CODEC_ID_HEVC; }
} // namespace

void VideoDecoder::skipUnreferenced(bool skip) {
    AVCodecContext* c = state_->context.get();
    if (!marksPictures(*c)) return;
    c->skip_frame = skip ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
}

void VideoDecoder::skipAllButKeyFrames(bool skip) {
    AVCodecContext* c = state_->context.get();
    if (!marksPictures(*c)) return;
    c->skip_frame = skip ? AVDISCARD_NONKEY : AVDISCARD_DEFAULT;
}

bool VideoDecoder::skipsPictures() const { return marksPictures(*state_->context); }

std::optional<bool> VideoDecoder::referredTo(const std::vector<uint8_t>& bytes) const {
    const AVCodecContext& c = *state_->context;
    const bool hevc = c.codec_id == AV_CODEC_ID_HEVC;
    if (!marksPictures(c)) return std::nullopt;
    // The length of each unit's prefix, from the configuration record; an
    // Annex B stream (no record) is not read here.
    const size_t at = hevc ? 21 : 4;
    if (!c.extradata || static_cast<size_t>(c.extradata_size) <= at || c.extradata[0] != 1) return std::nullopt;
    const size_t prefix = (c.extradata[at] & 3u) + 1;
    for (size_t pos = 0; pos + prefix < bytes.size();) {
        size_t length = 0;
        for (size_t k = 0; k < prefix; ++k) length = length << 8 | bytes[pos + k];
        pos += prefix;
        if (length == 0 || length > bytes.size() - pos) return std::nullopt;
        const uint8_t header = bytes[pos];
        if (hevc) {
            const int type = header >> 1 & 0x3f;
            // Sub-layer non-reference pictures are the even types up to 14.
            if (type < 32) return !(type <= 14 && type % 2 == 0);
        } else {
            const int type = header & 0x1f;
            if (type == 1 || type == 5) return (header >> 5 & 3) != 0;
        }
        pos += length;
    }
    return std::nullopt;
}

bool VideoDecoder::finish(const std::function<bool(AVFrame&)>& take) {
    // Once the stream has ended, this only hands out what is still inside.
    avcodec_send_packet(state_->context.get(), nullptr);
    return state_->drain(take);
}

void VideoDecoder::restart() {
    State& s = *state_;
    avcodec_flush_buffers(s.context.get());
    if (s.pictures) s.pictures->refused(); // forgotten with the stream it cut short
    s.held.clear();
    s.concealed.clear();
    s.lastError = 0;
    s.context->skip_frame = AVDISCARD_DEFAULT;
}

int VideoDecoder::lastError() const { return state_->lastError; }

uint64_t VideoDecoder::errorCount() const { return state_->errors; }

std::vector<int64_t> VideoDecoder::concealedTimes() { return std::exchange(state_->concealed, {}); }

int VideoDecoder::threads() const { return std::max(1, state_->context->thread_count); }

size_t VideoDecoder::pictureBytes() const { return state_->pictures ? state_->pictures->bytes() : 0; }

uint64_t VideoDecoder::openedCount() { return openedSoFar.load(std::memory_order_relaxed); }

uint64_t VideoDecoder::decodedCount() { return decodedSoFar.load(std::memory_order_relaxed); }

uint64_t VideoDecoder::sentCount() { return sentSoFar.load(std::memory_order_relaxed); }

int64_t VideoDecoder::openCount() { return openNow.load(std::memory_order_relaxed); }

} // namespace korvel
