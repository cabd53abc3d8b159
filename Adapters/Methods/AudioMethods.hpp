#pragma once

#include "Core/Protocol/Engine.hpp"
#include "Core/Wire/AudioMethodTypes.hpp"
#include "Core/Wire/SegmentMethodTypes.hpp"

#include <memory>

namespace korvel {

class AudioPlanRenderer;

// audio.mix, and the audio track of render.segment, over the engine's one
// audio plan renderer.
namespace AudioMethods {
MethodTable table(std::shared_ptr<AudioPlanRenderer> plans);
SegmentResult segment(const SegmentParams& params, AudioPlanRenderer& plans, const JobContext& job);
} // namespace AudioMethods

} // namespace korvel
