/*
 * Turns a resolved timeline into a composition: tracks of timed edits mapping output ticks to
 * source ticks, plus instructions naming the tracks each frame range needs. build runs a Builder
 * through segments, overlays and the background fill, in that order. Each asks TrackAllocator for
 * a lane, opens a track the first time that lane is seen, and records the track id in layer maps
 * keyed by segment or overlay index. build then pads with a sourceless edit to the full duration
 * and sorts tracks by id. Finally it turns composed ranges, plus empty ranges outside the window,
 * into instructions.
 */
#include "Core/Timeline/Composition.hpp"

#include "korvel-engine/Jobs.hpp"
#include "Core/Timeline/TimedInsert.hpp"
#include "Core/Timeline/WideMath.hpp"
#include "Core/Time.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace korvel {

// Frame count times ticks per frame, multiplied in WideMath's wide type and narrowed back.
int64_t Composition::durationTicks() const { return WideMath::narrow(WideMath::mul(frameCount, grid.ticksPerFrame)); }

// Linear scan that returns the first track with the id, or nullptr if there is none.
const CompositionTrack* Composition::track(int32_t id) const {
    for (const auto& t : tracks)
        if (t.trackId == id) return &t;
    return nullptr;
}

// An edit covers output ticks [outStart, outStart + outDuration), and the first edit covering the
// tick decides. A sourceless gap edit, or a tick that TimedInsert cannot map, yields no time.
std::optional<TrackTime> Composition::sourceTime(int32_t trackId, int64_t outTicks) const {
    const CompositionTrack* t = track(trackId);
    if (!t) return std::nullopt;
    for (const auto& e : t->edits) {
        if (outTicks < e.outStart || outTicks - e.outStart >= e.outDuration) continue;
        if (!e.source) return std::nullopt;
        auto ticks = TimedInsert{e.outStart, e.outDuration, e.sourceStart, e.sourceDuration}.sourceTicks(outTicks);
        if (!ticks) return std::nullopt;
        return TrackTime{*e.source, *ticks, e.sourceTimescale};
    }
    return std::nullopt;
}

std::optional<TrackTime> Composition::shownTime(int32_t trackId, int64_t frame) const {
    const CompositionTrack* t = track(trackId);
    if (!t) return std::nullopt;
    // The frame is taken at its first output tick.
    const int64_t outTicks = WideMath::narrow(WideMath::mul(frame, grid.ticksPerFrame));
    for (const auto& e : t->edits) {
        if (outTicks < e.outStart || outTicks - e.outStart >= e.outDuration) continue;
        if (!e.source) return std::nullopt;
        // Unlike sourceTime, this asks TimedInsert for the shown tick and also passes the grid's
        // frame length.
        auto ticks = TimedInsert{e.outStart, e.outDuration, e.sourceStart, e.sourceDuration}.shownTicks(
            outTicks, grid.ticksPerFrame);
        if (!ticks) return std::nullopt;
        return TrackTime{*e.source, *ticks, e.sourceTimescale};
    }
    return std::nullopt;
}

// Returns the first instruction whose frame range contains the frame, or nullptr if none does.
const CompositionRun* Composition::instruction(int64_t frame) const {
    for (const auto& i : instructions)
        if (i.range.frames.contains(frame)) return &i;
    return nullptr;
}

namespace {

using Video = CompositionFacts::Video;

// Holds the build state: the composition being filled, the lane allocator, and trackOfLane, which
// maps a lane to its index in out.tracks. Track ids are lane + 1.
struct Builder {
    const ResolvedTimeline& timeline;
    const CompositionFacts& facts;
    Composition out;
    TrackAllocator lanes;
    std::map<int64_t, size_t> trackOfLane;

    int64_t tpf() const { return timeline.grid.ticksPerFrame; }

    int32_t place(const std::string& assetId, const std::string& role, int64_t firstFrame, int64_t endFrame) {
        int64_t lane = lanes.place(assetId, role, firstFrame, endFrame);
        // The id is lane + 1 and must fit int32.
        if (lane + 1 > INT32_MAX) throw EngineFailure::internalError("The composition could not add a track.");
        auto id = static_cast<int32_t>(lane + 1);
        // A lane reused by a later placement keeps its single track; only a new lane appends one.
        if (!trackOfLane.count(lane)) {
            trackOfLane[lane] = out.tracks.size();
            out.tracks.push_back({id, {}});
        }
        return id;
    }

