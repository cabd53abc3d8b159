#include "Adapters/Render/Drawing/FrameDrawer.hpp"

#include "Adapters/Render/Drawing/BackgroundFills.hpp"
#include "Adapters/Render/Drawing/Blur.hpp"
#include "Adapters/Concurrency/FrameMemory.hpp"
#include "Adapters/Render/Drawing/Grading.hpp"
#include "Adapters/Render/Drawing/MatteRefiner.hpp"
#include "Adapters/Render/Drawing/Placement.hpp"
#include "Adapters/Concurrency/Tiles.hpp"
#include "Adapters/Render/Drawing/Transitions.hpp"
#include "Adapters/Render/Sources/VideoFrames.hpp"
#include "Adapters/Text/TextRasterizer.hpp"
#include "korvel-engine/Jobs.hpp"
#include "Core/Picture/Compositing.hpp"
#include "Core/Timeline/Framing.hpp"
#include "Core/Picture/Kernels/Kernels.hpp"
#include "Core/Picture/Kernels/PlaneKernels.hpp"
#include "Core/Picture/GuidedUpsample.hpp"
#include "Core/Picture/Orientation.hpp"
#include "Core/Picture/PixelSteps/OverStep.hpp"
#include "Core/Picture/PixelSteps/SanitiseStep.hpp"
#include "Core/Plan/HexColor.hpp"
#include "Core/Text/Palette.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace korvel {

