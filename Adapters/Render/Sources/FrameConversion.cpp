/*
 * Converts decoded frames either into 8-bit Pictures or into float RGBAImages in the working
 * space. Frames whose planes zimg can't read are first copied by libswscale into 16-bit 4:4:4
 * planes, either R'G'B' or YCbCr, with any alpha in a plane of its own. picture() then resizes
 * through zimg, or sends formats with no planar layout and no alpha through libswscale straight to
 * RGB24. converted() goes through convertFloat, which takes the direct row path when the intake
 * allows it and zimg otherwise. At another size the frame is first resized in its own coding, so
 * its colour is read as it would be at full size.
 */
#include "Adapters/Render/Sources/FrameConversion.hpp"

#include "Adapters/Media/ColorTags.hpp"
#include "Adapters/Media/FFmpeg.hpp"
#include "Adapters/Files/SystemError.hpp"
#include "Adapters/Concurrency/Tiles.hpp"
#include "Adapters/Render/Sources/DirectRows.hpp"
#include "Adapters/Render/Sources/Intake.hpp"
#include "Adapters/Render/Sources/PlanarFormat.hpp"
#include "Adapters/Render/Sources/PlaneConversion.hpp"
#include "Core/Picture/Kernels/ConvertKernels.hpp"
#include "Core/Picture/Kernels/PlaneKernels.hpp"

#include <zimg.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace korvel::FrameConversion {

namespace {

bool hasAlpha(const AVFrame& frame) {
    // An unknown format has no descriptor and counts as having no alpha.
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
    return d && (d->flags & AV_PIX_FMT_FLAG_ALPHA);
}

// YUV or grey to RGB at the wanted size, through zimg.
Picture convertPlanar(const AVFrame& frame, const PlanarFormat& in, RenderSize size) {
    zimg_image_format src = sourceFormat(frame, in), dst;
    zimg_image_format_default(&dst, ZIMG_API_VERSION);
    // The source side is filled in from the frame: its coding and whether its range is full.
    codingOf(src, frame, in, isFullRange(frame));
    dst.width = static_cast<unsigned>(size.width);
    dst.height = static_cast<unsigned>(size.height);
    dst.pixel_type = ZIMG_PIXEL_BYTE;
    dst.depth = 8;
    dst.color_family = in.grey ? ZIMG_COLOR_GREY : ZIMG_COLOR_RGB;
    // Grey output carries no matrix, and colour output is plain RGB, so zimg converts YCbCr to RGB
    // here.
    dst.matrix_coefficients = in.grey ? ZIMG_MATRIX_UNSPECIFIED : ZIMG_MATRIX_RGB;
    dst.pixel_range = ZIMG_RANGE_FULL;
    // A picture with alpha keeps it beside its colour, as a still's does.
    dst.alpha = src.alpha;
    zimg_graph_builder_params params;
    zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
    params.resample_filter = ZIMG_RESIZE_LANCZOS;
    params.dither_type = ZIMG_DITHER_ORDERED;
    auto outputs = convertPlanes(frame, in, src, dst, params, 1);
    // Grey output has one plane, which is read for all three colour bands; alpha, when present, is
    // read from outputs[3].
    const int planes = in.grey ? 1 : 3;
    const int bands = in.alpha ? 4 : 3;
    Picture out;
    out.width = size.width;
    out.height = size.height;
    out.bands = bands;
    out.pixels.resize(static_cast<size_t>(size.width * size.height * bands));
    for (int64_t y = 0; y < size.height; ++y) {
        uint8_t* row = &out.pixels[static_cast<size_t>(y * size.width * bands)];
        for (int64_t x = 0; x < size.width; ++x) {
            for (int c = 0; c < bands; ++c) {
                // With grey and alpha, bands 0 to 2 each read plane 0 and band 3 reads plane 3;
                // with colour, band c reads plane c.
                const auto& plane = *outputs[static_cast<size_t>(planes == 1 && c < 3 ? 0 : c)];
                row[x * bands + c] = plane.row<uint8_t>(static_cast<size_t>(y))[x];
            }
        }
    }
    return out;
}

// Any other pixel format: libswscale straight to RGB.
Picture convertOther(const AVFrame& frame, RenderSize size) {
    // The frame is resized with Lanczos straight to packed RGB24, which keeps no alpha; picture()
    // comes here only for frames without it.
    FFmpeg::Scale scale(sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format),
                                       static_cast<int>(size.width), static_cast<int>(size.height), AV_PIX_FMT_RGB24,
                                       SWS_LANCZOS, nullptr, nullptr, nullptr));
    if (!scale) throw SystemError(std::string(SystemError::ffmpegDomain), 0, "convert a picture: unsupported pixel format");
    Picture out;
    out.width = size.width;
    out.height = size.height;
    out.bands = 3;
    out.pixels.resize(static_cast<size_t>(size.width * size.height * 3));
    uint8_t* dst[4] = {out.pixels.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {static_cast<int>(size.width * 3), 0, 0, 0};
    FFmpeg::unlessShort(sws_scale(scale.get(), frame.data, frame.linesize, 0, frame.height, dst, dstStride));
    return out;
}

