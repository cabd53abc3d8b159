/*
 * Turns pictures into YUV 4:2:0 frames and runs them through libx264 or libx265 by way of FFmpeg.
 * EncoderPicture makes a frame in one of three ways: from an RGBA image, from a callback that
 * yields signal rows, or from decoded planes, which are either turned for an orientation or shared
 * by reference. Each frame sits in a shared Held. VideoEncoder opens a codec context from a
 * VideoEncoding. It is then called in order: encode for each picture, with the frame index as pts,
 * and finish once. Both hand every packet that is ready to the sink.
 */
#include "Adapters/Render/Outputs/VideoEncoder.hpp"

#include "Adapters/Concurrency/RenderGates.hpp"
#include "Adapters/Concurrency/ShortageProbe.hpp"
#include "Adapters/Concurrency/Tiles.hpp"
#include "Adapters/Media/FFmpeg.hpp"
#include "Adapters/Files/SystemError.hpp"
#include "Adapters/Render/Outputs/X265Settings.hpp"
#include "Core/CodecThreads.hpp"
#include "Core/Shortage.hpp"
#include "korvel-engine/Jobs.hpp"
#include "Core/Picture/FrameBuffers.hpp"
#include "Core/Picture/Kernels/PlaneKernels.hpp"
#include "Core/Picture/Orientation.hpp"

extern "C" {
#include <libavutil/opt.h>
}
#include <zimg.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace korvel {

// Takes seconds per frame from the grid and rounds its inverse. A grid of 1001 ticks on a 30000
// timescale gives 29.97, which rounds to 30. A frame lasting 3 s gives 0.33, which rounds to 0 and
// is raised to 1.
int64_t VideoEncoding::expectedFrameRate() const {
    double seconds = static_cast<double>(grid.ticksPerFrame) / grid.timescale;
    return std::max<int64_t>(1, std::llround(1.0 / seconds));
}

// Copies of an EncoderPicture share this, so the frame lives as long as any copy does. `decoded`
// is set only by fromPlanes.
struct EncoderPicture::Held {
    FFmpeg::Frame frame;
    bool decoded = false;
};

const AVFrame& EncoderPicture::frame() const { return *held_->frame; }

bool EncoderPicture::decodedAsIs() const { return held_->decoded; }

namespace {
// Rounds up to a multiple of 64, so 1620 becomes 1664 and 810 becomes 832.
size_t alignedUp(size_t bytes) { return (bytes + 63) / 64 * 64; }

// The three planes one after another in one buffer, rows 64-byte aligned,
// taken from the frame buffers: a picture freshly allocated for each frame
// is faulted in anew each time.
void planesFromFrameBuffers(AVFrame* f, size_t sample) {
    const auto width = static_cast<size_t>(f->width), height = static_cast<size_t>(f->height);
    // At 1620×912 and 8 bits, a luma row takes 1664 bytes and a chroma row 832. The buffer is then
    // 1664·912 + 2·832·456 + 64 bytes.
    const size_t luma = alignedUp(width * sample), chroma = alignedUp(width / 2 * sample);
    // Encoders may read a vector's width past a plane's last pixel.
    const size_t bytes = luma * height + 2 * chroma * (height / 2) + 64;
    // The 64 extra bytes let the base move forward up to 63 bytes to a 64-byte boundary. The count
    // is rounded up to whole floats.
    auto held = std::make_unique<FrameBuffers::Floats>(FrameBuffers::take((bytes + 64 + sizeof(float) - 1) / sizeof(float)));
    auto* start = reinterpret_cast<uint8_t*>(held->data());
    // The trailing % 64 gives an offset of 0, not 64, when the start is already aligned.
    uint8_t* base = start + (64 - reinterpret_cast<uintptr_t>(start) % 64) % 64;
    // When FFmpeg releases the last reference, this returns the float vector to the FrameBuffers
    // pool instead of freeing it.
    auto back = [](void* opaque, uint8_t*) {
        std::unique_ptr<FrameBuffers::Floats> buffer(static_cast<FrameBuffers::Floats*>(opaque));
        FrameBuffers::keep(std::move(*buffer));
    };
    // If creation fails, `held` still owns the vector and frees it on the throw. It is released
    // only after the AVBuffer has taken it over.
    f->buf[0] = av_buffer_create(base, bytes, back, held.get(), 0);
    if (!f->buf[0]) throw std::bad_alloc();
    held.release();
    f->data[0] = base;
    // Cb follows the luma rows and Cr follows height/2 rows of Cb.
    f->data[1] = base + luma * height;
    f->data[2] = f->data[1] + chroma * (height / 2);
    f->linesize[0] = static_cast<int>(luma);
    f->linesize[1] = f->linesize[2] = static_cast<int>(chroma);
    f->extended_data = f->data;
}

// The stream's tags: BT.709, or BT.2020 with HLG, video range.
void tagged(AVFrame* f, bool hdr) {
    f->color_primaries = hdr ? AVCOL_PRI_BT2020 : AVCOL_PRI_BT709;
    f->color_trc = hdr ? AVCOL_TRC_ARIB_STD_B67 : AVCOL_TRC_BT709;
    f->colorspace = hdr ? AVCOL_SPC_BT2020_NCL : AVCOL_SPC_BT709;
    f->color_range = AVCOL_RANGE_MPEG;
}
} // namespace

