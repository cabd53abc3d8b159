#pragma once

// An analysis service over small files and a made-up sound, with counted
// decodes that a test can hold, so requests overlap without sleeping.

#include "Adapters/Files/FileDigest.hpp"
#include "tests/core/speech/SpeechFakes.hpp"
#include "Adapters/Media/OpenedMedia.hpp"
#include "Adapters/Analysis/AnalysisService.hpp"
#include "Adapters/Vision/ColorAnalyzer.hpp"
#include "Adapters/Vision/FaceAnalyzer.hpp"
#include "Adapters/Vision/FrameScorer.hpp"
#include "Adapters/Vision/TextRegionFinder.hpp"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unistd.h>

namespace korvel::testing {

namespace fs = std::filesystem;

// Speech-like bursts with pauses, at 48 kHz.
inline std::vector<float> madeUpSound(int64_t seconds) {
    // Four seconds gives 4 × 48,000 = 192,000 samples.
    std::vector<float> s(static_cast<size_t>(seconds * 48'000));
    for (size_t i = 0; i < s.size(); ++i) {
        // Half-second stretches alternate: samples 0 to 23,999 carry a sine, 24,000 to 47,999 are
        // zero, and so on.
        const bool talking = (i / 24'000) % 2 == 0;
        s[i] = talking ? 0.3f * static_cast<float>(std::sin(double(i) * 0.05)) : 0.0f;
    }
    return s;
}

// A reusable barrier that starts open, so pass returns at once unless a test has called hold.
// While closed, pass blocks its callers and counts them, so a test can wait for n parked threads
// instead of sleeping.
class Gate {
public:
    void hold() {
        std::lock_guard g(lock_);
        open_ = false;
    }
    void release() {
        {
            std::lock_guard g(lock_);
            open_ = true;
        }
        // Notifying after the lock is dropped still wakes every parked passer; waitForWaiters also
        // wakes, re-checks its count and sleeps again.
        changed_.notify_all();
    }
    void pass() {
        std::unique_lock g(lock_);
        ++waiting_;
        // Without this notify, a test blocked in waitForWaiters would never see the count rise.
        changed_.notify_all();
        changed_.wait(g, [&] { return open_; });
        // The count falls only once the gate is open, so after release waitForWaiters can still
        // see threads that are on their way out.
        --waiting_;
    }
    void waitForWaiters(int n) {
        std::unique_lock g(lock_);
        changed_.wait(g, [&] { return waiting_ >= n; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = true;
    int waiting_ = 0;
};

// Installed speech models of a test: a scripted quality transcriber, no aligner.
struct ScriptedModels : SpeechModelProviding {
    // Tests script this transcriber's words and language guesses, and read its transcriptions to
    // count how many times it really ran.
    std::shared_ptr<fakes::ScriptedTranscriber> whisper = std::make_shared<fakes::ScriptedTranscriber>();
    std::shared_ptr<Transcriber> qualityTranscriber() override { return whisper; }
    // With no emission model there is nothing to align with, and the transcript test expects
    // provisional results.
    std::shared_ptr<EmissionModel> emissionModel() override { return nullptr; }
    void startInstallingIfNeeded() override {}
};

struct ServiceFixture {
    fs::path root;
    // The background test expects about a second of foreground quiet before a background run goes
    // on, which matches this value.
    BackgroundGate gate{1.0};
    std::atomic<int> decodes{0};
    std::atomic<int> hashes{0};
    Gate decodeGate;
    Gate hashGate;
    std::string slowPath; // hashing this path waits at hashGate
    // A decode that stops early when cancelled instead of throwing.
    bool decodeStopsQuietly = false;
    // Rises only when the scene pass is actually made, never on a memo hit.
    std::atomic<int> scenePasses{0};
    // Handed to the service by address; it is declared before service, so it is destroyed after
    // it.
    SceneScanMemo memo;
    std::shared_ptr<ScriptedModels> speech = std::make_shared<ScriptedModels>();
    std::shared_ptr<SourceLibrary> library;
    // Built empty and assigned at the end of the constructor, once every part it is made from
    // exists.
    AnalysisService service;

    explicit ServiceFixture(const std::string& name) {
        // Test name plus process id keeps parallel test processes and different tests apart;
        // remove_all clears leftovers from an earlier run.
        root = fs::path(KORVEL_TEST_TMP) / ("analysis-service-" + name + "-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "media");
        SourceLibrary::Work work;
        // Every hash is counted. Only the path a test names in slowPath waits at hashGate.
        work.hash = [this](const fs::path& p) {
            ++hashes;
            if (p.string() == slowPath) hashGate.pass();
            return FileDigest::sha256(p);
        };
        work.open = SourceLibrary::Work::real().open;
        // Whether a source has a picture is decided by extension alone, so .mp4 files have one and
        // song.wav does not.
        work.hasPicture = [](const OpenedMedia& m) { return m.path().extension() == ".mp4"; };
        library = std::make_shared<SourceLibrary>(work);
        SoundDecoding decoding;
        // Only checks that the file exists. A test that deletes the source therefore sees a
        // failure if a decode is attempted, and decodes counts every attempt. The decode gives way
        // at job.giveWay before parking at decodeGate.
        decoding.stream = [this](const OpenedMedia& m, int channels, const JobContext& job, const SoundDecoding::Piece& piece) {
            const fs::path& p = m.path();
            ++decodes;
            if (!fs::exists(p)) throw EngineFailure::sourceUnavailable("The file is not there anymore.");
            const auto sound = madeUpSound(4);
            job.giveWay();
            decodeGate.pass();
            // Pieces of 4,800 samples, a tenth of a second at 48 kHz; every channel gets the same
            // samples.
            for (size_t at = 0; at < sound.size(); at += 4800) {
                // Cancellation is checked before each piece, so a held decode notices a cancel
                // only after the gate is released.
                if (Task::isCancelled()) {
                    if (decodeStopsQuietly) return;
                    throw Cancelled();
                }
                const size_t n = std::min<size_t>(4800, sound.size() - at);
                std::vector<std::span<const float>> planes(static_cast<size_t>(channels),
                                                           std::span<const float>(sound.data() + at, n));
                piece(planes);
                // After the first piece, at + n = 4,800, which reports 4,800 × 1,000,000 / 48,000
                // = 100,000 µs of 4,000,000.
                job.report({EngineProgress::Phase::analyze, EngineProgress::Unit::microseconds,
                            int64_t(at + n) * 1'000'000 / 48'000, 4'000'000});
            }
        };
        // Four seconds of a constant level at whatever rate is asked, in one piece; it leaves the
        // decodes counter alone.
        decoding.streamMono = [](const OpenedMedia&, int rate, const JobContext&, const SoundDecoding::Piece& piece) {
            const std::vector<float> whole(static_cast<size_t>(rate * 4), 0.1f);
            piece({std::span<const float>(whole)});
        };
        decoding.isolatedVoice = [](const EngineSource&, const JobContext&) { return PCMAudio::mono(madeUpSound(1)); };
        // The cache lives under root, so records() sees exactly what this service stored.
        const AnalysisCache cache{root / "cache" / "analysis", root / "cache" / "journal"};
        const AnalysisVersions versions{"0.1.0"};
        SoundAnalyses sound{std::make_shared<SharedMeasurement<SoundResults>>(gate), library, cache, versions, decoding};
        FrameAnalyzers frames;
        using Memo = SceneScanMemo;
        // Like the real ones: the pass is taken from the memo, or made and left there.
        auto pass = [this](const fs::path& p, SceneScanMemo& memo) {
            return memo.result(p, [this] {
                // Counted inside the maker, so only a pass the memo did not already hold adds to
                // the count.
                ++scenePasses;
                // Two scenes, 0 to 0.4 s scoring 1 and 0.4 s to 1 s scoring 0.7312345, in a
                // one-second source.
                return SceneAnalyzer::Result{{{0, 400'000, 1}, {400'000, 1'000'000, 0.7312345}}, 1'000'000, {}};
            });
        };
        frames[AnalysisKind::scenes] = [pass](const fs::path& p, SourceLibrary&, const JobContext&, Memo& memo) -> FrameFindings {
            return pass(p, memo);
        };
        frames[AnalysisKind::faces] = [pass](const fs::path& p, SourceLibrary&, const JobContext&, Memo& memo) -> FrameFindings {
            const auto scan = pass(p, memo);
            FaceAnalyzer::Result r;
            r.samples = {{0, {{{0.1, 0.2, 0.3, 0.333333}, 1.5}}}, {200'000, {}}};
            r.durationUs = scan.durationUs;
            return r;
        };
        frames[AnalysisKind::colorStats] = [pass](const fs::path& p, SourceLibrary&, const JobContext&, Memo& memo) -> FrameFindings {
            // Runs the pass only so the scan lands in the memo; its result is not used.
            pass(p, memo);
            ColorAnalyzer::Take take{0, 400'000, {0.25, 0.5, 0.125}, ColorAnalyzer::RGB{0.9, 0.9, 0.85}, 0.05, 0.5,
                                     0.95, {0.4, 0.6}, {{"exposure", 0.125}}};
            return ColorAnalyzer::Measured{{take}, {{100'000, {0.2, 0.4, 0.6}}}};
        };
        // Frame scores and text regions never touch the pass, so they never add to scenePasses.
        frames[AnalysisKind::frameScores] = [](const fs::path&, SourceLibrary&, const JobContext&, Memo&) -> FrameFindings {
            return std::vector<FrameScorer::Sample>{{0, 0.8765432, 12.5}, {500'000, std::nullopt, 3.25}};
        };
        frames[AnalysisKind::textRegions] = [](const fs::path&, SourceLibrary&, const JobContext&, Memo&) -> FrameFindings {
            return std::vector<TextRegionFinder::Sample>{{0, {{{-0.1, 0.9, 0.3, 0.3}, 0.5}}}};
        };
        // One shared measurement for the transcripts and the service, yielding to the same
        // background gate as the sound analyses.
        auto measuring = std::make_shared<SharedMeasurement<JSONValue>>(gate);
        // The same two words whatever the sound; the second has no confidence.
        speech->whisper->heard = [](std::span<const float>) {
            return std::vector<RawWord>{{"Hello", 100'000, 400'000, 0.9123456}, {"there.", 500'000, 900'000, std::nullopt}};
        };
        const TranscriptAnalysis transcripts{std::make_shared<const TranscriptionPipeline>(speech->whisper, speech), cache,
                                             measuring, library, versions, decoding};
        service = AnalysisService{cache, measuring, sound, library, versions, decoding, frames, &memo, transcripts};
    }

    // A file whose bytes name it; its hash is what a client would send.
    fs::path source(const std::string& name, const std::string& bytes = "") {
        fs::path p = root / "media" / name;
        // Without bytes the name is the content, so two fixtures creating the same name get the
        // same hash.
        std::ofstream(p) << (bytes.empty() ? name : bytes);
        return p;
    }

    // The params as the client sends them, and as the method table hands them on.
    static JSONValue sent(const std::string& assetId, const fs::path& path, const std::string& hash,
                          const std::string& kind, const std::string& extra = "") {
        // No escaping is done; extra is spliced before the closing brace, so it must begin with a
        // comma, as in ,"heardAs":"music".
        return JSONValue::parsing(R"({"assetId":")" + assetId + R"(","source":{"path":")" + path.string() +
                                  R"(","contentHash":")" + hash + R"("},"kind":")" + kind + "\"" + extra + "}");
    }
    static AnalysisParams hashed(const std::string& assetId, const fs::path& path, const std::string& hash,
                                 const std::string& kind, const std::string& extra = "") {
        // Takes the hash as given, so a test can send a hash other than the file's.
        return decoded<AnalysisParams>(sent(assetId, path, hash, kind, extra));
    }
    static AnalysisParams params(const std::string& assetId, const fs::path& path, const std::string& kind,
                                 const std::string& extra = "") {
        // Hashes through FileDigest directly, not the library's hash work, so building params
        // leaves the hashes counter alone.
        return hashed(assetId, path, FileDigest::sha256(path), kind, extra);
    }

    size_t records() const {
        const fs::path folder = root / "cache" / "analysis";
        // No folder, or a file in its place, counts as no records.
        if (!fs::is_directory(folder)) return 0;
        return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }
};

} // namespace korvel::testing
