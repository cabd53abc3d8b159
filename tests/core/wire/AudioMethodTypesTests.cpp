// audio.mix params: refusals in the order the client has always met them,
// reasons whose paths start at the plan or the source, and the sound named
// by the mix exactly as it was sent.

#include "Core/Wire/AudioMethodTypes.hpp"
#include "Core/Wire/SegmentMethodTypes.hpp"

#include <gtest/gtest.h>

using namespace korvel;

namespace {

// A complete audioMix with no tracks, spliced into the last case so that decoding gets past the
// plan and reaches the sources.
const std::string mix = R"({"tracks":[],"targetLufs":null,"truePeakDb":-1})";

// Returns the refusal's message after checking its code, or an empty string when the params
// decode, so an expected refusal that no longer happens shows up as "" in the failure.
std::string failureOf(const std::string& params) {
    try {
        decoded<MixParams>(JSONValue::parsing(params));
    } catch (const EngineFailure& f) {
        EXPECT_EQ(f.code, -32602) << params;
        return f.message;
    }
    return "";
}

} // namespace

// Each case is well formed up to the point where it breaks, so the order shows. The params must be
// an object, and outPath is asked for before the plan. A missing plan comes before bad sources.
// Sources that are missing or not an object are refused before the plan's contents are read, as
// the case with an empty plan shows.
TEST(MixParams, RefusalsComeInOrderWithPathsFromThePlanOrTheSource) {
    const std::string contract = "Params do not match the contract: ";
    struct Case {
        std::string params, message;
    } cases[] = {
        {"null", contract + ": Expected an object but found null instead."},
        {R"({"plan":{},"sources":{}})", contract + "missing .outPath"},
        {R"({"outPath":"/m.wav","sources":[]})", "audio.mix needs a plan."},
        {R"({"outPath":"/m.wav","plan":{},"sources":[]})", "An audio render needs its sources."},
        {R"({"outPath":"/m.wav","plan":{}})", "An audio render needs its sources."},
        {R"({"outPath":"/m.wav","plan":null,"sources":{}})", contract + ": Expected an object but found null instead."},
        {R"({"outPath":"/m.wav","plan":{"durationUs":1},"sources":{}})", contract + "missing .audioMix"},
        {R"({"outPath":"/m.wav","plan":{"durationUs":1,"audioMix":{"tracks":[{"id":"a"}],"targetLufs":null,)"
         R"("truePeakDb":-1}},"sources":{}})",
         contract + "missing audioMix.tracks.Index 0.role"},
        {R"({"outPath":"/m.wav","plan":{"durationUs":1,"audioMix":)" + mix + R"(},"sources":{"a":{"path":3}}})",
         contract + "path: Expected a string but found a number instead."},
    };
    // A null plan is refused as a type error with an empty path, not with the missing-plan reason.
    // Paths inside the plan start at the plan, as in "audioMix.tracks.Index 0.role". A bad source
    // reports just "path", not a path through "sources".
    for (const Case& c : cases) EXPECT_EQ(failureOf(c.params), c.message) << c.params;
}

TEST(MixParams, TheSoundIsNamedByItsMixAsSent) {
    // The plan holds an unknown member "video" and the mix an unknown member "note". Only the
    // mix's text becomes the sound's name.
    const JSONValue plan = JSONValue::parsing(
        R"({"video":1,"durationUs":5,"audioMix":{"truePeakDb":-1,"note":"x","tracks":[],"targetLufs":null}})");
    const MixParams p = decoded<MixParams>(JSONValue::parsing(
        R"({"outPath":"/m.wav","plan":)" + plan.canonical() + R"(,"sources":{"a":{"path":"/a","contentHash":"h"}}})"));
    EXPECT_EQ(p.outPath, "/m.wav");
    EXPECT_EQ(p.plan.durationUs, 5);
    EXPECT_EQ(p.plan.mix.truePeakDb, -1);
    // sentMix is the mix's canonical text, with keys sorted and the unknown "note" kept.
    EXPECT_EQ(p.plan.sentMix, R"({"note":"x","targetLufs":null,"tracks":[],"truePeakDb":-1})");
    EXPECT_EQ(p.sources.at("a"), (EngineSource{"/a", "h"}));
    // A plan decoded with its request names its sound the same way.
    EXPECT_EQ(SentSound::sentMixOf(plan), p.plan.sentMix);
}

// The audio track of render.segment names its sound by the mix exactly as
// the request held it: unknown members and the numbers' own forms stay.
TEST(SegmentParams, TheSoundOfTheAudioTrackIsNamedByItsMixAsSent) {
    // Unknown members at several depths, keys out of order, and numbers written as -3.50 and
    // -14.0.
    const std::string sentMix = R"({"truePeakDb":-1,"note":{"b":1,"a":[2.5,3]},"tracks":[{"id":"v","role":"voice",)"
                                R"("assetId":"a","generated":null,"srcStartUs":0,"srcEndUs":5,"outStartUs":0,"outEndUs":5,)"
                                R"("speed":1,"gain":[{"outUs":0,"gainDb":-3.50}],"isolation":{"wet":0.8,"x":null}}],)"
                                R"("targetLufs":-14.0})";
    const JSONValue params = JSONValue::parsing(
        R"({"plan":{"version":1,"canvas":{"format":"horizontal","width":64,"height":36,"fps":{"num":30,"den":1}},)"
        R"("segments":[],"videoOverlays":[],"textItems":[],"colorStack":[],"background":null,"audioMix":)" + sentMix +
        R"(,"timeMap":{"entries":[]},"durationUs":5},"key":"k","variant":"after","track":"audio",)"
        R"("outStartUs":0,"outEndUs":5,"outPath":"/s.m4a"})");
    const SegmentParams p = decoded<SegmentParams>(params);
    const SentSound sound = p.sound();
    // In the canonical text keys are sorted at every depth, and nulls and unknown members stay.
    // -3.50 is written as -3.5 and -14.0 as -14, while 2.5 keeps its fraction.
    EXPECT_EQ(sound.sentMix, R"({"note":{"a":[2.5,3],"b":1},"targetLufs":-14,"tracks":[{"assetId":"a","gain":)"
                             R"([{"gainDb":-3.5,"outUs":0}],"generated":null,"id":"v","isolation":{"wet":0.8,"x":null},)"
                             R"("outEndUs":5,"outStartUs":0,"role":"voice","speed":1,"srcEndUs":5,"srcStartUs":0}],)"
                             R"("truePeakDb":-1})");
    // The decoded mix and the plan's duration travel with the name.
    EXPECT_EQ(sound.mix, p.plan.audioMix);
    EXPECT_EQ(sound.durationUs, 5);
}
