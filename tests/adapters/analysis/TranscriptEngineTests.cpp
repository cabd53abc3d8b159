// Transcripts through a whole engine (its method tables and session) made
// with a test catalogue that names generated speech models, on espeak-ng
// speech: JSON lines in, JSON lines out.

#include "Adapters/Audio/AudioDecoder.hpp"
#include "Adapters/Files/FileDigest.hpp"
#include "Core/Digest.hpp"
#include "Adapters/Analysis/SoundRecordSweep.hpp"
#include "Adapters/Server/EngineSession.hpp"
#include "Core/Protocol/Engine.hpp"
#include "Embedded/EngineTables.hpp"
#include "tests/support/SpeechModels.hpp"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace korvel;
using korvel::testing::runCommand;
namespace fs = std::filesystem;

namespace {
// The catalogue entry keeps its id and file name but takes the digest and size of the generated
// test model, so the entry describes the file that is actually placed.
ModelEntry generated(const ModelEntry& standard, const fs::path& file) {
    ModelEntry e = standard;
    e.sha256 = FileDigest::sha256(file);
    e.byteLength = static_cast<int64_t>(fs::file_size(file));
    return e;
}

// A model as the store leaves it: the file under its id and the marker naming its digest.
void place(const fs::path& models, const ModelEntry& entry, const fs::path& file) {
    // The layout is models/<id>/<fileName> beside a verified.sha256 file holding the digest;
    // overwrite_existing lets the same folder be filled again without failing.
    fs::create_directories(models / entry.id);
    fs::copy_file(file, models / entry.id / entry.fileName, fs::copy_options::overwrite_existing);
    std::ofstream(models / entry.id / "verified.sha256") << entry.sha256;
}

struct Lines {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<JSONValue> all;
    // Each line is parsed and stored under the lock, and waiters are woken only after it is
    // released.
    Wire::Sink sink() {
        return [this](const std::string& line) {
            {
                std::lock_guard g(lock);
                all.push_back(JSONValue::parsing(line));
            }
            arrived.notify_all();
        };
    }
    // The predicate rescans every line on each wake, so an answer that arrived before this call is
    // found at once; it matches only a top-level id, so progress lines, which carry their id
    // inside params, are passed over. After 600 s with no match, a null JSONValue comes back.
    JSONValue answer(int64_t id) {
        std::unique_lock g(lock);
        JSONValue found;
        arrived.wait_for(g, std::chrono::seconds(600), [&] {
            for (const auto& v : all)
                if (v.member("id") && v.member("id")->intValue() == id) {
                    found = v;
                    return true;
                }
            return false;
        });
        return found;
    }
};

// The generated whisper and voice-activity models, placed in `models`.
std::pair<ModelEntry, ModelEntry> placedModels(const fs::path& models) {
    // Both files are test models placed under the ids of the catalogue's whisper and
    // voice-activity entries; ctcLv60 is never placed.
    const ModelEntry whisper = generated(ModelCatalog::whisperLargeV3(), SpeechModels::path("whisper-tiny.bin"));
    const ModelEntry vad = generated(ModelCatalog::sileroVad(), SpeechModels::path("silero-vad.bin"));
    place(models, whisper, SpeechModels::path("whisper-tiny.bin"));
    place(models, vad, SpeechModels::path("silero-vad.bin"));
    return {whisper, vad};
}

// The request's contentHash is the SHA-256 of the file as it is at the moment the request is
// built.
std::string request(int64_t id, const fs::path& file, const std::string& method, const std::string& language) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
           R"(","params":{"assetId":"talk","source":{"path":")" + file.string() + R"(","contentHash":")" +
           FileDigest::sha256(file) + R"("},"kind":"transcript","language":")" + language + "\"}}";
}
} // namespace

