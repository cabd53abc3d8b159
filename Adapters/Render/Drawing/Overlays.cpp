/*
 * Turns one timeline overlay into a drawn layer and lays it over the frame beneath. placedOverlay
 * maps the overlay's normalized rectangle onto the canvas and draws its still or video picture
 * there. Logos are fitted inside the rectangle and other overlays cover it. It also settles
 * opacity and corner radius. composite then blends that layer straight over the frame. When the
 * overlay has a matte key, it instead builds a matching mask from a second decoded track and hands
 * both to a MatteRefiner. Both read the same resolved overlay by index, and composite relies on
 * placedOverlay reporting the picture's size before any window cut.
 */
#include "Adapters/Render/Drawing/FrameDrawer.hpp"

#include "Adapters/Concurrency/Tiles.hpp"
#include "Adapters/Render/Drawing/DrawnPictures.hpp"
#include "Adapters/Render/Drawing/Masks.hpp"
#include "Adapters/Render/Drawing/MatteRefiner.hpp"
#include "Adapters/Render/Drawing/Placement.hpp"
#include "Core/Picture/Compositing.hpp"
#include "Core/Picture/Kernels/Kernels.hpp"
#include "Core/Picture/Orientation.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace korvel {

using DrawnPictures::frameText;

FrameDrawer::PlacedOverlay FrameDrawer::placedOverlay(int64_t index, int64_t frame, const SourceFrames& sources) const {
    const ResolvedOverlay& ov = inputs_.timeline.overlays.at(static_cast<size_t>(index));
    Placement placement{canvas_, inputs_.recipe};
    // The overlay rectangle is normalized, so each part is scaled by the canvas size: x 0.1 and w
    // 0.25 on a 1920-wide canvas give x 192 and width 480.
    render::Rect rect{ov.rect.x * canvas_.width, ov.rect.y * canvas_.height, ov.rect.w * canvas_.width,
                      ov.rect.h * canvas_.height};
    const bool logo = ov.role == VideoOverlayRole::logo;
    int width = 0, height = 0;
    std::optional<RGBAImage> placed;
    auto still = inputs_.stills.find(ov.assetId);
    const bool isStill = still != inputs_.stills.end() && still->second;
    auto track = tracks_.overlays.find(index);
    auto video = inputs_.videos.find(ov.assetId);
    // An overlay is mostly a shrunk picture: read row by row, its source is
    // never held whole in the working space, which for a large source is
    // many times the overlay's own size in every frame in flight.
    const bool readsUpright = track != tracks_.overlays.end() && video != inputs_.videos.end() &&
                              video->second->orientation() == 1;
    // Stills, videos that need turning upright and the scalar reference kernels take the
    // whole-picture path below. If the shrinking draw declines because the overlay is not smaller
    // than its source, placed stays empty and the fallback decodes the full image, overwriting the
    // width and height set here.
    if (!isStill && readsUpright && !Kernels::references()) {
        if (std::optional<FrameConversion::PictureRows> read = sources.rows(track->second)) {
            width = read->width();
            height = read->height();
            std::optional<Placement::Crop> crop =
                ov.window ? Placement::partOf(width, height, *ov.window) : Placement::Crop{0, 0, width, height};
            if (crop) {
                Placement::RowReader row = [&read, crop, width](int y, float* rgba) {
                    // A crop spanning full rows reads straight into the output. Otherwise the full
                    // row goes into a per-thread buffer, because the reader is called from inside
                    // each band of the drawing, and only the cropped columns are copied out.
                    if (crop->x == 0 && crop->width == width) return read->row(crop->y + y, rgba);
                    thread_local std::vector<float> line;
                    line.resize(static_cast<size_t>(width) * 4);
                    read->row(crop->y + y, line.data());
                    const size_t from = static_cast<size_t>(crop->x) * 4;
                    std::copy_n(line.data() + from, static_cast<size_t>(crop->width) * 4, rgba);
                };
                // Logos are fitted whole inside the rectangle; other overlays cover it and lose
                // whatever spills over.
                placed = logo ? placement.containedShrunk(row, crop->width, crop->height, rect)
                              : placement.coveredShrunk(row, crop->width, crop->height, rect);
            }
        }
    }
    if (!placed) {
        std::shared_ptr<const RGBAImage> shown;
        if (isStill) {
            shown = DrawnPictures::upright(still->second, 1);
        } else {
            std::shared_ptr<const RGBAImage> decoded =
                track != tracks_.overlays.end() ? sources.image(track->second) : nullptr;
            if (!decoded || video == inputs_.videos.end()) {
                throw EngineFailure::internalError(frameText(frame) + " has no decoded overlay.");
            }
            shown = DrawnPictures::upright(std::move(decoded), video->second->orientation());
        }
        // An empty picture is refused on either branch, so the placement below never receives one.
        if (shown->empty()) throw EngineFailure::internalError(frameText(frame) + " has no decoded overlay.");
        const RGBAImage& picture = *shown;
        // These are the upright picture's size before the window cut; composite stretches the mask
        // to exactly this size so the same window cuts both alike.
        width = picture.width;
        height = picture.height;
        std::optional<RGBAImage> cut;
        if (ov.window) cut = Placement::part(picture, *ov.window);
        const RGBAImage& part = cut ? *cut : picture;
        placed = logo ? placement.contained(part, rect) : placement.covered(part, rect);
    }
    // Client values that are not numbers, or out of range, are held to sense.
    float opacity = std::isfinite(ov.opacity) ? static_cast<float>(std::clamp(ov.opacity, 0.0, 1.0)) : 1.0f;
    std::optional<double> radius;
    if (ov.cornerRadiusPct && std::isfinite(*ov.cornerRadiusPct) && *ov.cornerRadiusPct > 0) {
        // The percentage is of the canvas width, capped at half the rectangle's shorter side: 5%
        // of 1920 is 96, and a 300x200 rectangle caps at 100, so the radius is 96.
        radius = std::min(std::min(rect.width, rect.height) * 0.5, *ov.cornerRadiusPct * canvas_.width / 100);
    }
    return {width, height, rect, std::move(*placed), opacity, radius};
}