// Brings the frame to planes zimg reads, when its own layout is not one:
// R'G'B' (and grey with alpha) to R'G'B' planes, so that no matrix comes
// between; alpha to a plane of its own.
FFmpeg::Frame planarCopy(const AVFrame& frame) {
    FFmpeg::Frame out = FFmpeg::frame();
    if (!out) throw std::bad_alloc();
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
    const bool alpha = hasAlpha(frame);
    // Grey with alpha, which has at most two components, counts as R'G'B' here, so it is widened
    // to GBRAP with no matrix applied.
    const bool rgb = d && ((d->flags & AV_PIX_FMT_FLAG_RGB) || (alpha && d->nb_components <= 2));
    // Sixteen-bit little-endian planes, so sources of any depth up to 16 bits lose no precision in
    // the copy.
    const AVPixelFormat to = rgb ? (alpha ? AV_PIX_FMT_GBRAP16LE : AV_PIX_FMT_GBRP16LE)
                                 : (alpha ? AV_PIX_FMT_YUVA444P16LE : AV_PIX_FMT_YUV444P16LE);
    out->format = to;
    out->width = frame.width;
    out->height = frame.height;
    if (av_frame_get_buffer(out.get(), 64) < 0) throw std::bad_alloc();
    // The properties, its colour tags among them, are copied, so the copy is read with the
    // original's coding.
    av_frame_copy_props(out.get(), &frame);
    FFmpeg::Scale scale(sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), frame.width,
                                       frame.height, to, SWS_POINT, nullptr, nullptr, nullptr));
    if (!scale) throw SystemError(std::string(SystemError::ffmpegDomain), 0, "convert a picture: unsupported pixel format");
    FFmpeg::unlessShort(sws_scale(scale.get(), frame.data, frame.linesize, 0, frame.height, out->data, out->linesize));
    return out;
}

// The frame itself when zimg reads its planes, else a copy that it reads.
PlanarFormat readable(const AVFrame*& frame, FFmpeg::Frame& copy) {
    // When a copy is made, `frame` is pointed at it, so `copy` must outlive every use of `frame`.
    if (auto in = planarFormat(*frame)) return *in;
    copy = planarCopy(*frame);
    frame = copy.get();
    auto in = planarFormat(*frame);
    if (!in) throw SystemError(std::string(SystemError::ffmpegDomain), 0, "convert a picture: unsupported pixel format");
    return *in;
}

// The frame in the working space (or as mask values), through zimg.
RGBAImage convertFloat(const AVFrame& original, const std::optional<AssetColor>& tags, DynamicRange output,
                       FrameValues values) {
    FFmpeg::Frame copy;
    const AVFrame* frame = &original;
    // `copy` holds the planes `frame` may point to and lives until the function returns.
    const PlanarFormat in = readable(frame, copy);
    const Intake intake = intakeOf(*frame, in, tags, output, values);
    RGBAImage out = RGBAImage::blank(0, 0, frame->width, frame->height);
    // The direct path reads the planes row by row and skips zimg's graph entirely.
    if (intake.direct) {
        readDirectly(*frame, in, intake, out);
        return out;
    }
    zimg_graph_builder_params params;
    zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
    params.resample_filter = ZIMG_RESIZE_BICUBIC;
    params.nominal_peak_luminance = 203; // the working space's 1.0
    auto outputs = convertPlanes(*frame, in, intake.src, intake.dst, params, 4);
    const size_t planes = in.grey ? 1 : 3;
    const bool alpha = intake.dst.alpha != ZIMG_ALPHA_NONE;
    Tiles::rows(0, frame->height, [&](int from, int to) {
        for (int y = from; y < to; ++y) {
            auto line = static_cast<size_t>(y);
            // Grey input passes its single plane as all three channels, and the reading curve is
            // applied as the rows are interleaved.
            PlaneKernels::interleave(outputs[0]->row<float>(line), outputs[planes == 1 ? 0 : 1]->row<float>(line),
                                     outputs[planes == 1 ? 0 : 2]->row<float>(line), out.row(y), frame->width,
                                     intake.curve);
            // The light is premultiplied once it is linear, as the
            // compositor takes every picture.
            if (alpha) ConvertKernels::premultiply(outputs[3]->row<float>(line), out.row(y), frame->width);
        }
    });
    return out;
}

