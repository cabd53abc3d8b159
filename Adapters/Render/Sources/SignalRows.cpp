#include "Adapters/Render/Sources/SignalRows.hpp"

#include "Adapters/Media/FFmpeg.hpp"
#include "Adapters/Render/Sources/DirectRows.hpp"
#include "Adapters/Render/Sources/Intake.hpp"
#include "Adapters/Render/Sources/PlanarFormat.hpp"
#include "Core/Picture/Orientation.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

namespace korvel::FrameConversion {

struct SignalRows::State {
    FFmpeg::Frame frame;
    PlaneKernels::Source source;
    int orientation = 1;
    uint64_t id = 0; // one of its own, never 0
    bool encoded = false; // the planes are the stream's own coding
};

const AVFrame* SignalRows::encodedPlanes() const { return state_->encoded ? state_->frame.get() : nullptr; }

int SignalRows::orientation() const { return state_->orientation; }

SignalRows::SignalRows(std::shared_ptr<const State> state) : state_(std::move(state)) {}

int SignalRows::width() const {
    return Orientation::swapsSides(state_->orientation) ? state_->frame->height : state_->frame->width;
}
int SignalRows::height() const {
    return Orientation::swapsSides(state_->orientation) ? state_->frame->width : state_->frame->height;
}

namespace {
std::atomic<uint64_t> signalsMade{0};

// Upright rows of a frame shown turned a quarter are stored columns: they
// are read a block of columns at a time, each stored row's part in one
// pass as the stored rows read it (chroma sited left and between rows, the
// edge column and row repeated), and the block kept for the rows after.
struct TurnedBlock {
    static constexpr int columns = 64;
    uint64_t signal = 0;
    int first = -1; // the first upright row held
    int length = 0; // upright pixels in a row
    std::vector<float> values; // rows of r, then g, then b
    std::vector<float> scratch;
};

void turnedBlock(const AVFrame& frame, const PlaneKernels::Source& source, int orientation, int first, TurnedBlock& block) {
    const int w = frame.width, h = frame.height, upright = w;
    const int last = std::min(first + TurnedBlock::columns, upright) - 1;
    const Orientation::Pixel a = Orientation::storedPixel(orientation, w, h, 0, first);
    const Orientation::Pixel z = Orientation::storedPixel(orientation, w, h, 0, last);
    const int x0 = static_cast<int>(std::min(a.x, z.x)), x1 = static_cast<int>(std::max(a.x, z.x)) + 1;
    // One column past the block where there is one, for its odd columns'
    // chroma; even counts only.
    const int count = std::min(x1 + 2, w) - x0;
    const size_t line = static_cast<size_t>(h);
    block.values.resize(3 * TurnedBlock::columns * line);
    block.scratch.resize(PlaneKernels::ycbcrScratch(count) + 3 * static_cast<size_t>(count));
    float* r = block.scratch.data() + PlaneKernels::ycbcrScratch(count);
    float* g = r + count;
    float* b = g + count;
    const int chromaRows = h / 2;
    const auto lineBytes = static_cast<ptrdiff_t>(line * sizeof(float));
    for (int sy = 0; sy < h; ++sy) {
        const int nearer = sy / 2, other = std::clamp(sy % 2 == 0 ? nearer - 1 : nearer + 1, 0, chromaRows - 1);
        const size_t depth = source.bits > 8 ? 2 : 1;
        auto at = [&](int plane, int row, int x) -> const void* {
            return frame.data[plane] + static_cast<ptrdiff_t>(row) * frame.linesize[plane] + static_cast<ptrdiff_t>(x) * depth;
        };
        const void* chroma[4] = {at(1, nearer, x0 / 2), at(1, other, x0 / 2), at(2, nearer, x0 / 2), at(2, other, x0 / 2)};
        PlaneKernels::ycbcrRow(at(0, sy, x0), chroma, count, source, r, g, b, block.scratch.data());
        // The stored row's part is one upright column of the block.
        const Orientation::Rect part = Orientation::uprightPart(orientation, w, h, {x0, sy, x0 + count, sy + 1});
        const float* values[3] = {r, g, b};
        for (int c = 0; c < 3; ++c) {
            const Orientation::Pixels<const uint8_t> stored{reinterpret_cast<const uint8_t*>(values[c]), 0, sizeof(float), x0,
                                                            sy, count, 1};
            const Orientation::Pixels<uint8_t> upright{
                reinterpret_cast<uint8_t*>(block.values.data() + static_cast<size_t>(c) * TurnedBlock::columns * line),
                lineBytes, sizeof(float), 0, first, h, last - first + 1};
            Orientation::turn(orientation, w, h, stored, upright, part);
        }
    }
    block.first = first;
    block.length = h;
}

// Upright row `y` of a frame shown turned or mirrored, as the stored rows read it.
void orientedSignalRow(const AVFrame& frame, const PlaneKernels::Source& source, uint64_t signal, int orientation, int y,
                       float* r, float* g, float* b) {
    const Orientation::Turn how = Orientation::turnOf(orientation);
    if (!how.swapsSides) {
        const int w = frame.width, h = frame.height;
        const Orientation::Pixel p = Orientation::storedPixel(orientation, w, h, 0, y);
        thread_local std::vector<float> scratch;
        scratch.resize(PlaneKernels::ycbcrScratch(w));
        if (!how.mirrorsX) return signalRowOf(frame, source, static_cast<int>(p.y), r, g, b, scratch.data());
        // A mirrored row is read as stored, then turned by the one kernel.
        thread_local std::vector<float> stored;
        stored.resize(static_cast<size_t>(w) * 3);
        float* values[3] = {stored.data(), stored.data() + w, stored.data() + 2 * static_cast<size_t>(w)};
        signalRowOf(frame, source, static_cast<int>(p.y), values[0], values[1], values[2], scratch.data());
        float* upright[3] = {r, g, b};
        for (int c = 0; c < 3; ++c) {
            const Orientation::Pixels<const uint8_t> from{reinterpret_cast<const uint8_t*>(values[c]), 0, sizeof(float), 0,
                                                          p.y, w, 1};
            const Orientation::Pixels<uint8_t> to{reinterpret_cast<uint8_t*>(upright[c]), 0, sizeof(float), 0, y, w, 1};
            Orientation::turn(orientation, w, h, from, to, {0, y, w, y + 1});
        }
        return;
    }
    thread_local TurnedBlock block;
    const int first = y / TurnedBlock::columns * TurnedBlock::columns;
    if (block.signal != signal || block.first != first) {
        block.signal = 0; // until it is whole
        turnedBlock(frame, source, orientation, first, block);
        block.signal = signal;
    }
    const size_t line = static_cast<size_t>(block.length);
    const float* row = block.values.data() + static_cast<size_t>(y - first) * line;
    std::copy_n(row, line, r);
    std::copy_n(row + TurnedBlock::columns * line, line, g);
    std::copy_n(row + 2 * TurnedBlock::columns * line, line, b);
}
} // namespace

void SignalRows::row(int y, float* r, float* g, float* b) const {
    const State& s = *state_;
    if (s.orientation >= 2 && s.orientation <= 8) return orientedSignalRow(*s.frame, s.source, s.id, s.orientation, y, r, g, b);
    thread_local std::vector<float> scratch;
    scratch.resize(PlaneKernels::ycbcrScratch(s.frame->width));
    signalRowOf(*s.frame, s.source, y, r, g, b, scratch.data());
}

std::optional<SignalRows> signal(const AVFrame& frame, const std::optional<AssetColor>& color, DynamicRange output,
                                 PlaneKernels::TargetCurve target, int orientation) {
    auto in = planarFormat(frame);
    if (!in) return std::nullopt;
    const Intake intake = intakeOf(frame, *in, color, output, FrameValues::picture);
    using T = PlaneKernels::TargetCurve;
    if (!givesSignal(intake, target)) return std::nullopt;
    auto state = std::make_shared<SignalRows::State>();
    state->frame = FFmpeg::frame();
    if (!state->frame || av_frame_ref(state->frame.get(), &frame) < 0) throw std::bad_alloc();
    state->source = directSource(*in, intake.src);
    state->orientation = orientation;
    state->id = ++signalsMade;
    // Read and coded again with the same curve, matrix and range, such
    // planes would only come back as they are (held to the curve's range).
    const bool limited = intake.src.pixel_range == ZIMG_RANGE_LIMITED;
    state->encoded = limited && ((target == T::bt709 && frame.format == AV_PIX_FMT_YUV420P &&
                                  intake.src.matrix_coefficients == ZIMG_MATRIX_BT709) ||
                                 (target == T::hlg && frame.format == AV_PIX_FMT_YUV420P10LE &&
                                  intake.src.matrix_coefficients == ZIMG_MATRIX_BT2020_NCL));
    return SignalRows(std::move(state));
}

} // namespace korvel::FrameConversion
