#pragma once

#include "Adapters/Media/IndexedVideo.hpp"
#include "korvel-engine/TickTime.hpp"

#include <filesystem>
#include <optional>

namespace korvel {

class OpenedMedia;

// Reads an opened video file's picture track into its IndexedVideo and
// checks it: the first and the last frame must decode, so that renders fail
// early with a plain sentence.
namespace VideoIndexer {

// The most samples a track may have; more is refused rather than expanded.
inline constexpr uint64_t maxSamples = uint64_t{1} << 23;

// Throws EngineFailure (-32002) with the sentence of what went wrong.
// Without `checkEnd` the last frame is not decoded up front: for readers that
// walk the whole track anyway and word a damaged end themselves, and for
// renders that check it meanwhile. Read through the library's opening of
// the file, which the video's readers then share.
IndexedVideo open(const OpenedMedia& media, bool checkEnd = true);

// The check open() makes of the last frame shown: decoding it may take a
// whole GOP. Throws -32002 "<name> is cut short or damaged, so its end can't
// be read." when it does not decode.
void checkEnd(const IndexedVideo& video);

// Where the picture opened by open() starts on its file's clock, so that the
// file's sound is placed by the same clock: 0 for movie files (their edits
// place each track on the movie's clock). Nothing for files without video
// and files whose picture can't be read otherwise; throws Cancelled, and
// -32002 "<name> is cut short or damaged, so its end can't be read." for a
// picture cut short.
std::optional<TickTime> demuxedStart(const OpenedMedia& media);

// The samples of a track read packet by packet through libavformat, for
// tracks whose stored tables can't be walked (fragmented movies). Throws
// EngineFailure.
std::vector<MovieSample> readSamples(const std::filesystem::path& path, const MovieTrack& track);

} // namespace VideoIndexer
} // namespace korvel
