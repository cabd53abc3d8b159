#pragma once

// Where a recogniser that hears a long clip a window at a time cuts it: in
// a pause near each window's end, so that no word is cut in two and no more
// than one window is ever held.

#include "Core/Speech/SpeechSound.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace korvel::HearingWindows {

// Where a window that starts at the first of `window` ends, in samples from
// there: the middle of the longest quiet stretch (SilenceDetector's runs over
// its 10 ms levels) in the window's second half, the later of equals; the
// whole window when there is none of 100 ms or more, or when the stretch
// lasts to the window's end. Only the second half is searched, so that
// windows stay long: a clip n windows long is heard in fewer than 2n + 1.
int64_t end(std::span<const float> window);

// Where each window of at most `windowSamples` (at least one) ends, in
// samples, reading one window at a time; the last is the sound's count. An
// empty sound has no windows.
std::vector<int64_t> ends(const SpeechSound& sound, int64_t windowSamples);

} // namespace korvel::HearingWindows
