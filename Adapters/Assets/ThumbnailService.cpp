#include "Adapters/Assets/ThumbnailService.hpp"

#include "Adapters/Files/FileName.hpp"
#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Render/Outputs/ImageFiles.hpp"
#include "Adapters/Render/Drawing/FramePictures.hpp"
#include "Adapters/Media/StillImages.hpp"
#include "Adapters/Render/Sources/VideoFrames.hpp"
#include "Core/Picture/Orientation.hpp"
#include "Core/Picture/RenderSize.hpp"
#include "Core/Time.hpp"

#include <algorithm>
#include <cmath>

namespace korvel {

namespace {

// The frame read as a render for an SDR output reads it (the container's
// colour tags before the bitstream's, HLG and PQ brought to standard
// range) and coded as a frame's picture is: a thumbnail shows what the
// editor's frames show.
// A frame with clear parts keeps them, as a still's thumbnail does: its
// colour taken out of the premultiplied light and coded as a frame's is,
// its alpha beside it.
std::optional<Picture> withAlpha(const RGBAImage& image) {
    const size_t pixels = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
    bool clear = false;
    for (size_t i = 0; i < pixels && !clear; ++i) clear = image.pixels[i * 4 + 3] < 1.0f - 1e-6f;
    if (!clear) return std::nullopt;
    Picture p;
    p.width = image.width;
    p.height = image.height;
    p.bands = 4;
    p.pixels.resize(pixels * 4);
    for (size_t i = 0; i < pixels; ++i) {
        const float* px = &image.pixels[i * 4];
        const float a = std::clamp(px[3], 0.0f, 1.0f);
        for (size_t c = 0; c < 3; ++c) p.pixels[i * 4 + c] = a > 0 ? gammaCode(px[c] / a) : 0;
        p.pixels[i * 4 + 3] = static_cast<uint8_t>(std::lround(a * 255));
    }
    return p;
}

Picture shownPicture(const IndexedVideo& video, size_t sample, RenderSize size) {
    RGBAImage image = VideoFrames::image(video.path, *video.track, sample, size, video.color, DynamicRange::sdr,
                                         [] { Task::checkCancellation(); });
    if (auto clear = withAlpha(image)) return std::move(*clear);
    return gammaPicture(image, {image.width, image.height});
}

} // namespace

ThumbnailResult ThumbnailService::thumbnail(const ThumbnailParams& params) const {
    library->verify(params.source);
    std::filesystem::path location(params.source.path);
    std::filesystem::path out(params.outPath);
    const auto still = library->still(location);
    if (auto picture = still ? StillImages::thumbnail(*still, params.maxLongEdge) : std::nullopt) {
        ImageFiles::write(*picture, out, journal);
        return {writtenPath(out), picture->width, picture->height, 0};
    }
    auto video = library->video(location);
    const PTSTable& table = video->table;
    if (table.pts.empty()) throw EngineFailure::unsupportedFormat(nameOf(location) + " has no frames.");
    // The frame on screen from the instant its time, in whole microseconds,
    // is reached: the time this answers names the same frame when it comes
    // back, and an instant inside a frame of a coarse clock (10 ticks a
    // second in an AVI at 10 fps) is that frame's. Instants before the
    // start or past the end clamp to it, however far.
    // The opener checked that every shown time fits microseconds.
    auto index = static_cast<size_t>(table.indexOnScreenAtUs(params.atUs));
    const int64_t ptsUs = table.us(table.pts[index]);

    RenderSize display = video->displaySize();
    RenderSize bound = RenderSize::fitting(display.width, display.height, params.maxLongEdge);
    int orientation = video->orientation();
    RenderSize stored = Orientation::swapsSides(orientation) ? RenderSize{bound.height, bound.width} : bound;
    const size_t sample = video->track->sampleOfEntry[index];
    std::optional<Picture> decoded;
    try {
        decoded = shownPicture(*video, sample, stored);
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
        // A damaged frame is the decoder's text, no sentence for the user.
        throw MediaFailure::reading(std::current_exception(), "This video");
    }
    // Written last: a request that fails leaves nothing at outPath.
    Picture picture = decoded->oriented(orientation);
    ImageFiles::write(picture, out, journal);
    return {writtenPath(out), picture.width, picture.height, ptsUs};
}

} // namespace korvel
