// The plane loops are the hot path of every frame analyzer.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

#include "Adapters/Vision/FrameShrinker.hpp"

#include "Adapters/Concurrency/Cores.hpp"
#include "Adapters/Media/FFmpeg.hpp"
#include "Adapters/Files/SystemError.hpp"
#include "Core/Picture/Kernels/ConvertKernels.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace korvel {

namespace {

// Luma weights of red (kr) and blue (kb); green's weight is the remainder, 1 − kr − kb, which
// colour derives.
struct Matrix {
    double kr, kb;
};

// Picks the weights from the frame's tagged colour space; BT.470BG and SMPTE 170M share one pair,
// as do both BT.2020 variants.
Matrix matrixOf(const AVFrame& frame) {
    switch (frame.colorspace) {
    case AVCOL_SPC_BT709: return {0.2126, 0.0722};
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: return {0.299, 0.114};
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return {0.2627, 0.0593};
    case AVCOL_SPC_SMPTE240M: return {0.212, 0.087};
    // Untagged or other spaces are judged by height: more than 576 rows takes the BT.709 pair, so
    // 720×576 keeps 0.299/0.114 while 1280×720 gets 0.2126/0.0722.
    default: return frame.height > 576 ? Matrix{0.2126, 0.0722} : Matrix{0.299, 0.114};
    }
}

// Full range when the frame is tagged JPEG range or its format is one of the YUVJ variants,
// whatever color_range says.
bool fullRange(const AVFrame& frame) {
    auto f = static_cast<AVPixelFormat>(frame.format);
    return frame.color_range == AVCOL_RANGE_JPEG || f == AV_PIX_FMT_YUVJ420P || f == AV_PIX_FMT_YUVJ422P ||
           f == AV_PIX_FMT_YUVJ444P;
}

// 8-bit planar YUV that the plane path reads directly.
bool planar8(const AVFrame& frame, int& subW, int& subH) {
    // subW and subH are chroma shifts per axis: 4:2:0 halves both (1,1), 4:2:2 halves only width
    // (1,0), 4:4:4 neither; any other format returns false and goes to libswscale.
    switch (static_cast<AVPixelFormat>(frame.format)) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P: subW = subH = 1; return true;
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P: subW = 1, subH = 0; return true;
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P: subW = subH = 0; return true;
    default: return false;
    }
}

// From this many output pixels on, conversion runs in bands.
constexpr size_t largePicture = 100'000;

// Inverse of the BT.709 curve: codes below 0.081 lie on its linear segment, the rest on its power
// segment.
double bt709ToLinear(double v) { return v < 0.081 ? v / 4.5 : std::pow((v + 0.099) / 1.099, 1 / 0.45); }
double linearToSRGB(double l) { return l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1 / 2.4) - 0.055; }

} // namespace

// Sizes below 1 are raised to 1, so the output buffer and every axis plan have at least one entry.
FrameShrinker::FrameShrinker(int64_t width, int64_t height, Transfer transfer)
    : width_(std::max<int64_t>(width, 1)), height_(std::max<int64_t>(height, 1)), transfer_(transfer) {
    for (int i = 0; i < 256; ++i) {
        double v = i / 255.0;
        // For sRGB each code is decoded as BT.709 and re-encoded as sRGB; for bt709 the value
        // passes through and the table stays the identity.
        if (transfer_ == Transfer::sRGB) v = linearToSRGB(bt709ToLinear(v));
        lut_[i] = static_cast<uint8_t>(std::clamp(std::lround(v * 255), 0L, 255L));
        // Records whether every entry maps to itself, so colour can skip the table pass.
        lutIsIdentity_ = lutIsIdentity_ && lut_[i] == i;
    }
    // out_ holds width × height BGRA pixels, all bytes starting at 255.
    out_.assign(size_t(width_ * height_ * 4), 255);
}

struct FrameShrinker::OtherFormats {
    FFmpeg::Scale scale;
};

FrameShrinker::~FrameShrinker() = default;

