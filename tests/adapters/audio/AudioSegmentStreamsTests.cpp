// The audio segment streams on generated sound: one stream per plan and
// variant, shared, replaced and bounded; the order of arrivals, cancelled
// and failed windows, and the progress of a detached encoder.

#include "Adapters/Audio/AudioFileWriter.hpp"
#include "Adapters/Audio/AudioPlanMixer.hpp"
#include "Adapters/Audio/AudioSegmentStreams.hpp"
#include "tests/support/GeneratedSoundPlans.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

using namespace korvel;
using namespace korvel::testing;
namespace fs = std::filesystem;

namespace {

AudioSegmentStreams streamsIn(const fs::path& root) {
    return AudioSegmentStreams(std::make_shared<AudioPlanMixer>(nullptr, root, SourceLibrary::shared(), "test"), root);
}

// A bed as long as the plan; its gain point, at `seed` µs, tells one plan
// from another.
JSONValue bedPlan(int seed, int64_t durationUs) {
    return plan(track("b", "music", "soft_bed", durationUs, 0, durationUs,
                      R"("speed":1.0,"gain":[{"outUs":)" + std::to_string(seed) + R"(,"gainDb":-6}])"),
                durationUs);
}

// A second of voice to isolate, in a fresh folder, with the plan that reads it
// and its sources as a request names them.
struct VoiceToIsolate {
    fs::path root;
    std::shared_ptr<SourceLibrary> library = std::make_shared<SourceLibrary>();
    JSONValue plan = JSONValue::parsing(
        R"({"durationUs":1000000,"audioMix":{"targetLufs":null,"truePeakDb":-1,"tracks":[{"id":"v","role":"voice",)"
        R"("assetId":"a","generated":null,"srcStartUs":0,"srcEndUs":1000000,"outStartUs":0,"outEndUs":1000000,)"
        R"("speed":1.0,"gain":[],"isolation":{"wet":1}}]}})");
    std::map<std::string, JSONValue> sources;

    explicit VoiceToIsolate(const std::string& name) : root(fresh(name)) {
        const fs::path source = root / "voice.wav";
        AudioFileWriter::writeWav(PCMAudio::mono(std::vector<float>(48000, 0.25f)), source, std::nullopt);
        sources.emplace("a", JSONValue::parsing(R"({"path":")" + source.string() + R"(","contentHash":")" +
                                                library->contentHash(source) + R"("})"));
    }
};

} // namespace

TEST(AudioSegmentStreams, StreamsAreSharedReplacedAndBounded) {
    const fs::path root = fresh("renderer-streams");
    auto plans = streamsIn(root);
    auto planOf = [](int seed) { return bedPlan(seed, 2'000'000); };
    auto segment = [&](const JSONValue& p, RenderVariant v, int64_t start, int64_t end, const std::string& name) {
        return plans.segment(decodedPlan(p), {}, name, v, start, end, root / (name + ".m4s"), JobContext::silent());
    };
    const auto s1 = segment(planOf(1), RenderVariant::after, 0, 1'000'000, "a");
    EXPECT_EQ(s1.frameCount, 49);
    EXPECT_EQ(s1.byteLength, static_cast<int64_t>(fs::file_size(root / "a.m4s")));
    segment(planOf(1), RenderVariant::after, 1'000'000, 2'000'000, "b");
    ASSERT_EQ(plans.streams().size(), 1u);
    // A finished stream of the same variant stays for a later return to it
    // (a window at the plan's end waits for the whole stream).
    segment(planOf(2), RenderVariant::after, 1'000'000, 2'000'000, "c");
    segment(planOf(3), RenderVariant::before, 1'000'000, 2'000'000, "d");
    ASSERT_EQ(plans.streams().size(), 3u);
    const auto oldest = plans.streams().front();
    segment(planOf(4), RenderVariant::after, 1'000'000, 2'000'000, "e");
    segment(planOf(5), RenderVariant::after, 1'000'000, 2'000'000, "f");
    const auto held = plans.streams();
    ASSERT_EQ(held.size(), 4u);
    EXPECT_NE(held.front(), oldest);
    EXPECT_TRUE(oldest->stopped());

    // A negative start is the start of the sound, never a negative skip.
    segment(planOf(5), RenderVariant::after, -500'000, 500'000, "g");
    std::ifstream in(root / "g.m4s", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t elst = bytes.find("elst");
    ASSERT_NE(elst, std::string::npos);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + elst + 16);
    EXPECT_EQ((p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3], 1088);

    try {
        segment(planOf(5), RenderVariant::after, 3'000'000, 4'000'000, "late");
        ADD_FAILURE();
    } catch (const EngineFailure& f) {
        EXPECT_EQ(f.message, "This audio segment lies past the end of the plan.");
    }
    EXPECT_FALSE(fs::exists(root / "late.m4s"));
}

