/*
 * Turns the two audio requests into calls on the AudioPlanRenderer. `mix` decodes only `outPath`
 * through MixParams, takes the plan and the sources from the raw JSON, and hands them to
 * `finalMix`. `segment` takes params that are already decoded, narrows the output window, and
 * passes the raw plan's `audioMix` member along untouched.
 */
#include "Adapters/Audio/AudioMethods.hpp"

#include "Core/Wire/Contract.hpp"
#include "Core/Wire/SegmentMethodTypes.hpp"
#include "Core/Wire/AudioMixResultModel.hpp"

#include <algorithm>

namespace korvel::AudioMethods {

namespace {

struct MixParams {
    std::string outPath;
    // Only `outPath` is read; the plan and the sources stay raw JSON and are picked out by their
    // callers.
    static MixParams decode(const JSONReader& in) {
        MixParams p;
        in.read("outPath", p.outPath);
        return p;
    }
    void encode(JSONWriter&) const {}
};

// Copies each member of the `sources` object into a map keyed by asset id, so the sources are held
// in id order. A missing or non-object `sources` throws invalidParams.
std::map<std::string, JSONValue> sourcesOf(const JSONValue& params) {
    const JSONValue* sources = params.member("sources");
    if (!sources || !sources->isObject()) throw EngineFailure::invalidParams("An audio render needs its sources.");
    std::map<std::string, JSONValue> out;
    for (const auto& [id, value] : *sources->objectPtr()) out.emplace(id, value);
    return out;
}

} // namespace

JSONValue mix(const JSONValue& params, AudioPlanRenderer& plans, const JobContext& job) {
    const auto p = decoded<MixParams>(params);
    const JSONValue* plan = params.member("plan");
    if (!plan) throw EngineFailure::invalidParams("audio.mix needs a plan.");
    const auto sources = sourcesOf(params);
    return encoding(plans.finalMix(*plan, sources, std::filesystem::path(p.outPath), job));
}

SegmentResult segment(const SegmentParams& params, const JSONValue& raw, AudioPlanRenderer& plans,
                      const JobContext& job) {
    if (!params.sources) throw EngineFailure::invalidParams("An audio render needs its sources.");
    // The window as the video track takes it: a negative start counts as 0,
    // and a window that ends there or before holds nothing (its length would
    // come out negative, or overflow).
    const int64_t outStartUs = std::max<int64_t>(0, params.outStartUs);
    // For example, start -500 and end 0 become start 0 and end 0, which is refused here.
    if (params.outEndUs <= outStartUs) throw EngineFailure::invalidParams("The segment holds no frames.");
    const JSONValue* plan = raw.member("plan");
    // Null when the request has no plan or the plan has no `audioMix`; the renderer is then given
    // nullptr.
    const JSONValue* audioMix = plan ? plan->member("audioMix") : nullptr;
    return plans.segment(params.plan, *params.sources, params.key, params.variant, outStartUs, params.outEndUs,
                         std::filesystem::path(params.outPath), job, audioMix);
}

} // namespace korvel::AudioMethods
