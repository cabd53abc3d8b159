#include "Core/Windows/SegmentWindows.hpp"

#include "Core/Digest.hpp"
#include "korvel-engine/Jobs.hpp"
#include "Core/Timeline/WideMath.hpp"
#include "Core/Time.hpp"
#include "Core/Windows/TimeIndex.hpp"

#include <algorithm>
#include <cmath>

namespace korvel::SegmentWindows {

namespace {

using Wide = __int128;

// The plan as seen from [fromUs, toUs): the captions and grades that touch it,
// in plan order; everything else as it is.
class NearbyPlan {
public:
    explicit NearbyPlan(const RenderPlan& plan)
        : plan_(plan), near_(plan), text_(spans(plan.textItems)), color_(spans(plan.colorStack)) {}

    const RenderPlan& within(int64_t fromUs, int64_t toUs) {
        near_.textItems.clear();
        for (size_t i : text_.touching(fromUs, toUs)) near_.textItems.push_back(plan_.textItems[i]);
        near_.colorStack.clear();
        for (size_t i : color_.touching(fromUs, toUs)) near_.colorStack.push_back(plan_.colorStack[i]);
        return near_;
    }

private:
    static std::vector<TimeIndex::Span> spans(const std::vector<TextItem>& items) {
        std::vector<TimeIndex::Span> out;
        for (const auto& item : items) out.push_back({item.outStartUs, item.outEndUs});
        return out;
    }
    // An open end reaches the plan's edge.
    static std::vector<TimeIndex::Span> spans(const std::vector<ColorStackEntry>& steps) {
        std::vector<TimeIndex::Span> out;
        for (const auto& step : steps)
            out.push_back({step.outStartUs.value_or(INT64_MIN), step.outEndUs.value_or(INT64_MAX)});
        return out;
    }

    const RenderPlan& plan_;
    RenderPlan near_;
    TimeIndex text_, color_;
};

bool isNeutral(const TransformKeyframe& k) { return k.scale == 1.0 && k.center.x == 0.5 && k.center.y == 0.5; }

// Nothing in the record but the source itself: the window may be copied.
bool isPlain(const Part& p) {
    return p.speed == 1.0 && !p.transition && p.overlays.empty() && p.text.empty() && !p.entrances &&
           p.color.empty() && !p.background && std::all_of(p.transform.begin(), p.transform.end(), isNeutral);
}

SegmentWindow window(FrameRange frames, const FrameGrid& grid, std::string fingerprint,
                     std::optional<CopyRange> copy = std::nullopt) {
    SegmentWindow w;
    w.key = Digest::sha256(fingerprint);
    w.firstFrame = frames.lowerBound;
    w.endFrame = frames.upperBound;
    w.outStartUs = grid.us(frames.lowerBound);
    w.outEndUs = grid.us(frames.upperBound);
    w.fingerprint = std::move(fingerprint);
    w.copy = std::move(copy);
    return w;
}

// What one listing decides every window from.
class Listing {
public:
    Listing(const RenderPlan& plan, const ResolvedTimeline& timeline, const Sources& sources, const Mattes& mattes,
            RenderVariant variant, std::string_view engineVersion, const Copyables& copyable)
        : timeline_(timeline), sources_(sources), mattes_(mattes), variant_(variant), engineVersion_(engineVersion),
          copyable_(copyable), nearby_(plan) {
        if (!copyable.empty()) edited_ = CopyPlanner::framesEdited(plan, timeline, variant);
    }

    // The frames of a segment inside the plan; windows past its end, or
    // before its start, don't exist.
    FrameRange shown(const ResolvedSegment& s) const {
        return {std::max<int64_t>(s.firstFrame, 0), std::min(s.endFrame, std::max<int64_t>(0, timeline_.frameCount))};
    }

    // The plan as seen from those frames: every window of the segment lies
    // inside them.
    const RenderPlan& near(FrameRange shown) {
        return nearby_.within(timeline_.grid.us(shown.lowerBound), timeline_.grid.us(shown.upperBound));
    }

