// The audio plan mixer on generated sound: plan identity and policy, out
// ranges clamped to the mix, variants, the streamed mix against the one in
// memory, the isolated-voice cache.

#include "Adapters/Audio/AACStreamEncoder.hpp"
#include "Adapters/Audio/AudioDecoder.hpp"
#include "Adapters/Media/OpenedMedia.hpp"
#include "Adapters/Audio/AudioFileWriter.hpp"
#include "Adapters/Audio/AudioPlan.hpp"
#include "Adapters/Audio/AudioPlanMixer.hpp"
#include "Adapters/Audio/AudioSegmentStreams.hpp"
#include "Core/Wire/SegmentMethodTypes.hpp"
#include "Core/Wire/WireNumber.hpp"
#include "Adapters/Audio/IsolatedVoices.hpp"
#include "Adapters/Audio/ScratchPCM.hpp"
#include "tests/support/GeneratedSoundPlans.hpp"
#include "tests/support/InMemoryMix.hpp"
#include "Core/Audio/LoudnessProfile.hpp"
#include "Core/Audio/TruePeak.hpp"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <unistd.h>

using namespace korvel;
using namespace korvel::testing;
namespace fs = std::filesystem;

namespace {

// An empty source map, for plans whose tracks are all generated and name no asset.
std::map<std::string, JSONValue> noSources() { return {}; }

// Decodes the JSON plan and sources with the support helpers and builds an AudioPlan tagged with
// `version`. The identity tests below show that the version string enters the identity, so two
// plans differing only there are different sounds.
AudioPlan planOf(const JSONValue& plan, const std::map<std::string, JSONValue>& sources, const std::string& version) {
    return AudioPlan(decodedPlan(plan), decodedSources(sources), version);
}

// Builds the plan under version "test" and mixes it in memory. `levelled` defaults to true; tests
// that compare raw sample placement pass false, so that normalising or limiting cannot mask where
// a clip landed.
AudioMixer::Result mixed(AudioPlanMixer& plans, const JSONValue& plan, const std::map<std::string, JSONValue>& sources,
                         RenderVariant variant, const JobContext& job, bool measured, bool levelled = true) {
    return korvel::testing::inMemoryMix(plans, planOf(plan, sources, "test"), variant, job, measured, levelled);
}

// A plan decoded with its request, holding only its sound.
RenderPlan withSound(const SentSound& sound) {
    // Only the sound's mix and duration are set; every other field of the RenderPlan keeps its
    // default.
    RenderPlan p;
    p.audioMix = sound.mix;
    p.durationUs = sound.durationUs;
    return p;
}

// The sound of render.segment's audio track: the plan decoded with its
// request, named by the mix the request held.
SentSound segmentSound(const SentSound& sound, const JSONValue& sent) {
    // The decoded sound goes into the plan, while `sentMix` is taken from the raw request. The
    // returned sound is therefore named by what the client sent, and the identity checks below
    // compare it against planOf on the same JSON.
    SegmentParams params;
    params.plan = withSound(sound);
    params.sentMix = SentSound::sentMixOf(sent);
    return params.sound();
}

// A mixer with no voice isolator, rooted at `root`, sharing the process-wide SourceLibrary, under
// engine version "test".
AudioPlanMixer mixerIn(const fs::path& root) { return AudioPlanMixer(nullptr, root, SourceLibrary::shared(), "test"); }

} // namespace

// Identity checks run first, then policy checks. A loudness target gives normalize(target, -1). A
// voice with a bed and no target keeps its level under the -1 ceiling. A voice alone, or no tracks
// at all, gets no policy.
TEST(AudioPlan, IdentityFollowsTheAudioAndPolicyFollowsTheRoles) {
    const std::string bed = track("b", "music", "soft_bed", 1000000, 0, 1000000);
    const std::string voice = track("v", "voice", "ding", 100000, 0, 100000);
    // The third argument is the loudness target, where "null" means none. The fourth is appended
    // inside the plan object, so `a` and `b` differ only in an unknown top-level member.
    const AudioPlan a = planOf(plan(bed, 1000000, "null", R"(,"video":1)"), noSources(), "1");
    const AudioPlan b = planOf(plan(bed, 1000000, "null", R"(,"video":2)"), noSources(), "1");
    EXPECT_EQ(a.identity, b.identity);
    // The same mix is written out by hand with its members in another order. Equality with `a`
    // shows that member order inside the mix, and the absent "video" member, do not enter the
    // identity.
    const AudioPlan reordered = planOf(JSONValue::parsing(R"({"audioMix":{"truePeakDb":-1,"targetLufs":null,"tracks":[)" + bed +
                                                 R"(]},"durationUs":1000000})"),
                              noSources(), "1");
    EXPECT_EQ(a.identity, reordered.identity);
    const AudioPlan withSource = planOf(plan(bed, 1000000), {{"x", JSONValue::parsing(R"({"path":"/x","contentHash":"h"})")}}, "1");
    EXPECT_NE(a.identity, withSource.identity);
    // Only the engine version differs here, and that alone gives another identity.
    EXPECT_NE(a.identity, planOf(plan(bed, 1000000), noSources(), "2").identity);

    EXPECT_EQ(planOf(plan(bed, 1000000, "-16"), noSources(), "1").finishedPolicy(),
              AudioMixer::Policy::normalize(-16, -1));
    EXPECT_EQ(planOf(plan(voice + "," + bed, 1000000), noSources(), "1").finishedPolicy(),
              AudioMixer::Policy::keepLevel(-1));
    EXPECT_EQ(planOf(plan(voice, 1000000), noSources(), "1").finishedPolicy(), AudioMixer::Policy::none());
    EXPECT_EQ(planOf(plan("", 1000000), noSources(), "1").finishedPolicy(), AudioMixer::Policy::none());
    // A plan with no audio mix cannot be built at all; construction throws before any mixing.
    EXPECT_THROW(planOf(JSONValue::parsing(R"({"durationUs":1})"), noSources(), "1"), EngineFailure);
}

