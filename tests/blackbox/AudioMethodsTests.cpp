// audio.mix and the audio track of render.segment through the real engine,
// on espeak-ng speech and synthesized beds, checked by libebur128 and by
// decoding with the ffmpeg tool.
#if __has_include(<ebur128.h>)

#include "EngineProcess.hpp"
#include "tests/support/Shell.hpp"
#include "tests/support/WavHeader.hpp"

#include <ebur128.h>
#include <gtest/gtest.h>


#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <unistd.h>
#include <set>
#include <string>
#include <vector>

using namespace korvel;
using korvel::testing::EngineProcess;
using korvel::testing::runCommand;
using korvel::testing::sha256sum;
namespace fs = std::filesystem;

namespace {

// Shared speech asset: espeak-ng speaks two sentences into a WAV, and ffmpeg turns it into mono 48
// kHz AAC. Every request sends the hash as the contentHash of asset "a". A failing command is
// recorded, but construction goes on.
struct Media {
    fs::path folder, speech;
    std::string hash;
    Media() {
        folder = korvel::testing::freshFolder("audio-media");
        const fs::path wav = folder / "speech.wav";
        speech = folder / "speech.m4a";
        EXPECT_TRUE(runCommand("espeak-ng -w '" + wav.string() +
                               "' 'The quick brown fox jumps over the lazy dog. Every segment of this sound "
                               "is cut from one encoding of the whole mix, and it should line up exactly.'"));
        EXPECT_TRUE(runCommand("ffmpeg -nostdin -v error -y -i '" + wav.string() +
                               "' -ar 48000 -ac 1 -c:a aac -b:a 128k '" + speech.string() + "'"));
        hash = sha256sum(speech);
    }
};

// Built on first use and shared by every test in the process.
const Media& media() {
    static Media m;
    return m;
}

// Interleaved float samples of a file at 48 kHz, as the ffmpeg tool decodes it.
std::vector<float> decodeWithTool(const fs::path& file, int channels, const std::string& inputOptions = "") {
    // ffmpeg writes raw 32-bit floats to standard output, resampled to 48 kHz and mixed to
    // channels. inputOptions go before -i, so they apply to the input. The bytes are read four at
    // a time as floats: 6 s of stereo gives 576000 samples. A failed command gives an empty
    // vector.
    auto out = runCommand("ffmpeg -nostdin -v error " + inputOptions + " -i '" + file.string() + "' -f f32le -ac " +
                          std::to_string(channels) + " -ar 48000 -");
    std::vector<float> samples(out ? out->size() / 4 : 0);
    if (out) std::memcpy(samples.data(), out->data(), samples.size() * 4);
    return samples;
}

// The values measure reports. The true peak starts at the same -120 dB floor that measure uses for
// a peak of zero.
struct Meter {
    double integrated = -70;
    double truePeakDb = -120;
};

// Feeds libebur128 the interleaved samples as whole frames, reads the integrated loudness and the
// largest true peak over all channels, and turns that linear peak into dB. A peak of 0.5 reads
// about -6.02 dB.
Meter measure(const std::vector<float>& interleaved, int channels) {
    ebur128_state* st = ebur128_init(static_cast<unsigned>(channels), 48000, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    ebur128_add_frames_float(st, interleaved.data(), interleaved.size() / static_cast<size_t>(channels));
    Meter m;
    ebur128_loudness_global(st, &m.integrated);
    double peak = 0;
    for (int c = 0; c < channels; ++c) {
        double p = 0;
        ebur128_true_peak(st, static_cast<unsigned>(c), &p);
        peak = std::max(peak, p);
    }
    // A zero peak has no logarithm, so it is reported as -120 dB.
    m.truePeakDb = peak > 0 ? 20 * std::log10(peak) : -120;
    ebur128_destroy(&st);
    return m;
}

// Builds one audio track object. source is a raw fragment holding assetId and generated, speed is
// always 1.0, and gain is a JSON array of {outUs, gainDb} points. A non-empty extra replaces the
// default "isolation":null, so it must start with a comma and supply the isolation field itself.
std::string track(const std::string& id, const std::string& role, const std::string& source, int64_t srcStart,
                  int64_t srcEnd, int64_t outStart, int64_t outEnd, const std::string& gain = "[]",
                  const std::string& extra = "") {
    return R"({"id":")" + id + R"(","role":")" + role + "\"," + source + R"(,"srcStartUs":)" + std::to_string(srcStart) +
           R"(,"srcEndUs":)" + std::to_string(srcEnd) + R"(,"outStartUs":)" + std::to_string(outStart) +
           R"(,"outEndUs":)" + std::to_string(outEnd) + R"(,"speed":1.0,"gain":)" + gain +
           (extra.empty() ? R"(,"isolation":null)" : extra) + "}";
}

// Names asset "a", the one key that sourcesJSON provides.
std::string voiceSource() { return R"("assetId":"a","generated":null)"; }
// A synthesized track: no asset, only a recipe name and a seed.
std::string generated(const std::string& recipe, int seed) {
    return R"("assetId":null,"generated":{"recipe":")" + recipe + R"(","seed":)" + std::to_string(seed) + "}";
}

// A key of the form render.segments answers; the audio track echoes it.
std::string windowKey(int64_t n) {
    std::string key = std::to_string(n);
    return std::string(64 - key.size(), '0') + key;
}

// The sources map for asset "a": the speech file's path and its hash.
std::string sourcesJSON() {
    return R"({"a":{"path":")" + media().speech.string() + R"(","contentHash":")" + media().hash + R"("}})";
}

// A whole plan document; the audio side reads only its audio mix and length.
std::string planJSON(const std::string& tracks, const std::string& target, int64_t durationUs) {
    return R"({"version":1,"canvas":{"format":"vertical","width":1080,"height":1920,"fps":{"num":30,"den":1}},)"
           R"("segments":[],"videoOverlays":[],"textItems":[],"colorStack":[],"background":null,)"
           R"("timeMap":{"entries":[]},"textEntrances":{},"assetContent":{},"durationUs":)" +
           std::to_string(durationUs) + R"(,"audioMix":{"targetLufs":)" + target + R"(,"truePeakDb":-1,"tracks":[)" +
           tracks + "]}}";
}

std::string mixParams(const fs::path& out, const std::string& plan, const std::string& sources = sourcesJSON()) {
    return R"({"outPath":")" + out.string() + R"(","plan":)" + plan + R"(,"sources":)" + sources + "}";
}

// Returns a static null value when the response has no result, so callers can go on calling
// member() after the recorded failure.
const JSONValue& resultOf(const JSONValue& response) {
    static const JSONValue none;
    const JSONValue* r = response.member("result");
    EXPECT_TRUE(r) << response.canonical();
    return r ? *r : none;
}

// The stretch of speech each voice track uses.
constexpr int64_t speechUs = 4'000'000;

// A voice from 0.5 s to 4.5 s, a soft bed at -18 dB across the whole length and a whoosh at -20 dB
// from 4.0 s to 4.6 s, levelled to -16 LUFS. The voice and the whoosh sit at fixed times, so a
// duration shorter than 4.6 s leaves part of them past the end of the plan.
std::string mixedPlan(int64_t durationUs = 6'000'000) {
    return planJSON(track("v", "voice", voiceSource(), 0, speechUs, 500'000, 500'000 + speechUs) + "," +
                        track("bed", "music", generated("soft_bed", 7), 0, durationUs, 0, durationUs,
                              R"([{"outUs":0,"gainDb":-18}])") +
                        "," + track("fx", "sound_effect", generated("whoosh", 3), 0, 600'000, 4'000'000, 4'600'000,
                                    R"([{"outUs":0,"gainDb":-20}])"),
                    "-16", durationUs);
}

} // namespace

