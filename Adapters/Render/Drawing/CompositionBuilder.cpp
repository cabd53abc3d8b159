/*
 * Builds a render's composition from its inputs. The timing facts of each video, matte and overlay
 * matte (timescale, first timestamp, end ticks), with size, HDR and background asset, go to the
 * layout. The inputs then move into one new FrameDrawer, whose held videos are mapped by source
 * for the edits. The drawer is preflighted, then the pixel recipe is settled for the window or
 * every frame.
 */
#include "Adapters/Render/Drawing/CompositionBuilder.hpp"

namespace korvel {

namespace {
CompositionFacts::Video factsOf(const IndexedVideo& v) {
    // A video with no timestamps starts at 0.
    return {v.table.timescale, v.table.pts.empty() ? 0 : v.table.pts.front(), v.table.endTicks};
}
} // namespace

BuiltComposition CompositionBuilder::build(std::optional<FrameRange> window) const& {
    // Copies the inputs into a temporary and builds from that.
    return CompositionBuilder{inputs}.build(window);
}

BuiltComposition CompositionBuilder::build(std::optional<FrameRange> window) && {
    CompositionFacts facts;
    for (const auto& [id, video] : inputs.videos) facts.videos[id] = factsOf(*video);
    if (inputs.matte) {
        facts.matte = factsOf(*inputs.matte);
        facts.matteAssetId = inputs.matteAssetId;
    }
    for (const auto& [key, matte] : inputs.overlayMattes) facts.overlayMattes[key] = factsOf(*matte.video);
    if (inputs.plan.background) {
        if (const auto* asset = inputs.plan.background->fill.asset()) {
            facts.backgroundFillAsset = asset->assetId;
        }
    }
    facts.size = inputs.size;
    facts.hdr = inputs.recipe.dynamicRange == DynamicRange::keepHdr;
    BuiltComposition built;
    built.composition = CompositionLayout::build(inputs.timeline, facts, window);
    // The inputs are moved here, so everything after reads them from the drawer.
    built.drawer = std::make_shared<FrameDrawer>(std::move(inputs), built.composition.layers, window);
    // The edits read the videos the drawer holds, timing tables and all:
    // shared with it, not copied.
    const RenderInputs& held = built.drawer->inputs();
    for (const auto& [id, video] : held.videos) built.videos[{CompositionSource::Kind::asset, id}] = video;
    // The single matte is keyed by an empty id.
    if (held.matte) built.videos[{CompositionSource::Kind::matte, ""}] = held.matte;
    for (const auto& [key, matte] : held.overlayMattes) {
        built.videos[{CompositionSource::Kind::overlayMatte, key}] = matte.video;
    }
    // Plan-only failures are raised before the recipe is settled.
    built.drawer->preflight();
    // With no window, the recipe covers every frame of the composition.
    built.recipe = built.drawer->recipe(built.composition, window.value_or(FrameRange{0, built.composition.frameCount}));
    return built;
}

} // namespace korvel
