#pragma once

#include "Adapters/Render/Sources/PictureRows.hpp"
#include "Adapters/Render/Sources/SignalRows.hpp"
#include "Adapters/Render/Sources/VideoFrames.hpp"
#include "Core/Picture/RGBAImage.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace korvel {

// The decoded pictures of one output frame's tracks, handed to the drawer
// with the frame. A picture track's frame is converted into the working
// space when it is first asked for as an image, at the track's natural size
// (before its orientation); mask tracks carry their coded values. Safe to
// read from many threads.
class SourceFrames {
public:
    SourceFrames() = default;
    SourceFrames(SourceFrames&& other) noexcept : frames_(std::move(other.frames_)), imagesAsked_(other.imagesAsked_.load()) {}
    SourceFrames& operator=(SourceFrames&& other) noexcept {
        frames_ = std::move(other.frames_);
        imagesAsked_ = other.imagesAsked_.load();
        return *this;
    }

    void add(int32_t track, std::shared_ptr<const VideoFrames::DecodedFrame> frame);
    // A picture already in the working space (stills, and the tests' frames).
    void add(int32_t track, std::shared_ptr<const RGBAImage> image);
    void clear() { frames_.clear(); }

    // The track's frame in the working space; null when the frame has none.
    // Throws the conversion's failure, named as reading the video's.
    std::shared_ptr<const RGBAImage> image(int32_t track) const;
    // Its R'G'B' signal read straight from its planes in `curve`, shown with
    // `orientation` (FrameConversion::signal), or nothing.
    std::optional<FrameConversion::SignalRows> signal(int32_t track, PlaneKernels::TargetCurve curve,
                                                      int orientation = 1) const;
    // Its picture row by row, where its planes read straight into the
    // working space (FrameConversion::pictureRows), or nothing.
    std::optional<FrameConversion::PictureRows> rows(int32_t track) const;
    // How the track's frame reads (VideoFrames::DecodedFrame::reading); a
    // picture already in the working space offers nothing but its size.
    // Nothing when the frame has no such track.
    std::optional<SourceReading> reading(int32_t track) const;
    // How many times a decoded frame was asked for whole in the working space.
    int imagesAsked() const { return imagesAsked_.load(); }

private:
    struct Frame {
        std::shared_ptr<const VideoFrames::DecodedFrame> decoded;
        std::shared_ptr<const RGBAImage> image;
    };
    const Frame* find(int32_t track) const;
    std::map<int32_t, Frame> frames_;
    mutable std::atomic<int> imagesAsked_{0};
};

} // namespace korvel