namespace {
std::string frameText(int64_t frame) { return "Frame " + std::to_string(frame); }

RGBAImage opaqueBlack(const render::RenderCanvas& canvas) {
    RGBAImage out = RGBAImage::blank(0, 0, canvas.pixelWidth(), canvas.pixelHeight());
    Tiles::rows(0, out.height, [&](int from, int to) {
        float* p = out.row(from);
        for (const float* end = out.row(to - 1) + static_cast<size_t>(out.width) * 4; p != end; p += 4) {
            p[0] = p[1] = p[2] = 0;
            p[3] = 1;
        }
    });
    return out;
}

RGBAImage onCanvas(const render::RenderCanvas& canvas, const RGBAImage& picture) {
    RGBAImage out = RGBAImage::transparent(0, 0, canvas.pixelWidth(), canvas.pixelHeight());
    Tiles::rows(0, out.height, [&](int from, int to) { Compositing::over(out, picture, from, to); });
    return out;
}

// Coverage of a rounded rectangle, one pixel of antialiasing at its edge.
void clipToRoundedRect(RGBAImage& image, const render::Rect& rect, double radius, bool colourOnly) {
    for (int y = 0; y < image.height; ++y) {
        float* p = image.row(y);
        double cy = image.y + y + 0.5;
        for (int x = 0; x < image.width; ++x, p += 4) {
            double cx = image.x + x + 0.5;
            double qx = std::max(std::fabs(cx - rect.midX()) - (rect.width * 0.5 - radius), 0.0);
            double qy = std::max(std::fabs(cy - rect.midY()) - (rect.height * 0.5 - radius), 0.0);
            double inner = std::min(std::max(std::fabs(cx - rect.midX()) - rect.width * 0.5,
                                             std::fabs(cy - rect.midY()) - rect.height * 0.5), 0.0);
            double distance = std::hypot(qx, qy) - radius + inner;
            float cover = static_cast<float>(std::clamp(0.5 - distance, 0.0, 1.0));
            for (int c = 0; c < (colourOnly ? 3 : 4); ++c) p[c] *= cover;
        }
    }
}

void scale(RGBAImage& image, float factor, bool colourOnly) {
    for (size_t i = 0; i < image.pixels.size(); i += 4)
        for (int c = 0; c < (colourOnly ? 3 : 4); ++c) image.pixels[i + c] *= factor;
}

// The picture upright at (0, 0); shared as it is when it already is.
std::shared_ptr<const RGBAImage> upright(std::shared_ptr<const RGBAImage> picture, int orientation) {
    bool turned = orientation >= 2 && orientation <= 8;
    if (!turned && picture->x == 0 && picture->y == 0) return picture;
    if (!turned) return std::make_shared<const RGBAImage>(Orientation::upright(*picture, orientation));
    auto out = std::make_shared<RGBAImage>(Orientation::uprightBlank(*picture, orientation));
    Tiles::rows(0, out->height, [&](int from, int to) { Orientation::uprightRows(*picture, orientation, *out, from, to); });
    return out;
}

// A turned clip's picture upright, converted a band of stored rows at a
// time straight into its place: the frame is never held whole as stored.
RGBAImage uprightFromRows(const FrameConversion::PictureRows& read, int orientation) {
    const int w = read.width(), h = read.height();
    const bool swapped = Orientation::swapsSides(orientation);
    RGBAImage image = RGBAImage::blank(0, 0, swapped ? h : w, swapped ? w : h);
    const Orientation::Pixels<uint8_t> upright{reinterpret_cast<uint8_t*>(image.pixels.data()),
                                               static_cast<ptrdiff_t>(image.width) * 16, 16, 0, 0, image.width, image.height};
    Tiles::rows(0, h, [&](int from, int to) {
        constexpr int band = 16;
        thread_local std::vector<float> rows;
        rows.resize(static_cast<size_t>(band) * static_cast<size_t>(w) * 4);
        for (int y0 = from; y0 < to; y0 += band) {
            const int y1 = std::min(y0 + band, to);
            for (int y = y0; y < y1; ++y) read.row(y, rows.data() + static_cast<size_t>(y - y0) * static_cast<size_t>(w) * 4);
            const Orientation::Pixels<const uint8_t> stored{reinterpret_cast<const uint8_t*>(rows.data()),
                                                            static_cast<ptrdiff_t>(w) * 16, 16, 0, y0, w, y1 - y0};
            Orientation::turn(orientation, w, h, stored, upright, Orientation::uprightPart(orientation, w, h, {0, y0, w, y1}));
        }
    });
    return image;
}

// The stored point an upright point of a picture stored w x h shows, as
// Orientation::storedPixel maps pixels.
std::pair<double, double> storedPoint(int orientation, double w, double h, double x, double y) {
    switch (orientation) {
    case 2: return {w - x, y};
    case 3: return {w - x, h - y};
    case 4: return {x, h - y};
    case 5: return {y, x};
    case 6: return {y, h - x};
    case 7: return {w - y, h - x};
    case 8: return {w - y, x};
    default: return {x, y};
    }
}

// The part of a picture stored w x h under the canvas where `fitted` shrinks
// the window of its upright picture, and the size (stored sides) it is
// brought to. Nothing where `fitted` would not shrink.
struct ShrunkPart {
    FrameConversion::PictureRows::Part part;
    RenderSize size;
};
std::optional<ShrunkPart> shrunkPart(int storedWidth, int storedHeight, int orientation, const SourceWindow& window,
                                     const render::RenderCanvas& canvas) {
    const double s = canvas.width / window.width;
    if (!(s < 1) || std::fabs(s - 1) < 0.0005) return std::nullopt;
    const int width = canvas.pixelWidth(), height = canvas.pixelHeight();
    const double w = storedWidth, h = storedHeight;
    const auto [ax, ay] = storedPoint(orientation, w, h, window.x, window.y);
    const auto [bx, by] = storedPoint(orientation, w, h, window.x + width / s, window.y + height / s);
    const FrameConversion::PictureRows::Part part{std::min(ax, bx), std::min(ay, by), std::fabs(bx - ax), std::fabs(by - ay)};
    const bool swapped = Orientation::swapsSides(orientation);
    return ShrunkPart{part, swapped ? RenderSize{height, width} : RenderSize{width, height}};
}

// The part of a clip's stored rows under the canvas, where `fitted` shrinks
// the window of its upright picture, brought to the canvas's size (stored
// sides) in their own coding: turned upright, that is what `fitted` draws.
std::optional<FrameConversion::PictureRows> shrunkRows(const FrameConversion::PictureRows& read, int orientation,
                                                       const SourceWindow& window, const render::RenderCanvas& canvas) {
    const auto shrunk = shrunkPart(read.width(), read.height(), orientation, window, canvas);
    if (!shrunk) return std::nullopt;
    return read.resampled(shrunk->part, shrunk->size);
}

// What a frame the recipe reads one way offers that way: a frame whose
// reading was checked against its source's never lacks it.
template <class T> T offered(std::optional<T> read, int64_t frame) {
    if (!read) throw EngineFailure::internalError(frameText(frame) + " does not read as its source.");
    return std::move(*read);
}

// The picture covering the canvas, blurred. A wide blur hides how the
// picture was brought to the canvas, so its shrunk copy is taken straight
// from the part of the picture that covers it.
RGBAImage blurredBackdrop(const Placement& placement, const RGBAImage& picture) {
    const render::RenderCanvas& canvas = placement.canvas;
    const double sigma = 6 * canvas.unit, limit = std::hypot(canvas.width, canvas.height);
    if (Kernels::references() || Blur::reduction(sigma, limit) == 1) {
        return Blur::gaussian(onCanvas(canvas, placement.covered(picture, canvas.rect)), sigma, limit);
    }
    const double s = std::max(canvas.width / picture.width, canvas.height / picture.height);
    const double w = canvas.width / s, h = canvas.height / s;
    auto span = [](double from, double size, int whole, int& first, int& last) {
        first = std::clamp(static_cast<int>(std::lround(from)), 0, whole - 1);
        last = std::clamp(static_cast<int>(std::lround(from + size)), first + 1, whole);
    };
    int left = 0, right = 0, top = 0, bottom = 0;
    span((picture.width - w) / 2, w, picture.width, left, right);
    span((picture.height - h) / 2, h, picture.height, top, bottom);
    return Blur::gaussianStretched(picture, left, top, right, bottom, canvas.pixelWidth(), canvas.pixelHeight(), sigma,
                                   limit);
}

// The placed mask snapped to the placed picture's edges, over `rect`.
RGBAImage upsampled(const RGBAImage& mask, const RGBAImage& picture, double ratio) {
    if (mask.empty() || picture.empty()) return mask;
    // A mask already over the picture's rectangle is refined as it is: its
    // values were made sane when it was drawn.
    const bool over = mask.x == picture.x && mask.y == picture.y && mask.width == picture.width &&
                      mask.height == picture.height;
    RGBAImage copy;
    if (!over) {
        copy = RGBAImage::transparent(picture.x, picture.y, picture.width, picture.height);
        Tiles::rows(copy.y, copy.y + copy.height, [&](int from, int to) { Compositing::over(copy, mask, from, to); });
    }
    const RGBAImage& m = over ? mask : copy;
    int radius = static_cast<int>(std::clamp(std::ceil(3.0 / std::max(ratio, 0.01)), 1.0, 24.0));
    RGBAImage out = RGBAImage::blank(picture.x, picture.y, picture.width, picture.height);
    // Each band pays for margins of twice the radius: bands are kept tall.
    Tiles::bands(0, out.height, 64, [&](int from, int to) {
        GuidedUpsample::refineRows(m, picture, radius, 0.05f * 0.05f, out, from, to);
    });
    return out;
}

std::vector<TextItem> textIn(const std::vector<TextItem>& items, std::optional<FrameRange> window, const FrameGrid& grid) {
    if (!window) return items;
    std::vector<TextItem> kept;
    int64_t startUs = grid.us(window->lowerBound), endUs = grid.us(window->upperBound);
    for (const auto& item : items)
        if (startUs < item.outEndUs && item.outStartUs < endUs) kept.push_back(item);
    return kept;
}

std::vector<SegmentWindows::TimeIndex::Span> spansOf(const std::vector<TextItem>& items) {
    std::vector<SegmentWindows::TimeIndex::Span> spans;
    spans.reserve(items.size());
    for (const auto& item : items) spans.push_back({item.outStartUs, item.outEndUs});
    return spans;
}
} // namespace