    // The copy windows of a segment: the untouched runs of a copyable source
    // whose record holds nothing but the source. With `only`, the runs of
    // other frames are passed over before their records are built.
    std::vector<SegmentWindow> copies(const ResolvedSegment& s, FrameRange shown, const RenderPlan& near,
                                      std::optional<FrameRange> only = std::nullopt) const {
        std::vector<SegmentWindow> windows;
        auto source = copyable_.find(s.assetId);
        auto named = sources_.find(s.assetId);
        if (source == copyable_.end() || named == sources_.end() || s.speed != 1.0 ||
            s.timescale != source->second.timescale)
            return windows;
        const FrameGrid& grid = timeline_.grid;
        // Merged and in order: only those touching the segment matter.
        auto first = std::upper_bound(edited_.begin(), edited_.end(), shown.lowerBound,
                                      [](int64_t f, const FrameRange& r) { return f < r.upperBound; });
        auto last = std::lower_bound(first, edited_.end(), shown.upperBound,
                                     [](const FrameRange& r, int64_t f) { return r.lowerBound < f; });
        std::vector<FrameRange> edits(first, last);
        if (s.transition) edits.push_back({s.firstFrame, s.firstFrame + s.transition->frames});
        auto framing = CopyPlanner::framing(s, grid);
        edits.insert(edits.end(), framing.begin(), framing.end());
        auto free = CopyPlanner::subtract(CopyPlanner::merged(std::move(edits)), {shown});
        for (const auto& range : free) {
            for (const auto& run : CopyPlanner::split(range, s, source->second, grid)) {
                Task::checkCancellation();
                if (only && run.frames != *only) continue;
                Part record = part(run.frames, s, near, timeline_, sources_, mattes_, variant_, engineVersion_);
                if (!isPlain(record)) continue;
                CopyRange copy{s.assetId, run.ticks.lowerBound, run.ticks.upperBound};
                windows.push_back(window(run.frames, grid,
                                         copyFingerprint(named->second.contentHash, run.ticks.lowerBound,
                                                         run.ticks.upperBound, s.timescale, engineVersion_),
                                         std::move(copy)));
            }
        }
        return windows;
    }

