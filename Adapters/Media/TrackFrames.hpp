#pragma once

#include "Adapters/Media/VideoDecoder.hpp"
#include "Adapters/Media/IndexedVideo.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct AVFrame;

namespace korvel {

// Decodes the frames of an opened video track from its stored samples, as
// they come out of libavcodec: the opening checks, the readers that walk a
// track, and the render's pictures all start here.
namespace TrackFrames {

// A frame's presentation time, or the decoder's best guess without one.
int64_t timeOf(const AVFrame& frame);

// The key frame a sample's picture decodes from: the last one before it, or
// an earlier one for a picture shown before that key frame (an open GOP's
// leading pictures refer to the GOP before).
size_t decodeStart(const std::vector<MovieSample>& samples, size_t target);

// The file a track's sample offsets point into: the opening the track
// holds while the file is still the one opened, else opened here. Throws
// SystemError.
std::shared_ptr<const RandomAccessFile> samplesFile(const std::filesystem::path& path, const VideoTrack& track);

// Whether some decoder of this engine reads the track's first description.
bool canDecode(const VideoTrack& track);

// What the first frame that the first samples give tells.
struct FirstFrame {
    // The colour tags its bitstream carries; nothing when it says nothing.
    std::optional<AssetColor> color;
    // What the picture road reads it as without tags: see ColorTags::untagged.
    AssetColor untagged;
    FrameCoding coding;
};
// A decoder refused memory half way can drop a picture without a word (an
// H.264 decoder conceals what a slice lacked, and its frame threads answer
// that the data did not decode), so these and decodeFrame decode a second
// time, as confirmFrame does, before they answer that a frame does not come
// out: damage fails the same way twice, a passing shortage does not.
//
// The first frame's facts; nothing when it does not decode. Throws only
// std::bad_alloc and the shortage a decoder was refused.
std::optional<FirstFrame> firstFrame(const std::filesystem::path& path, const VideoTrack& track);
// Whether the frame of a sample (decode order) decodes. Throws as
// firstFrame.
bool decodes(const std::filesystem::path& path, const VideoTrack& track, size_t sample);

// Decodes from the key frame before `sample` until its own frame comes out,
// which goes to `use`. `checkpoint` runs before every sample and may throw.
// Answers whether the frame came out; when not, `decoderError` gets the
// decoder's last error (0 when none). Throws what reading the file throws,
// and the shortage a decoder is refused.
bool decodeFrame(const RandomAccessFile& file, const VideoTrack& track, size_t sample,
                 const std::function<void(AVFrame&)>& use, const std::function<void()>& checkpoint,
                 int* decoderError);
// What proves a frame that a decoder did not give is the file's fault: the
// frame decoded again from its key frame by a decoder of its own on one
// thread (VideoDecoder::Tuning::confirming), which another thread's refused
// allocation can't cut short. Every frame road asks it before it answers
// that a frame is damaged. As decodeFrame; a refusal met on the way is
// thrown as the shortage it is. `rough` as the walk's, so that the frame is
// the one the walk would have given; `from`, when earlier, is decoded too,
// from the key frame before it.
bool confirmFrame(const RandomAccessFile& file, const VideoTrack& track, size_t sample,
                  const std::function<void(AVFrame&)>& use, const std::function<void()>& checkpoint,
                  int* decoderError, bool rough = false, size_t from = SIZE_MAX);

// Decodes the samples in decode order from the sync sample at or before
// `from`, handing each frame as it comes out (presentation order) to `take`,
// which answers false to stop. `checkpoint` runs before every sample. Answers
// the decoder's last error (0 when none); throws what reading the file throws.
// `rough` skips deblocking, for pictures that are shrunk many times over.
// Samples `skippable` answers true for are not decoded when nothing refers
// to their pictures (where the codec marks them), so those never reach `take`.
// A frame of another sample that does not come out is confirmed
// (confirmFrame) before it is left out as damaged: it reaches `take` in its
// place when it comes out there, and a refusal there is thrown as the
// shortage. An error of a lane's decoder is confirmed alike: when the
// samples it came in decode cleanly there, the walk throws the shortage.
// The samples are read again only for these.
// One decoder in `kept` for the same description and roughness is used
// again, and the walk's is left there when it ends without throwing.
struct KeptDecoder {
    size_t description = 0;
    bool rough = false;
    std::optional<VideoDecoder> decoder;
};
int walk(const std::filesystem::path& path, const VideoTrack& track, size_t from,
         const std::function<bool(const AVFrame&)>& take, const std::function<void()>& checkpoint,
         bool rough = false, const std::function<bool(const MovieSample&)>& skippable = {},
         KeptDecoder* kept = nullptr);

// One decoder of a walk that feeds several: `from`, `take`, `rough`,
// `skippable` and `kept` as in the walk of one, and the decoder's last error
// when the walk ends.
struct Lane {
    size_t from = 0;
    std::function<bool(const AVFrame&)> take;
    bool rough = false;
    std::function<bool(const MovieSample&)> skippable;
    KeptDecoder* kept = nullptr;
    int error = 0;
};
// The walk of one, for several decoders at once: each sample is read once
// and sent to every lane whose own walk would send it, in the order of the
// lanes, so that each decodes what its walk alone would. A `take` that
// answers false stops them all. When a lane's decoder can't be had, its
// error is set and nothing is read.
void walk(const std::filesystem::path& path, const VideoTrack& track, std::span<Lane> lanes,
          const std::function<void()>& checkpoint);

} // namespace TrackFrames
} // namespace korvel
