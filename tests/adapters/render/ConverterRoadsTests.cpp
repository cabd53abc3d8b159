// The ways into and out of the working space hold to what the picture
// converter alone computes for the same frames, curves and all.
#include "Adapters/Media/FFmpeg.hpp"
#include "Adapters/Render/Sources/FrameConversion.hpp"
#include "Adapters/Render/Sources/SignalRows.hpp"
#include "Adapters/Render/Outputs/VideoEncoder.hpp"
#include "Core/Picture/Color/ColorMath.hpp"
#include "Core/Picture/Orientation.hpp"
#include "MediaFixtures.hpp"

extern "C" {
#include <libavformat/avformat.h>
}
#include <zimg.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace korvel;
namespace fx = korvel::MediaFixtures;
namespace fs = std::filesystem;

namespace {

// Colour bars, a gradient and motion, coded without loss so that both sides
// read the same samples: tagged HLG on BT.2020, or BT.709 in video or full range.
fs::path clip(const std::string& name, const std::string& coding) {
    fs::path out = fs::path(KORVEL_TEST_TMP) / (name + "-" + std::to_string(::getpid()) + ".mp4");
    if (!fs::exists(out)) {
        fx::runCommand(fx::detail::ff + "-f lavfi -i testsrc2=size=320x240:rate=30 -t 0.1 -c:v libx264 -qp 0 " + coding +
                       " -f mp4 '" + out.string() + "'");
    }
    return out;
}

FFmpeg::Frame firstFrame(const fs::path& file) {
    AVFormatContext* opened = nullptr;
    // The format wrapper takes the context only after a successful open, so a failed open leaves
    // nothing to free.
    if (avformat_open_input(&opened, file.c_str(), nullptr, nullptr) < 0) return nullptr;
    FFmpeg::Format format(opened);
    if (avformat_find_stream_info(format.get(), nullptr) < 0) return nullptr;
    int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) return nullptr;
    const AVCodecParameters* parameters = format->streams[index]->codecpar;
    FFmpeg::Codec codec(avcodec_alloc_context3(avcodec_find_decoder(parameters->codec_id)));
    avcodec_parameters_to_context(codec.get(), parameters);
    if (avcodec_open2(codec.get(), nullptr, nullptr) < 0) return nullptr;
    FFmpeg::Packet packet = FFmpeg::packet();
    FFmpeg::Frame frame = FFmpeg::frame();
    // Packets are read in file order and only those of the chosen stream reach the decoder; the
    // first frame the decoder gives back after one of them ends the search.
    while (av_read_frame(format.get(), packet.get()) >= 0) {
        bool ours = packet->stream_index == index;
        if (ours) avcodec_send_packet(codec.get(), packet.get());
        // The one packet is reused for every read, so each read's data is released before the next
        // read fills it.
        av_packet_unref(packet.get());
        if (ours && avcodec_receive_frame(codec.get(), frame.get()) == 0) return frame;
    }
    // If the file runs out before the decoder gives a frame, a null packet drains it and the first
    // frame it was still holding is returned, or null when none comes.
    avcodec_send_packet(codec.get(), nullptr);
    return avcodec_receive_frame(codec.get(), frame.get()) == 0 ? std::move(frame) : nullptr;
}

struct Planes {
    // One vector per plane, each 64 bytes longer than stride × rows, so that `aligned` can move
    // the start to a 64-byte boundary and the rows still fit.
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<ptrdiff_t> strides;
};

// Planes of `rowBytes` a row, 64-byte aligned as the converter wants them.
Planes planes(int count, size_t rowBytes, size_t rows) {
    Planes p;
    for (int i = 0; i < count; ++i) {
        // The stride is rounded up to a multiple of 64: 321 bytes give 384, and 1280 stays 1280.
        size_t stride = (rowBytes + 63) / 64 * 64;
        p.bytes.emplace_back(stride * rows + 64);
        p.strides.push_back(static_cast<ptrdiff_t>(stride));
    }
    return p;
}

uint8_t* aligned(std::vector<uint8_t>& v) {
    auto at = reinterpret_cast<uintptr_t>(v.data());
    // The outer modulo keeps an already aligned start where it is; a start at 40 mod 64 moves
    // forward 24 bytes.
    return v.data() + ((64 - at % 64) % 64);
}

