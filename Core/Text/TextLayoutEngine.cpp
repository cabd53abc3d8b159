/*
 * Lays a text item out in its box, in pixels. attempt shapes each plan line into tokens and
 * shrinks a line on its own when one token is wider than the box. It then wraps the tokens into
 * balanced visual lines, stacks them from the box's top, bottom or middle by role, and places each
 * token on a baseline. layout searches for the scale at which the result fits. VisualLine carries
 * look, gaps and padding from wrapped to place, and run indexes count runs across all lines of the
 * item.
 */
#include "Core/Text/TextLayoutEngine.hpp"

#include "Core/ClientText.hpp"
#include "korvel-engine/Jobs.hpp"
#include "Core/Text/TextCase.hpp"
#include "Core/Text/TextScript.hpp"
#include "Core/Text/TextWrap.hpp"

#include <algorithm>
#include <cmath>

namespace korvel {

// One wrapped row before placement. gaps runs parallel to tokens, and gaps[0] is never counted.
struct TextLayoutEngine::VisualLine {
    std::vector<TextToken> tokens;
    std::vector<double> gaps;
    LineLook look;
    double padding = 0;
    bool rightToLeft = false;
    int64_t planLine = 0;
    double wordSpacing = 0;

    // Sums token widths plus the gap before each token after the first, so widths 40 and 60 with a
    // gap of 10 give 110.
    double width() const {
        double w = 0;
        for (size_t k = 0; k < tokens.size(); ++k) {
            w += tokens[k].width;
            if (k > 0) w += gaps[k];
        }
        return w;
    }
};

namespace {

struct RoleLook {
    double sizeFactor;
    double letterSpacingEm;
    double lineHeightFactor;
    bool uppercased;
};

// Medium lines are set at half size and small-caps lines at 7/12 size and uppercased, both with
// fixed tight letter spacing and a 1.1 line height. Other lines take the style's own spacing and
// line height.
RoleLook roleLook(const TextLine& line, const TextStyle& style) {
    if (line.role == TitleLineRole::medium) return {0.5, -0.02, 1.1, false};
    if (line.role == TitleLineRole::smallCaps) return {7.0 / 12.0, -0.025, 1.1, true};
    return {1.0, style.letterSpacingEm, style.lineHeight, false};
}

bool finite(double v) { return std::isfinite(v); }

EngineFailure tooLarge(const TextItem& item) {
    return EngineFailure::invalidParams("Text item " + ClientText::quoted(item.id) + " is too large to lay out.");
}

} // namespace

// Size checks run against the canvas size and unit before anything is shaped.
void TextLayoutEngine::refuseUnsafeSizes(const TextItem& item) const {
    item.checkSizes(static_cast<double>(size_.width), static_cast<double>(size_.height), unit_);
}

// If scale 1 fits, it is used. If even 0.4 overflows, the 0.4 layout is returned still
// overflowing. Otherwise bisection keeps lo fitting and hi overflowing; after eight halvings the
// interval is 0.6/256 ≈ 0.0023 wide, and best is the largest fitting scale tried.
TextLayout TextLayoutEngine::layout(const TextItem& item) const {
    refuseUnsafeSizes(item);
    // Fit means zero overflow, and attempt already ignores an excess of half a pixel or less.
    const auto fits = [](const TextLayout& l) { return l.overflowPx == 0; };
    TextLayout full = attempt(item, 1.0);
    if (fits(full)) return full;
    Task::checkCancellation();
    TextLayout best = attempt(item, smallestScale);
    if (!fits(best)) return best;
    double lo = smallestScale, hi = 1.0;
    for (int step = 0; step < 8; ++step) {
        Task::checkCancellation();
        const double mid = (lo + hi) / 2;
        TextLayout l = attempt(item, mid);
        if (fits(l)) {
            best = std::move(l);
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return best;
}

// Width is the scaled advance plus the letter spacing after every glyph but the last. An advance
// of 2.0 at 20 px with 5 glyphs and spacing 1 gives 40 + 5 − 1 = 44. Text that joinsLetters
// accepts gets no letter spacing.
TextToken TextLayoutEngine::token(const std::string& text, size_t run, const LineLook& look) const {
    TextToken t;
    t.text = text;
    t.run = run;
    t.font = look.font;
    t.kerning = TextScript::joinsLetters(text) ? 0 : look.kerning;
    t.line = look.font->shape(text);
    t.width = t.line->advance * look.fontSize + static_cast<double>(t.line->glyphs.size()) * t.kerning - t.kerning;
    t.writtenWithoutSpaces = TextScript::isWrittenWithoutSpaces(text);
    return t;
}

// Each run, uppercased if the look says so, is split into words. A word in a script written
// without spaces that is wider than the box is cut at the breaks the font's typesetter suggests.
std::vector<TextToken> TextLayoutEngine::tokens(const TextLine& line, size_t firstRun, const LineLook& look,
                                                double boxWidth) const {
    std::vector<TextToken> out;
    for (size_t j = 0; j < line.runs.size(); ++j) {
        const std::string text = look.uppercased ? TextCase::upper(line.runs[j].text) : line.runs[j].text;
        for (const std::string& word : TextCase::words(text)) {
            TextToken t = token(word, firstRun + j, look);
            if (!(t.writtenWithoutSpaces && t.width > boxWidth)) {
                out.push_back(std::move(t));
                continue;
            }
            const auto typesetter = look.font->typesetter(word, look.kerning);
            for (size_t at = 0; at < word.size();) {
                size_t end = typesetter->suggestLineBreak(at, boxWidth);
                // Clamping to at least one byte past at guarantees progress even when no break is
                // suggested, and clamping to the word size keeps substr in range.
                end = std::clamp(end, at + 1, word.size());
                out.push_back(token(word.substr(at, end - at), firstRun + j, look));
                at = end;
            }
        }
    }
    return out;
}

double TextLayoutEngine::wrapped(const TextItem& item, size_t i, size_t firstRun, double s,
                                 const std::vector<std::string>& languages, bool padded,
                                 std::vector<VisualLine>& out) const {
    const TextLine& line = item.lines[i];
    // The box is stored as a fraction of the canvas, so its width is scaled to pixels here.
    const double boxWidth = item.box.w * static_cast<double>(size_.width);
    const double base = unit_ * item.style.sizePct;
    const RoleLook role = roleLook(line, item.style);
    const auto lookAt = [&](double scale) {
        LineLook look;
        look.fontSize = scale * base * role.sizeFactor;
        look.font = fonts_->font(item.style.font, item.style.weight, item.style.italic, look.fontSize, languages);
        look.kerning = role.letterSpacingEm * look.fontSize;
        look.uppercased = role.uppercased;
        return look;
    };
    LineLook look = lookAt(s);
    std::vector<TextToken> toks = tokens(line, firstRun, look, boxWidth);
    double lineScale = s;
    if (!toks.empty()) {
        double widest = 0;
        for (const auto& t : toks) widest = std::max(widest, t.width);
        // When the widest token overflows, the line alone is reshaped at a proportionally smaller
        // scale, never below smallestScale. At s = 1, a 500 px token in a 400 px box gives 0.8.
        // The returned scale lets attempt report the smallest scale any line used.
        if (widest > boxWidth) {
            lineScale = std::max(s * boxWidth / widest, smallestScale);
            look = lookAt(lineScale);
            toks = tokens(line, firstRun, look, boxWidth);
        }
    }
    // Line height is set only once the final font size is known.
    look.lineHeight = look.fontSize * role.lineHeightFactor;

    const auto space = look.font->spaceAdvance();
    if (!space) throw EngineFailure::internalError("The bundled font has no space.");
    const double spaceWidth = *space + look.kerning;
    // Padding of 0.2 font size applies only when the item highlights words or has keywords.
    const double padding = padded ? 0.2 * look.fontSize : 0;
    // The gap is at least twice the padding, so the padding drawn around two neighbouring tokens
    // fits between them.
    const double gap = std::max(spaceWidth, 2 * padding);
    std::vector<double> gaps(toks.size(), gap);
    // Words written without spaces meet with no space, but with the
    // letter spacing that follows every glyph: a token's width ends at its
    // last glyph.
    for (size_t k = 1; k < toks.size(); ++k) {
        if (toks[k - 1].writtenWithoutSpaces && toks[k].writtenWithoutSpaces) gaps[k] = toks[k - 1].kerning;
    }
    std::string joined;
    for (size_t j = 0; j < line.runs.size(); ++j) {
        if (j > 0) joined += ' ';
        joined += line.runs[j].text;
    }
    // Direction is judged once from the whole plan line's runs joined with spaces, and then
    // applies to each of its visual lines.
    const bool rtl = TextScript::isRightToLeft(joined);
    std::vector<double> widths;
    for (const auto& t : toks) widths.push_back(t.width);
    for (const TextSpan& span : TextWrap::balanced(widths, gaps, boxWidth)) {
        VisualLine v;
        v.tokens.assign(toks.begin() + static_cast<std::ptrdiff_t>(span.begin),
                        toks.begin() + static_cast<std::ptrdiff_t>(span.end));
        v.gaps.assign(gaps.begin() + static_cast<std::ptrdiff_t>(span.begin),
                      gaps.begin() + static_cast<std::ptrdiff_t>(span.end));
        v.look = look;
        v.padding = padding;
        v.rightToLeft = rtl;
        v.planLine = static_cast<int64_t>(i);
        // wordSpacing is the extra beyond a normal space, which stays zero unless padding widened
        // the gap.
        v.wordSpacing = gap - spaceWidth;
        out.push_back(std::move(v));
    }
    return lineScale;
}

// Centers the row in the box horizontally. The baseline is measured from the canvas bottom: the
// row top plus the ascent plus half the leftover line height. With a canvas height of 1080, y 100,
// ascent 30, descent 10 and line height 60, this gives 1080 − (100 + 30 + 10) = 940.
void TextLayoutEngine::place(VisualLine& v, const TextItem& item, double y, TextLayout& out) const {
    const double W = static_cast<double>(size_.width), H = static_cast<double>(size_.height);
    const double left = item.box.x * W, boxWidth = item.box.w * W;
    const double rowWidth = v.width();
    const double x0 = left + (boxWidth - rowWidth) / 2;
    TextRow row;
    row.planLine = v.planLine;
    row.x = x0 - v.padding;
    row.y = y;
    row.width = rowWidth + 2 * v.padding;
    row.height = v.look.lineHeight;
    row.fontSize = v.look.fontSize;
    row.lineHeight = v.look.lineHeight;
    row.letterSpacing = v.look.kerning;
    row.wordSpacing = v.wordSpacing;
    row.uppercase = v.look.uppercased;
    out.rows.push_back(row);

    const double ascent = v.look.font->ascent(), descent = v.look.font->descent();
    const double baseline = H - (y + ascent + (v.look.lineHeight - ascent - descent) / 2);
    // Right-to-left rows start the pen at the right edge and move left, so the first token sits
    // rightmost.
    double pen = v.rightToLeft ? x0 + rowWidth : x0;
    for (size_t k = 0; k < v.tokens.size(); ++k) {
        PlacedToken p;
        // Tokens are moved out of the visual line, so each VisualLine can be placed only once.
        p.token = std::move(v.tokens[k]);
        if (v.rightToLeft) {
            if (k > 0) pen -= v.gaps[k];
            pen -= p.token.width;
            p.x = pen;
        } else {
            if (k > 0) pen += v.gaps[k];
            p.x = pen;
            pen += p.token.width;
        }
        p.baseline = baseline;
        p.ascent = ascent;
        p.descent = descent;
        // Tokens written without spaces get no padding around them.
        p.padding = p.token.writtenWithoutSpaces ? 0 : v.padding;
        p.lineHeight = v.look.lineHeight;
        out.placed.push_back(std::move(p));
    }
}

// Padding applies to every line of the item if word highlighting is on or any run is a keyword.
// The fallback languages for fonts come from all the item's text.
TextLayout TextLayoutEngine::attempt(const TextItem& item, double s) const {
    bool padded = item.activeWordHighlight;
    std::string allText;
    for (const auto& line : item.lines) {
        for (const auto& run : line.runs) {
            padded = padded || run.keyword;
            allText += run.text;
        }
    }
    const auto languages = TextScript::cascadeLanguages(allText);
    const double W = static_cast<double>(size_.width), H = static_cast<double>(size_.height);
    const double top = item.box.y * H;
    const double boxWidth = item.box.w * W, boxHeight = item.box.h * H;

    TextLayout result;
    result.scale = s;
    std::vector<VisualLine> visual;
    size_t runIndex = 0;
    for (size_t i = 0; i < item.lines.size(); ++i) {
        // The reported scale is the smallest scale any plan line took.
        result.scale = std::min(result.scale, wrapped(item, i, runIndex, s, languages, padded, visual));
        runIndex += item.lines[i].runs.size();
    }

    double block = 0, widest = 0;
    for (const auto& v : visual) {
        block += v.look.lineHeight;
        widest = std::max(widest, v.width());
    }
    double y = top;
    // Captions end at the box bottom, calls to action are centered vertically, and other roles
    // start at the top. A block taller than the box therefore starts above it for captions.
    if (item.role == TextRole::caption) y = top + boxHeight - block;
    else if (item.role == TextRole::callToAction) y = top + (boxHeight - block) / 2;
    for (auto& v : visual) {
        place(v, item, y, result);
        y += v.look.lineHeight;
    }

    result.visualLines = static_cast<int64_t>(visual.size());
    result.widestLinePx = widest;
    result.heightPx = block;
    const double widthExcess = widest - boxWidth, heightExcess = block - boxHeight;
    // Width and height excess are summed, each ignored at 0.5 px or less, so rounding noise does
    // not count as overflow.
    result.overflowPx = (widthExcess > 0.5 ? widthExcess : 0) + (heightExcess > 0.5 ? heightExcess : 0);

    // Sizes that pass the checks can still add up past a double.
    bool allFinite = finite(result.overflowPx) && finite(result.heightPx) && finite(result.widestLinePx);
    for (const auto& r : result.rows) {
        allFinite = allFinite && finite(r.x) && finite(r.y) && finite(r.width) && finite(r.height) &&
                    finite(r.letterSpacing) && finite(r.wordSpacing);
    }
    // Throwing keeps non-finite geometry from leaving the engine.
    if (!allFinite) throw tooLarge(item);
    return result;
}

} // namespace korvel
