/*
 * Runs one zimg conversion over a frame's planes. Each input plane is handed to zimg in place when
 * its memory fits. Otherwise it is copied into an owned plane padded to the size `src` asks for.
 * Then fresh output planes are allocated and the graph is processed. The copies live only until
 * processing ends, and the outputs go to the caller.
 */
#include "Adapters/Render/Sources/PlaneConversion.hpp"

#include "Adapters/Media/FFmpeg.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace korvel::FrameConversion {

using ZimgGraphs::Plane;

std::vector<std::unique_ptr<Plane>> convertPlanes(const AVFrame& frame, const PlanarFormat& in,
                                                         const zimg_image_format& src, const zimg_image_format& dst,
                                                         const zimg_graph_builder_params& params,
                                                         size_t outputSampleBytes) {
    const ZimgGraphs::Graph& graph = ZimgGraphs::forThread(src, dst, params);

    int planes = in.grey ? 1 : 3;
    const bool alphaIn = src.alpha != ZIMG_ALPHA_NONE;
    size_t bytesPerSample = in.type == ZIMG_PIXEL_WORD ? 2 : 1;
    std::vector<std::unique_ptr<Plane>> inputs;
    zimg_image_buffer_const source{};
    source.version = ZIMG_API_VERSION;
    for (int p = 0; p < 4; ++p) {
        if (p >= planes && !(p == 3 && alphaIn)) continue;
        const unsigned subW = p == 0 || p == 3 ? 0 : in.subW, subH = p == 0 || p == 3 ? 0 : in.subH;
        // Widths round up per plane. A 1919-wide 4:2:0 frame read at src.width 1920 gives a luma w
        // of 1920 against an ownW of 1919, which forces a copy. Its chroma gives 960 for both, so
        // chroma is not copied for that reason.
        const unsigned w = (src.width + (1u << subW) - 1) >> subW, h = (src.height + (1u << subH) - 1) >> subH;
        const unsigned ownW = (static_cast<unsigned>(frame.width) + (1u << subW) - 1) >> subW;
        const unsigned ownH = (static_cast<unsigned>(frame.height) + (1u << subH) - 1) >> subH;
        size_t rowBytes = w * bytesPerSample;
        const uint8_t* data = frame.data[in.plane[p]];
        ptrdiff_t stride = frame.linesize[in.plane[p]];
        // A negative stride is copied as well, so zimg only ever sees positive strides.
        if (reinterpret_cast<uintptr_t>(data) % 64 != 0 || stride % 64 != 0 || stride < 0 || ownW < w || ownH < h) {
            inputs.push_back(std::make_unique<Plane>(rowBytes, h));
            auto& copy = *inputs.back();
            const size_t ownBytes = ownW * bytesPerSample;
            for (unsigned y = 0; y < h; ++y) {
                uint8_t* row = copy.row<uint8_t>(y);
                // Rows past the frame's own height repeat its last row.
                std::memcpy(row, data + std::min(y, ownH - 1) * stride, ownBytes);
                // Columns past the frame's own width then repeat its last sample. For example, at
                // 8 bits, byte 1919 is copied from byte 1918.
                for (size_t at = ownBytes; at < rowBytes; at += bytesPerSample) {
                    std::memcpy(row + at, row + ownBytes - bytesPerSample, bytesPerSample);
                }
            }
            data = copy.data();
            stride = copy.stride();
        }
        source.plane[p].data = data;
        source.plane[p].stride = stride;
        // ZIMG_BUFFER_MAX marks each buffer as the whole plane rather than a ring of rows.
        source.plane[p].mask = ZIMG_BUFFER_MAX;
    }
    std::vector<std::unique_ptr<Plane>> outputs;
    zimg_image_buffer target{};
    target.version = ZIMG_API_VERSION;
    // The number of output planes follows the input: one for grey, three otherwise, plus alpha
    // when `dst` carries it.
    for (int p = 0; p < planes + (dst.alpha != ZIMG_ALPHA_NONE ? 1 : 0); ++p) {
        outputs.push_back(std::make_unique<Plane>(static_cast<size_t>(dst.width) * outputSampleBytes, dst.height));
        target.plane[p].data = outputs.back()->data();
        target.plane[p].stride = outputs.back()->stride();
        target.plane[p].mask = ZIMG_BUFFER_MAX;
    }
    if (zimg_filter_graph_process(graph.graph, &source, &target, graph.scratch, nullptr, nullptr, nullptr, nullptr) !=
        ZIMG_ERROR_SUCCESS) {
        ZimgGraphs::failed("convert a picture");
    }
    return outputs;
}

} // namespace korvel::FrameConversion
