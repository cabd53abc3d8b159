/*
 * Exercises AnalysisService through the fixture. Concurrent requests for the same content share
 * one decode or measurement. Stored records answer later requests without the source, and each
 * answer carries the asker's own asset id. Refusals come in a fixed order, cancelled runs store
 * nothing, background runs wait for the foreground to stay quiet, and frame passes and found
 * languages are reused. The concurrency tests park one thread at a fixture gate, spin until the
 * service reports the expected number of waiters, then release it, so the overlap is certain
 * without timed sleeps.
 */
#include "AnalysisServiceFixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

using namespace korvel;
using korvel::testing::ServiceFixture;
namespace fs = std::filesystem;

namespace {
// member gives a pointer, so a missing kind or asset id reads as an empty string instead of
// failing.
std::string kindOf(const JSONValue& v) { return v.member("kind") ? *v.member("kind")->stringPtr() : ""; }
std::string assetOf(const JSONValue& v) { return v.member("assetId") ? *v.member("assetId")->stringPtr() : ""; }

std::future<JSONValue> ask(const AnalysisService& service, AnalysisParams params) {
    // The service is captured by reference and the params by copy. An async future's destructor
    // waits for its thread, and futures declared after the fixture are destroyed before it.
    return std::async(std::launch::async, [&service, params] { return service.run(params, JobContext::silent()); });
}

// Code 0 with "no failure" means the body returned normally; exceptions other than EngineFailure
// pass through.
EngineFailure failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const EngineFailure& f) {
        return f;
    }
    return {0, "no failure"};
}
} // namespace

TEST(AnalysisService, ThreeSoundKindsAskedTogetherDecodeOnce) {
    ServiceFixture f("together");
    const fs::path movie = f.source("clip.mp4");
    f.decodeGate.hold();
    // The silences run counts its decode, then parks at decodeGate.
    auto silences = ask(f.service, ServiceFixture::params("a", movie, "silences"));
    // Waiting for one parked decode ensures the later asks find a read already under way.
    f.decodeGate.waitForWaiters(1);
    auto waveform = ask(f.service, ServiceFixture::params("b", movie, "waveform"));
    auto loudness = ask(f.service, ServiceFixture::params("c", movie, "loudness"));
    while (f.service.sound.reading->waiting(FileDigest::sha256(movie)) != 3) std::this_thread::yield();
    // Released only once the shared read for this content hash counts all three askers, so none of
    // them could have started its own decode.
    f.decodeGate.release();
    const JSONValue s = silences.get(), w = waveform.get(), l = loudness.get();
    EXPECT_EQ(f.decodes.load(), 1);
    EXPECT_EQ(kindOf(s), "silences");
    EXPECT_EQ(kindOf(w), "waveform");
    EXPECT_EQ(kindOf(l), "loudness");
    EXPECT_EQ(assetOf(s), "a");
    EXPECT_EQ(assetOf(w), "b");
    EXPECT_EQ(assetOf(l), "c");
    // One record for each kind.
    EXPECT_EQ(f.records(), 3u);
    EXPECT_FALSE(s.member("runs")->arrayPtr()->empty());
}

