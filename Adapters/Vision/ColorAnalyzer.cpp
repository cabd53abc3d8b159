/*
 * Measures a video's colour take by take, and its mean colour every half second, under the
 * analysis gates. measure() runs the scene scan while KeptPictures copies the scan's first frames,
 * at this pass's size, into pooled blocks. It then cuts takes from the scenes and colour steps and
 * folds the kept pictures through measureKept. Only when not every frame fit does it decode the
 * rest with forEachFrame. One Picker decides, from shown times alone, which frames a take measures
 * and which are sampled. Its state carries from the kept pictures on to the decoded remainder, so
 * kept frames must be folded first. TakeAccumulator gathers each take's sums, histogram, layout,
 * bright neutrals and proposed adjustments, and finished() turns them into a Take.
 */
#include "Adapters/Vision/ColorAnalyzer.hpp"

#include "Adapters/Concurrency/Cores.hpp"
#include "Adapters/Vision/AnalysisGates.hpp"
#include "Adapters/Vision/FaceDetector.hpp"
#include "Adapters/Vision/SceneScanMemo.hpp"
#include "Core/Analysis/AutoAdjustments.hpp"
#include "Core/Analysis/ColorShifts.hpp"
#include "Core/Analysis/SampleGate.hpp"
#include "Core/Picture/FrameBuffers.hpp"
#include "Core/Picture/Orientation.hpp"
#include "Core/Picture/Kernels/StatsKernels.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include <tbb/parallel_for.h>

namespace korvel::ColorAnalyzer {

namespace {
// Blue, green and red sums of a frame's pixels.
std::array<uint64_t, 3> channelSums(const VideoFrame& frame) {
    // Each row starts at y × bytesPerRow, which may be wider than width × 4. The kernel adds each
    // row into the same three sums.
    std::array<uint64_t, 3> sums{};
    for (int64_t y = 0; y < frame.height; ++y)
        StatsKernels::channelSums(frame.bgra + y * frame.bytesPerRow, int(frame.width), sums.data());
    return sums;
}

// An empty reading stays empty, so a take with no bright neutral colour has no brightRgb.
std::optional<RGB> rgbOf(const std::optional<BrightNeutrals::Color>& c) {
    if (!c) return std::nullopt;
    return RGB{c->r, c->g, c->b};
}

// About thirteen seconds of 30 fps pictures at 320 by 180.
constexpr size_t keptBytes = size_t{64} << 20;

// The scene scan's frames at the pass's size, kept as it walks so that a
// file whose pictures fit is decoded once: the first ones up to the budget,
// so that what is missing is a run to the end. They lie in blocks of the
// frame buffers, several a block, so that the next pass finds its memory
// faulted in.
class KeptPictures {
public:
    // At least one picture per block, so a picture larger than a block still gets a block of its
    // own. At 320 by 180 a picture is 172,800 bytes, and 4,194,240 / 172,800 gives 24 pictures per
    // block.
    KeptPictures(int64_t width, int64_t height)
        : width_(width), height_(height), perBlock_(std::max<size_t>(1, blockBytes / pictureBytes())) {}

    bool wants(int64_t) {
        // Once one picture would pass the budget, full_ stays set, so later frames are never kept
        // and the kept run is always a prefix of the walk. At 320 by 180 that is 388 pictures.
        if (full_ || bytes_ + pictureBytes() > keptBytes) full_ = true;
        return !full_;
    }
    void keep(const VideoFrame& frame, int64_t atUs) {
        const size_t index = times_.size();
        // A fresh block is taken for every perBlock_-th picture, so picture i lies in block i /
        // perBlock_.
        if (index % perBlock_ == 0) {
            // Written whole, so never cleared first.
            blocks_.push_back(FrameBuffers::take((perBlock_ * pictureBytes() + sizeof(float) - 1) / sizeof(float)));
        }
        uint8_t* picture = at(index);
        for (int64_t y = 0; y < frame.height; ++y) {
            const uint8_t* in = frame.bgra + y * frame.bytesPerRow;
            // Alpha is dropped, so each kept picture costs 3 bytes a pixel instead of 4.
            uint8_t* o = picture + size_t(y) * rowBytes();
            for (int64_t x = 0; x < frame.width; ++x, in += 4, o += 3) {
                o[0] = in[0];
                o[1] = in[1];
                o[2] = in[2];
            }
        }
        times_.push_back(atUs);
        bytes_ += pictureBytes();
    }
    ~KeptPictures() {
        for (auto& block : blocks_) FrameBuffers::keep(std::move(block));
    }
    KeptPictures(const KeptPictures&) = delete;
    KeptPictures& operator=(const KeptPictures&) = delete;