namespace {
// A JSON number as a double: a loudness of exactly -16.00 is written as -16.
double numberOf(const JSONValue& v) {
    // An integral JSON number may not parse as a double, so its integer value is the fallback; a
    // non-number reads as 0.
    if (auto d = v.doubleValue()) return *d;
    return static_cast<double>(v.intValue().value_or(0));
}
} // namespace

TEST(AudioMix, ReachesItsTargetUnderTheCeilingByAnIndependentMeter) {
    const fs::path folder = korvel::testing::freshFolder("audio-mix");
    const fs::path out = folder / "mix.m4a";
    // The temp dir points at the test folder so that any scratch file the mix leaves behind shows
    // up in the scan at the end.
    EngineProcess engine({"--cache-dir", (folder / "cache").string()}, {"KORVEL_ENGINE_TEMP_DIR=" + folder.string()});
    engine.sendLine(EngineProcess::request(1, "audio.mix", mixParams(out, mixedPlan())));
    auto response = engine.responseFor(1);
    ASSERT_TRUE(response);
    const JSONValue& r = resultOf(*response);
    // A result that is not an object stops the test before its members are read.
    ASSERT_TRUE(r.isObject());
    EXPECT_EQ(r.member("path")->stringValue(), out.string());
    EXPECT_EQ(r.member("byteLength")->intValue(), static_cast<int64_t>(fs::file_size(out)));
    // The file lasts the plan's 6 s, not the 4.6 s that the last track reaches.
    EXPECT_EQ(r.member("durationUs")->intValue(), 6'000'000);
    EXPECT_EQ(r.member("reachedTarget")->boolValue(), true);
    // The answered loudness is kept to compare with a meter the engine does not share.
    const double answered = numberOf(*r.member("integratedLufs"));

    const auto decoded = decodeWithTool(out, 2);
    // 6 s at 48 kHz is 288000 frames of two samples each.
    EXPECT_EQ(decoded.size(), 2u * 288'000);
    const Meter written = measure(decoded, 2);
    EXPECT_NEAR(written.integrated, answered, 0.1);
    // The file must sit at -16 LUFS only when the engine says it reached the target.
    if (*r.member("reachedTarget")->boolValue()) {
        EXPECT_NEAR(written.integrated, -16, 0.1);
    }

    // The ceiling holds for the sound after AAC coding.
    const fs::path aac = folder / "roundtrip.m4a";
    // The mix is coded again as 256 kb/s AAC and measured, since lossy coding can raise peaks
    // above those of its input.
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -i '" + out.string() + "' -c:a aac -b:a 256k '" + aac.string() + "'"));
    // The ceiling gets 0.1 dB of room after the second coding.
    EXPECT_LE(measure(decodeWithTool(aac, 2), 2).truePeakDb, -1 + 0.1);
    const JSONValue* peak = r.member("truePeakDb");
    ASSERT_TRUE(peak);
    // The answered true peak may pass the -1 dB ceiling by no more than 0.025 dB.
    EXPECT_LE(numberOf(*peak), -1 + 0.02 + 0.005);

    // Nothing of the work is left behind: no scratch file, no partial folder, no journal entry.
    for (const auto& entry : fs::directory_iterator(folder)) {
        // Scratch files would carry "korvel-" in their names; none may remain in the folder.
        EXPECT_EQ(entry.path().filename().string().find("korvel-"), std::string::npos) << entry.path();
    }
    // The cache journal, if it exists at all, holds no entries.
    EXPECT_TRUE(!fs::exists(folder / "cache" / "journal") || fs::is_empty(folder / "cache" / "journal"));
}

TEST(AudioMix, VoiceOnlyWithoutTargetIsWrittenAsMixedAsFloatWav) {
    const fs::path folder = korvel::testing::freshFolder("audio-mix-wav");
    // The upper-case extension is still taken as a WAV.
    const fs::path out = folder / "MIX.WAV";
    EngineProcess engine({"--cache-dir", (folder / "cache").string()});
    // A voice from 0 to 4 s with no target, in a 4 s plan.
    const std::string plan = planJSON(track("v", "voice", voiceSource(), 0, speechUs, 0, speechUs), "null", speechUs);
    engine.sendLine(EngineProcess::request(1, "audio.mix", mixParams(out, plan)));
    auto response = engine.responseFor(1);
    ASSERT_TRUE(response);
    const JSONValue& r = resultOf(*response);
    // With no target there is nothing to miss, so reachedTarget is true.
    EXPECT_EQ(r.member("reachedTarget")->boolValue(), true);
    auto header = runCommand("ffprobe -v error -show_entries stream=codec_name,channels,sample_rate -of csv=p=0 '" +
                             out.string() + "'");
    ASSERT_TRUE(header);
    // ffprobe prints the three fields in its own order: codec, sample rate, channels.
    EXPECT_EQ(*header, "pcm_f32le,48000,2\n");
    const auto decoded = decodeWithTool(out, 2);
    // 4 s at 48 kHz is 192000 stereo frames.
    EXPECT_EQ(decoded.size(), 2u * 192'000);
    // Without a target the file keeps the level it was mixed at, and it must read as the engine
    // answered.
    EXPECT_NEAR(measure(decoded, 2).integrated, numberOf(*r.member("integratedLufs")), 0.1);
}

// A relative outPath is written from the engine's working folder, and the
// answer names the file by its whole path.
TEST(AudioMix, ARelativeOutPathIsAnsweredWhole) {
    const fs::path folder = korvel::testing::freshFolder("audio-mix-relative");
    // The process id keeps two runs of the suite in one working folder from writing the same file.
    const std::string name = "korvel-relative-mix-" + std::to_string(::getpid()) + ".wav";
    // The engine is expected to share the test's working folder, so the relative name lands here.
    const fs::path written = fs::current_path() / name;
    EngineProcess engine({"--cache-dir", (folder / "cache").string()});
    // The name has no folder, so it is relative; a 1 s plan keeps the mix short.
    engine.sendLine(EngineProcess::request(1, "audio.mix", mixParams(name, mixedPlan(1'000'000))));
    auto response = engine.responseFor(1);
    ASSERT_TRUE(response);
    EXPECT_EQ(*resultOf(*response).member("path"), JSONValue(written.string()));
    EXPECT_TRUE(fs::exists(written));
    // The file lies outside the fresh folder, so the test removes it itself.
    fs::remove(written);
}

TEST(AudioMix, FailuresAnswerTheirSentencesAndWriteNothing) {
    const fs::path folder = korvel::testing::freshFolder("audio-mix-failures");
    const fs::path out = folder / "mix.m4a";
    const std::string voice = track("v", "voice", voiceSource(), 0, speechUs, 0, speechUs);
    const std::string ok = planJSON(voice, "-16", speechUs);
    // The unreadable-track case expects the engine to refuse this file with -32002.
    korvel::testing::writeWideWav(folder / "wide.wav", 65535, 5);
    const std::string wideHash = sha256sum(folder / "wide.wav");
    // Each case has one defect and expects its exact code and sentence. All cases run against one
    // engine, in order.
    struct Case {
        std::string params;
        int64_t code;
        std::string message;
    } cases[] = {
        {R"({"outPath":")" + out.string() + R"(","sources":{}})", -32602, "audio.mix needs a plan."},
        {R"({"outPath":")" + out.string() + R"(","plan":)" + ok + R"(,"sources":[]})", -32602,
         "An audio render needs its sources."},
        {mixParams(out, planJSON(track("t9", "voice", R"("assetId":null,"generated":null)", 0, 1, 0, 1), "null", speechUs)),
         -32602, "Audio track t9 names no source."},
        {mixParams(out, ok, "{}"), -32602, "The plan uses a, and it is not among the sources."},
        {mixParams(out, ok, R"({"a":{"path":")" + media().speech.string() + R"(","contentHash":"00"}})"), -32001,
         "speech.m4a changed since it was imported."},
        {mixParams(out, planJSON(track("v", "voice", voiceSource(), 0, speechUs, 0, speechUs,
                                       R"([{"outUs":0,"gainDb":1e300}])"), "null", speechUs)),
         -32602, "Audio track v has a gain out of range."},
        {mixParams(out, planJSON(voice, "1e300", speechUs)), -32602, "The audio mix has a loudness target out of range."},
        {mixParams(folder / "mix.ogg", ok), -32602,
         "outPath must end in .wav, .m4a, .mp4, .mov or .caf, got .ogg."},
        {mixParams(media().speech, ok), -32602, "outPath must not be one of the plan's sources."},
        // A writer error reaches the client in the media-failure wording.
        {mixParams(folder / "notes.txt" / "mix.m4a", ok), -32003, "mix.m4a could not be written."},
        // Tracks that play past the end of the plan are checked all the same.
        {mixParams(out, planJSON(voice + "," + track("late", "music", R"("assetId":"nope","generated":null)", 0,
                                                     1'000'000, 5'000'000, 6'000'000), "null", 2'000'000)),
         -32602, "The plan uses nope, and it is not among the sources."},
        {mixParams(out, planJSON(voice + "," + track("late", "sound_effect", generated("nope", 1), 0, 1'000'000,
                                                     5'000'000, 6'000'000), "null", 2'000'000)),
         -32602, "Unknown sound recipe: nope."},
        {mixParams(out, planJSON(track("w", "music", R"("assetId":"w","generated":null)", 0, 1'000'000, 0, 1'000'000),
                                 "null", 1'000'000),
                   R"({"w":{"path":")" + (folder / "wide.wav").string() + R"(","contentHash":")" + wideHash + R"("}})"),
         -32002, "This audio track cannot be read."},
    };
    // Made after the cases are built and before any request, so notes.txt is a file where a later
    // case needs a folder, and writing fails with -32003.
    std::ofstream(folder / "notes.txt") << "a file, not a folder";
    EngineProcess engine({"--cache-dir", (folder / "cache").string()});
    int64_t id = 1;
    for (const auto& c : cases) {
        engine.sendLine(EngineProcess::request(id, "audio.mix", c.params));
        // Each case gets the next id, and the response is matched to it.
        auto response = engine.responseFor(id++);
        ASSERT_TRUE(response);
        const JSONValue* error = response->member("error");
        ASSERT_TRUE(error) << c.message;
        EXPECT_EQ(error->member("code")->intValue(), c.code) << c.message;
        // The whole message is compared, not a prefix.
        EXPECT_EQ(error->member("message")->stringValue(), c.message);
    }
    // A request with no outPath fails the contract check before any of the sentences above.
    engine.sendLine(EngineProcess::request(id, "audio.mix", R"({"plan":{},"sources":{}})"));
    auto response = engine.responseFor(id);
    ASSERT_TRUE(response);
    // rfind from position 0 can match only at the start, so this checks a prefix.
    EXPECT_EQ(response->member("error")->member("message")->stringValue()->rfind("Params do not match the contract: ", 0), 0u);
    // No case, including the one that writes below notes.txt, leaves a file at out.
    EXPECT_FALSE(fs::exists(out));
    // The source that one case named as outPath is unchanged.
    EXPECT_EQ(sha256sum(media().speech), media().hash);
}

TEST(AudioMix, AnEmptyMixIsAReadableFileInEveryFormat) {
    const fs::path folder = korvel::testing::freshFolder("audio-mix-empty");
    EngineProcess engine({"--cache-dir", (folder / "cache").string()});
    int64_t id = 1;
    // Each extension the engine accepts, each given a plan with no tracks and a length of 0.
    for (const std::string name : {"mix.wav", "mix.m4a", "mix.mp4", "mix.mov", "mix.caf"}) {
        const fs::path out = folder / name;
        engine.sendLine(EngineProcess::request(id, "audio.mix", mixParams(out, planJSON("", "null", 0))));
        auto response = engine.responseFor(id++);
        ASSERT_TRUE(response);
        // The answer reports no duration.
        EXPECT_EQ(resultOf(*response).member("durationUs")->intValue(), 0) << name;
        auto probed = runCommand("ffprobe -v error -show_entries stream=sample_rate,channels -of csv=p=0 '" +
                                 out.string() + "'");
        ASSERT_TRUE(probed) << name;
        // Even when empty, each file declares 48 kHz stereo.
        EXPECT_EQ(*probed, "48000,2\n") << name;
        // Decoding yields no samples at all.
        EXPECT_TRUE(decodeWithTool(out, 2).empty()) << name;
    }
}

// 200 tracks of 20 ms cut one after another from one source mix to the same
// samples as one track of the whole stretch.
TEST(AudioMix, ManyShortTracksOfOneSourceMixLikeOneTrack) {
    const fs::path folder = korvel::testing::freshFolder("audio-mix-many");
    const fs::path source = folder / "tone.flac";
    // amerge joins the two mono sines into one stereo stream, the first input as the first
    // channel, stored losslessly as FLAC.
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=220:sample_rate=48000:duration=5' "
                           "-f lavfi -i 'sine=frequency=330:sample_rate=48000:duration=5' -filter_complex amerge "
                           "-c:a flac '" + source.string() + "'"));
    const std::string sources =
        R"({"m":{"path":")" + source.string() + R"(","contentHash":")" + sha256sum(source) + R"("}})";
    const std::string music = R"("assetId":"m","generated":null)";
    // 200 pieces of 20 ms make 4 s.
    constexpr int64_t piece = 20'000, count = 200, length = piece * count;
    std::string many;
    for (int64_t i = 0; i < count; ++i) {
        if (i > 0) many += ",";
        // Piece i reads 20 ms of source from 0.5 s + i·20 ms and plays it at i·20 ms. Piece 3, for
        // example, reads 560000 to 580000 µs and plays from 60000 to 80000 µs.
        many += track("t" + std::to_string(i), "music", music, 500'000 + i * piece, 500'000 + (i + 1) * piece,
                      i * piece, (i + 1) * piece, R"([{"outUs":0,"gainDb":-6}])");
    }
    // The same 4 s of source as one track, with the same -6 dB gain.
    const std::string one = track("all", "music", music, 500'000, 500'000 + length, 0, length, R"([{"outUs":0,"gainDb":-6}])");
    EngineProcess engine({"--cache-dir", (folder / "cache").string()});
    engine.sendLine(EngineProcess::request(1, "audio.mix", mixParams(folder / "many.wav", planJSON(many, "null", length), sources)));
    // Both requests are sent before either is read.
    engine.sendLine(EngineProcess::request(2, "audio.mix", mixParams(folder / "one.wav", planJSON(one, "null", length), sources)));
    // The two mixes run side by side; either may answer first.
    std::set<int64_t> answered;
    while (answered.size() < 2) {
        // readJSON returns the next line whatever it is, unlike responseFor.
        auto response = engine.readJSON();
        ASSERT_TRUE(response);
        // Progress comes beside the answers.
        if (response->member("method")) continue;
        ASSERT_TRUE(response->member("id"));
        ASSERT_TRUE(resultOf(*response).isObject());
        // A set collects the ids, so the loop needs two distinct answers before it ends.
        answered.insert(response->member("id")->intValue().value_or(0));
    }
    const auto manySamples = decodeWithTool(folder / "many.wav", 2), oneSamples = decodeWithTool(folder / "one.wav", 2);
    // 4 s of stereo at 48 kHz.
    ASSERT_EQ(oneSamples.size(), 2u * 192'000);
    // Requiring more than -30 LUFS keeps the comparison from passing on two silent files.
    EXPECT_GT(measure(oneSamples, 2).integrated, -30);
    // Equal decoded samples show the cuts add nothing at their joins.
    EXPECT_TRUE(manySamples == oneSamples);
    // Equal file hashes extend this to the headers too.
    EXPECT_EQ(sha256sum(folder / "many.wav"), sha256sum(folder / "one.wav"));
}

TEST(AudioMix, CancellationLeavesNothingBehind) {
    const fs::path folder = korvel::testing::freshFolder("audio-mix-cancel");
    const fs::path out = folder / "mix.m4a";
    EngineProcess engine({"--cache-dir", (folder / "cache").string()}, {"KORVEL_ENGINE_TEMP_DIR=" + folder.string()});
    // 120 s of plan keeps the mix busy long enough for the cancel to arrive while it runs.
    engine.sendLine(EngineProcess::request(1, "audio.mix", mixParams(out, mixedPlan(120'000'000))));
    // The cancel is a notification naming request 1; it carries no id of its own.
    engine.sendLine(R"({"jsonrpc":"2.0","method":"$/cancel","params":{"id":1}})");
    auto response = engine.responseFor(1);
    ASSERT_TRUE(response);
    ASSERT_TRUE(response->member("error"));
    // The cancelled request still answers, with an error of code -32800.
    EXPECT_EQ(response->member("error")->member("code")->intValue(), -32800);
    // Neither the output nor any scratch file remains.
    EXPECT_FALSE(fs::exists(out));
    for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_EQ(entry.path().filename().string().find("korvel-"), std::string::npos) << entry.path();
    }
    EXPECT_TRUE(!fs::exists(folder / "cache" / "journal") || fs::is_empty(folder / "cache" / "journal"));
}