FrameDrawer::FrameDrawer(RenderInputs inputs, LayerTracks tracks, std::optional<FrameRange> window)
    : inputs_(std::move(inputs)), tracks_(std::move(tracks)), canvas_(inputs_.size),
      textItems_(textIn(inputs_.plan.textItems, window, inputs_.timeline.grid)), textIndex_(spansOf(textItems_)) {
    Placement placement{canvas_, inputs_.recipe};
    fills_ = std::make_unique<BackgroundFills>(inputs_.stills, inputs_.videos, tracks_.backgroundFill, placement);
    grading_ = std::make_unique<Grading>(inputs_.plan.colorStack, inputs_.recipe, canvas_, inputs_.timeline);
    if (!inputs_.text) inputs_.text = std::make_shared<TextCaches>();
    text_ = std::make_unique<TextRasterizer>(inputs_.size, canvas_.unit,
                                             inputs_.plan.textEntrances.value_or(std::map<std::string, TextEntrance>{}),
                                             *inputs_.text);
    const FrameGrid& grid = inputs_.timeline.grid;
    double frameMs = grid.timescale > 0 ? static_cast<double>(grid.ticksPerFrame) / grid.timescale * 1000 : 0;
    timings_ = FrameTimings(frameMs);
    for (const auto& [id, video] : inputs_.videos) {
        if (video) readings_.emplace(id, VideoFrames::reading(*video, inputs_.recipe.dynamicRange));
    }
}

FrameDrawer::~FrameDrawer() = default;

int64_t FrameDrawer::atUs(int64_t frame) const { return inputs_.timeline.grid.us(frame); }

std::vector<const TextItem*> FrameDrawer::textAt(int64_t t) const {
    std::vector<const TextItem*> shown;
    // An item shows while outStartUs <= t < outEndUs; none reaches past the last instant.
    const int64_t next = t == INT64_MAX ? t : t + 1;
    for (size_t i : textIndex_.touching(t, next)) shown.push_back(&textItems_[i]);
    return shown;
}

