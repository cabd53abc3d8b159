#include "Adapters/Render/Sources/PlanarFormat.hpp"

#include "Adapters/Media/ColorTags.hpp"
#include "Adapters/Media/FFmpeg.hpp"

namespace korvel::FrameConversion {

namespace {

zimg_matrix_coefficients_e matrixOf(const AVFrame& frame) {
    switch (frame.colorspace) {
    case AVCOL_SPC_BT709: return ZIMG_MATRIX_BT709;
    case AVCOL_SPC_FCC: return ZIMG_MATRIX_FCC;
    case AVCOL_SPC_BT470BG: return ZIMG_MATRIX_BT470_BG;
    case AVCOL_SPC_SMPTE170M: return ZIMG_MATRIX_ST170_M;
    case AVCOL_SPC_SMPTE240M: return ZIMG_MATRIX_ST240_M;
    case AVCOL_SPC_YCGCO: return ZIMG_MATRIX_YCGCO;
    case AVCOL_SPC_BT2020_NCL: return ZIMG_MATRIX_BT2020_NCL;
    case AVCOL_SPC_BT2020_CL: return ZIMG_MATRIX_BT2020_CL;
    default:
        // Untagged pictures follow the habit of their size.
        return ColorTags::untaggedMatrix(frame.height) == AVCOL_SPC_BT709 ? ZIMG_MATRIX_BT709 : ZIMG_MATRIX_ST170_M;
    }
}

// zimg takes subsampled planes only at sizes the subsampling divides: an
// odd-sized 4:2:0 or 4:2:2 picture (screen and browser recordings) is read
// at the next size it divides, its last column and row repeated, with the
// picture itself as the active region.
unsigned divided(int size, int subsampling) {
    const unsigned step = 1u << subsampling;
    return (static_cast<unsigned>(size) + step - 1) / step * step;
}

} // namespace

std::optional<PlanarFormat> planarFormat(const AVFrame& frame) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
    if (!d) return std::nullopt;
    bool planar = d->flags & AV_PIX_FMT_FLAG_PLANAR;
    bool rgb = d->flags & AV_PIX_FMT_FLAG_RGB;
    bool bigEndian = d->flags & AV_PIX_FMT_FLAG_BE;
    bool hw = d->flags & AV_PIX_FMT_FLAG_HWACCEL;
    const bool alpha = d->flags & AV_PIX_FMT_FLAG_ALPHA;
    if (bigEndian || hw || d->flags & AV_PIX_FMT_FLAG_PAL || d->flags & AV_PIX_FMT_FLAG_BITSTREAM) return std::nullopt;
    unsigned depth = d->comp[0].depth;
    if (depth > 16) return std::nullopt;
    if (d->nb_components <= 2) {
        // Grey: one plane is enough. Grey with alpha beside it is copied
        // to planes first, so that its alpha is kept.
        if (rgb || alpha || d->comp[0].plane != 0 || d->comp[0].step != (depth > 8 ? 2 : 1)) return std::nullopt;
        return PlanarFormat{depth > 8 ? ZIMG_PIXEL_WORD : ZIMG_PIXEL_BYTE, depth, 0, 0, true};
    }
    if (!planar) return std::nullopt;
    PlanarFormat out{depth > 8 ? ZIMG_PIXEL_WORD : ZIMG_PIXEL_BYTE, depth, d->log2_chroma_w, d->log2_chroma_h, false};
    out.rgb = rgb;
    out.alpha = alpha;
    for (int c = 0; c < (alpha ? 4 : 3); ++c) {
        // Y'CbCr planes in their order; R'G'B' ones as the format lays them (G, B, R).
        if ((!rgb && c < 3 && d->comp[c].plane != c) || static_cast<unsigned>(d->comp[c].depth) != depth ||
            d->comp[c].shift != 0) {
            return std::nullopt;
        }
        out.plane[c] = d->comp[c].plane;
    }
    if (alpha && d->comp[3].plane < 3) return std::nullopt;
    return out;
}

bool isFullRange(const AVFrame& frame) { return ColorTags::fullRange(frame); }

void codingOf(zimg_image_format& src, const AVFrame& frame, const PlanarFormat& in, bool fullRange) {
    src.matrix_coefficients = in.grey ? ZIMG_MATRIX_UNSPECIFIED : in.rgb ? ZIMG_MATRIX_RGB : matrixOf(frame);
    src.pixel_range = in.rgb || fullRange ? ZIMG_RANGE_FULL : ZIMG_RANGE_LIMITED;
}

zimg_image_format sourceFormat(const AVFrame& frame, const PlanarFormat& in) {
    zimg_image_format src;
    zimg_image_format_default(&src, ZIMG_API_VERSION);
    src.width = divided(frame.width, in.subW);
    src.height = divided(frame.height, in.subH);
    if (src.width != static_cast<unsigned>(frame.width) || src.height != static_cast<unsigned>(frame.height)) {
        src.active_region.left = 0;
        src.active_region.top = 0;
        src.active_region.width = frame.width;
        src.active_region.height = frame.height;
    }
    src.pixel_type = in.type;
    src.depth = in.depth;
    src.subsample_w = in.subW;
    src.subsample_h = in.subH;
    src.color_family = in.grey ? ZIMG_COLOR_GREY : in.rgb ? ZIMG_COLOR_RGB : ZIMG_COLOR_YUV;
    src.alpha = in.alpha ? ZIMG_ALPHA_STRAIGHT : ZIMG_ALPHA_NONE;
    src.chroma_location = frame.chroma_location == AVCHROMA_LOC_CENTER    ? ZIMG_CHROMA_CENTER
                          : frame.chroma_location == AVCHROMA_LOC_TOPLEFT ? ZIMG_CHROMA_TOP_LEFT
                                                                          : ZIMG_CHROMA_LEFT;
    return src;
}

} // namespace korvel::FrameConversion
