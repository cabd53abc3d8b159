#pragma once

#include "Adapters/Audio/AudioPlanMixer.hpp"
#include "Core/Audio/AudioMixer.hpp"

namespace korvel::testing {

// The plan's mix built in memory, every clip cut whole: the reference the
// engine's streamed mix is held to. `before` mixes the voices alone, without
// gains or isolation and at their own level; `after` everything, at the
// plan's level unless `levelled` is false.
inline AudioMixer::Result inMemoryMix(AudioPlanMixer& mixer, const AudioPlan& plan, RenderVariant variant,
                                      const JobContext& job, bool measured, bool levelled = true) {
    AudioMixer::Builder builder(PCMAudio::frames(plan.sound.durationUs));
    mixer.placeTracks(
        plan, variant, job, [&](const AudioMixer::Input& input, const PCMSource*) { builder.place(input); }, false);
    Task::checkCancellation();
    const AudioMixer::Policy policy =
        variant == RenderVariant::after && levelled ? plan.finishedPolicy() : AudioMixer::Policy::none();
    return std::move(builder).finish(policy, measured);
}

} // namespace korvel::testing
