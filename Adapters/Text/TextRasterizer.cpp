/*
 * Turns a text item's fitted layout into a clipped, linear, premultiplied layer, keeping layouts,
 * whole-item images and per-run tiles in three first-in, first-out maps guarded by one mutex.
 * sharedLayer first works out which runs are lit at the requested time. It then either draws the
 * whole item once through rasterize, or, while an entrance plays, composites per-run tiles that
 * the entrance poses one by one. Both paths fetch the layout through layout(), bound the ink with
 * inkBox, clip it and hand it to draw, which paints shadow, text, highlight boxes and highlighted
 * text in that order. The lock is released while drawing, so two threads may draw the same key;
 * insertFifo then replaces the earlier entry.
 */
#include "Adapters/Text/TextRasterizer.hpp"

#include "Adapters/Text/FontSet.hpp"
#include "Core/ClientText.hpp"
#include "Core/Picture/GaussianBlur.hpp"
#include "Core/Timeline/WideMath.hpp"
#include "Core/Text/CoverageMask.hpp"
#include "Core/Text/TextPainting.hpp"
#include "Core/Text/TextWrap.hpp"

#include <algorithm>
#include <cmath>

namespace korvel {

using namespace TextPainting;

// One run drawn on its own, with the centre and height of its line boxes that posed() uses to
// place it.
struct TextRasterizer::RunTile {
    RGBAImage image;     // linear premultiplied, canvas pixels y down
    double centerX = 0;  // centre of the run's line boxes, y down
    double centerY = 0;
    double boxHeight = 0;
    // Area of the clipped rectangle, multiplied in 64 bits so width times height cannot overflow
    // int.
    int64_t pixels = 0;
};

namespace {

// No canvas the compositor accepts is larger; layers never reach past it.
constexpr int64_t largestSide = 16384;

// t minus start worked out in a wider type and clamped, so t = INT64_MAX with start = -1 gives
// INT64_MAX instead of wrapping.
int64_t since(int64_t t, int64_t start) {
    const WideMath::Wide d = WideMath::Wide{t} - WideMath::Wide{start};
    if (d > INT64_MAX) return INT64_MAX;
    if (d < INT64_MIN) return INT64_MIN;
    return static_cast<int64_t>(d);
}

// What one drawing pass needs of the item.
struct Drawing {
    const TextItem& item;
    const Palette& palette;
    // Layout baselines count upward from the canvas bottom; canvasHeight minus such a value gives
    // the y-down row.
    double canvasHeight;
    // Scale handed to shadowOffset and shadowBlur.
    double unit;
};

// Glyphs of the tokens into a mask whose pixel (0, 0) is canvas (ox, oy),
// colour glyphs straight into the image when one is given.
void addGlyphs(const std::vector<const PlacedToken*>& tokens, double canvasHeight, double ox, double oy,
               CoverageMask& mask, std::optional<RGBAImage>* colour, const PixelRect& rect) {
    for (const PlacedToken* p : tokens) {
        const auto* font = dynamic_cast<const SizedFont*>(p->token.font.get());
        // Tokens without a sized font or a shaped line add no glyphs.
        if (!font || !p->token.line) continue;
        const double size = font->size();
        double pen = p->x;
        const double baseY = canvasHeight - p->baseline;
        for (const auto& g : p->token.line->glyphs) {
            const FontInstance& inst = font->set().member(g.face);
            // Glyph offsets are scaled by the font size; y is subtracted because the canvas runs
            // downward.
            const double gx = pen + g.x * size, gy = baseY - g.y * size;
            // Colour-bitmap faces never reach the mask; when colour is null, as in the shadow
            // pass, they are dropped, so colour glyphs cast no shadow.
            if (inst.face().hasColorBitmaps()) {
                if (colour) {
                    if (auto image = inst.colorGlyph(g.id)) {
                        // Created lazily over rect, so a pass with no colour glyphs leaves colour
                        // empty and draw skips over().
                        if (!*colour) *colour = RGBAImage::transparent(rect.x, rect.y, rect.w, rect.h);
                        drawImage(**colour, nullptr, *image, gx + image->left * size, gy - image->top * size,
                                  gx + image->right * size, gy - image->bottom * size);
                    }
                }
            } else if (auto outline = inst.outline(g.id); outline && !outline->empty()) {
                // The mask is relative to (ox, oy), which the shadow pass shifts.
                mask.addOutline(*outline, size, gx - ox, gy - oy);
            }
            // The pen moves for every glyph, drawn or skipped, adding the token's kerning after
            // each one.
            pen += g.advance * size + p->token.kerning;
        }
    }
}

// Ink of the tokens: glyph outlines and highlight rectangles, y down.
Box inkBox(const std::vector<const PlacedToken*>& tokens, double canvasHeight) {
    Box box;
    for (const PlacedToken* p : tokens) {
        const double top = canvasHeight - (p->baseline + p->ascent), bottom = canvasHeight - (p->baseline - p->descent);
        // The padded line box is always included, so highlight rectangles fit even where glyphs
        // are smaller.
        box.add(p->x - p->padding, top, p->x + p->token.width + p->padding, bottom);
        const auto* font = dynamic_cast<const SizedFont*>(p->token.font.get());
        if (!font || !p->token.line) continue;
        const double size = font->size();
        double pen = p->x;
        for (const auto& g : p->token.line->glyphs) {
            const FontInstance& inst = font->set().member(g.face);
            const double gx = pen + g.x * size, gy = canvasHeight - p->baseline - g.y * size;
            // A colour face whose bitmap is missing falls back to the glyph outline for its
            // bounds.
            if (auto image = inst.face().hasColorBitmaps() ? inst.colorGlyph(g.id) : nullptr) {
                box.add(gx + image->left * size, gy - image->top * size, gx + image->right * size,
                        gy - image->bottom * size);
            } else if (auto outline = inst.outline(g.id); outline && !outline->empty()) {
                // maxY gives the top edge because the y axis is flipped.
                box.add(gx + outline->minX * size, gy - outline->maxY * size, gx + outline->maxX * size,
                        gy - outline->minY * size);
            }
            pen += g.advance * size + p->token.kerning;
        }
    }
    return box;
}

// Unlit tokens with the shadow, then lit tokens over their highlight boxes.
RGBAImage draw(const Drawing& d, const std::vector<const PlacedToken*>& unlit,
               const std::vector<const PlacedToken*>& lit, const PixelRect& rect) {
    RGBAImage image = RGBAImage::transparent(rect.x, rect.y, rect.w, rect.h);
    const double ox = rect.x, oy = rect.y;
    const auto& shadow = d.item.style.shadow;
    // Needs a style shadow, a palette shadow colour and unlit tokens; lit tokens never cast a
    // shadow.
    if (shadow && d.palette.shadow && !unlit.empty()) {
        CoverageMask mask(rect.w, rect.h);
        // Shifting the origin up by the offset moves glyphs down: with oy 50 and offset 4, a glyph
        // at canvas y 100 lands on mask row 54 instead of 50.
        addGlyphs(unlit, d.canvasHeight, ox, oy - shadowOffset(*shadow, d.unit, d.canvasHeight), mask, nullptr, rect);
        auto coverage = mask.coverage();
        // Single-channel blur at half of shadowBlur, treating pixels beyond the edge as
        // transparent.
        GaussianBlur::blur(coverage.data(), rect.w, rect.h, 1, shadowBlur(*shadow, d.unit) / 2, BlurEdge::transparent);
        fill(image, coverage, *d.palette.shadow);
    }
    if (!unlit.empty()) {
        CoverageMask mask(rect.w, rect.h);
        std::optional<RGBAImage> colour;
        addGlyphs(unlit, d.canvasHeight, ox, oy, mask, &colour, rect);
        fill(image, mask.coverage(), d.palette.text);
        // Colour glyphs go over the filled outlines.
        if (colour) over(image, *colour);
    }
    if (!lit.empty()) {
        CoverageMask boxes(rect.w, rect.h);
        for (const PlacedToken* p : lit) {
            boxes.addRect(p->x - p->padding - ox, d.canvasHeight - (p->baseline + p->ascent) - oy,
                          p->x + p->token.width + p->padding - ox, d.canvasHeight - (p->baseline - p->descent) - oy);
        }
        // Highlight rectangles are filled before the lit glyphs so the glyphs sit on top.
        fill(image, boxes.coverage(), d.palette.highlightBackground);
        CoverageMask mask(rect.w, rect.h);
        std::optional<RGBAImage> colour;
        addGlyphs(lit, d.canvasHeight, ox, oy, mask, &colour, rect);
        fill(image, mask.coverage(), d.palette.highlightText);
        if (colour) over(image, *colour);
    }
    // Painting happens first; the finished image is converted to linear once at the end.
    toLinear(image);
    return image;
}

uint64_t mix(uint64_t h, uint64_t v) {
    // Folds v into h; each overload below reduces its value to 64 bits before combining.
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}
uint64_t mix(uint64_t h, const std::string& s) { return mix(h, std::hash<std::string>{}(s)); }
uint64_t mix(uint64_t h, double v) { return mix(h, std::hash<double>{}(v)); }
// The cast keeps the bits, so -1 mixes as 0xffffffffffffffff.
uint64_t mix(uint64_t h, int64_t v) { return mix(h, static_cast<uint64_t>(v)); }

// Counts every element of pixels as one float.
size_t byteSize(const RGBAImage& image) { return image.pixels.size() * sizeof(float); }

} // namespace

TextRasterizer::TextRasterizer(RenderSize size, double unit, std::map<std::string, TextEntrance> entrances,
                               const TextCaches& caches)
    : size_(size), unit_(unit), entrances_(std::move(entrances)), layoutEngine_(size, unit, caches.fonts),
      validated_(caches.validated) {}

std::string TextRasterizer::itemKey(const TextItem& item) const {
    // Items may share an id: the key also carries everything that is drawn.
    uint64_t h = 0;
    h = mix(h, static_cast<int64_t>(item.role));
    h = mix(h, item.outStartUs);
    h = mix(h, item.outEndUs);
    for (const auto& line : item.lines) {
        // An absent role mixes 0 and a present role its index plus one, so the two never collide.
        h = mix(h, static_cast<int64_t>(line.role ? static_cast<int>(*line.role) + 1 : 0));
        for (const auto& run : line.runs) {
            h = mix(h, run.text);
            h = mix(h, run.outStartUs);
            h = mix(h, run.outEndUs);
            h = mix(h, static_cast<int64_t>(run.keyword));
            // INT64_MIN marks a run without an entry time.
            h = mix(h, run.enterUs ? *run.enterUs : INT64_MIN);
        }
        // A fixed value mixed after each line's runs, so moving a run to the next line changes the
        // hash.
        h = mix(h, int64_t{-7});
    }
    h = mix(h, item.box.x), h = mix(h, item.box.y), h = mix(h, item.box.w), h = mix(h, item.box.h);
    const TextStyle& st = item.style;
    h = mix(h, static_cast<int64_t>(st.font));
    h = mix(h, st.weight);
    h = mix(h, static_cast<int64_t>(st.italic));
    h = mix(h, st.sizePct), h = mix(h, st.lineHeight), h = mix(h, st.letterSpacingEm);
    h = mix(h, st.color);
    if (st.shadow) {
        h = mix(h, st.shadow->offsetYPct), h = mix(h, st.shadow->blurPct);
        h = mix(h, st.shadow->color), h = mix(h, st.shadow->opacity);
    }
    h = mix(h, static_cast<int64_t>(item.activeWordHighlight));
    if (item.highlight) h = mix(h, item.highlight->background), h = mix(h, item.highlight->color);
    if (item.entrance) h = mix(h, *item.entrance);
    char hex[17];
    // Sixteen hex digits plus the terminating NUL need 17 bytes.
    snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    // The id prefix keeps keys of different items apart even when hashes agree.
    return item.id + "|" + hex;
}

// A readable string rather than a hash, covering only font, weight, italic, colours, line roles
// and run text; sizes, box and timing are left out.
std::string TextRasterizer::validationKey(const TextItem& item) {
    static constexpr const char* caseNames[] = {"inter",   "playfairDisplay", "ibmPlexMono", "montserrat",
                                                "poppins", "oswald",          "anton",       "bebasNeue",
                                                "spaceGrotesk", "dmSerifDisplay", "lora",    "abrilFatface",
                                                "caveat",  "pacifico",        "bangers"};
    std::string key = caseNames[static_cast<size_t>(item.style.font)];
    key += "|" + std::to_string(item.style.weight) + "|" + (item.style.italic ? "true" : "false") + "|" +
           item.style.color + "|" + (item.style.shadow ? item.style.shadow->color : std::string()) + "|" +
           (item.highlight ? item.highlight->background : std::string()) + "|" +
           (item.highlight ? item.highlight->color : std::string()) + "|";
    for (size_t i = 0; i < item.lines.size(); ++i) {
        if (i > 0) key += '\n';
        const auto& line = item.lines[i];
        // A line without a role writes nothing before '='.
        if (line.role) key += EnumNames<TitleLineRole>::names[static_cast<size_t>(*line.role)];
        key += '=';
        for (size_t j = 0; j < line.runs.size(); ++j) {
            if (j > 0) key += ' ';
            key += line.runs[j].text;
        }
    }
    return key;
}

std::optional<TextEntrance> TextRasterizer::entrance(const TextItem& item) const {
    try {
        // Binding failures are rethrown as invalid parameters worded with the item's id.
        return item.entranceIn(entrances_);
    } catch (const TextEntranceFailure& failure) {
        throw EngineFailure::invalidParams(failure.sentence(item.id));
    }
}

namespace {
template <class Entry> void insertFifo(auto& fifo, const std::string& key, Entry entry, size_t bytes, size_t count,
                                       size_t budget) {
    // An existing key is replaced in place with its byte count updated, but keeps its old place in
    // order.
    if (auto found = fifo.entries.find(key); found != fifo.entries.end()) {
        fifo.bytes -= found->second.bytes;
        found->second = std::move(entry);
        found->second.bytes = bytes;
        fifo.bytes += bytes;
        return;
    }
    // Evicts oldest first until the count is below the cap and the bytes fit; it stops when order
    // is empty, so a 300 MiB image is still stored after everything else is evicted.
    while (!fifo.order.empty() && (fifo.order.size() >= count || fifo.bytes + bytes > budget)) {
        auto old = fifo.entries.find(fifo.order.front());
        if (old != fifo.entries.end()) {
            fifo.bytes -= old->second.bytes;
            fifo.entries.erase(old);
        }
        fifo.order.pop_front();
    }
    entry.bytes = bytes;
    fifo.bytes += bytes;
    fifo.entries.emplace(key, std::move(entry));
    fifo.order.push_back(key);
}
} // namespace

std::shared_ptr<const TextLayout> TextRasterizer::layout(const TextItem& item) {
    const std::string key = itemKey(item);
    {
        std::lock_guard guard(lock_);
        // Matching the key alone is not enough; the stored item must equal the requested one.
        if (auto found = layouts_.entries.find(key); found != layouts_.entries.end() && *found->second.item == item) {
            return found->second.value;
        }
    }
    // Layout runs outside the lock so other threads are not blocked.
    auto laidOut = std::make_shared<const TextLayout>(layoutEngine_.layout(item));
    std::lock_guard guard(lock_);
    // Zero bytes against a SIZE_MAX budget leave only layoutCount as the bound.
    insertFifo(layouts_, key, Entry<std::shared_ptr<const TextLayout>>{std::make_shared<TextItem>(item), laidOut, 0}, 0,
               layoutCount, SIZE_MAX);
    return laidOut;
}

std::optional<RGBAImage> TextRasterizer::layer(const TextItem& item, int64_t atUs) {
    // Copies the shared image; an empty pointer becomes nullopt.
    auto shared = sharedLayer(item, atUs);
    if (!shared) return std::nullopt;
    return *shared;
}

std::shared_ptr<const RGBAImage> TextRasterizer::sharedLayer(const TextItem& item, int64_t atUs) {
    // The item is visible on the half-open interval, so atUs == outEndUs yields null.
    if (atUs < item.outStartUs || atUs >= item.outEndUs) return nullptr;
    std::vector<bool> lit;
    std::string litList;
    for (const auto& line : item.lines) {
        for (const auto& run : line.runs) {
            // Run indices count across all lines in order; a run is lit when it is a keyword, or
            // when word highlighting is on and atUs falls in its own window.
            const bool on = run.keyword || (item.activeWordHighlight && run.outStartUs <= atUs && atUs < run.outEndUs);
            if (on) {
                if (!litList.empty()) litList += ", ";
                // With runs 0 and 3 lit, the list reads "0, 3", giving the key "id|hash|[0, 3]".
                litList += std::to_string(lit.size());
            }
            lit.push_back(on);
        }
    }
    // An arriving item skips the image cache, though its run tiles are cached.
    if (auto e = entrance(item); e && item.isArriving(atUs, *e)) return arriving(item, *e, lit, atUs);
    const std::string key = itemKey(item) + "|[" + litList + "]";
    {
        std::lock_guard guard(lock_);
        if (auto found = images_.entries.find(key); found != images_.entries.end() && *found->second.item == item) {
            return found->second.value;
        }
    }
    auto image = rasterize(item, lit);
    std::lock_guard guard(lock_);
    // A null image is cached too, with zero bytes, so an invisible item is not drawn again.
    insertFifo(images_, key, Entry<std::shared_ptr<const RGBAImage>>{std::make_shared<TextItem>(item), image, 0},
               image ? byteSize(*image) : 0, imageCount, imageBytes);
    return image;
}

std::shared_ptr<const RGBAImage> TextRasterizer::rasterize(const TextItem& item, const std::vector<bool>& lit) {
    const Palette palette(item, defaultHighlight());
    const auto laidOut = layout(item);
    std::vector<const PlacedToken*> unlitTokens, litTokens, all;
    for (const auto& p : laidOut->placed) {
        (p.token.run < lit.size() && lit[p.token.run] ? litTokens : unlitTokens).push_back(&p);
        all.push_back(&p);
    }
    const double H = static_cast<double>(size_.height);
    // Canvas sides are clamped to 0..largestSide before narrowing to int.
    const int W = static_cast<int>(std::clamp<int64_t>(size_.width, 0, largestSide));
    const int Hi = static_cast<int>(std::clamp<int64_t>(size_.height, 0, largestSide));
    // The ink box grown by the style's margin, clipped to the canvas.
    const PixelRect rect = clip(inkBox(all, H), inkMargin(item.style, unit_, H), 0, 0, W, Hi);
    if (rect.empty()) return nullptr;
    return std::make_shared<const RGBAImage>(draw(Drawing{item, palette, H, unit_}, unlitTokens, litTokens, rect));
}

std::shared_ptr<const TextRasterizer::RunTile> TextRasterizer::tile(const TextItem& item, size_t run, bool lit) {
    const std::string key = itemKey(item) + "|" + std::to_string(run) + "|" + (lit ? "true" : "false");
    {
        std::lock_guard guard(lock_);
        if (auto found = tiles_.entries.find(key); found != tiles_.entries.end() && *found->second.item == item) {
            return found->second.value;
        }
    }
    const auto laidOut = layout(item);
    std::vector<const PlacedToken*> tokens;
    for (const auto& p : laidOut->placed) {
        if (p.token.run == run) tokens.push_back(&p);
    }
    // A run with no placed tokens yields null and is not cached.
    if (tokens.empty()) return nullptr;
    const Palette palette(item, defaultHighlight());
    const double H = static_cast<double>(size_.height);
    const int W = static_cast<int>(std::clamp<int64_t>(size_.width, 0, largestSide));
    const int Hi = static_cast<int>(std::clamp<int64_t>(size_.height, 0, largestSide));
    // Bounds reach tileMargin past each canvas edge, so ink just off the canvas stays in the tile.
    const PixelRect rect = clip(inkBox(tokens, H), inkMargin(item.style, unit_, H), -tileMargin, -tileMargin,
                                W + tileMargin, Hi + tileMargin);
    auto out = std::make_shared<RunTile>();
    if (!rect.empty()) {
        const std::vector<const PlacedToken*> none;
        // A tile is wholly lit or unlit: lit tiles get the highlight box, and only unlit ones a
        // shadow.
        out->image = draw(Drawing{item, palette, H, unit_}, lit ? none : tokens, lit ? tokens : none, rect);
    }
    Box lines;
    for (const PlacedToken* p : tokens) {
        // Middle between the ascent top and descent bottom: with H 1080, baseline 100, ascent 30,
        // descent 10, mid is 970, and a lineHeight of 50 spans 945 to 995.
        const double mid = H - (p->baseline + (p->ascent - p->descent) / 2);
        lines.add(p->x, mid - p->lineHeight / 2, p->x + p->token.width, mid + p->lineHeight / 2);
    }
    out->centerX = (lines.x0 + lines.x1) / 2;
    out->centerY = (lines.y0 + lines.y1) / 2;
    out->boxHeight = lines.y1 - lines.y0;
    out->pixels = static_cast<int64_t>(rect.w) * rect.h;
    std::shared_ptr<const RunTile> shared = out;
    std::lock_guard guard(lock_);
    insertFifo(tiles_, key, Entry<std::shared_ptr<const RunTile>>{std::make_shared<TextItem>(item), shared, 0},
               byteSize(out->image), tileCount, tileBytes);
    return shared;
}

std::shared_ptr<const RGBAImage> TextRasterizer::arriving(const TextItem& item, const TextEntrance& entrance,
                                                          const std::vector<bool>& lit, int64_t atUs) {
    // The item-wide fade depends on time since the item's start, while each run's pose depends on
    // its own entry time.
    const double fade = entrance.fadeOpacity(since(atUs, item.outStartUs));
    const int W = static_cast<int>(std::clamp<int64_t>(size_.width, 0, largestSide));
    const int Hi = static_cast<int>(std::clamp<int64_t>(size_.height, 0, largestSide));
    std::vector<std::shared_ptr<const RunTile>> keep;
    std::vector<PosedRun> layers;
    // Unlit runs come in pass 0 and lit runs in pass 1, so highlighted runs composite above the
    // others.
    for (int pass = 0; pass < 2; ++pass) {
        size_t run = 0;
        for (const auto& line : item.lines) {
            for (const auto& r : line.runs) {
                const size_t index = run++;
                if (lit[index] != (pass == 1)) continue;
                if (!r.enterUs) throw EngineFailure::internalError("A run of an entering text has no time.");
                const TextPose pose = entrance.pose(since(atUs, *r.enterUs));
                const double alpha = runAlpha(fade, pose);
                // Fully transparent runs are skipped before their tile is drawn or fetched.
                if (alpha <= 0) continue;
                auto t = tile(item, index, lit[index]);
                if (!t || t->image.empty()) continue;
                auto placed = posed(t->image, t->centerX, t->centerY, t->boxHeight, pose, alpha, unit_, W, Hi);
                if (!placed) continue;
                // Holds each tile until composite returns, even if another thread evicts it from
                // the cache in the meantime.
                keep.push_back(t);
                layers.push_back(std::move(*placed));
            }
        }
    }
    return composite(layers, W, Hi);
}

} // namespace korvel