RGBAImage FrameDrawer::composite(int64_t index, int64_t frame, RGBAImage under, const SourceFrames& sources) const {
    const ResolvedOverlay& ov = inputs_.timeline.overlays.at(static_cast<size_t>(index));
    PlacedOverlay layer = placedOverlay(index, frame, sources);
    const render::Rect& rect = layer.rect;
    RGBAImage& placed = layer.placed;
    const float opacity = layer.opacity;
    const std::optional<double>& radius = layer.radius;
    Placement placement{canvas_, inputs_.recipe};
    // Without a matte the layer itself is clipped and faded, then blended over the frame in row
    // bands; the frame is changed in place and returned.
    if (!ov.matteKey) {
        if (radius) Masks::clipToRoundedRect(placed, rect, *radius, false);
        if (opacity < 1) Masks::scale(placed, opacity, false);
        Tiles::rows(0, under.height, [&](int from, int to) { Compositing::over(under, placed, from, to); });
        return under;
    }
    auto maskTrack = tracks_.overlayMasks.find(index);
    auto matte = inputs_.overlayMattes.find(*ov.matteKey);
    std::shared_ptr<const RGBAImage> maskFrame =
        maskTrack != tracks_.overlayMasks.end() ? sources.image(maskTrack->second) : nullptr;
    if (!maskFrame || matte == inputs_.overlayMattes.end()) {
        throw EngineFailure::internalError(frameText(frame) + " has no decoded mask for its layout.");
    }
    // The mask is turned upright with its own video's orientation, which may differ from the
    // overlay's.
    RGBAImage decodedMask = Orientation::upright(*maskFrame, matte->second.video->orientation());
    if (decodedMask.empty()) throw EngineFailure::internalError(frameText(frame) + " has no decoded mask for its layout.");
    // The mask brought to the picture's size, each axis on its own, then cut like it.
    RGBAImage mask = Placement::stretched(decodedMask, layer.width, layer.height);
    RGBAImage maskPart = ov.window ? Placement::part(mask, *ov.window) : mask;
    double ww = ov.window ? ov.window->w : 1, wh = ov.window ? ov.window->h : 1;
    // How many mask pixels fall on each canvas pixel along the sparser axis: window width 0.5,
    // mask 640 wide and rectangle 960 wide give 0.5*640/960 ≈ 0.33, so the mask is coarser than
    // the layer and is refined against the drawn picture.
    double ratio = std::min(ww * decodedMask.width / rect.width, wh * decodedMask.height / rect.height);
    RGBAImage placedMask = placement.covered(maskPart, rect);
    if (ratio < 1) placedMask = Masks::upsampled(placedMask, placed, ratio);
    if (radius) Masks::clipToRoundedRect(placedMask, rect, *radius, true);
    if (opacity < 1) Masks::scale(placedMask, opacity, true);
    MatteRefiner refiner{canvas_, matte->second.greenScreen};
    // The drawn layer is placed on a full canvas so the refiner works with the mask and the frame
    // at the same size.
    return refiner.replacingBackground(DrawnPictures::onCanvas(canvas_, placed), placedMask, under);
}

} // namespace korvel
