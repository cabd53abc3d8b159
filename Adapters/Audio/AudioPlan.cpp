#include "Adapters/Audio/AudioPlan.hpp"

#include "Core/Analysis/Fingerprint.hpp"
#include "Core/Audio/UntouchedSound.hpp"
#include "Core/ClientText.hpp"

#include <cmath>
#include <vector>

namespace korvel {

namespace {

// Beyond this many decibels a gain or level turns samples into infinities.
constexpr double levelBoundDb = 200;

bool usable(double db) { return std::isfinite(db) && std::fabs(db) <= levelBoundDb; }

void checkLevels(const AudioMix& mix) {
    if (mix.targetLufs && !usable(*mix.targetLufs)) {
        throw EngineFailure::invalidParams("The audio mix has a loudness target out of range.");
    }
    if (!usable(mix.truePeakDb)) throw EngineFailure::invalidParams("The audio mix has a true-peak ceiling out of range.");
    for (const auto& t : mix.tracks) {
        for (const auto& p : t.gain) {
            if (!usable(p.gainDb)) throw EngineFailure::invalidParams("Audio track " + ClientText::quoted(t.id) + " has a gain out of range.");
        }
        if (t.isolation && std::isnan(t.isolation->wet)) {
            throw EngineFailure::invalidParams("Audio track " + ClientText::quoted(t.id) + " has an isolation amount out of range.");
        }
    }
}

} // namespace

AudioPlan::AudioPlan(PlanSound sound, std::map<std::string, EngineSource> sourceEntries,
                     const std::string& engineVersion)
    : mix(std::move(sound.mix)), durationUs(sound.durationUs), sources(std::move(sourceEntries)) {
    // A negative length rounds to no frames at all and would mix an empty file.
    if (durationUs < 0) throw EngineFailure::invalidParams("The plan's duration must be between 0 and 4 hours.");
    checkLevels(mix);
    std::vector<std::string> parts;
    parts.push_back(std::move(sound.sentMix));
    parts.push_back(std::to_string(durationUs));
    for (const auto& [id, source] : sources) parts.push_back(id + "=" + source.contentHash);
    parts.push_back(engineVersion);
    identity = Fingerprint::of(parts);
}

AudioMixer::Policy AudioPlan::finishedPolicy() const {
    if (mix.targetLufs) return AudioMixer::Policy::normalize(*mix.targetLufs, mix.truePeakDb);
    for (const auto& t : mix.tracks) {
        if (t.role == AudioRole::music || t.role == AudioRole::soundEffect) {
            return AudioMixer::Policy::keepLevel(mix.truePeakDb);
        }
    }
    return AudioMixer::Policy::none();
}

std::optional<EngineSource> AudioPlan::untouchedVoice() const {
    auto id = UntouchedSound::asset(mix, durationUs);
    if (!id) return std::nullopt;
    auto it = sources.find(*id);
    if (it == sources.end()) return std::nullopt;
    return it->second;
}

} // namespace korvel