namespace {
// Odd or too small sides are reported with zimg's not-divisible error code and wording.
[[noreturn]] void notDivisible() {
    SystemError e("zimg", ZIMG_ERROR_IMAGE_NOT_DIVISIBLE,
                  "convert a picture for the encoder: image dimensions must be divisible by subsampling factor");
    e.doing = "convert a picture for the encoder";
    throw e;
}

// The stream's planes from rows of luma codes and full-resolution colour
// differences, each row made while it is in cache: `lumaRow(y, luma, cb,
// cr)`. Chroma comes from the last four rows' colour differences.
template <class LumaRow>
EncoderPicture planes(const VideoEncoding& encoding, LumaRow&& lumaRow) {
    const auto width = static_cast<size_t>(encoding.size.width);
    const auto height = static_cast<size_t>(encoding.size.height);
    const bool hdr = encoding.dynamicRange == DynamicRange::keepHdr;
    // 4:2:0 halves both sides, so each must be even and at least 2.
    if (width < 2 || height < 2 || width % 2 || height % 2) notDivisible();
    auto held = std::make_shared<EncoderPicture::Held>();
    held->frame = FFmpeg::frame();
    AVFrame* f = held->frame.get();
    f->format = hdr ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
    f->width = static_cast<int>(width);
    f->height = static_cast<int>(height);
    planesFromFrameBuffers(f, hdr ? 2 : 1);
    tagged(f, hdr);

    const PlaneKernels::Codes codes{hdr ? 10 : 8};
    // Each thread reuses one buffer across pictures. It holds a ring of four Cb rows, four Cr rows
    // and one filter row, each row padded by 16 floats. Row y lives in slot y % 4.
    thread_local std::vector<float> scratch;
    const size_t line = width + 16;
    scratch.resize(line * 9);
    float* cb[4];
    float* cr[4];
    for (size_t k = 0; k < 4; ++k) cb[k] = scratch.data() + line * k, cr[k] = scratch.data() + line * (4 + k);
    float* filter = scratch.data() + line * 8;
    auto chromaRow = [&](size_t i) {
        // Chroma row i filters rows 2i−1 to 2i+2, clamped at the edges. For i = 0 the top is row 0
        // again. At height 912 the last row, i = 455, reads 909, 910, 911 and 911. Four
        // consecutive rows fall in four different ring slots.
        size_t top = i == 0 ? 0 : 2 * i - 1, bottom = std::min(2 * i + 2, height - 1);
        size_t rows[4] = {top, 2 * i, 2 * i + 1, bottom};
        for (int p = 1; p <= 2; ++p) {
            float* const* ring = p == 1 ? cb : cr;
            const float* picked[4] = {ring[rows[0] % 4], ring[rows[1] % 4], ring[rows[2] % 4], ring[rows[3] % 4]};
            PlaneKernels::chromaRow(picked, static_cast<int>(width), codes,
                                    f->data[p] + static_cast<ptrdiff_t>(i) * f->linesize[p], filter);
        }
    };
    // After luma row y, every chroma row whose bottom row has arrived is made. Row 0 is made at y
    // = 2 and row 1 at y = 4, while row 1 of the ring, which row 1 also needs, is still held.
    size_t next = 0;
    for (size_t y = 0; y < height; ++y) {
        lumaRow(y, f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0], cb[y % 4], cr[y % 4]);
        // Chroma row i needs rows up to 2i + 2 (the last row, at the bottom).
        while (next < height / 2 && std::min(2 * next + 2, height - 1) <= y) chromaRow(next++);
    }
    return EncoderPicture(std::move(held));
}
} // namespace

