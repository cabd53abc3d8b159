// Cuts a one-hour, 30 fps plan into segment windows with keys: 500 segments
// with a caption every 3 s through the first half, then 10,000 and 20,000
// cuts with as many captions, to show the listing stays linear.
#include "Core/Digest.hpp"
#include "Core/Protocol/Engine.hpp"
#include "Core/Windows/SegmentWindows.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace korvel;
namespace SW = korvel::SegmentWindows;

namespace {

// One hour in microseconds, 3,600,000,000; the `LL` keeps the product in 64 bits.
constexpr int64_t hourUs = 3600LL * 1000000;
constexpr int sourceCount = 10;

// Everything `SW::list` and `ResolvedTimeline` are given: the plan, a presentation-time table per
// source id, each source's path and hash, and each source's copy layout; `std::less<>` lets the
// maps be searched without building a `std::string` key.
struct Fixture {
    RenderPlan plan;
    std::map<std::string, PTSTable, std::less<>> tables;
    SW::Sources sources;
    SW::Copyables copyable;
};

// captions = 0: a caption every 3 s through the first half; otherwise that
// many, evenly over the hour.
Fixture makeFixture(int segmentCount, int captions) {
    Fixture f;
    f.plan.version = 1;
    f.plan.canvas = {VideoFormat::vertical, 1080, 1920, {30, 1}};
    f.plan.durationUs = hourUs;
    for (int i = 0; i < sourceCount; ++i) {
        std::string id = "src" + std::to_string(i);
        // 108,000 presentation times 1000 ticks apart at a timescale of 30000, one frame every
        // 1/30 s, so each table spans 3600 s, the whole hour.
        std::vector<int64_t> pts(108000);
        for (size_t k = 0; k < pts.size(); ++k) pts[k] = static_cast<int64_t>(k) * 1000;
        f.tables[id] = PTSTable(30000, pts, 108000LL * 1000);
        f.sources[id] = {"/media/" + id + ".mp4", Digest::sha256(id)};
        // A sync point every 30000 ticks (each second) with 1,500,000 bytes before each, 3600 in
        // all, ending where the table ends.
        CopyableSource c;
        c.timescale = 30000;
        for (int64_t s = 0; s < 3600; ++s) {
            c.syncTicks.push_back(s * 30000);
            c.bytesBefore.push_back(s * 1500000);
        }
        c.totalBytes = 3600LL * 1500000;
        c.endTicks = 108000LL * 1000;
        f.copyable[id] = c;
    }
    uint64_t seed = 12345;
    // A 64-bit linear congruential step with a fixed seed, so every run builds the same plan.
    auto next = [&] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL; };
    // Integer division: 500 segments give 7,200,000 µs each, 20,000 give 180,000 µs.
    const int64_t length = hourUs / segmentCount;
    for (int i = 0; i < segmentCount; ++i) {
        Segment s;
        s.assetId = "src" + std::to_string(next() % sourceCount);
        // Source starts stay inside the first 3000 s, so even a 7.2 s piece at speed 1.5 (10.8 s
        // of source) ends well within the 3600 s table.
        s.srcStartUs = static_cast<int64_t>(next() % 3000) * 1000000 + static_cast<int64_t>(next() % 1000000);
        s.outStartUs = i * length;
        s.outEndUs = (i + 1) * length;
        // Every seventh segment plays at 1.5, so its source span is 1.5 times its output span.
        s.speed = i % 7 == 0 ? 1.5 : 1.0;
        s.srcEndUs = s.srcStartUs + static_cast<int64_t>(static_cast<double>(length) * s.speed);
        // Every third segment zooms from 1.0 to 1.2 across its own output span.
        if (i % 3 == 0) s.transform.keyframes = {{s.outStartUs, {0.5, 0.5}, 1.0}, {s.outEndUs, {0.45, 0.5}, 1.2}};
        // Every fifth segment but the first enters by a 300 ms dissolve; segment 0 has nothing
        // before it to dissolve from.
        if (i % 5 == 0 && i > 0) s.transitionIn = TransitionIn{TransitionStyle::smooth, 300000};
        f.plan.segments.push_back(s);
    }
    std::vector<int64_t> starts;
    // With no count given, 600 starts, one every 3 s through the first 1800 s.
    if (captions == 0)
        for (int64_t t = 0; t < hourUs / 2; t += 3000000) starts.push_back(t);
    else
        for (int i = 0; i < captions; ++i) starts.push_back(hourUs / captions * i);
    for (int64_t t : starts) {
        TextItem item;
        item.id = "c" + std::to_string(t);
        item.outStartUs = t;
        // Five sixths of the spacing keeps counted captions apart: 10,000 over the hour are
        // 360,000 µs apart and each lasts 300,000 µs.
        item.outEndUs = t + (captions == 0 ? 2500000 : hourUs / captions * 5 / 6);
        item.box = {0.1, 0.7, 0.8, 0.2};
        item.style.color = "#FFFFFF";
        item.lines = {TextLine{{TextRun{"word", t, (t + item.outEndUs) / 2, false, std::nullopt},
                                TextRun{"words", (t + item.outEndUs) / 2, item.outEndUs, true, std::nullopt}},
                               std::nullopt}};
        f.plan.textItems.push_back(item);
    }
    // One look covering minutes 15 to 20.
    ColorStackEntry grade;
    grade.kind = ColorStackEntry::Look{"warm", 0.4};
    grade.outStartUs = hourUs / 4;
    grade.outEndUs = hourUs / 3;
    f.plan.colorStack.push_back(grade);
    return f;
}

