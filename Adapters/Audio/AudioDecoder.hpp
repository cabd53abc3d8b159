#pragma once

#include "Core/Audio/PCMAudio.hpp"
#include "korvel-engine/Jobs.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <optional>
#include <vector>

struct AVFormatContext;
struct AVStream;

namespace korvel {

class OpenedMedia;
namespace FFmpeg {
struct FormatCloser;
}

// The one reader of sound files: a file's first readable audio track as
// float PCM at the asked rate and channel count. Mono sources are copied to
// both channels of a stereo read; a stereo source read for one channel is
// the mean of its pair. The channel count of the first buffer holds to the
// end, whatever layout or rate later ones have, and every sample is finite
// and within ±16.
namespace AudioDecoder {
// 48 kHz with `channels` channels. Throws EngineFailure (-32001 missing file,
// -32602 no audio track, -32002 "This audio track cannot be read." for a rate
// no sound has, -32002 "<name> is cut short or damaged, so its end can't be
// read." for a movie whose samples lie past its end or sound that stops well
// before the length its file states (also when the file was cut while it was
// read), reading failures of "This audio track") or Cancelled.
// Every read goes through an opening the caller holds: a source's is the
// library's (SourceLibrary::media), one the engine wrote itself (an
// isolated voice it keeps) an OpenedMedia of its path.
PCMAudio read(const OpenedMedia& media, int channels, const JobContext& job);
// The same sound at 48 kHz handed over piece by piece, in order, without
// keeping it: each piece holds one span per channel. Same failures as read().
using Piece = std::function<void(const std::vector<std::span<const float>>& channels)>;
void stream(const OpenedMedia& media, int channels, const JobContext& job, const Piece& piece);
// One channel at any rate.
std::vector<float> readMono(const OpenedMedia& media, int sampleRate, const JobContext& job);
// The converter's own limit; a header that claims more is no sound we can map.
constexpr int maximumSourceChannels = 64;
// Whether a source's sample rate is one real sound is recorded at; the
// decoder refuses others as "This audio track cannot be read."
bool readableRate(int rate);
// Whether the track's header describes sound the decoder reads: a rate as
// above (FLAC's own stream info included) and at most 64 channels. The
// decoder refuses others, before any work, as "This audio track cannot be read."
bool readableTrack(const AVStream& stream);
// The same sound at `rate` instead of 48 kHz.
void streamAt(const OpenedMedia& media, int rate, int channels, const JobContext& job, const Piece& piece);
// The demuxer every decode starts on: the file read through `media`, its
// streams found. A caller that looks at the streams before the decode hands
// this one to it, so the file is searched once. Throws SystemError.
using Searched = std::unique_ptr<AVFormatContext, FFmpeg::FormatCloser>;
Searched searched(const OpenedMedia& media);
// streamAt on `opened`, made by searched() and not read from since; a
// null one is searched here.
void streamAt(const OpenedMedia& media, Searched opened, int rate, int channels, const JobContext& job,
              const Piece& piece);
// One decode, through an opening the caller holds, handing the sound to
// each listener at its own rate and channel count, piece by piece, exactly
// as streamAt would hand it to that listener alone. Same failures; pieces
// may have left for some listeners when it fails.
struct Listener {
    int rate = 0, channels = 0;
    Piece piece;
};
void streamEach(const OpenedMedia& media, const std::vector<Listener>& listeners, const JobContext& job);
// The failure of a track the decoder does not read: -32002 "This audio track cannot be read."
EngineFailure unreadable();
// For tests: runs on the decoding thread each time a decode has opened its
// file and checked what the file states, before any sound is read; it may
// change the file, as another program could at that moment. An empty hook
// takes it away.
using OpenedHook = std::function<void(const std::filesystem::path& path)>;
void whenOpened(OpenedHook hook);
} // namespace AudioDecoder

} // namespace korvel
