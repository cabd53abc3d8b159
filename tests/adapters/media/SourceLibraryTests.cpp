/*
 * Checks how SourceLibrary shares its expensive work between callers. The library is built from a
 * Work bundle of hash, openVideo and openCopy functions; Counted wraps the real ones, counting
 * each call and sleeping so that requests from several threads overlap. The tests drive the
 * library from async threads. They check that overlapping and repeated requests share one result,
 * that failures are retried while absent copies are kept, and that a changed file gets a new
 * stamp. They also check that disk failures reach every waiter in the engine's own wording, and
 * that the number of kept videos stays within keptOpenings.
 */
#include "Adapters/Media/SourceLibrary.hpp"
#include "Adapters/Files/SystemError.hpp"
#include "tests/adapters/render/MediaFixtures.hpp"

#include "Adapters/Media/OpenedMedia.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace korvel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace fx = korvel::MediaFixtures;

namespace {

// Real work, counted and slowed down so that callers overlap.
struct Counted {
    // Atomic because the wrapped work runs on the threads started by onThread.
    std::atomic<int> hashes{0}, opens{0}, copies{0};
    // How many openVideo calls throw before real openings resume; each throw uses one up.
    std::atomic<int> failOpens{0};
    // The lambdas capture this, so the Counted must outlive any library built from its work; each
    // test declares it first.
    SourceLibrary::Work work() {
        auto real = SourceLibrary::Work::real();
        SourceLibrary::Work w = real;
        w.hash = [this, real](const fs::path& p) {
            ++hashes;
            // The 100 ms pause keeps the first caller inside the work long enough for the second
            // to arrive and join it.
            std::this_thread::sleep_for(100ms);
            return real.hash(p);
        };
        w.openVideo = [this, real](const OpenedMedia& p) {
            ++opens;
            std::this_thread::sleep_for(100ms);
            if (failOpens > 0) {
                --failOpens;
                throw EngineFailure::unsupportedFormat("failed on purpose");
            }
            return real.openVideo(p);
        };
        // Always answers "no copy source", so a test can tell whether that absent answer is kept
        // or asked for again.
        w.openCopy = [this](const IndexedVideo&) -> std::shared_ptr<const CopySource> {
            ++copies;
            return nullptr;
        };
        return w;
    }
};

// Overwrites any earlier copy, so a test that changes the file starts from the fixture's bytes on
// every run.
fs::path scratchCopy(const std::string& fixture, const std::string& name) {
    fs::path out = fx::folder() / name;
    fs::copy_file(fx::path(fixture), out, fs::copy_options::overwrite_existing);
    return out;
}

// std::launch::async forces a new thread, and the returned future's get() rethrows whatever the
// call threw.
template <class F> auto onThread(F f) {
    return std::async(std::launch::async, std::move(f));
}

} // namespace

TEST(SourceLibrary, ConcurrentRequestsForOneFileShareOneOpeningAndOneHashing) {
    Counted counted;
    SourceLibrary library(counted.work());
    fs::path file = fx::path("hevc.mp4");
    // Two video requests and two hash requests start together; the 100 ms pauses make each pair
    // overlap in time.
    auto a = onThread([&] { return library.video(file); });
    auto b = onThread([&] { return library.video(file); });
    auto h1 = onThread([&] { return library.contentHash(file); });
    auto h2 = onThread([&] { return library.contentHash(file); });
    auto va = a.get(), vb = b.get();
    // Both callers receive the same opened object, not two openings of the file.
    EXPECT_EQ(va, vb); // the same opened source
    EXPECT_EQ(h1.get(), fx::sha256sum(file));
    EXPECT_EQ(h2.get(), fx::sha256sum(file));
    EXPECT_EQ(counted.opens, 1);
    EXPECT_EQ(counted.hashes, 1);
    // Later calls after the shared work has finished are answered from what was kept, leaving both
    // counters at 1.
    library.video(file);
    library.contentHash(file);
    EXPECT_EQ(counted.opens, 1);
    EXPECT_EQ(counted.hashes, 1);
}