// One whole conversion by the converter alone.
void convert(const zimg_image_format& src, const zimg_image_format& dst, const zimg_graph_builder_params& params,
             const zimg_image_buffer_const& in, const zimg_image_buffer& out) {
    // The unique_ptr frees the graph on every way out, including an ASSERT failure, which returns
    // early from this void function.
    std::unique_ptr<zimg_filter_graph, void (*)(zimg_filter_graph*)> graph(zimg_filter_graph_build(&src, &dst, &params),
                                                                           zimg_filter_graph_free);
    ASSERT_TRUE(graph);
    size_t size = 0;
    ASSERT_EQ(zimg_filter_graph_get_tmp_size(graph.get(), &size), ZIMG_ERROR_SUCCESS);
    // This is the scratch size the graph reports, plus room for the alignment shift.
    std::vector<uint8_t> scratch(size + 64);
    // No row callbacks are passed: whole planes come with ZIMG_BUFFER_MAX masks, so the converter
    // reads and writes every row in place.
    ASSERT_EQ(zimg_filter_graph_process(graph.get(), &in, &out, aligned(scratch), nullptr, nullptr, nullptr, nullptr),
              ZIMG_ERROR_SUCCESS);
}

// The frame as the converter alone reads it, as the decoding side did
// before: in linear BT.709 light with HLG's curve and system gamma applied,
// or standard-range R'G'B'.
std::vector<float> converterLight(const AVFrame& frame, bool hlg) {
    zimg_image_format src, dst;
    zimg_image_format_default(&src, ZIMG_API_VERSION);
    zimg_image_format_default(&dst, ZIMG_API_VERSION);
    src.width = dst.width = static_cast<unsigned>(frame.width);
    src.height = dst.height = static_cast<unsigned>(frame.height);
    // HLG clips are 10-bit samples in 16-bit words, and standard-range clips are 8-bit bytes;
    // subsampling 1 by 1 in log2 steps is 4:2:0.
    src.pixel_type = hlg ? ZIMG_PIXEL_WORD : ZIMG_PIXEL_BYTE;
    src.depth = hlg ? 10 : 8;
    src.subsample_w = src.subsample_h = 1;
    src.color_family = ZIMG_COLOR_YUV;
    src.matrix_coefficients = hlg ? ZIMG_MATRIX_BT2020_NCL : ZIMG_MATRIX_BT709;
    // Only the HLG case converts light, from BT.2020 HLG to linear BT.709. In standard range,
    // transfer and primaries keep their defaults on both sides, so only matrix, range and chroma
    // change and the floats stay R'G'B'.
    if (hlg) {
        src.transfer_characteristics = ZIMG_TRANSFER_ARIB_B67;
        src.color_primaries = ZIMG_PRIMARIES_BT2020;
        dst.transfer_characteristics = ZIMG_TRANSFER_LINEAR;
        dst.color_primaries = ZIMG_PRIMARIES_BT709;
    }
    // Only a frame tagged JPEG (pc) range is read as full range; any other tag, unspecified
    // included, is read as limited.
    src.pixel_range = frame.color_range == AVCOL_RANGE_JPEG ? ZIMG_RANGE_FULL : ZIMG_RANGE_LIMITED;
    src.chroma_location = ZIMG_CHROMA_LEFT;
    dst.pixel_type = ZIMG_PIXEL_FLOAT;
    dst.depth = 32;
    dst.color_family = ZIMG_COLOR_RGB;
    dst.matrix_coefficients = ZIMG_MATRIX_RGB;
    dst.pixel_range = ZIMG_RANGE_FULL;
    zimg_graph_builder_params params;
    zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
    params.resample_filter = ZIMG_RESIZE_BICUBIC;
    // With a 203 cd/m² nominal peak, HLG reference white comes out as linear 1.0, the same scale
    // the comparison below multiplies by 203.
    params.nominal_peak_luminance = 203;
    auto w = static_cast<size_t>(frame.width), h = static_cast<size_t>(frame.height);
    const size_t sample = hlg ? 2 : 1;
    // Source rows hold 2 bytes per sample for HLG and 1 otherwise; target rows hold 4-byte floats
    // at full size in all three planes.
    Planes source = planes(3, w * sample, h), target = planes(3, w * 4, h);
    zimg_image_buffer_const in{};
    in.version = ZIMG_API_VERSION;
    zimg_image_buffer out{};
    out.version = ZIMG_API_VERSION;
    for (int p = 0; p < 3; ++p) {
        // Chroma planes are half the width and height, rounded up: 321×241 luma would give 161×121
        // chroma.
        size_t rows = p == 0 ? h : (h + 1) / 2, rowBytes = (p == 0 ? w : (w + 1) / 2) * sample;
        uint8_t* copy = aligned(source.bytes[static_cast<size_t>(p)]);
        // Rows are copied into the aligned buffers one by one, because FFmpeg's linesize need not
        // equal the stride chosen here.
        for (size_t y = 0; y < rows; ++y)
            std::memcpy(copy + y * static_cast<size_t>(source.strides[static_cast<size_t>(p)]),
                        frame.data[p] + static_cast<ptrdiff_t>(y) * frame.linesize[p], rowBytes);
        in.plane[p] = {copy, source.strides[static_cast<size_t>(p)], ZIMG_BUFFER_MAX};
        out.plane[p] = {aligned(target.bytes[static_cast<size_t>(p)]), target.strides[static_cast<size_t>(p)], ZIMG_BUFFER_MAX};
    }
    convert(src, dst, params, in, out);
    // The three float planes are interleaved into RGB triples at index (y·w + x)·3 + c, the layout
    // the test walks.
    std::vector<float> rgb(w * h * 3);
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x)
            for (size_t c = 0; c < 3; ++c)
                rgb[(y * w + x) * 3 + c] =
                    reinterpret_cast<const float*>(static_cast<uint8_t*>(out.plane[c].data) + static_cast<ptrdiff_t>(y) * out.plane[c].stride)[x];
    return rgb;
}