// An AudioPlan built from an already decoded sound follows the same rules as one built from JSON.
// A plan's identity changes with the engine version, the sources, the duration and the loudness
// target. A bed with no target keeps its level.
TEST(AudioPlan, ADecodedPlanGivesTheSameChecksAndAnIdentityOfItsSound) {
    const std::string bed = track("b", "music", "soft_bed", 1000000, 0, 1000000);
    const JSONValue sent = plan(bed, 1000000);
    const SentSound decodedBed = decodedPlan(sent);
    const AudioPlan a(decodedBed, {}, "1");
    EXPECT_EQ(a.identity, AudioPlan(decodedPlan(plan(bed, 1000000, "null", R"(,"video":1)")), {}, "1").identity);
    EXPECT_NE(a.identity, AudioPlan(decodedBed, {}, "2").identity);
    EXPECT_NE(a.identity, AudioPlan(decodedBed, {{"x", EngineSource{"/x", "h"}}}, "1").identity);
    EXPECT_NE(a.identity, AudioPlan(decodedPlan(plan(bed, 2000000)), {}, "1").identity);
    EXPECT_NE(a.identity, AudioPlan(decodedPlan(plan(bed, 1000000, "-16")), {}, "1").identity);
    EXPECT_EQ(a.finishedPolicy(), AudioMixer::Policy::keepLevel(-1));

    // The sound of a plan decoded with its request is named by the client's
    // own value: a member the engine does not know names another sound too,
    // as it does for a mix.
    const JSONValue noted =
        plan(track("b", "music", "soft_bed", 1000000, 0, 1000000, R"("speed":1.0,"gain":[],"note":"x")"), 1000000);
    // Both identities are built from the same decoded bed; only the raw request handed to
    // segmentSound differs. The "note" member, unknown to the engine, makes `noted` a different
    // request from `sent`.
    const std::string asSent = AudioPlan(segmentSound(decodedBed, sent), {}, "1").identity;
    const std::string asNoted = AudioPlan(segmentSound(decodedBed, noted), {}, "1").identity;
    EXPECT_EQ(asSent, planOf(sent, noSources(), "1").identity);
    EXPECT_EQ(asNoted, planOf(noted, noSources(), "1").identity);
    // Equal decoded sounds still differ in identity, because the identity follows the request as
    // sent.
    EXPECT_NE(asNoted, asSent);

    // The out-of-range gain is pushed into an already decoded copy, so the AudioPlan constructor
    // itself must refuse it, not only the JSON decoder.
    SentSound loud = decodedBed;
    loud.mix.tracks[0].gain.push_back({0, 1e250});
    try {
        AudioPlan refused(loud, {}, "1");
        ADD_FAILURE();
    } catch (const EngineFailure& f) {
        // The failure carries code -32602 and a message naming the track by its id.
        EXPECT_EQ(f.code, -32602);
        EXPECT_EQ(f.message, "Audio track b has a gain out of range.");
    }
}

// The identity keys streams and outputs already made: it never drifts, on
// either road, unknown members and sources included.
TEST(AudioPlan, IdentityIsPinned) {
    // The request carries an unknown "note" member, a -16 target, an unknown top-level "video"
    // member and one source. Both roads must still give the same fixed digest under version 0.1.0.
    const JSONValue sent = plan(track("b", "music", "soft_bed", 1000000, 0, 1000000, R"("speed":1.0,"gain":[],"note":"x")"),
                                1000000, "-16", R"(,"video":1)");
    const std::map<std::string, JSONValue> sources{{"a", JSONValue::parsing(R"({"path":"/a.wav","contentHash":"h"})")}};
    const std::string pinned = "8ab40ba6b8561d2b3ba9f77a3797544d20463ef37d7111cb53b22177edce9cda";
    EXPECT_EQ(planOf(sent, sources, "0.1.0").identity, pinned);
    EXPECT_EQ(AudioPlan(segmentSound(decodedPlan(sent), sent), {{"a", EngineSource{"/a.wav", "h"}}}, "0.1.0").identity,
              pinned);
}