// A scratch folder the user named that does not exist yet is made; one
// that can't be (below a file) is named, and nothing is written.
TEST(AudioMix, AScratchFolderThatCantBeWrittenIsNamedAndNothingIsWritten) {
    const fs::path folder = korvel::testing::freshFolder("audio-mix-scratch");
    std::ofstream(folder / "file") << "not a folder";
    // missing is two levels deep and absent. unwritable lies below a regular file, so it can never
    // be made.
    const fs::path missing = folder / "missing" / "deeper", unwritable = folder / "file" / "scratch";
    // Both cases share the folder and out. The first removes its out so that the second's check
    // that nothing was written means something.
    for (const fs::path& scratch : {missing, unwritable}) {
        SCOPED_TRACE(scratch.string());
        const fs::path out = folder / "mix.m4a";
        // Each case starts its own engine, since the temp dir is read from the environment.
        EngineProcess engine({"--cache-dir", (folder / "cache").string()},
                             {"KORVEL_ENGINE_TEMP_DIR=" + scratch.string()});
        engine.sendLine(EngineProcess::request(1, "audio.mix", mixParams(out, mixedPlan(2'000'000))));
        auto response = engine.responseFor(1);
        ASSERT_TRUE(response);
        if (scratch == missing) {
            EXPECT_TRUE(response->member("result")) << response->canonical();
            EXPECT_TRUE(fs::exists(out));
            // The engine made the whole missing path and left it empty.
            EXPECT_TRUE(fs::is_directory(scratch));
            EXPECT_TRUE(fs::is_empty(scratch));
            fs::remove(out);
            continue;
        }
        ASSERT_TRUE(response->member("error"));
        // -32003 is the media-failure code, and the sentence names the scratch files rather than
        // the output.
        EXPECT_EQ(response->member("error")->member("code")->intValue(), -32003);
        EXPECT_EQ(*response->member("error")->member("message")->stringPtr(),
                  "The mix's scratch files could not be written.");
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST(AudioSegments, DecodeToTheMixWithNoLagAfterTheSkip) {
    const fs::path folder = korvel::testing::freshFolder("audio-segments");
    EngineProcess engine({"--cache-dir", (folder / "cache").string()});
    // No target and only a voice: the mix file is the mix the segments are cut from.
    const int64_t duration = 5'000'000;
    // The -3 dB gain makes this voice differ from its source, and the test expects its segments to
    // carry no copied field.
    const std::string plan = planJSON(track("v", "voice", voiceSource(), 0, speechUs, 300'000, 300'000 + speechUs,
                                            R"([{"outUs":0,"gainDb":-3}])"),
                                      "null", duration);
    // The mix is written first as a WAV, giving the reference samples the segments are compared
    // with.
    engine.sendLine(EngineProcess::request(1, "audio.mix", mixParams(folder / "mix.wav", plan)));
    ASSERT_TRUE(engine.responseFor(1));
    // 5 s of mono at 48 kHz is 240000 samples.
    const auto mix = decodeWithTool(folder / "mix.wav", 1);
    ASSERT_EQ(mix.size(), 240'000u);

    // Windows of 1 s at the start, back to back, in between and at the end of the plan.
    struct Window {
        int64_t startUs, endUs;
    } windows[] = {{0, 1'000'000}, {1'000'000, 2'000'000}, {2'500'000, 3'500'000}, {4'000'000, 5'000'000}};
    int64_t id = 2;
    for (const auto& w : windows) {
        const fs::path seg = folder / ("seg-" + std::to_string(w.startUs) + ".m4s");
        // Each window uses its request id as its key, so the echoed key can be checked against it.
        engine.sendLine(EngineProcess::request(
            id, "render.segment",
            R"({"key":")" + windowKey(id) + R"(","variant":"after","track":"audio","outStartUs":)" +
                std::to_string(w.startUs) + R"(,"outEndUs":)" + std::to_string(w.endUs) + R"(,"outPath":")" +
                seg.string() + R"(","plan":)" + plan + R"(,"sources":)" + sourcesJSON() + "}"));
        auto response = engine.responseFor(id);
        ASSERT_TRUE(response);
        const JSONValue& r = resultOf(*response);
        EXPECT_EQ(r.member("key")->stringValue(), windowKey(id));
        // Every segment starts at time 0 within itself.
        EXPECT_EQ(r.member("firstPtsUs")->intValue(), 0);
        // durationUs is the window's length, 1 s for each.
        EXPECT_EQ(r.member("durationUs")->intValue(), w.endUs - w.startUs);
        EXPECT_EQ(r.member("cached")->boolValue(), false);
        // A mixed segment has no copied field at all.
        EXPECT_EQ(r.member("copied"), nullptr);
        EXPECT_EQ(r.member("byteLength")->intValue(), static_cast<int64_t>(fs::file_size(seg)));
        ++id;

        // Every packet decoded as stored, then the edit list's skip dropped by hand.
        const int64_t start = w.startUs * 48 / 1000, end = w.endUs * 48 / 1000;
        // ds, first and skip locate the window within the stored frames of 1024 samples. For the
        // window at 1 s, start is 48000, ds is 50112, first is 50112/1024 - 1 = 47, and skip is
        // 50112 - 47·1024 = 1984 samples to drop from the decoded start.
        const int64_t ds = start + 2112;
        const int64_t first = ds < 2048 ? 0 : ds / 1024 - 1;
        const int64_t skip = ds - first * 1024;
        // -ignore_editlist keeps the samples the segment's edit list would hide, so the skip is
        // applied here by hand.
        const auto decoded = decodeWithTool(seg, 1, "-ignore_editlist 1");
        // There must be enough samples to cover the skip plus the whole window.
        ASSERT_GE(static_cast<int64_t>(decoded.size()), skip + (end - start)) << w.startUs;
        // Normalised correlation of the mix against the segment shifted by lag. 2000 samples are
        // left out at each end, so for a 1 s window i runs from 2000 to 45999 and a lag of ±64
        // stays in range. Zero energy on either side gives 0.
        auto correlation = [&](int64_t lag) {
            double xy = 0, xx = 0, yy = 0;
            for (int64_t i = 2000; i < end - start - 2000; ++i) {
                const double x = mix[static_cast<size_t>(start + i)];
                const double y = decoded[static_cast<size_t>(skip + i + lag)];
                xy += x * y;
                xx += x * x;
                yy += y * y;
            }
            return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
        };
        int64_t best = 0;
        // Lags from -64 to 64 are tried; the strict comparison keeps the earlier lag on ties. The
        // best lag must be 0, with a correlation above 0.95.
        for (int64_t lag = -64; lag <= 64; ++lag)
            if (correlation(lag) > correlation(best)) best = lag;
        EXPECT_EQ(best, 0) << w.startUs;
        EXPECT_GT(correlation(0), 0.95) << w.startUs;
    }

    // 9 to 10 s lies past the 5 s plan.
    engine.sendLine(EngineProcess::request(
        id, "render.segment",
        R"({"key":")" + windowKey(id) + R"(","variant":"after","track":"audio","outStartUs":9000000,"outEndUs":10000000,"outPath":")" +
            (folder / "late.m4s").string() + R"(","plan":)" + plan + R"(,"sources":)" + sourcesJSON() + "}"));
    auto late = engine.responseFor(id);
    ASSERT_TRUE(late && late->member("error"));
    // The refusal sentence is compared whole.
    EXPECT_EQ(late->member("error")->member("message")->stringValue(), "This audio segment lies past the end of the plan.");
    EXPECT_FALSE(fs::exists(folder / "late.m4s"));
}

TEST(AudioSegments, AnUntouchedVoiceIsCopiedForBothVariants) {
    const fs::path folder = korvel::testing::freshFolder("audio-copied");
    EngineProcess engine({"--cache-dir", (folder / "cache").string()});
    const int64_t duration = 3'000'000;
    // No gain, no isolation, speed 1 and no target: the voice plays its source untouched.
    const std::string plan = planJSON(track("v", "voice", voiceSource(), 0, duration, 0, duration), "null", duration);
    int64_t id = 1;
    // Both variants of the window share one key.
    for (const char* variant : {"after", "before"}) {
        const fs::path seg = folder / (std::string(variant) + ".m4s");
        engine.sendLine(EngineProcess::request(
            id, "render.segment",
            R"({"key":")" + windowKey(12) + R"(","variant":")" + std::string(variant) +
                R"(","track":"audio","outStartUs":1000000,"outEndUs":2000000,"outPath":")" + seg.string() +
                R"(","plan":)" + plan + R"(,"sources":)" + sourcesJSON() + "}"));
        auto response = engine.responseFor(id++);
        ASSERT_TRUE(response);
        const JSONValue& r = resultOf(*response);
        // Both variants are copied rather than mixed.
        EXPECT_EQ(r.member("copied")->boolValue(), true) << variant;
        EXPECT_EQ(r.member("cached")->boolValue(), false);
        // byteLength matches the segment written to disk.
        EXPECT_EQ(r.member("byteLength")->intValue(), static_cast<int64_t>(fs::file_size(seg)));
        // At least 1 s of mono samples decodes from the copy.
        EXPECT_GE(decodeWithTool(seg, 1).size(), 48'000u) << variant;
        // The copy reports 50 frames for the 1 s window.
        EXPECT_EQ(r.member("frameCount")->intValue(), 50);
    }
}

namespace {

// A mono AAC voice of 4 s made from lavfi sources, so the bytes pinned below
// are the engine's own: its path and its hash.
const std::pair<fs::path, std::string>& pinnedVoice() {
    // The lambda runs once, on first use: a 300 Hz sine scaled to 0.4 with a 3 Hz tremolo, coded
    // as mono AAC at 128 kb/s.
    static const std::pair<fs::path, std::string> made = [] {
        const fs::path voice = fs::path(korvel::testing::freshFolder("audio-pinned-media")) / "voice.m4a";
        EXPECT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=300:sample_rate=48000:duration=4' "
                               "-af 'volume=0.4,tremolo=f=3:d=0.8' -ac 1 -c:a aac -b:a 128k '" + voice.string() + "'"));
        return std::pair{voice, sha256sum(voice)};
    }();
    return made;
}

