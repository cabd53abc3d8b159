#pragma once

// What a plan says of its sound (`AudioMix`, the plan document's "audioMix"):
// its tracks, each a stretch of a source or of a generated sound with its
// gains and isolation, and the level the whole is brought to.

#include "Core/Protocol/Contract.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

enum class AudioRole { voice, music, soundEffect };

template <> struct EnumNames<AudioRole> {
    static constexpr std::string_view typeName = "AudioRole";
    static constexpr std::array<std::string_view, 3> names{"voice", "music", "sound_effect"};
};

struct PlanGainPoint {
    int64_t outUs = 0;
    double gainDb = 0;

    bool operator==(const PlanGainPoint&) const = default;
    static PlanGainPoint decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

struct GeneratedAudio {
    // The sounds the engine makes: effects by name and seed, and music beds
    // of any length.
    static constexpr std::array<std::string_view, 13> effects = {
        "whoosh", "swish", "reverse_whoosh", "riser", "sub_drop", "pop", "click",
        "tick",   "ding",  "boop",           "thud",  "shimmer",  "shutter"};
    static constexpr std::array<std::string_view, 3> beds = {"soft_bed", "upbeat_bed", "cinematic_bed"};

    std::string recipe;
    int64_t seed = 0;

    bool operator==(const GeneratedAudio&) const = default;
    static GeneratedAudio decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

struct AudioIsolation {
    double wet = 0;

    bool operator==(const AudioIsolation&) const = default;
    static AudioIsolation decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

// A stretch of sound on the output timeline, from a source asset or from
// the synthesis; `generated` wins when both are set.
struct AudioTrack {
    std::string id;
    AudioRole role = AudioRole::voice;
    Nullable<std::string> assetId;
    Nullable<GeneratedAudio> generated;
    int64_t srcStartUs = 0;
    int64_t srcEndUs = 0;
    int64_t outStartUs = 0;
    int64_t outEndUs = 0;
    double speed = 0;
    std::vector<PlanGainPoint> gain;
    Nullable<AudioIsolation> isolation;

    bool operator==(const AudioTrack&) const = default;
    static AudioTrack decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

struct AudioMix {
    // The longest plan whose sound the engine makes: four hours, to the microsecond.
    static constexpr int64_t longestUs = 14'400'000'000;

    std::vector<AudioTrack> tracks;
    Nullable<double> targetLufs;
    double truePeakDb = 0;

    // -32602 "The plan's duration must be between 0 and 4 hours." for a
    // plan `durationUs` long past either end, then checkLevels(), then
    // "Unknown sound recipe: <name>." for a generated track's recipe and
    // "The sound <name> cannot be longer than 4 hours." for its srcEndUs.
    void check(int64_t durationUs) const;

    // -32602 for a level that would make samples that are not finite: the
    // loudness target, the true-peak ceiling, then each track's gains and
    // isolation amount, in that order.
    void checkLevels() const;

    bool operator==(const AudioMix&) const = default;
    static AudioMix decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

} // namespace korvel