// HLG signal of linear light, 1.0 at 203 cd/m2, on a 10-bit video range.
double hlgCode(float light) { return ColorMath::encodeHLG(std::max(light, 0.0f)) * 876.0; }

} // namespace

// For each clip and output range, the first decoded frame is read twice: by the converter alone,
// with the steps the tested path adds on top, and by FrameConversion::converted. The two are
// compared in code values of the output curve.
TEST(ConverterRoads, DecodedFramesReadAsTheConverterAloneReadsThem) {
    struct Case {
        const char* name;
        const char* coding;
        bool hlg;
        DynamicRange output;
    };
    const char* hlgCoding = "-pix_fmt yuv420p10le -color_primaries bt2020 -color_trc arib-std-b67 -colorspace bt2020nc";
    const char* sdrCoding = "-pix_fmt yuv420p -color_primaries bt709 -color_trc bt709 -colorspace bt709";
    const char* fullCoding = "-pix_fmt yuv420p -color_range pc -color_primaries bt709 -color_trc bt709 -colorspace bt709";
    // The HLG clip appears twice. Kept as HDR, its linear light should match directly; shown in
    // standard range, the expected light first goes through the tone mapping below.
    const Case cases[] = {
        {"hlg-bars", hlgCoding, true, DynamicRange::keepHdr},
        {"hlg-bars", hlgCoding, true, DynamicRange::sdr},
        {"bt709-bars", sdrCoding, false, DynamicRange::sdr},
        {"bt709-full-bars", fullCoding, false, DynamicRange::sdr},
    };
    FFmpeg::prepare();
    // The BT.709 curve turns the converter's standard-range R'G'B' into the linear light the
    // tested path returns.
    const ColorMath::Curve& curve = ColorMath::curve(ColorSpace::itur709);
    for (const Case& k : cases) {
        std::string what = std::string(k.name) + (k.output == DynamicRange::sdr ? " shown in standard range" : "");
        FFmpeg::Frame frame = firstFrame(clip(k.name, k.coding));
        ASSERT_TRUE(frame) << what;
        // This check catches a clip whose curve tag was lost in coding, which would make the
        // converter's reading use the wrong curve.
        ASSERT_EQ(frame->color_trc, k.hlg ? AVCOL_TRC_ARIB_STD_B67 : AVCOL_TRC_BT709) << what;
        std::vector<float> want = converterLight(*frame, k.hlg);
        const size_t pixels = want.size() / 3;
        // No crop is passed and picture values are requested, so the result covers the whole
        // frame: 4 floats per pixel, RGBA.
        RGBAImage got = FrameConversion::converted(*frame, std::nullopt, k.output, FrameConversion::FrameValues::picture);
        ASSERT_EQ(got.width, frame->width);
        ASSERT_EQ(got.height, frame->height);
        double worst = 0, bright = 0;
        for (size_t i = 0; i < pixels; ++i) {
            float light[3] = {want[i * 3], want[i * 3 + 1], want[i * 3 + 2]};
            if (!k.hlg) {
                for (float& v : light) v = curve.decode(v);
            } else if (k.output == DynamicRange::sdr) {
                float luma = ColorMath::luma(light[0], light[1], light[2]);
                // Zero or negative luma is left unscaled, which avoids dividing by zero nits.
                if (luma > 0) {
                    double nits = luma * 203.0;
                    for (float& v : light) v *= static_cast<float>(ColorMath::eetf(nits, 1000, 203) / nits);
                }
                // Negative channels, which saturated colours can give after the primaries change,
                // are clamped to 0.
                for (float& v : light) v = std::max(v, 0.0f);
            }
            for (size_t c = 0; c < 3; ++c) {
                float v = got.pixels[i * 4 + c];
                // The difference is taken in output code values: HLG on the 876 steps of 10-bit
                // video range, and standard range re-encoded with BT.709 and counted in 8-bit
                // video range's 219 steps.
                double d = k.hlg ? std::fabs(hlgCode(v) - hlgCode(light[c]))
                                 : std::fabs(ColorMath::encode709(v) - ColorMath::encode709(light[c])) * 219;
                worst = std::max(worst, d);
                // `bright` is the largest expected channel of any pixel; the coverage check at the
                // end uses it.
                bright = std::max(bright, static_cast<double>(light[c]));
            }
            // Every pixel must come back fully opaque.
            ASSERT_EQ(got.pixels[i * 4 + 3], 1.0f) << what;
        }
        // Far inside one code value: the same formulas, only their rounding differs.
        EXPECT_LT(worst, 0.05) << what;
        // The bars reach the curves' upper parts, so every branch was compared.
        EXPECT_GT(bright, k.hlg ? 2.0 : 0.9) << what;
    }
}

