#pragma once

#include "Adapters/Audio/AudioDecoder.hpp"
#include "korvel-engine/TickTime.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

struct AVFrame;
struct AVStream;

namespace korvel {

// How one output of a track's decode is made: at what rate and channel
// count, how long the track is said to be, and whether it goes the direct
// way (samples as they come, no gap filling).
struct TrackRoute {
    int rate = 0, channels = 0;
    int64_t durationFrames = 0;
    bool direct = false;
    // At most this many frames are handed out; -1 for no limit.
    int64_t deliveredLimit = -1;
    // Where the file's picture starts on the container's clock, when the
    // container places its tracks by their times alone.
    std::optional<TickTime> pictureStart = std::nullopt;
    // A sound file's length as it states it; sound that ends well before it was cut.
    std::optional<int64_t> statedUs = std::nullopt;
    // How many frames a movie file's edits present of the track, at `rate`:
    // what its encoder padded after them (AAC's last packet) is no sound.
    int64_t presentedFrames = -1;
    // How many frames a movie file's index holds of the track as its edits
    // present them, at `rate`: sound that ends well before them was cut off
    // after the file was opened. -1 when the index does not say.
    int64_t statedFrames = -1;
};

// One output of a track's decode: the decoded buffers placed by their
// stamps (a gap between them is silence; beside a picture, sound before the
// picture's start is cut and sound after it waits in silence), converted to
// the route's rate and channels, bounded, and kept or handed to a sink as
// they come. Several outputs can take the same buffers.
class TrackOutput {
public:
    // With a sink, pieces leave as they are made and nothing is kept.
    TrackOutput(const AVStream& stream, const std::filesystem::path& path, const TrackRoute& route,
                const AudioDecoder::Piece* sink = nullptr);
    ~TrackOutput();
    TrackOutput(const TrackOutput&) = delete;
    TrackOutput& operator=(const TrackOutput&) = delete;

    // Holds sample values to what every output reads: NaN and infinity
    // become silence, finite ones stay within ±16. Once per buffer, before
    // any output takes it.
    static void bound(AVFrame& buffer);
    // The next decoded buffer. Throws "This audio track cannot be read." for
    // a rate no sound has or more than 64 channels, a reading failure for
    // output past any length the file could hold, SystemError for a
    // converter that fails, or Cancelled.
    void take(const AVFrame& buffer);
    // After the last buffer: what the converter still holds leaves. Throws
    // "<name> is cut short or damaged, so its end can't be read." for sound
    // that ends well before the length its file states.
    void finish();
    // The frames made so far at the route's rate.
    int64_t produced() const;
    // Whether pieces already left through the sink: the sound can't be taken back.
    bool delivered() const;
    // What was kept, planar, once finished; nothing with a sink.
    std::vector<std::vector<float>> channels() &&;

private:
    class Placing;
    std::unique_ptr<Placing> placing_;
};

} // namespace korvel