    const std::vector<int64_t>& times() const { return times_; }
    // Every frame of the walk is here.
    bool whole() const { return !full_ && !times_.empty(); }
    int64_t width() const { return width_; }
    int64_t height() const { return height_; }
    // Picture `i` as BGRA rows of width × 4 bytes into `bgra`; on any thread.
    void bgra(size_t i, uint8_t* bgra) const {
        const uint8_t* bgr = at(i);
        // Alpha is set opaque so that the rebuilt picture reads like a decoded BGRA frame.
        for (size_t p = 0, n = size_t(width_ * height_); p < n; ++p) {
            bgra[p * 4] = bgr[p * 3];
            bgra[p * 4 + 1] = bgr[p * 3 + 1];
            bgra[p * 4 + 2] = bgr[p * 3 + 2];
            bgra[p * 4 + 3] = 255;
        }
    }
    // Picture `i` is no longer needed, nor any before it.
    void drop(size_t i) {
        // A block is handed back only when its last picture, or the last kept picture, is passed.
        // With 24 per block, drop(23) frees block 0 and drop(47) frees block 1. This relies on
        // drop() being called with rising indices.
        if ((i + 1) % perBlock_ == 0 || i + 1 == times_.size()) FrameBuffers::keep(std::move(blocks_[i / perBlock_]));
    }

private:
    // 4 MiB with the block's own header.
    static constexpr size_t blockBytes = (size_t{4} << 20) - 64;

    size_t rowBytes() const { return size_t(width_) * 3; }
    size_t pictureBytes() const { return rowBytes() * size_t(height_); }
    uint8_t* at(size_t i) { return reinterpret_cast<uint8_t*>(blocks_[i / perBlock_].data()) + offset(i); }
    const uint8_t* at(size_t i) const {
        return reinterpret_cast<const uint8_t*>(blocks_[i / perBlock_].data()) + offset(i);
    }
    // Picture i sits (i % perBlock_) whole pictures into its block.
    size_t offset(size_t i) const { return (i % perBlock_) * pictureBytes(); }

    int64_t width_, height_;
    size_t perBlock_;
    std::vector<int64_t> times_;
    std::vector<FrameBuffers::Floats> blocks_; // BGR pictures, rows of width × 3
    size_t bytes_ = 0;
    bool full_ = false;
};

// Which frames are measured, from their shown times alone: every frame
// delivered is asked in order, and only those picked are converted.
struct Picker {
    std::vector<TakeAccumulator>& takes;
    size_t current = 0;
    SampleGate gate{sampleIntervalUs, 0};
    bool spread = false, sampled = false;

