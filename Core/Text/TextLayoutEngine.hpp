#pragma once

#include "Core/Picture/RenderSize.hpp"
#include "Core/Plan/TextItem.hpp"
#include "Core/Text/TextFont.hpp"
#include "Core/Text/TextLayout.hpp"

#include <memory>
#include <string>
#include <vector>

namespace korvel {

// Lays one text item out in its box: shaped tokens broken into balanced
// rows, shrunk until the item fits (or down to 0.4), anchored by role.
// A plain value; the font source it uses is shared and locked.
class TextLayoutEngine {
public:
    TextLayoutEngine(RenderSize size, double unit, std::shared_ptr<TextFontSource> fonts)
        : size_(size), unit_(unit), fonts_(std::move(fonts)) {}

    // The fit search: 1.0, else 0.4, else eight halving steps between them.
    TextLayout layout(const TextItem& item) const;
    // One layout at one scale.
    TextLayout attempt(const TextItem& item, double scale) const;

    static constexpr double smallestScale = 0.4;
    static constexpr double largestFontPx = TextItem::largestFontPx;
    static constexpr size_t largestTextBytes = TextItem::largestTextBytes;

private:
    struct VisualLine;
    // Plan line i shaped at scale s, shrunk on its own where one word is
    // wider than the box, and wrapped into balanced visual lines added to
    // `out`. Returns the scale the line took.
    double wrapped(const TextItem& item, size_t i, size_t firstRun, double s,
                   const std::vector<std::string>& languages, bool padded, std::vector<VisualLine>& out) const;
    // A visual line's row and its tokens placed, its top at y.
    void place(VisualLine& v, const TextItem& item, double y, TextLayout& out) const;
    std::vector<TextToken> tokens(const TextLine& line, size_t firstRun, const LineLook& look, double boxWidth) const;
    TextToken token(const std::string& text, size_t run, const LineLook& look) const;
    void refuseUnsafeSizes(const TextItem& item) const;

    RenderSize size_;
    double unit_ = 0;
    std::shared_ptr<TextFontSource> fonts_;
};

} // namespace korvel
