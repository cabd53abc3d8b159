/*
 * Reads 4:2:0 planar frames straight into working-space rows. signalRowOf turns one luma row and
 * two neighbouring chroma rows into R'G'B', directRow adds per-thread scratch and interleaves the
 * result with the reading curve, and readDirectly shares the frame's rows out over Tiles. Each row
 * depends only on the frame and on the scratch of its own thread.
 */
#include "Adapters/Render/Sources/DirectRows.hpp"

#include "Adapters/Concurrency/Tiles.hpp"
#include "Adapters/Media/FFmpeg.hpp"
#include "Adapters/Render/Sources/Intake.hpp"

#include <algorithm>
#include <vector>

namespace korvel::FrameConversion {

void signalRowOf(const AVFrame& frame, const PlaneKernels::Source& source, int y, float* r, float* g, float* b,
                 float* scratch) {
    const int chromaRows = frame.height / 2;
    // Even rows pair chroma row y/2 with the row above it, and odd rows pair it with the row
    // below, clamped: y=0 gives 0 and 0 (the edge row repeated), and with 6 rows y=5 gives 2 and
    // 2.
    int nearer = y / 2, other = std::clamp(y % 2 == 0 ? nearer - 1 : nearer + 1, 0, chromaRows - 1);
    auto at = [&](int plane, int row) -> const void* {
        return frame.data[plane] + static_cast<ptrdiff_t>(row) * frame.linesize[plane];
    };
    const void* chroma[4] = {at(1, nearer), at(1, other), at(2, nearer), at(2, other)};
    PlaneKernels::ycbcrRow(at(0, y), chroma, frame.width, source, r, g, b, scratch);
}

void directRow(const AVFrame& frame, const PlaneKernels::Source& source, const PlaneKernels::Reading& reading, int y,
               float* rgba) {
    thread_local std::vector<float> scratch;
    const size_t kernel = PlaneKernels::ycbcrScratch(frame.width), line = static_cast<size_t>(frame.width);
    // The layout is the kernel's scratch first, then r, g and b of one row each; the buffer is
    // thread_local, so it is reused from row to row and grows only for wider frames.
    scratch.resize(kernel + 3 * line);
    float* r = scratch.data() + kernel;
    float* g = r + line;
    float* b = g + line;
    signalRowOf(frame, source, y, r, g, b, scratch.data());
    PlaneKernels::interleave(r, g, b, rgba, frame.width, reading);
}

void readDirectly(const AVFrame& frame, const PlanarFormat& in, const Intake& intake, RGBAImage& out) {
    const PlaneKernels::Source source = directSource(in, intake.src);
    Tiles::rows(0, frame.height, [&](int from, int to) {
        for (int y = from; y < to; ++y) directRow(frame, source, intake.curve, y, out.row(y));
    });
}

} // namespace korvel::FrameConversion