// The hash can be overridden so a test can send a wrong one for the same path.
std::string pinnedSources(const std::string& hash = pinnedVoice().second) {
    return R"({"a":{"path":")" + pinnedVoice().first.string() + R"(","contentHash":")" + hash + R"("}})";
}

// Every part of the mix at work: a voice with a gain ramp, a faster cut of
// it, an isolated one, a bed, an effect; levelled to `target`.
std::string pinnedPlan(const std::string& target) {
    // Track f is written out in full because track() fixes speed at 1.0; 1 s of source at speed
    // 1.25 fills 5.0 to 5.8 s. Track v has gain points of -3 dB at 0 and +2 dB at 2 s of output.
    return planJSON(track("v", "voice", voiceSource(), 0, 3'000'000, 500'000, 3'500'000,
                          R"([{"outUs":0,"gainDb":-3},{"outUs":2000000,"gainDb":2}])") +
                        "," +
                        R"({"id":"f","role":"voice","assetId":"a","generated":null,"srcStartUs":1000000,"srcEndUs":2000000,)"
                        R"("outStartUs":5000000,"outEndUs":5800000,"speed":1.25,"gain":[],"isolation":null})" +
                        "," +
                        track("i", "voice", voiceSource(), 2'000'000, 3'000'000, 3'600'000, 4'600'000, "[]",
                              R"(,"isolation":{"wet":0.5})") +
                        "," +
                        track("bed", "music", generated("soft_bed", 7), 0, 6'000'000, 0, 6'000'000,
                              R"([{"outUs":0,"gainDb":-18}])") +
                        "," +
                        track("fx", "sound_effect", generated("whoosh", 3), 0, 600'000, 4'000'000, 4'600'000,
                              R"([{"outUs":0,"gainDb":-20}])"),
                    target, 6'000'000);
}