    // With no takes nothing is picked, not even the 500 ms samples. Otherwise takes ending at or
    // before t are settled and passed over. The last take is never passed, so later times still go
    // to it. spread and sampled stay set for the caller to read after the call.
    bool picks(int64_t t) {
        if (takes.empty()) return spread = sampled = false;
        while (current + 1 < takes.size() && t >= takes[current].endUs()) {
            takes[current].settle();
            ++current;
        }
        spread = takes[current].picks(t);
        sampled = gate.shouldTake(t);
        return spread || sampled;
    }
};

// The rows are tightly packed, so the stride is width × 4.
template <typename Made> VideoFrame frameOf(const KeptPictures& kept, const Made& made) {
    return VideoFrame{kept.width(), kept.height(), made.bgra.get(), kept.width() * 4};
}

// Kept pictures handled side by side at most, so that their pictures made
// whole stay few.
constexpr size_t keptBatch = 32;

// Walks the kept pictures in order as `fold(i, frame, proposal)`, the
// frame and proposal made ahead for those the picks will take (each kept
// picture freed once passed): the faces and adjustments of a batch's frames
// are worked out side by side, the measures folded in order.
template <typename Fold>
void measureKept(KeptPictures& kept, const std::vector<TakeAccumulator>& takes, const SampleGate& gate,
                 const FacesOf& faces, Fold&& fold) {
    // The look-ahead works on copies, so working out picks for a batch does not move the real
    // accumulators. Those are moved only by the caller's picks inside fold. The copied picker must
    // see every kept time in the same order as the real one, so that "made" matches what the
    // fold's picks want.
    std::vector<TakeAccumulator> copies = takes;
    Picker ahead{copies, 0, gate};
    struct Ahead {
        size_t index;
        bool spread;
        std::unique_ptr<uint8_t[]> bgra;
        TakeAccumulator::Proposal proposal;
    };
    const size_t bytes = size_t(kept.width() * kept.height() * 4);
    const auto& times = kept.times();
    size_t next = 0;
    while (next < times.size()) {
        std::vector<Ahead> batch;
        size_t end = next;
        for (; end < times.size() && batch.size() < keptBatch; ++end)
            if (ahead.picks(times[end])) batch.push_back({end, ahead.spread, nullptr, {}});
        std::vector<std::exception_ptr> failures(batch.size());
        // Worker threads get the calling task's stop token through Task::Scope, so cancelling the
        // job stops the batch.
        const std::stop_token token = Task::currentToken();
        // Conversion and the costly proposals (faces and adjustments) run side by side. Each
        // failure is stored in its own slot and rethrown after the loop ends, so no exception
        // leaves the TBB body.
        Cores::execute([&] { tbb::parallel_for(size_t{0}, batch.size(), [&](size_t k) {
            Task::Scope scope(token);
            try {
                Task::checkCancellation();
                Ahead& a = batch[k];
                a.bgra = std::make_unique_for_overwrite<uint8_t[]>(bytes);
                kept.bgra(a.index, a.bgra.get());
                if (a.spread) a.proposal = TakeAccumulator::proposal(frameOf(kept, a), faces);
            } catch (...) {
                failures[k] = std::current_exception();
            }
        }); });
        for (auto& f : failures)
            if (f) std::rethrow_exception(f);
        size_t k = 0;
        // Every kept index is folded in order, picked or not. An unpicked one gets null frame and
        // proposal. Its picture is dropped, and a made BGRA copy is freed at once.
        for (size_t i = next; i < end; ++i) {
            const bool made = k < batch.size() && batch[k].index == i;
            const VideoFrame frame = made ? frameOf(kept, batch[k]) : VideoFrame{};
            fold(i, made ? &frame : nullptr, made ? &batch[k].proposal : nullptr);
            kept.drop(i);
            if (made) batch[k++].bgra.reset();
        }
        next = end;
    }
}
} // namespace

// A scalar input yields only its first value. A vector input "k" of filter "X" with three values
// yields "X.k.0" to "X.k.2"; a non-finite one is skipped, but the others keep their indices.
std::vector<std::pair<std::string, double>> adjustmentValues(const std::vector<AutoAdjustments::Filter>& filters) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& filter : filters) {
        for (const auto& input : filter.inputs) {
            std::string name = filter.name + "." + input.key;
            if (!input.isVector) {
                if (!input.values.empty() && std::isfinite(input.values[0])) out.emplace_back(name, input.values[0]);
                continue;
            }
            for (size_t j = 0; j < input.values.size(); ++j)
                if (std::isfinite(input.values[j])) out.emplace_back(name + "." + std::to_string(j), input.values[j]);
        }
    }
    return out;
}

