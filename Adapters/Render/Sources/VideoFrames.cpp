#include "Adapters/Render/Sources/VideoFrames.hpp"

#include "Adapters/Files/FileName.hpp"
#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Media/FFmpeg.hpp"
#include "Adapters/Media/RandomAccessFile.hpp"
#include "Adapters/Media/StoredSamples.hpp"
#include "Adapters/Files/SystemError.hpp"
#include "Adapters/Media/TrackFrames.hpp"
#include "Adapters/Render/Sources/FrameConversion.hpp"
#include "Adapters/Render/Sources/FrameReading.hpp"

#include <cmath>
#include <optional>
#include <set>
#include <utility>

namespace korvel {

namespace {

// Decodes the frame of a sample for `use`; the errors of VideoFrames::picture.
void decodeFrame(const std::filesystem::path& path, const VideoTrack& track, size_t sample,
                 const std::function<void()>& checkpoint, const std::function<void(AVFrame&)>& use) {
    std::shared_ptr<const RandomAccessFile> file;
    try {
        file = TrackFrames::samplesFile(path, track);
    } catch (...) {
        throw MediaFailure::sourceFailed(std::current_exception(), path);
    }
    int decoderError = 0;
    bool found = TrackFrames::decodeFrame(*file, track, sample, use, checkpoint, &decoderError);
    if (!found) {
        throw SystemError::ffmpeg(decoderError ? decoderError : AVERROR_INVALIDDATA,
                                  "decode the frame of " + nameOf(path));
    }
}

RenderSize atLeastOne(RenderSize size) { return {std::max<int64_t>(size.width, 1), std::max<int64_t>(size.height, 1)}; }

} // namespace

Picture VideoFrames::picture(const std::filesystem::path& path, const VideoTrack& track, size_t sample, RenderSize size,
                             const std::function<void()>& checkpoint) {
    std::optional<Picture> picture;
    size = atLeastOne(size);
    decodeFrame(path, track, sample, checkpoint, [&](AVFrame& frame) { picture = FrameConversion::picture(frame, size); });
    return std::move(*picture);
}

RGBAImage VideoFrames::image(const std::filesystem::path& path, const VideoTrack& track, size_t sample, RenderSize size,
                             const std::optional<AssetColor>& color, DynamicRange output,
                             const std::function<void()>& checkpoint) {
    std::optional<RGBAImage> image;
    size = atLeastOne(size);
    decodeFrame(path, track, sample, checkpoint, [&](AVFrame& frame) {
        image = FrameConversion::converted(frame, size, color, output, FrameValues::picture);
    });
    return std::move(*image);
}

} // namespace korvel