TEST(SourceLibrary, FailedOpeningIsRetriedAndAbsentCopiesAreKept) {
    Counted counted;
    // The first openVideo call throws, so the first video() fails and the second opens for real:
    // opens reaches 2, showing the failure was not kept.
    counted.failOpens = 1;
    SourceLibrary library(counted.work());
    fs::path file = fx::path("hevc.mp4");
    EXPECT_THROW(library.video(file), EngineFailure);
    auto video = library.video(file);
    EXPECT_EQ(counted.opens, 2);
    EXPECT_EQ(library.copySource(*video), nullptr);
    EXPECT_EQ(library.copySource(*video), nullptr);
    // Two copySource calls but one openCopy call: a null answer is remembered like any other.
    EXPECT_EQ(counted.copies, 1);
}

TEST(SourceLibrary, AChangedFileIsOpenedAgainAndTheSameStampKeepsItsHash) {
    Counted counted;
    SourceLibrary library(counted.work());
    fs::path file = scratchCopy("tone.wav", "library-changes.wav");
    std::string first = library.contentHash(file);
    // Verifying twice against the hash already taken reuses it: hashes stays at 1.
    EXPECT_NO_THROW(library.verify({file.string(), first}));
    EXPECT_NO_THROW(library.verify({file.string(), first}));
    EXPECT_EQ(counted.hashes, 1);

    auto refused = [&](const char* how) {
        try {
            library.verify({file.string(), first});
            ADD_FAILURE() << "verified when " << how;
        } catch (const EngineFailure& f) {
            // A stale hash is refused with code -32001 and a message that names only the file, not
            // its folder.
            EXPECT_EQ(f, (EngineFailure{-32001, "library-changes.wav changed since it was imported."})) << how;
        }
    };
    // Same size and modification date, other bytes, as copy tools leave a
    // file they rewrote: its status-change time makes it a new stamp.
    auto when = fs::last_write_time(file);
    {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100);
        f.put('\x7f');
    }
    fs::last_write_time(file, when);
    refused("rewritten with size and time kept");
    // The rewritten file counts as a new stamp, so verify hashes it again and hashes goes from 1
    // to 2.
    EXPECT_EQ(counted.hashes, 2);

    // Grown: a new stamp, hashed again, and the old hash no longer verifies.
    {
        std::ofstream f(file, std::ios::app | std::ios::binary);
        // Appending four bytes changes the size, a new stamp again: hashes goes to 3 and the old
        // hash is refused.
        f << "more";
    }
    refused("grown");
    EXPECT_EQ(counted.hashes, 3);
}

TEST(SourceLibrary, StampFailuresAndHashFailures) {
    SourceLibrary library;
    // Returns the EngineFailure a call throws, or {0, "no failure"} when it throws none, so
    // EXPECT_EQ shows what happened either way.
    auto failure = [](auto f) {
        try {
            f();
        } catch (const EngineFailure& e) {
            return e;
        }
        return EngineFailure{0, "no failure"};
    };
    fs::path missing = fx::folder() / "nowhere.mov";
    EXPECT_EQ(failure([&] { library.contentHash(missing); }), (EngineFailure{-32001, "nowhere.mov is not there anymore."}));
    EXPECT_EQ(failure([&] { library.hasPicture(missing, "This audio track"); }), (EngineFailure{-32001, "nowhere.mov is not there anymore."}));
    // A directory is refused as "media is not a file.", without naming it.
    EXPECT_EQ(failure([&] { library.video(fx::folder()); }), (EngineFailure{-32001, "media is not a file."}));
    // A trailing separator still names the last component.
    EXPECT_EQ(failure([&] { library.video(fx::folder() / ""); }), (EngineFailure{-32001, "media is not a file."}));
    // With the trailing separator the path's last part is empty, yet the message still names
    // "nowhere".
    EXPECT_EQ(failure([&] { library.contentHash(fx::folder() / "nowhere" / ""); }),
              (EngineFailure{-32001, "nowhere is not there anymore."}));

    // The caller that started a hashing that the disk fails hears what
    // failed, and so does one that joined it: the system's text never
    // reaches it.
    std::atomic<bool> joined{false};
    auto work = SourceLibrary::Work::real();
    // The failing hash waits until the joiner has set joined, then 50 ms more, so the joiner's
    // call is made while this hashing is still running; it then throws a POSIX EIO error.
    work.hash = [&](const fs::path& p) -> std::string {
        while (!joined) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);
        throw SystemError::posix(EIO, "read " + p.string());
    };
    SourceLibrary failing(work);
    fs::path file = fx::path("tone.wav");
    auto creator = onThread([&] { return failure([&] { failing.contentHash(file); }); });
    // Gives the creator time to start the hashing before the joiner asks for the same file.
    std::this_thread::sleep_for(20ms);
    auto joiner = onThread([&] {
        joined = true;
        return failure([&] { failing.contentHash(file); });
    });
    // Both callers get the engine's -32002 wording about unreadable parts, and none of the system
    // error's own text.
    const EngineFailure failingDisk{-32002, "Part of tone.wav can't be read. The file may be damaged."};
    EXPECT_EQ(creator.get(), failingDisk);
    EXPECT_EQ(joiner.get(), failingDisk);
}