// HLG when HDR is kept, BT.709 otherwise.
PlaneKernels::TargetCurve EncoderPicture::curve(const VideoEncoding& encoding) {
    return encoding.dynamicRange == DynamicRange::keepHdr ? PlaneKernels::TargetCurve::hlg : PlaneKernels::TargetCurve::bt709;
}

// Returns none for kept HDR. `from` then refuses gamma-encoded input and takes only linear light.
std::optional<ColorSpace> EncoderPicture::encodedSpace(const VideoEncoding& encoding) {
    if (encoding.dynamicRange == DynamicRange::keepHdr) return std::nullopt;
    return ColorSpace::itur709;
}

EncoderPicture EncoderPicture::from(const RGBAImage& image, const VideoEncoding& encoding, PixelDomain values) {
    const auto width = static_cast<size_t>(encoding.size.width);
    const bool hdr = encoding.dynamicRange == DynamicRange::keepHdr;
    const bool encoded = values == PixelDomain::gammaStraight;
    if (encoded && !encodedSpace(encoding)) throw std::logic_error("an HDR picture must come in light");
    // Standard range leaves the working space by the same camera curve the
    // decoder took it in with; HLG by the display-referred curve it was read
    // with. Straight to video-range codes.
    const PlaneKernels::TargetCurve target = encoded ? PlaneKernels::TargetCurve::bt709Encoded : curve(encoding);
    const PlaneKernels::Codes codes{hdr ? 10 : 8};
    const size_t sample = hdr ? 2 : 1;
    // Video-range black is code 16 at 8 bits and 64 at 10 bits. Colour differences of 0 are
    // neutral.
    const int blackLuma = 16 << (codes.bits - 8);
    // The image may cover only part of the canvas; the rest is black.
    const auto left = static_cast<size_t>(std::clamp<int64_t>(image.x, 0, static_cast<int64_t>(width)));
    const auto right = static_cast<size_t>(std::clamp<int64_t>(int64_t{image.x} + image.width, static_cast<int64_t>(left),
                                                               static_cast<int64_t>(width)));
    return planes(encoding, [&](size_t y, uint8_t* luma, float* b, float* r) {
        auto black = [&](size_t from, size_t to) {
            for (size_t x = from; x < to; ++x) {
                if (hdr) reinterpret_cast<uint16_t*>(luma)[x] = static_cast<uint16_t>(blackLuma);
                else luma[x] = static_cast<uint8_t>(blackLuma);
            }
            std::fill(b + from, b + to, 0.0f);
            std::fill(r + from, r + to, 0.0f);
        };
        auto iy = static_cast<int64_t>(y) - image.y;
        if (iy < 0 || iy >= image.height || left == right) return black(0, width);
        black(0, left);
        black(right, width);
        const float* src = image.row(static_cast<int>(iy)) + (static_cast<int64_t>(left) - image.x) * 4;
        PlaneKernels::lumaRow(src, static_cast<int>(right - left), target, codes, luma + left * sample, b + left, r + left);
    });
}