    // Inverts the id = lane + 1 rule, and at() throws for an id that was never placed.
    CompositionTrack& trackWith(int32_t id) { return out.tracks[trackOfLane.at(id - 1)]; }

    // Lays source ticks [s, e) at timescale t over output frames f ..< f + n.
    void insert(int32_t id, const CompositionSource& source, const Video& video, int32_t t, int64_t s, int64_t e,
                int64_t f, int64_t n, std::optional<double> unscaledSpeed) {
        // Only an explicit speed of exactly 1 counts as unscaled; a missing speed is passed as not
        // unscaled.
        bool unscaled = unscaledSpeed && *unscaledSpeed == 1.0;
        auto piece = TimedInsert::make(timeline.grid, t, video.endTicks, video.timescale, s, e, f, n, unscaled);
        // When TimedInsert yields no piece, nothing is added, though the track placed for it
        // stays.
        if (!piece) return;
        auto& edits = trackWith(id).edits;
        // With no played duration, a single edit spans the whole slot.
        if (piece->playedDuration <= 0) {
            edits.push_back({source, piece->outStart, piece->outDuration, piece->sourceStart, piece->sourceDuration, t});
            return;
        }
        // Played at its pace, then its last tick held to the slot's end.
        edits.push_back({source, piece->outStart, piece->playedDuration, piece->sourceStart, piece->sourceDuration, t});
        // The held edit shows the last source tick, sourceStart + sourceDuration − 1, stretched
        // over what remains of the slot. A 100-tick slot played for 60 ticks becomes edits over
        // 0–60 and 60–100.
        edits.push_back({source, piece->outStart + piece->playedDuration, piece->outDuration - piece->playedDuration,
                         piece->sourceStart + piece->sourceDuration - 1, 1, t});
    }

    const Video& videoOf(const std::string& assetId) const {
        auto v = facts.videos.find(assetId);
        if (v == facts.videos.end()) {
            // A segment or overlay whose asset has no video facts aborts the whole build.
            throw TimelineError::missingSource(assetId).failure();
        }
        return v->second;
    }

    // Half-open overlap of [a, b) with the background frames; an empty [a, b) never overlaps.
    bool backgroundOverlaps(int64_t a, int64_t b) const {
        const auto& bg = timeline.backgroundFrames;
        return bg && bg->lowerBound < b && a < bg->upperBound && a < b;
    }

    // With a window, a segment is skipped unless both it and the window are non-empty and they
    // overlap. Each segment can take a clip, tail, tail-mask and mask track, keyed by its index.
    void segments(const std::optional<FrameRange>& window) {
        const auto& segs = timeline.segments;
        for (size_t i = 0; i < segs.size(); ++i) {
            const auto& seg = segs[i];
            auto idx = static_cast<int64_t>(i);
            if (window && !(seg.firstFrame < window->upperBound && window->lowerBound < seg.endFrame &&
                            !window->isEmpty() && seg.firstFrame < seg.endFrame)) {
                continue;
            }
            int64_t n = seg.endFrame - seg.firstFrame;
            int64_t s = seg.srcStartTicks;
            int64_t e = seg.srcEndTicks;
            // Stills get no clip track.
            if (!seg.still) {
                const Video& v = videoOf(seg.assetId);
                int32_t id = place(seg.assetId, "clip", seg.firstFrame, seg.endFrame);
                out.layers.clips[idx] = id;
                insert(id, {CompositionSource::Kind::asset, seg.assetId}, v, seg.timescale, s, e, seg.firstFrame, n,
                       seg.speed);
            }
            // Flash transitions add no tail.
            if (seg.transition && seg.transition->style != TransitionStyle::flash) {
                const auto& tr = *seg.transition;
                const auto& outgoing = segs.at(static_cast<size_t>(tr.outgoingSegment));
                // The tail plays the outgoing segment's tail ticks over the transition's frames,
                // starting at the incoming segment's first frame, with no speed.
                int64_t tailEnd = seg.firstFrame + tr.frames;
                int64_t ts = tr.tailStartTicks;
                int64_t te = tr.tailEndTicks;
                if (!outgoing.still) {
                    const Video& v = videoOf(outgoing.assetId);
                    int32_t id = place(outgoing.assetId, "tail", seg.firstFrame, tailEnd);
                    out.layers.tails[idx] = id;
                    insert(id, {CompositionSource::Kind::asset, outgoing.assetId}, v, outgoing.timescale, ts, te,
                           seg.firstFrame, tr.frames, std::nullopt);
                }
                // A still takes no track, yet as the outgoing picture it is
                // cut out by its mask as it was while it was shown.
                if (facts.matte && facts.matteAssetId == outgoing.assetId && backgroundOverlaps(seg.firstFrame, tailEnd)) {
                    int32_t mid = place("matte", "maskTail", seg.firstFrame, tailEnd);
                    out.layers.maskTails[idx] = mid;
                    insert(mid, {CompositionSource::Kind::matte, ""}, *facts.matte, outgoing.timescale, ts, te,
                           seg.firstFrame, tr.frames, std::nullopt);
                }
            }
            // A mask is added only when the matte belongs to this segment's asset and background
            // shows during the segment.
            if (facts.matte && facts.matteAssetId == seg.assetId && backgroundOverlaps(seg.firstFrame, seg.endFrame)) {
                int32_t id = place("matte", "mask", seg.firstFrame, seg.endFrame);
                out.layers.masks[idx] = id;
                insert(id, {CompositionSource::Kind::matte, ""}, *facts.matte, seg.timescale, s, e, seg.firstFrame,
                       n, seg.speed);
            }
        }
    }

