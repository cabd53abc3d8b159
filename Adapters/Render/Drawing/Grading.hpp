#pragma once

#include "Adapters/Render/Drawing/RenderCanvas.hpp"
#include "Adapters/Render/Drawing/Grain.hpp"
#include "Core/Picture/Color/ColorRecipe.hpp"
#include "Core/Plan/ColorStackEntry.hpp"
#include "Core/Picture/PixelChain.hpp"
#include "Core/Picture/RGBAImage.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvel {

// The plan's colour stack on the frames of one drawer: looks, corrections,
// matches and grain, as pointwise steps that the caller fuses with what
// follows them. Each look's cube is made when a frame first needs it and
// kept for the run; the looks were checked with the plan, before any frame.
class Grading {
public:

    Grading(std::vector<ColorStackEntry> steps, ColorRecipe recipe, render::RenderCanvas canvas, const ResolvedTimeline& timeline);

    // Appends the active steps of the frame to `chain`. A step that needs the
    // picture as it is at that point (a highlight and shadow with a radius)
    // first runs the chain so far over `picture`. Throws EngineFailure.
    void graded(RGBAImage& picture, int64_t atUs, int64_t frame, PixelChain& chain) const;
    // Whether graded() at that time needs the picture itself, not only its
    // pixels one by one (a highlight and shadow with a radius).
    bool needsPicture(int64_t atUs) const;
    // The same, run at once.
    void graded(RGBAImage& picture, int64_t atUs, int64_t frame) const;

    // How many look cubes were made.
    size_t cubesMade() const { return cubesMade_.load(); }

    const Grain& grain() const { return grain_; }

private:
    void correct(const ColorAdjustments& adjustments, RGBAImage& picture, PixelChain& chain) const;

    // The cube of the look of step `index`.
    const std::shared_ptr<const std::vector<float>>& cube(size_t index, const ColorStackEntry::Look& look) const;

    std::vector<ColorStackEntry> steps_;
    ColorRecipe recipe_;
    render::RenderCanvas canvas_;
    Grain grain_;
    struct Cube {
        std::once_flag made;
        std::shared_ptr<const std::vector<float>> values;
    };
    // One per look and strength of the plan, made on first use; each look
    // step's place among them.
    std::unique_ptr<Cube[]> cubes_;
    std::vector<size_t> cubeOfStep_;
    mutable std::atomic<size_t> cubesMade_{0};
};

} // namespace korvel
