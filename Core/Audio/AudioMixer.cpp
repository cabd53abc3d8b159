/*
 * Mixes placed audio clips into a main bus and an optional sound-effects bus, then finishes the
 * mix under a policy. Builder keeps both buses in memory. StoredBuilder keeps them in two-channel
 * stores and can read clips a chunk at a time. One addTo template places clips for every pairing
 * of bus and clip. A bus starts mono and widens when a stereo clip lands on it. On finish, the
 * main bus is normalised (or the effects alone, when the main bus is silent), and the effects ride
 * at the same gain. underCeiling then lowers the effects, and limits only if needed, to keep the
 * true peak under the ceiling. Each builder is consumed by finish.
 */
#include "Core/Audio/AudioMixer.hpp"

#include "Core/Audio/Decibels.hpp"
#include "Core/Audio/GainCurve.hpp"
#include "Core/Audio/LoudnessNormalizer.hpp"
#include "Core/Audio/LoudnessProfile.hpp"
#include "Core/Audio/TruePeak.hpp"
#include "Core/Audio/TruePeakLimiter.hpp"
#include "korvel-engine/Jobs.hpp"

#include <algorithm>
#include <cmath>

namespace korvel::AudioMixer {

namespace {

using Channels = std::vector<std::vector<float>>;

// Gain arrays stay small whatever the clip's length.
constexpr int64_t chunkFrames = 1 << 18;
// Peaks up to this many dB above the ceiling count as under it, the same allowance the limiter
// uses.
constexpr double tolerance = TruePeakLimiter::ceilingToleranceDb;

// Buses in memory: the clip is added in place.
struct MemoryBus {
    // Refers to the builder's channels, so the bus must not outlive them.
    Channels& channels;
    size_t size() const { return channels.size(); }
    // Copies the mono channel, so material already placed is heard in both channels.
    void widen() { channels.push_back(channels[0]); }
    void add(size_t c, int64_t at, const float* src, const float* gains, int64_t count) {
        // There is no bounds check here: addTo keeps at + count within the duration, which is the
        // length of every bus channel.
        float* bus = channels[c].data() + at;
        for (int64_t i = 0; i < count; ++i) bus[i] += src[i] * gains[i];
    }
};

// Buses in a two-channel store, of which only the first is used while the
// bus is mono: each chunk is read, added to and written back.
struct StoredBus {
    PCMStore& store;
    // Refers to the builder's flag, so a widening here is seen by later placements and by finish.
    bool& mono;
    std::vector<float> chunk;
    size_t size() const { return mono ? 1 : 2; }
    void widen() {
        const int64_t n = store.frameCount();
        // Copies channel 0 into channel 1 block by block, so the whole bus is never held in memory
        // at once.
        for (int64_t at = 0; at < n; at += PCMSources::blockFrames) {
            const int64_t m = std::min(PCMSources::blockFrames, n - at);
            chunk.resize(static_cast<size_t>(m));
            store.read(0, at, m, chunk.data());
            store.write(1, at, m, chunk.data());
        }
        mono = false;
    }
    void add(size_t c, int64_t at, const float* src, const float* gains, int64_t count) {
        chunk.resize(static_cast<size_t>(count));
        float* bus = chunk.data();
        store.read(static_cast<int>(c), at, count, bus);
        for (int64_t i = 0; i < count; ++i) bus[i] += src[i] * gains[i];
        store.write(static_cast<int>(c), at, count, bus);
    }
};

// A clip's samples in memory.
struct MemoryClip {
    const PCMAudio& audio;
    bool empty() const { return audio.channels.empty() || audio.channels[0].empty(); }
    int64_t frames() const { return audio.frameCount(); }
    int64_t channelCount() const { return audio.channelCount(); }
    // Each in-memory channel reports its own length, since channels may differ; the source form
    // reports one length for all.
    int64_t length(int c) const { return static_cast<int64_t>(audio.channels[static_cast<size_t>(c)].size()); }
    // The last argument is unused: samples are returned in place, with no copy.
    const float* at(int c, int64_t o, int64_t) { return audio.channels[static_cast<size_t>(c)].data() + o; }
};

// A clip read a chunk at a time.
struct SourceClip {
    const PCMSource& source;
    std::vector<float> chunk[2];
    bool empty() const { return source.channelCount() == 0 || source.frameCount() == 0; }
    int64_t frames() const { return source.frameCount(); }
    int64_t channelCount() const { return source.channelCount(); }
    int64_t length(int) const { return source.frameCount(); }
    // Each channel reads into its own buffer, so pointers to both channels stay valid within one
    // chunk. The next read of the same channel overwrites the last.
    const float* at(int c, int64_t o, int64_t m) {
        auto& into = chunk[c];
        into.resize(static_cast<size_t>(m));
        source.read(c, o, m, into.data());
        return into.data();
    }
};

// Adds one clip at outStartFrame, cut off at the mix duration, with the input's gain curve and
// optional edge fades. A clip that starts before zero or at or after the end, or an empty clip,
// adds nothing.
template <class Bus, class Clip> void addTo(Bus&& bus, const Input& input, Clip clip, int64_t durationFrames) {
    const int64_t start = input.outStartFrame;
    if (start >= durationFrames || start < 0 || clip.empty()) return;
    const int64_t clipFrames = clip.frames();
    const int64_t n = std::min(durationFrames - start, clipFrames);

    const GainCurve curve(input.gain);
    // Gains are looked up on the mix timeline: the start frame goes to microseconds and back to a
    // position, and each chunk adds its own offset.
    const double startPosition = PCMAudio::framePosition(PCMAudio::microseconds(start));

    const bool stereoClip = clip.channelCount() >= 2;
    if (stereoClip && bus.size() == 1) bus.widen();
    // A mono clip feeds the same channel to both sides of a stereo bus.
    const int second = stereoClip ? 1 : 0;
    const int64_t secondLength = clip.length(second);

    // Raised-cosine edges of up to 5 ms; a clip cut by the end of the mix keeps its tail.
    const int64_t fade = input.fadeEdges && n >= 2 ? std::min<int64_t>(n, 480) / 2 : 0;
    // Example: with fades on, a clip of 1000 frames fades 240 frames in and, if it fits whole, 240
    // out; a clip of 100 frames fades 50 each way. A clip cut short by the end fades only in.
    const bool fadeOut = fade > 0 && n == clipFrames;
    std::vector<float> edge(static_cast<size_t>(fade));
    // edge[i] rises from 0 at i = 0 toward 1; the fade-out reads it backwards from the last frame.
    for (int64_t i = 0; i < fade; ++i)
        edge[static_cast<size_t>(i)] =
            static_cast<float>(0.5 - 0.5 * std::cos(M_PI * static_cast<double>(i) / static_cast<double>(fade)));

    for (int64_t o = 0; o < n; o += chunkFrames) {
        const int64_t m = std::min(chunkFrames, n - o);
        std::vector<float> gains = curve.linearGains(m, startPosition + static_cast<double>(o));
        // Since fade is at most 240 frames, only the first chunk can hold fade-in frames.
        for (int64_t i = o; i < std::min(o + m, fade); ++i) gains[static_cast<size_t>(i - o)] *= edge[static_cast<size_t>(i)];
        if (fadeOut) {
            for (int64_t i = 0; i < fade; ++i) {
                const int64_t frame = n - 1 - i;
                // Each fade-out frame is applied in whichever chunk holds it, even when the fade
                // spans two chunks.
                if (frame >= o && frame < o + m) gains[static_cast<size_t>(frame - o)] *= edge[static_cast<size_t>(i)];
            }
        }
        bus.add(0, start + o, clip.at(0, o, m), gains.data(), m);
        if (bus.size() == 2) {
            // A second channel shorter than the first adds only what it has.
            const int64_t have = std::clamp<int64_t>(secondLength - o, 0, m);
            // Example: with 1000 frames to add and a second channel of 900, only 900 frames of
            // channel two are added.
            if (have > 0) bus.add(1, start + o, clip.at(second, o, have), gains.data(), have);
        }
    }
}

void toStereo(Channels& bus) {
    // A mono bus gets a copy of its channel as the second; a bus with two channels is left as it
    // is.
    if (bus.size() == 1) bus.push_back(bus[0]);
}

// base + effects × gain; the effects are scaled as they are added, so no
// scaled copy of a long bus is made.
PCMAudio summed(const PCMAudio& base, const PCMAudio& effects, float gain = 1.0f) {
    PCMAudio sum;
    // The sum has the fewer channels of the two inputs and, in each channel, the shorter length.
    const size_t channels = std::min(base.channels.size(), effects.channels.size());
    for (size_t c = 0; c < channels; ++c) {
        const auto& a = base.channels[c];
        const auto& b = effects.channels[c];
        std::vector<float> s(std::min(a.size(), b.size()));
        if (gain == 1.0f) {
            for (size_t i = 0; i < s.size(); ++i) s[i] = a[i] + b[i];
        } else {
            // The same two roundings as a scaled copy: the build never fuses them.
            for (size_t i = 0; i < s.size(); ++i) s[i] = a[i] + b[i] * gain;
        }
        sum.channels.push_back(std::move(s));
    }
    return sum;
}

// The mixed buffer, and how far in dB the effects were lowered to fit under the ceiling.
struct UnderCeiling {
    PCMAudio buffer;
    double effectsLoweredDb = 0;
};

// Lowers the effects before limiting anything: the voice is only limited when
// the effects cannot make room.
UnderCeiling underCeiling(PCMAudio base, const std::optional<PCMAudio>& effects, double ceilingDb) {
    UnderCeiling out;
    if (!effects) {
        out.buffer = std::move(base);
    } else {
        out.buffer = summed(base, *effects);
        // If the main bus alone is over the ceiling, lowering the effects cannot help, so the loop
        // is skipped and the limiter does the work.
        if (!(TruePeak::measureDb(base) > ceilingDb + tolerance)) {
            for (int round = 0; round < 8; ++round) {
                const double peak = TruePeak::measureDb(out.buffer);
                if (peak - ceilingDb <= tolerance) break;
                // Each round lowers the effects by the overshoot plus 0.1 dB, so a 1.5 dB
                // overshoot lowers them 1.6 dB more. The lowering accumulates over at most eight
                // rounds.
                out.effectsLoweredDb += (peak - ceilingDb) + 0.1;
                // The old sum is released before the next is built, so two full-length mixes are
                // never held at once.
                out.buffer = PCMAudio();
                out.buffer = summed(base, *effects, Decibels::linear(-out.effectsLoweredDb));
            }
        }
    }
    // Anything still over, after eight rounds or because the main bus itself is over, goes through
    // the limiter.
    if (TruePeak::measureDb(out.buffer) > ceilingDb + tolerance)
        out.buffer = TruePeakLimiter::apply(out.buffer, ceilingDb).buffer;
    return out;
}

} // namespace

// A duration outside 0 to maximumFrames throws. The main bus starts as one zeroed channel of the
// full duration.
Builder::Builder(int64_t durationFrames) : durationFrames_(durationFrames) {
    if (durationFrames < 0 || durationFrames > PCMAudio::maximumFrames)
        throw EngineFailure::invalidParams("The plan's duration must be between 0 and 4 hours.");
    main_.assign(1, std::vector<float>(static_cast<size_t>(durationFrames), 0.0f));
}

void Builder::place(const Input& input) {
    if (input.role == AudioRole::soundEffect) {
        // The effects bus is made when the first effect is placed, so a mix without effects never
        // allocates it.
        if (!effects_) effects_.emplace(1, std::vector<float>(static_cast<size_t>(durationFrames_), 0.0f));
        addTo(MemoryBus{*effects_}, input, MemoryClip{input.audio}, durationFrames_);
    } else {
        addTo(MemoryBus{main_}, input, MemoryClip{input.audio}, durationFrames_);
    }
}

// Consumes the builder. The normalising path always measures the result. The other paths report
// the silence values unless measured is true.
Result Builder::finish(const Policy& policy, bool measured) && {
    // The main bus is made stereo even when only mono clips were placed.
    toStereo(main_);
    std::optional<PCMAudio> effects;
    if (effects_) {
        effects.emplace(std::move(*effects_));
        effects_.reset();
    }
    // Effects stay one channel until they are used: a long mix needs the room
    // while the main bus is normalised.
    auto stereoEffects = [&effects] {
        if (effects) toStereo(effects->channels);
    };
    PCMAudio mainBus(std::move(main_));

    Result result;
    if (const auto* normalize = policy.normalizing()) {
        const double mainLufs = Loudness::integrated(mainBus);
        // A silent main bus with effects present has the effects normalised alone, and no effects
        // ride over it.
        const bool effectsOnly = mainLufs <= Loudness::silenceLufs && effects.has_value();
        if (effectsOnly) stereoEffects();
        LoudnessNormalizer::Result normalized =
            LoudnessNormalizer::normalize(effectsOnly ? *effects : mainBus, normalize->targetLufs, normalize->ceilingDb);
        // What the normalizer read is not needed again.
        mainBus = PCMAudio();
        std::optional<PCMAudio> riding;
        if (!effectsOnly && effects) {
            // The effects take the gain the normaliser gave the main bus, which keeps their
            // balance against it.
            riding = effects->scaled(normalized.gainDb);
            toStereo(riding->channels);
        }
        // The unscaled effects are freed before the ceiling pass; only the scaled copy remains.
        effects.reset();
        UnderCeiling limited = underCeiling(std::move(normalized.buffer), riding, normalize->ceilingDb);
        result.buffer = std::move(limited.buffer);
        result.reached = normalized.reached;
        result.effectsLoweredDb = limited.effectsLoweredDb;
        result.integratedLufs = Loudness::integrated(result.buffer);
        result.truePeakDb = TruePeak::measureDb(result.buffer);
        return result;
    }
    stereoEffects();
    if (const auto* keep = policy.keepingLevel()) {
        UnderCeiling limited = underCeiling(std::move(mainBus), effects, keep->ceilingDb);
        result.buffer = std::move(limited.buffer);
        result.effectsLoweredDb = limited.effectsLoweredDb;
    } else {
        // With neither normalising nor keeping level, the buses are simply summed, with no
        // ceiling.
        result.buffer = effects ? summed(mainBus, *effects) : std::move(mainBus);
    }
    result.reached = true;
    if (measured) {
        result.integratedLufs = Loudness::integrated(result.buffer);
        result.truePeakDb = TruePeak::measureDb(result.buffer);
    } else {
        result.integratedLufs = Loudness::silenceLufs;
        result.truePeakDb = TruePeak::silenceDb;
    }
    return result;
}

namespace {

// unchanged is true only when the buffer is base itself, passed through without limiting.
struct StreamedUnderCeiling {
    PCMSources::Source buffer;
    double effectsLoweredDb = 0;
    bool unchanged = false;
};

// `basePeakDb`, when known, is the true peak of `base`; the result says
// whether the buffer is `base` itself, whose numbers then still hold.
StreamedUnderCeiling underCeiling(PCMSources::Source base, const PCMSources::Source& effects, double ceilingDb,
                                  const PCMStores& stores, std::optional<double> basePeakDb = std::nullopt) {
    StreamedUnderCeiling out;
    // A known peak spares a full measuring pass over base.
    auto basePeak = [&] { return basePeakDb ? *basePeakDb : TruePeak::measureDb(*base); };
    if (!effects) {
        const bool over = basePeak() > ceilingDb + tolerance;
        out.buffer = std::move(base);
        out.unchanged = !over;
        if (over) out.buffer = TruePeakLimiter::apply(out.buffer, ceilingDb, stores).buffer;
        return out;
    } else {
        // With effects the result is always a new summed source, so unchanged stays false even
        // when no round lowered them.
        out.buffer = PCMSources::summed(base, effects);
        if (!(basePeak() > ceilingDb + tolerance)) {
            for (int round = 0; round < 8; ++round) {
                const double peak = TruePeak::measureDb(*out.buffer);
                if (peak - ceilingDb <= tolerance) break;
                out.effectsLoweredDb += (peak - ceilingDb) + 0.1;
                // Each round rebuilds the sum from base at the new effects gain, with the same
                // rule as the in-memory version.
                out.buffer = PCMSources::summed(base, effects, Decibels::linear(-out.effectsLoweredDb));
            }
        }
    }
    if (TruePeak::measureDb(*out.buffer) > ceilingDb + tolerance)
        out.buffer = TruePeakLimiter::apply(out.buffer, ceilingDb, stores).buffer;
    return out;
}

} // namespace

StoredBuilder::StoredBuilder(int64_t durationFrames, PCMStores stores)
    : durationFrames_(durationFrames), stores_(std::move(stores)) {
    if (durationFrames < 0 || durationFrames > PCMAudio::maximumFrames)
        throw EngineFailure::invalidParams("The plan's duration must be between 0 and 4 hours.");
    // Both buses are two-channel stores from the start; the mono flags record whether channel two
    // is in use yet.
    main_ = stores_(2, durationFrames);
}

void StoredBuilder::place(const Input& input) {
    if (input.role == AudioRole::soundEffect) {
        if (!effects_) effects_ = stores_(2, durationFrames_);
        addTo(StoredBus{*effects_, effectsMono_, {}}, input, MemoryClip{input.audio}, durationFrames_);
    } else {
        addTo(StoredBus{*main_, mainMono_, {}}, input, MemoryClip{input.audio}, durationFrames_);
    }
}

// Same as the other place, except the clip is a source read a chunk at a time rather than samples
// in memory.
void StoredBuilder::place(const Input& input, const PCMSource& clip) {
    if (input.role == AudioRole::soundEffect) {
        if (!effects_) effects_ = stores_(2, durationFrames_);
        addTo(StoredBus{*effects_, effectsMono_, {}}, input, SourceClip{clip, {}}, durationFrames_);
    } else {
        addTo(StoredBus{*main_, mainMono_, {}}, input, SourceClip{clip, {}}, durationFrames_);
    }
}

StoredBuilder::Finished StoredBuilder::finish(const Policy& policy, bool measured) && {
    // A mono bus is heard in both channels without being copied.
    const PCMSources::Source mainBus = PCMSources::bus(main_, mainMono_);
    // The effects source is null when no effect was placed.
    const PCMSources::Source effects = effects_ ? PCMSources::bus(effects_, effectsMono_) : nullptr;
    main_.reset();
    effects_.reset();
    Finished result;
    if (const auto* normalize = policy.normalizing()) {
        const double mainLufs = Loudness::integrated(*mainBus);
        const bool effectsOnly = mainLufs <= Loudness::silenceLufs && effects != nullptr;
        LoudnessNormalizer::Streamed normalized =
            LoudnessNormalizer::normalize(effectsOnly ? effects : mainBus, normalize->targetLufs, normalize->ceilingDb,
                                          stores_, effectsOnly ? std::nullopt : std::optional<double>(mainLufs));
        PCMSources::Source riding;
        if (!effectsOnly && effects) riding = PCMSources::scaled(effects, normalized.numbers.gainDb);
        StreamedUnderCeiling limited = underCeiling(normalized.sound, riding, normalize->ceilingDb, stores_,
                                                    normalized.numbers.truePeakDb);
        result.buffer = std::move(limited.buffer);
        result.reached = normalized.numbers.reached;
        result.effectsLoweredDb = limited.effectsLoweredDb;
        // The normaliser measured the sound it gave; nothing changed it since.
        result.integratedLufs =
            limited.unchanged ? normalized.numbers.integratedLufs : Loudness::integrated(*result.buffer);
        result.truePeakDb = limited.unchanged ? normalized.numbers.truePeakDb : TruePeak::measureDb(*result.buffer);
        return result;
    }
    if (const auto* keep = policy.keepingLevel()) {
        StreamedUnderCeiling limited = underCeiling(mainBus, effects, keep->ceilingDb, stores_);
        result.buffer = std::move(limited.buffer);
        result.effectsLoweredDb = limited.effectsLoweredDb;
    } else {
        result.buffer = effects ? PCMSources::summed(mainBus, effects) : mainBus;
    }
    result.reached = true;
    if (measured) {
        result.integratedLufs = Loudness::integrated(*result.buffer);
        result.truePeakDb = TruePeak::measureDb(*result.buffer);
    } else {
        result.integratedLufs = Loudness::silenceLufs;
        result.truePeakDb = TruePeak::silenceDb;
    }
    return result;
}

// A one-shot in-memory mix: every input is placed in order, then finished with measurements.
Result mix(const std::vector<Input>& inputs, int64_t durationFrames, const Policy& policy) {
    Builder builder(durationFrames);
    for (const Input& input : inputs) builder.place(input);
    return std::move(builder).finish(policy, true);
}

// Crossfades each sample as amount × wet + (1 − amount) × dry, so amount 0.25 gives a quarter wet.
// The output has dry's channel count, and a wet with fewer channels repeats its last one. Each
// channel is as long as the shorter of its pair, and an empty wet gives an empty output.
PCMAudio blend(const PCMAudio& wet, const PCMAudio& dry, double amount) {
    const float a = static_cast<float>(amount);
    const float b = 1.0f - a;
    PCMAudio out;
    if (wet.channels.empty()) return out;
    for (size_t c = 0; c < dry.channels.size(); ++c) {
        const auto& w = wet.channels[std::min(c, wet.channels.size() - 1)];
        const auto& d = dry.channels[c];
        std::vector<float> mixed(std::min(w.size(), d.size()));
        // Two products added, never fused into one step: every machine
        // gives the same samples.
        for (size_t i = 0; i < mixed.size(); ++i) {
            const float x = a * w[i];
            const float y = b * d[i];
            mixed[i] = x + y;
        }
        out.channels.push_back(std::move(mixed));
    }
    return out;
}

} // namespace korvel::AudioMixer
