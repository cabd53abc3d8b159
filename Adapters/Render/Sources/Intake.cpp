#include "Adapters/Render/Sources/Intake.hpp"

#include "Adapters/Media/FFmpeg.hpp"

#include <utility>

namespace korvel::FrameConversion {

namespace {

zimg_transfer_characteristics_e transferOf(AVColorTransferCharacteristic t) {
    switch (t) {
    case AVCOL_TRC_BT709: case AVCOL_TRC_SMPTE170M: case AVCOL_TRC_BT2020_10: case AVCOL_TRC_BT2020_12:
        return ZIMG_TRANSFER_BT709;
    case AVCOL_TRC_GAMMA22: return ZIMG_TRANSFER_470_M;
    case AVCOL_TRC_GAMMA28: return ZIMG_TRANSFER_470_BG;
    case AVCOL_TRC_SMPTE240M: return ZIMG_TRANSFER_240M;
    case AVCOL_TRC_LINEAR: return ZIMG_TRANSFER_LINEAR;
    case AVCOL_TRC_IEC61966_2_4: return ZIMG_TRANSFER_IEC_61966_2_4;
    case AVCOL_TRC_IEC61966_2_1: return ZIMG_TRANSFER_IEC_61966_2_1;
    case AVCOL_TRC_SMPTE2084: return ZIMG_TRANSFER_ST2084;
    case AVCOL_TRC_ARIB_STD_B67: return ZIMG_TRANSFER_ARIB_B67;
    default: return ZIMG_TRANSFER_BT709;
    }
}

zimg_color_primaries_e primariesOf(AVColorPrimaries p) {
    switch (p) {
    case AVCOL_PRI_BT709: return ZIMG_PRIMARIES_BT709;
    case AVCOL_PRI_BT470M: return ZIMG_PRIMARIES_BT470_M;
    case AVCOL_PRI_BT470BG: return ZIMG_PRIMARIES_BT470_BG;
    case AVCOL_PRI_SMPTE170M: return ZIMG_PRIMARIES_ST170_M;
    case AVCOL_PRI_SMPTE240M: return ZIMG_PRIMARIES_ST240_M;
    case AVCOL_PRI_FILM: return ZIMG_PRIMARIES_FILM;
    case AVCOL_PRI_BT2020: return ZIMG_PRIMARIES_BT2020;
    case AVCOL_PRI_SMPTE428: return ZIMG_PRIMARIES_ST428;
    case AVCOL_PRI_SMPTE431: return ZIMG_PRIMARIES_ST431_2;
    case AVCOL_PRI_SMPTE432: return ZIMG_PRIMARIES_ST432_1;
    case AVCOL_PRI_EBU3213: return ZIMG_PRIMARIES_EBU3213_E;
    default: return ZIMG_PRIMARIES_BT709;
    }
}

// The colour description a frame is converted from: the container's tags,
// else the bitstream's, else BT.709.
struct SourceColor {
    AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
    AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
    AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
    std::optional<bool> fullRange;
};

SourceColor colorOf(const AVFrame& frame, const std::optional<AssetColor>& tags) {
    SourceColor c;
    if (tags) {
        int m = av_color_space_from_name(tags->matrix.c_str());
        int t = av_color_transfer_from_name(tags->transfer.c_str());
        int p = av_color_primaries_from_name(tags->primaries.c_str());
        if (m >= 0) c.matrix = static_cast<AVColorSpace>(m);
        if (t >= 0) c.transfer = static_cast<AVColorTransferCharacteristic>(t);
        if (p >= 0) c.primaries = static_cast<AVColorPrimaries>(p);
        if (tags->fullRange) c.fullRange = true;
    }
    if (c.matrix == AVCOL_SPC_UNSPECIFIED) c.matrix = frame.colorspace;
    if (c.transfer == AVCOL_TRC_UNSPECIFIED) c.transfer = frame.color_trc;
    if (c.primaries == AVCOL_PRI_UNSPECIFIED) c.primaries = frame.color_primaries;
    return c;
}

// Luma weights of the matrices read without the converter.
std::optional<std::pair<double, double>> lumaWeights(zimg_matrix_coefficients_e matrix) {
    switch (matrix) {
    case ZIMG_MATRIX_BT709: return std::pair{0.2126, 0.0722};
    case ZIMG_MATRIX_BT470_BG: case ZIMG_MATRIX_ST170_M: return std::pair{0.299, 0.114};
    case ZIMG_MATRIX_BT2020_NCL: return std::pair{0.2627, 0.0593};
    default: return std::nullopt;
    }
}

// The everyday layout, 4:2:0 of even size sited left, is read row by row
// in vector code, as the converter would read it, without its whole-frame
// planes in between.
bool readsDirectly(const AVFrame& frame, const PlanarFormat& in, const zimg_image_format& src) {
    return !in.grey && !in.rgb && !in.alpha && in.subW == 1 && in.subH == 1 && src.chroma_location == ZIMG_CHROMA_LEFT &&
           frame.width % 2 == 0 && frame.height % 2 == 0 && frame.width > 0 && frame.height > 0 &&
           lumaWeights(src.matrix_coefficients);
}

} // namespace

Intake intakeOf(const AVFrame& frame, const PlanarFormat& in, const std::optional<AssetColor>& tags, DynamicRange output,
                  FrameValues values) {
    Intake r;
    SourceColor color = colorOf(frame, tags);
    zimg_transfer_characteristics_e transfer = transferOf(color.transfer);
    bool hdr = transfer == ZIMG_TRANSFER_ARIB_B67 || transfer == ZIMG_TRANSFER_ST2084;
    r.src = sourceFormat(frame, in);
    zimg_image_format_default(&r.dst, ZIMG_API_VERSION);
    r.dst.width = static_cast<unsigned>(frame.width);
    r.dst.height = static_cast<unsigned>(frame.height);
    AVFrame tagged = frame;
    tagged.colorspace = color.matrix;
    codingOf(r.src, tagged, in, color.fullRange.value_or(false) || isFullRange(frame));
    r.dst.pixel_type = ZIMG_PIXEL_FLOAT;
    r.dst.depth = 32;
    r.dst.color_family = in.grey ? ZIMG_COLOR_GREY : ZIMG_COLOR_RGB;
    r.dst.matrix_coefficients = in.grey ? ZIMG_MATRIX_UNSPECIFIED : ZIMG_MATRIX_RGB;
    r.dst.pixel_range = ZIMG_RANGE_FULL;
    const bool picture = values == FrameValues::picture;
    // A mask is its coded values: any alpha beside them is not read.
    if (!picture) r.src.alpha = ZIMG_ALPHA_NONE;
    r.dst.alpha = r.src.alpha;
    const bool wide = primariesOf(color.primaries) == ZIMG_PRIMARIES_BT2020;
    // HLG on BT.2020 primaries is linearised below, in vector code with the
    // converter's own display-referred formulas; PQ (and HLG of other
    // primaries) by the converter. Standard-range pictures only get their
    // matrix there and are linearised below by the inverse of the BT.709
    // camera curve, the same curve grading and the output encode with: an
    // sRGB picture shares BT.709's primaries and white and keeps its codes.
    const bool ownHLG = picture && transfer == ZIMG_TRANSFER_ARIB_B67 && wide;
    if (picture && hdr && !ownHLG) {
        r.src.transfer_characteristics = transfer;
        r.src.color_primaries = primariesOf(color.primaries);
        r.dst.transfer_characteristics = ZIMG_TRANSFER_LINEAR;
        r.dst.color_primaries = ZIMG_PRIMARIES_BT709;
    }
    if (ownHLG) {
        r.curve.curve = PlaneKernels::SourceCurve::hlg;
    } else if (picture && !hdr) {
        r.curve.curve = PlaneKernels::SourceCurve::bt709;
        r.curve.wide = wide;
    }
    // HLG is mastered for 1000 cd/m2; PQ pictures are taken as the same.
    r.curve.toneMap = picture && hdr && output == DynamicRange::sdr;
    r.direct = readsDirectly(frame, in, r.src) && !(picture && hdr && !ownHLG);
    return r;
}

PlaneKernels::Source directSource(const PlanarFormat& in, const zimg_image_format& src) {
    PlaneKernels::Source source;
    source.bits = static_cast<int>(in.depth);
    source.fullRange = src.pixel_range == ZIMG_RANGE_FULL;
    auto [kr, kb] = *lumaWeights(src.matrix_coefficients);
    PlaneKernels::ycbcrToRgb(kr, kb, source.matrix);
    return source;
}

bool givesSignal(const Intake& intake, PlaneKernels::TargetCurve target) {
    const PlaneKernels::Reading& c = intake.curve;
    using S = PlaneKernels::SourceCurve;
    using T = PlaneKernels::TargetCurve;
    return intake.direct && !c.toneMap &&
           ((target == T::hlg && c.curve == S::hlg) || (target == T::bt709 && c.curve == S::bt709 && !c.wide));
}

} // namespace korvel::FrameConversion