// For each row the callback fills r, g and b for that row into a per-thread buffer of 3·width
// floats. signalRow then makes the luma codes and the full-resolution colour differences from
// them.
EncoderPicture EncoderPicture::fromSignal(const SignalRow& row, const VideoEncoding& encoding) {
    const auto width = static_cast<size_t>(encoding.size.width);
    const PlaneKernels::TargetCurve target = curve(encoding);
    const PlaneKernels::Codes codes{encoding.dynamicRange == DynamicRange::keepHdr ? 10 : 8};
    thread_local std::vector<float> signal;
    signal.resize(width * 3);
    float* r = signal.data();
    float* g = r + width;
    float* b = g + width;
    return planes(encoding, [&](size_t y, uint8_t* luma, float* cb, float* cr) {
        row(static_cast<int>(y), r, g, b);
        PlaneKernels::signalRow(r, g, b, static_cast<int>(width), target, codes, luma, cb, cr);
    });
}

// Returns none unless the planes have the encoder's pixel format and their displayed size matches.
// The sides are swapped for orientations that swap them. Orientations 2 to 8 copy the planes
// turned into new buffers. Any other orientation shares the decoder's buffers.
std::optional<EncoderPicture> EncoderPicture::fromPlanes(const AVFrame& planes, int orientation, const VideoEncoding& encoding) {
    const bool hdr = encoding.dynamicRange == DynamicRange::keepHdr;
    const AVPixelFormat format = hdr ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
    const bool swaps = Orientation::swapsSides(orientation);
    const int width = swaps ? planes.height : planes.width, height = swaps ? planes.width : planes.height;
    if (planes.format != format || width != encoding.size.width || height != encoding.size.height) {
        return std::nullopt;
    }
    // Codes other than 2 to 8 show the planes as stored.
    if (orientation >= 2 && orientation <= 8) {
        // Turned 4:2:0 planes stay 4:2:0 only with both sides even.
        if (planes.width % 2 || planes.height % 2) return std::nullopt;
        auto held = std::make_shared<EncoderPicture::Held>();
        held->frame = FFmpeg::frame();
        AVFrame* f = held->frame.get();
        if (!f) throw std::bad_alloc();
        f->format = format;
        f->width = width;
        f->height = height;
        planesFromFrameBuffers(f, hdr ? 2 : 1);
        tagged(f, hdr);
        // Output luma rows are split into bands of 64. Each band turns the matching rows of all
        // three planes, and chroma uses half the rows: the band from 64 to 128 maps to chroma rows
        // 32 to 64.
        Tiles::bands(0, height, 64, [&](int from, int to) {
            const ptrdiff_t sample = hdr ? 2 : 1;
            for (int p = 0; p < 3; ++p) {
                const int shift = p == 0 ? 0 : 1;
                const int64_t w = planes.width >> shift, h = planes.height >> shift;
                const int64_t uw = swaps ? h : w, uh = swaps ? w : h;
                Orientation::turn(orientation, w, h, {planes.data[p], planes.linesize[p], sample, 0, 0, w, h},
                                  {f->data[p], f->linesize[p], sample, 0, 0, uw, uh},
                                  {0, from >> shift, uw, (to + shift) >> shift});
            }
        });
        // `decoded` marks both the turned copy and the shared buffers.
        held->decoded = true;
        return EncoderPicture(std::move(held));
    }
    auto held = std::make_shared<EncoderPicture::Held>();
    held->frame = FFmpeg::frame();
    AVFrame* f = held->frame.get();
    if (!f) throw std::bad_alloc();
    // The buffers and planes only: a decoded picture's type, flags and side
    // data would tell the encoder how to code it.
    for (size_t i = 0; i < std::size(planes.buf) && planes.buf[i]; ++i) {
        f->buf[i] = av_buffer_ref(planes.buf[i]);
        if (!f->buf[i]) throw std::bad_alloc();
    }
    for (int p = 0; p < 3; ++p) {
        f->data[p] = planes.data[p];
        f->linesize[p] = planes.linesize[p];
    }
    f->extended_data = f->data;
    f->format = format;
    f->width = planes.width;
    f->height = planes.height;
    tagged(f, hdr);
    held->decoded = true;
    return EncoderPicture(std::move(held));
}

