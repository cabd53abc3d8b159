// audio.mix params: refusals in the order the client has always met them,
// reasons whose paths start at the plan or the source, and the sound named
// by the mix exactly as it was sent.

#include "Core/Wire/AudioMethodTypes.hpp"

#include <gtest/gtest.h>

using namespace korvel;

namespace {

const std::string mix = R"({"tracks":[],"targetLufs":null,"truePeakDb":-1})";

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
    for (const Case& c : cases) EXPECT_EQ(failureOf(c.params), c.message) << c.params;
}

TEST(MixParams, TheSoundIsNamedByItsMixAsSent) {
    const JSONValue plan = JSONValue::parsing(
        R"({"video":1,"durationUs":5,"audioMix":{"truePeakDb":-1,"note":"x","tracks":[],"targetLufs":null}})");
    const MixParams p = decoded<MixParams>(JSONValue::parsing(
        R"({"outPath":"/m.wav","plan":)" + plan.canonical() + R"(,"sources":{"a":{"path":"/a","contentHash":"h"}}})"));
    EXPECT_EQ(p.outPath, "/m.wav");
    EXPECT_EQ(p.plan.durationUs, 5);
    EXPECT_EQ(p.plan.mix.truePeakDb, -1);
    EXPECT_EQ(p.plan.sentMix, R"({"note":"x","targetLufs":null,"tracks":[],"truePeakDb":-1})");
    EXPECT_EQ(p.sources.at("a"), (EngineSource{"/a", "h"}));
    // A plan decoded with its request names its sound the same way.
    RenderPlan decodedPlan;
    decodedPlan.audioMix = p.plan.mix;
    decodedPlan.durationUs = p.plan.durationUs;
    EXPECT_EQ(PlanSound::of(decodedPlan, plan), p.plan);
}
