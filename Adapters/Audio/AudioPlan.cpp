/*
 * Builds one sound to make. It checks the mix against the length, then fingerprints the sent mix
 * text, the length, each source as id=contentHash and the engine version into the identity. The
 * other methods only read the plan: they pick the finishing policy, find an untouched voice
 * source, and refuse an output path that is one of the sources.
 */
#include "Adapters/Audio/AudioPlan.hpp"

#include "Adapters/Files/FileTarget.hpp"
#include "Core/Analysis/Fingerprint.hpp"
#include "Core/Audio/UntouchedSound.hpp"

#include <vector>

namespace korvel {

AudioPlan::AudioPlan(SentSound sentSound, std::map<std::string, EngineSource> sourceEntries,
                     const std::string& engineVersion)
    : sound(std::move(sentSound)), sources(std::move(sourceEntries)) {
    // Bounded to the microsecond: a length rounded to frames first would let
    // a plan a few microseconds past the bound through.
    sound.mix.check(sound.durationUs);
    std::vector<std::string> parts;
    parts.push_back(sound.sentMix);
    parts.push_back(std::to_string(sound.durationUs));
    // The map iterates in id order, so the identity does not depend on the order the sources were
    // sent in.
    for (const auto& [id, source] : sources) parts.push_back(id + "=" + source.contentHash);
    parts.push_back(engineVersion);
    identity = Fingerprint::of(parts);
}

AudioMixer::Policy AudioPlan::finishedPolicy() const {
    const AudioMix& mix = sound.mix;
    // A loudness target wins whatever the tracks are; a voice-only mix with no target gets none.
    if (mix.targetLufs) return AudioMixer::Policy::normalize(*mix.targetLufs, mix.truePeakDb);
    for (const auto& t : mix.tracks) {
        if (t.role == AudioRole::music || t.role == AudioRole::soundEffect) {
            return AudioMixer::Policy::keepLevel(mix.truePeakDb);
        }
    }
    return AudioMixer::Policy::none();
}

std::optional<EngineSource> AudioPlan::untouchedVoice() const {
    auto id = UntouchedSound::asset(sound.mix, sound.durationUs);
    // Empty when UntouchedSound finds no asset, or when the id it finds is not among the plan's
    // sources.
    if (!id) return std::nullopt;
    auto it = sources.find(*id);
    if (it == sources.end()) return std::nullopt;
    return it->second;
}

void AudioPlan::refuseAsOutput(const std::filesystem::path& outPath) const {
    std::vector<std::filesystem::path> paths;
    for (const auto& [id, source] : sources) paths.emplace_back(source.path);
    FileTarget::refuseOverwriting(outPath, paths, "outPath must not be one of the plan's sources.");
}

} // namespace korvel
