#include "Adapters/Audio/AudioPlanMixer.hpp"

#include "Adapters/Concurrency/Cores.hpp"
#include "Adapters/Files/FileName.hpp"
#include "Adapters/Audio/AudioDecoder.hpp"
#include "Adapters/Audio/AudioFileWriter.hpp"
#include "Adapters/Audio/EncodedPeak.hpp"
#include "Adapters/Audio/ScratchPCM.hpp"
#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Files/EngineCaches.hpp"
#include "Adapters/Media/OpenedMedia.hpp"
#include "Core/Plan/EngineSource.hpp"
#include "Core/Audio/LoudnessProfile.hpp"
#include "Core/Audio/Synth/SoundRecipes.hpp"
#include "Core/Audio/TimeScale.hpp"
#include "Core/Audio/TruePeak.hpp"
#include "Core/Audio/TruePeakLimiter.hpp"
#include "Core/ClientText.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <set>
#include <atomic>
#include <cmath>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace korvel {

namespace {

// Cut-but-unplaced sound waits in batches of at most this many frames.
constexpr int64_t batchFrames = int64_t(1) << 23;

// A track's sound cut out of its source, read only when it is finished.
struct CutPiece {
    AudioTrack track;
    PCMSources::Source audio;
    bool isBefore = false;
};

// Frames [from, to) of a sound, clamped to it, read as they are used: a
// source shared by many tracks is never copied whole.
PCMSources::Source cut(const PCMSources::Source& audio, int64_t from, int64_t to) {
    const int64_t n = audio->frameCount();
    from = std::clamp<int64_t>(from, 0, n);
    to = std::clamp<int64_t>(to, from, n);
    return PCMSources::window(audio, from, to - from, to);
}

// A sound made for one track alone is cut in place.
PCMAudio slice(PCMAudio&& audio, int64_t from, int64_t to) {
    const int64_t n = audio.frameCount();
    from = std::clamp<int64_t>(from, 0, n);
    to = std::clamp<int64_t>(to, from, n);
    for (auto& c : audio.channels) {
        c.resize(static_cast<size_t>(to));
        c.erase(c.begin(), c.begin() + from);
    }
    return std::move(audio);
}

// Where a track's placed sound ends: its out end, or one frame past the
// mix's, which tells the mixer the clip was cut there (a cut clip keeps its
// tail unfaded) without holding the rest of it.
int64_t placedEnd(const AudioTrack& t, int64_t durationFrames) {
    return std::min(PCMAudio::frames(t.outEndUs), durationFrames + 1);
}

// The frames a track places on the timeline.
int64_t placedFrames(const AudioTrack& t, int64_t durationFrames) {
    return std::max<int64_t>(0, placedEnd(t, durationFrames) - PCMAudio::frames(t.outStartUs));
}

// The piece time-scaled and fitted to its place on the timeline; what falls
// past the mix's end is dropped. Only what lands is scaled: at a tiny speed a
// second of source stretches to hours, of which the plan may hold a second.
AudioMixer::Input finished(CutPiece piece, int64_t durationFrames) {
    const AudioTrack& t = piece.track;
    const int64_t outStart = PCMAudio::frames(t.outStartUs);
    const int64_t n = placedFrames(t, durationFrames);
    PCMAudio audio;
    for (int c = 0; c < piece.audio->channelCount(); ++c) {
        std::vector<float> channel = TimeScale::stretch(*piece.audio, c, t.speed, n);
        channel.resize(static_cast<size_t>(n), 0.0f);
        audio.channels.push_back(std::move(channel));
    }
    piece.audio.reset();
    AudioMixer::Input input;
    input.role = t.role;
    input.audio = std::move(audio);
    input.outStartFrame = outStart;
    if (!piece.isBefore) input.gain = t.gain;
    input.fadeEdges = t.role == AudioRole::voice;
    return input;
}

// Whether a track plays inside the mix at all: a clip that starts before
// the mix is dropped, not trimmed.
bool inside(const AudioTrack& t, int64_t durationFrames) {
    const int64_t outStart = PCMAudio::frames(t.outStartUs);
    const int64_t outEnd = std::min(PCMAudio::frames(t.outEndUs), durationFrames);
    return outEnd > outStart && outStart >= 0 && outStart < durationFrames;
}

std::vector<AudioMixer::Input> finishedBatch(std::vector<CutPiece>& pieces, int64_t durationFrames) {
    std::vector<AudioMixer::Input> out(pieces.size());
    if (pieces.size() == 1) {
        out[0] = finished(std::move(pieces[0]), durationFrames);
    } else if (!pieces.empty()) {
        auto token = Task::currentToken();
        std::vector<std::exception_ptr> errors(pieces.size());
        Cores::execute([&] { tbb::parallel_for(size_t(0), pieces.size(), [&](size_t i) {
            Task::Scope scope(token);
            try {
                out[i] = finished(std::move(pieces[i]), durationFrames);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }); });
        for (auto& e : errors)
            if (e) std::rethrow_exception(e);
    }
    pieces.clear();
    return out;
}

// The sound's samples copied into a store, a block at a time.
PCMSources::Source stored(const PCMSources::Source& sound, const PCMStores& stores) {
    const int channels = sound->channelCount();
    const int64_t frames = sound->frameCount();
    std::shared_ptr<PCMStore> store = stores(channels, frames);
    std::vector<float> block;
    for (int64_t at = 0; at < frames; at += PCMSources::blockFrames) {
        Task::checkCancellation();
        const int64_t n = std::min(PCMSources::blockFrames, frames - at);
        block.resize(static_cast<size_t>(n));
        for (int c = 0; c < channels; ++c) {
            sound->read(c, at, n, block.data());
            store->write(c, at, n, block.data());
        }
    }
    return store;
}

} // namespace

// A mix's progress in per mille, monotone whichever thread reports. Reading
// the sources and placing the tracks take the first share (half of it by
// the sources read, half by the tracks placed); after that every sample read
// back from the mix's stores counts, since measuring, limiting, the AAC
// check and writing are all walks over them, and their number is known only
// as they run.
struct AudioPlanMixer::MixProgress {
    static constexpr double placingShare = 0.4;
    // Walks over the whole stereo mix at which the rest is half reported;
    // each walk after that still moves it on (a hard mix takes 50 or more).
    static constexpr double halfWalks = 12;