// Screen and browser recordings come at odd sizes in subsampled layouts,
// which the converter takes only at sizes the subsampling divides. One
// colour throughout: the last column and row hold it as the rest do, and
// it is the colour the same coding gives at an even size.
TEST(ConverterRoads, OddSizedSubsampledFramesReadToTheirLastColumnAndRow) {
    struct Case {
        const char* size;
        const char* format;
    };
    // The cases are odd width and height in 4:2:0, a larger odd 4:2:0 size, odd width only in
    // 4:2:2 (which has no vertical subsampling), and odd 10-bit 4:2:0.
    const Case cases[] = {{"321x241", "yuv420p"}, {"1279x719", "yuv420p"}, {"321x240", "yuv422p"}, {"319x181", "yuv420p10le"}};
    FFmpeg::prepare();
    // Each call codes one frame of a flat colour at the given size and format, decodes it and
    // deletes the file right away.
    auto read = [](const std::string& name, const std::string& size, const std::string& format) {
        const fs::path file = fs::path(KORVEL_TEST_TMP) / (name + "-" + std::to_string(::getpid()) + ".mkv");
        fx::runCommand(fx::detail::ff + "-f lavfi -i color=c=0x3060c0:s=" + size + ":r=25 -frames:v 1 -c:v libx264 -qp 0 -pix_fmt " +
                       format + " -color_primaries bt709 -color_trc bt709 -colorspace bt709 '" + file.string() + "'");
        FFmpeg::Frame frame = firstFrame(file);
        fs::remove(file);
        return frame;
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.size) + " " + c.format;
        // The reference is 320×240, even both ways, so every format's subsampling divides it.
        FFmpeg::Frame odd = read("odd", c.size, c.format), even = read("even", "320x240", c.format);
        ASSERT_TRUE(odd && even) << what;
        const RGBAImage reference = FrameConversion::converted(*even, std::nullopt, DynamicRange::sdr, FrameConversion::FrameValues::picture);
        RGBAImage got;
        ASSERT_NO_THROW(got = FrameConversion::converted(*odd, std::nullopt, DynamicRange::sdr, FrameConversion::FrameValues::picture))
            << what;
        ASSERT_EQ(got.width, odd->width) << what;
        ASSERT_EQ(got.height, odd->height) << what;
        double worst = 0;
        // Every pixel is held to the reference's first pixel. In a flat colour any pixel stands
        // for all, and the last column and row, whose chroma has no full pair, get no extra
        // leeway.
        for (int y = 0; y < got.height; ++y) {
            for (int x = 0; x < got.width; ++x) {
                for (int k = 0; k < 3; ++k) {
                    const double code = ColorMath::encode709(got.row(y)[x * 4 + k]) * 219;
                    worst = std::max(worst, std::fabs(code - ColorMath::encode709(reference.row(0)[k]) * 219));
                }
            }
        }
        // The bound is half of one 8-bit video-range code.
        EXPECT_LT(worst, 0.5) << what;
    }
}

