/*
 * Reads and writes the entrance settings as JSON field by field, and computes the animation they
 * describe. A run's progress through durationUs goes through a cubic Bézier easing whose ends are
 * fixed at (0,0) and (1,1). That curve is solved for its parameter by Newton steps with a
 * bisection fallback, and the eased value then blends the start pose toward the rest pose. The
 * item-wide fade uses its own easing on its own duration, and a failure to bind an item becomes
 * one readable sentence.
 */
#include "Core/Plan/TextEntrance.hpp"

#include "Core/ClientText.hpp"

namespace korvel {

CubicBezier CubicBezier::decode(const JSONReader& in) {
    CubicBezier c;
    in.read("x1", c.x1);
    in.read("y1", c.y1);
    in.read("x2", c.x2);
    in.read("y2", c.y2);
    return c;
}

void CubicBezier::encode(JSONWriter& out) const {
    out.write("x1", x1);
    out.write("y1", y1);
    out.write("x2", x2);
    out.write("y2", y2);
}

TextEntranceStart TextEntranceStart::decode(const JSONReader& in) {
    TextEntranceStart s;
    in.read("opacity", s.opacity);
    in.read("shiftYShare", s.shiftYShare);
    in.read("scale", s.scale);
    in.read("blurPct", s.blurPct);
    return s;
}

void TextEntranceStart::encode(JSONWriter& out) const {
    out.write("opacity", opacity);
    out.write("shiftYShare", shiftYShare);
    out.write("scale", scale);
    out.write("blurPct", blurPct);
}

TextEntranceFade TextEntranceFade::decode(const JSONReader& in) {
    TextEntranceFade f;
    in.read("durationUs", f.durationUs);
    in.read("easing", f.easing);
    return f;
}

void TextEntranceFade::encode(JSONWriter& out) const {
    out.write("durationUs", durationUs);
    out.write("easing", easing);
}

TextEntrance TextEntrance::decode(const JSONReader& in) {
    TextEntrance e;
    in.read("durationUs", e.durationUs);
    in.read("easing", e.easing);
    in.read("from", e.from);
    in.read("fade", e.fade);
    return e;
}

void TextEntrance::encode(JSONWriter& out) const {
    out.write("durationUs", durationUs);
    out.write("easing", easing);
    out.write("from", from);
    out.write("fade", fade);
}

} // namespace korvel

#include <algorithm>
#include <cmath>

namespace korvel {

namespace {

// The two inner control points come from c and the outer ones are (0,0) and (1,1), so x(0)=y(0)=0
// and x(1)=y(1)=1. It holds a reference, so it must not outlive the CubicBezier it reads.
struct Curve {
    const CubicBezier& c;
    double x(double t) const {
        const double u = 1 - t;
        return 3 * u * u * t * c.x1 + 3 * u * t * t * c.x2 + t * t * t;
    }
    double y(double t) const {
        const double u = 1 - t;
        return 3 * u * u * t * c.y1 + 3 * u * t * t * c.y2 + t * t * t;
    }
    double slope(double t) const {
        const double u = 1 - t;
        return 3 * u * u * c.x1 + 6 * u * t * (c.x2 - c.x1) + 3 * t * t * (1 - c.x2);
    }
    // Newton first; bisection from x again when it stalls or runs out of steps.
    double solve(double target) const {
        // Starting at t equal to the target is exact for a curve that is straight in x. Example:
        // x1=0.25, x2=0.75 and target 0.5 give x(0.5)=0.5, so the first step returns 0.5.
        double t = target;
        for (int i = 0; i < 8; ++i) {
            const double err = x(t) - target;
            if (std::fabs(err) < 1e-7) return t;
            const double d = slope(t);
            // A nearly flat x would make the Newton step huge, so it hands over to bisection.
            if (std::fabs(d) < 1e-6) break;
            t -= err / d;
        }
        // Bisection narrows [0,1] on the assumption that x grows with t; 40 halvings shrink the
        // interval far below the tolerance.
        double low = 0, high = 1;
        t = target;
        for (int i = 0; i < 40; ++i) {
            const double err = x(t) - target;
            if (std::fabs(err) < 1e-7) break;
            if (err > 0) high = t;
            else low = t;
            t = (low + high) / 2;
        }
        return t;
    }
};

double eased(const CubicBezier& c, double p) { return c.value(p); }

} // namespace

double CubicBezier::value(double x) const {
    if (!(x > 0)) return 0; // NaN counts as not started
    if (x >= 1) return 1;
    Curve curve{*this};
    return curve.y(curve.solve(x));
}

TextPose TextEntrance::pose(int64_t sinceEnterUs) const {
    // Covers every time at or past the end, including any time from zero onward when durationUs is
    // zero.
    if (sinceEnterUs >= durationUs) return TextPose::atRest();
    const double p = static_cast<double>(sinceEnterUs) / static_cast<double>(durationUs);
    // A negative time gives p below 0, so e is 0 and the run keeps its start pose.
    const double e = eased(easing, p);
    TextPose pose;
    // Each field moves from its start value toward its rest value by e. Example: start opacity 0.2
    // at e=0.5 gives 0.6, and start scale 0.8 at e=0.25 gives 0.85.
    pose.opacity = std::clamp(from.opacity + e * (1 - from.opacity), 0.0, 1.0);
    pose.shiftYShare = (1 - e) * from.shiftYShare;
    pose.scale = (1 - e) * (from.scale - 1) + 1;
    pose.blurPct = std::max(0.0, (1 - e) * from.blurPct);
    return pose;
}

double TextEntrance::fadeOpacity(int64_t sinceItemStartUs) const {
    if (sinceItemStartUs >= fade.durationUs) return 1;
    const double p = static_cast<double>(sinceItemStartUs) / static_cast<double>(fade.durationUs);
    return eased(fade.easing, p);
}

std::string TextEntranceFailure::sentence(const std::string& itemId) const {
    std::string reason;
    switch (kind) {
    case Kind::unknownEntrance: reason = "the plan has no entrance named " + ClientText::quoted(name); break;
    case Kind::runWithoutTime: reason = "it names an entrance, and one of its runs has no enterUs"; break;
    case Kind::runWithTimeButNoEntrance: reason = "one of its runs has an enterUs, and the item names no entrance"; break;
    }
    return "Text item " + ClientText::quoted(itemId) + " can't enter: " + reason + ".";
}

} // namespace korvel
