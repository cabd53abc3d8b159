#pragma once

#include "Core/Timeline/FrameGrid.hpp"

#include <cstdint>
#include <optional>

namespace korvel {

// Source ticks [sourceStart, sourceStart + sourceDuration) at the source's
// timescale laid linearly over output ticks [outStart, outStart + outDuration)
// at the grid. The composition's tracks and the timeline's source frame both
// map through it, so grain always follows the frame that is drawn.
struct TimedInsert {
    int64_t outStart = 0;
    int64_t outDuration = 0;
    int64_t sourceStart = 0;
    int64_t sourceDuration = 0;
    // Output ticks over which the source plays; past them, to outDuration,
    // its last tick is held. 0 when it plays over all of them.
    int64_t playedDuration = 0;

    // Lays source ticks [s, e) at timescale t over output frames f ..< f + n,
    // cut at the source's end (`endTicks` at `endTimescale`). With `unscaled`
    // a range within one frame of its output length is shortened instead of
    // scaled, and a stretch that runs to its picture's end a frame or more
    // before its output does plays at its own pace and holds its last
    // picture. Nothing when no output time is left.
    static std::optional<TimedInsert> make(const FrameGrid& grid, int32_t t, int64_t endTicks, int32_t endTimescale,
                                           int64_t s, int64_t e, int64_t f, int64_t n, bool unscaled);

    // The source ticks shown at an output time; nothing outside the insert.
    std::optional<int64_t> sourceTicks(int64_t outTicks) const;
    // The tick an output frame (starting at `outTicks`, `frameTicks` long)
    // shows: the last one before the source time of the frame's middle,
    // exactly. The picture on screen at that tick is the frame's, at any
    // source pace; one that starts just at the middle shows from the next
    // output frame on, as a rate converter rounds halves up (ffmpeg's fps
    // filter). Nothing outside the insert.
    std::optional<int64_t> shownTicks(int64_t outTicks, int64_t frameTicks) const;

    bool operator==(const TimedInsert&) const = default;
};

} // namespace korvel
