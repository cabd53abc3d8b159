/*
 * End-to-end tests of AnalysisService through ServiceFixture. For each kind, a run's answer is
 * turned into canonical JSON and compared with a hand-written record, after its content hash and
 * fingerprint are swapped for the placeholders HASH and FP. The file under cache/analysis named by
 * the re-derived fingerprint must equal that answer. A second asset with the same content is then
 * answered from that file, both by known and by run, with only assetId changed. Further tests
 * check the side records that some runs leave behind, and that an engine without speech models
 * stores nothing.
 */
#include "AnalysisServiceFixture.hpp"

#include "Core/Digest.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace korvel;
using korvel::testing::ServiceFixture;
namespace fs = std::filesystem;

namespace {
// The recipe re-derived: each part as "<bytes>:<part>", the content hash
// standing where a part reads "#".
std::string derived(const std::vector<std::string>& parts, const std::string& hash) {
    std::string text;
    for (const auto& p : parts) {
        // The content hash depends on the fixture's source file, so the tables write "#" and the
        // real hash is put in here.
        const std::string part = p == "#" ? hash : p;
        text += std::to_string(part.size()) + ":" + part;
    }
    return Digest::sha256(text);
}

// A record with its hash and fingerprint named, so one table fits every source.
std::string named(std::string text, const std::string& hash, const std::string& fingerprint) {
    // The hash is swapped for "HASH" and the fingerprint for "FP". The empty check matters because
    // find("") matches at every position and the loop would never end. Searching again from at is
    // safe because neither placeholder contains the text it replaced.
    for (const auto& [from, to] : {std::pair{hash, std::string("HASH")}, std::pair{fingerprint, std::string("FP")}})
        for (size_t at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at))
            text.replace(at, from.size(), to);
    return text;
}

// The made-up sound's peaks: half a second of 0.3, half a second of silence, `seconds` times.
std::string bursts(int seconds) {
    // A hundred peaks per second, matching bucketUs 10000: 1,000,000 µs / 10,000 µs = 100. Within
    // each second, values 0 to 49 are 0.3 and 50 to 99 are 0. A comma goes before every value
    // except the first, so bursts(4) gives 400 values.
    std::string text;
    for (int s = 0; s < seconds; ++s)
        for (int i = 0; i < 100; ++i) text += std::string(text.empty() ? "" : ",") + (i < 50 ? "0.3" : "0");
    return text;
}

std::optional<JSONValue> storedAt(const fs::path& file) {
    std::ifstream in(file);
    // A missing or unreadable file reads as nothing. Otherwise the result is whatever parsing
    // yields, so text that does not parse fails the ASSERT in the same way.
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return JSONValue::parsing(text);
}

// extra is raw JSON text, starting with a comma, that is appended to the request parameters. parts
// is the fingerprint recipe, with "#" standing for the hash.
struct Case {
    std::string kind;
    std::string source;
    std::string extra;
    std::vector<std::string> parts;
    std::string record;
};
} // namespace