TEST(TranscriptEngine, WordsOfSpeechAndTheLanguageFoundForAuto) {
    const fs::path folder = fs::path(KORVEL_TEST_TMP) / ("transcript-engine-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    const fs::path models = folder / "models";
    const auto [whisper, vad] = placedModels(models);
    // Half a second of quiet either side of the speech.
    const fs::path talk = folder / "talk.wav";
    // adelay=500 puts 500 ms of quiet before the speech and apad=pad_dur=0.5 adds 0.5 s after it,
    // at 48 kHz.
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -i '" + SpeechModels::path("hello.wav").string() +
                           "' -af adelay=500,apad=pad_dur=0.5 -ar 48000 '" + talk.string() + "'"));
    const auto probed = runCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + talk.string() + "'");
    ASSERT_TRUE(probed);
    // ffprobe prints the duration in seconds; for example, 2.5 becomes 2,500,000 µs.
    const auto durationUs = static_cast<int64_t>(std::stod(*probed) * 1e6);

    const EngineSpeech speech{{whisper, vad, ModelCatalog::ctcLv60()}, whisper, std::nullopt, false};
    const EngineFolders folders = EngineFolders::make(folder / "cache", models);
    Lines lines;
    BackgroundGate gate(1.0);
    // Every line the session sends, answers and progress alike, lands in lines.
    EngineSession session(EngineAssembly::engine(folders, speech), gate, lines.sink());

    // One pipeline run finds the language and hears the words.
    session.receive(request(1, talk, "analysis.run", "auto"));
    JSONValue response = lines.answer(1);
    const JSONValue* result = response.member("result");
    ASSERT_TRUE(result) << response.canonical();
    const std::string found = *result->member("language")->stringPtr();
    EXPECT_NE(found, "auto");
    EXPECT_EQ(result->member("transcriber")->canonical(), "\"whisper_large_v3\"");
    const auto& words = *result->member("words")->arrayPtr();
    ASSERT_FALSE(words.empty());
    for (const JSONValue& w : words) {
        const int64_t start = *w.member("startUs")->intValue(), end = *w.member("endUs")->intValue();
        // The speech starts at 500 ms and ends 500 ms before the end, so each word must lie within
        // those bounds with 100 ms of slack at either side.
        EXPECT_GE(start, 400'000) << w.canonical();
        EXPECT_LE(start, end);
        EXPECT_LE(end, durationUs - 400'000) << w.canonical();
    }
    // The record of the language found lies beside the transcript.
    int recorded = 0;
    // Every file in the analysis folder except the stamp is read as a JSON record.
    for (const auto& item : fs::directory_iterator(folder / "cache" / "analysis")) {
        if (item.path().filename() == SoundRecordSweep::stampName) continue;
        std::ifstream in(item.path());
        const JSONValue record = JSONValue::parsing(std::string(std::istreambuf_iterator<char>(in), {}));
        if (record.member("kind") && *record.member("kind") == JSONValue("voice_language")) {
            ++recorded;
            EXPECT_EQ(*record.member("language"), JSONValue(found));
            EXPECT_EQ(*record.member("finder"), JSONValue("whisper_large_v3"));
        }
    }
    EXPECT_EQ(recorded, 1);
    // The next "auto" takes the recorded language and finds the stored transcript.
    session.receive(request(2, talk, "analysis.run", "auto"));
    const JSONValue again = lines.answer(2);
    ASSERT_TRUE(again.member("result")) << again.canonical();
    // The stored answer must equal the first one exactly.
    EXPECT_EQ(*again.member("result"), *result);
    size_t progress = 0;
    {
        std::lock_guard g(lines.lock);
        // Progress lines are notifications whose params carry the request id; none for id 2 means
        // the answer came from what the first run stored.
        for (const auto& line : lines.all)
            if (line.member("params") && line.member("params")->member("id")->intValue() == 2) ++progress;
    }
    EXPECT_EQ(progress, 0u);
    session.receive(request(3, talk, "analysis.known", "auto"));
    response = lines.answer(3);
    ASSERT_TRUE(response.member("result")) << response.canonical();
    // analysis.known must report a stored analysis for the same file and language.
    EXPECT_FALSE(response.member("result")->member("analysis")->isNull());
    // The session must stop within 5 s, once both requests are answered.
    EXPECT_TRUE(session.stop(std::chrono::seconds(5)));
}

// The transcript of one clip of speech in three containers, each read its
// own way (a WAV, AAC at 44.1 kHz, a movie's AAC at 48 kHz), and the record
// it leaves in the cache, pinned by their digests. The sound is decoded once
// for both the levels and the words, as the decoder itself counts.
TEST(TranscriptEngine, TheTranscriptAndItsRecordStayAsTheyWere) {
    const fs::path folder = fs::path(KORVEL_TEST_TMP) / ("transcript-pinned-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    const fs::path models = folder / "models";
    const auto [whisper, vad] = placedModels(models);
    // The same speech, with the same 500 ms lead and 0.5 s tail as the first test, goes into all
    // three containers; only rate and codec differ.
    const std::string hello = "-i '" + SpeechModels::path("hello.wav").string() + "' -af adelay=500,apad=pad_dur=0.5 ";
    struct Case {
        std::string file, make, result, record;
    };
    // Each case pins the SHA-256 of the canonical result and of the record text, so any change to
    // words, timings, language or record layout breaks it.
    const std::vector<Case> cases{
        {"talk.wav", hello + "-ar 48000", "7b85caff410c66c0646a715c16c0f853810331b454a3ccbffe34109cc98e6528",
         "106bcff3eb6b83dfa8eb9bd25c45e44b1c323bc1743fa3371af2bbf4631bb182"},
        {"talk.m4a", hello + "-ar 44100 -c:a aac -b:a 96k", "d81e3130ef29d423475cb0cfc90fb8fe07e4fc9cf44a7cf96907c7449d65f357",
         "f7535772c973664839fe6583db8e940dab7bc9ec83a99372046ad3b0cba3b8c5"},
        {"movie.mp4", "-f lavfi -i color=c=gray:s=32x32:r=5:d=3 " + hello + "-ar 48000 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest",
         "e6f7e8a06dd0b637537bded51e4feeabc206c0c8d3f37e5fa2791f9cb9f1ed9f",
         "295eda5c3ce65d4854a40136ee51cb2d5875e07f4609cd7467e278afcc3d4e1b"},
    };
    const EngineSpeech speech{{whisper, vad, ModelCatalog::ctcLv60()}, whisper, std::nullopt, false};
    int64_t id = 0;
    for (const Case& c : cases) {
        // Each container gets its own cache, so no case can pick up a record stored by an earlier
        // one.
        const fs::path cache = folder / ("cache-" + c.file);
        const fs::path file = folder / c.file;
        ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y " + c.make + " '" + file.string() + "'")) << c.file;
        Lines lines;
        BackgroundGate gate(1.0);
        EngineSession session(EngineAssembly::engine(EngineFolders::make(cache, models), speech), gate, lines.sink());
        std::atomic<int> decodes{0};
        // The hook counts every opening of the sound; it is cleared before decodes goes out of
        // scope, so no later decode touches a dead counter.
        AudioDecoder::whenOpened([&](const fs::path&) { ++decodes; });
        session.receive(request(++id, file, "analysis.run", "en"));
        const JSONValue response = lines.answer(id);
        AudioDecoder::whenOpened({});
        EXPECT_EQ(decodes, 1) << c.file;
        const JSONValue* result = response.member("result");
        ASSERT_TRUE(result) << response.canonical();
        std::string record;
        for (const auto& item : fs::directory_iterator(cache / "analysis")) {
            if (item.path().filename() == SoundRecordSweep::stampName) continue;
            std::ifstream in(item.path());
            // The record text is each file's name followed by its contents, so both the name and
            // the stored JSON are covered by the digest.
            record += item.path().filename().string() + "\n" + std::string(std::istreambuf_iterator<char>(in), {});
        }
        EXPECT_EQ(Digest::sha256(result->canonical()), c.result) << c.file << ": " << result->canonical();
        EXPECT_EQ(Digest::sha256(record), c.record) << c.file << ": " << record;
        EXPECT_TRUE(session.stop(std::chrono::seconds(5)));
    }
    // A failed ASSERT returns before this line and leaves the folder in place.
    fs::remove_all(folder);
}
