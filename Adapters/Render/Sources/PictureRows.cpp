/*
 * Holds one decoded frame by its own reference, together with how its planes are read, and gives
 * out rows of RGBA floats in the working space. pictureRows builds this state only when the intake
 * reads the frame's planes directly. resampled builds a second state whose rows come from float
 * R'G'B' planes that zimg has scaled, and the curve is still read at row time. Copies share one
 * state that is never changed, so rows can be read from any thread.
 */
#include "Adapters/Render/Sources/PictureRows.hpp"

#include "Adapters/Media/FFmpeg.hpp"
#include "Adapters/Render/Sources/DirectRows.hpp"
#include "Adapters/Render/Sources/Intake.hpp"
#include "Adapters/Render/Sources/PlanarFormat.hpp"
#include "Adapters/Render/Sources/PlaneConversion.hpp"
#include "Core/Picture/Kernels/PlaneKernels.hpp"

#include <memory>
#include <vector>

namespace korvel::FrameConversion {

using ZimgGraphs::Plane;

struct PictureRows::State {
    FFmpeg::Frame frame;
    PlaneKernels::Source source;
    PlaneKernels::Reading reading;
    // Kept so that resampled starts from the same matrix, range and chroma siting, and changes
    // only the active region.
    zimg_image_format format; // the frame's planes as the converter reads them
    // Or, once resampled, the picture's R'G'B' planes at its new size.
    std::vector<std::unique_ptr<Plane>> signal;
    int width = 0, height = 0;
};

PictureRows::PictureRows(std::shared_ptr<const State> state) : state_(std::move(state)) {}

int PictureRows::width() const { return state_->width; }
int PictureRows::height() const { return state_->height; }

void PictureRows::row(int y, float* rgba) const {
    const State& s = *state_;
    // An empty signal marks a state that has not been resampled, so the row is read straight from
    // the frame's planes.
    if (s.signal.empty()) return directRow(*s.frame, s.source, s.reading, y, rgba);
    const auto line = static_cast<size_t>(y);
    // Each resampled plane holds one of R', G' or B' at the new width, and they are packed into
    // RGBA with the same reading the direct path uses.
    PlaneKernels::interleave(s.signal[0]->row<float>(line), s.signal[1]->row<float>(line), s.signal[2]->row<float>(line),
                             rgba, s.width, s.reading);
}

bool PictureRows::shrinksInItsCoding() const {
    // A resampled state has already paid for its shrink, so it never asks for another one.
    return state_->reading.curve == PlaneKernels::SourceCurve::hlg && state_->signal.empty();
}

PictureRows PictureRows::resampled(const Part& part, RenderSize size) const {
    const State& s = *state_;
    const AVFrame& frame = *s.frame;
    // The optional is present here, because pictureRows only builds a State after planarFormat has
    // succeeded on this frame.
    const PlanarFormat in = *planarFormat(frame);
    zimg_image_format src = s.format, dst;
    src.active_region.left = part.left;
    src.active_region.top = part.top;
    src.active_region.width = part.width;
    src.active_region.height = part.height;
    // Only the matrix: R'G'B' is taken off its curve by the reading, as
    // the frame's own rows are.
    zimg_image_format_default(&dst, ZIMG_API_VERSION);
    dst.width = static_cast<unsigned>(size.width);
    dst.height = static_cast<unsigned>(size.height);
    dst.pixel_type = ZIMG_PIXEL_FLOAT;
    dst.depth = 32;
    dst.color_family = ZIMG_COLOR_RGB;
    dst.matrix_coefficients = ZIMG_MATRIX_RGB;
    dst.pixel_range = ZIMG_RANGE_FULL;
    zimg_graph_builder_params params;
    zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
    params.resample_filter = ZIMG_RESIZE_LANCZOS;
    params.resample_filter_uv = ZIMG_RESIZE_LANCZOS;
    auto out = std::make_shared<State>();
    out->reading = s.reading;
    // Four bytes per sample matches the 32-bit float destination. The result holds no frame, so
    // its rows take the signal branch.
    out->signal = convertPlanes(frame, in, src, dst, params, 4);
    out->width = static_cast<int>(size.width);
    out->height = static_cast<int>(size.height);
    return PictureRows(std::move(out));
}

std::optional<PictureRows> pictureRows(const AVFrame& frame, const std::optional<AssetColor>& color, DynamicRange output) {
    auto in = planarFormat(frame);
    if (!in) return std::nullopt;
    const Intake intake = intakeOf(frame, *in, color, output, FrameValues::picture);
    // A layout or reading that the direct path cannot take gives nothing, and the caller converts
    // it another way.
    if (!intake.direct) return std::nullopt;
    auto state = std::make_shared<PictureRows::State>();
    state->frame = FFmpeg::frame();
    // The new reference keeps the frame's buffers alive for as long as any PictureRows shares this
    // state.
    if (!state->frame || av_frame_ref(state->frame.get(), &frame) < 0) throw std::bad_alloc();
    state->source = directSource(*in, intake.src);
    state->reading = intake.curve;
    state->format = intake.src;
    state->width = frame.width;
    state->height = frame.height;
    return PictureRows(std::move(state));
}

} // namespace korvel::FrameConversion