// The interval is the span divided by at least one sample, and is never below 1 µs. A 0–3,000,000
// µs take with 6 samples is picked every 500,000 µs, starting at its first frame.
TakeAccumulator::TakeAccumulator(const SceneSpan& span, int64_t samples)
    : startUs_(span.startUs), endUs_(span.endUs),
      intervalUs_(std::max<int64_t>((span.endUs - span.startUs) / std::max<int64_t>(samples, 1), 1)),
      nextUs_(span.startUs), histogram_(256, 0), layout_(ColorLayout::cells, 0.0), layoutCount_(ColorLayout::cells, 0.0) {}

FacesOf storedFaces(int orientation) {
    // The detector works upright, but the adjustments read the stored frame, so each box is turned
    // back to stored orientation.
    return [orientation](const VideoFrame& frame) {
        std::vector<NormalizedBox> boxes;
        for (const auto& face : FaceDetector::detect(frame, orientation)) {
            const NormalizedBox& b = face.box;
            const Orientation::Box s = Orientation::storedBox(orientation, {b.x, b.y, b.w, b.h});
            boxes.push_back({s.x, s.y, s.w, s.h});
        }
        return boxes;
    };
}

bool TakeAccumulator::picks(int64_t atUs) {
    if (atUs < nextUs_) return false;
    // The next pick is due one interval after the frame actually taken, not after the schedule.
    // The sum saturates at INT64_MAX instead of overflowing.
    nextUs_ = atUs > INT64_MAX - intervalUs_ ? INT64_MAX : atUs + intervalUs_;
    return true;
}

void TakeAccumulator::measure(const VideoFrame& frame, const FacesOf& faces) { measure(frame, proposal(frame, faces)); }

// It reads only the frame and the faces, never the accumulator, which is why measureKept can call
// it on worker threads. With no faces callback, there are no boxes.
TakeAccumulator::Proposal TakeAccumulator::proposal(const VideoFrame& frame, const FacesOf& faces) {
    const std::vector<NormalizedBox> boxes = faces ? faces(frame) : std::vector<NormalizedBox>{};
    return adjustmentValues(
        AutoAdjustments::propose(frame.bytes(), frame.width, frame.height, frame.bytesPerRow, boxes));
}

void TakeAccumulator::measure(const VideoFrame& frame, const Proposal& proposal) {
    samplesSeen_ += 1;
    const int64_t w = frame.width, h = frame.height;
    const auto sums = channelSums(frame);
    blue_ += double(sums[0]);
    green_ += double(sums[1]);
    red_ += double(sums[2]);
    lumaRow_.resize(size_t(std::max<int64_t>(w, 0)));
    binRow_.resize(lumaRow_.size());
    for (int64_t y = 0; y < h; ++y) {
        const uint8_t* row = frame.bgra + y * frame.bytesPerRow;
        StatsKernels::luma(row, int(w), lumaRow_.data(), binRow_.data());
        // Since y < h and x < w, the integer divisions always land in the grid's rows and columns,
        // so the cell index stays in range.
        const int64_t cellRow = y * ColorLayout::rows / h * ColorLayout::columns;
        for (int64_t x = 0; x < w; ++x) {
            histogram_[size_t(binRow_[size_t(x)])] += 1;
            size_t cell = size_t(cellRow + x * ColorLayout::columns / std::max<int64_t>(w, 1));
            layout_[cell] += lumaRow_[size_t(x)];
            layoutCount_[cell] += 1;
            const uint8_t* p = row + x * 4;
            // The kernel's BGRA order is turned into red, green, blue for the bright neutrals.
            brightNeutrals_.add(p[2], p[1], p[0]);
        }
    }
    pixelCount_ += double(w * h);
    // Each frame adds one value per name it proposed. samplesSeen_ counts every measured frame and
    // is passed to the medians beside them.
    for (const auto& [name, value] : proposal) adjustments_[name].push_back(value);
}

