#pragma once

#include "korvel-engine/Jobs.hpp"

#include <functional>
#include <future>
#include <stop_token>
#include <thread>
#include <type_traits>

namespace korvel {

enum class TaskPriority { userInitiated, background };

// Where job code runs: two pools of threads (user-initiated and background)
// that grow a thread whenever no idle one is waiting, up to a bound; beyond
// it queued jobs wait their turn. Background threads run at a lower
// scheduling priority, and only background threads ever do: a thread
// lowered without privilege can't be raised again, so a user-initiated
// thread is never born of a lowered one.
class BlockingExecutor {
public:
    // Starts one detached thread running the body; throws std::system_error
    // when the system refuses (tests replace it to make that happen).
    using ThreadStarter = std::function<void(std::function<void()> body)>;

    static BlockingExecutor& shared();

    // Enough threads to keep every core busy while most of them block on
    // files, gates and decoders.
    static int defaultThreadsPerPool();

    explicit BlockingExecutor(int threadsPerPool, ThreadStarter start = {});
    // Waits for the pools' threads to leave; queued jobs still run first.
    ~BlockingExecutor();
    BlockingExecutor(const BlockingExecutor&) = delete;
    BlockingExecutor& operator=(const BlockingExecutor&) = delete;

    // Queues the job. When no thread of its pool exists and none can be
    // started, the job is dropped and the starter's error is thrown, so the
    // caller can answer for it.
    void enqueue(TaskPriority priority, std::function<void()> job);

    // Threads alive in a pool now.
    int threadCount(TaskPriority priority);

    // The priority of the request whose work the calling thread does.
    static TaskPriority currentPriority();
    static bool onExecutorThread();
    // The calling thread does a request's work from now on: it takes the
    // request's priority, lowered for background work. Raising a lowered
    // thread needs privilege; without it the thread stays background.
    static void adopt(TaskPriority priority);
    // The nice value background work runs at: lowered from the process's
    // own, or the process's when it already runs that low.
    static int backgroundNice();
    // A thread a request makes for its own work (a reader, a feed): it runs
    // at the request's priority, as do the threads it makes.
    template <class F> static std::thread thread(F body) {
        return std::thread([priority = currentPriority(), body = std::move(body)]() mutable {
            adopt(priority);
            body();
        });
    }

    // Runs the body on the executor at the caller's priority with the
    // caller's cancellation, and returns its result or rethrows its error.
    // Already on an executor thread, the body runs in place.
    template <class F> static auto run(F body) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        if (onExecutorThread()) return body();
        std::packaged_task<R()> task(std::move(body));
        auto result = task.get_future();
        auto token = Task::currentToken();
        auto shared = std::make_shared<std::packaged_task<R()>>(std::move(task));
        try {
            BlockingExecutor::shared().enqueue(currentPriority(), [shared, token] {
                Task::Scope scope(token);
                (*shared)();
            });
        } catch (...) {
            // A task dropped unrun while its future waits makes its error on
            // the heap, and ends the process when the heap is what failed.
            result = {};
            throw;
        }
        return result.get();
    }

private:
    struct Pool;
    class Births;
    Births* births_ = nullptr;
    Pool* pools_[2] = {nullptr, nullptr};
};

// Lifts the calling thread to user-initiated priority, where the system
// allows it; a thread that stays lowered keeps its background priority, so
// what it asks of the cores stays with the background.
void liftCurrentThread();

} // namespace korvel