namespace {

// Light across the HLG range and past it, tinted, with negatives and NaN,
// covering part of the canvas only; its lower half is noise, so that every
// chroma tap and edge shows.
RGBAImage testLight(int width, int height) {
    // The origin is at (−3, 2), so on a 64×48 canvas from (0, 0) a 60×40 image fills columns 0–56
    // and rows 2–41, and its own first three columns fall outside.
    RGBAImage image = RGBAImage::blank(-3, 2, width, height);
    // A fixed seed makes the noise the same on every run.
    uint32_t state = 12345;
    auto noise = [&] {
        // This is a 32-bit linear congruential step; unsigned arithmetic wraps it modulo 2^32.
        state = state * 1664525u + 1013904223u;
        // The top 24 bits give [0, 1), scaled to [−0.1, 1.3), so the noise holds slight negatives
        // and values above 1.
        return static_cast<float>(state >> 8) / static_cast<float>(1 << 24) * 1.4f - 0.1f;
    };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            float* p = image.row(y) + x * 4;
            // `level` runs from 0 at the left edge to 6 at the right; the division needs width ≥
            // 2, as does `tint` with height.
            float level = 6.0f * static_cast<float>(x) / static_cast<float>(width - 1);
            // Down the image, green moves from `level` toward 0.3, and blue grows from −0.02 to
            // level − 0.02, so it stays negative near black.
            float tint = static_cast<float>(y) / static_cast<float>(height - 1);
            p[0] = level;
            p[1] = level * (1 - tint) + 0.3f * tint;
            p[2] = level * tint * tint - 0.02f;
            p[3] = 1;
            // Rows from height/2 on are noise, rows 20–39 for height 40, which replaces the
            // gradient there.
            if (y >= height / 2) p[0] = noise(), p[1] = noise(), p[2] = noise();
        }
    }
    // A single NaN in green at (5, 4) sits in the upper half, so the noise never overwrites it.
    image.row(4)[5 * 4 + 1] = std::numeric_limits<float>::quiet_NaN();
    return image;
}

// The encoder's planes as the converter alone made them: linear light
// in, curve, primaries, matrix, range and chroma in one conversion (HLG), or
// the camera curve applied first (standard range).
std::vector<std::vector<int>> converterCodes(const RGBAImage& image, RenderSize size, bool hdr) {
    auto w = static_cast<size_t>(size.width), h = static_cast<size_t>(size.height);
    // Sources hold 4-byte floats; targets are sized for 16-bit words, which also fit the 8-bit
    // case.
    Planes source = planes(3, w * 4, h), target = planes(3, w * 2, h);
    zimg_image_buffer_const in{};
    in.version = ZIMG_API_VERSION;
    zimg_image_buffer out{};
    out.version = ZIMG_API_VERSION;
    for (size_t p = 0; p < 3; ++p) {
        auto* rows = aligned(source.bytes[p]);
        for (size_t y = 0; y < h; ++y) {
            auto* row = reinterpret_cast<float*>(rows + static_cast<ptrdiff_t>(y) * source.strides[p]);
            for (size_t x = 0; x < w; ++x) {
                // Canvas pixel (x, y) reads image pixel (x − image.x, y − image.y), and 0 outside
                // the image; with origin (−3, 2), canvas (0, 2) reads image (3, 0).
                int ix = static_cast<int>(x) - image.x, iy = static_cast<int>(y) - image.y;
                float v = ix >= 0 && iy >= 0 && ix < image.width && iy < image.height ? image.row(iy)[ix * 4 + static_cast<int>(p)] : 0;
                v = std::isnan(v) ? 0.0f : v;
                // For HLG, linear values go in as they are, negatives and values above 1 included.
                // For standard range they are clamped to [0, 1] and BT.709-encoded here, since
                // that conversion leaves transfer and primaries at their defaults.
                row[x] = hdr ? v : ColorMath::encode709(std::clamp(v, 0.0f, 1.0f));
            }
        }
        in.plane[p] = {rows, source.strides[p], ZIMG_BUFFER_MAX};
        out.plane[p] = {aligned(target.bytes[p]), target.strides[p], ZIMG_BUFFER_MAX};
    }
    zimg_image_format src, dst;
    zimg_image_format_default(&src, ZIMG_API_VERSION);
    zimg_image_format_default(&dst, ZIMG_API_VERSION);
    src.width = dst.width = static_cast<unsigned>(w);
    src.height = dst.height = static_cast<unsigned>(h);
    src.pixel_type = ZIMG_PIXEL_FLOAT;
    src.depth = 32;
    src.color_family = ZIMG_COLOR_RGB;
    src.matrix_coefficients = ZIMG_MATRIX_RGB;
    src.pixel_range = ZIMG_RANGE_FULL;
    dst.pixel_type = hdr ? ZIMG_PIXEL_WORD : ZIMG_PIXEL_BYTE;
    dst.depth = hdr ? 10 : 8;
    dst.subsample_w = dst.subsample_h = 1;
    dst.color_family = ZIMG_COLOR_YUV;
    // The matrix, depth and pixel type follow the encoder's profile: 10-bit BT.2020 non-constant
    // luminance for HLG, 8-bit BT.709 otherwise.
    dst.matrix_coefficients = hdr ? ZIMG_MATRIX_BT2020_NCL : ZIMG_MATRIX_BT709;
    if (hdr) {
        src.transfer_characteristics = ZIMG_TRANSFER_LINEAR;
        src.color_primaries = ZIMG_PRIMARIES_BT709;
        dst.transfer_characteristics = ZIMG_TRANSFER_ARIB_B67;
        dst.color_primaries = ZIMG_PRIMARIES_BT2020;
    }
    dst.pixel_range = ZIMG_RANGE_LIMITED;
    dst.chroma_location = ZIMG_CHROMA_LEFT;
    zimg_graph_builder_params params;
    zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
    // A 203 cd/m² peak puts linear 1.0 at HLG reference white, the same scale the first test uses.
    params.nominal_peak_luminance = 203;
    // Without dithering, each code depends only on its own value, so the two sides can be compared
    // code by code.
    params.dither_type = ZIMG_DITHER_NONE;
    convert(src, dst, params, in, out);
    std::vector<std::vector<int>> codes(3);
    for (size_t p = 0; p < 3; ++p) {
        // Chroma planes are exactly half size, because the 64×48 canvas is even both ways.
        size_t pw = p == 0 ? w : w / 2, ph = p == 0 ? h : h / 2;
        for (size_t y = 0; y < ph; ++y) {
            const uint8_t* row = static_cast<uint8_t*>(out.plane[p].data) + static_cast<ptrdiff_t>(y) * out.plane[p].stride;
            // Codes are stored row by row at index y·pw + x, the index the test uses to read them.
            for (size_t x = 0; x < pw; ++x) codes[p].push_back(hdr ? reinterpret_cast<const uint16_t*>(row)[x] : row[x]);
        }
    }
    return codes;
}

} // namespace

