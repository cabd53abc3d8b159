// analysis.run and analysis.known as the editor sees them: JSON-RPC lines to
// the real engine, sound and pictures made with the ffmpeg tool.

#include "EngineProcess.hpp"
#include "Core/Analysis/Fingerprint.hpp"
#include "tests/support/Shell.hpp"

#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <ebur128.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace korvel;
using korvel::testing::EngineProcess;
using korvel::testing::runCommand;
using korvel::testing::sha256sum;
namespace fs = std::filesystem;

namespace {

// Runs a shell command that makes test media and records a fatal failure with the command text
// when it fails. ASSERT_TRUE returns only from this helper, so the caller keeps running, and a
// failed media command shows up first here and then in whatever the test reads next.
void make(const std::string& command) { ASSERT_TRUE(runCommand(command)) << command; }

// Builds the shared test media in one fresh folder. gapped and speech are mono float WAVs the
// engine reads sample for sample, movie has both a picture and sound, and silent has a picture
// only.
struct Sounds {
    fs::path folder, gapped, speech, movie, silent;
    Sounds() {
        folder = korvel::testing::freshFolder("analysis-sounds");
        // 1 s of a 1 kHz tone at half scale, 1 s of digital silence, 1 s of tone:
        // float samples at 48 kHz, so the engine reads them exactly.
        gapped = folder / "gapped.wav";
        // Between t=1 and t=2 the expression yields 0, and elsewhere a sine of amplitude 0.5. At
        // 48 kHz the 3 s file holds 144000 samples, and with 10 ms windows the gap covers windows
        // 100 through 199.
        make("ffmpeg -nostdin -v error -y -f lavfi -i \"aevalsrc='if(between(t,1,2),0,0.5*sin(2*PI*1000*t))':s=48000:d=3\" "
             "-c:a pcm_f32le '" + gapped.string() + "'");
        // Phrases of changing loudness with pauses.
        speech = folder / "phrases.wav";
        // The level cycles through 0.05, 0.35 and 0.65, one step every 1.5 s, and the gt() term
        // mutes the first 0.4 s of each step. At t=2.0, for example, the step index is 1, so the
        // level is 0.35; mod(2.0,1.5)=0.5 is past 0.4, so the tone is on. Nine seconds give six
        // voiced stretches.
        make("ffmpeg -nostdin -v error -y -f lavfi -i \"aevalsrc='(0.05+0.3*mod(floor(t/1.5),3))*sin(2*PI*330*t)*"
             "gt(mod(t,1.5),0.4)':s=48000:d=9\" -c:a pcm_f32le '" + speech.string() + "'");
        movie = folder / "clip.mp4";
        // A 2 s test picture with a 440 Hz sine coded as AAC; -shortest ends the file with the
        // shorter of the two streams.
        make("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -f lavfi -i "
             "sine=f=440:d=2 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest '" + movie.string() + "'");
        silent = folder / "silent.mp4";
        // Video only, with no audio stream, so the sound analyses of it are refused.
        make("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25:duration=1 -c:v libx264 "
             "-pix_fmt yuv420p '" + silent.string() + "'");
    }
};

// The function-local static builds the media once per test process, on the first call, and every
// later test reuses the same files.
const Sounds& sounds() {
    static Sounds s;
    return s;
}

// Values are spliced into the JSON without escaping, so ids and paths must need none. extra is
// appended after the kind's closing quote and must begin with a comma. An empty hash makes the
// helper hash the file itself; the cache test passes a saved hash because by then the file has
// been removed.
std::string analysisParams(const std::string& assetId, const fs::path& file, const std::string& kind,
                           const std::string& extra = "", const std::string& hash = "") {
    return R"({"assetId":")" + assetId + R"(","source":{"path":")" + file.string() + R"(","contentHash":")" +
           (hash.empty() ? sha256sum(file) : hash) + R"("},"kind":")" + kind + "\"" + extra + "}";
}