// Settling a second time changes nothing. The nested optional tells "not settled" apart from
// "settled with no reading". Resetting brightNeutrals_ frees what it held.
void TakeAccumulator::settle() {
    if (settledBright_) return;
    settledBright_ = rgbOf(brightNeutrals_.reading());
    brightNeutrals_ = BrightNeutrals();
}

Take TakeAccumulator::finished() const {
    Take take;
    take.startUs = startUs_;
    take.endUs = endUs_;
    // With no pixels, n = 1, so the means are 0. Every percentile of an empty histogram comes out
    // as 1.0, and every layout cell as 0.
    const double n = std::max(pixelCount_, 1.0);
    take.meanRgb = {red_ / n / 255, green_ / n / 255, blue_ / n / 255};
    take.brightRgb = settledBright_ ? *settledBright_ : rgbOf(brightNeutrals_.reading());
    // This gives the first bin whose running share reaches p: if 5% of the pixels fall in bins up
    // to 12, lumaP05 = 12 / 255.
    auto percentile = [&](double p) {
        double running = 0;
        for (size_t b = 0; b < histogram_.size(); ++b) {
            running += double(histogram_[b]);
            if (running / n >= p) return double(b) / 255;
        }
        return 1.0;
    };
    take.lumaP05 = percentile(0.05);
    take.lumaP50 = percentile(0.5);
    take.lumaP95 = percentile(0.95);
    take.lumaLayout.resize(ColorLayout::cells);
    for (size_t k = 0; k < take.lumaLayout.size(); ++k)
        take.lumaLayout[k] = layoutCount_[k] > 0 ? layout_[k] / layoutCount_[k] / 255 : 0;
    take.autoAdjustments = ColorTakeSummary::medians(adjustments_, samplesSeen_);
    return take;
}

