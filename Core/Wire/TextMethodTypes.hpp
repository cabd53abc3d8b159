/*
 * Declares the wire types of render.measureText and render.textLayout. The measure request carries
 * a plan, and the layout request a plan and a list of text ids. Each result is a list of items,
 * one measure or one laid-out box per text. TextMeasureIssue and its EnumNames specialisation give
 * the two measure problems their wire spellings.
 */
#pragma once

// Params and results of render.measureText and render.textLayout.

#include "Core/Protocol/Contract.hpp"
#include "Core/Plan/RenderPlan.hpp"
#include "Core/Text/TextLayoutRow.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

// Keep this in step with the names array: noGlyph is spelled no_glyph on the wire, with an
// underscore.
enum class TextMeasureIssue { overflow, noGlyph };

template <> struct EnumNames<TextMeasureIssue> {
    static constexpr std::string_view typeName = "TextMeasureIssue";
    static constexpr std::array<std::string_view, 2> names{"overflow", "no_glyph"};
};

struct TextMeasureParams {
    RenderPlan plan;

    bool operator==(const TextMeasureParams&) const = default;
    static TextMeasureParams decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

// `issue` reads as optional but is always written, as null when unset.
struct TextMeasure {
    std::string id;
    int64_t lines = 0;
    // Both are doubles; neither is clamped or rounded in this code.
    double scale = 0;
    double overflowPx = 0;
    std::optional<TextMeasureIssue> issue;

    bool operator==(const TextMeasure&) const = default;
    static TextMeasure decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

struct TextMeasureResult {
    std::vector<TextMeasure> items;

    bool operator==(const TextMeasureResult&) const = default;
    static TextMeasureResult decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

struct TextLayoutParams {
    RenderPlan plan;
    // The ids of the text items to lay out.
    std::vector<std::string> ids;

    bool operator==(const TextLayoutParams&) const = default;
    static TextLayoutParams decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

struct TextLayoutItem {
    std::string id;
    // Position, size and scale are doubles; rows holds one TextLayoutRow per row.
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double scale = 0;
    std::vector<TextLayoutRow> rows;

    // Defaulted equality compares rows as well, so TextLayoutRow needs an equality operator of its
    // own.
    bool operator==(const TextLayoutItem&) const = default;
    static TextLayoutItem decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

struct TextLayoutResult {
    std::vector<TextLayoutItem> items;

    bool operator==(const TextLayoutResult&) const = default;
    static TextLayoutResult decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

} // namespace korvel