TEST(AudioPlanMixer, OutRangesAreClampedToTheMixAndReversedOnesAreEmpty) {
    // Every mix here passes levelled = false, so the buffers hold the placed samples unscaled.
    auto plans = mixerIn(fresh("renderer-ranges"));
    // An out end far beyond the plan stays inside the mix; a reversed range
    // and one past the end add nothing (the last would fail if it were scaled).
    const auto r = mixed(plans, plan(track("long", "music", "soft_bed", 500000, 0, 1'000'000'000'000'000) + "," +
                                      track("rev", "music", "soft_bed", 500000, 400000, 100000) + "," +
                                      track("late", "music", "soft_bed", 500000, 2000000, 3000000,
                                            R"("speed":1e-300,"gain":[])"),
                                  1'000'000),
                             noSources(), RenderVariant::after, JobContext::silent(), true, false);
    // One second at 48 kHz is 48000 frames, so the huge out end did not grow the buffer beyond the
    // plan.
    ASSERT_EQ(r.buffer.frameCount(), 48000);
    const auto onlyLong = mixed(plans, plan(track("long", "music", "soft_bed", 500000, 0, 1'000'000), 1'000'000),
                                    noSources(), RenderVariant::after, JobContext::silent(), true, false);
    // Matching the mix of "long" alone shows that "rev" and "late" contributed no samples.
    EXPECT_EQ(r.buffer, onlyLong.buffer);
    // Frames past the source's end are silence.
    EXPECT_EQ(r.buffer.channels[0][30000], 0.0f);
    EXPECT_NE(r.buffer.channels[0][20000], 0.0f);

    // A clip that starts before the plan is dropped, not trimmed, even a
    // frame early; one frame later it plays.
    for (const auto& [outStartUs, plays] : {std::pair{-500'000, false}, {-30, false}, {0, true}}) {
        const auto early = mixed(plans, plan(track("e", "music", "soft_bed", 1'000'000, outStartUs, outStartUs + 1'000'000),
                                          1'000'000),
                                     noSources(), RenderVariant::after, JobContext::silent(), true, false);
        const auto& left = early.buffer.channels[0];
        // Any nonzero sample in the left channel means the clip was heard. On failure the start
        // time is printed.
        EXPECT_EQ(std::any_of(left.begin(), left.end(), [](float v) { return v != 0.0f; }), plays) << outStartUs;
    }
}

TEST(AudioPlanMixer, AVoiceCutByTheEndOfTheMixKeepsItsTail) {
    // Each mix keeps levelled = false, so the clip's own fade is all that shapes its last samples.
    auto plans = mixerIn(fresh("renderer-cut-tail"));
    // A steady voice clip of a second: whole, it fades out over its last
    // 5 ms; cut by the mix's end half way, its last frames are the tone's.
    auto lastFrames = [&](int64_t mixUs) {
        // `mixUs` sets the mix's length, while the clip always spans 0 to 1 s.
        const auto r = mixed(plans, plan(track("v", "voice", "soft_bed", 1'000'000, 0, 1'000'000), mixUs), noSources(),
                                 RenderVariant::after, JobContext::silent(), true, false);
        // The same clip in a 2 s mix is never cut, so at the shorter mix's last index it holds the
        // reference sample.
        const auto& whole = mixed(plans, plan(track("v", "voice", "soft_bed", 1'000'000, 0, 1'000'000), 2'000'000),
                                      noSources(), RenderVariant::after, JobContext::silent(), true, false);
        // The last index of the shorter mix is where the cut happens. For 500000 µs that is frame
        // 23999, which lies mid-clip in the 2 s reference.
        const size_t last = r.buffer.channels[0].size() - 1;
        return std::pair{r.buffer.channels[0][last], whole.buffer.channels[0][last]};
    };
    const auto [cutLast, unfaded] = lastFrames(500'000);
    EXPECT_NE(unfaded, 0.0f);
    EXPECT_EQ(cutLast, unfaded);
    // With a 1 s mix, index 47999 is the clip's own last frame. The clip is not cut there, so its
    // fade applies.
    const auto [wholeLast, _] = lastFrames(1'000'000);
    EXPECT_EQ(wholeLast, 0.0f); // the fade ends at the clip's last frame
}

TEST(AudioPlanMixer, BeforeMixesVoicesOnlyWithoutGains) {
    // The before variant must give exactly the after mix of the bare voice. The music bed, the -12
    // dB gain and the -16 target all leave no trace in it.
    auto plans = mixerIn(fresh("renderer-before"));
    const std::string voice = track("v", "voice", "ding", 500000, 0, 500000, R"("speed":1.0,"gain":[{"outUs":0,"gainDb":-12}])");
    const std::string plain = track("v", "voice", "ding", 500000, 0, 500000);
    const std::string bed = track("b", "music", "soft_bed", 500000, 0, 500000);
    const auto before = mixed(plans, plan(voice + "," + bed, 500000, "-16"), noSources(), RenderVariant::before, JobContext::silent(), true);
    // The voice alone has no policy, so this reference is also neither normalised nor limited.
    const auto reference = mixed(plans, plan(plain, 500000), noSources(), RenderVariant::after, JobContext::silent(), true);
    EXPECT_EQ(before.buffer, reference.buffer);
}

TEST(AudioPlanMixer, NumbersThatMakeInfinitiesAreRefusedNamingTheirPlace) {
    auto plans = mixerIn(fresh("renderer-numbers"));
    // Each case pairs a request with the exact message its refusal must carry. The four cases
    // cover a 1e250 dB gain, a -1e250 LUFS target, a negative duration and a 1e250 dB true-peak
    // ceiling.
    struct Case {
        JSONValue plan;
        std::string message;
    } cases[] = {
        {plan(track("g", "music", "soft_bed", 1000, 0, 1000, R"("speed":1.0,"gain":[{"outUs":0,"gainDb":1e250}])"), 1000),
         "Audio track g has a gain out of range."},
        {plan("", 1000, "-1e250"), "The audio mix has a loudness target out of range."},
        {plan("", -1), "The plan's duration must be between 0 and 4 hours."},
        {JSONValue::parsing(R"({"durationUs":1000,"audioMix":{"tracks":[],"targetLufs":null,"truePeakDb":1e250}})"),
         "The audio mix has a true-peak ceiling out of range."},
    };
    for (const auto& c : cases) {
        try {
            // The refusal must come before any result is returned. If none comes, the expected
            // message is reported with the failure.
            mixed(plans, c.plan, noSources(), RenderVariant::after, JobContext::silent(), true);
            ADD_FAILURE() << c.message;
        } catch (const EngineFailure& f) {
            EXPECT_EQ(f.code, -32602);
            EXPECT_EQ(f.message, c.message);
        }
    }
}

TEST(AACStreamEncoder, StreamsCarryTheirShapeAndStopWhenAsked) {
    // Two channels of 100000 frames at a constant 0.1, encoded at 192 kbit/s.
    PCMAudio audio(std::vector<std::vector<float>>(2, std::vector<float>(100000, 0.1f)));
    const auto s = AACStreamEncoder::encode(audio, 192000);
    EXPECT_EQ(s.encoderDelayFrames, 2112);
    EXPECT_EQ(s.frameCount, 100000);
    EXPECT_EQ(s.channelCount, 2);
    EXPECT_EQ(s.bitRate, 192000);
    EXPECT_TRUE(s.isComplete);
    // With 1024 frames per packet, (100000 + 2112) / 1024 + 1 gives 99 + 1 = 100. So at least 100
    // packets cover the encoder delay and all the audio.
    EXPECT_GE(static_cast<int64_t>(s.packets.size()), (100000 + 2112) / 1024 + 1);
    GrowingAudioStream stopped;
    // The stream is stopped before encoding begins. The encoder must then throw Cancelled after at
    // most a few packets and leave the stream incomplete.
    stopped.stop();
    EXPECT_THROW(AACStreamEncoder::encode(audio, 192000, stopped), Cancelled);
    EXPECT_LE(stopped.snapshot().packets.size(), 9u);
    EXPECT_FALSE(stopped.snapshot().isComplete);
}

TEST(IsolatedVoices, ADamagedCachedVoiceIsMadeAgain) {
    // An isolator that returns its input unchanged with 0 as its second member, counting how often
    // it is called.
    class Counting : public VoiceIsolating {
    public:
        IsolatedVoice isolate(const std::vector<float>& samples, double, const JobContext&) override {
            ++calls;
            return {samples, 0};
        }
        int calls = 0;
    };
    const fs::path root = fresh("isolated-voices");
    const fs::path source = root / "voice.wav";
    // A tenth of a second of mono at a constant 0.25, written as WAV with no further option.
    PCMAudio voice = PCMAudio::mono(std::vector<float>(4800, 0.25f));
    AudioFileWriter::writeWav(voice, source, std::nullopt);
    auto isolator = std::make_shared<Counting>();
    auto library = std::make_shared<SourceLibrary>();
    IsolatedVoices voices(isolator, root, library, "test");
    const EngineSource s{source.string(), library->contentHash(source)};
    EXPECT_EQ(voices.voice(s, JobContext::silent()), voice);
    // The second request is served from the cache, so the isolator has still run only once.
    EXPECT_EQ(voices.voice(s, JobContext::silent()), voice);
    EXPECT_EQ(isolator->calls, 1);
    // Overwriting the cached file with text makes it unreadable as audio. The next request must
    // notice this and isolate again.
    std::ofstream(voices.file(s), std::ios::trunc) << "damaged";
    EXPECT_EQ(voices.voice(s, JobContext::silent()), voice);
    EXPECT_EQ(isolator->calls, 2);
    // The repaired cache file decodes back to the same samples.
    EXPECT_EQ(AudioDecoder::read(OpenedMedia(voices.file(s)), 1, JobContext::silent()), voice);
    // Another engine version keeps its own file.
    IsolatedVoices other(isolator, root, library, "other");
    EXPECT_NE(other.file(s), voices.file(s));
    // The journal directory exists under the root and holds nothing once the isolations have
    // finished.
    EXPECT_TRUE(fs::is_empty(root / "journal"));
    const EngineSource changed{source.string(), "0000"};
    // With the source's hash changed, the request is refused, and no cache file is left under the
    // changed name.
    EXPECT_THROW(other.voice(changed, JobContext::silent()), EngineFailure);
    EXPECT_FALSE(fs::exists(other.file(changed)));
}

TEST(EncodedPeak, ParallelChunksMatchOneWholeStreamEncode) {
    const fs::path root = fresh("encoded-peak");
    // Programme-like sound: a bed with loud effects placed across chunk boundaries.
    auto plans = mixerIn(root);
    // A 25 s bed at -14 LUFS with four 600 ms effects.
    std::string tracks = track("b", "music", "soft_bed", 25'000'000, 0, 25'000'000);
    for (int i = 0; i < 4; ++i) {
        // For i = 0 to 3, the starts come to 9.94 s, 10.09 s, 20.18 s and 20.33 s. Each effect
        // therefore spans 10.24 s or 20.48 s, multiples of 480 packets of 1024 frames at 48 kHz.
        const int64_t at = 10'240'000 * (i / 2 + 1) - 300'000 + 150'000 * (i % 2);
        tracks += "," + track("fx" + std::to_string(i), "sound_effect", i % 2 ? "pop" : "thud", 600'000, at, at + 600'000);
    }
    const PCMAudio mix = mixed(plans, plan(tracks, 25'000'000, "-14"), noSources(), RenderVariant::after, JobContext::silent(), true).buffer;
    const fs::path whole = root / "whole.m4a";
    AudioFileWriter::writeAAC(mix, whole, 256000);
    // The reference encodes the whole mix as one AAC stream at 256 kbit/s. It then decodes the
    // stream to stereo and measures its true peak.
    const double reference = TruePeak::measureDb(AudioDecoder::read(OpenedMedia(whole), 2, JobContext::silent()));
    const double chunked = plans.encodedPeak(mix);
    EXPECT_NEAR(chunked, reference, 0.05);
    // The difference goes into the test's XML report, so drift can be followed across runs without
    // failing.
    RecordProperty("difference", std::to_string(chunked - reference));
    // An empty buffer reports the -120 dB floor rather than a peak.
    EXPECT_EQ(plans.encodedPeak(PCMAudio()), -120);
}

TEST(AudioPlanMixer, TheStreamedMixGivesTheSamplesOfTheMixInMemory) {
    const fs::path root = fresh("renderer-streamed");
    const fs::path source = root / "voice.flac";
    // Twelve seconds of a 300 Hz tone with a 3 Hz tremolo, so the voice's level moves throughout.
    // It is written as mono FLAC.
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=300:sample_rate=48000:duration=12' "
                           "-af 'volume=0.4,tremolo=f=3:d=0.8' -ac 1 -c:a flac '" + source.string() + "'").c_str()),
              0);
    auto library = std::make_shared<SourceLibrary>();
    AudioPlanMixer plans(nullptr, root, library, "test");
    const std::map<std::string, JSONValue> sources{
        {"a", JSONValue::parsing(R"({"path":")" + source.string() + R"(","contentHash":")" +
                                 library->contentHash(source) + R"("})")}};
    // The voice takes source 0.5 s to 11.5 s and places it at 0.25 s to 11.25 s. Its gain ramps
    // from 0 dB at the start to 4 dB at 8 s.
    const std::string voice = R"({"id":"v","role":"voice","assetId":"a","generated":null,"srcStartUs":500000,)"
                              R"("srcEndUs":11500000,"outStartUs":250000,"outEndUs":11250000,"speed":1.0,)"
                              R"("gain":[{"outUs":0,"gainDb":0},{"outUs":8000000,"gainDb":4}],"isolation":null})";
    // Beds that loop their chords: one cut from past its twelve chords, one
    // starting before the mix.
    const std::string looping =
        R"({"id":"l","role":"music","assetId":null,"generated":{"recipe":"upbeat_bed","seed":3},"srcStartUs":40000000,)"
        R"("srcEndUs":52000000,"outStartUs":0,"outEndUs":12000000,"speed":1.0,"gain":[{"outUs":0,"gainDb":-4}],)"
        R"("isolation":null})";
    // A second cut of the source runs past its end and starts before the mix.
    const std::string past = R"({"id":"w","role":"voice","assetId":"a","generated":null,"srcStartUs":6000000,)"
                             R"("srcEndUs":14000000,"outStartUs":-1000000,"outEndUs":7000000,"speed":1.0,)"
                             R"("gain":[],"isolation":null})";
    // The sum holds two voice cuts, two music beds and two effects. The second bed, like the
    // second cut, starts at -1 s.
    const std::string tracks = voice + "," + past + "," + looping + "," +
                               track("b", "music", "upbeat_bed", 13'000'000, -1'000'000, 12'000'000) + "," +
                               track("d", "sound_effect", "ding", 1'000'000, 3'000'000, 4'000'000) + "," +
                               track("t", "sound_effect", "thud", 500'000, 9'000'000, 9'500'000);
    // A loud target, so the normaliser and the limiter both work; no target
    // keeps the level; the voice alone is a plain sum.
    struct Case {
        std::string name, tracks, target;
    };
    // The three cases differ in the tracks they mix and in the target, and each is mixed in both
    // variants.
    for (const Case& c : {Case{"normalized", tracks, "-6"}, Case{"kept level", tracks, "null"}, Case{"voice", voice, "null"}}) {
        SCOPED_TRACE(c.name);
        const AudioPlan p = planOf(plan(c.tracks, 12'000'000, c.target), sources, "test");
        for (RenderVariant v : {RenderVariant::after, RenderVariant::before}) {
            const AudioMixer::Result whole = korvel::testing::inMemoryMix(plans, p, v, JobContext::silent(), true);
            // The streamed road yields a stored buffer; whole() assembles it for a sample-exact
            // comparison with the in-memory mix.
            const AudioMixer::StoredBuilder::Finished streamed = plans.streamedMix(p, v, JobContext::silent(), true);
            EXPECT_EQ(streamed.integratedLufs, whole.integratedLufs);
            EXPECT_EQ(streamed.truePeakDb, whole.truePeakDb);
            EXPECT_EQ(streamed.reached, whole.reached);
            EXPECT_EQ(streamed.effectsLoweredDb, whole.effectsLoweredDb);
            EXPECT_TRUE(streamed.buffer->whole() == whole.buffer);
        }
        // The file holds the samples that were measured.
        const auto answer = plans.finalMix(decodedPlan(plan(c.tracks, 12'000'000, c.target)), decodedSources(sources), root / "mix.wav",
                                           JobContext::silent());
        const PCMAudio written = AudioDecoder::read(OpenedMedia(root / "mix.wav"), 2, JobContext::silent());
        // Twelve seconds at 48 kHz is 576000 frames, so the file holds exactly the plan's
        // duration.
        EXPECT_EQ(written.frameCount(), 12 * 48'000);
        // The answer carries the wire's two decimals of the measured loudness.
        EXPECT_EQ(answer.integratedLufs, WireNumber::db(Loudness::integrated(written)));
    }
}

TEST(AudioPlanMixer, SourcesReadFromScratchFilesGiveTheSamplesOfSourcesInMemory) {
    // Halves the voice, so the blend differs from either of its sides.
    class Halving : public VoiceIsolating {
    public:
        IsolatedVoice isolate(const std::vector<float>& samples, double, const JobContext&) override {
            std::vector<float> out(samples);
            for (float& s : out) s *= 0.5f;
            return {std::move(out), 0};
        }
    };
    const fs::path root = fresh("renderer-scratch-sources");
    const fs::path scratch = root / "scratch";
    fs::create_directories(scratch);
    const fs::path voiceFile = root / "voice.flac", musicFile = root / "music.flac";
    // Lengths off the read block, so the last block of each scratch file is partial.
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=300:sample_rate=48000:duration=9.7' "
                           "-af 'volume=0.4,tremolo=f=3:d=0.8' -ac 1 -c:a flac '" + voiceFile.string() + "'").c_str()),
              0);
    // A stereo source whose two channels carry different tones (220 Hz and 330 Hz), merged and
    // scaled by 0.3.
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=220:sample_rate=48000:duration=6.3' "
                           "-f lavfi -i 'sine=frequency=330:sample_rate=48000:duration=6.3' -filter_complex "
                           "'[0][1]amerge=inputs=2,volume=0.3' -c:a flac '" + musicFile.string() + "'").c_str()),
              0);
    auto library = std::make_shared<SourceLibrary>();
    AudioPlanMixer plans(std::make_shared<Halving>(), root, library, "test");
    // Builds a source entry holding the file's path and the hash the library computes for it.
    auto entry = [&](const fs::path& f) {
        return JSONValue::parsing(R"({"path":")" + f.string() + R"(","contentHash":")" + library->contentHash(f) + R"("})");
    };
    const std::map<std::string, JSONValue> sources{{"a", entry(voiceFile)}, {"m", entry(musicFile)}};
    // Builds one asset track with a fixed -2 dB gain. `speed` and `isolation` go into the JSON as
    // raw text.
    auto from = [](const std::string& id, const std::string& role, const std::string& asset, int64_t s0, int64_t s1,
                   int64_t o0, int64_t o1, const std::string& speed, const std::string& isolation) {
        return R"({"id":")" + id + R"(","role":")" + role + R"(","assetId":")" + asset + R"(","generated":null,)" +
               R"("srcStartUs":)" + std::to_string(s0) + R"(,"srcEndUs":)" + std::to_string(s1) +
               R"(,"outStartUs":)" + std::to_string(o0) + R"(,"outEndUs":)" + std::to_string(o1) +
               R"(,"speed":)" + speed + R"(,"gain":[{"outUs":0,"gainDb":-2}],"isolation":)" + isolation + "}";
    };
    // Normal and other speeds, a cut past the source's end and one before the
    // mix, the voice's source heard in stereo too, and isolation at both speeds.
    const std::string tracks =
        from("v", "voice", "a", 300'000, 5'300'000, 0, 5'000'000, "1.0", "null") + "," +
        from("p", "voice", "a", 7'000'000, 12'000'000, -500'000, 4'500'000, "1.0", "null") + "," +
        from("f", "voice", "a", 1'000'000, 3'500'000, 5'000'000, 7'000'000, "1.25", "null") + "," +
        from("s", "music", "a", 0, 9'000'000, 1'000'000, 10'000'000, "1.0", "null") + "," +
        from("m", "music", "m", 100'000, 6'100'000, 2'000'000, 8'000'000, "1.0", "null") + "," +
        from("i", "voice", "a", 2'000'000, 8'000'000, 3'000'000, 9'000'000, "1.0", R"({"wet":0.6})") + "," +
        from("j", "voice", "a", 4'000'000, 6'000'000, 8'000'000, 10'500'000, "0.8", R"({"wet":0.3})");
    const AudioPlan p = planOf(plan(tracks, 11'000'000, "-14"), sources, "test");
    ::setenv("KORVEL_ENGINE_TEMP_DIR", scratch.c_str(), 1);
    for (RenderVariant v : {RenderVariant::after, RenderVariant::before}) {
        SCOPED_TRACE(v == RenderVariant::after ? "after" : "before");
        // With the default room, the in-memory and streamed mixes set the reference every later
        // setting must match exactly.
        plans.holdSamplesUpTo(AudioPlanMixer::defaultHeldSamples);
        const AudioMixer::Result held = korvel::testing::inMemoryMix(plans, p, v, JobContext::silent(), true);
        const PCMAudio heldStreamed = plans.streamedMix(p, v, JobContext::silent(), true).buffer->whole();
        ASSERT_TRUE(heldStreamed == held.buffer);
        // Nothing held; the mono voice held and the rest in scratch files.
        for (int64_t room : {int64_t(0), int64_t(480'000)}) {
            SCOPED_TRACE(room);
            plans.holdSamplesUpTo(room);
            EXPECT_TRUE(korvel::testing::inMemoryMix(plans, p, v, JobContext::silent(), true).buffer == held.buffer);
            const AudioMixer::StoredBuilder::Finished streamed = plans.streamedMix(p, v, JobContext::silent(), true);
            EXPECT_EQ(streamed.integratedLufs, held.integratedLufs);
            EXPECT_TRUE(streamed.buffer->whole() == held.buffer);
        }
    }
    ::unsetenv("KORVEL_ENGINE_TEMP_DIR");
    // Scratch files are unlinked as they are made.
    EXPECT_TRUE(fs::is_empty(scratch));
}

namespace {

// A minute of loud voice: espeak-ng's sentence looped over pink noise
// shaped by `noise`, the speech at `level`.
void makeLoudVoice(const fs::path& root, const fs::path& voiceFile, const std::string& noise, const std::string& level) {
    // espeak-ng writes the sentence to a WAV. FFmpeg loops it without end, resamples it to 48 kHz
    // and scales it by `level`. It then adds pink noise through the `noise` filter; amix with
    // normalize=0 sums the two without scaling them down, and the result is trimmed to 61 s of
    // mono FLAC.
    const fs::path speech = root / "speech.wav";
    // A failed ASSERT returns from this void helper only, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(std::system(("espeak-ng -w '" + speech.string() +
                           "' 'The quick brown fox jumps over the lazy dog while the band plays loud music in the "
                           "hall, and everyone claps and shouts along with the drums.'").c_str()),
              0);
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -stream_loop -1 -i '" + speech.string() +
                           "' -f lavfi -i 'anoisesrc=color=pink:amplitude=1:sample_rate=48000:duration=61:seed=5' "
                           "-filter_complex \"[0]aresample=48000,volume=" + level +
                           "[s];[1]" + noise + "[n];[s][n]amix=inputs=2:normalize=0,atrim=duration=61\" "
                           "-ac 1 -c:a flac '" + voiceFile.string() + "'").c_str()),
              0);
}

