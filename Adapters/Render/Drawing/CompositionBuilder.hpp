#pragma once

#include "Adapters/Render/Drawing/FrameDrawer.hpp"
#include "Adapters/Render/Sources/RenderInputs.hpp"
#include "Core/Timeline/Composition.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace korvel {

// A composition ready to draw: its tracks and instructions, the videos its
// edits read, how the pixels of each of its frames flow, and the one drawer
// that draws all its frames.
struct BuiltComposition {
    Composition composition;
    std::map<CompositionSource, std::shared_ptr<const IndexedVideo>> videos;
    std::shared_ptr<FrameDrawer> drawer;
    PixelRecipe recipe;

    const FrameGrid& grid() const { return composition.grid; }
    int64_t frameCount() const { return composition.frameCount; }
};

// Builds the composition of a render from its resolved inputs.
struct CompositionBuilder {
    RenderInputs inputs;

    // Throws EngineFailure; the drawer's preflight failures pass through.
    BuiltComposition build(std::optional<FrameRange> window) const&;
    // The same; the drawer takes the inputs over instead of a copy of them.
    BuiltComposition build(std::optional<FrameRange> window) &&;
};

} // namespace korvel