// The frame at another size in its own coding, 4:4:4 in 16 bits, its tags
// kept: only the size changes, so the colour is then read as it would be
// at full size.
FFmpeg::Frame resizedCopy(const AVFrame& original, RenderSize size) {
    FFmpeg::Frame copy;
    const AVFrame* frame = &original;
    // As in convertFloat, `copy` may own the planes that `frame` points to while they are resized.
    const PlanarFormat in = readable(frame, copy);
    zimg_image_format src = sourceFormat(*frame, in), dst;
    zimg_image_format_default(&dst, ZIMG_API_VERSION);
    codingOf(src, *frame, in, isFullRange(*frame));
    dst.alpha = src.alpha;
    dst.width = static_cast<unsigned>(size.width);
    dst.height = static_cast<unsigned>(size.height);
    dst.pixel_type = ZIMG_PIXEL_WORD;
    dst.depth = 16;
    dst.color_family = src.color_family;
    dst.matrix_coefficients = src.matrix_coefficients;
    // Family, matrix and range are kept as they are, so only the size and the sample width change.
    dst.pixel_range = src.pixel_range;
    zimg_graph_builder_params params;
    zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
    params.resample_filter = ZIMG_RESIZE_LANCZOS;
    auto planes = convertPlanes(*frame, in, src, dst, params, 2);

    FFmpeg::Frame out = FFmpeg::frame();
    if (!out) throw std::bad_alloc();
    // The output layout follows the input's family: GRAY16, GBRP16 or GBRAP16 for R'G'B', and
    // YUV(A)444P16 otherwise.
    out->format = in.grey  ? AV_PIX_FMT_GRAY16LE
                  : in.rgb ? (in.alpha ? AV_PIX_FMT_GBRAP16LE : AV_PIX_FMT_GBRP16LE)
                           : (in.alpha ? AV_PIX_FMT_YUVA444P16LE : AV_PIX_FMT_YUV444P16LE);
    out->width = static_cast<int>(size.width);
    out->height = static_cast<int>(size.height);
    if (av_frame_get_buffer(out.get(), 64) < 0) throw std::bad_alloc();
    av_frame_copy_props(out.get(), frame);
    // Untagged matrices follow the size of the picture as coded.
    out->colorspace = in.rgb                                     ? AVCOL_SPC_RGB
                      : frame->colorspace != AVCOL_SPC_UNSPECIFIED ? frame->colorspace
                                                                   : static_cast<AVColorSpace>(ColorTags::untaggedMatrix(frame->height));
    // R'G'B' is always tagged full range; YCbCr keeps the source's range.
    out->color_range = in.rgb || isFullRange(*frame) ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    const AVPixFmtDescriptor* laid = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(out->format));
    for (size_t p = 0; p < planes.size(); ++p) {
        const int to = laid->comp[p].plane; // zimg's R, G, B, A to the format's planes
        for (int64_t y = 0; y < size.height; ++y) {
            // Each row copies width × 2 bytes, one 16-bit sample per pixel.
            std::memcpy(out->data[to] + y * out->linesize[to], planes[p]->row<uint8_t>(static_cast<size_t>(y)),
                        static_cast<size_t>(size.width) * 2);
        }
    }
    return out;
}

} // namespace

// There are three cases: a layout zimg reads, a layout zimg can't read but with alpha, which is
// copied to planes so the alpha is kept, and anything else, which goes to libswscale.
Picture picture(const AVFrame& frame, RenderSize size) {
    auto planar = planarFormat(frame);
    if (!planar && hasAlpha(frame)) {
        // Its alpha is kept: read from planes that carry it.
        FFmpeg::Frame copy;
        const AVFrame* read = &frame;
        const PlanarFormat in = readable(read, copy);
        return convertPlanar(*read, in, size);
    }
    return planar ? convertPlanar(frame, *planar, size) : convertOther(frame, size);
}

RGBAImage converted(const AVFrame& frame, const std::optional<AssetColor>& color, DynamicRange output,
                    FrameValues values) {
    return convertFloat(frame, color, output, values);
}

RGBAImage converted(const AVFrame& frame, RenderSize size, const std::optional<AssetColor>& color, DynamicRange output,
                    FrameValues values) {
    // At the frame's own size the resize is skipped and the frame is read directly.
    if (size.width == frame.width && size.height == frame.height) return convertFloat(frame, color, output, values);
    // The resized 16-bit 4:4:4 copy is then read as a frame of its own.
    FFmpeg::Frame resized = resizedCopy(frame, size);
    return convertFloat(*resized, color, output, values);
}

} // namespace korvel::FrameConversion
