/*
 * Turns the plan's colour stack into steps on a PixelChain, in stack order, skipping steps that
 * are not active at the frame's time. Look steps share a lazily made cube with any earlier
 * identical look. Match steps become per-channel gains, and grain steps come from the shared
 * Grain. A correction that needs a blurred luma flushes the chain over the picture, then starts a
 * fresh chain in the recipe's gamma space. The three-argument graded() builds a chain and runs it
 * at once.
 */
#include "Adapters/Render/Drawing/Grading.hpp"

#include "Adapters/Render/Drawing/Blur.hpp"
#include "Adapters/Concurrency/Tiles.hpp"
#include "korvel-engine/Jobs.hpp"
#include "Core/Picture/Color/LookCube.hpp"
#include "Core/Picture/PixelSteps/CubeStep.hpp"
#include "Core/Picture/PixelSteps/GainsStep.hpp"

#include <cmath>
#include <set>

namespace korvel {

namespace {
// Counts distinct grain seeds. For example, seeds 3, 3 and 7 give 2, so Grain keeps at least that
// many tiles.
size_t grainSeeds(const std::vector<ColorStackEntry>& steps) {
    std::set<int64_t> seeds;
    for (const auto& step : steps)
        if (const auto* grain = step.grain()) seeds.insert(grain->seed);
    return seeds.size();
}
} // namespace

// steps_ is declared before grain_, so grainSeeds reads the moved-in steps and not the emptied
// argument.
Grading::Grading(std::vector<ColorStackEntry> steps, ColorRecipe recipe, render::RenderCanvas canvas,
                 const ResolvedTimeline& timeline)
    : steps_(std::move(steps)), recipe_(recipe), canvas_(canvas),
      grain_(timeline, recipe, canvas, grainSeeds(steps_)), cubes_(std::make_unique<Cube[]>(steps_.size())),
      cubeOfStep_(steps_.size()) {
    for (size_t i = 0; i < steps_.size(); ++i) {
        const auto* look = steps_[i].look();
        cubeOfStep_[i] = i;
        // A look step points at the cube slot of the first earlier step with an equal look. If
        // steps 0 and 2 match, cubeOfStep_[2] is 0, and slot 2 is never filled.
        for (size_t j = 0; look && j < i; ++j)
            if (const auto* earlier = steps_[j].look(); earlier && *earlier == *look) {
                cubeOfStep_[i] = cubeOfStep_[j];
                break;
            }
    }
}

// call_once makes each cube exactly once, even when frames are drawn concurrently. The reference
// returned points into cubes_ and stays valid as long as the Grading does.
const std::shared_ptr<const std::vector<float>>& Grading::cube(size_t index, const ColorStackEntry::Look& look) const {
    Cube& c = cubes_[cubeOfStep_[index]];
    std::call_once(c.made, [&] {
        c.values = std::make_shared<const std::vector<float>>(LookCube::values(look.look, look.strength));
        ++cubesMade_;
    });
    return c.values;
}

void Grading::correct(const ColorAdjustments& adjustments, RGBAImage& picture, PixelChain& chain) const {
    const double diagonal = std::hypot(canvas_.width, canvas_.height);
    StepPicture under;
    under.width = picture.width;
    // Called only when the adjustments ask for it. It runs the steps queued so far over the
    // picture, then replaces the chain, so later steps start from the updated pixels.
    under.blurredLuma = [&](double radius) {
        // The base luma is the picture's as it stands here, blurred.
        Tiles::run(picture, chain);
        chain = PixelChain(recipe_.gammaSpace());
        const ColorMath::Curve& curve = ColorMath::curve(recipe_.gammaSpace());
        std::vector<float> luma(static_cast<size_t>(picture.width) * picture.height);
        for (size_t i = 0; i < luma.size(); ++i) {
            const float* p = &picture.pixels[i * 4];
            // Colour is un-premultiplied before luma is taken. A pixel with alpha at or below 1e-6
            // contributes the luma of black.
            float inv = p[3] > 1e-6f ? 1 / p[3] : 0;
            luma[i] = curve.encode(ColorMath::luma(p[0] * inv, p[1] * inv, p[2] * inv));
        }
        return std::make_shared<const std::vector<float>>(
            Blur::gaussian(luma, picture.width, picture.height, radius, diagonal));
    };
    adjustments.appendSteps(chain, under);
}

// Steps go onto the chain in stack order. A correction may first apply what is already queued.
void Grading::graded(RGBAImage& picture, int64_t atUs, int64_t frame, PixelChain& chain) const {
    for (size_t i = 0; i < steps_.size(); ++i) {
        const ColorStackEntry& step = steps_[i];
        if (!step.isActive(atUs)) continue;
        if (const auto* look = step.look()) {
            chain.add(std::make_unique<CubeStep>(cube(i, *look), LookCube::dimension));
        } else if (const auto* c = step.correct()) {
            correct(c->adjustments, picture, chain);
        } else if (const auto* m = step.match()) {
            chain.add(std::make_unique<GainsStep>(static_cast<float>(m->gains.r), static_cast<float>(m->gains.g),
                                                  static_cast<float>(m->gains.b)));
        } else if (const auto* g = step.grain()) {
            chain.add(grain_.step(g->strength, g->seed, frame));
        }
    }
}

// Agrees with the work graded() would do at the same time, so the caller can tell whether a
// frame's picture must exist before grading.
bool Grading::needsPicture(int64_t atUs) const {
    for (const auto& step : steps_) {
        const auto* c = step.correct();
        if (c && step.isActive(atUs) && c->adjustments.readsPicture()) return true;
    }
    return false;
}

void Grading::graded(RGBAImage& picture, int64_t atUs, int64_t frame) const {
    PixelChain chain(recipe_.gammaSpace());
    graded(picture, atUs, frame, chain);
    Tiles::run(picture, chain);
}

} // namespace korvel
