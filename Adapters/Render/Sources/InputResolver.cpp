/*
 * Turns a request into render inputs: first the chosen variant of the plan, then each asset it
 * names. Each asset is looked up in the sources, checked against its declared and stored hashes,
 * and opened as a still or a video; then come its stored masks, then the timeline built from the
 * videos' PTS tables and the still ids. ContentChecks lets hashing and last-frame checks run on
 * their own threads meanwhile. Its waiters walk the checks in the order added, so the earliest
 * failure is the one thrown.
 */
#include "Adapters/Render/Sources/InputResolver.hpp"

#include "Adapters/Files/FileName.hpp"
#include "Adapters/Render/Sources/StillPictures.hpp"
#include "Core/ClientText.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

namespace korvel {

// Only an id the plan's assetContent lists is compared; with no assetContent, or an unlisted id,
// nothing is checked.
void InputResolver::checkContent(const RenderPlan& plan, const std::string& id, const EngineSource& source) {
    if (!plan.assetContent) return;
    auto declared = plan.assetContent->find(id);
    if (declared != plan.assetContent->end() && declared->second != source.contentHash) {
        throw EngineFailure::invalidParams("Asset " + ClientText::quoted(id) + " holds other content than this plan was compiled from.");
    }
}

EngineFailure InputResolver::failure(const TimelineError& error) { return error.failure(); }

// Only the extension decides, so photo.png is named as a still whatever bytes it holds.
bool InputResolver::namedAsStill(const std::filesystem::path& path) {
    static const std::set<std::string, std::less<>> images{"jpg", "jpeg", "png", "heic", "heif", "gif",
                                                          "tif", "tiff", "webp", "bmp", "avif"};
    return images.count(extensionOf(path)) > 0;
}

namespace {

// A set keeps each id once, so an asset used by several segments or overlays is checked and opened
// once, in sorted id order.
std::set<std::string> referencedAssets(const RenderPlan& plan) {
    std::set<std::string> ids;
    for (const auto& s : plan.segments) ids.insert(s.assetId);
    for (const auto& o : plan.videoOverlays) ids.insert(o.assetId);
    if (plan.background)
        if (const auto* a = plan.background->fill.asset()) ids.insert(a->assetId);
    return ids;
}

} // namespace

void ContentChecks::add(std::shared_ptr<SourceLibrary> library, const EngineSource& source) {
    // A repeated path and hash pair starts no second thread; the same path with another hash still
    // gets its own check.
    if (!hashed_.insert({source.path, source.contentHash}).second) return;
    checks_.push_back(
        {std::async(std::launch::async, [library = std::move(library), source] { library->verify(source); }).share(),
         true});
}

void ContentChecks::addEnd(std::shared_ptr<SourceLibrary> library, std::shared_ptr<const IndexedVideo> video) {
    checks_.push_back({std::async(std::launch::async,
                                  [library = std::move(library), video = std::move(video)] { library->checkEnd(*video); })
                           .share(),
                       false});
}

void ContentChecks::settleHashes() {
    // End checks are passed over, so only hashing is waited for unless a hash fails.
    for (const auto& check : checks_) {
        if (!check.hash) continue;
        try {
            check.done.get();
        } catch (...) {
            settle(); // an earlier check's failure comes first
            throw;
        }
    }
}

void ContentChecks::settle() {
    // Walking from the first check, each get waits, and the earliest-added failure is thrown after
    // every check before it has finished.
    for (const auto& check : checks_) check.done.get();
}

void ContentChecks::throwIfFailed() {
    for (const auto& check : checks_) {
        // A zero wait only polls: a check still running is looked at again on a later call.
        if (check.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
        try {
            check.done.get();
        } catch (...) {
            settle();
            throw;
        }
    }
}

std::shared_ptr<const IndexedVideo> InputResolver::opened(const std::filesystem::path& path, ContentChecks* later) const {
    // Without a ContentChecks the library's video() is used and nothing is queued; with one, the
    // video opens and its last-frame check runs on a thread.
    if (!later) return library->video(path);
    auto video = library->opened(path);
    later->addEnd(library, video);
    return video;
}

RenderInputs InputResolver::resolve(RenderPlan plan, const std::optional<SourceMap>& sources,
                                    const std::optional<MatteMap>& mattes, RenderVariant variant, RenderSize size,
                                    ColorRecipe recipe, ContentChecks* later) const {
    if (!later) return resolved(std::move(plan), sources, mattes, variant, size, recipe, nullptr);
    try {
        return resolved(std::move(plan), sources, mattes, variant, size, recipe, later);
    } catch (...) {
        // settle() throws the earliest check's failure in place of the one caught here, so a
        // changed source is reported before whatever it caused; with none failed, the original is
        // rethrown.
        later->settle();
        throw;
    }
}

namespace {

// The stored mask a key names; null when the request gave none by that key.
const MatteRef* matteNamed(const std::optional<InputResolver::MatteMap>& mattes, const std::string& key) {
    if (!mattes) return nullptr;
    auto m = mattes->find(key);
    return m != mattes->end() ? &m->second : nullptr;
}

} // namespace

void InputResolver::openSources(RenderInputs& in, const std::optional<SourceMap>& sources, RenderSize size,
                                ContentChecks* later) const {
    const RenderPlan& plan = in.plan;
    for (const auto& id : referencedAssets(plan)) {
        const EngineSource* source = nullptr;
        if (sources) {
            auto s = sources->find(id);
            if (s != sources->end()) source = &s->second;
        }
        // No sources at all, or an id absent from them, fails as a missing source.
        if (!source) throw TimelineError::missingSource(id).failure();
        checkContent(plan, id, *source);
        std::filesystem::path path(source->path);
        const auto still = library->still(path);
        // A video's hash is left to the thread when `later` is given; a still, or any source
        // without it, is hashed here first.
        if (later && !still) {
            later->add(library, *source);
        } else if (library->contentHash(path) != source->contentHash) {
            throw EngineFailure::sourceUnavailable(nameOf(source->path) + " changed since it was imported.");
        }
        const EngineFailure notAnImage = EngineFailure::unsupportedFormat(nameOf(source->path) + " can't be opened as an image.");
        if (still) {
            // Decoded at the larger of the render's two sides; an empty result fails as not an
            // image.
            auto picture = StillPictures::decoded(*library, *still, std::max(size.width, size.height));
            if (!picture) throw notAnImage;
            in.stills[id] = std::make_shared<const RGBAImage>(std::move(*picture));
            continue;
        }
        try {
            in.videos[id] = opened(path, later);
        } catch (const EngineFailure& failure) {
            // The same code plus an image extension gets the image sentence; every other failure
            // passes through as it came.
            if (failure.code == notAnImage.code && namedAsStill(path)) throw notAnImage;
            throw;
        }
    }
}

void InputResolver::openMattes(RenderInputs& in, const std::optional<MatteMap>& mattes, ContentChecks* later) const {
    const RenderPlan& plan = in.plan;
    if (plan.background) {
        const std::string& key = plan.background->matteKey;
        const MatteRef* ref = matteNamed(mattes, key);
        if (!ref) throw EngineFailure::invalidParams("The background needs the stored mask " + ClientText::quoted(key) + ".");
        in.matte = opened(ref->path, later);
        in.matteAssetId = ref->assetId;
        in.despillGreen = ref->greenScreen.value_or(false);
    }
    for (const auto& overlay : plan.videoOverlays) {
        if (!overlay.matteKey) continue;
        const std::string& key = *overlay.matteKey;
        const MatteRef* ref = matteNamed(mattes, key);
        if (!ref) throw EngineFailure::invalidParams("The layout needs the stored mask " + ClientText::quoted(key) + ".");
        // The first overlay naming a key is the only one compared with the mask's asset and the
        // only one that opens it; later ones share that mask.
        const bool first = !in.overlayMattes.count(key);
        if (first && ref->assetId != overlay.assetId) {
            throw EngineFailure::invalidParams("The stored mask " + ClientText::quoted(key) + " is not a mask of asset " +
                                               ClientText::quoted(overlay.assetId) + ".");
        }
        // A mask is a movie made of a video: a still overlay has no frames
        // for it to follow, whichever overlay named the key first.
        if (in.stills.count(overlay.assetId)) {
            throw EngineFailure::invalidParams("The stored mask " + ClientText::quoted(key) + " can't cut out asset " +
                                               ClientText::quoted(overlay.assetId) + ", a still picture.");
        }
        if (first) in.overlayMattes[key] = OverlayMatte{opened(ref->path, later), ref->greenScreen.value_or(false)};
    }
}

RenderInputs InputResolver::resolved(RenderPlan requested, const std::optional<SourceMap>& sources,
                                     const std::optional<MatteMap>& mattes, RenderVariant variant, RenderSize size,
                                     ColorRecipe recipe, ContentChecks* later) const {
    RenderInputs in;
    // The edited plan is the plan as it came: it moves in whole.
    in.plan = variant == RenderVariant::after ? std::move(requested) : requested.resolved(variant);
    // Sources come first: openMattes looks in in.stills to refuse a still overlay.
    openSources(in, sources, size, later);
    openMattes(in, mattes, later);
    ResolvedTimeline::Tables tables;
    // The aliasing shared_ptr points at the table but owns the video, so the table lives as long
    // as its video.
    for (const auto& [id, video] : in.videos) tables[id] = std::shared_ptr<const PTSTable>(video, &video->table);
    std::set<std::string, std::less<>> stills;
    for (const auto& [id, still] : in.stills) stills.insert(id);
    try {
        in.timeline = ResolvedTimeline(in.plan, std::move(tables), stills);
    } catch (const TimelineError& e) {
        throw failure(e);
    }
    in.recipe = recipe;
    in.size = size;
    in.text = text;
    return in;
}

} // namespace korvel
