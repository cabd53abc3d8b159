#pragma once

// The sound of a plan as the wire carries it (`SentSound`: its mix, its
// length and the mix's text as sent), and the params of audio.mix.

#include "Core/Plan/AudioMix.hpp"
#include "Core/Plan/RenderPlan.hpp"
#include "Core/Protocol/Contract.hpp"
#include "Core/Plan/EngineSource.hpp"

#include <cstdint>
#include <map>
#include <string>

namespace korvel {

// A plan's audio mix and length as a request carried them, with the mix as
// the client sent it: its canonical text keeps every member, known or not,
// and so names the sound.
struct SentSound {
    AudioMix mix;
    int64_t durationUs = 0;
    std::string sentMix;

    bool operator==(const SentSound&) const = default;
    // Reads the plan document's "audioMix" and "durationUs", both required.
    static SentSound decode(const JSONReader& in);
    // The canonical text of a plan document's "audioMix" as sent (of null
    // when it has none).
    static std::string sentMixOf(const JSONValue& sentPlan);
};

struct MixParams {
    std::string outPath;
    SentSound plan;
    std::map<std::string, EngineSource> sources;

    bool operator==(const MixParams&) const = default;
    // The out path first, then -32602 "audio.mix needs a plan." and "An audio
    // render needs its sources." for missing members, then the plan and each
    // source, whose failures' paths start at the plan or the source.
    static MixParams decode(const JSONReader& in);
};

} // namespace korvel