    explicit MixProgress(const JobContext& job) : job_(job) {}

    // The tracks the variant plays, weighed by the frames they cover, and
    // the sources and isolated voices they read, each once.
    void expect(const AudioPlan& plan, RenderVariant variant) {
        const int64_t duration = PCMAudio::frames(plan.sound.durationUs);
        std::set<std::string> reads;
        for (const AudioTrack& t : plan.sound.mix.tracks) {
            if (variant == RenderVariant::before && t.role != AudioRole::voice) continue;
            const int64_t from = PCMAudio::frames(t.outStartUs);
            const int64_t to = std::min(PCMAudio::frames(t.outEndUs), duration);
            trackFrames_.push_back(inside(t, duration) ? std::max<int64_t>(0, to - from) : 0);
            placingFrames_ += trackFrames_.back();
            if (!t.assetId) continue;
            auto source = plan.sources.find(*t.assetId);
            if (source == plan.sources.end()) continue;
            if (!t.generated) reads.insert(source->second.contentHash + (t.role == AudioRole::voice ? ":1" : ":2"));
            if (variant != RenderVariant::before && t.isolation) reads.insert(source->second.contentHash + ":isolated");
        }
        reads_ = static_cast<int64_t>(reads.size());
        reading(0);
    }
    void placed() {
        std::lock_guard g(placing_);
        if (track_ < trackFrames_.size()) framesDone_ += trackFrames_[track_++];
        inTrack_ = 0;
        reading(0);
    }
    void read() {
        std::lock_guard g(placing_);
        ++readsDone_;
        reading(0);
    }
    // What a source's decode or isolation reports, as part of the next read.
    JobContext reader() {
        return JobContext([this](const EngineProgress& p) {
            std::lock_guard g(placing_);
            if (p.total && *p.total > 0)
                reading(std::clamp(static_cast<double>(p.done) / static_cast<double>(*p.total), 0.0, 1.0));
        });
    }
    // From here on the stores' reads count, against a mix of `samples`.
    void finishing(int64_t samples) {
        mixSamples_ = std::max<int64_t>(1, samples);
        finishing_.store(true);
        report(placingShare);
    }
    void readBack(int64_t samples) {
        if (!finishing_.load(std::memory_order_relaxed)) {
            // A clip is added to the bus a block at a time, each block read
            // and written back (both channels, once the bus is stereo).
            std::lock_guard g(placing_);
            inTrack_ += samples;
            reading(0);
            return;
        }
        const double walks =
            static_cast<double>(samplesRead_.fetch_add(samples, std::memory_order_relaxed) + samples) /
            static_cast<double>(mixSamples_) / halfWalks;
        report(placingShare + (1 - placingShare) * walks / (1 + walks));
    }
    void done() {
        std::lock_guard g(lock_);
        last_ = 1000;
        job_.report({EngineProgress::Phase::render, EngineProgress::Unit::items, 1000, 1000});
    }
    // Stores whose reads count.
    PCMStores stores(PCMStores inner) {
        return [this, inner = std::move(inner)](int channels, int64_t frames) -> std::shared_ptr<PCMStore> {
            return std::make_shared<Counted>(inner(channels, frames), this);
        };
    }

private:
    class Counted : public PCMStore {
    public:
        Counted(std::shared_ptr<PCMStore> store, MixProgress* progress) : store_(std::move(store)), progress_(progress) {}
        int64_t frameCount() const override { return store_->frameCount(); }
        int channelCount() const override { return store_->channelCount(); }
        void read(int c, int64_t from, int64_t count, float* out) const override {
            store_->read(c, from, count, out);
            progress_->readBack(count);
        }
        void write(int c, int64_t from, int64_t count, const float* in) override { store_->write(c, from, count, in); }