namespace korvel {

namespace {

// The size a frame is shown at when the sides of its stored pixels differ:
// as tall as decoded, as wide as the track's shape makes it. Nothing for
// square pixels; a difference under a pixel is the rounding of the shape.
std::optional<RenderSize> reshaped(const AVFrame& frame, PictureSize shown) {
    if (!(shown.width > 0 && shown.height > 0) || frame.width <= 0 || frame.height <= 0) return std::nullopt;
    const double width = frame.height * shown.width / shown.height;
    if (!(std::fabs(width - frame.width) >= 1)) return std::nullopt;
    return RenderSize{std::max<int64_t>(1, std::llround(width)), frame.height};
}

// What a frame's size and pixels' shape leave of its reading: the size it
// is read at, and nothing offered when its pixels are not square.
SourceReading readingOf(const AVFrame& frame, PictureSize shown, const std::optional<AssetColor>& color,
                        DynamicRange output) {
    if (auto size = reshaped(frame, shown)) {
        SourceReading r;
        r.width = static_cast<int>(size->width);
        r.height = static_cast<int>(size->height);
        return r;
    }
    return FrameConversion::reading(frame, color, output);
}

} // namespace

SourceReading VideoFrames::reading(const IndexedVideo& video, DynamicRange output) {
    if (!video.coding) {
        SourceReading r;
        r.width = static_cast<int>(std::lround(video.storedSize.width));
        r.height = static_cast<int>(std::lround(video.storedSize.height));
        return r;
    }
    const FrameCoding& c = *video.coding;
    AVFrame header{};
    header.format = c.pixelFormat;
    header.width = c.width;
    header.height = c.height;
    header.chroma_location = static_cast<AVChromaLocation>(c.chromaLocation);
    header.colorspace = static_cast<AVColorSpace>(c.matrix);
    header.color_trc = static_cast<AVColorTransferCharacteristic>(c.transfer);
    header.color_primaries = static_cast<AVColorPrimaries>(c.primaries);
    header.color_range = static_cast<AVColorRange>(c.range);
    return readingOf(header, video.storedSize, video.color, output);
}

struct VideoFrames::DecodedFrame::State {
    FFmpeg::Frame frame;
    std::optional<RenderSize> reshaped; // the shown size of a frame whose pixels are not square
    std::optional<AssetColor> color;
    DynamicRange output;
    FrameValues values;
    std::mutex converting;
    std::shared_ptr<const RGBAImage> image;
};

VideoFrames::DecodedFrame::DecodedFrame(std::unique_ptr<State> state) : state_(std::move(state)) {}

VideoFrames::DecodedFrame::~DecodedFrame() = default;

std::shared_ptr<const RGBAImage> VideoFrames::DecodedFrame::image() const {
    State& s = *state_;
    std::lock_guard lock(s.converting);
    if (!s.image) {
        s.image = std::make_shared<const RGBAImage>(
            s.reshaped ? FrameConversion::converted(*s.frame, *s.reshaped, s.color, s.output, s.values)
                       : FrameConversion::converted(*s.frame, s.color, s.output, s.values));
        s.frame.reset(); // the decoder's buffer goes back to its pool
    }
    return s.image;
}

size_t VideoFrames::DecodedFrame::convertedBytes() const {
    State& s = *state_;
    std::lock_guard lock(s.converting);
    return s.image ? s.image->pixels.capacity() * sizeof(float) : 0;
}

std::optional<FrameConversion::SignalRows> VideoFrames::DecodedFrame::signal(PlaneKernels::TargetCurve target,
                                                                             int orientation) const {
    State& s = *state_;
    std::lock_guard lock(s.converting);
    if (!s.frame || s.values != FrameValues::picture || s.reshaped) return std::nullopt;
    return FrameConversion::signal(*s.frame, s.color, s.output, target, orientation);
}

SourceReading VideoFrames::DecodedFrame::reading() const {
    State& s = *state_;
    std::lock_guard lock(s.converting);
    SourceReading r;
    if (s.image) {
        r.width = s.image->width;
        r.height = s.image->height;
    }
    if (!s.frame || s.values != FrameValues::picture) return r;
    if (s.reshaped) {
        r.width = static_cast<int>(s.reshaped->width);
        r.height = static_cast<int>(s.reshaped->height);
        return r;
    }
    return FrameConversion::reading(*s.frame, s.color, s.output);
}

std::optional<FrameConversion::PictureRows> VideoFrames::DecodedFrame::pictureRows() const {
    State& s = *state_;
    std::lock_guard lock(s.converting);
    if (!s.frame || s.values != FrameValues::picture || s.reshaped) return std::nullopt;
    return FrameConversion::pictureRows(*s.frame, s.color, s.output);
}

struct VideoFrames::Reader::State {
    std::filesystem::path path;
    std::shared_ptr<const VideoTrack> track;
    std::optional<AssetColor> color;
    DynamicRange output;
    FrameValues values;
    PictureSize shown;
    std::shared_ptr<const RandomAccessFile> file;
    std::optional<VideoDecoder> decoder;
    uint32_t description = 0;     // the running decoder's
    size_t next = 0;              // the next sample to send
    int64_t lastOut = INT64_MIN;  // presentation time of the last frame out
    size_t lastSample = SIZE_MAX;
    std::shared_ptr<const DecodedFrame> last;
    size_t askedAlone = SIZE_MAX; // the last sample asked for on its own
    bool ended = false;           // the decoder's stream was ended at a jump's sample

    // How far ahead of what the decoder was sent a wanted frame's key frame
    // may lie and still be reached by going on: the samples skipped are
    // only read, so twice the frames a restart waits for on its threads.
    size_t keyReach() const { return 2 * static_cast<size_t>(decoder->threads()); }