struct VideoEncoder::State {
    FFmpeg::Codec context;
    FFmpeg::Packet packet;
};

VideoEncoder::VideoEncoder(const VideoEncoding& encoding, bool globalHeader)
    : encoding_(encoding), state_(std::make_unique<State>()) {
    FFmpeg::prepare();
    auto refused = [] { return EngineFailure::writeFailed("The encoder refused its settings."); };
    bool hevc = encoding.codec == VideoEncoding::Codec::hevc;
    const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
    if (!codec) throw refused();
    const auto& fps = encoding.grid.fps;
    // Bad settings are refused before any context exists: odd or tiny sides, no bit rate, or a
    // rate that does not fit the int fields.
    if (encoding.size.width < 2 || encoding.size.height < 2 || encoding.size.width % 2 || encoding.size.height % 2 ||
        encoding.bitrate <= 0 || fps.num <= 0 || fps.den <= 0 || fps.num > INT32_MAX || fps.den > INT32_MAX) {
        throw refused();
    }
    FFmpeg::Codec c = FFmpeg::codec(codec);
    if (!c) throw std::bad_alloc();
    bool hdr = encoding.dynamicRange == DynamicRange::keepHdr;
    c->width = static_cast<int>(encoding.size.width);
    c->height = static_cast<int>(encoding.size.height);
    // The time base is one frame, so the index that encode sets as pts counts frames directly.
    c->time_base = AVRational{static_cast<int>(fps.den), static_cast<int>(fps.num)};
    c->framerate = AVRational{static_cast<int>(fps.num), static_cast<int>(fps.den)};
    c->pix_fmt = encoding.tenBit() ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
    c->bit_rate = encoding.bitrate;
    // A rate buffer caps the peak at the average bit rate. The buffer size is clamped to what an
    // int holds.
    if (encoding.rateBufferBits) {
        c->rc_max_rate = encoding.bitrate;
        c->rc_buffer_size = static_cast<int>(std::min<int64_t>(INT32_MAX, *encoding.rateBufferBits));
    }
    if (encoding.keyframeIntervalSeconds) {
        // The keyframe interval in frames is floored, and the 1e-9 keeps a product that lands a
        // hair under a whole number from dropping a frame. Two seconds at 30/1 gives 60, and two
        // seconds at 30000/1001 gives 59. The interval is never below 1.
        c->gop_size = static_cast<int>(std::max<int64_t>(
            1, static_cast<int64_t>(std::floor(*encoding.keyframeIntervalSeconds * fps.num / fps.den + 1e-9))));
    }
    c->max_b_frames = encoding.allowsReordering ? 3 : 0;
    c->color_primaries = hdr ? AVCOL_PRI_BT2020 : AVCOL_PRI_BT709;
    c->color_trc = hdr ? AVCOL_TRC_ARIB_STD_B67 : AVCOL_TRC_BT709;
    c->colorspace = hdr ? AVCOL_SPC_BT2020_NCL : AVCOL_SPC_BT709;
    c->color_range = AVCOL_RANGE_MPEG;
    // A render alone lets the encoder take every core; renders running
    // together share them, as each encoder thread holds frames of its own.
    const int threads = encoding.threads ? std::max(1, *encoding.threads) : RenderGates::codecThreads(2);
    // x265 reads the count as frame threads, which it sizes from its pool.
    c->thread_count = hevc ? CodecThreads::libraryChoice : threads;
    if (globalHeader) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", encoding.preset.c_str(), 0);
    av_dict_set(&options, "profile", encoding.profile.c_str(), 0);
    if (hevc) {
        std::string params = X265Settings::params(encoding.size.width);
        if (!encoding.allowsReordering) params += ":bframes=0";
        // Pools are set only when a count was chosen. Frame threads are set only when the settings
        // fix the count, and are capped at 16.
        if (threads != CodecThreads::libraryChoice) params += ":pools=" + std::to_string(threads);
        if (encoding.threads) params += ":frame-threads=" + std::to_string(std::min(threads, 16));
        av_dict_set(&options, "x265-params", params.c_str(), 0);
    } else if (encoding.keyframeIntervalSeconds) {
        // Keyframes exactly on the interval: preview windows start on one.
        av_dict_set(&options, "x264-params", "scenecut=0", 0);
    }
    // x265 is opened only when the probe finds room for its estimated address space. Otherwise the
    // options are freed and a memory shortage is thrown.
    if (hevc && !ShortageProbe::room(static_cast<size_t>(X265Settings::addressSpace(c->width, c->height, encoding.tenBit())))) {
        av_dict_free(&options);
        throw Shortage::failure(Shortage::Kind::memory);
    }
    int status = avcodec_open2(c.get(), codec, &options);
    av_dict_free(&options);
    // The shortage that the error code shows is tried first, then what the probe sees now. Only
    // then is the failure reported as refused settings.
    if (status < 0) {
        // The settings were checked above; an encoder that still can't open
        // was most likely refused memory or its threads.
        if (auto shortage = Shortage::ofErrno(AVUNERROR(status))) throw Shortage::failure(*shortage);
        if (auto shortage = ShortageProbe::now()) throw Shortage::failure(*shortage);
        throw refused();
    }
    // The context and packet are stored only after a successful open, so a constructor that throws
    // leaves no half-open encoder.
    state_->context = std::move(c);
    state_->packet = FFmpeg::packet();
}