// Returns the middle time after sorting, the upper middle when `runs` is even; `runs` must be at
// least one.
template <class F> double medianMilliseconds(int runs, F&& body) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        body();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

} // namespace

int main() {
    std::printf("segment_windows: listing a plan's render windows (no ffmpeg counterpart: nothing else lists them); "
                "load average %s at the start\n",
                loadAverage().c_str());
    const std::string engine = Engine::renderId(1);
    struct Size {
        int segments, captions;
    };
    for (Size size : {Size{500, 0}, Size{10000, 10000}, Size{20000, 20000}}) {
        Fixture f = makeFixture(size.segments, size.captions);
        // Nine timed runs for the small plan, three for the large ones.
        const int runs = size.segments > 500 ? 3 : 9;
        for (RenderVariant variant : {RenderVariant::after, RenderVariant::before}) {
            for (bool withCopies : {false, true}) {
                // The plan is resolved and its timeline built outside the timed body, so `listMs`
                // covers only the listing.
                RenderPlan resolved = f.plan.resolved(variant);
                ResolvedTimeline timeline(resolved, f.tables, {});
                const SW::Copyables none;
                // Without copies an empty set is passed, so no window can be a copy.
                const SW::Copyables& copyable = withCopies ? f.copyable : none;
                size_t windows = 0, copies = 0;
                // Each run overwrites the counts, so the printed ones come from the last run.
                double listMs = medianMilliseconds(runs, [&] {
                    auto list = SW::list(resolved, timeline, f.sources, {}, variant, engine, copyable);
                    windows = list.size();
                    copies = static_cast<size_t>(std::count_if(list.begin(), list.end(), [](auto& w) { return w.copy; }));
                });
                // The timeline keeps its own copy of the tables: 1.08M presentation times here.
                double resolveMs = medianMilliseconds(runs, [&] { ResolvedTimeline(resolved, f.tables, {}); });
                std::printf("segment_windows variant=%-6s copyable=%-3s segments=%d captions=%zu windows=%zu copies=%zu "
                            "list=%.2f ms resolve+table-copy=%.2f ms\n",
                            variant == RenderVariant::after ? "after" : "before", withCopies ? "yes" : "no",
                            size.segments, f.plan.textItems.size(), windows, copies, listMs, resolveMs);
            }
        }
    }
    return 0;
}
