/*
 * Derives how a frame reads from the intake the conversion would build for a picture, looking at
 * its header only; a layout planarFormat doesn't know leaves just the size set.
 */
#include "Adapters/Render/Sources/FrameReading.hpp"

#include "Adapters/Media/FFmpeg.hpp"
#include "Adapters/Render/Sources/Intake.hpp"
#include "Adapters/Render/Sources/PlanarFormat.hpp"

namespace korvel::FrameConversion {

SourceReading reading(const AVFrame& frame, const std::optional<AssetColor>& color, DynamicRange output) {
    SourceReading r;
    r.width = frame.width;
    r.height = frame.height;
    auto in = planarFormat(frame);
    if (!in) return r;
    const Intake intake = intakeOf(frame, *in, color, output, FrameValues::picture);
    r.rows = intake.direct;
    // True only for direct HLG intake; other curves, or the converter road, leave it false.
    r.shrinksInItsCoding = intake.direct && intake.curve.curve == PlaneKernels::SourceCurve::hlg;
    r.signal709 = givesSignal(intake, PlaneKernels::TargetCurve::bt709);
    r.signalHlg = givesSignal(intake, PlaneKernels::TargetCurve::hlg);
    return r;
}

} // namespace korvel::FrameConversion
