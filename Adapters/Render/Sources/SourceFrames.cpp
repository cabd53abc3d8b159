/*
 * Keeps one entry per track, either a decoded video frame or a picture already in the working
 * space, in a map filled by add. Each query finds the track's entry and answers from the picture
 * directly or forwards to the decoded frame, which converts lazily; image also counts
 * decoded-frame requests and renames unexpected conversion failures.
 */
#include "Adapters/Render/Sources/SourceFrames.hpp"

#include "Adapters/Files/MediaFailure.hpp"

namespace korvel {

void SourceFrames::add(int32_t track, std::shared_ptr<const VideoFrames::DecodedFrame> frame) {
    // Adding a track again replaces its entry; each entry sets only one of its two pointers.
    frames_[track] = Frame{std::move(frame), nullptr};
}

void SourceFrames::add(int32_t track, std::shared_ptr<const RGBAImage> image) { frames_[track] = Frame{nullptr, std::move(image)}; }

const SourceFrames::Frame* SourceFrames::find(int32_t track) const {
    auto it = frames_.find(track);
    return it == frames_.end() ? nullptr : &it->second;
}

std::shared_ptr<const RGBAImage> SourceFrames::image(int32_t track) const {
    const Frame* f = find(track);
    if (!f) return nullptr;
    if (!f->decoded) return f->image;
    // Counted before converting, so a conversion that throws is still counted.
    ++imagesAsked_;
    try {
        return f->decoded->image();
    } catch (const EngineFailure&) {
        throw;
    } catch (...) {
        // EngineFailure passes through unchanged; any other failure is rethrown as a failure
        // reading this video.
        throw MediaFailure::reading(std::current_exception(), "This video");
    }
}

std::optional<FrameConversion::SignalRows> SourceFrames::signal(int32_t track, PlaneKernels::TargetCurve curve,
                                                                int orientation) const {
    const Frame* f = find(track);
    // Stills have no planes to read, so they give nothing here.
    if (!f || !f->decoded) return std::nullopt;
    return f->decoded->signal(curve, orientation);
}

std::optional<SourceReading> SourceFrames::reading(int32_t track) const {
    const Frame* f = find(track);
    if (!f) return std::nullopt;
    if (f->decoded) return f->decoded->reading();
    SourceReading r;
    // An entry added with a null picture keeps the default reading.
    if (f->image) {
        r.width = f->image->width;
        r.height = f->image->height;
    }
    return r;
}

std::optional<FrameConversion::PictureRows> SourceFrames::rows(int32_t track) const {
    const Frame* f = find(track);
    if (!f || !f->decoded) return std::nullopt;
    return f->decoded->pictureRows();
}

} // namespace korvel
