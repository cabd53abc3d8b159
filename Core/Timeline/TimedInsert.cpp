#include "Core/Timeline/TimedInsert.hpp"

#include "Core/Timeline/WideMath.hpp"
#include "Core/Time.hpp"

#include <algorithm>

namespace korvel {

std::optional<TimedInsert> TimedInsert::make(const FrameGrid& grid, int32_t t, int64_t endTicks, int32_t endTimescale,
                                             int64_t s, int64_t e, int64_t f, int64_t n, bool unscaled) {
    int64_t tpf = grid.ticksPerFrame;
    int64_t sourceEnd = Microseconds::mulDiv(endTicks, t, endTimescale);
    int64_t end = std::min(sourceEnd, e);
    int64_t start = std::min(end - 1, s);
    int64_t sourceDuration = end - start;
    int64_t outStart = WideMath::narrow(WideMath::mul(f, tpf));
    int64_t outDuration = WideMath::narrow(WideMath::mul(n, tpf));
    int32_t gridScale = grid.timescale;
    int64_t played = 0;
    if (unscaled) {
        // In whole ticks: a source short by exactly a frame, as a clip on a
        // canvas at twice its rate is once sampled mid-frame, is scaled; in
        // seconds it came out a hair under and lost its last output frame.
        const WideMath::Wide source = WideMath::mul(sourceDuration, gridScale), out = WideMath::mul(outDuration, t);
        if ((source > out ? source - out : out - source) < WideMath::mul(tpf, t)) {
            if (source > out) {
                sourceDuration = Microseconds::mulDiv(outDuration, t, gridScale);
            } else {
                // Rounded to the grid, the last frame still starts inside.
                outDuration = std::max(Microseconds::mulDiv(sourceDuration, gridScale, t), outDuration - tpf + 1);
            }
        } else if (e >= sourceEnd && out - WideMath::mul(sourceDuration, gridScale) >= WideMath::mul(tpf, t)) {
            // A clip laid past its picture's end (its sound runs on, as the
            // probe's duration counts it): slowed to fill its slot, the
            // picture would drift from its own sound.
            played = std::clamp<int64_t>(Microseconds::mulDiv(sourceDuration, gridScale, t), 1, outDuration);
            if (played == outDuration) played = 0;
        }
    }
    if (outDuration <= 0) return std::nullopt;
    return TimedInsert{outStart, outDuration, start, sourceDuration, played};
}

std::optional<int64_t> TimedInsert::sourceTicks(int64_t outTicks) const {
    if (outDuration <= 0 || outTicks < outStart || outTicks - outStart >= outDuration) return std::nullopt;
    const int64_t played = playedDuration > 0 ? playedDuration : outDuration;
    if (outTicks - outStart >= played) return WideMath::narrow(WideMath::add(sourceStart, sourceDuration - 1));
    WideMath::Wide into = WideMath::mul(outTicks - outStart, sourceDuration) / played;
    return WideMath::narrow(WideMath::add(sourceStart, into));
}

std::optional<int64_t> TimedInsert::shownTicks(int64_t outTicks, int64_t frameTicks) const {
    if (outDuration <= 0 || outTicks < outStart || outTicks - outStart >= outDuration) return std::nullopt;
    const int64_t played = playedDuration > 0 ? playedDuration : outDuration;
    const int64_t last = WideMath::narrow(WideMath::add(sourceStart, sourceDuration - 1));
    if (outTicks - outStart >= played) return last;
    // The middle at twice the output's resolution, so an odd frame length
    // (1001 ticks at 29.97 fps) halves exactly.
    const WideMath::Wide middle = WideMath::add(WideMath::mul(outTicks - outStart, 2), frameTicks);
    const WideMath::Wide scaled = WideMath::mul(middle, sourceDuration), over = WideMath::mul(played, 2);
    const WideMath::Wide into = scaled / over - (scaled % over == 0 ? 1 : 0);
    return std::clamp(WideMath::narrow(WideMath::add(sourceStart, std::max<WideMath::Wide>(into, 0))), sourceStart, last);
}

} // namespace korvel
