/*
 * Reads and writes a plan's sound description as JSON and checks it before use. Each type's decode
 * reads named fields into a default value, and its encode writes the same names. check bounds the
 * plan's length, runs checkLevels, then checks each generated track's recipe and length.
 * checkLevels refuses any decibel level that is not finite or lies more than 200 dB from zero, and
 * any isolation amount that is NaN.
 */
#include "Core/Plan/AudioMix.hpp"

#include "Core/ClientText.hpp"

#include <algorithm>
#include <cmath>

namespace korvel {

namespace {

// Beyond this many decibels a gain or level turns samples into infinities.
constexpr double levelBoundDb = 200;

// The bound is inclusive: -14 and ±200 pass, while 250, NaN and infinities fail.
bool usable(double db) { return std::isfinite(db) && std::fabs(db) <= levelBoundDb; }

} // namespace

PlanGainPoint PlanGainPoint::decode(const JSONReader& in) {
    PlanGainPoint p;
    in.read("outUs", p.outUs);
    in.read("gainDb", p.gainDb);
    return p;
}

void PlanGainPoint::encode(JSONWriter& out) const {
    out.write("outUs", outUs);
    out.write("gainDb", gainDb);
}

GeneratedAudio GeneratedAudio::decode(const JSONReader& in) {
    GeneratedAudio g;
    in.read("recipe", g.recipe);
    in.read("seed", g.seed);
    return g;
}

void GeneratedAudio::encode(JSONWriter& out) const {
    out.write("recipe", recipe);
    out.write("seed", seed);
}

AudioIsolation AudioIsolation::decode(const JSONReader& in) {
    AudioIsolation i;
    in.read("wet", i.wet);
    return i;
}

void AudioIsolation::encode(JSONWriter& out) const { out.write("wet", wet); }

AudioTrack AudioTrack::decode(const JSONReader& in) {
    AudioTrack t;
    in.read("id", t.id);
    in.read("role", t.role);
    in.read("assetId", t.assetId);
    in.read("generated", t.generated);
    in.read("srcStartUs", t.srcStartUs);
    in.read("srcEndUs", t.srcEndUs);
    in.read("outStartUs", t.outStartUs);
    in.read("outEndUs", t.outEndUs);
    in.read("speed", t.speed);
    // Refused like a segment's: the mix would otherwise play it at speed 1.
    in.requirePositiveFinite("speed", t.speed);
    in.read("gain", t.gain);
    in.read("isolation", t.isolation);
    return t;
}

void AudioTrack::encode(JSONWriter& out) const {
    out.write("id", id);
    out.write("role", role);
    out.write("assetId", assetId);
    out.write("generated", generated);
    out.write("srcStartUs", srcStartUs);
    out.write("srcEndUs", srcEndUs);
    out.write("outStartUs", outStartUs);
    out.write("outEndUs", outEndUs);
    out.write("speed", speed);
    out.write("gain", gain);
    out.write("isolation", isolation);
}

AudioMix AudioMix::decode(const JSONReader& in) {
    AudioMix m;
    in.read("tracks", m.tracks);
    in.read("targetLufs", m.targetLufs);
    in.read("truePeakDb", m.truePeakDb);
    return m;
}

void AudioMix::check(int64_t durationUs) const {
    // longestUs is 14,400,000,000 µs, which is four hours; a zero-length plan is accepted.
    if (durationUs < 0 || durationUs > longestUs) {
        throw EngineFailure::invalidParams("The plan's duration must be between 0 and 4 hours.");
    }
    // Duration faults are reported before level faults, and level faults before recipe faults.
    checkLevels();
    for (const auto& t : tracks) {
        // Tracks drawn from an asset skip the recipe checks.
        if (!t.generated) continue;
        const std::string& recipe = t.generated->recipe;
        // The recipe must match one of the 13 effects or 3 beds exactly, case included.
        const auto known = [&](const auto& names) { return std::find(names.begin(), names.end(), recipe) != names.end(); };
        if (!known(GeneratedAudio::effects) && !known(GeneratedAudio::beds)) {
            throw EngineFailure::invalidParams("Unknown sound recipe: " + ClientText::quoted(recipe) + ".");
        }
        // Made for srcEndUs: bounded before its length is rounded to samples.
        if (t.srcEndUs > longestUs) {
            throw EngineFailure::invalidParams("The sound " + ClientText::quoted(recipe) + " cannot be longer than 4 hours.");
        }
    }
}

void AudioMix::checkLevels() const {
    // A missing loudness target is allowed, while the true-peak ceiling is always checked.
    if (targetLufs && !usable(*targetLufs)) throw EngineFailure::invalidParams("The audio mix has a loudness target out of range.");
    if (!usable(truePeakDb)) throw EngineFailure::invalidParams("The audio mix has a true-peak ceiling out of range.");
    for (const auto& t : tracks) {
        // Every gain point of every track is checked in order; the first bad one throws and names
        // its track.
        for (const auto& p : t.gain) {
            if (!usable(p.gainDb)) throw EngineFailure::invalidParams("Audio track " + ClientText::quoted(t.id) + " has a gain out of range.");
        }
        // Only NaN is refused for the isolation amount here.
        if (t.isolation && std::isnan(t.isolation->wet)) {
            throw EngineFailure::invalidParams("Audio track " + ClientText::quoted(t.id) + " has an isolation amount out of range.");
        }
    }
}

void AudioMix::encode(JSONWriter& out) const {
    // Writes the same three names that decode reads.
    out.write("tracks", tracks);
    out.write("targetLufs", targetLufs);
    out.write("truePeakDb", truePeakDb);
}

} // namespace korvel
