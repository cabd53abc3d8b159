/*
 * Reads the audio side of a render request: the plan's mix and length together with the mix's
 * canonical text, and the audio.mix params with one source per id.
 */
#include "Core/Wire/AudioMethodTypes.hpp"

namespace korvel {

std::string SentSound::sentMixOf(const JSONValue& sentPlan) {
    const JSONValue* mix = sentPlan.member("audioMix");
    // A missing member canonicalises a default JSONValue instead, so every plan yields some text.
    return (mix ? *mix : JSONValue()).canonical();
}

SentSound SentSound::decode(const JSONReader& in) {
    SentSound p;
    in.read("audioMix", p.mix);
    in.read("durationUs", p.durationUs);
    // Taken from the whole plan value, not the decoded AudioMix, so members the mix type drops
    // still count.
    p.sentMix = sentMixOf(in.value());
    return p;
}

MixParams MixParams::decode(const JSONReader& in) {
    MixParams p;
    in.read("outPath", p.outPath);
    const JSONValue* plan = in.value().member("plan");
    // Checked before anything is decoded, so a missing member gets its own message rather than a
    // path failure.
    if (!plan) throw EngineFailure::invalidParams("audio.mix needs a plan.");
    const JSONValue* sources = in.value().member("sources");
    if (!sources || !sources->isObject()) throw EngineFailure::invalidParams("An audio render needs its sources.");
    // Read apart from the params, as the renderer has always named them.
    p.plan = decoded<SentSound>(*plan);
    // One entry per member name of the sources object.
    for (const auto& [id, value] : *sources->objectPtr()) p.sources.emplace(id, decoded<EngineSource>(value));
    return p;
}

} // namespace korvel
