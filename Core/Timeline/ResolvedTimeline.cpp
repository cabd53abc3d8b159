/*
 * Resolves a render plan onto the output frame grid and answers questions about the result. The
 * constructor turns each plan segment into whole output frames and source ticks snapped to real
 * presentation times. It works out each segment's incoming transition from the segment resolved
 * just before it, then resolves overlays and the background the same way. Any 64-bit overflow is
 * rethrown against the plan value that caused it. The query methods read only the stored segments,
 * overlays, background range and shared tables. `sourceFrame` maps through `TimedInsert` exactly
 * as the compositor does, and `composedRanges` splits a window wherever anything starts or stops.
 */
#include "Core/Timeline/ResolvedTimeline.hpp"

#include "Core/ClientText.hpp"
#include "Core/Plan/EngineSource.hpp"
#include "Core/Protocol/Contract.hpp"
#include "Core/Timeline/TimedInsert.hpp"
#include "Core/Timeline/WideMath.hpp"
#include "Core/Time.hpp"

#include <algorithm>

namespace korvel {

// Maps each error kind to the client-facing failure. A kind outside the switch falls through to an
// internal error that carries `what()`.
EngineFailure TimelineError::failure() const {
    switch (kind) {
    case Kind::missingSource:
        return korvel::missingSource(assetId, SourceUse::pictures);
    case Kind::emptySource:
        return EngineFailure::unsupportedFormat("Asset " + ClientText::quoted(assetId) + " has no frames that can be shown.");
    }
    return EngineFailure::internalError(what());
}

namespace {

using Microseconds::roundedToInt64;
using WideMath::sum;

// Returns the presentation time nearest `ticks`. The table must have at least one entry, which
// `nonEmptyTable` guarantees for every caller in this file.
int64_t snap(const PTSTable& table, int64_t ticks) { return table.pts[table.nearestIndex(ticks)]; }

// Where a stretch starts. A movie whose first picture comes after time 0
// (an empty edit, or a decode delay no edit takes back) keeps its sound on
// the movie's clock: snapped to that picture, the clip would run early
// against its own sound, so before it the first picture is held.
// Before time 0 is time 0, as for every instant of a plan.
int64_t startOf(const PTSTable& table, int64_t ticks) {
    ticks = std::max<int64_t>(ticks, 0);
    // For example, with a first picture at 1000 ticks, a request for 400 stays at 400, while 1500
    // snaps to the nearest real picture.
    return ticks < table.pts.front() ? ticks : snap(table, ticks);
}

// Computed in 128 bits, so the gap between any two `int64_t` values, even opposite extremes,
// cannot overflow.
__int128 distance(int64_t a, int64_t b) {
    __int128 d = static_cast<__int128>(a) - b;
    return d < 0 ? -d : d;
}

// The end of a source stretch: snapped to a real frame when one lies within a
// quarter of an output frame, the exact tick otherwise, the source end when
// the stretch runs past it.
int64_t stretchEnd(const PTSTable& table, int64_t t, double frameSeconds) {
    if (t >= table.endTicks) return table.endTicks;
    int64_t c = snap(table, t);
    // At 30 fps on a 30000 timescale this gives 1/30 × 0.25 × 30000 = 250 ticks of tolerance.
    int64_t quarter = roundedToInt64((frameSeconds * 0.25) * table.timescale);
    return distance(c, t) <= quarter ? c : t;
}

// Gives a missing asset and an asset with no pictures distinct errors, so `TimelineError::failure`
// can word each one differently.
const PTSTable& nonEmptyTable(const ResolvedTimeline::Tables& tables, const std::string& id) {
    auto it = tables.find(id);
    if (it == tables.end()) throw TimelineError::missingSource(id);
    if (it->second->pts.empty()) throw TimelineError::emptySource(id);
    return *it->second;
}

// Arithmetic that leaves 64 bits is the fault of one plan value: the client
// hears which, as it would for a value that does not read.
template <class F> auto naming(std::vector<std::string> path, const std::string& found, F&& f) {
    try {
        return f();
    } catch (const TimeOverflow&) {
        // Only overflow is renamed; a `TimelineError` or any other exception passes through
        // unchanged.
        throw outOfRange(std::move(path), found);
    }
}

// Builds a client path such as plan / segments / <position 3> / outEndUs for error reports.
std::vector<std::string> at(const char* list, size_t index, const char* key) {
    return {"plan", list, positionKey(index), key};
}

// A source stretch is the output span times the speed: a fast segment names
// its speed, a slow one the end of its span.
std::vector<std::string> stretchKey(const Segment& s, size_t index) {
    return at("segments", index, s.speed > 1 ? "speed" : "outEndUs");
}
std::string stretchFound(const Segment& s) { return s.speed > 1 ? numberText(s.speed) : std::to_string(s.outEndUs); }

using Tables = ResolvedTimeline::Tables;

// The transition into segment i from the segment resolved just before it,
// when the two meet and it lasts a frame or more.
std::optional<ResolvedTransition> transitionInto(const RenderPlan& plan, size_t i, int64_t first, int64_t count,
                                                 const std::vector<ResolvedSegment>& segments, const Tables& tables,
                                                 const FrameGrid& grid) {
    const Segment& s = plan.segments[i];
    // Requires a transition on this segment, a previously resolved segment, and for that segment
    // to end exactly on this one's first frame; a gap or overlap cancels it.
    if (!s.transitionIn || segments.empty() || segments.back().endFrame != first) return std::nullopt;
    const ResolvedSegment& p = segments.back();
    // The transition can never outlast the incoming segment, and one shorter than a frame on the
    // grid is dropped.
    int64_t n = std::min(count, grid.frame(s.transitionIn->durationUs));
    if (n < 1) return std::nullopt;
    ResolvedTransition t;
    t.style = s.transitionIn->style;
    t.frames = n;
    // Indexes the resolved list, which can be shorter than the plan because empty segments are
    // skipped.
    t.outgoingSegment = static_cast<int64_t>(segments.size() - 1);
    if (p.still) {
        // A still has no frames to run on, so its tail is the single instant at which it ends.
        t.tailStartTicks = t.tailEndTicks = p.srcEndTicks;
        return t;
    }
    auto it = tables.find(p.assetId);
    if (it == tables.end() || it->second->pts.empty()) return std::nullopt;
    const PTSTable& table = *it->second;
    const size_t outgoing = static_cast<size_t>(p.planIndex);
    const Segment& left = plan.segments[outgoing];
    // The tail covers the transition's n output frames at the outgoing segment's speed and is
    // capped at the source end. Overflow is blamed on the outgoing segment's speed or span key.
    int64_t tailEnd = naming(stretchKey(left, outgoing), stretchFound(left), [&] {
        int64_t len = roundedToInt64(((grid.frameDurationSeconds() * static_cast<double>(n)) * p.speed) * table.timescale);
        return std::min(table.endTicks, sum(p.srcEndTicks, len));
    });
    __int128 lastFrame = static_cast<__int128>(table.endTicks) - table.pts.back();
    // When the tail is shorter than the source's final frame, as when the outgoing stretch already
    // reached `endTicks`, the last frame is used instead. Example: end 3000, last pts 2900,
    // stretch end 3000 gives a tail of 0, which is under 100, so the tail becomes [2900, 3000).
    if (static_cast<__int128>(tailEnd) - p.srcEndTicks < lastFrame) {
        t.tailStartTicks = table.pts.back();
        t.tailEndTicks = table.endTicks;
    } else {
        t.tailStartTicks = p.srcEndTicks;
        t.tailEndTicks = tailEnd;
    }
    return t;
}

// Overlay j on the output frames, its span in its source's ticks; none
// when it covers no frame.
std::optional<ResolvedOverlay> resolvedOverlay(const VideoOverlay& o, size_t j, const FrameGrid& grid,
                                               const Tables& tables, const std::set<std::string, std::less<>>& stills) {
    int64_t first = grid.frame(o.outStartUs), end = grid.frame(o.outEndUs);
    // An overlay that covers no whole output frame is dropped.
    if (first >= end) return std::nullopt;
    const double W = grid.frameDurationSeconds();
    const int64_t count = naming(at("videoOverlays", j, "outEndUs"), std::to_string(o.outEndUs),
                                 [&] { return WideMath::narrow(static_cast<__int128>(end) - first); });
    ResolvedOverlay r;
    r.planIndex = static_cast<int64_t>(j);
    r.assetId = o.assetId;
    r.role = o.role;
    r.firstFrame = first;
    r.endFrame = end;
    if (stills.count(o.assetId)) {
        r.timescale = 1;
    } else {
        const PTSTable& table = nonEmptyTable(tables, o.assetId);
        int64_t start = naming(at("videoOverlays", j, "srcStartUs"), std::to_string(o.srcStartUs),
                               [&] { return startOf(table, table.ticks(o.srcStartUs)); });
        r.srcTicks = naming(at("videoOverlays", j, "srcEndUs"), std::to_string(o.srcEndUs), [&] {
            // The overlay's own source-to-output ratio, with both spans subtracted in 128 bits
            // before the conversion to double.
            double ratio = static_cast<double>(static_cast<__int128>(o.srcEndUs) - o.srcStartUs) /
                           static_cast<double>(static_cast<__int128>(o.outEndUs) - o.outStartUs);
            // For example, 60 frames at 30 fps with ratio 0.5 on a 600 timescale gives 2 s × 0.5 ×
            // 600 = 600 ticks.
            int64_t len = roundedToInt64(((W * static_cast<double>(count)) * ratio) * table.timescale);
            int64_t stop = stretchEnd(table, sum(start, len), W);
            // The range always ends at least one tick after it starts, so it is never empty.
            return TickRange{start, std::max(stop, sum(start, 1))};
        });
        r.timescale = table.timescale;
    }
    r.rect = o.rect;
    r.opacity = o.opacity;
    r.window = o.window;
    r.cornerRadiusPct = o.cornerRadiusPct;
    r.matteKey = o.matteKey;
    return r;
}

} // namespace

namespace {
// Wraps a copy of each table in its own shared pointer to const.
ResolvedTimeline::Tables shared(const std::map<std::string, PTSTable, std::less<>>& tables) {
    ResolvedTimeline::Tables out;
    for (const auto& [id, table] : tables) out.emplace(id, std::make_shared<const PTSTable>(table));
    return out;
}
} // namespace

ResolvedTimeline::ResolvedTimeline(const RenderPlan& plan, const std::map<std::string, PTSTable, std::less<>>& tables,
                                   const std::set<std::string, std::less<>>& stills)
    : ResolvedTimeline(plan, shared(tables), stills) {}

bool ResolvedTimeline::operator==(const ResolvedTimeline& o) const {
    auto sameTables = [](const Tables& a, const Tables& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
            // Pointers are equal when they are the same object, or when both are non-null and
            // their tables compare equal. Key order matters, but the map keeps keys sorted.
            return x.first == y.first && (x.second == y.second || (x.second && y.second && *x.second == *y.second));
        });
    };
    return grid == o.grid && frameCount == o.frameCount && segments == o.segments && overlays == o.overlays &&
           backgroundFrames == o.backgroundFrames && sameTables(tables, o.tables);
}