// Builds each output index's area footprint on one axis: output o covers source span [o·scale,
// (o+1)·scale) and each touched index is weighted by its overlap. Example: 5 source to 2 output
// gives scale 2.5; output 0 covers indexes 0–2 with overlaps 1, 1, 0.5, normalised to 0.4, 0.4,
// 0.2, and output 1 covers 2–4 as 0.2, 0.4, 0.4.
void FrameShrinker::plan(Axis& axis, int source, int64_t target) {
    // The target never changes for this shrinker, so an unchanged source length reuses the
    // existing plan.
    if (axis.source == source) return;
    axis = Axis{};
    axis.source = source;
    const double scale = double(source) / double(target);
    for (int64_t o = 0; o < target; ++o) {
        double a = double(o) * scale, b = double(o + 1) * scale;
        // first and last are clamped to the last source index so rounding at the far edge never
        // reads past the plane.
        int first = std::min(static_cast<int>(std::floor(a)), source - 1);
        int last = std::max(first, std::min(static_cast<int>(std::ceil(b)) - 1, source - 1));
        axis.first.push_back(first);
        axis.count.push_back(last - first + 1);
        axis.offset.push_back(static_cast<int32_t>(axis.weights.size()));
        double total = 0;
        size_t start = axis.weights.size();
        for (int s = first; s <= last; ++s) {
            double w = std::min(b, double(s + 1)) - std::max(a, double(s));
            w = std::max(w, 0.0);
            axis.weights.push_back(static_cast<float>(w));
            total += w;
        }
        // Weights are normalised to sum to 1; if every overlap came to zero, each covered index
        // gets an equal share instead.
        for (size_t k = start; k < axis.weights.size(); ++k)
            axis.weights[k] = total > 0 ? static_cast<float>(axis.weights[k] / total) : 1.0f / float(last - first + 1);
    }
}

namespace {
// The block of a whole-block resampling, or nothing: its sums of bytes
// down the columns must hold in 16 bits.
std::optional<std::pair<size_t, size_t>> wholeBlocks(int sourceWidth, int sourceHeight, size_t w, size_t h) {
    // Only exact divisions qualify: 1920×1080 to 320×180 gives 6×6 blocks, 1920 to 500 gives
    // nothing. ry·255 ≤ 65535 caps a block at 257 rows so a column of ry bytes fits a uint16_t.
    if (w == 0 || h == 0 || sourceWidth % int(w) != 0 || sourceHeight % int(h) != 0) return std::nullopt;
    const size_t rx = size_t(sourceWidth) / w, ry = size_t(sourceHeight) / h;
    if (rx == 0 || ry == 0 || ry * 255 > 65535) return std::nullopt;
    return std::pair{rx, ry};
}
// One row of whole blocks from its column sums: a block's width known to
// the compiler (`fixed`, 0 for any) unrolls the sums and turns the loop into
// vector code.
template <size_t fixed>
void blockRowOf(const uint16_t* sums, size_t w, size_t rx, uint32_t* kept, float* out, float scale) {
    // sums holds n consecutive column sums per output column, so output ox reads sums[ox·n]
    // through sums[ox·n + n − 1].
    const size_t n = fixed ? fixed : rx;
    for (size_t ox = 0; ox < w; ++ox) {
        uint32_t v = 0;
        for (size_t j = 0; j < n; ++j) v += sums[ox * n + j];
        // The unscaled block sum goes to kept for convertFrom, and out gets the mean through scale
        // = 1/(rx·ry).
        kept[ox] = v;
        out[ox] = float(v) * scale;
    }
}

void blockRow(const uint16_t* sums, size_t w, size_t rx, uint32_t* kept, float* out, float scale) {
    // Common block widths get a fixed-width instantiation; any other width uses the runtime loop.
    switch (rx) {
    case 2: return blockRowOf<2>(sums, w, rx, kept, out, scale);
    case 3: return blockRowOf<3>(sums, w, rx, kept, out, scale);
    case 4: return blockRowOf<4>(sums, w, rx, kept, out, scale);
    case 6: return blockRowOf<6>(sums, w, rx, kept, out, scale);
    case 8: return blockRowOf<8>(sums, w, rx, kept, out, scale);
    default: return blockRowOf<0>(sums, w, rx, kept, out, scale);
    }
}
} // namespace