TEST(AnalysisService, StoredRecordsAnswerWithoutTheSource) {
    ServiceFixture f("cached");
    const fs::path movie = f.source("clip.mp4");
    const std::string hash = FileDigest::sha256(movie);
    // This run decodes once and stores both silences and waveform for the content.
    const JSONValue first = f.service.run(ServiceFixture::params("a", movie, "waveform"), JobContext::silent());
    const int hashed = f.hashes.load();
    // With the file gone, any further decode would fail with sourceUnavailable.
    fs::remove(movie);
    // Another asset with the same content gets the record under its own id.
    const JSONValue again = f.service.run(ServiceFixture::hashed("b", movie, hash, "silences"), JobContext::silent());
    EXPECT_EQ(assetOf(again), "b");
    EXPECT_EQ(f.decodes.load(), 1);
    // The library did no hashing for the second run.
    EXPECT_EQ(f.hashes.load(), hashed);
    const JSONValue known = f.service.known(ServiceFixture::hashed("c", movie, hash, "waveform"));
    JSONValue expected = first;
    // The known record differs from the first answer only in its asset id.
    expected.objectPtr()->insert_or_assign("assetId", JSONValue("c"));
    EXPECT_EQ(*known.member("analysis"), expected);
    // heardAs is part of a loudness record's name only.
    EXPECT_TRUE(f.service.known(ServiceFixture::hashed("a", movie, hash, "loudness", R"(,"heardAs":"music")"))
                    .member("analysis")->isNull());
    // Waveform ignores heardAs, so the waveform record is still found.
    EXPECT_FALSE(f.service.known(ServiceFixture::hashed("a", movie, hash, "waveform", R"(,"heardAs":"music")"))
                     .member("analysis")->isNull());
    // Faces were never measured, so nothing is known.
    EXPECT_TRUE(f.service.known(ServiceFixture::hashed("a", movie, hash, "faces")).member("analysis")->isNull());
}

TEST(AnalysisService, LoudnessOfSoundWithoutPictureAndAsHeardIsMeasuredApart) {
    ServiceFixture f("heard");
    const fs::path song = f.source("song.wav");
    const JSONValue plain = f.service.run(ServiceFixture::params("a", song, "loudness"), JobContext::silent());
    EXPECT_EQ(kindOf(plain), "loudness");
    // The sound run stored silences and waveform; this service stored loudness.
    EXPECT_EQ(f.records(), 3u);
    // Two counted stream decodes for a sound with no picture.
    EXPECT_EQ(f.decodes.load(), 2);
    const JSONValue music =
        f.service.run(ServiceFixture::params("a", song, "loudness", R"(,"heardAs":"music")"), JobContext::silent());
    // Asking as music gives a new fingerprint and therefore a fourth, separate record.
    EXPECT_NE(*music.member("fingerprint"), *plain.member("fingerprint"));
    EXPECT_EQ(f.records(), 4u);
}

TEST(AnalysisService, RefusalsComeInTheirOrder) {
    ServiceFixture f("refusals");
    const fs::path movie = f.source("clip.mp4");
    const std::string hash = FileDigest::sha256(movie);
    struct Case {
        JSONValue params;
        int code;
        std::string message;
    };
    // Each case is built so that a check earlier in the order fails first. A missing assetId fails
    // the contract before anything else. A transcript with a null or empty language is refused
    // even when the hash is not the file's. An unknown kind is refused when the hash matches, but
    // with a different hash the changed-file refusal wins.
    const Case cases[] = {
        {JSONValue::parsing(R"({"source":{"path":"/x","contentHash":"h"},"kind":"silences"})"), -32602,
         "Params do not match the contract: "},
        {ServiceFixture::sent("a", movie, hash, "matte"), -32602, "The matte has its own method: matte.build."},
        {ServiceFixture::sent("a", movie, std::string(64, '0'), "transcript", R"(,"language":null)"), -32602,
         "A transcript needs a language: a tag, or auto for the engine to find it."},
        {ServiceFixture::sent("a", movie, std::string(64, '0'), "transcript", R"(,"language":"")"), -32602,
         "A transcript needs a language: a tag, or auto for the engine to find it."},
        {ServiceFixture::sent("a", movie, hash, "sparkles"), -32602, "Unknown analysis: sparkles."},
        {ServiceFixture::sent("a", movie, std::string(64, '0'), "sparkles"), -32001,
         "clip.mp4 changed since it was imported."},
        {ServiceFixture::sent("a", movie, std::string(64, '0'), "silences"), -32001,
         "clip.mp4 changed since it was imported."},
    };
    for (const Case& c : cases) {
        const EngineFailure failure = failureOf([&] { f.service.run(decoded<AnalysisParams>(c.params), JobContext::silent()); });
        EXPECT_EQ(failure.code, c.code) << c.message;
        // Only the start is compared, since the contract refusal carries detail after its prefix.
        EXPECT_EQ(failure.message.substr(0, c.message.size()), c.message);
    }
    // No refusal stored anything.
    EXPECT_EQ(f.records(), 0u);
}

