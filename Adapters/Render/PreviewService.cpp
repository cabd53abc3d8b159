#include "Adapters/Render/PreviewService.hpp"

#include "Adapters/Concurrency/BlockingWork.hpp"
#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Files/WholeFile.hpp"
#include "Adapters/Render/Drawing/CompositionBuilder.hpp"
#include "Adapters/Media/CopySource.hpp"
#include "Adapters/Media/OpenedMedia.hpp"
#include "Adapters/Render/Outputs/EncodingStage.hpp"
#include "Adapters/Render/Outputs/FragmentWriter.hpp"
#include "Adapters/Render/Outputs/PreviewEncoding.hpp"
#include "Adapters/Render/Drawing/FramePipeline.hpp"
#include "Adapters/Render/Sources/OpenReaders.hpp"
#include "Adapters/Render/Outputs/ImageFiles.hpp"
#include "Adapters/Concurrency/RenderGates.hpp"
#include "Adapters/Render/Outputs/SegmentCache.hpp"
#include "Adapters/Files/TempOutput.hpp"
#include "Adapters/Concurrency/Tiles.hpp"
#include "Core/Picture/Color/ColorMath.hpp"
#include "Core/Picture/Kernels/CodeKernels.hpp"
#include "Core/Picture/Orientation.hpp"
#include "Core/Windows/PictureCopy.hpp"
#include "Core/Windows/SegmentWindows.hpp"
#include "Core/Timeline/WideMath.hpp"
#include "Core/Time.hpp"

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <cmath>
#include <fcntl.h>
#include <unistd.h>

