/*
 * Encodes one-byte-a-pixel masks into a QuickTime movie with a single HEVC track through FFmpeg
 * and libx265, putting each mask in the luma plane. The constructor checks the size, creates the
 * output context and opens the file, but the encoder itself opens late. The first frames are held
 * in frames of their own until there are `reorderDepth` of them, when `open` starts the encoder
 * with B-frames and sends them in order. If `finish` comes sooner, it opens the encoder without
 * B-frames instead. After that, frames pass through one reused picture, are sent, and `drain`
 * writes each packet the encoder returns.
 */
#include "Adapters/Vision/MaskWriter.hpp"

#include "Adapters/Concurrency/ShortageProbe.hpp"
#include "Adapters/Files/FileName.hpp"
#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Media/FFmpeg.hpp"
#include "Adapters/Render/Outputs/X265Settings.hpp"
#include "Adapters/Files/SystemError.hpp"

extern "C" {
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace korvel {

// `codec` stays empty until `open`, and `append` reads that to decide whether to hold a frame or
// send it; `frame` is the one picture reused after opening.
struct MaskWriter::State {
    AVFormatContext* format = nullptr;
    FFmpeg::Codec codec;
    FFmpeg::Frame frame;
    FFmpeg::Packet packet;
    const AVCodec* encoder = nullptr;
    double fps = 30;
    std::vector<FFmpeg::Frame> held;
    AVStream* stream = nullptr;
    bool headerWritten = false;
    bool finished = false;

    // Whether `finish`, `cancel` or neither ran, the file handle still open is closed before the
    // output context is freed.
    ~State() {
        if (format) {
            if (format->pb) FileIO::close(&format->pb);
            avformat_free_context(format);
        }
    }
};

void MaskWriter::failed(int status, const char* doing) {
    auto error = std::make_exception_ptr(SystemError::ffmpeg(status, doing));
    // Named as the client named the movie: the partial file carries its name.
    throw MediaFailure::writing(error, nameOf(path_), path_);
}

bool MaskWriter::canWrite(int64_t width, int64_t height) {
    // For example, 20x4096 passes because its long side fits within 4096 despite the 20-pixel
    // short side, while 20x4098 fails.
    const int64_t shorter = std::min(width, height), longer = std::max(width, height);
    return shorter >= minSide && longer <= maxSide && width % 2 == 0 && height % 2 == 0 &&
           (shorter >= narrowSide || longer <= maxNarrowLength);
}

void MaskWriter::requireWritable(int64_t width, int64_t height) {
    if (!canWrite(width, height)) {
        throw EngineFailure::invalidParams("A mask of " + std::to_string(width) + "x" + std::to_string(height) +
                                           " can't be written.");
    }
}

MaskWriter::MaskWriter(const std::filesystem::path& path, int64_t width, int64_t height, double framesPerSecond)
    : path_(path), width_(width), height_(height), state_(std::make_unique<State>()) {
    FFmpeg::prepare();
    requireWritable(width, height);
    std::error_code ignored;
    // Any earlier file at the path is removed first; a failure to remove it, such as a missing
    // file, is ignored.
    std::filesystem::remove(path, ignored);
    int status = avformat_alloc_output_context2(&state_->format, nullptr, "mov", path.c_str());
    // A success status with no context is still reported, as out of memory.
    if (status < 0 || !state_->format) failed(status < 0 ? status : AVERROR(ENOMEM), "create the mask movie");
    state_->encoder = avcodec_find_encoder_by_name("libx265");
    if (!state_->encoder) failed(AVERROR_ENCODER_NOT_FOUND, "find the HEVC encoder");
    // A rate that is NaN, below 1 or above 1000 falls back to 30, so 0.5 gives 30.
    state_->fps = std::isfinite(framesPerSecond) && framesPerSecond >= 1 && framesPerSecond <= 1000 ? framesPerSecond : 30;
    status = FileIO::open(&state_->format->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (status < 0) failed(status, "open the mask file");
    FileIO::adopt(state_->format);
    state_->packet = FFmpeg::packet();
}

void MaskWriter::open(bool reordering) {
    state_->codec = FFmpeg::codec(state_->encoder);
    AVCodecContext* c = state_->codec.get();
    if (!c) failed(AVERROR(ENOMEM), "open the HEVC encoder");
    c->width = static_cast<int>(width_);
    c->height = static_cast<int>(height_);
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->color_range = AVCOL_RANGE_JPEG;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    // A microsecond time base lets `atUs` serve directly as the frame's pts.
    c->time_base = AVRational{1, 1'000'000};
    c->framerate = av_d2q(state_->fps, 100000);
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "crf", "20", 0);
    std::string params = X265Settings::params(width_) + ":range=full:colorprim=bt709:transfer=bt709:colormatrix=bt709";
    if (!reordering) params += ":bframes=0";
    av_opt_set(c->priv_data, "x265-params", params.c_str(), 0);
    // Memory room for the encoder is checked before `avcodec_open2`, which turns a shortage into a
    // `Shortage` failure.
    if (!ShortageProbe::room(static_cast<size_t>(X265Settings::addressSpace(width_, height_, false)))) {
        throw Shortage::failure(Shortage::Kind::memory);
    }
    int status = avcodec_open2(c, state_->encoder, nullptr);
    if (status < 0) failed(status, "open the HEVC encoder");
    state_->stream = avformat_new_stream(state_->format, nullptr);
    if (!state_->stream) failed(AVERROR(ENOMEM), "add the mask track");
    avcodec_parameters_from_context(state_->stream->codecpar, c);
    state_->stream->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
    state_->stream->time_base = c->time_base;
    if ((status = avformat_write_header(state_->format, nullptr)) < 0) failed(status, "start the mask movie");
    state_->headerWritten = true;
    // Held frames go to the encoder in arrival order; they can be released once they are sent.
    for (auto& held : state_->held) send(held.get());
    state_->held.clear();
}

AVFrame* MaskWriter::newFrame(bool held) {
    FFmpeg::Frame frame = FFmpeg::frame();
    AVFrame* f = frame.get();
    if (!f) failed(AVERROR(ENOMEM), "allocate a mask frame");
    f->format = AV_PIX_FMT_YUV420P;
    f->width = static_cast<int>(width_);
    f->height = static_cast<int>(height_);
    f->color_range = AVCOL_RANGE_JPEG;
    f->colorspace = AVCOL_SPC_BT709;
    if (int status = av_frame_get_buffer(f, 0); status < 0) failed(status, "allocate a mask frame");
    // Held frames each keep their own buffer because several wait at once; otherwise the picture
    // becomes the reused `state_->frame`.
    if (held) state_->held.push_back(std::move(frame));
    else state_->frame = std::move(frame);
    return f;
}

void MaskWriter::send(AVFrame* frame) {
    if (int status = avcodec_send_frame(state_->codec.get(), frame); status < 0) failed(status, "encode the mask");
    drain(false);
}

MaskWriter::~MaskWriter() = default;

void MaskWriter::drain(bool flushing) {
    for (;;) {
        int status = avcodec_receive_packet(state_->codec.get(), state_->packet.get());
        // EAGAIN means the encoder needs more input. EOF ends the loop only while flushing; at any
        // other time it is reported as a failure.
        if (status == AVERROR(EAGAIN) || (flushing && status == AVERROR_EOF)) return;
        if (status < 0) failed(status, "encode the mask");
        // The encoder gives its packets no length; the movie takes the last
        // one's from it, and a frame of no length is one readers drop.
        if (state_->packet->duration <= 0) state_->packet->duration = std::llround(1e6 / state_->fps);
        // The muxer may have set the stream's own time base while writing the header, so each
        // packet is rescaled from the codec's microseconds.
        av_packet_rescale_ts(state_->packet.get(), state_->codec->time_base, state_->stream->time_base);
        state_->packet->stream_index = state_->stream->index;
        status = av_interleaved_write_frame(state_->format, state_->packet.get());
        if (status < 0) failed(status, "write the mask");
    }
}

void MaskWriter::append(const MaskFrame& mask, int64_t atUs) {
    // The bytes must cover at least width*height, one row of `width_` after another.
    if (mask.width != width_ || mask.height != height_ ||
        mask.bytes.size() < static_cast<size_t>(mask.width * mask.height)) {
        throw EngineFailure::internalError("A mask frame came at " + std::to_string(mask.width) + "x" +
                                           std::to_string(mask.height) + " for a mask file at " + std::to_string(width_) +
                                           "x" + std::to_string(height_) + ".");
    }
    // Until the encoder is open, frames are held in frames of their own.
    const bool held = !state_->codec;
    // Three cases apply: a fresh held frame before the encoder opens, the reused picture after it,
    // or a new one the first time after opening.
    AVFrame* f = held ? newFrame(true) : state_->frame ? state_->frame.get() : newFrame(false);
    // The encoder may still hold a reference to the reused buffer, so the frame is made writable
    // before it is overwritten.
    int status = av_frame_make_writable(f);
    if (status < 0) failed(status, "allocate a mask frame");
    // Rows are copied one at a time because `linesize` can be wider than the mask.
    for (int64_t y = 0; y < height_; ++y) std::memcpy(f->data[0] + y * f->linesize[0], &mask.bytes[size_t(y * width_)], size_t(width_));
    // Both chroma planes, at half size for 4:2:0, are filled with the neutral value 128. Even
    // sides, checked in the constructor, keep the halves exact.
    for (int p = 1; p < 3; ++p)
        for (int64_t y = 0; y < height_ / 2; ++y) std::memset(f->data[p] + y * f->linesize[p], 128, size_t(width_ / 2));
    f->pts = atUs;
    if (!held) send(f);
    else if (state_->held.size() == reorderDepth) open(true);
}

void MaskWriter::finish() {
    // A second `finish`, or one after `cancel`, does nothing.
    if (state_->finished) return;
    // With fewer than three frames, including none, the encoder opens here without B-frames and
    // sends whatever was held.
    if (!state_->codec) open(false);
    int status = avcodec_send_frame(state_->codec.get(), nullptr);
    // A null frame starts the flush; EOF is accepted because the encoder may already be flushing.
    if (status < 0 && status != AVERROR_EOF) failed(status, "encode the mask");
    drain(true);
    if ((status = av_write_trailer(state_->format)) < 0) failed(status, "finish the mask movie");
    if ((status = FileIO::close(&state_->format->pb)) < 0) failed(status, "close the mask file");
    state_->finished = true;
}

void MaskWriter::cancel() noexcept {
    // Only the file handle is closed here. Setting `finished` makes any later `finish` return at
    // once.
    if (state_->format && state_->format->pb) FileIO::close(&state_->format->pb);
    state_->finished = true;
}

} // namespace korvel