TEST(AudioSegmentStreams, ANewPlanStopsTheUnfinishedStreamOfItsVariantOnly) {
    const fs::path root = fresh("renderer-replace");
    auto plans = streamsIn(root);
    auto longPlan = [](int seed) { return bedPlan(seed, 60'000'000); };
    plans.segment(decodedPlan(longPlan(1)), {}, "a", RenderVariant::after, 0, 500'000, root / "a.m4s", JobContext::silent());
    const auto first = plans.streams().back();
    plans.segment(decodedPlan(longPlan(1)), {}, "b", RenderVariant::before, 0, 500'000, root / "b.m4s", JobContext::silent());
    const auto other = plans.streams().back();
    EXPECT_FALSE(first->stopped());
    plans.segment(decodedPlan(longPlan(2)), {}, "c", RenderVariant::after, 0, 500'000, root / "c.m4s", JobContext::silent());
    EXPECT_TRUE(first->stopped());
    EXPECT_FALSE(other->stopped());
    EXPECT_EQ(plans.streams().size(), 2u);
}

// A stream still encoding has windows waiting on it that nobody cancelled:
// finished streams of the other variant make room, never it.
TEST(AudioSegmentStreams, AStreamStillEncodingIsNeverStoppedForRoom) {
    // The voice's isolation holds its stream's mix until released.
    class Held : public VoiceIsolating {
    public:
        IsolatedVoice isolate(const std::vector<float>& samples, double, const JobContext&) override {
            std::unique_lock g(lock);
            released.wait(g, [this] { return open; });
            return {samples, 0};
        }
        std::mutex lock;
        std::condition_variable released;
        bool open = false;
    };
    const VoiceToIsolate voice("renderer-room");
    const fs::path& root = voice.root;
    auto isolator = std::make_shared<Held>();
    AudioSegmentStreams plans(std::make_shared<AudioPlanMixer>(isolator, root, voice.library, "test"), root);
    const JSONValue& held = voice.plan;
    const auto& sources = voice.sources;
    std::optional<SegmentResult> waited;
    std::thread waiting([&] {
        waited = plans.segment(decodedPlan(held), decodedSources(sources), "k", RenderVariant::after, 0, 500'000,
                               root / "held.m4s", JobContext::silent());
    });
    while (plans.streams().empty()) std::this_thread::yield(); // waits on the stream, not on time
    const auto encoding = plans.streams().front();
    for (int seed = 2; seed < 2 + static_cast<int>(AudioSegmentStreams::maximumStreams); ++seed) {
        // A window at a short plan's end waits for its whole stream.
        plans.segment(decodedPlan(bedPlan(seed, 1'000'000)), {}, "b", RenderVariant::before, 500'000, 1'000'000,
                      root / "b.m4s", JobContext::silent());
    }
    EXPECT_FALSE(encoding->ended());
    EXPECT_FALSE(encoding->stopped());
    EXPECT_EQ(plans.streams().size(), AudioSegmentStreams::maximumStreams);
    {
        std::lock_guard g(isolator->lock);
        isolator->open = true;
    }
    isolator->released.notify_all();
    waiting.join();
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->frameCount, 26);
}

// Requests reach the streams in whatever order the pool runs them: one that
// arrived before the newest plan of its variant ends as the newer plan would
// have ended it, and stops nothing; one that arrived later stops the older.
TEST(AudioSegmentStreams, ALaterArrivalStopsAnEarlierPlanNeverTheOtherWayRound) {
    const fs::path root = fresh("renderer-arrival");
    auto plans = streamsIn(root);
    auto longPlan = [](int seed) { return decodedPlan(bedPlan(seed, 60'000'000)); };
    auto ask = [&](uint64_t arrival, int seed, const char* out) {
        Task::Arrival order(arrival);
        plans.segment(longPlan(seed), {}, "k", RenderVariant::after, 0, 500'000, root / out, JobContext::silent());
    };
    ask(5, 1, "newest.m4s");
    const auto newest = plans.streams().back();
    EXPECT_THROW(ask(4, 2, "older.m4s"), Cancelled);
    EXPECT_FALSE(newest->stopped());
    EXPECT_FALSE(fs::exists(root / "older.m4s"));
    ask(5, 1, "again.m4s"); // the same plan shares its stream
    EXPECT_FALSE(newest->stopped());
    ask(6, 3, "later.m4s");
    EXPECT_TRUE(newest->stopped());
}

// A cancel that lands while a window is cut leaves the output as it was.
TEST(AudioSegmentStreams, ACancelledSegmentWritesNothing) {
    const fs::path root = fresh("renderer-cancel-write");
    auto plans = streamsIn(root);
    const SentSound short1 = decodedPlan(plan(track("b", "music", "soft_bed", 1'000'000, 0, 1'000'000), 1'000'000));
    plans.segment(short1, {}, "k", RenderVariant::after, 0, 500'000, root / "warm.m4s", JobContext::silent());
    std::ofstream(root / "old.m4s") << "older";
    std::stop_source cancelled;
    cancelled.request_stop();
    Task::Scope scope(cancelled.get_token());
    const fs::path old = root / "old.m4s";
    EXPECT_THROW(plans.segment(short1, {}, "k", RenderVariant::after, 0, 500'000, old, JobContext::silent()), Cancelled);
    std::ifstream in(root / "old.m4s");
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "older");
}

TEST(AudioSegmentStreams, AFailedMixFailsItsWaitersAndIsForgotten) {
    const fs::path root = fresh("renderer-failure");
    auto plans = streamsIn(root);
    const JSONValue missing = JSONValue::parsing(
        R"({"durationUs":1000000,"audioMix":{"targetLufs":null,"truePeakDb":-1,"tracks":[{"id":"v","role":"voice",)"
        R"("assetId":"gone","generated":null,"srcStartUs":0,"srcEndUs":1000000,"outStartUs":0,"outEndUs":1000000,)"
        R"("speed":1.0,"gain":[],"isolation":null}]}})");
    for (int i = 0; i < 2; ++i) {
        try {
            plans.segment(decodedPlan(missing), {}, "k", RenderVariant::after, 0, 500000, root / "s.m4s", JobContext::silent());
            ADD_FAILURE();
        } catch (const EngineFailure& f) {
            EXPECT_EQ(f.message, "The plan uses gone, and it is not among the sources.");
        }
        EXPECT_TRUE(plans.streams().empty());
    }
}

TEST(AudioSegmentStreams, AnEncoderReportsToItsStarterOnlyWhileTheStarterRuns) {
    // An isolator that reports once, waits until the starting request has
    // answered, then reports again: those later reports must go nowhere.
    class Reporting : public VoiceIsolating {
    public:
        IsolatedVoice isolate(const std::vector<float>& samples, double, const JobContext& job) override {
            job.report({EngineProgress::Phase::analyze, EngineProgress::Unit::microseconds, 1, 2});
            std::unique_lock g(lock);
            reported = true;
            changed.notify_all();
            changed.wait(g, [this] { return released; });
            g.unlock();
            for (int i = 0; i < 5; ++i) job.report({EngineProgress::Phase::analyze, EngineProgress::Unit::microseconds, 2, 2});
            return {samples, 0};
        }
        std::mutex lock;
        std::condition_variable changed;
        bool reported = false, released = false;
    };
    const VoiceToIsolate voice("renderer-relay");
    const fs::path& root = voice.root;
    auto isolator = std::make_shared<Reporting>();
    AudioSegmentStreams plans(std::make_shared<AudioPlanMixer>(isolator, root, voice.library, "test"), root);
    const JSONValue& p = voice.plan;
    const auto& sources = voice.sources;

    std::atomic<int> reports{0};
    std::atomic<bool> answered{false}, lateReport{false};
    std::stop_source stop;
    std::thread starter([&] {
        Task::Scope scope(stop.get_token());
        JobContext job([&](const EngineProgress&) {
            if (answered) lateReport = true;
            ++reports;
        });
        EXPECT_THROW(plans.segment(decodedPlan(p), decodedSources(sources), "k", RenderVariant::after, 0, 500000, root / "s.m4s", job), Cancelled);
        answered = true;
    });
    {
        std::unique_lock g(isolator->lock);
        isolator->changed.wait(g, [&] { return isolator->reported; });
    }
    stop.request_stop();
    starter.join();
    {
        std::lock_guard g(isolator->lock);
        isolator->released = true;
    }
    isolator->changed.notify_all();
    // The encoder finishes on its own for later requests of the same plan.
    const auto later = plans.segment(decodedPlan(p), decodedSources(sources), "k", RenderVariant::after, 0, 500000, root / "s.m4s", JobContext::silent());
    EXPECT_EQ(later.frameCount, 26);
    EXPECT_EQ(reports.load(), 1);
    EXPECT_FALSE(lateReport.load());
}
