#pragma once

#include "Core/Audio/AudioMixer.hpp"
#include "Core/Plan/AudioMix.hpp"
#include "Core/Wire/AudioMethodTypes.hpp"
#include "Core/Plan/EngineSource.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace korvel {

// What the audio side reads of a plan: its audio mix, its length, the named
// sources, and an identity that changes with any of them.
struct AudioPlan {
    AudioMix mix;
    int64_t durationUs = 0;
    std::map<std::string, EngineSource> sources;
    std::string identity;

    // Throws -32602 for numbers that would make samples that are not finite.
    // The identity names the sound by its mix as the client sent it.
    AudioPlan(PlanSound sound, std::map<std::string, EngineSource> sources, const std::string& engineVersion);

    AudioMixer::Policy finishedPolicy() const;
    std::optional<EngineSource> untouchedVoice() const;
    // Throws -32602 when `outPath` is one of the plan's sources, so an output
    // never replaces what the mix reads.
    void refuseAsOutput(const std::filesystem::path& outPath) const;
};

} // namespace korvel
