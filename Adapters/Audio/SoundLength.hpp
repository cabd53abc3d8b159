#pragma once

#include <cstdint>
#include <optional>

struct AVFormatContext;

namespace korvel {

class OpenedMedia;

// How long a sound file says it is, and how far short of that its sound
// may stop before the file counts as cut short. The import and every sound
// road judge a file by these alone, so they give it one answer.
namespace SoundLength {
// Muxers and decoders round a track's last packet; a quarter second more
// is missing sound.
inline constexpr int64_t slackUs = 250'000;

// The length in microseconds a sound file states for `stream`, which
// `format` demuxes of `media`: a WAV's as its header gives its data, others' as libavformat read it. Nothing for
// movie files (their index is checked instead), files with a picture and
// lengths guessed from a bit rate.
std::optional<int64_t> statedUs(const AVFormatContext& format, int stream, const OpenedMedia& media);

// Whether sound that ends at `endUs` reaches its stated length, within the slack.
inline bool reaches(int64_t endUs, int64_t statedUs) { return endUs + slackUs >= statedUs; }
} // namespace SoundLength

} // namespace korvel