void FrameShrinker::resample(const uint8_t* plane, int64_t stride, const Axis& ax, const Axis& ay, float* out,
                              BlockSums& kept) {
    const size_t w = ax.first.size(), h = ay.first.size();
    const size_t sourceWidth = size_t(ax.source);
    // Cleared first so kept claims this plane only once the whole-block path has filled it; the
    // weighted path leaves it null.
    kept.plane = nullptr;
    // Whole blocks (1920 → 32, 1080 → 18, 1920 → 320): byte sums in 16 bits.
    if (const auto blocks = wholeBlocks(ax.source, ay.source, w, h)) {
        const auto [rx, ry] = *blocks;
        blockSums_.resize(sourceWidth);
        uint16_t* sums = blockSums_.data();
        kept.sums.resize(w * h);
        const float scale = 1.0f / float(rx * ry);
        for (size_t oy = 0; oy < h; ++oy) {
            // Sums the ry source rows of block row oy down each column into sums, one row of
            // blocks at a time.
            ConvertKernels::columnSums(plane + int64_t(oy * ry) * stride, stride, int(ry), int(sourceWidth), sums);
            blockRow(sums, w, rx, kept.sums.data() + oy * w, out + oy * w, scale);
        }
        // Records the block geometry and the plane's address, which convertFrom compares with a
        // frame's data before reusing these sums.
        kept.width = w, kept.height = h, kept.blockWidth = rx, kept.blockHeight = ry, kept.plane = plane;
        return;
    }
    // Rows first: a plain loop over the source row that the compiler turns
    // into vector code, then the few output columns. Large pictures are cut
    // into bands converted side by side.
    auto band = [&](size_t from, size_t to) {
        // Each band owns its row buffer, so bands running in parallel never share accumulators.
        std::vector<float> sums(sourceWidth);
        for (size_t oy = from; oy < to; ++oy) {
            std::fill(sums.begin(), sums.end(), 0.0f);
            // Vertical pass first: the weighted sum of the source rows this output row covers,
            // across the whole source width.
            for (int k = 0; k < ay.count[oy]; ++k) {
                const uint8_t* row = plane + int64_t(ay.first[oy] + k) * stride;
                const float wy = ay.weights[size_t(ay.offset[oy] + k)];
                for (size_t x = 0; x < sourceWidth; ++x) sums[x] += wy * float(row[x]);
            }
            float* o = out + oy * w;
            for (size_t ox = 0; ox < w; ++ox) {
                const float* v = sums.data() + ax.first[ox];
                const float* wx = &ax.weights[size_t(ax.offset[ox])];
                float sum = 0;
                for (int j = 0; j < ax.count[ox]; ++j) sum += v[j] * wx[j];
                o[ox] = sum;
            }
        }
    };
    // Below largePicture output pixels, e.g. 320×180 = 57,600, one band does every row on the
    // calling thread.
    if (w * h < largePicture) return band(0, h);
    // Otherwise TBB splits the rows into ranges with a grain of 32, run through Cores::execute.
    Cores::execute([&] { tbb::parallel_for(tbb::blocked_range<size_t>(0, h, 32), [&](const auto& r) { band(r.begin(), r.end()); }); });
}

