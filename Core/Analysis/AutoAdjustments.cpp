/*
 * Builds filter proposals from one BGRA frame. A single pass fills a 256-bin luma histogram and
 * sums saturation. An optional second pass averages YIQ chroma over the face boxes. Each filter is
 * appended only when its measure crosses a threshold from the header, and the result lists them in
 * application order: face balance, vibrance, tone curve, then highlight and shadow. Sizes that do
 * not fit the buffer yield an empty list.
 */
#include "Core/Analysis/AutoAdjustments.hpp"

#include "Core/Picture/PixelSteps/FaceBalanceStep.hpp"
#include "Core/Picture/PixelSteps/HighlightShadowStep.hpp"
#include "Core/Picture/PixelSteps/ToneCurveStep.hpp"
#include "Core/Picture/PixelSteps/VibranceStep.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace korvel::AutoAdjustments {

namespace {

// Returns the first bin, as a level from 0 to 1, at which the cumulative count reaches fraction p
// of n. With 100 pixels and p of 0.01, that is the bin holding the darkest pixel.
double percentile(const std::array<int64_t, 256>& histogram, int64_t n, double p) {
    int64_t running = 0;
    for (int b = 0; b < 256; ++b) {
        running += histogram[size_t(b)];
        if (double(running) >= p * double(n)) return b / 255.0;
    }
    return 1;
}

Input scalar(const FilterSlot& input, double v) { return {std::string(input.name), {v}, false}; }
Filter filter(const StepDescriptor& step, std::vector<Input> inputs) {
    return {std::string(step.filter.name), std::move(inputs)};
}

} // namespace

std::vector<Filter> propose(std::span<const uint8_t> bgra, int64_t width, int64_t height, int64_t bytesPerRow,
                            std::span<const NormalizedBox> faces) {
    std::vector<Filter> out;
    if (width <= 0 || height <= 0 || bytesPerRow < width * 4) return out;
    // The last row need only reach its last pixel, not a full stride: two rows of width 3 with
    // stride 16 need 16 + 12 = 28 bytes.
    if (uint64_t(height - 1) * uint64_t(bytesPerRow) + uint64_t(width) * 4 > bgra.size()) return out;
    std::array<int64_t, 256> histogram{};
    double saturation = 0;
    for (int64_t y = 0; y < height; ++y) {
        const uint8_t* row = &bgra[size_t(y * bytesPerRow)];
        for (int64_t x = 0; x < width; ++x) {
            const uint8_t* p = row + x * 4;
            // Rec. 709 luma weights, with bytes read as B, G, R at offsets 0, 1, 2; alpha is
            // ignored.
            int luma = static_cast<int>(std::lround(0.2126 * p[2] + 0.7152 * p[1] + 0.0722 * p[0]));
            histogram[size_t(std::clamp(luma, 0, 255))] += 1;
            int hi = std::max({p[0], p[1], p[2]}), lo = std::min({p[0], p[1], p[2]});
            // Saturation is (max − min) / max. Black pixels add nothing but still count in n, so a
            // mostly dark frame reads as less saturated.
            if (hi > 0) saturation += double(hi - lo) / hi;
        }
    }
    const int64_t n = width * height;
    saturation /= double(n);

    // Face balance first: it is applied first.
    if (!faces.empty()) {
        double iSum = 0, qSum = 0, count = 0;
        for (const NormalizedBox& raw : faces) {
            NormalizedBox f = raw.clamped();
            // Clamped normalized boxes become pixel ranges by truncation, and the loops clamp them
            // again to the frame.
            int64_t x0 = int64_t(f.x * double(width)), x1 = int64_t((f.x + f.w) * double(width));
            int64_t y0 = int64_t(f.y * double(height)), y1 = int64_t((f.y + f.h) * double(height));
            for (int64_t y = std::max<int64_t>(y0, 0); y < std::min(y1, height); ++y)
                for (int64_t x = std::max<int64_t>(x0, 0); x < std::min(x1, width); ++x) {
                    const uint8_t* p = &bgra[size_t(y * bytesPerRow + x * 4)];
                    double r = p[2] / 255.0, g = p[1] / 255.0, b = p[0] / 255.0;
                    iSum += 0.596 * r - 0.274 * g - 0.322 * b;
                    qSum += 0.211 * r - 0.523 * g + 0.312 * b;
                    count += 1;
                }
        }
        if (count > 0) {
            out.push_back(filter(FaceBalanceStep::descriptor,
                                 {scalar(FaceBalanceStep::origI, iSum / count), scalar(FaceBalanceStep::origQ, qSum / count),
                                  scalar(FaceBalanceStep::strength, 0.5), scalar(FaceBalanceStep::warmth, 0.5)}));
        }
    }

    if (saturation < flatSaturation) {
        // Vibrance grows as saturation falls below the threshold: a mean of 0.1 against 0.2 gives
        // 0.5, and 0 gives 1.
        const double amount = std::min(1.0, (flatSaturation - saturation) / flatSaturation);
        out.push_back(filter(VibranceStep::descriptor, {scalar(VibranceStep::amount, amount)}));
    }

    const double lo = percentile(histogram, n, 0.01), hi = percentile(histogram, n, 0.99);
    // A picture of one level (a fade, a blank, a title card's ground) is
    // meant so: stretching it or lifting its ends would turn it into another.
    if (hi - lo < flatSpread) return out;
    if (hi - lo < spreadWanted) {
        // Stretch the used range over the whole scale, at most `mostGain`
        // times, about its middle; points stay ascending.
        const double gain = std::min(1.0 / (hi - lo), mostGain);
        // Example: lo 0.3 and hi 0.6 give gain 3.33 and from 0.3, so the points at x 0, 0.25, 0.5,
        // 0.75 and 1 map to y 0, 0, 0.67, 1 and 1.
        const double from = std::clamp((lo + hi) / 2 - 0.5 / gain, 0.0, 1.0 - 1.0 / gain);
        Filter curve = filter(ToneCurveStep::descriptor, {});
        for (int k = 0; k < 5; ++k) {
            double x = k / 4.0;
            double y = std::clamp((x - from) * gain, 0.0, 1.0);
            // Each control point is a two-component vector input named after the tone curve's k-th
            // slot.
            curve.inputs.push_back({std::string(ToneCurveStep::inputs[size_t(k)].name), {x, y}, true});
        }
        out.push_back(std::move(curve));
    }

    int64_t dark = 0, bright = 0;
    // Bins 0 to 25 and 230 to 255 are the crushed ends, roughly the bottom and top tenth of the
    // scale.
    for (int b = 0; b < 26; ++b) dark += histogram[size_t(b)];
    for (int b = 230; b < 256; ++b) bright += histogram[size_t(b)];
    const double darkShare = double(dark) / double(n), brightShare = double(bright) / double(n);
    if (darkShare > crushedShare || brightShare > crushedShare) {
        // Shadow lift equals the dark share. Highlight falls from 1 by half the bright share,
        // floored at 0.5, so a 30% bright share gives 0.85.
        double shadow = darkShare > crushedShare ? std::min(1.0, darkShare) : 0.0;
        double highlight = brightShare > crushedShare ? 1.0 - std::min(0.5, brightShare / 2) : 1.0;
        out.push_back(filter(HighlightShadowStep::descriptor, {scalar(HighlightShadowStep::highlight, highlight),
                                                               scalar(HighlightShadowStep::shadow, shadow)}));
    }
    return out;
}

} // namespace korvel::AutoAdjustments