// Every kind as analysis.run answers it and as it lies under the cache root:
// its fingerprint's recipe and revision, its file, and what its measurement
// becomes. Written out here, not taken from the code under test, so a change
// to any kind's wiring shows.
TEST(AnalysisRecords, EveryKindKeepsItsFingerprintItsFileAndItsRecord) {
    // Three cases share this text. The numbers are the same for clip.mp4 and song.wav, and heardAs
    // "music" changes only the fingerprint, which the FP placeholder hides.
    const std::string loudness = R"({"assetId":"a","contentHash":"HASH","engineVersion":"0.1.0","fingerprint":"FP","integratedLufs":-13.13,"kind":"loudness","phrases":[{"gainDb":-4.83,"lufs":-11.17,"span":{"endUs":500000,"startUs":0}},{"gainDb":-4.83,"lufs":-11.17,"span":{"endUs":1500000,"startUs":1000000}},{"gainDb":-4.83,"lufs":-11.17,"span":{"endUs":2500000,"startUs":2000000}},{"gainDb":-4.83,"lufs":-11.17,"span":{"endUs":3500000,"startUs":3000000}}],"truePeakDb":-10.46})";
    const Case cases[] = {
        {"silences", "clip.mp4", "", {"silences", "2", "#", "0.1.0"},
         R"({"assetId":"a","contentHash":"HASH","engineVersion":"0.1.0","fingerprint":"FP","kind":"silences","measurement":{"floorDb":-13.63,"lowSeparation":true,"thresholdDb":-19.31,"voiceDb":-13.31,"windowUs":10000},"runs":[{"endUs":1000000,"meanDb":-120,"startUs":500000},{"endUs":2000000,"meanDb":-120,"startUs":1500000},{"endUs":3000000,"meanDb":-120,"startUs":2500000},{"endUs":4000000,"meanDb":-120,"startUs":3500000}]})"},
        {"waveform", "clip.mp4", "", {"waveform", "2", "#", "0.1.0"},
         R"({"assetId":"a","bucketUs":10000,"contentHash":"HASH","engineVersion":"0.1.0","fingerprint":"FP","kind":"waveform","peaks":[)" + bursts(4) + R"(]})"},
        {"loudness", "clip.mp4", "", {"loudness", "2", "#", "0.1.0", "2"}, loudness},
        // A sound file's loudness is measured as heard, apart from the sound pass.
        {"loudness", "song.wav", "", {"loudness", "2", "#", "0.1.0", "2"}, loudness},
        {"loudness", "song.wav", R"(,"heardAs":"music")", {"loudness", "2", "#", "0.1.0", "music", "2"}, loudness},
        {"isolation", "clip.mp4", "", {"isolation", "2", "#", "0.1.0"},
         R"({"assetId":"a","bucketUs":10000,"contentHash":"HASH","engineVersion":"0.1.0","fingerprint":"FP","kind":"isolation","peaks":[)" + bursts(1) + R"(]})"},
        {"faces", "clip.mp4", "", {"faces", "2", "#", "0.1.0"},
         R"({"assetId":"a","contentHash":"HASH","engineVersion":"0.1.0","fingerprint":"FP","kind":"faces","samples":[{"atUs":0,"faces":[{"box":{"h":0.33333,"w":0.3,"x":0.1,"y":0.2},"confidence":1}]},{"atUs":200000,"faces":[]}],"tracks":[]})"},
        {"scenes", "clip.mp4", "", {"scenes", "2", "#", "0.1.0"},
         R"({"assetId":"a","contentHash":"HASH","engineVersion":"0.1.0","fingerprint":"FP","kind":"scenes","scenes":[{"score":1,"span":{"endUs":400000,"startUs":0}},{"score":0.73123,"span":{"endUs":1000000,"startUs":400000}}]})"},
        {"color_stats", "clip.mp4", "", {"color_stats", "2", "#", "0.1.0", "3"},
         R"({"assetId":"a","contentHash":"HASH","engineVersion":"0.1.0","fingerprint":"FP","kind":"color_stats","samples":[{"atUs":100000,"meanRgb":{"b":0.6,"g":0.4,"r":0.2}}],"takes":[{"autoAdjustments":{"exposure":0.125},"brightRgb":{"b":0.85,"g":0.9,"r":0.9},"lumaLayout":[0.4,0.6],"lumaP05":0.05,"lumaP50":0.5,"lumaP95":0.95,"meanRgb":{"b":0.125,"g":0.5,"r":0.25},"span":{"endUs":400000,"startUs":0}}]})"},
        {"frame_scores", "clip.mp4", "", {"frame_scores", "2", "#", "0.1.0"},
         R"({"assetId":"a","contentHash":"HASH","engineVersion":"0.1.0","fingerprint":"FP","kind":"frame_scores","samples":[{"atUs":0,"faceQuality":0.87654,"sharpness":12.5},{"atUs":500000,"faceQuality":null,"sharpness":3.25}]})"},
        // Boxes are cut to the frame.
        {"text_regions", "clip.mp4", "", {"text_regions", "2", "#", "0.1.0"},
         R"({"assetId":"a","contentHash":"HASH","engineVersion":"0.1.0","fingerprint":"FP","kind":"text_regions","samples":[{"atUs":0,"regions":[{"box":{"h":0.1,"w":0.2,"x":0,"y":0.9},"confidence":0.5}]}]})"},
        {"transcript", "talk.mp4", R"(,"language":"en")",
         {"transcript", "2", "4", "#", "0.1.0", "en", "whisper_large_v3", "unaligned",
          "d75795ecff3f83b5faa89d1900604ad8c780abd5739fae406de19f23ecd98ad1"},
         R"({"assetId":"a","contentHash":"HASH","engineVersion":"0.1.0","fillerCandidates":[],"fingerprint":"FP","kind":"transcript","language":"en","provisional":true,"sentences":[{"firstWord":0,"lastWord":1}],"transcriber":"whisper_large_v3","words":[{"confidence":0.91235,"endUs":500000,"filler":false,"startUs":0,"text":"Hello"},{"confidence":null,"endUs":900000,"filler":false,"startUs":500000,"text":"there."}]})"},
    };
    for (const Case& c : cases) {
        // A new fixture for each case, so a file one case stored can't answer another.
        ServiceFixture f("records-" + c.kind);
        const fs::path path = f.source(c.source);
        const std::string hash = FileDigest::sha256(path);
        const std::string fingerprint = derived(c.parts, hash);
        const AnalysisParams params = ServiceFixture::params("a", path, c.kind, c.extra);
        const JSONValue answer = f.service.run(params, JobContext::silent());
        // canonical writes keys in sorted order, which is why the expected strings list them
        // alphabetically.
        EXPECT_EQ(named(answer.canonical(), hash, fingerprint), c.record) << c.kind << c.extra;
        // The file name is the fingerprint re-derived from the table, so a change in the recipe
        // shows up as a missing file.
        const auto stored = storedAt(f.root / "cache" / "analysis" / (fingerprint + ".json"));
        ASSERT_TRUE(stored) << c.kind << c.extra;
        EXPECT_EQ(*stored, answer) << c.kind << c.extra;
        // Another asset of the same content is answered from the file, under its own id.
        JSONValue asB = answer;
        // Asset "b" has the same content, so the only expected difference is its assetId.
        asB.objectPtr()->insert_or_assign("assetId", JSONValue("b"));
        // The request is built with the content hash given, and both known and run must answer
        // from the stored record rather than measuring again.
        EXPECT_EQ(*f.service.known(ServiceFixture::hashed("b", path, hash, c.kind, c.extra)).member("analysis"), asB)
            << c.kind << c.extra;
        EXPECT_EQ(f.service.run(ServiceFixture::hashed("b", path, hash, c.kind, c.extra), JobContext::silent()), asB);
    }
}

