#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvel {

class PCMSource;

// Changes the duration of one channel without changing its pitch, by
// waveform-similarity overlap-add; very short material is resampled.
namespace TimeScale {
// Output length round(n / speed). Speed 1, not above 0 or not a number gives
// the input back. Fails with invalidParams when the output would be longer
// than PCMAudio::maximumFrames: the speed comes from the client's plan.
std::vector<float> stretch(const std::vector<float>& samples, double speed);
// The first `frames` samples of stretch() of one channel of `input` (fewer
// when the whole stretch is shorter), the same samples bit for bit. Only the
// input they are made from is read, a window at a time: time and memory
// follow `frames`, whatever the speed.
std::vector<float> stretch(const PCMSource& input, int channel, double speed, int64_t frames);
// Linear resampling to `count` samples.
std::vector<float> resampled(const std::vector<float>& samples, size_t count);
} // namespace TimeScale

} // namespace korvel