// Sends one request and waits for the response with the same id, gathering progress notifications
// into progress when it is given. Failures are recorded with EXPECT and ADD_FAILURE rather than
// ASSERT so the helper can still return a value: a default JSONValue when there is no response or
// when the response holds no result.
JSONValue resultOf(EngineProcess& engine, int64_t id, const std::string& method, const std::string& params,
                   std::vector<JSONValue>* progress = nullptr) {
    engine.sendLine(EngineProcess::request(id, method, params));
    auto response = engine.responseFor(id, progress);
    // The engine's stderr is attached so a crash or a missing answer shows its cause in the
    // failure.
    EXPECT_TRUE(response) << engine.stderrText();
    if (!response) return {};
    if (const JSONValue* r = response->member("result")) return *r;
    ADD_FAILURE() << response->canonical();
    return {};
}

// The same exchange as resultOf, but it returns the error object. A response without an error
// yields a default JSONValue, so the caller's comparison of the code fails.
JSONValue errorOf(EngineProcess& engine, int64_t id, const std::string& method, const std::string& params) {
    engine.sendLine(EngineProcess::request(id, method, params));
    auto response = engine.responseFor(id);
    EXPECT_TRUE(response);
    if (!response) return {};
    const JSONValue* e = response->member("error");
    return e ? *e : JSONValue();
}

// Walks the RIFF chunks of a WAV file and returns its data chunk as 32-bit floats, so it suits
// only the pcm_f32le files made above. Offset 12 skips the RIFF id, the file size and the WAVE
// tag. For 9 s of mono at 48 kHz the data chunk holds 1728000 bytes, returned as 432000 samples. A
// file with no data chunk gives an empty vector.
std::vector<float> wavSamples(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::string id = bytes.substr(at, 4);
        uint32_t size;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (id == "data") {
            std::vector<float> out(size / 4);
            std::memcpy(out.data(), bytes.data() + at + 8, out.size() * 4);
            return out;
        }
        // RIFF pads a chunk of odd size with one byte, so a 5-byte chunk at offset 12 is followed
        // by the next chunk at 12 + 8 + 5 + 1 = 26.
        at += 8 + size + (size & 1);
    }
    return {};
}

} // namespace

TEST(AnalysisMethods, SilencesAndWaveformOfAToneWithAGap) {
    const fs::path cache = fs::path(korvel::testing::freshFolder("analysis-gap")) / "cache";
    EngineProcess engine({"--cache-dir", cache.string()});
    // In the expected measurement, thresholdDb sits 6 dB under voiceDb.
    const JSONValue silences = resultOf(engine, 1, "analysis.run", analysisParams("a1", sounds().gapped, "silences"));
    // Voiced windows all read 10·log10(0.125); the gap is digital silence.
    EXPECT_EQ(silences.member("measurement")->canonical(),
              R"({"floorDb":-9.03,"lowSeparation":true,"thresholdDb":-15.03,"voiceDb":-9.03,"windowUs":10000})");
    // The single run spans exactly the 1 s gap, 100 windows of 10 ms, and reports -120 dB as the
    // mean of the digital silence.
    EXPECT_EQ(silences.member("runs")->canonical(), R"([{"endUs":2000000,"meanDb":-120,"startUs":1000000}])");
    EXPECT_EQ(*silences.member("assetId"), JSONValue("a1"));
    // This is the same version string the isolation test hashes into the kept voice's file name.
    EXPECT_EQ(*silences.member("engineVersion"), JSONValue("0.1.0"));

    // At 10 ms per bucket the 3 s file gives 300 peaks. A 1 kHz period is 48 samples, and sample
    // 12 of each period falls on the crest, so each voiced bucket peaks at 0.5 while buckets 100
    // to 199 peak at 0.
    const JSONValue waveform = resultOf(engine, 2, "analysis.run", analysisParams("a2", sounds().gapped, "waveform"));
    EXPECT_EQ(*waveform.member("bucketUs"), JSONValue(10000));
    const auto& peaks = *waveform.member("peaks")->arrayPtr();
    ASSERT_EQ(peaks.size(), 300u);
    for (size_t i = 0; i < peaks.size(); ++i)
        EXPECT_EQ(peaks[i], (i >= 100 && i < 200) ? JSONValue(0) : JSONValue(0.5)) << i;
    // Closing stdin ends the session; the engine must then exit with status 0.
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}