    // Overlays without source ticks are skipped. A mask is added only when the overlay's matte key
    // has a matte in the facts.
    void overlays(const std::optional<FrameRange>& window) {
        const auto& ovs = timeline.overlays;
        for (size_t j = 0; j < ovs.size(); ++j) {
            const auto& ov = ovs[j];
            if (window && !(ov.firstFrame < window->upperBound && window->lowerBound < ov.endFrame &&
                            !window->isEmpty() && ov.firstFrame < ov.endFrame)) {
                continue;
            }
            if (!ov.srcTicks) continue;
            auto idx = static_cast<int64_t>(j);
            const Video& v = videoOf(ov.assetId);
            int32_t id = place(ov.assetId, "overlay", ov.firstFrame, ov.endFrame);
            out.layers.overlays[idx] = id;
            int64_t s = ov.srcTicks->lowerBound;
            int64_t e = ov.srcTicks->upperBound;
            int64_t n = ov.endFrame - ov.firstFrame;
            insert(id, {CompositionSource::Kind::asset, ov.assetId}, v, ov.timescale, s, e, ov.firstFrame, n,
                   std::nullopt);
            if (!ov.matteKey) continue;
            auto m = facts.overlayMattes.find(*ov.matteKey);
            if (m == facts.overlayMattes.end()) continue;
            int32_t mid = place("matte:" + *ov.matteKey, "overlayMask", ov.firstFrame, ov.endFrame);
            out.layers.overlayMasks[idx] = mid;
            insert(mid, {CompositionSource::Kind::overlayMatte, *ov.matteKey}, m->second, ov.timescale, s, e,
                   ov.firstFrame, n, std::nullopt);
        }
    }

    // Fills the background frames by repeating the fill video. Each loop is the source length
    // converted to grid ticks, at least 1. With 1800 source ticks at timescale 600 and a grid of
    // 30000, the loop is 90000. A 200000-tick span gives pieces of 90000, 90000 and 20000, the
    // last reading 20000·600/30000 = 400 source ticks.
    void background() {
        if (!facts.backgroundFillAsset || !timeline.backgroundFrames) return;
        auto v = facts.videos.find(*facts.backgroundFillAsset);
        // Unlike segments, a fill asset without video facts adds nothing and throws nothing.
        if (v == facts.videos.end()) return;
        const Video& video = v->second;
        auto [b0, b1] = *timeline.backgroundFrames;
        // The track and its layer id exist even when the duration check below returns before any
        // edit is added.
        int32_t id = place(*facts.backgroundFillAsset, "fill", b0, b1);
        out.layers.backgroundFill = id;
        // The loop runs at the grid: source ticks convert exactly when they can.
        int64_t sourceDuration = video.endTicks - video.firstPts;
        if (sourceDuration <= 0) return;
        int32_t gridScale = timeline.grid.timescale;
        int64_t loop = std::max<int64_t>(1, Microseconds::mulDiv(sourceDuration, gridScale, video.timescale));
        int64_t cursor = WideMath::narrow(WideMath::mul(b0, tpf()));
        int64_t end = WideMath::narrow(WideMath::mul(b1, tpf()));
        auto& edits = trackWith(id).edits;
        while (cursor < end) {
            int64_t piece = std::min(end - cursor, loop);
            int64_t src = piece == loop ? sourceDuration : Microseconds::mulDiv(piece, video.timescale, gridScale);
            edits.push_back({CompositionSource{CompositionSource::Kind::asset, *facts.backgroundFillAsset}, cursor, piece,
                             video.firstPts, src, video.timescale});
            cursor += piece;
        }
    }
};

} // namespace