// The key is always windowKey(11). An empty sources leaves the field out entirely, which is how
// the "needs its sources" refusal is reached.
std::string audioSegment(const std::string& variant, int64_t startUs, int64_t endUs, const fs::path& out,
                         const std::string& plan, const std::optional<std::string>& sources = pinnedSources()) {
    return R"({"key":")" + windowKey(11) + R"(","variant":")" + variant + R"(","track":"audio","outStartUs":)" + std::to_string(startUs) +
           R"(,"outEndUs":)" + std::to_string(endUs) + R"(,"outPath":")" + out.string() + R"(","plan":)" + plan +
           (sources ? R"(,"sources":)" + *sources : std::string()) + "}";
}

// One voice track of an asset named by 65 characters, isolated; `generated`
// makes its sound itself.
std::string longIdPlan(const std::string& generated) {
    // An empty generated gives "generated":null; otherwise the fragment must begin with a comma.
    // Refusals quote the 65-character id as its first 64 characters and an ellipsis.
    const std::string source = R"("assetId":")" + std::string(65, 'x') + "\"" +
                               (generated.empty() ? R"(,"generated":null)" : generated);
    return planJSON(track("v", "voice", source, 0, 1'000'000, 0, 1'000'000, "[]", R"(,"isolation":{"wet":0.5})"), "null",
                    1'000'000);
}

} // namespace

