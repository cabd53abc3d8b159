#include "Adapters/Methods/AudioMethods.hpp"

#include "Adapters/Audio/AudioPlanMixer.hpp"
#include "Adapters/Audio/AudioSegmentStreams.hpp"
#include "Adapters/Files/TempOutput.hpp"
#include "Core/Wire/AudioMixResultRecord.hpp"

#include <algorithm>

namespace korvel::AudioMethods {

MethodTable table(std::shared_ptr<AudioPlanMixer> mixer) {
    MethodTable methods;
    methods["audio.mix"] = [mixer](const JSONValue& params, const JobContext& job) {
        auto mix = decoded<MixParams>(params);
        const std::filesystem::path outPath(mix.outPath);
        TempOutput::refuseFolder(outPath);
        return encoding(mixer->finalMix(std::move(mix.plan), std::move(mix.sources), outPath, job));
    };
    return methods;
}

SegmentResult segment(const SegmentParams& params, AudioSegmentStreams& streams, const JobContext& job) {
    if (!params.sources) throw EngineFailure::invalidParams("An audio render needs its sources.");
    // The window as the video track takes it: a negative start counts as 0,
    // and a window that ends there or before holds nothing (its length would
    // come out negative, or overflow).
    const int64_t outStartUs = std::max<int64_t>(0, params.outStartUs);
    if (params.outEndUs <= outStartUs) throw EngineFailure::invalidParams("The segment holds no frames.");
    return streams.segment(params.sound(), *params.sources, params.key, params.variant, outStartUs, params.outEndUs,
                           std::filesystem::path(params.outPath), job);
}

} // namespace korvel::AudioMethods