    private:
        std::shared_ptr<PCMStore> store_;
        MixProgress* progress_;
    };

    void reading(double sub) {
        const int64_t current = track_ < trackFrames_.size() ? trackFrames_[track_] : 0;
        const double t = static_cast<double>(framesDone_ + std::min(inTrack_ / 2, current)) /
                         static_cast<double>(std::max<int64_t>(1, placingFrames_));
        const double r = reads_ > 0 ? (static_cast<double>(readsDone_) + sub) / static_cast<double>(reads_) : 0;
        report(placingShare * (reads_ > 0 ? 0.5 * std::min(r, 1.0) + 0.5 * t : t));
    }
    void report(double fraction) {
        // The last one is sent only by done(), once everything is written.
        const auto value = std::clamp<int64_t>(static_cast<int64_t>(fraction * 1000), 0, 999);
        std::lock_guard g(lock_);
        if (value <= last_) return;
        last_ = value;
        job_.report({EngineProgress::Phase::render, EngineProgress::Unit::items, value, 1000});
    }

    const JobContext& job_;
    std::mutex lock_;
    int64_t last_ = -1;
    std::mutex placing_;
    std::vector<int64_t> trackFrames_;
    size_t track_ = 0;
    int64_t placingFrames_ = 0, framesDone_ = 0, inTrack_ = 0, reads_ = 0, readsDone_ = 0;
    int64_t mixSamples_ = 1;
    std::atomic<bool> finishing_{false};
    std::atomic<int64_t> samplesRead_{0};
};

AudioPlanMixer::AudioPlanMixer(std::shared_ptr<VoiceIsolating> isolator, const fs::path& cacheRoot,
                               std::shared_ptr<SourceLibrary> library, std::string engineVersion)
                               : isolatedVoices_(std::make_shared<IsolatedVoices>(std::move(isolator), cacheRoot, library, engineVersion)),
                               journal_(EngineCaches{cacheRoot}.journal()), library_(std::move(library)), engineVersion_(std::move(engineVersion)) {}
                               