TEST(AnalysisService, AnAbandonedRunStoresNothing) {
    ServiceFixture f("abandoned");
    f.decodeStopsQuietly = true;
    const fs::path movie = f.source("clip.mp4");
    // The library's use count before any run is the baseline that shows when background work has
    // let go.
    const long idle = f.library.use_count();
    f.decodeGate.hold();
    std::stop_source cancel;
    auto answer = std::async(std::launch::async, [&]() -> JSONValue {
        Task::Scope scope(cancel.get_token());
        return f.service.run(ServiceFixture::params("a", movie, "silences", R"(,"priority":"background")"),
                             JobContext::silent());
    });
    f.decodeGate.waitForWaiters(1);
    // Cancelled while the decode is parked, so the asker gets Cancelled before the decode has even
    // seen the cancel.
    cancel.request_stop();
    EXPECT_THROW(answer.get(), Cancelled);
    // After release the decode sees the cancel at its first piece and returns quietly instead of
    // throwing.
    f.decodeGate.release();
    // The run's work holds the library until it has ended, stores included.
    while (f.library.use_count() != idle) std::this_thread::yield();
    // Checked only after the library is back to its baseline, so any store the run would have made
    // is already done.
    EXPECT_EQ(f.records(), 0u);
}

TEST(AnalysisService, AJoinerWithAnotherPathIsNotGivenTheStartersFailure) {
    ServiceFixture f("joiner");
    const fs::path good = f.source("good.mp4", "same bytes");
    const fs::path changed = f.source("changed.mp4", "other bytes");
    const std::string hash = FileDigest::sha256(good);
    // Only the starter's hash of its changed file parks; the joiner's path hashes freely.
    f.slowPath = changed.string();
    f.hashGate.hold();
    // The starter claims the content hash of good.mp4 but sends a file with other bytes.
    auto starter = ask(f.service, ServiceFixture::hashed("a", changed, hash, "silences"));
    f.hashGate.waitForWaiters(1);
    auto joiner = ask(f.service, ServiceFixture::hashed("b", good, hash, "silences"));
    while (f.service.sound.reading->waiting(hash) != 2) std::this_thread::yield();
    // Released once both askers wait on the same content hash.
    f.hashGate.release();
    EXPECT_EQ(failureOf([&] { starter.get(); }).message, "changed.mp4 changed since it was imported.");
    // The joiner's own path matches the hash, so it is answered even though the run's starter
    // failed.
    EXPECT_EQ(assetOf(joiner.get()), "b");
}