    auto failure(int error) const {
        return SystemError::ffmpeg(error ? error : AVERROR_INVALIDDATA, "decode the frame of " + nameOf(path));
    }
    // The file the samples are read from, opened at the first frame asked.
    void openSamples() {
        if (file) return;
        try {
            file = TrackFrames::samplesFile(path, *track);
        } catch (...) {
            throw MediaFailure::sourceFailed(std::current_exception(), path);
        }
    }
    // The decoder made ready to be sent sample `start` on, a frame of the
    // picture description `described`.
    void startOver(uint32_t described, size_t start) {
        // The running decoder starts over whenever it reads the same
        // description: its threads and the picture buffers it made are kept,
        // not made anew. Renders starting or ending beside it leave it as it
        // is, or every jump beside an export would open a decoder.
        if (decoder && description == described) {
            decoder->restart();
        } else {
            decoder.reset();
            decoder = VideoDecoder::make(*track, described, {});
            if (!decoder) throw failure(0);
            description = described;
        }
        next = start;
        lastOut = INT64_MIN;
        ended = false;
    }
    // A frame the decoder gave, kept with what its conversion needs.
    std::shared_ptr<const DecodedFrame> kept(AVFrame& frame) const {
        auto state = std::make_unique<DecodedFrame::State>();
        state->frame = FFmpeg::frame();
        if (!state->frame || av_frame_ref(state->frame.get(), &frame) < 0) throw std::bad_alloc();
        state->reshaped = reshaped(frame, shown);
        state->color = color;
        state->output = output;
        state->values = values;
        return std::make_shared<const DecodedFrame>(std::move(state));
    }
};

VideoFrames::Reader::Reader(std::filesystem::path path, std::shared_ptr<const VideoTrack> track,
                            std::optional<AssetColor> color, DynamicRange output, FrameValues values,
                            PictureSize shown)
    : state_(std::make_unique<State>()) {
    state_->shown = shown;
    state_->path = std::move(path);
    state_->track = std::move(track);
    state_->color = std::move(color);
    state_->output = output;
    state_->values = values;
}

VideoFrames::Reader::~Reader() = default;

int VideoFrames::Reader::decoderThreads() const { return state_->decoder ? state_->decoder->threads() : 0; }

size_t VideoFrames::Reader::heldBytes() const {
    size_t bytes = state_->decoder ? state_->decoder->pictureBytes() : 0;
    if (state_->last) bytes += state_->last->convertedBytes();
    return bytes;
}

void VideoFrames::Reader::forgetLast() {
    state_->last.reset();
    state_->lastSample = SIZE_MAX;
}

std::shared_ptr<const RGBAImage> VideoFrames::Reader::frame(size_t target, const std::function<void()>& checkpoint) {
    return decoded(target, checkpoint)->image();
}

std::shared_ptr<const VideoFrames::DecodedFrame> VideoFrames::Reader::decoded(size_t target,
                                                                               const std::function<void()>& checkpoint,
                                                                               Pace pace) {
    State& s = *state_;
    const auto& samples = s.track->samples;
    if (target >= samples.size()) throw s.failure(0);
    if (target == s.lastSample && s.last) return s.last;
    // A drag asks for frame after frame a little ahead: the pictures after
    // each are decoded on for the next. Any other frame on its own ends the
    // stream at its sample, as a decoder's frame threads hold each picture
    // back until as many more are sent, decoded for nothing.
    const size_t asked = std::exchange(s.askedAlone, pace == Pace::alone ? target : SIZE_MAX);
    s.openSamples();
    const MovieSample& goal = samples[target];
    const int64_t wanted = goal.presentationTime();
    const size_t start = TrackFrames::decodeStart(samples, target);
    // Forward requests continue the running decoder, also to a key frame a
    // little ahead of what it was sent, as the next piece of a cut edit
    // starts: the samples before that key frame are read but not decoded.
    // Starting over would wait for the frames in flight on every decoder
    // thread and then fill them again from nothing.
    const bool forward = s.decoder && !s.ended && wanted > s.lastOut;
    const bool keyAhead = forward && start > s.next && start - s.next <= s.keyReach() &&
                          samples[start].descriptionIndex == s.description && s.decoder->skipsPictures();
    const size_t skipBefore = keyAhead ? start : 0;
    bool restart = !forward || (start > s.next && !keyAhead);
    const size_t reach = s.decoder ? s.keyReach() : 0;
    // Ahead as shown, and near in decoding either way: with B-frames the
    // picture shown next is often sent before the one shown last.
    const bool step = asked != SIZE_MAX && wanted > samples[asked].presentationTime() &&
                      (target > asked ? target - asked : asked - target) <= reach;
    const bool endsHere = pace == Pace::alone && !step;
    if (restart) s.startOver(goal.descriptionIndex, start);
    // The shown times of the pictures sent that must come out: those not
    // skipped, and those skipped that others refer to. A frame thread
    // refused memory loses its picture without a word, and the pictures made
    // from it come out concealed, unmarked: one owed that never comes out,
    // or an error, puts the frame in doubt.
    std::set<int64_t> owed;
    const uint64_t errorsBefore = s.decoder->errorCount();
    auto cameOut = [&](int64_t t) {
        owed.erase(t);
        for (int64_t concealed : s.decoder->concealedTimes()) owed.erase(concealed);
    };
    std::shared_ptr<const DecodedFrame> found;
    auto take = [&](AVFrame& frame) {
        int64_t t = TrackFrames::timeOf(frame);
        cameOut(t);
        s.lastOut = t;
        if (t == wanted) {
            found = s.kept(frame);
            return true;
        }
        return t > wanted; // the frame never comes out: stop looking
    };
    // A jump's stream ends at its sample: nothing past it is sent, not even
    // when the running decoder holds that sample already.
    while (!found && s.next < samples.size() && !(endsHere && s.next > target)) {
        if (checkpoint) checkpoint();
        const MovieSample& sample = samples[s.next++];
        StoredSamples::Entry entry{sample.offset, sample.size};
        auto bytes = StoredSamples::read(std::span(&entry, 1), *s.file);
        // A picture shown before the wanted one is never asked of this
        // decoder again (going back starts anew), so only references count;
        // nor is any but the wanted one of a stream that ends there.
        if (s.next <= skipBefore) {
            s.decoder->skipAllButKeyFrames(true);
        } else {
            const bool skipped = endsHere ? s.next - 1 != target : sample.presentationTime() < wanted;
            s.decoder->skipUnreferenced(skipped);
            if (!skipped || s.decoder->referredTo(bytes) == true) owed.insert(sample.presentationTime());
        }
        if (s.decoder->send(bytes, sample, take)) break;
    }
    s.decoder->skipUnreferenced(false);
    if (endsHere) {
        // Ended however its frame came out: pictures sent on the way and
        // shown after it were skipped, so no later frame can go on from it.
        s.ended = true;
        // The pictures it was made from that are shown after it come out
        // too, so that each one owed is seen.
        if (!found) s.decoder->finish(take);
        if (found) s.decoder->finish([&](AVFrame& frame) { return cameOut(TrackFrames::timeOf(frame)), false; });
    } else if (!found && s.next >= samples.size()) {
        s.decoder->finish(take);
    }
    cameOut(INT64_MIN);
    // Going on, only those shown before it can be owed yet.
    const bool lost = !owed.empty() && (endsHere || *owed.begin() < wanted);
    if (found && (lost || s.decoder->errorCount() > errorsBefore)) {
        // Made again on one thread, where a refusal comes out as what it
        // is. Where that fails too the damage is the file's, and the frame
        // stays as the decoder concealed it. The running decoder lacks a
        // picture either way, so the next frame starts anew.
        s.decoder.reset();
        std::shared_ptr<const DecodedFrame> whole;
        auto kept = [&](AVFrame& frame) { whole = s.kept(frame); };
        if (TrackFrames::confirmFrame(*s.file, *s.track, target, kept, checkpoint, nullptr)) found = whole;
    }
    if (!found) {
        int error = s.decoder->lastError();
        s.decoder.reset();
        // Frame threads refused memory answer as a damaged stream would: the
        // frame is damaged only when a decoder of its own on one thread
        // can't make it either, and a refusal there is the shortage.
        auto kept = [&](AVFrame& frame) { found = s.kept(frame); };
        if (!TrackFrames::confirmFrame(*s.file, *s.track, target, kept, checkpoint, &error)) throw s.failure(error);
    }
    s.lastSample = target;
    s.last = found;
    return found;
}

} // namespace korvel