// The mix file's bytes and its answer never drift: they are what a client
// has already measured and placed.
TEST(AudioMix, TheFileAndItsAnswerArePinned) {
    const fs::path folder = korvel::testing::freshFolder("audio-mix-pinned");
    // Both cases write a WAV of the same 6 s plan. The voice-only test shows such a file is 48 kHz
    // stereo float, so its samples take 6 × 48000 × 2 × 4 = 2304000 bytes, 94 fewer than
    // byteLength.
    struct Case {
        std::string name, target, sha256;
        int64_t byteLength;
        double integratedLufs, truePeakDb;
        bool reachedTarget;
    } cases[] = {
        {"levelled", "-16", "9e3f6b0916a8851189181ce358972febb1736574ed3e6c5992a73c7edf710ddb", 2304094, -15.98, -6.32, true},
        {"kept level", "null", "cda96d823d60f1fae0f86efb6e9325115dc871c3b4e1afb99af310021d3ae083", 2304094, -17.78, -8.11, true},
    };
    // One engine answers both cases in turn.
    EngineProcess engine({"--cache-dir", (folder / "cache").string()});
    int64_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = folder / (c.name + ".wav");
        engine.sendLine(EngineProcess::request(id, "audio.mix", mixParams(out, pinnedPlan(c.target), pinnedSources())));
        auto response = engine.responseFor(id++);
        ASSERT_TRUE(response);
        const JSONValue& r = resultOf(*response);
        ASSERT_TRUE(r.isObject());
        // The hash pins every byte the mix wrote.
        EXPECT_EQ(sha256sum(out), c.sha256);
        EXPECT_EQ(r.member("path")->stringValue(), out.string());
        EXPECT_EQ(r.member("byteLength")->intValue(), c.byteLength);
        EXPECT_EQ(r.member("durationUs")->intValue(), 6'000'000);
        // The numbers are compared exactly, as the engine writes them.
        EXPECT_EQ(numberOf(*r.member("integratedLufs")), c.integratedLufs);
        EXPECT_EQ(numberOf(*r.member("truePeakDb")), c.truePeakDb);
        EXPECT_EQ(r.member("reachedTarget")->boolValue(), c.reachedTarget);
    }
}