// The same light is encoded through EncoderPicture, once as HLG and once in standard range, and
// every code of all three planes is held to the converter's own result.
TEST(ConverterRoads, EncoderPlanesAreTheConvertersWithinACodeValue) {
    // The canvas is larger than the image and offset from it, so empty borders and partly covered
    // chroma pairs are compared too.
    const RenderSize size{64, 48};
    RGBAImage image = testLight(60, 40);
    for (bool hdr : {true, false}) {
        VideoEncoding e;
        e.size = size;
        e.dynamicRange = hdr ? DynamicRange::keepHdr : DynamicRange::sdr;
        // main10 takes the 10-bit HLG planes, and high the 8-bit standard-range ones.
        e.profile = hdr ? "main10" : "high";
        EncoderPicture picture = EncoderPicture::from(image, e);
        const AVFrame& f = picture.frame();
        auto want = converterCodes(image, size, hdr);
        int worst = 0, differing = 0;
        for (int p = 0; p < 3; ++p) {
            // Luma is 64×48 and chroma 32×24, matching converterCodes' halving.
            int pw = p == 0 ? 64 : 32, ph = p == 0 ? 48 : 24;
            for (int y = 0; y < ph; ++y) {
                for (int x = 0; x < pw; ++x) {
                    const uint8_t* row = f.data[p] + static_cast<ptrdiff_t>(y) * f.linesize[p];
                    int got = hdr ? reinterpret_cast<const uint16_t*>(row)[x] : row[x];
                    int d = std::abs(got - want[static_cast<size_t>(p)][static_cast<size_t>(y * pw + x)]);
                    worst = std::max(worst, d);
                    differing += d != 0;
                }
            }
        }
        EXPECT_LE(worst, 1) << (hdr ? "HLG" : "standard range");
        // Rounding may tip a few codes, not a region.
        EXPECT_LT(differing, 64 * 48 / 100) << (hdr ? "HLG" : "standard range");
    }
}

namespace {

// The codes of plane p at (x, y).
int codeAt(const AVFrame& f, int p, int x, int y) {
    const uint8_t* row = f.data[p] + static_cast<ptrdiff_t>(y) * f.linesize[p];
    // YUV420P10LE is read as 16-bit words and any other format as bytes; this covers only the
    // formats these clips use.
    return f.format == AV_PIX_FMT_YUV420P10LE ? reinterpret_cast<const uint16_t*>(row)[x] : row[x];
}

} // namespace