// A bed at -18 dB under `cuts` pieces of source "a", one after the other.
std::string cutsUnderABed(int cuts, int64_t durationUs) {
    // For 200 cuts over 60 s, each piece lasts 300000 µs.
    const int64_t pieceUs = durationUs / cuts;
    std::string tracks = track("b", "music", "soft_bed", durationUs, 0, durationUs,
                               R"("speed":1.0,"gain":[{"outUs":0,"gainDb":-18}])");
    for (int i = 0; i < cuts; ++i) {
        // Each piece skips a little of the source, as an edit's cuts do.
        const int64_t src = i * pieceUs + i * 1'000;
        tracks += R"(,{"id":"v)" + std::to_string(i) + R"(","role":"voice","assetId":"a","generated":null,"srcStartUs":)" +
                  std::to_string(src) + R"(,"srcEndUs":)" + std::to_string(src + pieceUs) + R"(,"outStartUs":)" +
                  std::to_string(i * pieceUs) + R"(,"outEndUs":)" + std::to_string((i + 1) * pieceUs) +
                  R"(,"speed":1.0,"gain":[],"isolation":null})";
    }
    return tracks;
}

// The true peak of a file's sound in stereo, by libebur128.
double deliveredPeakDb(const fs::path& file) {
    const PCMAudio sound = AudioDecoder::read(OpenedMedia(file), 2, JobContext::silent());
    // libebur128 takes interleaved frames, so the two decoded channels are woven into one
    // left-right vector.
    std::vector<float> stereo(static_cast<size_t>(sound.frameCount()) * 2);
    for (size_t i = 0; i < stereo.size() / 2; ++i) {
        stereo[2 * i] = sound.channels[0][i];
        stereo[2 * i + 1] = sound.channels[1][i];
    }
    // True-peak mode at 48 kHz over two channels. The louder channel's linear peak is converted to
    // dBTP.
    ebur128_state* state = ebur128_init(2, 48000, EBUR128_MODE_TRUE_PEAK);
    ebur128_add_frames_float(state, stereo.data(), stereo.size() / 2);
    double peak = 0;
    for (unsigned c = 0; c < 2; ++c) {
        double p = 0;
        ebur128_true_peak(state, c, &p);
        peak = std::max(peak, p);
    }
    ebur128_destroy(&state);
    return 20 * std::log10(peak);
}

} // namespace