// A window's sound never drifts either: cut from the stream of the whole
// mix for each variant, at the start, inside and at the end, or copied from
// an untouched voice.
TEST(AudioSegments, TheBytesOfAWindowArePinned) {
    const fs::path folder = korvel::testing::freshFolder("audio-segments-pinned");
    // A voice left untouched for 3 s; the copied cases use this plan.
    const std::string untouched =
        planJSON(track("v", "voice", voiceSource(), 0, 3'000'000, 0, 3'000'000), "null", 3'000'000);
    // copied marks the cases answered by copying the voice. Both variants of the untouched plan
    // expect the same bytes.
    struct Case {
        std::string plan, variant;
        int64_t startUs, endUs;
        std::string sha256;
        int64_t byteLength, frameCount;
        bool copied;
    } cases[] = {
        {pinnedPlan("-16"), "after", 0, 1'000'000, "5d115a9bea6586d3cd935bbafb41b761776eb079e468ea74f51dd1a8cbf66806", 13734, 49, false},
        {pinnedPlan("-16"), "after", 2'500'000, 3'500'000, "e593fa4c733b9b0fa583e2ebd278317abdea3563b462a68827c626aa65a9e939", 18725, 50, false},
        {pinnedPlan("-16"), "after", 5'000'000, 6'000'000, "7de2a34703fdecbec0428a4399e0b06a6b2d0ebbda749e7cdb6b870e34afccab", 21270, 49, false},
        {pinnedPlan("-16"), "before", 1'000'000, 2'000'000, "8edaed22697b3937028e4da413c03da50030dd78afcccad317db3793b4187eb9", 4003, 50, false},
        {untouched, "after", 1'000'000, 2'000'000, "788147ed9655524f670efe88da31ae394d94e25e2c1bf24a88e4607f97464935", 16144, 50, true},
        {untouched, "before", 1'000'000, 2'000'000, "788147ed9655524f670efe88da31ae394d94e25e2c1bf24a88e4607f97464935", 16144, 50, true},
    };
    EngineProcess engine({"--cache-dir", (folder / "cache").string()});
    int64_t id = 1;
    for (const Case& c : cases) {
        // The suffix keeps names apart: without it the untouched "before" case would reuse
        // before-1000000, the name of the mixed case.
        const std::string name = c.variant + "-" + std::to_string(c.startUs) + (c.copied ? "-copied" : "");
        SCOPED_TRACE(name);
        const fs::path out = folder / (name + ".m4s");
        // Every case is sent with the pinned sources and the key windowKey(11).
        engine.sendLine(EngineProcess::request(id, "render.segment", audioSegment(c.variant, c.startUs, c.endUs, out, c.plan)));
        auto response = engine.responseFor(id++);
        ASSERT_TRUE(response);
        const JSONValue& r = resultOf(*response);
        ASSERT_TRUE(r.isObject());
        EXPECT_EQ(sha256sum(out), c.sha256);
        EXPECT_EQ(r.member("byteLength")->intValue(), c.byteLength);
        EXPECT_EQ(r.member("frameCount")->intValue(), c.frameCount);
        EXPECT_EQ(r.member("durationUs")->intValue(), c.endUs - c.startUs);
        // The copied field is present only on copied answers.
        EXPECT_EQ(r.member("copied") != nullptr, c.copied);
    }
}