TEST(AnalysisService, ABackgroundRunWaitsForTheForegroundToBeQuietForASecond) {
    ServiceFixture f("yielding");
    const fs::path movie = f.source("clip.mp4");
    // Marks a foreground request as running, so the background run must wait.
    f.gate.began(); // a foreground request is running
    auto background = ask(f.service, ServiceFixture::params("a", movie, "waveform", R"(,"priority":"background")"));
    while (f.decodes.load() == 0) std::this_thread::yield();
    EXPECT_EQ(background.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    const auto ended = std::chrono::steady_clock::now();
    f.gate.ended();
    EXPECT_EQ(kindOf(background.get()), "waveform");
    // Measured from just before ended; 990 ms leaves a little slack under the one-second quiet the
    // gate was built with.
    EXPECT_GE(std::chrono::steady_clock::now() - ended, std::chrono::milliseconds(990));
}

TEST(AnalysisService, AReadOnlyCacheStillAnswers) {
    ServiceFixture f("readonly");
    const fs::path movie = f.source("clip.mp4");
    fs::create_directories(f.root / "cache");
    // A file where the analysis folder should be, so nothing can be stored.
    std::ofstream(f.root / "cache" / "analysis") << "not a folder";
    const auto p = ServiceFixture::params("a", movie, "isolation");
    EXPECT_EQ(kindOf(f.service.run(p, JobContext::silent())), "isolation");
    // Nothing was stored, so nothing is known.
    EXPECT_TRUE(f.service.known(p).member("analysis")->isNull());
    // The second run answers again by measuring anew.
    EXPECT_EQ(kindOf(f.service.run(p, JobContext::silent())), "isolation");
}

TEST(AnalysisService, OneFramePassServesScenesAndFacesAndIsKeptOnDisk) {
    ServiceFixture f("pass");
    const fs::path movie = f.source("clip.mp4");
    const JSONValue scenes = f.service.run(ServiceFixture::params("a", movie, "scenes"), JobContext::silent());
    // Scores come out rounded to five decimals: 0.7312345 becomes 0.73123.
    EXPECT_EQ(scenes.member("scenes")->canonical(),
              R"([{"score":1,"span":{"endUs":400000,"startUs":0}},{"score":0.73123,"span":{"endUs":1000000,"startUs":400000}}])");
    const JSONValue faces = f.service.run(ServiceFixture::params("a", movie, "faces"), JobContext::silent());
    EXPECT_EQ(faces.member("tracks")->canonical(), "[]");
    // Faces took the scan the scenes run left in the memo.
    EXPECT_EQ(f.scenePasses.load(), 1);
    // The scan is stored as a record of its own, beside the two kinds.
    EXPECT_EQ(f.records(), 3u); // scenes, faces and the scene scan
    const std::string hash = FileDigest::sha256(movie);
    EXPECT_FALSE(f.service.known(ServiceFixture::hashed("z", movie, hash, "scene_scan")).member("analysis")->isNull());

    // A new process starts from the scan on disk.
    ServiceFixture next("pass-again");
    fs::create_directories(next.root / "cache");
    // The second fixture starts with the first one's whole cache.
    fs::copy(f.root / "cache", next.root / "cache", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // Same name, same bytes, so the same hash finds the copied scan.
    const fs::path same = next.source("clip.mp4");
    next.service.run(ServiceFixture::params("a", same, "faces", R"(,"heardAs":"x")"), JobContext::silent());
    next.service.run(ServiceFixture::params("b", same, "text_regions"), JobContext::silent());
    // No pass was made: the faces run found the scan on disk.
    EXPECT_EQ(next.scenePasses.load(), 0);
}

TEST(AnalysisService, TranscriptsAreStoredAndAutoRemembersTheLanguage) {
    ServiceFixture f("transcript");
    const fs::path movie = f.source("talk.mp4");
    const std::string hash = FileDigest::sha256(movie);
    const JSONValue en = f.service.run(ServiceFixture::params("a", movie, "transcript", R"(,"language":"en")"),
                                       JobContext::silent());
    EXPECT_EQ(kindOf(en), "transcript");
    // The transcriber's name is recorded with the transcript.
    EXPECT_EQ(*en.member("transcriber"), JSONValue("whisper_large_v3"));
    EXPECT_EQ(*en.member("provisional"), JSONValue(true)); // no aligner
    const auto& words = *en.member("words")->arrayPtr();
    ASSERT_EQ(words.size(), 2u);
    // Confidence is rounded to five decimals: 0.9123456 becomes 0.91235.
    EXPECT_EQ(*words[0].member("confidence"), JSONValue(0.91235));
    EXPECT_TRUE(words[1].member("confidence")->isNull());
    // Baseline for showing that later answers need no new transcription.
    const size_t heard = f.speech->whisper->transcriptions.size();
    // Answered from the record, by run and by known, for another asset.
    EXPECT_EQ(assetOf(f.service.run(ServiceFixture::params("b", movie, "transcript", R"(,"language":"en")"),
                                    JobContext::silent())),
              "b");
    // The second asset's answer came from the stored record.
    EXPECT_EQ(f.speech->whisper->transcriptions.size(), heard);
    EXPECT_FALSE(f.service.known(ServiceFixture::hashed("c", movie, hash, "transcript", R"(,"language":"en")"))
                     .member("analysis")->isNull());
    // Without a language no record matches.
    EXPECT_TRUE(f.service.known(ServiceFixture::hashed("c", movie, hash, "transcript")).member("analysis")->isNull());

    // "auto" finds the language once and keeps it beside the transcript.
    f.speech->whisper->guesses = {LanguageGuess{"en", 0.9}};
    // With auto, the scripted guess supplies the language.
    const JSONValue found = f.service.run(ServiceFixture::params("a", movie, "transcript", R"(,"language":"auto")"),
                                          JobContext::silent());
    EXPECT_EQ(*found.member("language"), JSONValue("en"));
    // The found language is stored under its own voice_language fingerprint for this content.
    const auto record = f.service.cache.load(f.service.versions.ownFingerprint("voice_language", "1", hash, {}),
                                              "voice_language", hash);
    ASSERT_TRUE(record);
    EXPECT_EQ(*record->member("finder"), JSONValue("whisper_large_v3"));
    const size_t afterAuto = f.speech->whisper->transcriptions.size();
    f.service.run(ServiceFixture::params("a", movie, "transcript", R"(,"language":"auto")"), JobContext::silent());
    // The second auto run reads the stored language and the stored transcript, so the transcriber
    // does not run again.
    EXPECT_EQ(f.speech->whisper->transcriptions.size(), afterAuto);
}

// Every kind answers each asker with its own asset id: askers that share one
// run, an asker answered from the stored record, and one that asks what is
// known, whoever started the run or stored the record.
TEST(AnalysisService, EveryKindAnswersEachAskerWithItsOwnAssetId) {
    // The two loudness entries share one folder name. Each fixture is destroyed at the end of its
    // iteration, and the next constructor wipes the folder.
    const struct {
        const char* kind;
        const char* extra;
    } kinds[] = {{"waveform", ""},   {"silences", ""},    {"loudness", ""},     {"loudness", R"(,"heardAs":"music")"},
                 {"isolation", ""},  {"scenes", ""},      {"faces", ""},        {"color_stats", ""},
                 {"frame_scores", ""}, {"text_regions", ""}, {"transcript", R"(,"language":"en")"}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(std::string(k.kind) + k.extra);
        ServiceFixture f(std::string("asker-") + k.kind);
        const fs::path movie = f.source("clip.mp4");
        const std::string hash = FileDigest::sha256(movie);
        const AnalysisParams first = ServiceFixture::hashed("a", movie, hash, k.kind, k.extra);
        // Whichever measurement runs it, the run holds while the source is verified.
        auto joined = [&] {
            // A transcript's key comes from the transcript analysis, with the language en, the
            // whisper transcriber and false; every other kind uses its analysis fingerprint and
            // heardAs.
            const std::string key = first.kind.known == AnalysisKind::transcript
                                        ? f.service.transcripts->fingerprint(hash, "en", TranscriberKind::whisperLargeV3, false)
                                        : AnalysisKinds::fingerprint(f.service.versions, first.kind, hash, first.heardAs);
            // A kind waits either on the shared sound read or on the shared measurement, so the
            // sum counts both.
            return f.service.sound.reading->waiting(hash) + f.service.measuring->waiting(key);
        };
        // The starter's hash of this path parks, holding the run while the source is verified.
        f.slowPath = movie.string();
        f.hashGate.hold();
        auto starter = ask(f.service, first);
        f.hashGate.waitForWaiters(1);
        auto joiner = ask(f.service, ServiceFixture::hashed("b", movie, hash, k.kind, k.extra));
        while (joined() != 2) std::this_thread::yield();
        f.hashGate.release();
        EXPECT_EQ(assetOf(starter.get()), "a");
        EXPECT_EQ(assetOf(joiner.get()), "b");
        // A third asker is answered from the record stored by the run.
        EXPECT_EQ(assetOf(f.service.run(ServiceFixture::hashed("c", movie, hash, k.kind, k.extra), JobContext::silent())),
                  "c");
        const JSONValue known = f.service.known(ServiceFixture::hashed("d", movie, hash, k.kind, k.extra));
        // A known record also carries the asking asset's id.
        EXPECT_EQ(assetOf(*known.member("analysis")), "d");
    }
}