                               PCMSources::Source AudioPlanMixer::sourceAudio(const std::string& assetId, AudioRole role, const AudioPlan& plan,
                               std::map<std::string, PCMSources::Source>& decoded, int64_t& room,
                               MixProgress* progress) {
    auto it = plan.sources.find(assetId);
    if (it == plan.sources.end()) {
        throw missingSource(assetId, SourceUse::sound);
    }
    const int channels = role == AudioRole::voice ? 1 : 2;
    const std::string key = it->second.contentHash + ":" + std::to_string(channels);
    if (auto found = decoded.find(key); found != decoded.end()) return found->second;
    library_->verify(it->second);
    ScratchPCM::Spool spool(channels, room);
    AudioDecoder::stream(*library_->media(fs::path(it->second.path)), channels,
                               progress ? progress->reader() : JobContext::silent(),
                               [&](const std::vector<std::span<const float>>& piece) { spool.append(piece); });
    room -= spool.heldSamples();
    if (progress) progress->read();
    return decoded.emplace(key, spool.finish()).first->second;
}

AudioMixer::StoredBuilder::Finished AudioPlanMixer::streamedMix(const AudioPlan& plan, RenderVariant variant,
                                                                const JobContext& job, bool measured,
                                                                MixProgress* progress) {
    const int64_t durationFrames = PCMAudio::frames(plan.sound.durationUs);
    AudioMixer::StoredBuilder builder(durationFrames, progress ? progress->stores(ScratchPCM::inScratchFolder())
                                                               : ScratchPCM::inScratchFolder());
    placeTracks(
        plan, variant, job,
        [&](const AudioMixer::Input& input, const PCMSource* clip) {
            if (clip)
                builder.place(input, *clip);
            else
                builder.place(input);
        },
        true, progress);
    Task::checkCancellation();
    if (progress) progress->finishing(durationFrames * 2);
    const AudioMixer::Policy policy = variant == RenderVariant::after ? plan.finishedPolicy() : AudioMixer::Policy::none();
    return std::move(builder).finish(policy, measured);
}

// What one call reads once and shares between its tracks.
struct AudioPlanMixer::TrackReads {
    const AudioPlan& plan;
    std::map<std::string, PCMSources::Source> decoded;
    std::map<std::string, PCMSources::Source> isolated;
    int64_t room = 0;
    MixProgress* progress = nullptr;
    // Isolation reports as part of the mix when the mix reports.
    JobContext isolating;
};

namespace {

// Cut pieces wait here from the first one that needs time-scaling on, so
// that they are scaled in parallel batches and still placed in plan order.
class CutPieces {
public:
    CutPieces(int64_t durationFrames, const AudioPlanMixer::Placing& place)
        : durationFrames_(durationFrames), place_(place) {}

