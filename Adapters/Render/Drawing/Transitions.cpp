/*
 * Draws the frame of a segment whose transition is running. A flash fades a full white canvas out
 * over the incoming picture. A smooth transition dissolves the outgoing clip into the incoming
 * one. Any other style slides both across the canvas, eased, and lays them over a transparent
 * canvas. The pictures come from FrameDrawer::clip with its main and tail roles.
 */
#include "Adapters/Render/Drawing/Transitions.hpp"

#include "Adapters/Concurrency/Tiles.hpp"
#include "Adapters/Render/Drawing/FrameDrawer.hpp"
#include "Adapters/Render/Drawing/Placement.hpp"
#include "Core/Picture/Compositing.hpp"

#include <algorithm>

namespace korvel {

RGBAImage Transitions::flash(const RGBAImage& picture, int64_t step, int64_t length) const {
    // The white's weight falls from 1 at step 0 to 0 at the last step and is held at 0 beyond it:
    // length 10 at step 5 gives 0.5. A length below 1 shows the picture alone.
    float t = length < 1 ? 0.0f
                         : static_cast<float>(std::max(0.0, 1.0 - static_cast<double>(step) / static_cast<double>(length)));
    RGBAImage white = RGBAImage::transparent(0, 0, canvas.pixelWidth(), canvas.pixelHeight());
    std::fill(white.pixels.begin(), white.pixels.end(), 1.0f);
    RGBAImage out = RGBAImage::transparent(0, 0, canvas.pixelWidth(), canvas.pixelHeight());
    Tiles::rows(0, out.height, [&](int from, int to) { Compositing::dissolve(picture, white, t, out, from, to); });
    return out;
}

RGBAImage FrameDrawer::transition(int64_t frame, const ComposedRange& range, const SourceFrames& sources) const {
    const int64_t index = *range.segment;
    const ResolvedSegment& s = inputs_.timeline.segments.at(static_cast<size_t>(index));
    RGBAImage incoming = clip(index, ClipRole::main, index, frame, range, sources);
    // Outside its transition frames a segment shows only its own clip.
    if (!s.transition || !range.transitioning) return incoming;
    const ResolvedTransition& tr = *s.transition;
    if (tr.style == TransitionStyle::flash) return Transitions{canvas_}.flash(incoming, frame - s.firstFrame, tr.frames);
    RGBAImage outgoing = clip(tr.outgoingSegment, ClipRole::tail, index, frame, range, sources);
    // The progress never reaches 0 or 1, so both clips show in every transition frame: with 4
    // frames it runs 0.2, 0.4, 0.6 and 0.8.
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
    // Smoothstep easing starts and ends the slide slowly: p = 0.2 gives e = 0.04 × 2.6 = 0.104,
    // and a 1920-wide canvas shifts by about 200.
    double e = p * p * (3 - 2 * p);
    double d = e * canvas_.width;
    Placement placement{canvas_, inputs_.recipe};
    RGBAImage left = placement.drawn(outgoing, 1, -d, 0, canvas_.rect, false, true);
    // The incoming picture enters from the right edge as the outgoing one leaves by the left, so
    // their edges meet at width − d.
    RGBAImage right = placement.drawn(incoming, 1, canvas_.width - d, 0, canvas_.rect, false, true);
    picture = RGBAImage::transparent(0, 0, canvas_.pixelWidth(), canvas_.pixelHeight());
    Tiles::rows(0, picture.height, [&](int from, int to) {
        Compositing::over(picture, left, from, to);
        Compositing::over(picture, right, from, to);
    });
    return picture;
}

} // namespace korvel