// Each clip's first frame goes two ways into an encoder picture: straight as signal rows through
// fromSignal, or through the working space as a converted image. The two must code within one
// value of each other.
TEST(ConverterRoads, AFrameKeptAsItIsCodesAsItsWayThroughTheWorkingSpace) {
    struct Case {
        const char* name;
        const char* coding;
        DynamicRange output;
    };
    const Case cases[] = {
        {"hlg-bars", "-pix_fmt yuv420p10le -color_primaries bt2020 -color_trc arib-std-b67 -colorspace bt2020nc",
         DynamicRange::keepHdr},
        {"bt709-bars", "-pix_fmt yuv420p -color_primaries bt709 -color_trc bt709 -colorspace bt709", DynamicRange::sdr},
        {"bt709-full-bars", "-pix_fmt yuv420p -color_range pc -color_primaries bt709 -color_trc bt709 -colorspace bt709",
         DynamicRange::sdr},
        // sRGB shares BT.709's primaries and white: its codes are kept.
        {"srgb-bars", "-pix_fmt yuv420p -color_primaries bt709 -color_trc iec61966-2-1 -colorspace bt709", DynamicRange::sdr},
    };
    FFmpeg::prepare();
    for (const Case& k : cases) {
        FFmpeg::Frame frame = firstFrame(clip(k.name, k.coding));
        ASSERT_TRUE(frame) << k.name;
        VideoEncoding e;
        e.size = {frame->width, frame->height};
        e.dynamicRange = k.output;
        // The target curve comes from the encoding, so the rows arrive in the curve the encoder
        // writes.
        auto rows = FrameConversion::signal(*frame, std::nullopt, k.output, EncoderPicture::curve(e));
        ASSERT_TRUE(rows) << k.name;
        ASSERT_EQ(rows->width(), frame->width);
        ASSERT_EQ(rows->height(), frame->height);
        // The callback hands each row index to the signal rows, which stay alive in this scope for
        // as long as `straight` is built from them.
        EncoderPicture straight = EncoderPicture::fromSignal([&](int y, float* r, float* g, float* b) { rows->row(y, r, g, b); }, e);
        EncoderPicture through = EncoderPicture::from(
            FrameConversion::converted(*frame, std::nullopt, k.output, FrameConversion::FrameValues::picture), e);
        int worst = 0, differing = 0, total = 0;
        for (int p = 0; p < 3; ++p) {
            // Chroma is halved exactly, because every clip here is 320×240.
            const int pw = p == 0 ? frame->width : frame->width / 2, ph = p == 0 ? frame->height : frame->height / 2;
            for (int y = 0; y < ph; ++y) {
                for (int x = 0; x < pw; ++x, ++total) {
                    int d = std::abs(codeAt(straight.frame(), p, x, y) - codeAt(through.frame(), p, x, y));
                    worst = std::max(worst, d);
                    differing += d != 0;
                }
            }
        }
        EXPECT_LE(worst, 1) << k.name;
        // Through the working space a channel at black comes back from the
        // primaries' round trip as a trace, which HLG's square root lifts by
        // up to a code where colours are saturated; elsewhere only rounding
        // may tip a few codes.
        if (k.output == DynamicRange::sdr) {
            // Only standard range gets the one-percent bound on differing codes; HLG is held to
            // the one-code bound alone, for the reason given above.
            EXPECT_LT(differing, total / 100) << k.name;
        }
    }
}