// Fallback for layouts the plane path does not read and for frames with no positive size:
// libswscale area-shrinks and converts to BGRA straight into out_.
void FrameShrinker::convertOther(const AVFrame& frame) {
    if (!other_) other_ = std::make_unique<OtherFormats>();
    // The cached context is kept, or freed and replaced, by libswscale.
    FFmpeg::Scale& scale = other_->scale;
    // release hands the old context to sws_getCachedContext and reset takes ownership of whatever
    // it returns.
    scale.reset(sws_getCachedContext(scale.release(), frame.width, frame.height, static_cast<AVPixelFormat>(frame.format),
                                     static_cast<int>(width_), static_cast<int>(height_), AV_PIX_FMT_BGRA, SWS_AREA,
                                     nullptr, nullptr, nullptr));
    if (!scale) throw SystemError(std::string(SystemError::ffmpegDomain), 0, "convert a frame: unsupported pixel format");
    uint8_t* dst[4] = {out_.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {static_cast<int>(width_ * 4), 0, 0, 0};
    sws_scale(scale.get(), frame.data, frame.linesize, 0, frame.height, dst, dstStride);
    // Only the three colour bytes of each pixel go through the table; alpha stays as libswscale
    // wrote it.
    if (transfer_ == Transfer::sRGB) {
        for (size_t i = 0; i < out_.size(); i += 4) {
            out_[i] = lut_[out_[i]];
            out_[i + 1] = lut_[out_[i + 1]];
            out_[i + 2] = lut_[out_[i + 2]];
        }
    }
}

const std::vector<uint8_t>& FrameShrinker::convert(const AVFrame& frame) {
    // Invalidates every plane's kept sums up front, so a frame that falls back to libswscale
    // leaves nothing for convertFrom to reuse.
    for (BlockSums& kept : planeSums_) kept.plane = nullptr;
    int subW = 0, subH = 0;
    if (frame.width <= 0 || frame.height <= 0 || !planar8(frame, subW, subH)) {
        convertOther(frame);
        return out_;
    }
    // Chroma sizes round up: a 1921-pixel-wide 4:2:0 frame has 961 chroma columns.
    const int cw = (frame.width + (1 << subW) - 1) >> subW, ch = (frame.height + (1 << subH) - 1) >> subH;
    // Luma and chroma keep separate plans because subsampling gives them different source sizes,
    // while both map to the same output size.
    plan(lumaX_, frame.width, width_);
    plan(lumaY_, frame.height, height_);
    plan(chromaX_, cw, width_);
    plan(chromaY_, ch, height_);
    const size_t n = size_t(width_ * height_);
    y_.resize(n);
    u_.resize(n);
    v_.resize(n);
    resample(frame.data[0], frame.linesize[0], lumaX_, lumaY_, y_.data(), planeSums_[0]);
    resample(frame.data[1], frame.linesize[1], chromaX_, chromaY_, u_.data(), planeSums_[1]);
    resample(frame.data[2], frame.linesize[2], chromaX_, chromaY_, v_.data(), planeSums_[2]);
    colour(frame);
    return out_;
}

// Returns null when any plane can't be built from finer's sums; nothing is written before all
// three planes pass the checks.
const std::vector<uint8_t>* FrameShrinker::convertFrom(const FrameShrinker& finer, const AVFrame& frame) {
    int subW = 0, subH = 0;
    if (frame.width <= 0 || frame.height <= 0 || !planar8(frame, subW, subH)) return nullptr;
    const int cw = (frame.width + (1 << subW) - 1) >> subW, ch = (frame.height + (1 << subH) - 1) >> subH;
    const int widths[3] = {frame.width, cw, cw}, heights[3] = {frame.height, ch, ch};
    const size_t w = size_t(width_), h = size_t(height_);
    for (int p = 0; p < 3; ++p) {
        const BlockSums& fine = finer.planeSums_[p];
        // finer's sums count only if they were taken from this very plane buffer, compared by
        // address.
        if (!fine.plane || fine.plane != frame.data[p]) return nullptr;
        // The same blocks the planes would give this size, each a whole number of the finer's.
        const auto blocks = wholeBlocks(widths[p], heights[p], w, h);
        // Example: finer kept 6×6 blocks at 320×180 from 1920×1080; 32×18 needs 60×60 blocks, and
        // 320/32 = 10 finer blocks of 6 make 60, so it matches.
        if (!blocks || fine.width % w != 0 || fine.height % h != 0 || blocks->first != fine.blockWidth * (fine.width / w) ||
            blocks->second != fine.blockHeight * (fine.height / h)) {
            return nullptr;
        }
    }
    const size_t n = w * h;
    y_.resize(n);
    u_.resize(n);
    v_.resize(n);
    float* planes[3] = {y_.data(), u_.data(), v_.data()};
    for (int p = 0; p < 3; ++p) {
        const BlockSums& fine = finer.planeSums_[p];
        const size_t kx = fine.width / w, ky = fine.height / h;
        // In that example scale is 1/(6·10·6·10) = 1/3600, the source pixels behind each output
        // pixel.
        const float scale = 1.0f / float(fine.blockWidth * kx * fine.blockHeight * ky);
        // Down the finer rows first, whole rows at a time, then across.
        rowSums_.resize(fine.width);
        uint32_t* down = rowSums_.data();
        for (size_t oy = 0; oy < h; ++oy) {
            // Adds the ky finer block rows of output row oy into down, then sums kx neighbours
            // across for each output pixel.
            const uint32_t* first = &fine.sums[oy * ky * fine.width];
            std::copy(first, first + fine.width, down);
            for (size_t j = 1; j < ky; ++j) {
                const uint32_t* row = first + j * fine.width;
                for (size_t x = 0; x < fine.width; ++x) down[x] += row[x];
            }
            for (size_t ox = 0; ox < w; ++ox) {
                uint32_t v = 0;
                for (size_t i = 0; i < kx; ++i) v += down[ox * kx + i];
                planes[p][oy * w + ox] = float(v) * scale;
            }
        }
    }
    // This path makes no block sums of its own, so none are left for another shrinker to reuse.
    for (BlockSums& kept : planeSums_) kept.plane = nullptr;
    colour(frame);
    return &out_;
}

// Turns the resampled Y, U and V floats into BGRA bytes in out_, then passes them through the
// lookup table unless it is the identity.
void FrameShrinker::colour(const AVFrame& frame) {
    const size_t n = size_t(width_ * height_);
    const Matrix m = matrixOf(frame);
    const bool full = fullRange(frame);
    // Limited-range video is stretched: luma by 255/219 after its offset of 16 is taken off,
    // chroma by 255/224.
    const float yScale = full ? 1.0f : 255.0f / 219.0f, yOffset = full ? 0.0f : 16.0f;
    const float cScale = full ? 1.0f : 255.0f / 224.0f;
    const float kg = static_cast<float>(1 - m.kr - m.kb);
    const float crToR = static_cast<float>(2 * (1 - m.kr)), cbToB = static_cast<float>(2 * (1 - m.kb));
    // For BT.709 (0.2126, 0.0722) these come to crToR 1.5748, cbToB 1.8556, cbToG ≈ 0.1873 and
    // crToG ≈ 0.4681.
    const float cbToG = static_cast<float>(2 * (1 - m.kb) * m.kb) / kg, crToG = static_cast<float>(2 * (1 - m.kr) * m.kr) / kg;
    const ConvertKernels::Matrix matrix{yOffset, yScale, cScale, cbToB, cbToG, crToG, crToR};
    auto pixels = [&](size_t from, size_t to) {
        ConvertKernels::bgra(y_.data() + from, u_.data() + from, v_.data() + from, int(to - from), matrix,
                             out_.data() + from * 4);
        if (lutIsIdentity_) return; // BT.709 codes stay as they are
        for (uint8_t *p = out_.data() + from * 4, *end = out_.data() + to * 4; p < end; p += 4) {
            p[0] = lut_[p[0]];
            p[1] = lut_[p[1]];
            p[2] = lut_[p[2]];
        }
    };
    // Small pictures convert in one call; larger ones run in parallel ranges with a grain of
    // 16,384 pixels.
    if (n < largePicture) pixels(0, n);
    else Cores::execute([&] { tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 16384), [&](const auto& r) { pixels(r.begin(), r.end()); }); });
}

} // namespace korvel
