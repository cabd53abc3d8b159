#pragma once

#include "Adapters/Render/Sources/FrameValues.hpp"
#include "Adapters/Render/Sources/PictureRows.hpp"
#include "Adapters/Render/Sources/SignalRows.hpp"
#include "korvel-engine/Picture.hpp"
#include "Adapters/Media/IndexedVideo.hpp"
#include "Core/Wire/ExportMethodTypes.hpp"
#include "Core/Picture/RGBAImage.hpp"
#include "Core/Picture/RenderSize.hpp"
#include "Core/Timeline/PixelRecipe.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace korvel {

// Decodes single frames of an opened video track from its stored samples,
// starting at the sync sample before the wanted one.
namespace VideoFrames {

// The frame of a sample as an RGB picture of the given size before the
// orientation is applied. `checkpoint` runs between samples and may throw
// (cancellation). Throws EngineFailure for unreadable bytes and SystemError
// when the decoder fails.
Picture picture(const std::filesystem::path& path, const VideoTrack& track, size_t sample, RenderSize size,
                const std::function<void()>& checkpoint = {});
// The same frame at the given size in the working space, read as a Reader
// with these tags reads it. The same errors.
RGBAImage image(const std::filesystem::path& path, const VideoTrack& track, size_t sample, RenderSize size,
                const std::optional<AssetColor>& color, DynamicRange output, const std::function<void()>& checkpoint = {});

// How the frames of a picture track read for an output of `output`, from
// its first frame's coding and its tags: what every frame of it offers
// while it is coded as that one was.
SourceReading reading(const IndexedVideo& video, DynamicRange output);

// What the frames of a track are read as: pictures in the working space or
// mask values as coded.
using FrameValues = FrameConversion::FrameValues;

// A decoded frame whose conversion runs on first use, on the thread that
// asks, so that decoding alone stays on the reading thread. Safe to share
// between threads; the conversion runs once.
class DecodedFrame {
public:
    struct State;
    explicit DecodedFrame(std::unique_ptr<State> state);
    ~DecodedFrame();
    DecodedFrame(const DecodedFrame&) = delete;
    DecodedFrame& operator=(const DecodedFrame&) = delete;

    // The frame at its natural size in the working space (or as mask
    // values): pixels that are not square are brought to the shape the
    // track is shown with. Throws SystemError when its pixel format can't
    // be converted.
    std::shared_ptr<const RGBAImage> image() const;
    // Bytes of the converted picture; 0 before it is converted.
    size_t convertedBytes() const;
    // Its R'G'B' signal straight from its planes, as FrameConversion::signal
    // gives it for `target`, shown with `orientation`; nothing once it is
    // converted, or when its pixels are not square.
    std::optional<FrameConversion::SignalRows> signal(PlaneKernels::TargetCurve target, int orientation = 1) const;
    // Its picture row by row, as FrameConversion::pictureRows gives it;
    // nothing once it is converted, or when its pixels are not square.
    std::optional<FrameConversion::PictureRows> pictureRows() const;
    // How it reads, as `reading` tells it of its track: nothing offered once
    // it is converted, or where its pixels are not square.
    SourceReading reading() const;

private:
    std::unique_ptr<State> state_;
};

// Reads the frames of one track one after another, as a render asks for
// them: forward requests continue the running decoder, also to a sync
// sample a few samples ahead of it; a jump back or further ahead starts
// again from the sync sample before.
class Reader {
public:
    // How the frames are asked for: one after another (a window), or each
    // on its own (single frames, as a scrub asks for them).
    enum class Pace { inOrder, alone };

    // `color` is the track's container tags; without them the bitstream's
    // are used, else BT.709. `shown` is the track's picture in square
    // pixels before its orientation (IndexedVideo::storedSize): frames of
    // another shape (anamorphic camera and broadcast video) are brought to
    // it; none leaves every frame as decoded.
    Reader(std::filesystem::path path, std::shared_ptr<const VideoTrack> track, std::optional<AssetColor> color,
           DynamicRange output, FrameValues values, PictureSize shown = {});
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The frame of a sample (decode order) at the track's natural size, as
    // DecodedFrame::image gives it.
    // Throws EngineFailure for unreadable bytes, SystemError when decoding
    // fails.
    std::shared_ptr<const RGBAImage> frame(size_t sample, const std::function<void()>& checkpoint = {});
    // The same frame decoded but not yet converted; the same errors. A
    // frame asked alone that is not a short step forward from the one
    // before (shown later, a few samples from it in decoding either way)
    // is a jump: the decoder's stream ends at its sample, so it comes
    // out once it is decoded rather than after a picture for every frame
    // thread, and the next request starts over from a sync sample.
    std::shared_ptr<const DecodedFrame> decoded(size_t sample, const std::function<void()>& checkpoint = {},
                                                Pace pace = Pace::inOrder);
    // The threads of the decoder kept running for the next frame; 0 when none is.
    int decoderThreads() const;
    // Bytes of the pictures it holds for the next frame: its decoder's, and
    // the last frame's once converted.
    size_t heldBytes() const;
    // Lets go of the last frame, kept for a caller that asks for it again.
    void forgetLast();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace VideoFrames
} // namespace korvel
