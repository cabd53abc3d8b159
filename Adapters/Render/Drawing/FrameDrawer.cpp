/*
 * Sets up a drawer's parts from its inputs and keeps the state its frames share. Text items are
 * cut to the window and indexed by time. Background fills, grading and the text rasterizer are
 * built over the canvas, and each video gets how its frames read. `preflight` checks the plan
 * before any frame, `picture` sends a frame to the layered or banded road, and frame timings are
 * noted under a lock.
 */
#include "Adapters/Render/Drawing/FrameDrawer.hpp"

#include "Adapters/Render/Drawing/BackgroundFills.hpp"
#include "Adapters/Render/Drawing/Grading.hpp"
#include "Adapters/Render/Drawing/Placement.hpp"
#include "Adapters/Render/Sources/VideoFrames.hpp"
#include "Adapters/Text/TextRasterizer.hpp"
#include "Core/Plan/HexColor.hpp"
#include "Core/Text/Palette.hpp"

#include <map>
#include <vector>

namespace korvel {

namespace {
// Keeps items overlapping the half-open window in microseconds. For a window of [1000, 2000), an
// item spanning [2000, 2500) is dropped and one spanning [500, 1001) is kept.
std::vector<TextItem> textIn(const std::vector<TextItem>& items, std::optional<FrameRange> window, const FrameGrid& grid) {
    if (!window) return items;
    std::vector<TextItem> kept;
    int64_t startUs = grid.us(window->lowerBound), endUs = grid.us(window->upperBound);
    for (const auto& item : items)
        if (startUs < item.outEndUs && item.outStartUs < endUs) kept.push_back(item);
    return kept;
}

// Spans keep item order, so an index from the time index is an index into the items.
std::vector<SegmentWindows::TimeIndex::Span> spansOf(const std::vector<TextItem>& items) {
    std::vector<SegmentWindows::TimeIndex::Span> spans;
    spans.reserve(items.size());
    for (const auto& item : items) spans.push_back({item.outStartUs, item.outEndUs});
    return spans;
}
} // namespace

// The initialisers read `inputs_`, `textItems_` after it is moved or built, which holds because
// members are declared in that order.
FrameDrawer::FrameDrawer(RenderInputs inputs, LayerTracks tracks, std::optional<FrameRange> window)
    : inputs_(std::move(inputs)), tracks_(std::move(tracks)), canvas_(inputs_.size),
      textItems_(textIn(inputs_.plan.textItems, window, inputs_.timeline.grid)), textIndex_(spansOf(textItems_)) {
    Placement placement{canvas_, inputs_.recipe};
    fills_ = std::make_unique<BackgroundFills>(inputs_.stills, inputs_.videos, tracks_.backgroundFill, placement);
    grading_ = std::make_unique<Grading>(inputs_.plan.colorStack, inputs_.recipe, canvas_, inputs_.timeline);
    // With no shared caches given, the drawer makes its own, so the rasterizer always has caches
    // that live as long as the inputs.
    if (!inputs_.text) inputs_.text = std::make_shared<TextCaches>();
    text_ = std::make_unique<TextRasterizer>(inputs_.size, canvas_.unit,
                                             inputs_.plan.textEntrances.value_or(std::map<std::string, TextEntrance>{}),
                                             *inputs_.text);
    const FrameGrid& grid = inputs_.timeline.grid;
    // Frame length in ms, for example 1001 ticks at 30000 gives 33.37. A timescale of 0 or less
    // gives 0 instead of dividing by zero.
    double frameMs = grid.timescale > 0 ? static_cast<double>(grid.ticksPerFrame) / grid.timescale * 1000 : 0;
    timings_ = FrameTimings(frameMs);
    for (const auto& [id, video] : inputs_.videos) {
        // Null videos get no reading.
        if (video) readings_.emplace(id, VideoFrames::reading(*video, inputs_.recipe.dynamicRange));
    }
}

FrameDrawer::~FrameDrawer() = default;

int64_t FrameDrawer::atUs(int64_t frame) const { return inputs_.timeline.grid.us(frame); }

std::vector<const TextItem*> FrameDrawer::textAt(int64_t t) const {
    std::vector<const TextItem*> shown;
    // An item shows while outStartUs <= t < outEndUs; none reaches past the last instant.
    const int64_t next = t == INT64_MAX ? t : t + 1;
    for (size_t i : textIndex_.touching(t, next)) shown.push_back(&textItems_[i]);
    return shown;
}

void FrameDrawer::preflight() {
    for (const auto& item : textItems_) {
        text_->entrance(item); // resolved every time, even for validated text
        std::string key = TextRasterizer::validationKey(item);
        // Keys found in the shared validated set skip layout, so later drawers on the same caches
        // do not redo it.
        if (text_->validated()->contains(key)) continue;
        // Built and thrown away: only the checks it makes matter here.
        Palette(item, TextRasterizer::defaultHighlight());
        text_->layout(item);
        // Recorded only after layout returns, so an item that throws is checked again next time.
        text_->validated()->insert(key);
    }
    for (const auto& step : inputs_.plan.colorStack) {
        if (const auto* look = step.look()) {
            ColorStackEntry::checkLook(look->look);
        } else if (const auto* correct = step.correct()) {
            correct->adjustments.check();
        }
    }
    if (inputs_.plan.background.hasValue()) {
        // Parsed for its checks only; the components are not kept.
        if (const auto* solid = inputs_.plan.background->fill.solid()) HexColor::components(solid->color);
    }
}

RGBAImage FrameDrawer::picture(int64_t frame, const ComposedRange& range, const PixelRun& run,
                               const SourceFrames& sources, PixelDomain out) const {
    // Most frames are one placed clip, graded, with logos and text: drawn
    // band by band, each band finished while it is in cache.
    if (run.road == PixelRoad::layered) return layered(frame, range, sources, out);
    return banded(frame, range, run, sources, out);
}

RGBAImage FrameDrawer::picture(int64_t frame, const ComposedRange& range, const SourceFrames& sources,
                               PixelDomain out) const {
    // With no recipe, the road comes from the frame's facts, then is checked against the decoded
    // sources.
    return picture(frame, range, readable(range, PixelRecipe::road(facts(frame, range)), sources), sources, out);
}

void FrameDrawer::noteFrame(double milliseconds) {
    // Frames are drawn on many threads, so the timings are only touched under the lock.
    std::lock_guard guard(lock_);
    timings_.note(milliseconds);
}

FrameTimings FrameDrawer::timings() const {
    std::lock_guard guard(lock_);
    // A copy taken under the lock.
    return timings_;
}

} // namespace korvel