ResolvedTimeline::ResolvedTimeline(const RenderPlan& plan, Tables sourceTables, const std::set<std::string, std::less<>>& stills)
    : grid(naming({"plan", "canvas", "fps"}, std::to_string(plan.canvas.fps.num) + "/" + std::to_string(plan.canvas.fps.den),
                  [&] { return FrameGrid(plan.canvas.fps); })),
      tables(std::move(sourceTables)) {
    const double W = grid.frameDurationSeconds();
    frameCount = naming({"plan", "durationUs"}, std::to_string(plan.durationUs), [&] { return grid.frame(plan.durationUs); });

    for (size_t i = 0; i < plan.segments.size(); ++i) {
        const Segment& s = plan.segments[i];
        int64_t first = grid.frame(s.outStartUs), end = grid.frame(s.outEndUs);
        // Segments that cover no whole frame are skipped, so `planIndex` is the only link back to
        // the plan.
        if (first >= end) continue;
        ResolvedSegment r;
        r.planIndex = static_cast<int64_t>(i);
        r.assetId = s.assetId;
        r.firstFrame = first;
        r.endFrame = end;
        r.speed = s.speed;
        r.transform = s.transform;
        const int64_t count = naming(at("segments", i, "outEndUs"), std::to_string(s.outEndUs),
                                     [&] { return WideMath::narrow(static_cast<__int128>(end) - first); });
        const double frames = static_cast<double>(count);

        // Runs before this segment is pushed, so `segments.back()` is still the previous one.
        r.transition = transitionInto(plan, i, first, count, segments, tables, grid);

        if (stills.count(s.assetId)) {
            r.still = true;
            // Still times stay in microseconds (`stillTimescale`) and are not snapped. For
            // example, 90 frames at 30 fps and speed 1 gives 3,000,000 ticks.
            r.srcStartTicks = s.srcStartUs;
            int64_t len = naming(stretchKey(s, i), stretchFound(s),
                                 [&] { return roundedToInt64(((W * frames) * s.speed) * 1000000.0); });
            r.srcEndTicks = naming(at("segments", i, "srcStartUs"), std::to_string(s.srcStartUs),
                                   [&] { return sum(s.srcStartUs, len); });
            r.timescale = stillTimescale;
        } else {
            const PTSTable& table = nonEmptyTable(tables, s.assetId);
            r.srcStartTicks = naming(at("segments", i, "srcStartUs"), std::to_string(s.srcStartUs),
                                     [&] { return startOf(table, table.ticks(s.srcStartUs)); });
            int64_t len = naming(stretchKey(s, i), stretchFound(s),
                                 [&] { return roundedToInt64(((W * frames) * s.speed) * table.timescale); });
            r.srcEndTicks = naming(stretchKey(s, i), stretchFound(s), [&] {
                return stretchEnd(table, sum(r.srcStartTicks, len), W);
            });
            r.timescale = table.timescale;
        }
        segments.push_back(std::move(r));
    }

    for (size_t j = 0; j < plan.videoOverlays.size(); ++j) {
        if (auto r = resolvedOverlay(plan.videoOverlays[j], j, grid, tables, stills)) overlays.push_back(std::move(*r));
    }

    if (plan.background) {
        int64_t a = grid.frame(plan.background->outStartUs), b = grid.frame(plan.background->outEndUs);
        // A background range is kept only when it covers at least one frame.
        if (a < b) backgroundFrames = FrameRange{a, b};
    }
}