TEST(AnalysisMethods, LoudnessAgreesWithLibebur128) {
    const fs::path cache = fs::path(korvel::testing::freshFolder("analysis-loudness")) / "cache";
    EngineProcess engine({"--cache-dir", cache.string()});
    const JSONValue loudness = resultOf(engine, 1, "analysis.run", analysisParams("a", sounds().speech, "loudness"));
    // The samples are read back from the same file the engine measured, so both meters see the
    // same input.
    const auto samples = wavSamples(sounds().speech);
    ASSERT_FALSE(samples.empty());
    // A file without a picture is heard with its channels as they are: mono in both.
    ebur128_state* state = ebur128_init(2, 48000, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    // Each mono sample is written twice, once per channel, so the frame count stays the sample
    // count: 432000 samples become 864000 floats, added as 432000 frames.
    std::vector<float> stereo;
    for (float s : samples) {
        stereo.push_back(s);
        stereo.push_back(s);
    }
    ebur128_add_frames_float(state, stereo.data(), samples.size());
    double reference = 0;
    ebur128_loudness_global(state, &reference);
    ebur128_destroy(&state);
    // value_or(0) turns a missing or non-numeric answer into a failed comparison within 0.1 LU
    // instead of a crash.
    EXPECT_NEAR(loudness.member("integratedLufs")->doubleValue().value_or(0), reference, 0.1);
    // The speech file has six voiced stretches. The test asks only for at least three phrases,
    // each carrying a gainDb.
    EXPECT_GE(loudness.member("phrases")->arrayPtr()->size(), 3u);
    for (const JSONValue& phrase : *loudness.member("phrases")->arrayPtr()) EXPECT_TRUE(phrase.member("gainDb"));
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}

TEST(AnalysisMethods, TheCacheAnswersRepeatsAndSurvivesItsSource) {
    const fs::path folder = korvel::testing::freshFolder("analysis-cache");
    const fs::path cache = folder / "cache";
    const fs::path movie = folder / "clip.mp4";
    // The movie is copied so the test can delete its copy later without touching the shared media.
    fs::copy_file(sounds().movie, movie);
    // The hash is taken now because the file will be gone when the second engine is asked.
    const std::string hash = sha256sum(movie);
    {
        EngineProcess engine({"--cache-dir", cache.string()});
        // Unknown until measured; a waveform run of a movie leaves all three sound records.
        EXPECT_TRUE(resultOf(engine, 1, "analysis.known", analysisParams("a", movie, "silences")).member("analysis")->isNull());
        std::vector<JSONValue> progress;
        // Progress lines show that this run really decoded and measured the movie.
        resultOf(engine, 2, "analysis.run", analysisParams("a", movie, "waveform"), &progress);
        EXPECT_FALSE(progress.empty());
        // Three records beside the stamp of the one-time sound sweep.
        EXPECT_EQ(std::distance(fs::directory_iterator(cache / "analysis"), fs::directory_iterator()), 4);
        EXPECT_TRUE(fs::is_regular_file(cache / "analysis" / "sound-records-swept"));
        engine.closeInput();
        EXPECT_EQ(engine.wait(), 0);
    }
    // Only the cache remains after this, so the second engine must answer from its records alone.
    fs::remove(movie);
    EngineProcess engine({"--cache-dir", cache.string()});
    std::vector<JSONValue> progress;
    const JSONValue loudness =
        resultOf(engine, 3, "analysis.run", analysisParams("b", movie, "loudness", "", hash), &progress);
    EXPECT_TRUE(progress.empty());
    EXPECT_EQ(*loudness.member("assetId"), JSONValue("b"));
    // The silences record was written by the earlier waveform run and is returned under the new
    // assetId "c".
    const JSONValue known = resultOf(engine, 4, "analysis.known", analysisParams("c", movie, "silences", "", hash));
    EXPECT_EQ(*known.member("analysis")->member("assetId"), JSONValue("c"));
    // Loudness as music is another record, and the source is gone.
    EXPECT_EQ(*errorOf(engine, 5, "analysis.run", analysisParams("b", movie, "loudness", R"(,"heardAs":"music")", hash))
                   .member("code"),
              JSONValue(-32001));
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}

// A transcript counts per mille of the whole through its phases; its first
// line comes before the sound is read, its last says the whole is done.
TEST(AnalysisMethods, ATranscriptReportsItsPhasesFromTheStart) {
    const std::string folder = korvel::testing::freshFolder("transcript-progress");
    const fs::path speech = fs::path(folder) / "hello.wav";
    // espeak-ng writes real English speech to a WAV so the recogniser has words to find.
    make("espeak-ng -v en-us -s 160 -w '" + speech.string() + "' 'Hello world, this is a test of the transcript.'");
    // No models: the system recogniser hears English, and the install it
    // starts finds a models address that refuses at once.
    EngineProcess engine({"--cache-dir", folder + "/cache", "--models-dir", folder + "/models"},
                         {"KORVEL_MODELS_URL=http://127.0.0.1:9/v1/models", "http_proxy=", "https_proxy=", "HTTP_PROXY=",
                          "HTTPS_PROXY="});
    // Progress notifications are collected beside the result; each must count items out of a total
    // of 1000.
    std::vector<JSONValue> progress;
    const JSONValue transcript =
        resultOf(engine, 1, "analysis.run", analysisParams("a", speech, "transcript", R"(,"language":"en")"), &progress);
    // The whole result is printed on failure so an empty transcript shows what the engine
    // returned.
    EXPECT_FALSE(transcript.member("words")->arrayPtr()->empty()) << transcript.canonical();
    ASSERT_GE(progress.size(), 2u);
    // Starting below zero lets the first line, whose done is 0, pass the check that done never
    // falls.
    int64_t before = -1;
    for (const JSONValue& line : progress) {
        const JSONValue& params = *line.member("params");
        EXPECT_EQ(params.member("unit")->canonical(), R"("items")");
        EXPECT_EQ(params.member("total")->canonical(), "1000");
        // done may repeat a value from one line to the next but never decreases.
        EXPECT_GE(*params.member("done")->intValue(), before) << params.canonical();
        before = *params.member("done")->intValue();
    }
    // The first line is sent at 0 and the last at 1000, the whole total.
    EXPECT_EQ(progress.front().member("params")->member("done")->canonical(), "0");
    EXPECT_EQ(progress.back().member("params")->member("done")->canonical(), "1000");
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}

TEST(AnalysisMethods, RefusalsAndTheirOrder) {
    const fs::path cache = fs::path(korvel::testing::freshFolder("analysis-refusals")) / "cache";
    EngineProcess engine({"--cache-dir", cache.string()});
    // A string as long as a SHA-256 hex digest that is not the gapped file's hash.
    const std::string other(64, '0');
    struct Case {
        std::string params;
        int64_t code;
        std::string message;
    };
    // All cases run against one engine, and together they show the order of the checks. The
    // contract is checked first. The hash is checked before the kind is looked up: the unknown
    // kind with a wrong hash is refused as changed, while with the right hash it is refused as
    // unknown. A file without sound is refused for a sound kind.
    const Case cases[] = {
        {R"({"assetId":"a","kind":"silences"})", -32602, "Params do not match the contract: "},
        {analysisParams("a", sounds().gapped, "matte"), -32602, "The matte has its own method: matte.build."},
        {analysisParams("a", sounds().gapped, "sparkles"), -32602, "Unknown analysis: sparkles."},
        {analysisParams("a", sounds().gapped, "sparkles", "", other), -32001, "gapped.wav changed since it was imported."},
        {analysisParams("a", sounds().silent, "silences"), -32602, "This file has no audio track."},
    };
    int64_t id = 1;
    for (const Case& c : cases) {
        const JSONValue error = errorOf(engine, id++, "analysis.run", c.params);
        EXPECT_EQ(*error.member("code"), JSONValue(c.code)) << c.params;
        // Only the start of the message is compared, since the contract refusal goes on after its
        // colon.
        EXPECT_EQ(error.member("message")->stringPtr()->substr(0, c.message.size()), c.message);
    }
    // Asking whether a matte is known is not refused: the answer holds no analysis.
    EXPECT_TRUE(resultOf(engine, id++, "analysis.known", analysisParams("a", sounds().gapped, "matte"))
                    .member("analysis")->isNull());
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}

TEST(AnalysisMethods, IsolationPeaksOfTheVoiceAndItsKeptSound) {
    const fs::path cache = fs::path(korvel::testing::freshFolder("analysis-isolation")) / "cache";
    EngineProcess engine({"--cache-dir", cache.string()});
    const JSONValue voice = resultOf(engine, 1, "analysis.run", analysisParams("a", sounds().speech, "isolation"));
    EXPECT_EQ(*voice.member("kind"), JSONValue("isolation"));
    EXPECT_EQ(*voice.member("bucketUs"), JSONValue(10000));
    // 9 s at 10 ms per bucket gives 900 peaks.
    EXPECT_EQ(voice.member("peaks")->arrayPtr()->size(), 900u);
    for (const JSONValue& p : *voice.member("peaks")->arrayPtr()) {
        // A peak written as 0 or 1 may parse as an integer, so the integer value is the fallback.
        // A value of neither kind becomes -1 and fails the range check.
        const double v = p.doubleValue().value_or(static_cast<double>(p.intValue().value_or(-1)));
        EXPECT_GE(v, 0);
        EXPECT_LE(v, 1);
    }
    size_t kept = 0;
    // Exactly one isolated voice is kept as a .wav in the cache's isolation folder.
    for (const auto& item : fs::directory_iterator(cache / "analysis" / "isolation")) kept += item.path().extension() == ".wav";
    EXPECT_EQ(kept, 1u);
    // A second asset with the same file gets the same peaks from the cache.
    const JSONValue known = resultOf(engine, 2, "analysis.known", analysisParams("b", sounds().speech, "isolation"));
    EXPECT_EQ(*known.member("analysis")->member("peaks"), *voice.member("peaks"));
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}

// Whatever stands where a record goes is read only when it is a regular file
// of a record's size: anything else is a miss that is answered at once,
// measured again and, where a file can be replaced, replaced.
TEST(AnalysisMethods, HostileRecordsAreMissesAndAreReplaced) {
    const fs::path folder = korvel::testing::freshFolder("analysis-hostile");
    const std::string params = analysisParams("a", sounds().gapped, "silences");
    std::string fingerprint, good;
    {
        // A separate cache yields the fingerprint and the bytes of a good record, which the cases
        // below plant in fresh caches.
        EngineProcess engine({"--cache-dir", (folder / "first").string()});
        fingerprint = *resultOf(engine, 1, "analysis.run", params).member("fingerprint")->stringValue();
        std::ifstream in(folder / "first" / "analysis" / (fingerprint + ".json"));
        good.assign(std::istreambuf_iterator<char>(in), {});
        engine.closeInput();
        ASSERT_EQ(engine.wait(), 0);
    }
    ASSERT_FALSE(good.empty());
    const fs::path elsewhere = folder / "elsewhere.json";
    // A copy outside any cache, used as the link target in one case; its size is checked at the
    // end.
    std::ofstream(elsewhere) << good;
    // Each case plants something at the record's path. replaced says whether the engine's run
    // leaves a readable record there.
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> place;
        bool replaced;
    };
    const Case cases[] = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, false},
        {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, true},
        {"a link to a good record", [&](const fs::path& p) { fs::create_symlink(elsewhere, p); }, true},
        {"a good record padded past 64 MiB",
         [&](const fs::path& p) { std::ofstream(p) << good << std::string((64 << 20) + 1, ' '); }, true},
        {"a damaged record", [&](const fs::path& p) { std::ofstream(p) << good.substr(0, good.size() / 2); }, true},
    };
    int64_t id = 1;
    for (const Case& c : cases) {
        // Each case gets its own cache, named from the id before its three requests: cache-1,
        // cache-4, cache-7 and so on.
        const fs::path cache = folder / ("cache-" + std::to_string(id));
        const fs::path record = cache / "analysis" / (fingerprint + ".json");
        fs::create_directories(record.parent_path());
        c.place(record);
        EngineProcess engine({"--cache-dir", cache.string()});
        // The planted file counts as a miss and the call returns, so neither a FIFO nor a link to
        // an endless device holds it up.
        EXPECT_TRUE(resultOf(engine, ++id, "analysis.known", params).member("analysis")->isNull()) << c.what;
        // The run answers with the same fingerprint as in the first cache, so the fingerprint
        // depends on the request, not on what the cache holds.
        EXPECT_EQ(*resultOf(engine, ++id, "analysis.run", params).member("fingerprint"), JSONValue(fingerprint)) << c.what;
        const JSONValue known = resultOf(engine, ++id, "analysis.known", params);
        // For the FIFO nothing readable takes its place, so the known query still misses after the
        // run.
        EXPECT_EQ(known.member("analysis")->isNull(), !c.replaced) << c.what;
        if (c.replaced) {
            // symlink_status looks at the entry itself, so a link left in place would fail here
            // even if its target were a regular file. The size limit shows the padding was not
            // kept.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(record))) << c.what;
            EXPECT_LT(fs::file_size(record), 1u << 20) << c.what;
        }
        engine.closeInput();
        EXPECT_EQ(engine.wait(), 0) << c.what;
        fs::remove_all(cache);
    }
    // The link's target keeps its size, so the engine replaced the link rather than writing
    // through it.
    EXPECT_EQ(fs::file_size(elsewhere), good.size());
}

