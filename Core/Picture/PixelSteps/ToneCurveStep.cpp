/*
 * Builds a monotone cubic tone curve from control points and bakes it into a table of steps + 1
 * samples across the points' x range. run maps red, green and blue through that table by linear
 * interpolation and leaves alpha alone. The constructor cleans and sorts the points, derives
 * slopes, and fills the table through value(), so the table matches the exact curve at its knots.
 */
#include "Core/Picture/PixelSteps/ToneCurveStep.hpp"

#include <algorithm>
#include <cmath>

namespace korvel {

const std::array<std::pair<double, double>, 5>& ToneCurveStep::defaults() {
    static_assert(std::size(inputs) == 5);
    // Built once from the filter inputs' fallbacks, which lie on the diagonal.
    static const auto points = [] {
        std::array<std::pair<double, double>, 5> fallbacks;
        for (size_t k = 0; k < fallbacks.size(); ++k) fallbacks[k] = {inputs[k].fallback[0], inputs[k].fallback[1]};
        return fallbacks;
    }();
    return points;
}

ToneCurveStep::ToneCurveStep(std::vector<std::pair<double, double>> points) {
    // stable_sort keeps points of equal x in their given order, so the merge below keeps the last
    // one given.
    std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Equal x would divide by zero: the later point wins.
    for (const auto& [x, y] : points) {
        // A point with a non-finite coordinate is dropped before slopes are taken.
        if (!std::isfinite(x) || !std::isfinite(y)) continue;
        if (!xs_.empty() && x == xs_.back()) {
            ys_.back() = y;
            continue;
        }
        xs_.push_back(x);
        ys_.push_back(y);
    }
    size_t n = xs_.size();
    slopes_.assign(n, 0.0);
    if (n >= 2) {
        std::vector<double> d(n - 1);
        for (size_t i = 0; i + 1 < n; ++i) d[i] = (ys_[i + 1] - ys_[i]) / (xs_[i + 1] - xs_[i]);
        slopes_[0] = d[0];
        slopes_[n - 1] = d[n - 2];
        // An interior slope is the mean of its two neighbouring secants, or 0 at a local extremum,
        // where the secants differ in sign or one of them is zero.
        for (size_t i = 1; i + 1 < n; ++i) slopes_[i] = d[i - 1] * d[i] <= 0 ? 0 : (d[i - 1] + d[i]) * 0.5;
        for (size_t i = 0; i + 1 < n; ++i) {
            if (d[i] == 0) {
                slopes_[i] = slopes_[i + 1] = 0;
                continue;
            }
            // If the slopes relative to the secant fall outside a circle of radius 3, they are
            // scaled onto it, which keeps the segment monotone; e.g. a = b = 3 gives s = 18 and t
            // ≈ 0.707, so both slopes become about 2.12 × d.
            double a = slopes_[i] / d[i], b = slopes_[i + 1] / d[i];
            double s = a * a + b * b;
            if (s > 9) {
                double t = 3 / std::sqrt(s);
                slopes_[i] = t * a * d[i];
                slopes_[i + 1] = t * b * d[i];
            }
        }
    }
    // With no points, x0_ and x1_ stay 0 and 1 and value() returns x, so the table holds the
    // identity.
    if (n > 0) {
        x0_ = static_cast<float>(xs_.front());
        x1_ = static_cast<float>(xs_.back());
    }
    table_.resize(steps + 1);
    for (int i = 0; i <= steps; ++i) {
        double x = x0_ + (x1_ - x0_) * i / steps;
        table_[static_cast<size_t>(i)] = static_cast<float>(value(x));
    }
}

double ToneCurveStep::value(double x) const {
    size_t n = xs_.size();
    if (n == 0) return x;
    // A single point gives a flat curve at its y.
    if (n == 1 || x <= xs_.front()) return ys_.front();
    if (x >= xs_.back()) return ys_.back();
    // k is the last knot at or below x; x lies strictly inside the range here, so k + 1 is a valid
    // index.
    size_t k = static_cast<size_t>(std::upper_bound(xs_.begin(), xs_.end(), x) - xs_.begin()) - 1;
    double h = xs_[k + 1] - xs_[k];
    double t = (x - xs_[k]) / h;
    double t2 = t * t, t3 = t2 * t;
    return (2 * t3 - 3 * t2 + 1) * ys_[k] + (t3 - 2 * t2 + t) * h * slopes_[k] + (-2 * t3 + 3 * t2) * ys_[k + 1] +
           (t3 - t2) * h * slopes_[k + 1];
}

float ToneCurveStep::lookUp(float x) const {
    // The negated comparison also sends NaN to the first table entry.
    if (!(x > x0_)) return table_.front();
    if (!(x < x1_)) return table_.back();
    float at = (x - x0_) / (x1_ - x0_) * steps;
    // min keeps i below steps when float rounding of an x just under x1_ reaches steps.
    int i = std::min(static_cast<int>(at), steps - 1);
    float f = at - static_cast<float>(i);
    return table_[static_cast<size_t>(i)] + (table_[static_cast<size_t>(i) + 1] - table_[static_cast<size_t>(i)]) * f;
}

void ToneCurveStep::run(float* rgba, int count, int, int) const {
    if (xs_.empty()) return;
    for (int i = 0; i < count; ++i, rgba += 4) {
        rgba[0] = lookUp(rgba[0]);
        rgba[1] = lookUp(rgba[1]);
        rgba[2] = lookUp(rgba[2]);
    }
}

} // namespace korvel