    void add(CutPiece piece) {
        if (piece.track.speed == 1.0 && pieces_.empty()) {
            place_(finished(std::move(piece), durationFrames_), nullptr);
            return;
        }
        frames_ += placedFrames(piece.track, durationFrames_);
        pieces_.push_back(std::move(piece));
        if (frames_ >= batchFrames) flush();
    }
    void flush() {
        for (auto& input : finishedBatch(pieces_, durationFrames_)) place_(input, nullptr);
        frames_ = 0;
    }

private:
    int64_t durationFrames_;
    const AudioPlanMixer::Placing& place_;
    std::vector<CutPiece> pieces_;
    int64_t frames_ = 0;
};

} // namespace

void AudioPlanMixer::placeTracks(const AudioPlan& plan, RenderVariant variant, const JobContext& job,
                                 const Placing& place, bool longBeds, MixProgress* progress) {
    const int64_t durationFrames = PCMAudio::frames(plan.sound.durationUs);
    TrackReads reads{plan, {}, {}, heldSamples_.load(), progress, progress ? progress->reader() : job};
    CutPieces pending(durationFrames, place);
    if (progress) progress->expect(plan, variant);
    int64_t placedSoFar = 0;

    for (const AudioTrack& track : plan.sound.mix.tracks) {
        if (variant == RenderVariant::before && track.role != AudioRole::voice) continue;
        Task::checkCancellation();
        if (progress && placedSoFar++ > 0) progress->placed();
        if (!track.generated && !track.assetId) {
            throw EngineFailure::invalidParams("Audio track " + ClientText::quoted(track.id) + " names no source.");
        }
        if (!inside(track, durationFrames)) {
            checkUnheard(track, variant, reads);
            continue;
        }
        const bool blended = variant != RenderVariant::before && track.isolation && track.assetId;
        const bool bed = track.generated && SoundRecipes::isBed(track.generated->recipe);
        if (longBeds && track.speed == 1.0 && ((bed && !blended) || !track.generated)) {
            // What waits in the batch is placed first, so the order holds.
            pending.flush();
            AudioMixer::Input input;
            input.role = track.role;
            input.outStartFrame = PCMAudio::frames(track.outStartUs);
            if (variant != RenderVariant::before) input.gain = track.gain;
            input.fadeEdges = track.role == AudioRole::voice;
            const PCMSources::Source clip = readClip(track, blended, durationFrames, reads);
            place(input, clip.get());
            continue;
        }
        pending.add(CutPiece{track, cutSound(track, blended, reads), variant == RenderVariant::before});
    }
    pending.flush();
    if (progress && placedSoFar > 0) progress->placed();
}

void AudioPlanMixer::checkUnheard(const AudioTrack& track, RenderVariant variant, TrackReads& reads) {
    // Checked like every other track (its recipe, its source), but never
    // synthesized or scaled.
    if (track.generated) {
        SoundRecipes::check(track.generated->recipe, std::max<int64_t>(0, PCMAudio::frames(track.srcEndUs)));
    } else {
        sourceAudio(*track.assetId, track.role, reads.plan, reads.decoded, reads.room, reads.progress);
    }
    if (variant != RenderVariant::before && track.isolation && track.assetId &&
        !reads.plan.sources.contains(*track.assetId)) {
        throw missingSource(*track.assetId, SourceUse::sound);
    }
}

PCMSources::Source AudioPlanMixer::isolatedVoice(const std::string& assetId, TrackReads& reads) {
    auto source = reads.plan.sources.find(assetId);
    if (source == reads.plan.sources.end()) {
        throw missingSource(assetId, SourceUse::sound);
    }
    const std::string& hash = source->second.contentHash;
    auto voice = reads.isolated.find(hash);
    if (voice == reads.isolated.end()) {
        int64_t held = 0;
        voice = reads.isolated.emplace(hash, isolatedVoices_->voiceSource(source->second, reads.isolating, reads.room, held))
                    .first;
        reads.room -= held;
        if (reads.progress) reads.progress->read();
    }
    return voice->second;
}

PCMSources::Source AudioPlanMixer::readClip(const AudioTrack& track, bool blended, int64_t durationFrames,
                                            TrackReads& reads) {
    // Read from the bed's chords, or from the decoded source, as it is
    // placed: never cut or made at full length.
    const int64_t S = PCMAudio::frames(track.srcStartUs);
    const int64_t E = PCMAudio::frames(track.srcEndUs);
    const int64_t n = std::max<int64_t>(0, placedEnd(track, durationFrames) - PCMAudio::frames(track.outStartUs));
    if (track.generated) {
        const int64_t bedFrames = std::max<int64_t>(0, E);
        const int64_t from = std::clamp<int64_t>(S, 0, bedFrames);
        return SoundRecipes::source(track.generated->recipe, track.generated->seed, bedFrames, from, n);
    }
    PCMSources::Source source = sourceAudio(*track.assetId, track.role, reads.plan, reads.decoded, reads.room, reads.progress);
    const int64_t frames = source->frameCount();
    const int64_t from = std::clamp<int64_t>(S, 0, frames);
    const int64_t to = std::clamp<int64_t>(E, from, frames);
    if (!blended) {
        // The cut ends at the track's source end; silence pads it to its place.
        return PCMSources::window(source, from, n, to);
    }
    // Both cuts blended block by block as they are read.
    PCMSources::Source voice = isolatedVoice(*track.assetId, reads);
    const int64_t voiceFrames = voice->frameCount();
    const int64_t wetFrom = std::clamp<int64_t>(S, 0, voiceFrames);
    const int64_t wetTo = std::clamp<int64_t>(E, wetFrom, voiceFrames);
    const float amount = static_cast<float>(std::clamp(track.isolation->wet, 0.0, 1.0));
    PCMSources::Source mixed = PCMSources::blended(PCMSources::window(voice, wetFrom, wetTo - wetFrom, voiceFrames),
                                                   PCMSources::window(source, from, to - from, frames), amount);
    return PCMSources::window(mixed, 0, n, mixed->frameCount());
}

PCMSources::Source AudioPlanMixer::cutSound(const AudioTrack& track, bool blended, TrackReads& reads) {
    const int64_t S = PCMAudio::frames(track.srcStartUs);
    const int64_t E = PCMAudio::frames(track.srcEndUs);
    PCMSources::Source sound;
    if (track.generated && SoundRecipes::isBed(track.generated->recipe)) {
        // A bed's chords, looped as they are read.
        const int64_t frames = std::max<int64_t>(0, E);
        const int64_t from = std::clamp<int64_t>(S, 0, frames);
        sound = SoundRecipes::source(track.generated->recipe, track.generated->seed, frames, from, frames - from);
    } else if (track.generated) {
        sound = PCMSources::holding(
            slice(SoundRecipes::render(track.generated->recipe, track.generated->seed, std::max<int64_t>(0, E)), S, E));
    } else {
        sound = cut(sourceAudio(*track.assetId, track.role, reads.plan, reads.decoded, reads.room, reads.progress), S, E);
    }
    if (blended) {
        const float amount = static_cast<float>(std::clamp(track.isolation->wet, 0.0, 1.0));
        sound = PCMSources::blended(cut(isolatedVoice(*track.assetId, reads), S, E), sound, amount);
    }
    return sound;
}

double AudioPlanMixer::encodedPeak(const PCMAudio& buffer) const { return encodedPeak(*PCMSources::of(buffer)); }
                                   