VideoEncoder::~VideoEncoder() = default;

// Copies the headers the encoder produced. Returns an empty vector when there are none.
std::vector<uint8_t> VideoEncoder::extradata() const {
    const AVCodecContext* c = state_->context.get();
    if (!c->extradata || c->extradata_size <= 0) return {};
    return {c->extradata, c->extradata + c->extradata_size};
}

void VideoEncoder::describe(AVCodecParameters* into) const { avcodec_parameters_from_context(into, state_->context.get()); }

// Receives packets until the encoder needs more input (EAGAIN) or has flushed (EOF). Each packet's
// bytes are copied and the packet unreferenced before the sink runs, so the one packet is reused.
void VideoEncoder::drain(const Sink& sink) {
    for (;;) {
        int status = avcodec_receive_packet(state_->context.get(), state_->packet.get());
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
        if (status < 0) throw SystemError::ffmpeg(status, "encode a frame");
        AVPacket* p = state_->packet.get();
        Packet out;
        out.bytes.assign(p->data, p->data + p->size);
        out.pts = p->pts;
        out.dts = p->dts;
        out.isSync = p->flags & AV_PKT_FLAG_KEY;
        av_packet_unref(p);
        sink(std::move(out));
    }
}

// Sets the pts on the shared frame itself, so each copy of the picture sees the latest index.
// Packets can come out later than their frames when reordering is allowed.
void VideoEncoder::encode(const EncoderPicture& picture, int64_t index, const Sink& sink) {
    AVFrame* f = picture.held()->frame.get();
    f->pts = index;
    int status = avcodec_send_frame(state_->context.get(), f);
    if (status < 0) throw SystemError::ffmpeg(status, "encode a frame");
    drain(sink);
}

// A null frame starts the flush, and EOF from a second flush is not an error. The drain then
// returns every packet still held, stopping at EOF.
void VideoEncoder::finish(const Sink& sink) {
    int status = avcodec_send_frame(state_->context.get(), nullptr);
    if (status < 0 && status != AVERROR_EOF) throw SystemError::ffmpeg(status, "finish encoding");
    drain(sink);
}

} // namespace korvel