std::optional<int64_t> ResolvedTimeline::segmentIndex(int64_t f) const {
    // A linear scan; if segments overlap, the earliest one in the list wins.
    for (size_t i = 0; i < segments.size(); ++i)
        if (segments[i].firstFrame <= f && f < segments[i].endFrame) return static_cast<int64_t>(i);
    return std::nullopt;
}

int64_t ResolvedTimeline::sourceTicks(const ResolvedSegment& s, int64_t f) const {
    double offset = grid.frameDurationSeconds() * static_cast<double>(static_cast<__int128>(f) - s.firstFrame);
    // Example: 15 frames into a segment at 30 fps is 0.5 s; at speed 2 on a 600 timescale that
    // adds 600 ticks. The result is not snapped to a picture.
    return sum(s.srcStartTicks, roundedToInt64((offset * s.speed) * s.timescale));
}

std::optional<SourceFrameRef> ResolvedTimeline::sourceFrame(int64_t f) const {
    auto index = segmentIndex(f);
    if (!index) return std::nullopt;
    const ResolvedSegment& s = segments[*index];
    auto it = tables.find(s.assetId);
    // Returns nothing for an asset with no table or an empty table.
    if (it == tables.end() || it->second->pts.empty()) return std::nullopt;
    const PTSTable& table = *it->second;
    // The frame the composition draws: the clip's insert, mapped the same
    // way the compositor maps it.
    auto clip = TimedInsert::make(grid, s.timescale, table.endTicks, table.timescale, s.srcStartTicks, s.srcEndTicks,
                                  s.firstFrame, s.endFrame - s.firstFrame, s.speed == 1.0);
    if (!clip) return std::nullopt;
    // The frame's start on the grid is f × `ticksPerFrame`. `shownTicks` then maps the middle of
    // the frame into source ticks, and `indexOnScreen` picks the picture showing at that tick.
    auto ticks = clip->shownTicks(WideMath::narrow(WideMath::mul(f, grid.ticksPerFrame)), grid.ticksPerFrame);
    if (!ticks) return std::nullopt;
    return SourceFrameRef{s.assetId, table.pts[static_cast<size_t>(table.indexOnScreen(*ticks))], table.timescale};
}