Measured measure(const std::filesystem::path& path, SourceLibrary& library, const JobContext& job, SceneScanMemo& memo) {
    return AnalysisGates::run([&] {
        FrameWalker video = FrameWalker::open(path, library);
        // Per mille of the whole, whether or not the scene pass runs first,
        // so that the request's unit does not depend on what is cached.
        const double sceneShare = memo.known(path).has_value() ? 0.0 : 0.5;
        JobContext scenePart = job.part(0, sceneShare);
        JobContext ownPart = job.part(sceneShare, 1);
        const FrameSize size = frameSize(video.storedSize.width, video.storedSize.height, longEdge);
        KeptPictures kept(size.width, size.height);
        // The scene scan calls wants() and keep() for each frame it decodes, so it fills kept at
        // this pass's size.
        const FrameWalker::Beside beside{size.width, size.height, FrameWalker::Transfer::bt709,
                                         [&](int64_t t) { return kept.wants(t); },
                                         [&](const VideoFrame& frame, int64_t t) { kept.keep(frame, t); }};
        SceneAnalyzer::Result scenes = SceneAnalyzer::scan(video, scenePart, memo, &beside);
        std::vector<TakeAccumulator> takes;
        for (const auto& span : ColorShiftDetector::takes(scenes.spans, scenes.colorSteps))
            takes.emplace_back(span, samplesPerTake);
        const FacesOf faces = storedFaces(video.orientation);
        Picker picker{takes};
        std::vector<Sample> samples;
        auto sample = [&](const VideoFrame& frame, int64_t t) {
            const auto sums = channelSums(frame);
            double d = double(std::max<int64_t>(frame.width * frame.height, 1)) * 255;
            samples.push_back({t, {double(sums[2]) / d, double(sums[1]) / d, double(sums[0]) / d}});
        };
        auto measureFrame = [&](const VideoFrame& frame, int64_t t) {
            if (picker.spread) takes[picker.current].measure(frame, faces);
            if (picker.sampled) sample(frame, t);
        };
        // Progress is clamped to the duration, so a frame shown past it still reports 100%.
        auto wanted = [&](int64_t t) {
            if (takes.empty()) return false;
            ownPart.report({EngineProgress::Phase::analyze, EngineProgress::Unit::microseconds,
                            std::min(t, scenes.durationUs), scenes.durationUs});
            return picker.picks(t);
        };
        using Proposal = TakeAccumulator::Proposal;
        measureKept(kept, takes, picker.gate, faces, [&](size_t i, const VideoFrame* frame, const Proposal* proposal) {
            Task::checkCancellation();
            if (ownPart.mustGiveWay()) ownPart.giveWay();
            const int64_t t = kept.times()[i];
            // wanted() runs for every kept time, so the real picker sees the same times as
            // measureKept's copy did. An unpicked frame arrives null and is skipped.
            if (!wanted(t) || !frame) return;
            if (picker.spread) takes[picker.current].measure(*frame, *proposal);
            if (picker.sampled) sample(*frame, t);
        });
        // The picks are resumed from the real picker's take and gate state, and only frames after
        // the last kept time are decoded. With nothing kept, the walk starts at the beginning.
        if (!kept.whole()) {
            const std::optional<int64_t> after =
                kept.times().empty() ? std::nullopt : std::optional<int64_t>(kept.times().back());
            // The same picks on copies over the track's shown times, ahead of
            // decoding: frames that no other refers to are left undecoded.
            std::vector<int64_t> foreseen;
            {
                std::vector<TakeAccumulator> copies = takes;
                Picker ahead{copies, picker.current, picker.gate};
                for (int64_t t : video.shownTimesUs())
                    if ((!after || t > *after) && ahead.picks(t)) foreseen.push_back(t);
            }
            // binary_search assumes foreseen is in ascending order.
            video.forEachFrame(size.width, size.height, FrameWalker::PixelFormat::bgra32, FrameWalker::Transfer::bt709,
                               ownPart, measureFrame, wanted,
                               [&](int64_t t) { return std::binary_search(foreseen.begin(), foreseen.end(), t); },
                               nullptr, after);
        }
        Task::checkCancellation();
        Measured measured;
        for (const auto& take : takes) measured.takes.push_back(take.finished());
        measured.samples = std::move(samples);
        return measured;
    });
}

// The 500 ms samples are measured too, but dropped here.
std::vector<Take> analyze(const std::filesystem::path& path, SourceLibrary& library, const JobContext& job, SceneScanMemo& memo) {
    return measure(path, library, job, memo).takes;
}

// A take without a bright colour keeps its record's bright value empty.
ColorStatsAnalysisRecord record(std::string assetId, std::string contentHash, std::string fingerprint,
                                const Measured& measured) {
    auto rgb = [](const RGB& c) { return MeanRgbRecord(c.r, c.g, c.b); };
    std::vector<ColorTakeRecord> takes;
    takes.reserve(measured.takes.size());
    for (const Take& t : measured.takes) {
        std::optional<MeanRgbRecord> bright;
        if (t.brightRgb) bright = rgb(*t.brightRgb);
        takes.emplace_back(SpanRecord{t.startUs, t.endUs}, rgb(t.meanRgb), bright, t.lumaP05, t.lumaP50, t.lumaP95,
                           t.lumaLayout, t.autoAdjustments);
    }
    std::vector<ColorSampleRecord> samples;
    samples.reserve(measured.samples.size());
    for (const Sample& s : measured.samples) samples.push_back({s.atUs, rgb(s.rgb)});
    return ColorStatsAnalysisRecord(std::move(assetId), std::move(contentHash), std::move(fingerprint),
                                    std::move(takes), std::move(samples));
}

} // namespace korvel::ColorAnalyzer