// What the audio track of render.segment refuses, in its own sentences, and
// that nothing is written for it.
TEST(AudioSegments, FailuresAnswerTheirSentencesAndWriteNothing) {
    const fs::path folder = korvel::testing::freshFolder("audio-segments-failures");
    const fs::path out = folder / "s.m4s";
    // The unreadable-source case expects the engine to refuse this file with -32002.
    korvel::testing::writeWideWav(folder / "wide.wav", 65535, 5);
    const std::string wide =
        R"({"w":{"path":")" + (folder / "wide.wav").string() + R"(","contentHash":")" + sha256sum(folder / "wide.wav") + R"("}})";
    // An untouched voice, so the "changed source, copied" case reaches its hash check through the
    // copy path.
    const std::string voiceOnly = planJSON(track("v", "voice", voiceSource(), 0, 3'000'000, 0, 3'000'000), "null", 3'000'000);
    // Each case names what it tests. All cases share out, so each must leave nothing there.
    struct Case {
        std::string what, params;
        int64_t code;
        std::string message;
    } cases[] = {
        {"no sources", audioSegment("after", 0, 1'000'000, out, pinnedPlan("-16"), std::nullopt), -32602,
         "An audio render needs its sources."},
        {"a source not sent", audioSegment("after", 0, 1'000'000, out, pinnedPlan("-16"), "{}"), -32602,
         "The plan uses a, and it is not among the sources."},
        {"a track of no source",
         audioSegment("after", 0, 1'000'000, out,
                      planJSON(track("t9", "voice", R"("assetId":null,"generated":null)", 0, 1, 0, 1), "null", 1'000'000)),
         -32602, "Audio track t9 names no source."},
        {"an unknown recipe",
         audioSegment("before", 0, 1'000'000, out,
                      planJSON(track("fx", "voice", generated("nope", 1), 0, 1'000'000, 0, 1'000'000), "null", 1'000'000)),
         -32602, "Unknown sound recipe: nope."},
        {"a gain out of range",
         audioSegment("after", 0, 1'000'000, out,
                      planJSON(track("v", "voice", voiceSource(), 0, 1'000'000, 0, 1'000'000, R"([{"outUs":0,"gainDb":1e300}])"),
                               "null", 1'000'000)),
         -32602, "Audio track v has a gain out of range."},
        {"a changed source, mixed", audioSegment("after", 0, 1'000'000, out, pinnedPlan("-16"), pinnedSources("00")),
         -32001, "voice.m4a changed since it was imported."},
        {"a changed source, copied", audioSegment("after", 0, 1'000'000, out, voiceOnly, pinnedSources("00")), -32001,
         "voice.m4a changed since it was imported."},
        {"an unreadable source",
         audioSegment("after", 0, 1'000'000, out,
                      planJSON(track("w", "music", R"("assetId":"w","generated":null)", 0, 1'000'000, 0, 1'000'000),
                               "null", 1'000'000),
                      wide),
         -32002, "This audio track cannot be read."},
        {"a window past the end", audioSegment("after", 7'000'000, 8'000'000, out, pinnedPlan("-16")), -32602,
         "This audio segment lies past the end of the plan."},
        // Quoted as the pictures quote it, however the track meets it.
        {"a long id not sent, read", audioSegment("after", 0, 1'000'000, out, longIdPlan(""), "{}"), -32602,
         "The plan uses " + std::string(64, 'x') + "\u2026, and it is not among the sources."},
        {"a long id not sent, isolated",
         audioSegment("after", 0, 1'000'000, out, longIdPlan(R"(,"generated":{"recipe":"soft_bed","seed":1})"), "{}"),
         -32602, "The plan uses " + std::string(64, 'x') + "\u2026, and it is not among the sources."},
    };
    EngineProcess engine({"--cache-dir", (folder / "cache").string()});
    int64_t id = 1;
    for (const auto& c : cases) {
        // Each refusal is sent as a render.segment of the audio track, with its own id.
        engine.sendLine(EngineProcess::request(id, "render.segment", c.params));
        auto response = engine.responseFor(id++);
        ASSERT_TRUE(response) << c.what;
        const JSONValue* error = response->member("error");
        // The whole response is printed when it holds no error.
        ASSERT_TRUE(error) << c.what << ": " << response->canonical();
        EXPECT_EQ(error->member("code")->intValue(), c.code) << c.what;
        // The sentence is compared whole, including the quoted, shortened id.
        EXPECT_EQ(error->member("message")->stringValue(), c.message) << c.what;
        // Since every case shares out, a file written by one case would fail this check in every
        // case after it.
        EXPECT_FALSE(fs::exists(out)) << c.what;
    }
}

#endif
