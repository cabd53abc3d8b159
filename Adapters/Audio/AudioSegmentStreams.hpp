#pragma once

#include "Adapters/Audio/AudioPlanMixer.hpp"
#include "Adapters/Audio/GrowingAudioStream.hpp"
#include "korvel-engine/Jobs.hpp"
#include "Core/Wire/SegmentMethodTypes.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvel {

// The sound of render.segment's windows: AAC segments cut from one encoding
// of the whole mix per plan and variant, each encoding made by an encoder of
// its own that streams while the windows wait on it; a few are kept for a
// return to them.
class AudioSegmentStreams {
public:
    static constexpr size_t maximumStreams = 4;

    AudioSegmentStreams(std::shared_ptr<AudioPlanMixer> mixer, const std::filesystem::path& cacheRoot);
    // Stops every encoder and waits for it.
    ~AudioSegmentStreams();
    AudioSegmentStreams(const AudioSegmentStreams&) = delete;
    AudioSegmentStreams& operator=(const AudioSegmentStreams&) = delete;

    // The window [outStartUs, outEndUs) of the plan's sound, cut from its
    // encoded stream or copied from an untouched voice; never cached.
    SegmentResult segment(const SentSound& plan, const std::map<std::string, EngineSource>& sources,
                          const std::string& key, RenderVariant variant, int64_t outStartUs, int64_t outEndUs,
                          const std::filesystem::path& outPath, const JobContext& job);

    // The streams held in memory, oldest first.
    std::vector<std::shared_ptr<GrowingAudioStream>> streams() const;

private:
    struct Entry {
        std::string key;
        RenderVariant variant;
        std::shared_ptr<GrowingAudioStream> stream;
    };
    struct Encoder;
    struct Relay;

    std::shared_ptr<GrowingAudioStream> encodedStream(const AudioPlan& plan, RenderVariant variant,
                                                      const std::shared_ptr<Relay>& relay);
    void forget(const std::shared_ptr<GrowingAudioStream>& stream);
    void writeSegment(const std::vector<uint8_t>& bytes, const std::filesystem::path& outPath) const;

    std::shared_ptr<AudioPlanMixer> mixer_;
    std::filesystem::path journal_;

    mutable std::mutex lock_;
    std::vector<Entry> streams_;
    // Per variant, the latest-arriving request that started a stream.
    std::map<RenderVariant, uint64_t> newest_;
    std::vector<std::shared_ptr<Encoder>> encoders_;
};

} // namespace korvel
