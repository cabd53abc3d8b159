// Decoded frames with an alpha plane, in each layout their decoders give
// (Y'CbCr planes with alpha, packed and planar R'G'B' with alpha, grey with
// alpha): read into the working space with their alpha multiplied into
// their light, and never by the roads that read planes straight, which
// would drop it.
#include "Adapters/Media/FFmpeg.hpp"
#include "Adapters/Render/Sources/FrameConversion.hpp"
#include "Adapters/Render/Sources/PictureRows.hpp"
#include "Adapters/Render/Sources/SignalRows.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace korvel;

namespace {

constexpr int side = 16;

double linear(double code) {
    const double v = code / 255;
    return v < 0.081 ? v / 4.5 : std::pow((v + 0.099) / 1.099, 1 / 0.45);
}

// A mid grey (code 128) whose alpha rises along each row, x 17 (0 to 255),
// in `format`.
FFmpeg::Frame greyRamp(AVPixelFormat format) {
    FFmpeg::Frame source = FFmpeg::frame();
    source->format = AV_PIX_FMT_GBRAP;
    source->width = source->height = side;
    if (av_frame_get_buffer(source.get(), 64) < 0) return nullptr;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            for (int p = 0; p < 3; ++p) source->data[p][y * source->linesize[p] + x] = 128;
            source->data[3][y * source->linesize[3] + x] = static_cast<uint8_t>(17 * (x % 16));
        }
    FFmpeg::Frame out = FFmpeg::frame();
    out->format = format;
    out->width = out->height = side;
    if (av_frame_get_buffer(out.get(), 64) < 0) return nullptr;
    // Full range, so that grey 128 stays 128 in Y'CbCr.
    out->color_range = AVCOL_RANGE_JPEG;
    FFmpeg::Scale scale(
        sws_getContext(side, side, AV_PIX_FMT_GBRAP, side, side, format, SWS_POINT, nullptr, nullptr, nullptr));
    if (!scale) return nullptr;
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
    sws_setColorspaceDetails(scale.get(), coefficients, 1, coefficients, 1, 0, 1 << 16, 1 << 16);
    sws_scale(scale.get(), source->data, source->linesize, 0, side, out->data, out->linesize);
    return out;
}

} // namespace

TEST(AlphaFrames, AlphaIsMultipliedIntoTheLightOfEveryLayout) {
    FFmpeg::prepare();
    const AVPixelFormat formats[] = {AV_PIX_FMT_YUVA420P, AV_PIX_FMT_YUVA444P12LE, AV_PIX_FMT_YUVA444P10LE,
                                     AV_PIX_FMT_ARGB,     AV_PIX_FMT_RGBA,         AV_PIX_FMT_RGBA64BE,
                                     AV_PIX_FMT_GBRAP,    AV_PIX_FMT_YA8};
    const double grey = linear(128);
    for (AVPixelFormat format : formats) {
        const char* name = av_get_pix_fmt_name(format);
        FFmpeg::Frame frame = greyRamp(format);
        ASSERT_TRUE(frame) << name;
        EXPECT_FALSE(FrameConversion::pictureRows(*frame, std::nullopt, DynamicRange::sdr)) << name;
        EXPECT_FALSE(FrameConversion::signal(*frame, std::nullopt, DynamicRange::sdr, PlaneKernels::TargetCurve::bt709))
            << name;
        const RGBAImage image =
            FrameConversion::converted(*frame, std::nullopt, DynamicRange::sdr, FrameConversion::FrameValues::picture);
        ASSERT_EQ(image.width, side) << name;
        for (int y = 0; y < side; y += 5)
            for (int x = 0; x < side; ++x) {
                const float* p = image.row(y) + x * 4;
                const double alpha = 17.0 * x / 255;
                // Within a code of the 8-bit alpha: taken to 12 bits by shifting, it falls a little short.
                ASSERT_NEAR(p[3], alpha, 1.0 / 255) << name << " at " << x;
                for (int c = 0; c < 3; ++c) ASSERT_NEAR(p[c], grey * alpha, 0.01) << name << " at " << x;
            }
        // A mask is its coded values: alpha is not read there.
        const RGBAImage mask =
            FrameConversion::converted(*frame, std::nullopt, DynamicRange::sdr, FrameConversion::FrameValues::mask);
        EXPECT_NEAR(mask.row(0)[3], 1.0f, 1e-6) << name;
        EXPECT_NEAR(mask.row(0)[0], 128.0 / 255, 0.01) << name;
    }
}

TEST(AlphaFrames, AThumbnailPictureKeepsItsAlphaBand) {
    FFmpeg::prepare();
    for (AVPixelFormat format : {AV_PIX_FMT_YUVA444P10LE, AV_PIX_FMT_ARGB, AV_PIX_FMT_YUV444P}) {
        FFmpeg::Frame frame = greyRamp(format);
        ASSERT_TRUE(frame);
        const Picture picture = FrameConversion::picture(*frame, {side, side});
        const bool alpha = format != AV_PIX_FMT_YUV444P;
        ASSERT_EQ(picture.bands, alpha ? 4 : 3) << av_get_pix_fmt_name(format);
        if (!alpha) continue;
        for (int x = 0; x < side; ++x) {
            EXPECT_NEAR(picture.pixels[static_cast<size_t>(x) * 4 + 3], 17 * x, 1) << x;
            // Straight colour, as a PNG keeps it; a clear pixel has none.
            if (x > 0) {
                EXPECT_NEAR(picture.pixels[static_cast<size_t>(x) * 4], 128, 1) << x;
            }
        }
    }
}