// A minute of loud voice cut into 200 pieces under a bed, levelled to
// -16 LUFS under a -1 dBTP ceiling; the voice is read from a scratch file,
// as a long source is. Dense speech over swelling noise meets the ceiling
// at once; drum-like bursts of noise make the AAC coder overshoot, so the
// peak check limits again, pass after pass.
TEST(AudioPlanMixer, AMixOfManyCutsReadsItsScratchFilesABoundedNumberOfTimesAndReportsThroughout) {
    // `walks` bounds the scratch bytes read, in multiples of one stereo float copy of the mix. The
    // bound is 12 for dense speech and 60 for the bursts, which need more limiting passes.
    struct Case {
        std::string name, noise;
        // Walks over the whole mix, at most.
        int64_t walks;
    };
    for (const Case& c : {Case{"dense", "volume=3,asoftclip=type=hard,tremolo=f=1.5:d=0.9,volume=0.15", 12},
                          Case{"bursts", "volume=3,asoftclip=type=hard,volume='if(lt(mod(t\\,1)\\,0.1)\\,1\\,0.05)':eval=frame", 60}}) {
        SCOPED_TRACE(c.name);
        const fs::path root = fresh("renderer-many-cuts-" + c.name);
        const fs::path scratch = root / "scratch";
        fs::create_directories(scratch);
        const fs::path voiceFile = root / "voice.flac";
        // Dense speech is mixed at a level of 2 and the bursts case at 0.5.
        ASSERT_NO_FATAL_FAILURE(makeLoudVoice(root, voiceFile, c.noise, c.name == "dense" ? "2" : "0.5"));
        auto library = std::make_shared<SourceLibrary>();
        // The mixer is shared so that AudioSegmentStreams can use the same instance later in the
        // test.
        auto mixer = std::make_shared<AudioPlanMixer>(nullptr, root, library, "test");
        AudioPlanMixer& plans = *mixer;
        // Nothing is held in memory, so every read of the voice goes through a scratch file.
        plans.holdSamplesUpTo(0);
        const std::map<std::string, JSONValue> sources{
            {"a", JSONValue::parsing(R"({"path":")" + voiceFile.string() + R"(","contentHash":")" +
                                     library->contentHash(voiceFile) + R"("})")}};
        constexpr int cuts = 200;
        constexpr int64_t durationUs = 60'000'000;
        const std::string tracks = cutsUnderABed(cuts, durationUs);
        struct Report {
            EngineProgress progress;
            int64_t scratchRead = 0;
        };
        std::mutex lock;
        std::vector<Report> reports;
        // Each report records the progress and the cumulative scratch bytes read at that moment.
        // The lock keeps the vector consistent if reports arrive concurrently.
        const JobContext job([&](const EngineProgress& p) {
            std::lock_guard g(lock);
            reports.push_back({p, ScratchPCM::bytesRead()});
        });
        ::setenv("KORVEL_ENGINE_TEMP_DIR", scratch.c_str(), 1);
        const int64_t before = ScratchPCM::bytesRead();
        const auto answer = plans.finalMix(decodedPlan(plan(tracks, durationUs, "-16")), decodedSources(sources),
                                           root / "mix.wav", job);
        const int64_t read = ScratchPCM::bytesRead() - before;
        ::unsetenv("KORVEL_ENGINE_TEMP_DIR");
        // At 48 kHz, 60 s is 2,880,000 frames; with two channels of 4-byte floats, that comes to
        // 23,040,000 bytes.
        const int64_t mixBytes = PCMAudio::frames(durationUs) * 2 * int64_t(sizeof(float));
        std::printf("scratch read: %.1f x the mix's %lld bytes; %zu progress reports\n",
                    static_cast<double>(read) / static_cast<double>(mixBytes), static_cast<long long>(mixBytes),
                    reports.size());
        // The checked peak may exceed the -1 dBTP ceiling only by the mixer's own tolerance.
        EXPECT_LE(answer.truePeakDb, -1.0 + AudioPlanMixer::peakToleranceDb);
        EXPECT_LE(read, c.walks * mixBytes);

        // Monotone per mille, from the start to done = total.
        ASSERT_GE(reports.size(), 2u);
        // Progress is counted per mille: the total is always 1000, the first report comes at 10 or
        // below, the last at 1000, and each report exceeds the one before.
        EXPECT_LE(reports.front().progress.done, 10);
        EXPECT_EQ(reports.back().progress.done, 1000);
        for (size_t i = 0; i < reports.size(); ++i) {
            EXPECT_EQ(reports[i].progress.total, 1000);
            if (i > 0) {
                EXPECT_GT(reports[i].progress.done, reports[i - 1].progress.done);
            }
        }
        // Reading and placing report as the tracks go...
        const auto placing = std::count_if(reports.begin(), reports.end(),
                                           [](const Report& r) { return r.progress.done < 400; });
        EXPECT_GE(placing, cuts / 2);
        // ...and after them, no walk over the whole mix passes without a report.
        int64_t widest = 0;
        for (size_t i = 1; i < reports.size(); ++i)
            widest = std::max(widest, reports[i].scratchRead - reports[i - 1].scratchRead);
        EXPECT_LE(widest, mixBytes);

        // The sound as it is delivered holds the ceiling too, measured by an
        // independent meter: the mix encoded as an export encodes it (FFmpeg's
        // AAC at 256 kbit/s, one stream from the start), and the preview's
        // audio segments.
        const fs::path exported = root / "export.m4a";
        ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -i '" + (root / "mix.wav").string() +
                               "' -c:a aac -b:a 256k '" + exported.string() + "'").c_str()),
                  0);
        const double exportedPeak = deliveredPeakDb(exported);
        std::printf("%.2f LUFS, true peak: mix %.2f, checked %.2f, exported AAC %.2f dBTP\n", answer.integratedLufs, deliveredPeakDb(root / "mix.wav"),
                    answer.truePeakDb, exportedPeak);
        EXPECT_LE(exportedPeak, -1.0);
        ::setenv("KORVEL_ENGINE_TEMP_DIR", scratch.c_str(), 1);
        // The -120 floor is the starting value, raised by each segment's measured peak.
        double segmentsPeak = -120;
        AudioSegmentStreams segments(mixer, root);
        // Ten 6 s segments cover the 60 s. Each is rendered under the key "k" into its own .m4s
        // file and measured on its own.
        for (int64_t at = 0; at < durationUs; at += 6'000'000) {
            const fs::path file = root / ("segment-" + std::to_string(at) + ".m4s");
            segments.segment(decodedPlan(plan(tracks, durationUs, "-16")), decodedSources(sources), "k",
                             RenderVariant::after, at, at + 6'000'000, file, JobContext::silent());
            segmentsPeak = std::max(segmentsPeak, deliveredPeakDb(file));
        }
        ::unsetenv("KORVEL_ENGINE_TEMP_DIR");
        std::printf("true peak of the audio segments: %.2f dBTP\n", segmentsPeak);
        EXPECT_LE(segmentsPeak, -1.0);
    }
}
