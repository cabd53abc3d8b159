#pragma once

#include "Core/Protocol/Engine.hpp"
#include "Core/Wire/AudioMethodTypes.hpp"
#include "Core/Wire/SegmentMethodTypes.hpp"

#include <memory>

namespace korvel {

class AudioPlanMixer;
class AudioSegmentStreams;

// audio.mix over the engine's one audio plan mixer, and the audio track of
// render.segment over its one set of audio segment streams.
namespace AudioMethods {
MethodTable table(std::shared_ptr<AudioPlanMixer> mixer);
SegmentResult segment(const SegmentParams& params, AudioSegmentStreams& streams, const JobContext& job);
} // namespace AudioMethods

} // namespace korvel
