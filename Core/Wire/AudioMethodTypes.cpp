#include "Core/Wire/AudioMethodTypes.hpp"

namespace korvel {

namespace {
std::string sentText(const JSONValue& plan) {
    const JSONValue* mix = plan.member("audioMix");
    return (mix ? *mix : JSONValue()).canonical();
}
} // namespace

PlanSound PlanSound::decode(const JSONReader& in) {
    PlanSound p;
    in.read("audioMix", p.mix);
    in.read("durationUs", p.durationUs);
    p.sentMix = sentText(in.value());
    return p;
}

PlanSound PlanSound::of(const RenderPlan& plan, const JSONValue& sentPlan) {
    return PlanSound{plan.audioMix, plan.durationUs, sentText(sentPlan)};
}

MixParams MixParams::decode(const JSONReader& in) {
    MixParams p;
    in.read("outPath", p.outPath);
    const JSONValue* plan = in.value().member("plan");
    if (!plan) throw EngineFailure::invalidParams("audio.mix needs a plan.");
    const JSONValue* sources = in.value().member("sources");
    if (!sources || !sources->isObject()) throw EngineFailure::invalidParams("An audio render needs its sources.");
    // Read apart from the params, as the renderer has always named them.
    p.plan = decoded<PlanSound>(*plan);
    for (const auto& [id, value] : *sources->objectPtr()) p.sources.emplace(id, decoded<EngineSource>(value));
    return p;
}

} // namespace korvel