    // The render windows of a segment: its two-second windows less the
    // copied frames.
    std::vector<SegmentWindow> renders(const ResolvedSegment& s, FrameRange shown, const RenderPlan& near,
                                       const std::vector<FrameRange>& copied) const {
        std::vector<SegmentWindow> windows;
        for (const auto& range : CopyPlanner::subtract(copied, frameRanges(s, timeline_.grid, shown))) {
            Task::checkCancellation();
            Part record = part(range, s, near, timeline_, sources_, mattes_, variant_, engineVersion_);
            windows.push_back(window(range, timeline_.grid, record.canonicalText()));
        }
        return windows;
    }

private:
    const ResolvedTimeline& timeline_;
    const Sources& sources_;
    const Mattes& mattes_;
    RenderVariant variant_;
    std::string_view engineVersion_;
    const Copyables& copyable_;
    std::vector<FrameRange> edited_;  // plan-wide, merged
    NearbyPlan nearby_;
};

} // namespace

std::string copyFingerprint(std::string_view contentHash, int64_t srcStartTicks, int64_t srcEndTicks,
                            int32_t timescale, std::string_view engineVersion) {
    std::string text = "copy:";
    text += contentHash;
    text += ":" + std::to_string(srcStartTicks) + ":" + std::to_string(srcEndTicks) + ":" + std::to_string(timescale) +
            ":";
    text += engineVersion;
    return text;
}

std::vector<FrameRange> frameRanges(const ResolvedSegment& s, const FrameGrid& grid) {
    return frameRanges(s, grid, {s.firstFrame, s.endFrame});
}

std::vector<FrameRange> frameRanges(const ResolvedSegment& s, const FrameGrid& grid, FrameRange within) {
    // The timeline's reader refuses such speeds; without it the walk below
    // would never reach the segment's end.
    if (!(s.speed > 0) || !std::isfinite(s.speed)) throw TimeOverflow();
    const int64_t from = std::max(s.firstFrame, within.lowerBound), to = std::min(s.endFrame, within.upperBound);
    if (from >= to) return {};
    const int64_t srcStartUs = Microseconds::roundedToInt64(static_cast<double>(s.srcStartTicks) * 1000000.0 /
                                                           static_cast<double>(s.timescale));
    const Wide firstOff = (Wide{srcStartUs} / segmentUs + 1) * segmentUs;

    // The boundary reached after k more buckets of source time. It never
    // decreases with k; one beyond every representable time is past the end.
    auto boundary = [&](Wide k) -> int64_t {
        Wide span = firstOff + k * segmentUs - srcStartUs;
        if (span > INT64_MAX) return s.endFrame;
        double g = std::round(static_cast<double>(span) / s.speed);
        if (!(g < 9223372036854775808.0)) return s.endFrame;
        try {
            Wide b = Wide{s.firstFrame} + grid.frame(static_cast<int64_t>(g));
            return b >= s.endFrame ? s.endFrame : static_cast<int64_t>(b);
        } catch (const TimeOverflow&) {
            return s.endFrame;
        }
    };
    // The first bucket from k on whose boundary lies past `frame`. Buckets
    // that add no frame (a fast segment, or the part before `within`) are
    // skipped by galloping instead of walking them one by one.
    auto firstPast = [&](Wide k, int64_t frame) {
        if (boundary(k) > frame) return k;
        Wide step = 1;
        while (boundary(k + step) <= frame) step *= 2;
        Wide lo = k + step / 2 + (step == 1 ? 1 : 0), hi = k + step;
        while (lo < hi) {
            Wide mid = lo + (hi - lo) / 2;
            if (boundary(mid) > frame) hi = mid;
            else lo = mid + 1;
        }
        return lo;
    };

    // The window that holds `from` starts at the last boundary not after it.
    Wide k = 0;
    int64_t start = s.firstFrame;
    if (from > s.firstFrame) {
        k = firstPast(0, from);
        if (k > 0) start = std::max(start, boundary(k - 1));
    }
    std::vector<int64_t> bounds{std::max(start, from)};
    for (;;) {
        Task::checkCancellation();
        int64_t b = boundary(k);
        if (b >= to) {
            bounds.push_back(to);
            break;
        }
        if (b > bounds.back()) {
            bounds.push_back(b);
            ++k;
            continue;
        }
        k = firstPast(k, bounds.back());
    }
    std::vector<FrameRange> ranges;
    for (size_t i = 0; i + 1 < bounds.size(); ++i) ranges.push_back({bounds[i], bounds[i + 1]});
    return ranges;
}

std::vector<SegmentWindow> list(const RenderPlan& plan, const ResolvedTimeline& timeline, const Sources& sources,
                                const Mattes& mattes, RenderVariant variant, std::string_view engineVersion,
                                const Copyables& copyable) {
    Listing listing(plan, timeline, sources, mattes, variant, engineVersion, copyable);
    std::vector<SegmentWindow> windows;
    for (const auto& s : timeline.segments) {
        const FrameRange shown = listing.shown(s);
        if (shown.lowerBound >= shown.upperBound) continue;
        const RenderPlan& near = listing.near(shown);
        std::vector<FrameRange> copied;
        for (auto& w : listing.copies(s, shown, near)) {
            copied.push_back({w.firstFrame, w.endFrame});
            windows.push_back(std::move(w));
        }
        for (auto& w : listing.renders(s, shown, near, copied)) windows.push_back(std::move(w));
    }
    std::stable_sort(windows.begin(), windows.end(),
                     [](const SegmentWindow& a, const SegmentWindow& b) { return a.firstFrame < b.firstFrame; });
    return windows;
}

std::optional<CopyRange> copyRange(FrameRange w, std::string_view key, const RenderPlan& plan,
                                   const ResolvedTimeline& timeline, const Sources& sources, const Mattes& mattes,
                                   RenderVariant variant, std::string_view engineVersion, const Copyables& copyable) {
    try {
        auto index = timeline.segmentIndex(w.lowerBound);
        if (!index || copyable.empty()) return std::nullopt;
        const ResolvedSegment& s = timeline.segments[*index];
        // Decided as the listing of this very plan decides it: a key listed
        // for another plan names pictures this one may no longer show.
        Listing listing(plan, timeline, sources, mattes, variant, engineVersion, copyable);
        const FrameRange shown = listing.shown(s);
        if (shown.lowerBound >= shown.upperBound) return std::nullopt;
        for (const auto& copy : listing.copies(s, shown, listing.near(shown), w))
            if (copy.key == key) return copy.copy;
        return std::nullopt;
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
        // Whatever cannot be worked out is rendered instead.
        return std::nullopt;
    }
}

std::string fingerprint(FrameRange w, const RenderPlan& plan, const ResolvedTimeline& timeline, const Sources& sources,
                        const Mattes& mattes, RenderVariant variant, std::string_view engineVersion) {
    auto index = timeline.segmentIndex(w.lowerBound);
    if (!index) {
        return "gap:" + std::to_string(WideMath::narrow(Wide{w.upperBound} - w.lowerBound)) + ":" +
               std::string(engineVersion);
    }
    return part(w, timeline.segments[*index], plan, timeline, sources, mattes, variant, engineVersion).canonicalText();
}

} // namespace korvel::SegmentWindows
