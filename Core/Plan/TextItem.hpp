#pragma once

#include "Core/Protocol/Contract.hpp"
#include "Core/Plan/Canvas.hpp"
#include "Core/Plan/NormalizedRect.hpp"
#include "Core/Plan/TextEntrance.hpp"
#include "Core/Plan/TextStyle.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

enum class TextRole { caption, title, callToAction };

template <> struct EnumNames<TextRole> {
    static constexpr std::string_view typeName = "TextRole";
    static constexpr std::array<std::string_view, 3> names{"caption", "title", "call_to_action"};
};

enum class TitleLineRole { big, medium, smallCaps };

template <> struct EnumNames<TitleLineRole> {
    static constexpr std::string_view typeName = "TitleLineRole";
    static constexpr std::array<std::string_view, 3> names{"big", "medium", "small_caps"};
};

// A run of words with its own timing; active while outStartUs <= t < outEndUs.
struct TextRun {
    std::string text;
    int64_t outStartUs = 0;
    int64_t outEndUs = 0;
    bool keyword = false;
    std::optional<int64_t> enterUs;

    bool operator==(const TextRun&) const = default;
    static TextRun decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

struct TextLine {
    std::vector<TextRun> runs;
    std::optional<TitleLineRole> role;

    bool operator==(const TextLine&) const = default;
    static TextLine decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

// A caption, title or call to action; shown while outStartUs <= t < outEndUs.
struct TextItem {
    std::string id;
    TextRole role = TextRole::caption;
    int64_t outStartUs = 0;
    int64_t outEndUs = 0;
    std::vector<TextLine> lines;
    NormalizedRect box;
    TextStyle style;
    bool activeWordHighlight = false;
    std::optional<TextHighlight> highlight;
    std::optional<std::string> entrance;

    // Whether the item is still fading in, or some run is still entering,
    // at the given time under the given entrance.
    bool isArriving(int64_t atUs, const TextEntrance& entrance) const;

    // The entrance the item names, looked up in the plan's table, or none;
    // throws TextEntranceFailure when the item and its runs disagree.
    std::optional<TextEntrance> entranceIn(const std::map<std::string, TextEntrance>& table) const;

    // Sizes beyond this would drive glyph outlines and tiles past any canvas.
    static constexpr double largestFontPx = 16384;
    // Of all runs together. Layout grows with the text, so this keeps one
    // item near a second and a hundred megabytes; captions and titles are a
    // few hundred bytes.
    static constexpr size_t largestTextBytes = size_t{256} << 10;

    // -32602 for the first fault no road can draw, the same on every one: an
    // entrance it can't take (as entranceIn, in a sentence), a colour that is
    // not "#rrggbb", its sizes on the canvas (checkSizes), a face the engine
    // does not carry.
    void check(const std::map<std::string, TextEntrance>& table, const Canvas& canvas) const;
    // -32602 "Text item <id> is too large to lay out." for a box or size that
    // is not finite in a picture of `width`×`height` pixels with `unit` pixels
    // to the text unit, "Text item <id> has a negative size." for a negative
    // one, then "… too large …" for a size past largestFontPx or text past
    // largestTextBytes. A picture smaller than the canvas never refuses what
    // the canvas takes.
    void checkSizes(double width, double height, double unit) const;

    bool operator==(const TextItem&) const = default;
    static TextItem decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

} // namespace korvel
