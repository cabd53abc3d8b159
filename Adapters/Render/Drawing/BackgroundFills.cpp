/*
 * Builds the canvas-sized image that stands behind a picture whose background is replaced. The
 * fill's kind is tested in a fixed order: a blur of the picture behind, a grey of it, black for
 * none, a solid colour, a still asset, then a frame of a video asset. A still asset is covered to
 * the canvas once and kept in fills_ under lock_, so later frames only copy it. A video frame is
 * placed anew on each call from the decoded frame of the background track.
 */
#include "Adapters/Render/Drawing/BackgroundFills.hpp"

#include "Adapters/Render/Drawing/Blur.hpp"
#include "Adapters/Concurrency/Tiles.hpp"
#include "Core/Picture/Color/ColorMath.hpp"
#include "Core/Picture/Compositing.hpp"
#include "Core/Picture/Orientation.hpp"
#include "Core/Picture/PixelSteps/ColorControlsStep.hpp"
#include "Core/Plan/HexColor.hpp"

#include <cmath>

namespace korvel {

namespace {
// Each pixel is four consecutive floats, hence the step of 4; the image starts at the origin at
// the canvas's pixel size.
RGBAImage solid(const render::RenderCanvas& canvas, float r, float g, float b, float a) {
    RGBAImage out = RGBAImage::transparent(0, 0, canvas.pixelWidth(), canvas.pixelHeight());
    for (size_t i = 0; i < out.pixels.size(); i += 4) {
        out.pixels[i] = r;
        out.pixels[i + 1] = g;
        out.pixels[i + 2] = b;
        out.pixels[i + 3] = a;
    }
    return out;
}

// Starts from a transparent canvas-sized image and lays the picture over it in row bands spread by
// Tiles, so what the picture leaves uncovered stays transparent.
RGBAImage onCanvas(const render::RenderCanvas& canvas, const RGBAImage& picture) {
    RGBAImage out = RGBAImage::transparent(0, 0, canvas.pixelWidth(), canvas.pixelHeight());
    Tiles::rows(0, out.height, [&](int from, int to) { Compositing::over(out, picture, from, to); });
    return out;
}
} // namespace

RGBAImage BackgroundFills::image(const BackgroundFill& fill, const RGBAImage& behind, int64_t frame,
                                 const SourceFrames& sources) const {
    const render::RenderCanvas& canvas = placement_.canvas;
    if (const auto* blur = fill.blur()) {
        // The radius is scaled by the canvas unit, so the same fill blurs alike at any output
        // size; the canvas diagonal goes along as the last argument.
        double sigma = blur->radiusPct * canvas.unit;
        return Blur::gaussianOnCanvas(behind, canvas.pixelWidth(), canvas.pixelHeight(), sigma,
                                      std::hypot(canvas.width, canvas.height));
    }
    if (fill.isGray()) {
        RGBAImage out = onCanvas(canvas, behind);
        // The colour-controls step runs in the grading space, so the grey is taken there and not
        // in the picture's own space.
        PixelChain chain(ColorRecipe::gradingSpace);
        chain.add(std::make_unique<ColorControlsStep>(0.0f, 1.0f, 0.0f));
        Tiles::run(out, chain);
        return out;
    }
    if (fill.isNone()) return solid(canvas, 0, 0, 0, 1);
    if (const auto* s = fill.solid()) {
        // The colour is given in the grading space.
        auto c = HexColor::working(s->color, 1);
        return solid(canvas, c[0], c[1], c[2], 1);
    }
    const auto* asset = fill.asset();
    const std::string id = asset ? asset->assetId : std::string();
    // The asset pointer is tested as well, so a fill that is not an asset never reaches the still
    // cache, whatever stills_ holds.
    if (auto still = stills_.find(id); asset && still != stills_.end()) {
        {
            std::lock_guard guard(lock_);
            if (auto hit = fills_.find(id); hit != fills_.end()) return *hit->second;
        }
        // Built outside the lock so other frames are not held while it is covered. Two threads
        // that miss at once may both build it, and the second store replaces the first.
        auto covered = std::make_shared<const RGBAImage>(
            onCanvas(canvas, placement_.covered(*still->second, canvas.rect)));
        std::lock_guard guard(lock_);
        fills_[id] = covered;
        return *covered;
    }
    // A video needs the track set, the id among videos_ and a decoded frame in sources; if any one
    // is missing, control falls through to the failure.
    if (asset && track_) {
        auto video = videos_.find(id);
        if (video != videos_.end()) {
            if (auto decoded = sources.image(*track_)) {
                RGBAImage upright = Orientation::upright(*decoded, video->second->orientation());
                return onCanvas(canvas, placement_.covered(upright, canvas.rect));
            }
        }
    }
    throw EngineFailure::internalError("Frame " + std::to_string(frame) + " has no decoded background.");
}

} // namespace korvel
