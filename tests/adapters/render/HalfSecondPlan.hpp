/*
 * Builds a test render plan by writing half a second of asset "a" as plan JSON text and decoding
 * it into a RenderPlan, with the canvas sized by the arguments.
 */
#pragma once

#include "Adapters/Render/ExportService.hpp"
#include "korvel-engine/JSONValue.hpp"

#include <cstdint>
#include <string>

namespace korvel::MediaFixtures {

// Half a second of asset "a" on a canvas of its own, taller ones portrait.
inline RenderPlan halfSecondPlan(int64_t width = 320, int64_t height = 240) {
    // Only a height above the width picks "vertical", so a square canvas such as 240x240 is
    // "horizontal".
    const std::string format = height > width ? "vertical" : "horizontal";
    // The one segment maps source 0–500000 µs to output 0–500000 µs at speed 1, centred at scale
    // 1; every other list is empty and durationUs matches the segment's end.
    std::string text =
        R"({"version":1,"canvas":{"format":")" + format + R"(","width":)" + std::to_string(width) + R"(,"height":)" +
        std::to_string(height) + R"(,"fps":{"num":30,"den":1}},)"
        R"("segments":[{"assetId":"a","srcStartUs":0,"srcEndUs":500000,"outStartUs":0,"outEndUs":500000,"speed":1.0,)"
        R"("transform":{"keyframes":[{"outUs":0,"center":{"x":0.5,"y":0.5},"scale":1.0}]},"transitionIn":null}],)"
        R"("videoOverlays":[],"textItems":[],"colorStack":[],"background":null,)"
        R"("audioMix":{"tracks":[],"targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]},"durationUs":500000})";
    return decoded<RenderPlan>(JSONValue::parsing(text));
}

} // namespace korvel::MediaFixtures
