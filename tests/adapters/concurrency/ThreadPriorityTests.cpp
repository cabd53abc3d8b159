#include "Adapters/Concurrency/BlockingExecutor.hpp"
#include "Adapters/Concurrency/Cores.hpp"
#include "Adapters/Concurrency/Tiles.hpp"

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

using namespace korvel;

namespace {
int niceNow() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))); }

// Background work runs at nice 10, or at the nice value the process was
// started at when that is higher; read before any test lowers a thread.
const int startedNice = niceNow();
const int backgroundNice = std::max(10, startedNice);

// Runs body on a thread that may not raise its priority, as a user's
// engine can't: root's privilege would hide a thread lowered for good.
template <class F> void unprivileged(F body) {
    std::thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
        data[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
        ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
        body();
    }).join();
}

template <class R> R onPool(BlockingExecutor& executor, TaskPriority priority, std::function<R()> body) {
    std::packaged_task<R()> task(std::move(body));
    auto result = task.get_future();
    executor.enqueue(priority, [&] { task(); });
    return result.get();
}

struct Seen {
    TaskPriority priority;
    int nice;
};
Seen seenHere() { return {BlockingExecutor::currentPriority(), niceNow()}; }

// The niceness of every thread that took a band of a parallel loop. The
// first band waits for a band on another thread where the process has
// another core, so a worker's niceness is always among them however busy
// the machine; the wait is a guard against a hang, not a measure.
struct Bands {
    std::set<int> nices;
    size_t threads = 0;
};
// The threads a parallel loop can take: one a core, so one on one core.
size_t threadsOfALoop() { return static_cast<size_t>(std::min(2, Cores::count())); }

Bands nicesOfBands() {
    std::mutex lock;
    std::condition_variable another;
    std::set<std::thread::id> threads;
    bool waited = false;
    Bands seen;
    Tiles::rows(0, 4096, [&](int, int) {
        volatile double spin = 0;
        for (int i = 0; i < 20000; ++i) spin = spin + i;
        std::unique_lock g(lock);
        seen.nices.insert(niceNow());
        threads.insert(std::this_thread::get_id());
        another.notify_all();
        if (std::exchange(waited, true)) return;
        another.wait_for(g, std::chrono::seconds(60), [&] { return threads.size() >= threadsOfALoop(); });
    });
    seen.threads = threads.size();
    return seen;
}
} // namespace

TEST(ThreadPriority, UserInitiatedThreadIsNeverBornOfALoweredOne) {
    unprivileged([] {
        const int normal = niceNow();
        BlockingExecutor executor(4);
        // The user-initiated pool has no thread yet: the one a background job
        // asks for must not inherit its lowered priority.
        Seen seen = onPool<Seen>(executor, TaskPriority::background, [&] {
            return onPool<Seen>(executor, TaskPriority::userInitiated, [] { return seenHere(); });
        });
        EXPECT_EQ(seen.priority, TaskPriority::userInitiated);
        EXPECT_EQ(seen.nice, normal);
    });
}

// A process started at nice 10 or higher runs its background work at its
// own nice value: there is nothing to lift, and the lift stands.
TEST(ThreadPriority, ALiftTheSystemRefusesLeavesTheWorkInTheBackground) {
    unprivileged([] {
        BlockingExecutor executor(2);
        Seen seen = onPool<Seen>(executor, TaskPriority::background, [] {
            liftCurrentThread();
            return seenHere();
        });
        EXPECT_EQ(seen.nice, backgroundNice);
        EXPECT_EQ(seen.priority, backgroundNice > startedNice ? TaskPriority::background : TaskPriority::userInitiated)
            << "started at nice " << startedNice;
    });
}

TEST(ThreadPriority, ThreadsARequestMakesRunAtItsPriority) {
    unprivileged([] {
        const int normal = niceNow();
        BlockingExecutor executor(2);
        for (auto priority : {TaskPriority::background, TaskPriority::userInitiated}) {
            Seen seen = onPool<Seen>(executor, priority, [] {
                Seen made{};
                BlockingExecutor::thread([&] { made = seenHere(); }).join();
                return made;
            });
            EXPECT_EQ(seen.priority, priority);
            EXPECT_EQ(seen.nice, priority == TaskPriority::background ? backgroundNice : normal);
        }
    });
}

// Whichever comes first, parallel work runs at its request's priority on
// every thread that takes a part of it.
TEST(ThreadPriority, ParallelWorkRunsAtItsRequestsPriorityOnEveryThread) {
    unprivileged([] {
        const int normal = niceNow();
        BlockingExecutor executor(4);
        for (auto first : {TaskPriority::background, TaskPriority::userInitiated}) {
            for (auto priority : {first, first == TaskPriority::background ? TaskPriority::userInitiated
                                                                            : TaskPriority::background}) {
                const Bands bands = onPool<Bands>(executor, priority, [] { return nicesOfBands(); });
                EXPECT_GE(bands.threads, threadsOfALoop()) << "one thread took every band on " << Cores::count() << " cores";
                EXPECT_EQ(bands.nices, (std::set<int>{priority == TaskPriority::background ? backgroundNice : normal}));
            }
        }
        EXPECT_EQ(Cores::backgroundHelpers(), Cores::count() - 1);
    });
}

// A thread waiting for the tiles of its own piece of work must not start
// another piece meanwhile (a render's frame waiting for a place to draw
// that only its own frame frees): tiles asked for inside the background
// cores keep the isolation around them.
TEST(ThreadPriority, BackgroundTilesKeepTheIsolationOfTheWorkAroundThem) {
    BlockingExecutor executor(2);
    const int overlapped = onPool<int>(executor, TaskPriority::background, [] {
        std::atomic<int> seen{0};
        thread_local int depth = 0;
        for (int round = 0; round < 4; ++round) Cores::execute([&] {
            tbb::parallel_for(0, 128, [&](int) {
                tbb::this_task_arena::isolate([&] {
                    if (++depth > 1) ++seen;
                    Tiles::rows(0, 2048, [](int, int) {
                        volatile double spin = 0;
                        for (int i = 0; i < 5000; ++i) spin = spin + i;
                    });
                    --depth;
                });
            });
        });
        return seen.load();
    });
    EXPECT_EQ(overlapped, 0);
}