// The records a run leaves beside its own for later runs: the file's scene
// scan and the language "auto" found.
TEST(AnalysisRecords, TheSceneScanAndTheFoundLanguageKeepTheirFiles) {
    struct Left {
        std::string kind;
        std::string extra;
        std::string leftKind;
        std::vector<std::string> parts;
        std::string record;
    };
    // A scenes run also leaves the file's scene_scan. An "auto" transcript leaves voice_language,
    // whose recipe has revision "1" before the hash. The scene scan keeps 0.7312345, where the
    // scenes record above reads 0.73123.
    const Left cases[] = {
        {"scenes", "", "scene_scan", {"scene_scan", "2", "#", "0.1.0"},
         R"({"colorSteps":[],"contentHash":"HASH","durationUs":1000000,"fingerprint":"FP","kind":"scene_scan","spans":[{"endUs":400000,"score":1,"startUs":0},{"endUs":1000000,"score":0.7312345,"startUs":400000}]})"},
        {"transcript", R"(,"language":"auto")", "voice_language", {"voice_language", "2", "1", "#", "0.1.0"},
         R"({"contentHash":"HASH","finder":"whisper_large_v3","fingerprint":"FP","kind":"voice_language","language":"en"})"},
    };
    for (const Left& c : cases) {
        ServiceFixture f("left-" + c.leftKind);
        // Both cases use talk.mp4, whatever kind they run.
        const fs::path path = f.source("talk.mp4");
        const std::string hash = FileDigest::sha256(path);
        f.service.run(ServiceFixture::params("a", path, c.kind, c.extra), JobContext::silent());
        const std::string fingerprint = derived(c.parts, hash);
        const auto stored = storedAt(f.root / "cache" / "analysis" / (fingerprint + ".json"));
        ASSERT_TRUE(stored) << c.leftKind;
        EXPECT_EQ(named(stored->canonical(), hash, fingerprint), c.record) << c.leftKind;
    }
}

// Without speech models a transcript is an internal fault, and nothing is known of one.
TEST(AnalysisRecords, AnEngineWithoutSpeechModelsRefusesTranscripts) {
    ServiceFixture f("records-no-speech");
    // A copy of the fixture's service with its transcripts emptied, so only this copy lacks speech
    // models.
    AnalysisService service = f.service;
    service.transcripts.reset();
    const fs::path path = f.source("talk.mp4");
    const AnalysisParams params = ServiceFixture::params("a", path, "transcript", R"(,"language":"en")");
    // The run has to throw before anything is stored. The last two checks confirm that nothing is
    // stored.
    try {
        service.run(params, JobContext::silent());
        ADD_FAILURE() << "a transcript was made";
    } catch (const EngineFailure& failure) {
        EXPECT_EQ(failure.code, -32603);
        EXPECT_EQ(failure.message, "This engine was assembled without speech models.");
    }
    // known reports a null analysis because no transcript was ever written.
    EXPECT_TRUE(service.known(params).member("analysis")->isNull());
    EXPECT_EQ(f.records(), 0u);
}
