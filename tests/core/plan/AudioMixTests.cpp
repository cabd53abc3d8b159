// The levels of a plan's sound that would make samples that are not finite
// are refused by the mix itself, in the order the client has always met.

#include "Core/Plan/AudioMix.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

using namespace korvel;

namespace {

AudioMix mixOf(std::optional<double> targetLufs, double truePeakDb, std::vector<double> gains,
               std::optional<double> wet = std::nullopt) {
    AudioTrack track;
    track.id = "v";
    for (double g : gains) track.gain.push_back({0, g});
    if (wet) track.isolation = AudioIsolation{*wet};
    AudioMix mix;
    mix.tracks = {track};
    if (targetLufs) mix.targetLufs = *targetLufs;
    mix.truePeakDb = truePeakDb;
    return mix;
}

std::string refusalOf(const AudioMix& mix) {
    try {
        mix.checkLevels();
    } catch (const EngineFailure& f) {
        EXPECT_EQ(f.code, -32602);
        return f.message;
    }
    return "";
}

} // namespace

TEST(AudioMix, LevelsThatMakeInfinitiesAreRefusedInOrder) {
    const std::string target = "The audio mix has a loudness target out of range.";
    const std::string ceiling = "The audio mix has a true-peak ceiling out of range.";
    const std::string gain = "Audio track v has a gain out of range.";
    const std::string isolation = "Audio track v has an isolation amount out of range.";
    struct Case {
        AudioMix mix;
        std::string refusal;
    } cases[] = {
        {mixOf(-16, -1, {0, -200, 200}, 0.5), ""},
        {mixOf(std::nullopt, -1, {}, INFINITY), ""},
        {mixOf(200.5, -1, {}), target},
        {mixOf(-INFINITY, 1e300, {1e300}), target},
        {mixOf(std::nullopt, NAN, {1e300}), ceiling},
        {mixOf(std::nullopt, -1, {0, -1e250}, NAN), gain},
        {mixOf(std::nullopt, -1, {0}, NAN), isolation},
    };
    for (const Case& c : cases) EXPECT_EQ(refusalOf(c.mix), c.refusal) << c.refusal;
}