// Collects the track ids a composed range reads. These are the segment's clip, its mask only while
// background shows, and its tail and tail mask while transitioning. Each overlay adds its track
// and mask, and the fill is added while background shows. Keys absent from a map add nothing.
std::vector<int32_t> CompositionLayout::requiredTracks(const ComposedRange& range, const LayerTracks& tracks) {
    std::vector<int32_t> ids;
    auto add = [&](const std::map<int64_t, int32_t>& map, int64_t key) {
        auto it = map.find(key);
        if (it != map.end()) ids.push_back(it->second);
    };
    if (range.segment) {
        int64_t s = *range.segment;
        add(tracks.clips, s);
        if (range.background) add(tracks.masks, s);
        if (range.transitioning) {
            add(tracks.tails, s);
            if (range.background) add(tracks.maskTails, s);
        }
    }
    for (int64_t o : range.overlays) {
        add(tracks.overlays, o);
        add(tracks.overlayMasks, o);
    }
    if (range.background && tracks.backgroundFill) ids.push_back(*tracks.backgroundFill);
    return ids;
}

Composition CompositionLayout::build(const ResolvedTimeline& timeline, const CompositionFacts& facts,
                                      std::optional<FrameRange> window) {
    Builder b{timeline, facts, {}, {}, {}};
    b.out.grid = timeline.grid;
    b.out.frameCount = timeline.frameCount;
    b.out.size = facts.size;
    b.out.hdr = facts.hdr;
    // These calls place lanes in this order: segments, then overlays, then the fill.
    b.segments(window);
    b.overlays(window);
    b.background();

    int64_t full = b.out.durationTicks();
    // With no tracks at all, an empty track is made with the id after the allocator's lanes, so
    // there is always a track to carry the gap edit.
    if (b.out.tracks.empty()) b.out.tracks.push_back({static_cast<int32_t>(b.lanes.count() + 1), {}});
    auto& first = b.out.tracks.front().edits;
    int64_t reach = 0;
    for (const auto& t : b.out.tracks)
        for (const auto& e : t.edits) reach = std::max(reach, e.outStart + e.outDuration);
    int64_t firstEnd = first.empty() ? 0 : first.back().outStart + first.back().outDuration;
    // If no edit reaches the full duration, a sourceless edit on the track created first covers
    // from the later of its own end and the overall reach up to the full duration. With a
    // first-track end of 300, a reach of 500 and a full duration of 900, the gap edit covers
    // 500–900.
    if (reach < full) first.push_back({std::nullopt, std::max(firstEnd, reach), full - std::max(firstEnd, reach), 0, 0, 0});
    std::sort(b.out.tracks.begin(), b.out.tracks.end(),
              [](const CompositionTrack& x, const CompositionTrack& y) { return x.trackId < y.trackId; });

    // Without a window, the whole timeline is the window.
    FrameRange w = window.value_or(FrameRange{0, timeline.frameCount});
    std::vector<ComposedRange> runs;
    // Frames outside the window become ranges with no segment, overlays or background, so their
    // instructions need no tracks.
    if (w.lowerBound > 0) runs.push_back(ComposedRange{{0, w.lowerBound}, std::nullopt, false, {}, false});
    for (auto& r : timeline.composedRanges(w)) runs.push_back(std::move(r));
    if (w.upperBound < timeline.frameCount) {
        runs.push_back(ComposedRange{{w.upperBound, timeline.frameCount}, std::nullopt, false, {}, false});
    }
    int64_t tpf = timeline.grid.ticksPerFrame;
    for (auto& r : runs) {
        CompositionRun i;
        // Instruction start and duration are in grid ticks, computed wide and narrowed like the
        // duration.
        i.start = WideMath::narrow(WideMath::mul(r.frames.lowerBound, tpf));
        i.duration = WideMath::narrow(WideMath::mul(r.frames.count(), tpf));
        i.requiredSourceTrackIDs = requiredTracks(r, b.out.layers);
        i.range = std::move(r);
        b.out.instructions.push_back(std::move(i));
    }
    return std::move(b.out);
}

} // namespace korvel