// Whatever stands where the isolated voice is kept, the isolation is
// answered; a cache that can't take the voice costs a later request another
// isolation, not this one its answer.
TEST(AnalysisMethods, IsolationIsAnsweredWhateverStandsWhereItsVoiceGoes) {
    const fs::path folder = korvel::testing::freshFolder("analysis-isolation-hostile");
    // The name under which the test expects the isolated voice: the fingerprint of the kind, the
    // speech file's hash and the engine version, followed by .wav.
    const std::string voiceName = Fingerprint::of({"isolation", sha256sum(sounds().speech), "0.1.0"}) + ".wav";
    struct Case {
        const char* what;
        std::function<void(const fs::path& isolation)> place;
        // kept says whether a regular file stands at the voice's path after the run.
        bool kept;
    };
    const Case cases[] = {
        {"a file where the voices go", [](const fs::path& f) { std::ofstream(f) << "not a folder"; }, false},
        {"a FIFO for the voice",
         [&](const fs::path& f) {
             fs::create_directories(f);
             ASSERT_EQ(::mkfifo((f / voiceName).c_str(), 0644), 0);
         },
         false},
        {"a link to /dev/zero for the voice",
         [&](const fs::path& f) {
             fs::create_directories(f);
             fs::create_symlink("/dev/zero", f / voiceName);
         },
         true},
        {"a damaged voice",
         [&](const fs::path& f) {
             fs::create_directories(f);
             std::ofstream(f / voiceName) << "RIFF and nothing more";
         },
         true},
    };
    // Caches are named cache-0 to cache-3, and the requests use ids 1 to 4.
    int64_t id = 0;
    for (const Case& c : cases) {
        const fs::path cache = folder / ("cache-" + std::to_string(id));
        fs::create_directories(cache / "analysis");
        // Each case receives the isolation folder's path; the analysis folder above it already
        // exists.
        c.place(cache / "analysis" / "isolation");
        EngineProcess engine({"--cache-dir", cache.string()});
        const JSONValue voice = resultOf(engine, ++id, "analysis.run", analysisParams("a", sounds().speech, "isolation"));
        // ASSERT stops the test at the first case without peaks, since the size check would read a
        // missing member.
        ASSERT_TRUE(voice.member("peaks")) << c.what;
        EXPECT_EQ(voice.member("peaks")->arrayPtr()->size(), 900u) << c.what;
        const fs::path kept = cache / "analysis" / "isolation" / voiceName;
        // symlink_status sees a link or a FIFO as itself rather than as its target.
        EXPECT_EQ(fs::is_regular_file(fs::symlink_status(kept)), c.kept) << c.what;
        engine.closeInput();
        EXPECT_EQ(engine.wait(), 0) << c.what;
    }
}