                                   double AudioPlanMixer::encodedPeak(const PCMSource& buffer, int64_t bitRate, bool fastCoder) const {
    if (buffer.frameCount() < 1) return TruePeak::silenceDb;
    // Encoded and decoded in memory, in parallel chunks: nothing goes to disk,
    // so a crash leaves no scratch file behind.
    return EncodedPeak::measureDb(buffer, bitRate, fastCoder);
}

std::pair<PCMSources::Source, double> AudioPlanMixer::settledUnderCeiling(PCMSources::Source buffer,
                                                                          double ceilingDb,
                                                                          const PCMStores& stores, int64_t bitRate,
                                                                          bool fastCoder) const {
    // The sound is delivered as AAC: the ceiling holds for it after coding,
    // with a margin for other encodings of it, and every buffer handed on
    // has been checked (the last pass is measured too).
    const double aim = ceilingDb - deliveryMarginDb;
    double limit = aim;
    for (int pass = 0;; ++pass) {
        Task::checkCancellation();
        const double peak = buffer->frameCount() >= 1 ? encodedPeak(*buffer, bitRate, fastCoder) : TruePeak::silenceDb;
        if (peak <= aim + peakToleranceDb || pass == limiterPasses) return {std::move(buffer), peak};
        limit -= peak - aim;
        // Kept in a store of its own: the next check, the next pass and the
        // writing read it once each instead of recomputing every curve below it.
        buffer = stored(TruePeakLimiter::apply(buffer, limit, stores).buffer, stores);
    }
}

PCMSources::Source AudioPlanMixer::mixForCoding(const AudioPlan& plan, RenderVariant variant, const JobContext& job,
                                                int64_t bitRate) {
    PCMSources::Source buffer = streamedMix(plan, variant, job, false).buffer;
    if (variant == RenderVariant::after && !plan.finishedPolicy().isNone()) {
        buffer = settledUnderCeiling(std::move(buffer), plan.sound.mix.truePeakDb, ScratchPCM::inScratchFolder(), bitRate, true)
                     .first;
    }
    return buffer;
}

AudioMixResultRecord AudioPlanMixer::finalMix(SentSound sound, std::map<std::string, EngineSource> sources,
                                              const fs::path& outPath, const JobContext& job) {
    const AudioPlan plan(std::move(sound), std::move(sources), engineVersion_);
    // Refused before any work: a file that can't be written, or one that
    // would replace a source the mix reads.
    if (!AudioFileWriter::writesLossless(outPath)) {
        std::string ext = outPath.extension().string();
        throw EngineFailure::invalidParams(std::string("outPath must end in ") + AudioFileWriter::losslessExtensions +
                                           ", got " + (ext.empty() ? "no extension" : ext) + ".");
    }
    plan.refuseAsOutput(outPath);

    MixProgress progress(job);
    AudioMixer::StoredBuilder::Finished result = streamedMix(plan, RenderVariant::after, job, true, &progress);
    const PCMSource* const measured = result.buffer.get();
    PCMSources::Source buffer;
    double peak = 0;
    // The peak check's failures are its own (an AAC cycle, no file of the
    // client's): they pass on as they are, never as a write failure.
    if (!plan.finishedPolicy().isNone()) {
        std::tie(buffer, peak) = settledUnderCeiling(std::move(result.buffer), plan.sound.mix.truePeakDb,
                                                     progress.stores(ScratchPCM::inScratchFolder()),
                                                     peakCheckBitRate, false);
    } else {
        buffer = std::move(result.buffer);
        peak = encodedPeak(*buffer);
    }
    // Measured as it was mixed, unless the peak check limited it again;
    // before the file lands, as the reading of a stored mix can fail.
    const double integratedLufs = buffer.get() == measured ? result.integratedLufs : Loudness::integrated(*buffer);
    const bool reachedTarget =
        !plan.sound.mix.targetLufs || (result.reached && std::fabs(integratedLufs - *plan.sound.mix.targetLufs) <= 0.2);
    try {
        Task::checkCancellation();
        AudioFileWriter::writeLossless(*buffer, outPath, journal_);
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
        throw MediaFailure::writing(std::current_exception(), nameOf(outPath), outPath.parent_path(),
                                    MediaFailure::volumeCapacity);
    }
    // Nothing after the file lands can fail the request.
    struct stat st {};
    const int64_t byteLength = ::stat(outPath.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    progress.done();
    return AudioMixResultRecord(writtenPath(outPath), byteLength, plan.sound.durationUs, integratedLufs, peak,
                               reachedTarget);
}

} // namespace korvel