std::vector<ComposedRange> ResolvedTimeline::composedRanges(FrameRange window) const {
    std::vector<ComposedRange> ranges;
    if (window.isEmpty()) return ranges;
    // The window's own ends are always cuts. Boundaries inside it are added, while points outside
    // it are ignored.
    std::vector<int64_t> cuts{window.lowerBound, window.upperBound};
    auto cut = [&](int64_t point) {
        if (window.lowerBound <= point && point < window.upperBound) cuts.push_back(point);
    };
    for (const auto& s : segments) {
        cut(s.firstFrame);
        cut(s.endFrame);
        // The end of a transition is also a cut, so `transitioning` flips exactly at that frame.
        if (s.transition) cut(s.firstFrame + s.transition->frames);
    }
    for (const auto& o : overlays) {
        cut(o.firstFrame);
        cut(o.endFrame);
    }
    if (backgroundFrames) {
        cut(backgroundFrames->lowerBound);
        cut(backgroundFrames->upperBound);
    }
    std::sort(cuts.begin(), cuts.end());
    // Example: window [0,100), a segment [0,60) with a 10-frame transition and an overlay [30,80)
    // give cuts 0, 10, 30, 60, 80, 100, which form five ranges.
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (size_t k = 0; k + 1 < cuts.size(); ++k) {
        int64_t a = cuts[k];
        ComposedRange r;
        r.frames = {a, cuts[k + 1]};
        // Every boundary is a cut, so the state at a range's first frame holds across the whole
        // range.
        r.segment = segmentIndex(a);
        if (r.segment) {
            const auto& s = segments[*r.segment];
            r.transitioning = s.transition && a < s.firstFrame + s.transition->frames;
        }
        for (size_t i = 0; i < overlays.size(); ++i)
            if (overlays[i].firstFrame <= a && a < overlays[i].endFrame) r.overlays.push_back(static_cast<int64_t>(i));
        r.background = backgroundFrames && backgroundFrames->contains(a);
        ranges.push_back(std::move(r));
    }
    return ranges;
}

int64_t TrackAllocator::place(const std::string& assetId, const std::string& role, int64_t firstFrame,
                              int64_t endFrame) {
    for (size_t i = 0; i < lanes.size(); ++i) {
        Lane& lane = lanes[i];
        // A lane is reused only for the same asset and role, and only once its last stretch has
        // ended by `firstFrame`; the first such lane is taken.
        if (lane.assetId == assetId && lane.role == role && lane.endFrame <= firstFrame) {
            lane.endFrame = endFrame;
            return static_cast<int64_t>(i);
        }
    }
    // Example: placing [0,50) gives lane 0, then [30,60) needs lane 1 because lane 0 runs until
    // 50, and [50,70) reuses lane 0.
    lanes.push_back({assetId, role, endFrame});
    return static_cast<int64_t>(lanes.size() - 1);
}

} // namespace korvel