void FrameDrawer::preflight() {
    for (const auto& item : textItems_) {
        text_->entrance(item); // resolved every time, even for validated text
        std::string key = TextRasterizer::validationKey(item);
        if (text_->validated()->contains(key)) continue;
        Palette(item, TextRasterizer::defaultHighlight());
        text_->layout(item);
        text_->validated()->insert(key);
    }
    for (const auto& step : inputs_.plan.colorStack) {
        if (const auto* look = step.look()) {
            ColorStackEntry::checkLook(look->look);
        } else if (const auto* correct = step.correct()) {
            correct->adjustments.check();
        }
    }
    if (inputs_.plan.background.hasValue()) {
        if (const auto* solid = inputs_.plan.background->fill.solid()) HexColor::components(solid->color);
    }
}

std::shared_ptr<const RGBAImage> FrameDrawer::shownClip(const ResolvedSegment& seg, std::optional<int32_t> track,
                                                      int64_t frame, const SourceFrames& sources) const {
    std::shared_ptr<const RGBAImage> shown;
    if (seg.still) {
        auto still = inputs_.stills.find(seg.assetId);
        if (still == inputs_.stills.end() || !still->second) {
            throw EngineFailure::internalError(frameText(frame) + " has no picture for its photo.");
        }
        shown = upright(still->second, 1);
    } else {
        std::shared_ptr<const RGBAImage> decoded = track ? sources.image(*track) : nullptr;
        auto video = inputs_.videos.find(seg.assetId);
        if (!decoded || video == inputs_.videos.end()) {
            throw EngineFailure::internalError(frameText(frame) + " has no decoded source for its clip.");
        }
        shown = upright(std::move(decoded), video->second->orientation());
    }
    if (shown->empty()) throw EngineFailure::internalError(frameText(frame) + " has no decoded source for its clip.");
    return shown;
}

bool FrameDrawer::replacesBackground(const ResolvedSegment& seg, const ComposedRange& range) const {
    return range.background && inputs_.plan.background.hasValue() && inputs_.matteAssetId &&
           *inputs_.matteAssetId == seg.assetId;
}

RGBAImage FrameDrawer::clip(int64_t index, ClipRole role, int64_t incoming, int64_t frame, const ComposedRange& range,
                           const SourceFrames& sources) const {
    const ResolvedSegment& seg = inputs_.timeline.segments.at(static_cast<size_t>(index));
    auto lookUp = [](const std::map<int64_t, int32_t>& map, int64_t key) -> std::optional<int32_t> {
        auto found = map.find(key);
        return found == map.end() ? std::nullopt : std::optional<int32_t>(found->second);
    };
    std::optional<int32_t> track = role == ClipRole::main ? lookUp(tracks_.clips, index) : lookUp(tracks_.tails, incoming);
    std::optional<int32_t> maskTrack =
        role == ClipRole::main ? lookUp(tracks_.masks, index) : lookUp(tracks_.maskTails, incoming);

    std::shared_ptr<const RGBAImage> shown = shownClip(seg, track, frame, sources);
    const RGBAImage& picture = *shown;

    Placement placement{canvas_, inputs_.recipe};
    const Framed framing = framed(seg, atUs(frame), picture.width, picture.height);
    const SourceWindow& window = framing.window;
    const bool past = framing.past;
    RGBAImage placed;
    if (past) {
        placed = placement.placedExactly(picture, window, blurredBackdrop(placement, picture));
    } else {
        placed = placement.fitted(picture, window);
    }

    if (!replacesBackground(seg, range)) return placed;
    std::shared_ptr<const RGBAImage> maskFrame = maskTrack ? sources.image(*maskTrack) : nullptr;
    if (!maskFrame || !inputs_.matte) throw EngineFailure::internalError(frameText(frame) + " has no decoded mask.");
    std::shared_ptr<const RGBAImage> uprightMask = upright(maskFrame, inputs_.matte->orientation());
    const RGBAImage& mask = *uprightMask;
    if (mask.empty()) throw EngineFailure::internalError(frameText(frame) + " has no decoded mask.");
    // The mask takes the picture's size, each axis on its own, and is then
    // framed exactly like the picture. Only its red value (the coverage) is
    // read, which is the same over an opaque black backdrop and over none.
    RGBAImage placedMask = past ? placement.placedExactlyStretched(mask, picture.width, picture.height, window,
                                                                   RGBAImage{})
                                : placement.fittedStretched(mask, picture.width, picture.height, window);
    double ratio = std::min(mask.width * (window.width / picture.width) / canvas_.width,
                            mask.height * (window.height / picture.height) / canvas_.height);
    if (ratio < 1) placedMask = upsampled(placedMask, placed, ratio);
    RGBAImage fill = fills_->image(inputs_.plan.background->fill, placed, frame, sources);
    MatteRefiner refiner{canvas_, inputs_.despillGreen};
    return refiner.replacingBackground(placed, placedMask, fill);
}