// A frame's signal shown turned or mirrored is the stored signal's pixels
// where the orientation puts them: each upright row read from the stored
// column or row it shows, with the stored rows' chroma, 8 and 10 bits deep.
TEST(ConverterRoads, ASignalShownTurnedIsTheStoredSignalTurned) {
    struct Case {
        const char* name;
        const char* coding;
        DynamicRange output;
        PlaneKernels::TargetCurve target;
    };
    const Case cases[] = {{"hlg-bars", "-pix_fmt yuv420p10le -color_primaries bt2020 -color_trc arib-std-b67 -colorspace bt2020nc",
                           DynamicRange::keepHdr, PlaneKernels::TargetCurve::hlg},
                          {"bt709-bars", "-pix_fmt yuv420p -color_primaries bt709 -color_trc bt709 -colorspace bt709",
                           DynamicRange::sdr, PlaneKernels::TargetCurve::bt709}};
    FFmpeg::prepare();
    for (const Case& k : cases) {
        FFmpeg::Frame frame = firstFrame(clip(k.name, k.coding));
        ASSERT_TRUE(frame) << k.name;
        // The stored width and height are kept, because turned outputs swap them.
        const int w = frame->width, h = frame->height;
        auto stored = FrameConversion::signal(*frame, std::nullopt, k.output, k.target);
        ASSERT_TRUE(stored) << k.name;
        // Each stored row is laid out as three runs of w floats, red, then green, then blue, at
        // offset y·w·3.
        std::vector<float> planes(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
        for (int y = 0; y < h; ++y) {
            float* r = planes.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * 3;
            stored->row(y, r, r + w, r + 2 * w);
        }
        // Orientations 2 through 8 are each checked against the stored signal read above.
        for (int orientation = 2; orientation <= 8; ++orientation) {
            auto shown = FrameConversion::signal(*frame, std::nullopt, k.output, k.target, orientation);
            ASSERT_TRUE(shown) << k.name;
            const bool swapped = Orientation::swapsSides(orientation);
            // An orientation that swaps sides shows the stored height as its width, and the stored
            // width as its height.
            ASSERT_EQ(shown->width(), swapped ? h : w);
            ASSERT_EQ(shown->height(), swapped ? w : h);
            std::vector<float> line(static_cast<size_t>(shown->width()) * 3);
            float worst = 0;
            for (int y = 0; y < shown->height(); ++y) {
                const int uw = shown->width();
                shown->row(y, line.data(), line.data() + uw, line.data() + 2 * uw);
                for (int x = 0; x < uw; ++x) {
                    // storedPixel gives the stored pixel that upright (x, y) shows. Values must
                    // agree to float noise, since no resampling is expected.
                    const Orientation::Pixel at = Orientation::storedPixel(orientation, w, h, x, y);
                    const float* row = planes.data() + static_cast<size_t>(at.y) * static_cast<size_t>(w) * 3;
                    for (int c = 0; c < 3; ++c) {
                        worst = std::max(worst, std::fabs(line[static_cast<size_t>(c * uw + x)] - row[static_cast<size_t>(c * w) + static_cast<size_t>(at.x)]));
                    }
                }
            }
            EXPECT_LT(worst, 1e-5f) << k.name << ", orientation " << orientation;
        }
    }
}

// signal gives rows only when a frame can go straight to the target curve; otherwise it gives
// none, and the caller goes through the working space.
TEST(ConverterRoads, OnlyReadingsTheWorkingSpaceGivesBackSkipIt) {
    struct Case {
        const char* name;
        const char* coding;
        DynamicRange output;
        PlaneKernels::TargetCurve target;
        bool straight;
    };
    using T = PlaneKernels::TargetCurve;
    const char* hlg = "-pix_fmt yuv420p10le -color_primaries bt2020 -color_trc arib-std-b67 -colorspace bt2020nc";
    const char* sdr = "-pix_fmt yuv420p -color_primaries bt709 -color_trc bt709 -colorspace bt709";
    // Rows are expected only for HLG kept as HDR into HLG, and for BT.709 or sRGB into BT.709 in
    // standard range. Tone mapping, a change of curve, BT.2020 primaries, PQ or 4:4:4 chroma each
    // rule them out.
    const Case cases[] = {
        {"hlg-bars", hlg, DynamicRange::keepHdr, T::hlg, true},
        {"hlg-bars", hlg, DynamicRange::sdr, T::bt709, false},     // tone-mapped
        {"hlg-bars", hlg, DynamicRange::keepHdr, T::bt709, false}, // another curve
        {"bt709-bars", sdr, DynamicRange::sdr, T::bt709, true},
        {"bt709-bars", sdr, DynamicRange::keepHdr, T::hlg, false},
        {"srgb-bars", "-pix_fmt yuv420p -color_primaries bt709 -color_trc iec61966-2-1 -colorspace bt709", DynamicRange::sdr,
         T::bt709, true},
        {"wide-bars", "-pix_fmt yuv420p -color_primaries bt2020 -color_trc bt709 -colorspace bt2020nc", DynamicRange::sdr,
         T::bt709, false},
        {"pq-bars", "-pix_fmt yuv420p10le -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc",
         DynamicRange::keepHdr, T::hlg, false},
        {"hlg444-bars", "-pix_fmt yuv444p10le -color_primaries bt2020 -color_trc arib-std-b67 -colorspace bt2020nc",
         DynamicRange::keepHdr, T::hlg, false},
    };
    FFmpeg::prepare();
    for (const Case& k : cases) {
        FFmpeg::Frame frame = firstFrame(clip(k.name, k.coding));
        ASSERT_TRUE(frame) << k.name;
        EXPECT_EQ(FrameConversion::signal(*frame, std::nullopt, k.output, k.target).has_value(), k.straight)
            << k.name << (k.output == DynamicRange::sdr ? " for standard range" : " kept as HDR");
    }
}