// A hashing that could not get a steady digest words it for the caller that
// started it, and is forgotten so that the next request hashes again.
TEST(SourceLibrary, AFileChangingWhileHashedIsNotCached) {
    // Counts hash calls: the first throws sourceUnavailable and the later ones return "steady".
    int calls = 0;
    auto work = SourceLibrary::Work::real();
    work.hash = [&](const fs::path& p) -> std::string {
        if (++calls == 1) throw EngineFailure::sourceUnavailable(p.filename().string() + " changed since it was imported.");
        return "steady";
    };
    SourceLibrary library(work);
    fs::path file = fx::path("tone.wav");
    try {
        library.contentHash(file);
        ADD_FAILURE() << "a changing file was hashed";
    } catch (const EngineFailure& f) {
        EXPECT_EQ(f, (EngineFailure{-32001, "tone.wav changed since it was imported."}));
    }
    EXPECT_EQ(library.contentHash(file), "steady");
    // Two calls show that the failed hashing was dropped rather than kept and thrown again.
    EXPECT_EQ(calls, 2);
}

TEST(SourceLibrary, ACancelledCallerStillWaitsForTheSharedWork) {
    Counted counted;
    SourceLibrary library(counted.work());
    fs::path file = fx::path("hevc.mp4");
    // The caller's task scope is tied to this stop source; stop is requested 20 ms in, while the
    // 100 ms hash is still running.
    std::stop_source stop;
    auto waiting = onThread([&] {
        Task::Scope scope(stop.get_token());
        return library.contentHash(file);
    });
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
    // Even after cancellation the waiting call returns the finished digest rather than leaving the
    // shared work early.
    EXPECT_EQ(waiting.get(), fx::sha256sum(file));
}

// A file saved again and again is a new file each time: the opened videos
// kept are the ones used last, a bounded number, and one pushed out is
// opened again when it is asked for.
TEST(SourceLibrary, KeepsTheVideosUsedLastToItsBound) {
    std::atomic<int> opens{0};
    SourceLibrary::Work work = SourceLibrary::Work::real();
    auto open = work.openVideo;
    work.openVideo = [&opens, open](const OpenedMedia& p) {
        ++opens;
        return open(p);
    };
    SourceLibrary library(work);
    std::vector<fs::path> files;
    // One file more than the bound. With N = keptOpenings: opening files 0..N-1 costs N openings,
    // and reopening file 0 costs none and makes file 1 the oldest.
    for (size_t i = 0; i <= SourceLibrary::keptOpenings; ++i)
        files.push_back(scratchCopy("copy.mp4", "library-bound-" + std::to_string(i) + ".mp4"));
    for (size_t i = 0; i < SourceLibrary::keptOpenings; ++i) library.video(files[i]);
    library.video(files[0]); // used again: the second is now the oldest
    EXPECT_EQ(opens, static_cast<int>(SourceLibrary::keptOpenings));
    // File N is the (N+1)th opening and pushes file 1 out, so the kept count stays at N.
    library.video(files.back());
    EXPECT_EQ(library.keptVideos(), SourceLibrary::keptOpenings);
    library.video(files[0]);
    EXPECT_EQ(opens, static_cast<int>(SourceLibrary::keptOpenings) + 1) << "the one used again is still kept";
    // File 1 must be opened again (N+2 openings), and the kept count is still held at N.
    library.video(files[1]);
    EXPECT_EQ(opens, static_cast<int>(SourceLibrary::keptOpenings) + 2) << "the oldest was pushed out";
    EXPECT_EQ(library.keptVideos(), SourceLibrary::keptOpenings);
}