struct FrameDrawer::PlacedOverlay {
    int width = 0, height = 0; // of the upright picture, before its window
    render::Rect rect;
    RGBAImage placed;
    float opacity = 1;
    std::optional<double> radius;
};

FrameDrawer::PlacedOverlay FrameDrawer::placedOverlay(int64_t index, int64_t frame, const SourceFrames& sources) const {
    const ResolvedOverlay& ov = inputs_.timeline.overlays.at(static_cast<size_t>(index));
    Placement placement{canvas_, inputs_.recipe};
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
    if (!isStill && readsUpright && !Kernels::references()) {
        if (std::optional<FrameConversion::PictureRows> read = sources.rows(track->second)) {
            width = read->width();
            height = read->height();
            std::optional<Placement::Crop> crop =
                ov.window ? Placement::partOf(width, height, *ov.window) : Placement::Crop{0, 0, width, height};
            if (crop) {
                Placement::RowReader row = [&read, crop, width](int y, float* rgba) {
                    if (crop->x == 0 && crop->width == width) return read->row(crop->y + y, rgba);
                    thread_local std::vector<float> line;
                    line.resize(static_cast<size_t>(width) * 4);
                    read->row(crop->y + y, line.data());
                    const size_t from = static_cast<size_t>(crop->x) * 4;
                    std::copy_n(line.data() + from, static_cast<size_t>(crop->width) * 4, rgba);
                };
                placed = logo ? placement.containedShrunk(row, crop->width, crop->height, rect)
                              : placement.coveredShrunk(row, crop->width, crop->height, rect);
            }
        }
    }
    if (!placed) {
        std::shared_ptr<const RGBAImage> shown;
        if (isStill) {
            shown = upright(still->second, 1);
        } else {
            std::shared_ptr<const RGBAImage> decoded =
                track != tracks_.overlays.end() ? sources.image(track->second) : nullptr;
            if (!decoded || video == inputs_.videos.end()) {
                throw EngineFailure::internalError(frameText(frame) + " has no decoded overlay.");
            }
            shown = upright(std::move(decoded), video->second->orientation());
        }
        if (shown->empty()) throw EngineFailure::internalError(frameText(frame) + " has no decoded overlay.");
        const RGBAImage& picture = *shown;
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
    if (!ov.matteKey) {
        if (radius) clipToRoundedRect(placed, rect, *radius, false);
        if (opacity < 1) scale(placed, opacity, false);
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
    RGBAImage decodedMask = Orientation::upright(*maskFrame, matte->second.video->orientation());
    if (decodedMask.empty()) throw EngineFailure::internalError(frameText(frame) + " has no decoded mask for its layout.");
    // The mask brought to the picture's size, each axis on its own, then cut like it.
    RGBAImage mask = Placement::stretched(decodedMask, layer.width, layer.height);
    RGBAImage maskPart = ov.window ? Placement::part(mask, *ov.window) : mask;
    double ww = ov.window ? ov.window->w : 1, wh = ov.window ? ov.window->h : 1;
    double ratio = std::min(ww * decodedMask.width / rect.width, wh * decodedMask.height / rect.height);
    RGBAImage placedMask = placement.covered(maskPart, rect);
    if (ratio < 1) placedMask = upsampled(placedMask, placed, ratio);
    if (radius) clipToRoundedRect(placedMask, rect, *radius, true);
    if (opacity < 1) scale(placedMask, opacity, true);
    MatteRefiner refiner{canvas_, matte->second.greenScreen};
    return refiner.replacingBackground(onCanvas(canvas_, placed), placedMask, under);
}

FrameDrawer::Framed FrameDrawer::framed(const ResolvedSegment& seg, int64_t t, double width, double height) const {
    const FramingInput framing{width, height, canvas_.width, canvas_.height};
    const Transform::Sample sample = seg.transform.sampled(t);
    const SourceWindow window = framing.window(sample.center, sample.scale);
    return {window, window.showsPastTheSource(framing.sourceWidth, framing.sourceHeight)};
}

std::optional<RenderSize> FrameDrawer::clipSize(const ResolvedSegment& seg) const {
    if (seg.still) {
        auto still = inputs_.stills.find(seg.assetId);
        if (still == inputs_.stills.end() || !still->second) return std::nullopt;
        return RenderSize{still->second->width, still->second->height};
    }
    auto video = inputs_.videos.find(seg.assetId);
    auto reading = readings_.find(seg.assetId);
    if (video == inputs_.videos.end() || reading == readings_.end()) return std::nullopt;
    const SourceReading& r = reading->second;
    if (Orientation::swapsSides(video->second->orientation())) return RenderSize{r.height, r.width};
    return RenderSize{r.width, r.height};
}

RGBAImage FrameDrawer::banded(int64_t frame, const ComposedRange& range, const PixelRun& run,
                              const SourceFrames& sources, PixelDomain out) const {
    const int64_t index = *range.segment;
    const ResolvedSegment& seg = inputs_.timeline.segments.at(static_cast<size_t>(index));
    const int64_t t = atUs(frame);
    const PixelChain chain = bandChain(frame, range, sources);
    const Placement placement{canvas_, inputs_.recipe};
    auto then = [&](RGBAImage& drawn, int from, int to) { Tiles::runRows(drawn, chain, from, to, out); };
    switch (run.placing) {
    case ClipPlacing::signalAsIs:
        return signalInBands(offered(sources.signal(run.track, PlaneKernels::TargetCurve::bt709), frame), chain, out);
    case ClipPlacing::shrunkInItsCoding: {
        RGBAImage drawn = uprightFromRows(shrunk(frame, range, run, offered(sources.rows(run.track), frame)), run.orientation);
        Tiles::rows(0, drawn.height, [&](int from, int to) { then(drawn, from, to); });
        return drawn;
    }
    case ClipPlacing::rowsShrunk: {
        const FrameConversion::PictureRows rows = offered(sources.rows(run.track), frame);
        const SourceWindow window = framed(seg, t, rows.width(), rows.height()).window;
        auto row = [&rows](int y, float* rgba) { rows.row(y, rgba); };
        return offered(placement.fittedShrunk(row, rows.width(), rows.height(), window, then), frame);
    }
    case ClipPlacing::turnedRows: {
        const RGBAImage picture = uprightFromRows(offered(sources.rows(run.track), frame), run.orientation);
        return placement.fitted(picture, framed(seg, t, picture.width, picture.height).window, then);
    }
    case ClipPlacing::fitted: break;
    }
    auto found = tracks_.clips.find(index);
    const std::optional<int32_t> track =
        found == tracks_.clips.end() ? std::nullopt : std::optional<int32_t>(found->second);
    const std::shared_ptr<const RGBAImage> shown = shownClip(seg, track, frame, sources);
    return placement.fitted(*shown, framed(seg, t, shown->width, shown->height).window, then);
}

PixelChain FrameDrawer::bandChain(int64_t frame, const ComposedRange& range, const SourceFrames& sources) const {
    // The steps the passes would run one after another, fused: the chain so
    // far is cleaned where a pass would have ended before each logo.
    const int64_t t = atUs(frame);
    PixelChain chain(inputs_.recipe.gammaSpace());
    RGBAImage unused;
    grading_->graded(unused, t, frame, chain);
    bool logos = false;
    for (int64_t o : range.overlays) {
        PlacedOverlay layer = placedOverlay(o, frame, sources);
        if (layer.radius) clipToRoundedRect(layer.placed, layer.rect, *layer.radius, false);
        if (layer.opacity < 1) scale(layer.placed, layer.opacity, false);
        chain.add(std::make_unique<SanitiseStep>());
        chain.add(std::make_unique<OverStep>(std::make_shared<const RGBAImage>(std::move(layer.placed))));
        logos = true;
    }
    bool texts = false;
    for (const TextItem* item : textAt(t)) {
        auto layer = text_->sharedLayer(*item, t);
        if (!layer) continue;
        if (logos && !texts) chain.add(std::make_unique<SanitiseStep>());
        chain.add(std::make_unique<OverStep>(std::move(layer)));
        texts = true;
    }
    return chain;
}

RGBAImage FrameDrawer::signalInBands(const FrameConversion::SignalRows& signal, const PixelChain& chain,
                                     PixelDomain out) const {
    const int width = signal.width(), height = signal.height();
    RGBAImage drawn = RGBAImage::blank(0, 0, width, height);
    Tiles::rows(0, height, [&](int from, int to) {
        thread_local std::vector<float> planes;
        const auto line = static_cast<size_t>(width);
        planes.resize(3 * line);
        for (int y = from; y < to; ++y) {
            signal.row(y, planes.data(), planes.data() + line, planes.data() + 2 * line);
            PlaneKernels::interleave(planes.data(), planes.data() + line, planes.data() + 2 * line, drawn.row(y), width, {});
        }
        Tiles::runRows(drawn, chain, from, to, out, PixelDomain::gammaStraight);
    });
    return drawn;
}

// What a run's frames share while their roads are settled: what each set
// of active colour steps does, and whether each caption, once arrived, puts
// any ink on the canvas.
struct FrameDrawer::Grades {
    bool nothing = true;                                   // no pixel changes
    PixelDomain entry = PixelDomain::linearPremultiplied; // where the steps start
};

struct FrameDrawer::FactsMemo {
    std::map<std::vector<bool>, Grades> grades;
    std::map<const TextItem*, bool> settledInk;
};

FrameDrawer::Grades FrameDrawer::grades(int64_t t, FactsMemo* memo) const {
    std::vector<bool> active;
    if (memo) {
        for (const auto& step : inputs_.plan.colorStack) active.push_back(step.isActive(t));
        if (auto found = memo->grades.find(active); found != memo->grades.end()) return found->second;
    }
    PixelChain chain(inputs_.recipe.gammaSpace());
    RGBAImage unused;
    grading_->graded(unused, t, 0, chain);
    const Grades g{chain.empty(), chain.entry()};
    if (memo) memo->grades[active] = g;
    return g;
}

bool FrameDrawer::writesText(int64_t t, FactsMemo* memo) const {
    for (const TextItem* item : textAt(t)) {
        // An arriving caption shows more of itself frame by frame; one that
        // has arrived shows ink, or none, whatever its words' highlights.
        const auto entrance = text_->entrance(*item);
        if (!memo || (entrance && item->isArriving(t, *entrance))) {
            if (text_->sharedLayer(*item, t)) return true;
            continue;
        }
        auto [found, added] = memo->settledInk.try_emplace(item, false);
        if (added) found->second = text_->sharedLayer(*item, t) != nullptr;
        if (found->second) return true;
    }
    return false;
}

FrameFacts FrameDrawer::facts(int64_t frame, const ComposedRange& range) const { return facts(frame, range, nullptr); }

FrameFacts FrameDrawer::facts(int64_t frame, const ComposedRange& range, FactsMemo* memo) const {
    FrameFacts f;
    f.target = inputs_.recipe.dynamicRange == DynamicRange::keepHdr ? PlaneKernels::TargetCurve::hlg
                                                                    : PlaneKernels::TargetCurve::bt709;
    // The scalar references draw pass by pass, the road the bands must match.
    if (!range.segment || Kernels::references()) return f;
    const int64_t index = *range.segment;
    const ResolvedSegment& seg = inputs_.timeline.segments.at(static_cast<size_t>(index));
    if ((seg.transition && range.transitioning) || replacesBackground(seg, range)) return f;
    for (int64_t o : range.overlays) {
        const ResolvedOverlay& ov = inputs_.timeline.overlays.at(static_cast<size_t>(o));
        if (ov.role != VideoOverlayRole::logo || ov.matteKey) return f;
    }
    const int64_t t = atUs(frame);
    if (grading_->needsPicture(t)) return f;
    const std::optional<RenderSize> size = clipSize(seg);
    if (!size) return f;
    const Framed framing = framed(seg, t, static_cast<double>(size->width), static_cast<double>(size->height));
    if (framing.past) return f;
    f.oneClip = true;
    auto track = tracks_.clips.find(index);
    auto video = inputs_.videos.find(seg.assetId);
    f.video = !seg.still && track != tracks_.clips.end() && video != inputs_.videos.end();
    if (f.video) {
        f.track = track->second;
        f.orientation = video->second->orientation();
        f.reading = readings_.at(seg.assetId);
    }
    const Grades g = grades(t, memo);
    f.alone = range.overlays.empty() && g.nothing && !writesText(t, memo);
    f.chainTakesSignal = inputs_.recipe.gammaSpace() == ColorSpace::itur709 && g.entry == PixelDomain::gammaStraight;
    const Placement placement{canvas_, inputs_.recipe};
    const int w = canvas_.pixelWidth(), h = canvas_.pixelHeight();
    f.fitsAsIs = size->width == w && size->height == h && placement.fitsAsIs(w, h, framing.window);
    f.shrinks = placement.fittedShrinks(framing.window);
    return f;
}

PixelRecipe FrameDrawer::recipe(const Composition& composition, FrameRange frames) const {
    PixelRecipe recipe;
    FactsMemo memo;
    for (int64_t frame = frames.lowerBound; frame < frames.upperBound; ++frame) {
        const CompositionRun* run = composition.instruction(frame);
        recipe.add(frame, run ? facts(frame, run->range, &memo) : FrameFacts{});
    }
    return recipe;
}

PixelRun FrameDrawer::readable(const ComposedRange& range, const PixelRun& run, const SourceFrames& sources) const {
    const bool reads = run.road == PixelRoad::planes || run.road == PixelRoad::shrunk ||
                       (run.road == PixelRoad::banded && run.placing != ClipPlacing::fitted);
    if (!reads || !range.segment) return run;
    const ResolvedSegment& seg = inputs_.timeline.segments.at(static_cast<size_t>(*range.segment));
    const auto source = readings_.find(seg.assetId);
    const std::optional<SourceReading> frame = sources.reading(run.track);
    if (source != readings_.end() && frame == source->second) return run;
    PixelRun converted = run;
    converted.road = PixelRoad::banded;
    converted.placing = ClipPlacing::fitted;
    return converted;
}

FrameConversion::PictureRows FrameDrawer::shrunk(int64_t frame, const ComposedRange& range, const PixelRun& run,
                                                 const FrameConversion::PictureRows& rows) const {
    const ResolvedSegment& seg = inputs_.timeline.segments.at(static_cast<size_t>(*range.segment));
    const bool swapped = Orientation::swapsSides(run.orientation);
    const double width = swapped ? rows.height() : rows.width(), height = swapped ? rows.width() : rows.height();
    return offered(shrunkRows(rows, run.orientation, framed(seg, atUs(frame), width, height).window, canvas_), frame);
}

RGBAImage FrameDrawer::picture(int64_t frame, const ComposedRange& range, const PixelRun& run,
                               const SourceFrames& sources, PixelDomain out) const {
    // Most frames are one placed clip, graded, with logos and text: drawn
    // band by band, each band finished while it is in cache.
    if (run.road == PixelRoad::layered) return layered(frame, range, sources, out);
    return banded(frame, range, run, sources, out);
}

RGBAImage FrameDrawer::picture(int64_t frame, const ComposedRange& range, const SourceFrames& sources,
                               PixelDomain out) const {
    return picture(frame, range, readable(range, PixelRecipe::road(facts(frame, range)), sources), sources, out);
}

RGBAImage FrameDrawer::transition(int64_t frame, const ComposedRange& range, const SourceFrames& sources) const {
    const int64_t index = *range.segment;
    const ResolvedSegment& s = inputs_.timeline.segments.at(static_cast<size_t>(index));
    RGBAImage incoming = clip(index, ClipRole::main, index, frame, range, sources);
    if (!s.transition || !range.transitioning) return incoming;
    const ResolvedTransition& tr = *s.transition;
    if (tr.style == TransitionStyle::flash) return Transitions{canvas_}.flash(incoming, frame - s.firstFrame, tr.frames);
    RGBAImage outgoing = clip(tr.outgoingSegment, ClipRole::tail, index, frame, range, sources);
    double p = static_cast<double>(frame - s.firstFrame + 1) / static_cast<double>(tr.frames + 1);
    RGBAImage picture;
    if (tr.style == TransitionStyle::smooth) {
        picture = RGBAImage::blank(0, 0, canvas_.pixelWidth(), canvas_.pixelHeight());
        float time = static_cast<float>(p);
        Tiles::rows(0, picture.height, [&](int from, int to) {
            Compositing::dissolve(outgoing, incoming, time, picture, from, to);
        });
        return picture;
    }
    double e = p * p * (3 - 2 * p);
    double d = e * canvas_.width;
    Placement placement{canvas_, inputs_.recipe};
    RGBAImage left = placement.drawn(outgoing, 1, -d, 0, canvas_.rect, false, true);
    RGBAImage right = placement.drawn(incoming, 1, canvas_.width - d, 0, canvas_.rect, false, true);
    picture = RGBAImage::transparent(0, 0, canvas_.pixelWidth(), canvas_.pixelHeight());
    Tiles::rows(0, picture.height, [&](int from, int to) {
        Compositing::over(picture, left, from, to);
        Compositing::over(picture, right, from, to);
    });
    return picture;
}

RGBAImage FrameDrawer::layered(int64_t frame, const ComposedRange& range, const SourceFrames& sources,
                               PixelDomain out) const {
    const int64_t t = atUs(frame);
    RGBAImage picture = range.segment ? transition(frame, range, sources) : opaqueBlack(canvas_);
    const auto& overlays = inputs_.timeline.overlays;
    for (VideoOverlayRole role : {VideoOverlayRole::layout, VideoOverlayRole::broll}) {
        for (int64_t o : range.overlays) {
            if (overlays.at(static_cast<size_t>(o)).role != role) continue;
            picture = composite(o, frame, std::move(picture), sources);
        }
    }
    // Grading, logos and text run as one pass over each tile.
    PixelChain chain(inputs_.recipe.gammaSpace());
    grading_->graded(picture, t, frame, chain);
    for (int64_t o : range.overlays) {
        const ResolvedOverlay& ov = overlays.at(static_cast<size_t>(o));
        if (ov.role != VideoOverlayRole::logo) continue;
        Tiles::run(picture, chain);
        chain = PixelChain(inputs_.recipe.gammaSpace());
        picture = composite(o, frame, std::move(picture), sources);
    }
    for (const TextItem* item : textAt(t)) {
        if (auto layer = text_->sharedLayer(*item, t)) chain.add(std::make_unique<OverStep>(std::move(layer)));
    }
    Tiles::run(picture, chain, out);
    return picture;
}

void FrameDrawer::noteFrame(double milliseconds) {
    std::lock_guard guard(lock_);
    timings_.note(milliseconds);
}

FrameTimings FrameDrawer::timings() const {
    std::lock_guard guard(lock_);
    return timings_;
}

} // namespace korvel
