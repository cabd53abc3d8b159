#pragma once

#include "Adapters/Audio/AudioPlan.hpp"
#include "Adapters/Audio/IsolatedVoices.hpp"
#include "Adapters/Media/SourceLibrary.hpp"
#include "Core/Audio/AudioMixer.hpp"
#include "Core/Audio/VoiceIsolating.hpp"
#include "korvel-engine/Jobs.hpp"
#include "Core/Plan/RenderPlan.hpp"
#include "Core/Wire/AudioMixResultRecord.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace korvel {

// Mixes a plan's sound: its tracks read, cut, isolated, time-scaled and
// placed, levelled and held under the ceiling as it is delivered; the
// finished mix file of audio.mix, and the mix the audio segments' encoder
// codes (AudioSegmentStreams).
class AudioPlanMixer {
public:
    static constexpr int64_t peakCheckBitRate = 256'000;
    static constexpr double peakToleranceDb = 0.02;
    // The AAC check aims this far under the ceiling: another encoding of the
    // same sound (the export's, from the mix file; frames falling elsewhere,
    // the coder's rate control with another history) and another meter
    // differ from the check by up to a few tenths of a dB on dense, loud sound.
    static constexpr double deliveryMarginDb = 0.3;
    static constexpr int limiterPasses = 5;

    AudioPlanMixer(std::shared_ptr<VoiceIsolating> isolator, const std::filesystem::path& cacheRoot,
                   std::shared_ptr<SourceLibrary> library, std::string engineVersion);
    AudioPlanMixer(const AudioPlanMixer&) = delete;
    AudioPlanMixer& operator=(const AudioPlanMixer&) = delete;

    // The plan's mix with its buses and limiter curves in scratch files, read
    // a block at a time: what finalMix and the encoded streams use, so their
    // memory does not grow with the plan's length. `before` mixes the voices
    // alone, without gains or isolation and at their own level; `after`
    // everything, at the plan's level.
    // With `progress`, reading and placing report through it and every walk
    // over the mix's stores after that counts too.
    struct MixProgress;
    AudioMixer::StoredBuilder::Finished streamedMix(const AudioPlan& plan, RenderVariant variant,
                                                    const JobContext& job, bool measured,
                                                    MixProgress* progress = nullptr);
    // The variant's streamed mix as a coder at `bitRate` is handed it: `after`
    // held under the plan's ceiling as that coder leaves it (checked with the
    // fast coder), since it is delivered sound too.
    PCMSources::Source mixForCoding(const AudioPlan& plan, RenderVariant variant, const JobContext& job,
                                    int64_t bitRate);

    AudioMixResultRecord finalMix(SentSound plan, std::map<std::string, EngineSource> sources,
                                 const std::filesystem::path& outPath, const JobContext& job);

    // A clip, with its samples in input.audio or, for a long one, in the source.
    using Placing = std::function<void(const AudioMixer::Input&, const PCMSource*)>;
    // Every track read, cut, isolated, time-scaled and handed to `place` in
    // plan order; with `longBeds`, sources and beds at normal speed come as
    // sources read while placed, else every clip is cut whole into memory.
    void placeTracks(const AudioPlan& plan, RenderVariant variant, const JobContext& job, const Placing& place,
                     bool longBeds, MixProgress* progress = nullptr);

    const std::shared_ptr<IsolatedVoices>& isolatedVoices() const { return isolatedVoices_; }
    // The library the mix reads its sources through, and the version its
    // plans are named with: what the segment streams share with the mix.
    const std::shared_ptr<SourceLibrary>& library() const { return library_; }
    const std::string& engineVersion() const { return engineVersion_; }
    // Samples of decoded sources and isolated voices one mix may hold in
    // memory; past it they are read from scratch files.
    static constexpr int64_t defaultHeldSamples = int64_t(1) << 25;
    void holdSamplesUpTo(int64_t samples) { heldSamples_ = samples; }

    // The true peak after one AAC cycle of the buffer, in dBTP.
    double encodedPeak(const PCMAudio& buffer) const;
    double encodedPeak(const PCMSource& buffer, int64_t bitRate = peakCheckBitRate, bool fastCoder = false) const;

private:
    // Decoded once per call and channel count; every track reads from the one
    // copy, held in memory while `room` (samples, shared by the call's sources
    // and isolated voices) lasts, else in a scratch file.
    PCMSources::Source sourceAudio(const std::string& assetId, AudioRole role, const AudioPlan& plan,
                                   std::map<std::string, PCMSources::Source>& decoded, int64_t& room,
                                   MixProgress* progress = nullptr);
    struct TrackReads;
    // A track that plays nowhere inside the mix, checked as a heard one is.
    void checkUnheard(const AudioTrack& track, RenderVariant variant, TrackReads& reads);
    // The isolated voice of a source, fetched once per call.
    PCMSources::Source isolatedVoice(const std::string& assetId, TrackReads& reads);
    // A track at normal speed read as it is placed, never cut whole.
    PCMSources::Source readClip(const AudioTrack& track, bool blended, int64_t durationFrames, TrackReads& reads);
    // A track's sound cut out of its source, blended with its isolated
    // voice, read as it is finished.
    PCMSources::Source cutSound(const AudioTrack& track, bool blended, TrackReads& reads);
    std::pair<PCMSources::Source, double> settledUnderCeiling(PCMSources::Source buffer, double ceilingDb,
                                                              const PCMStores& stores, int64_t bitRate,
                                                              bool fastCoder) const;

    std::shared_ptr<IsolatedVoices> isolatedVoices_;
    std::filesystem::path journal_;
    std::shared_ptr<SourceLibrary> library_;
    std::string engineVersion_;
    std::atomic<int64_t> heldSamples_{defaultHeldSamples};
};

} // namespace korvel