namespace korvel {

namespace {

template <class M> M orEmpty(const std::optional<M>& m) { return m ? *m : M{}; }

// Instants and rates whose products leave 64 bits can't name a frame.
template <class F> auto inRange(const char* what, F&& f) {
    try {
        return f();
    } catch (const TimeOverflow&) {
        throw EngineFailure::invalidParams(std::string(what) + " is out of range.");
    }
}

template <class F> auto windowErrors(F&& f) {
    try {
        return f();
    } catch (const TimelineError& e) {
        if (e.kind == TimelineError::Kind::missingSource) throw InputResolver::failure(e);
        throw;
    }
}

SegmentWindows::Copyables copyable(const std::map<std::string, std::shared_ptr<const CopySource>>& copies) {
    SegmentWindows::Copyables out;
    for (const auto& [id, c] : copies) out[id] = c->offered;
    return out;
}

} // namespace

namespace {
// The exact code of a linear value: the curve in full, rounded.
uint8_t exactCode(float v) {
    double l = std::clamp(static_cast<double>(std::isnan(v) ? 0.0f : v), 0.0, 1.0);
    double e = ColorMath::encode709(static_cast<float>(l));
    return static_cast<uint8_t>(std::lround(std::clamp(e, 0.0, 1.0) * 255.0));
}

// The least linear value of each code (the curve rises, so the code of a
// value is the number of these at or below it); infinity for a code that
// nothing in [0, 1] reaches.
const std::array<float, 256>& codeStarts() {
    static const std::array<float, 256> starts = [] {
        std::array<float, 256> t{};
        const uint32_t top = std::bit_cast<uint32_t>(1.0f);
        for (int k = 1; k < 256; ++k) {
            if (exactCode(1.0f) < k) {
                t[static_cast<size_t>(k)] = std::numeric_limits<float>::infinity();
                continue;
            }
            // Non-negative floats sort as their bits.
            uint32_t lo = 0, hi = top;
            while (lo < hi) {
                uint32_t mid = lo + (hi - lo) / 2;
                if (exactCode(std::bit_cast<float>(mid)) >= k) hi = mid;
                else lo = mid + 1;
            }
            t[static_cast<size_t>(k)] = std::bit_cast<float>(lo);
        }
        return t;
    }();
    return starts;
}

// Codes by the top bits of a value's float: the code where each run of
// values sharing them starts. A run spans at most a 128th of its value,
// over which the curve climbs less than a code, so a step or two from
// there finds the code; values above 1 all start at 1's code.
struct CodeTable {
    std::array<int32_t, CodeKernels::Table::lastRun + 1> firstOfRun;
    std::array<float, 256> next;
    CodeKernels::Table view() const { return {firstOfRun.data(), next.data()}; }
};

const CodeKernels::Table& codeTable() {
    static const CodeTable table = [] {
        const std::array<float, 256>& starts = codeStarts();
        CodeTable t{};
        for (size_t c = 0; c < 255; ++c) t.next[c] = starts[c + 1];
        t.next[255] = std::numeric_limits<float>::quiet_NaN();
        int c = 0;
        for (uint32_t run = 0; run <= CodeKernels::Table::lastRun; ++run) {
            const float from = std::bit_cast<float>(run << CodeKernels::Table::runBits);
            while (t.next[static_cast<size_t>(c)] <= from) ++c;
            t.firstOfRun[run] = c;
        }
        return t;
    }();
    static const CodeKernels::Table view = table.view();
    return view;
}

// A row of RGBA values to its RGB codes.
void codeRow(const CodeKernels::Table& table, const float* rgba, int width, uint8_t* rgb) {
    thread_local std::vector<uint8_t> codes;
    codes.resize(static_cast<size_t>(width) * 4);
    CodeKernels::codes(rgba, width * 4, table, codes.data());
    for (int x = 0; x < width; ++x) std::copy_n(&codes[static_cast<size_t>(x) * 4], 3, rgb + static_cast<size_t>(x) * 3);
}
} // namespace

uint8_t gammaCode(float linear) { return CodeKernels::code(codeTable(), linear); }
uint8_t exactGammaCode(float linear) { return exactCode(linear); }

Picture gammaPicture(const RGBAImage& image, RenderSize size) {
    const CodeKernels::Table& table = codeTable();
    Picture p;
    p.width = size.width;
    p.height = size.height;
    p.bands = 3;
    p.pixels.assign(static_cast<size_t>(size.width * size.height * 3), 0);
    // The columns of the image on the picture.
    const int from = static_cast<int>(std::clamp<int64_t>(-image.x, 0, image.width));
    const int to = static_cast<int>(std::clamp<int64_t>(size.width - image.x, from, image.width));
    if (from == to) return p;
    Tiles::rows(0, image.height, [&](int first, int last) {
        for (int y = first; y < last; ++y) {
            const int64_t py = y + image.y;
            if (py < 0 || py >= size.height) continue;
            codeRow(table, image.row(y) + static_cast<size_t>(from) * 4, to - from,
                    &p.pixels[static_cast<size_t>((py * size.width + image.x + from) * 3)]);
        }
    });
    return p;
}

namespace {
// A shrunk clip's picture coded as its stored rows are read, each pixel put
// where turning it upright puts it: the canvas is never held in floats.
// The codes are gammaPicture's of the canvas that would be drawn.
Picture shrunkPicture(const FramePipeline::Drawn::Shrunk& shrunk, RenderSize size) {
    const CodeKernels::Table& table = codeTable();
    const FrameConversion::PictureRows& read = shrunk.rows;
    const int w = read.width(), h = read.height();
    Picture p;
    p.width = size.width;
    p.height = size.height;
    p.bands = 3;
    p.pixels.assign(static_cast<size_t>(size.width * size.height * 3), 0);
    const Orientation::Pixels<uint8_t> upright{p.pixels.data(), static_cast<ptrdiff_t>(size.width) * 3, 3, 0, 0, size.width,
                                               size.height};
    Tiles::rows(0, h, [&](int from, int to) {
        constexpr int band = 16;
        thread_local std::vector<float> rows;
        thread_local std::vector<uint8_t> codes;
        const size_t line = static_cast<size_t>(w) * 4;
        rows.resize(band * line);
        codes.resize(band * line);
        for (int y0 = from; y0 < to; y0 += band) {
            const int y1 = std::min(y0 + band, to);
            for (int y = y0; y < y1; ++y) read.row(y, rows.data() + static_cast<size_t>(y - y0) * line);
            CodeKernels::codes(rows.data(), static_cast<int>(static_cast<size_t>(y1 - y0) * line), table, codes.data());
            const Orientation::Pixels<const uint8_t> stored{codes.data(), static_cast<ptrdiff_t>(line), 4, 0, y0, w, y1 - y0};
            Orientation::turn(shrunk.orientation, w, h, stored, upright,
                              Orientation::uprightPart(shrunk.orientation, w, h, {0, y0, w, y1}));
        }
    });
    return p;
}
} // namespace

Picture framePicture(const FramePipeline::Drawn& drawn, RenderSize size) {
    if (drawn.shrunk) return shrunkPicture(*drawn.shrunk, size);
    if (!drawn.signal) return gammaPicture(drawn.image, size);
    const FrameConversion::SignalRows& rows = *drawn.signal;
    Picture p;
    p.width = size.width;
    p.height = size.height;
    p.bands = 3;
    p.pixels.assign(static_cast<size_t>(size.width * size.height * 3), 0);
    const int width = static_cast<int>(std::min<int64_t>(rows.width(), size.width));
    const int height = static_cast<int>(std::min<int64_t>(rows.height(), size.height));
    Tiles::rows(0, height, [&](int from, int to) {
        std::vector<float> signal(static_cast<size_t>(rows.width()) * 3);
        float* r = signal.data();
        float* g = r + rows.width();
        float* b = g + rows.width();
        // Held to [0, 1]; what is not a number is 0.
        auto code = [](float v) { return static_cast<uint8_t>((v > 0 ? (v < 1 ? v : 1.0f) : 0.0f) * 255.0f + 0.5f); };
        for (int y = from; y < to; ++y) {
            rows.row(y, r, g, b);
            uint8_t* out = &p.pixels[static_cast<size_t>(y * size.width * 3)];
            for (int x = 0; x < width; ++x, out += 3) {
                out[0] = code(r[x]);
                out[1] = code(g[x]);
                out[2] = code(b[x]);
            }
        }
    });
    return p;
}

namespace {

struct Offers {
    std::map<std::string, std::shared_ptr<const CopySource>> sources;
    SegmentWindows::Copyables view;
};

Offers copies(const PreviewService& service, const RenderInputs& inputs) {
    Offers out;
    if (!service.offersCopies) return out;
    for (const auto& segment : inputs.plan.segments) {
        if (out.sources.count(segment.assetId)) continue;
        auto video = inputs.videos.find(segment.assetId);
        if (video == inputs.videos.end()) continue;
        std::shared_ptr<const CopySource> copy;
        try {
            copy = service.library->copySource(*video->second);
        } catch (...) {
            continue;
        }
        if (!copy || copy->displayWidth != inputs.plan.canvas.width || copy->displayHeight != inputs.plan.canvas.height) {
            continue;
        }
        // A window plays the pictures it copies at their own times.
        if (!PictureCopy::picturesOnGrid(video->second->table, FrameGrid(inputs.plan.canvas.fps))) continue;
        out.sources[segment.assetId] = copy;
    }
    out.view = copyable(out.sources);
    return out;
}

// A window's bytes at the client's path, whole or not at all.
void writeWindow(std::span<const uint8_t> bytes, const std::filesystem::path& out,
                 const std::filesystem::path& journal) {
    TempOutput output(out, journal);
    try {
        WholeFile::write(output.path(), bytes);
    } catch (...) {
        output.discard();
        throw MediaFailure::writing(std::current_exception(), MediaFailure::Phrase{"The preview"});
    }
    // Windows are played at once and made again when lost; the cache's copy is the one kept.
    output.commit(TempOutput::Sync::none);
}

// A window drawn and encoded into one fragment; nothing partial leaves.
std::vector<uint8_t> drawnWindow(const BuiltComposition& built, FrameRange frames, RenderSize size, StopFlag& stop,
                                 const FramePipeline::Progress& progress) {
    VideoEncoding e = PreviewEncoding::encoding(size, built.grid());
    FragmentWriter writer;
    // The rate over the window and a quarter more, as an average rate lets a window run over.
    const FrameGrid& grid = built.grid();
    const double seconds = static_cast<double>(frames.count()) * static_cast<double>(grid.ticksPerFrame) / grid.timescale;
    writer.reserve(static_cast<size_t>(static_cast<double>(e.bitrate) / 8 * seconds * 1.25),
                   static_cast<size_t>(frames.count()));
    OpeningStage stage(e, writer);
    FramePipeline::run(built, frames, e, stage, stop, progress, &OpenReaders::shared());
    if (stop.stopped()) throw Cancelled();
    stage.stage().finish();
    return writer.fragment(stage.stage().encoder());
}

} // namespace

RenderSize PreviewService::frameSize(const Canvas& canvas, int64_t maxLongEdge) {
    RenderSize s = RenderSize::fitting(canvas.width, canvas.height, maxLongEdge);
    s.width = std::max<int64_t>(1, s.width);
    s.height = std::max<int64_t>(1, s.height);
    return s;
}

SegmentListResult PreviewService::segments(const SegmentListParams& params) const {
    params.plan.check();
    RenderInputs inputs = resolver.resolve(params.plan, params.sources, params.mattes, params.variant,
                                           PreviewEncoding::size(params.plan.canvas), ColorRecipe{DynamicRange::sdr});
    Offers offers = copies(*this, inputs);
    auto windows = windowErrors([&] {
        return SegmentWindows::list(inputs.plan, inputs.timeline, params.sources, orEmpty(params.mattes), params.variant,
                                    PreviewEncoding::renderId(), offers.view);
    });
    SegmentCache cache(params.variant == RenderVariant::before ? caches.before() : caches.after());
    SegmentListResult result;
    for (const auto& w : windows) {
        SegmentListEntry e;
        e.key = w.key;
        e.outStartUs = w.outStartUs;
        e.outEndUs = w.outEndUs;
        e.frameCount = w.endFrame - w.firstFrame;
        if (w.copy) {
            e.cached = false;
            e.copied = true;
        } else {
            e.cached = cache.entry(w.key, w.fingerprint).has_value();
        }
        result.segments.push_back(std::move(e));
    }
    return result;
}

SegmentResult PreviewService::segment(const SegmentParams& params, const JobContext& context) const {
    params.plan.check();
    RenderInputs inputs = resolver.resolve(params.plan, params.sources, params.mattes, params.variant,
                                           PreviewEncoding::size(params.plan.canvas), ColorRecipe{DynamicRange::sdr});
    const FrameGrid& grid = inputs.timeline.grid;
    int64_t first = inRange("outStartUs", [&] { return grid.frame(std::max<int64_t>(0, params.outStartUs)); });
    int64_t end = inRange("outEndUs", [&] {
        return std::min(inputs.timeline.frameCount, grid.frame(std::max<int64_t>(0, params.outEndUs)));
    });
    if (end <= first) throw EngineFailure::invalidParams("The segment holds no frames.");
    int64_t n = end - first;
    int64_t durationUs = inRange("outEndUs", [&] { return grid.us(n); });
    FrameRange window{first, end};
    Offers offers = copies(*this, inputs);
    auto sources = orEmpty(params.sources);
    std::filesystem::path out(params.outPath);
    const std::string renderId = PreviewEncoding::renderId();

    if (auto range = SegmentWindows::copyRange(window, params.key, inputs.timeline, sources, offers.view, renderId)) {
        auto copy = offers.sources.find(range->assetId);
        if (copy != offers.sources.end()) {
            int64_t bytes = blockingWork([&](StopFlag&) {
                auto fragment = copy->second->fragment(*library->media(copy->second->path), {range->srcStartTicks, range->srcEndTicks}, grid,
                                                       inRange("outEndUs", [&] { return WideMath::narrow(WideMath::mul(n, grid.ticksPerFrame)); }));
                writeWindow(fragment, out, caches.journal());
                return static_cast<int64_t>(fragment.size());
            });
            context.report({EngineProgress::Phase::render, EngineProgress::Unit::frames, n, n});
            return SegmentResult{params.key, params.outPath, bytes, 0, durationUs, n, false, true};
        }
    }

    std::string fingerprint = windowErrors([&] {
        return SegmentWindows::fingerprint(window, inputs.plan, inputs.timeline, sources, orEmpty(params.mattes),
                                           params.variant, renderId);
    });
    SegmentCache cache(params.variant == RenderVariant::before ? caches.before() : caches.after(), caches.journal());
    if (auto entry = cache.entry(params.key, fingerprint)) {
        cache.deliver(params.key, out);
        context.report({EngineProgress::Phase::render, EngineProgress::Unit::frames, entry->frameCount, entry->frameCount});
        return SegmentResult{params.key,        params.outPath,   entry->byteLength, entry->firstPtsUs,
                             entry->durationUs, entry->frameCount, true,              std::nullopt};
    }

    std::vector<uint8_t> bytes;
    {
        AsyncGate::Slot slot(RenderGates::renders());
        bytes = blockingWork([&](StopFlag& stop) {
            const RenderSize size = inputs.size;
            BuiltComposition built = CompositionBuilder{std::move(inputs)}.build(window);
            return drawnWindow(built, window, size, stop, [&](int64_t done, int64_t total) {
                context.report({EngineProgress::Phase::render, EngineProgress::Unit::frames, done, total});
            });
        });
    }
    Task::checkCancellation();
    auto length = static_cast<int64_t>(bytes.size());
    try {
        cache.store(bytes, params.key, SegmentCache::Entry{fingerprint, length, n, durationUs, 0});
    } catch (const EngineFailure&) {
        // Already logged. A full or read-only cache costs the next request
        // a render, never this one its window.
    }
    writeWindow(bytes, out, caches.journal());
    return SegmentResult{params.key, params.outPath, length, 0, durationUs, n, false, std::nullopt};
}

FrameResult PreviewService::frame(FrameParams params) const {
    params.plan.check();
    RenderSize size = frameSize(params.plan.canvas, params.maxLongEdge);
    RenderInputs inputs = resolver.resolve(std::move(params.plan), params.sources, params.mattes, params.variant, size,
                                           ColorRecipe{DynamicRange::sdr});
    if (inputs.timeline.frameCount < 1) throw EngineFailure::invalidParams("The plan has no frames.");
    const FrameGrid grid = inputs.timeline.grid;
    int64_t i = inRange("atUs", [&] {
        return std::min(inputs.timeline.frameCount - 1, grid.frameContaining(std::max<int64_t>(0, params.atUs)));
    });
    FramePipeline::Drawn drawn;
    {
        AsyncGate::Slot slot(RenderGates::frames());
        drawn = blockingWork([&](StopFlag& stop) {
            // One frame of a large plan: its inputs move into the drawer whole.
            BuiltComposition built = CompositionBuilder{std::move(inputs)}.build(FrameRange{i, i + 1});
            return FramePipeline::drawn(built, i, stop);
        });
    }
    // Everything that can fail comes before the picture is put in place.
    const int64_t atUs = inRange("atUs", [&] { return grid.us(i); });
    ImageFiles::write(framePicture(drawn, size), params.outPath, caches.journal());
    return FrameResult{params.outPath, size.width, size.height, atUs};
}

} // namespace korvel
