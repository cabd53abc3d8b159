#pragma once

// One sound to make (`AudioPlan`): the `SentSound` a request carried, checked,
// with the sources it names and the identity its caches are keyed by.

#include "Core/Audio/AudioMixer.hpp"
#include "Core/Plan/AudioMix.hpp"
#include "Core/Wire/AudioMethodTypes.hpp"
#include "Core/Plan/EngineSource.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace korvel {

// The identity changes with the sent mix, the length, any source's content
// and the engine's version.
struct AudioPlan {
    SentSound sound;
    std::map<std::string, EngineSource> sources;
    std::string identity;

    // Throws -32602 for numbers that would make samples that are not finite.
    // The identity names the sound by its mix as the client sent it.
    AudioPlan(SentSound sound, std::map<std::string, EngineSource> sources, const std::string& engineVersion);

    AudioMixer::Policy finishedPolicy() const;
    std::optional<EngineSource> untouchedVoice() const;
    // Throws -32602 when `outPath` is one of the plan's sources, so an output
    // never replaces what the mix reads.
    void refuseAsOutput(const std::filesystem::path& outPath) const;
};

} // namespace korvel
