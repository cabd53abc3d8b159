#pragma once

#include "Adapters/Media/IndexedVideo.hpp"
#include "Core/Container/MovieBox.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct AVFrame;

namespace korvel {

// One libavcodec decoder, chosen by a sample entry's codec and configured
// from its boxes, fed with the track's stored samples.
class VideoDecoder {
public:
    // Whether some decoder of this engine reads the entry.
    static bool canDecode(const MovieSampleEntry& entry);
    // How a decoder is set up beyond the entry's own configuration.
    struct Tuning {
        // Skips deblocking, for pictures that are shrunk many times over or
        // only checked for decoding at all.
        bool rough = false;
        // Slice threads only, so each frame comes out as soon as its sample
        // is in: frame threads hold back one frame per thread, which a
        // decoder that reads one frame and stops would decode for nothing.
        bool noDelay = false;
        // The most frames the decoder brings out, when known.
        std::optional<int64_t> frames = std::nullopt;
        // One thread, and every error of the stream reported instead of
        // concealed: the decode that tells a frame the file can't give from
        // one a shortage cut short. A frame thread refused memory leaves
        // its picture out, and the decoder says the data did not decode;
        // alone on one thread, a refusal comes out as the refusal it is.
        bool confirming = false;
    };
    // Nothing when no decoder reads the entry or it does not open; throws
    // the shortage when the system refuses it memory or threads.
    static std::optional<VideoDecoder> make(const MovieSampleEntry& entry, int32_t timescale, Tuning tuning);
    static std::optional<VideoDecoder> make(const MovieSampleEntry& entry, int32_t timescale);
    // The decoder of one of a track's descriptions: the codec the track
    // names itself when it does, else the entry's. Nothing when no decoder
    // reads it or it does not open; a shortage is thrown, as above.
    static std::optional<VideoDecoder> make(const VideoTrack& track, uint32_t description, Tuning tuning);
    // Whether some decoder reads the track's first description.
    static bool canDecode(const VideoTrack& track);

    ~VideoDecoder();
    VideoDecoder(VideoDecoder&&) noexcept;
    VideoDecoder& operator=(VideoDecoder&&) noexcept;

    // Sends a sample; frames that come out go to `take`, which answers true
    // to stop. Returns true when `take` stopped.
    bool send(const std::vector<uint8_t>& bytes, const MovieSample& sample, const std::function<bool(AVFrame&)>& take);
    // Whether the next samples' pictures that nothing refers to are skipped:
    // for the frames before a wanted one, which come out of the decoder
    // only to be thrown away. Only where the codec marks them (H.264,
    // HEVC), so the pictures that are decoded are the same.
    void skipUnreferenced(bool skip);
    // Whether the next samples' pictures are skipped unless they are key
    // frames: for the samples before the key frame a wanted picture is
    // decoded from, which nothing from that key frame on refers to. Only
    // where the codec marks them.
    void skipAllButKeyFrames(bool skip);
    // Whether the codec marks its pictures, so that skipping them skips
    // only what nothing else needs (H.264, HEVC).
    bool skipsPictures() const;
    // Whether a sample's picture is one later pictures may refer to, as its
    // first slice marks it: so it comes out even while unreferenced ones are
    // skipped. Nothing when the codec marks none or the sample's units are
    // not read here (not length-prefixed as the configuration says).
    std::optional<bool> referredTo(const std::vector<uint8_t>& bytes) const;
    // Ends the stream and hands out the frames still inside.
    bool finish(const std::function<bool(AVFrame&)>& take);
    // Forgets the stream for another from a sync sample: the frames inside
    // are dropped, the picture buffers already made are kept.
    void restart();

    // The last error a sample or frame gave; 0 when none.
    int lastError() const;
    // How many errors samples and frames gave since the decoder opened.
    uint64_t errorCount() const;
    // The shown times of the pictures that came out marked as made without
    // what they refer to, and were dropped, since the last call: they came
    // out, though no frame is handed for them.
    std::vector<int64_t> concealedTimes();
    // The threads the decoder runs, as the library settled them when it
    // opened; they stay as long as it does.
    int threads() const;
    // Bytes of the pictures it has made for its frames, kept as long as it is.
    size_t pictureBytes() const;
    // Decoders opened so far in the process (for tests).
    static uint64_t openedCount();
    // Pictures that came out of decoders so far in the process (for tests).
    static uint64_t decodedCount();
    // Samples sent to decoders so far in the process (for tests).
    static uint64_t sentCount();
    // Decoders open now in the process (for tests).
    static int64_t openCount();

private:
    VideoDecoder();
    static std::optional<VideoDecoder> opened(int codecId, const std::optional<std::vector<uint8_t>>& config,
                                              const MovieSampleEntry& entry, int32_t timescale, Tuning tuning,
                                              bool alphaAfterSamples = false);
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace korvel
