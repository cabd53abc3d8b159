#include "Adapters/Render/Drawing/Grading.hpp"

#include "Adapters/Render/Drawing/Blur.hpp"
#include "Adapters/Concurrency/Tiles.hpp"
#include "korvel-engine/Jobs.hpp"
#include "Core/Picture/Color/LookCube.hpp"
#include "Core/Picture/PixelSteps/CubeStep.hpp"
#include "Core/Picture/PixelSteps/GainsStep.hpp"

#include <charconv>
#include <cmath>
#include <set>

namespace korvel {

namespace {
size_t grainSeeds(const std::vector<ColorStackEntry>& steps) {
    std::set<int64_t> seeds;
    for (const auto& step : steps)
        if (const auto* grain = step.grain()) seeds.insert(grain->seed);
    return seeds.size();
}
} // namespace

Grading::Grading(std::vector<ColorStackEntry> steps, ColorRecipe recipe, render::RenderCanvas canvas,
                 const ResolvedTimeline& timeline)
    : steps_(std::move(steps)), recipe_(recipe), canvas_(canvas),
      grain_(timeline, recipe, canvas, grainSeeds(steps_)) {}

std::string Grading::cubeKey(const std::string& look, double strength) {
    char text[64];
    auto [end, error] = std::to_chars(text, text + sizeof text, strength);
    std::string number(text, error == std::errc() ? end : text);
    if (number.find_first_of(".eEni") == std::string::npos) number += ".0";
    return look + "|" + number;
}

std::shared_ptr<const std::vector<float>> Grading::cube(const std::string& look, double strength) const {
    std::string key = cubeKey(look, strength);
    {
        std::lock_guard guard(lock_);
        if (auto found = cubes_.find(key); found != cubes_.end()) return found->second;
    }
    ColorStackEntry::checkLook(look);
    auto values = std::make_shared<const std::vector<float>>(LookCube::values(look, strength));
    std::lock_guard guard(lock_);
    if (!cubes_.count(key)) {
        order_.push_back(key);
        if (order_.size() > maxCubes) {
            cubes_.erase(order_.front());
            order_.pop_front();
        }
    }
    cubes_[key] = values;
    return values;
}

size_t Grading::cachedCubes() const {
    std::lock_guard guard(lock_);
    return cubes_.size();
}

void Grading::correct(const ColorAdjustments& adjustments, RGBAImage& picture, PixelChain& chain) const {
    const double diagonal = std::hypot(canvas_.width, canvas_.height);
    StepPicture under;
    under.width = picture.width;
    under.blurredLuma = [&](double radius) {
        // The base luma is the picture's as it stands here, blurred.
        Tiles::run(picture, chain);
        chain = PixelChain(recipe_.gammaSpace());
        const ColorMath::Curve& curve = ColorMath::curve(recipe_.gammaSpace());
        std::vector<float> luma(static_cast<size_t>(picture.width) * picture.height);
        for (size_t i = 0; i < luma.size(); ++i) {
            const float* p = &picture.pixels[i * 4];
            float inv = p[3] > 1e-6f ? 1 / p[3] : 0;
            luma[i] = curve.encode(ColorMath::luma(p[0] * inv, p[1] * inv, p[2] * inv));
        }
        return std::make_shared<const std::vector<float>>(
            Blur::gaussian(luma, picture.width, picture.height, radius, diagonal));
    };
    adjustments.appendSteps(chain, under);
}

void Grading::graded(RGBAImage& picture, int64_t atUs, int64_t frame, PixelChain& chain) const {
    for (const auto& step : steps_) {
        if (!step.isActive(atUs)) continue;
        if (const auto* look = step.look()) {
            chain.add(std::make_unique<CubeStep>(cube(look->look, look->strength), LookCube::dimension));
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
