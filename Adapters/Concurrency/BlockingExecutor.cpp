#include "Adapters/Concurrency/BlockingExecutor.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace korvel {

namespace {
thread_local bool executorThread = false;
thread_local const void* ownPool = nullptr; // the pool whose thread this is
// Unset on a thread no request has spoken for: its priority is then what
// it was born at.
thread_local std::optional<TaskPriority> threadPriority;

constexpr int loweredNice = 10;
constexpr auto idleLifetime = std::chrono::seconds(30);

id_t threadId() { return static_cast<id_t>(::syscall(SYS_gettid)); }

int currentNice() {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, threadId());
    return errno == 0 ? nice : 0;
}

// Raising priority back needs privilege; without it the call fails and the
// thread stays lower.
bool setNice(int value) { return ::setpriority(PRIO_PROCESS, threadId(), value) == 0; }

// The priority the process was started at, which user-initiated work keeps.
const int normalNice = currentNice();
} // namespace

void liftCurrentThread() {
    if (BlockingExecutor::currentPriority() == TaskPriority::userInitiated) return;
    if (setNice(normalNice)) threadPriority = TaskPriority::userInitiated;
}

int BlockingExecutor::backgroundNice() { return std::max(loweredNice, normalNice); }

void BlockingExecutor::adopt(TaskPriority priority) {
    if (priority == TaskPriority::background) {
        setNice(backgroundNice());
        threadPriority = priority;
    } else if (currentNice() <= normalNice || setNice(normalNice)) {
        threadPriority = priority;
    }
}

// A thread kept at the priority the executor was made at, which starts the
// user-initiated threads asked for from a lowered one: a thread is born at
// its maker's priority.
class BlockingExecutor::Births {
public:
    Births() : nice_(currentNice()), thread_([this] { run(); }) {}
    ~Births() {
        {
            std::lock_guard g(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    // Calls start on the births thread when the calling one is lowered.
    void start(const ThreadStarter& start, std::function<void()> body) {
        if (currentNice() <= nice_) return start(std::move(body));
        std::packaged_task<void()> task([&] { start(std::move(body)); });
        auto done = task.get_future();
        {
            std::lock_guard g(lock_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_one();
        done.get();
    }

private:
    void run() {
        std::unique_lock g(lock_);
        for (;;) {
            wake_.wait(g, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            g.unlock();
            task();
            g.lock();
        }
    }

    const int nice_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

struct BlockingExecutor::Pool {
    struct Queued {
        uint64_t number;
        std::function<void()> job;
    };

    Pool(TaskPriority priority, int limit, ThreadStarter start, Births* births)
        : priority(priority), limit(limit), start(std::move(start)), births(births) {}

    TaskPriority priority;
    int limit;
    ThreadStarter start;
    Births* births; // for user-initiated threads

    std::mutex lock;
    std::condition_variable wake, left;
    std::deque<Queued> queue;
    uint64_t nextNumber = 0;
    int threads = 0;
    int idle = 0;
    bool stopping = false;

    void enqueue(std::function<void()> job) {
        uint64_t number;
        bool spawn;
        {
            std::lock_guard g(lock);
            number = ++nextNumber;
            queue.push_back({number, std::move(job)});
            // A queued job gets a waiting thread of its own while the bound allows.
            spawn = queue.size() > static_cast<size_t>(idle) && threads < limit;
            if (spawn) ++threads;
        }
        if (!spawn) {
            wake.notify_one();
            return;
        }
        try {
            if (births) {
                births->start(start, [this] { work(); });
            } else {
                start([this] { work(); });
            }
        } catch (...) {
            std::lock_guard g(lock);
            --threads;
            left.notify_all();
            // Another thread of the pool will reach the job in its turn;
            // with none alive it would wait forever, so it goes back to the
            // caller. A caller of the pool's own is no such thread: it is
            // about to wait for the job.
            if (threads - (ownPool == this ? 1 : 0) > 0) return;
            auto it = std::find_if(queue.begin(), queue.end(), [number](const Queued& q) { return q.number == number; });
            if (it == queue.end()) return; // a thread that has since left ran it
            queue.erase(it);
            throw;
        }
    }

    void work() {
        executorThread = true;
        ownPool = this;
        std::unique_lock g(lock);
        for (;;) {
            if (queue.empty()) {
                if (stopping) break;
                ++idle;
                bool woke = wake.wait_for(g, idleLifetime, [this] { return !queue.empty() || stopping; });
                --idle;
                if (!woke) break;
                continue;
            }
            auto job = std::move(queue.front().job);
            queue.pop_front();
            g.unlock();
            // A lifted background thread is lowered again for its next job.
            adopt(priority);
            try {
                job();
            } catch (...) {
                // jobs answer their own failures; nothing may escape a pool thread
            }
            job = nullptr;
            g.lock();
        }
        --threads;
        left.notify_all();
    }

    void stop() {
        std::unique_lock g(lock);
        stopping = true;
        wake.notify_all();
        left.wait(g, [this] { return threads == 0; });
    }
};

namespace {
void startDetached(std::function<void()> body) { std::thread(std::move(body)).detach(); }
} // namespace

int BlockingExecutor::defaultThreadsPerPool() {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::max(16, 8 * cores);
}

BlockingExecutor::BlockingExecutor(int threadsPerPool, ThreadStarter start) {
    if (!start) start = startDetached;
    const int limit = std::max(1, threadsPerPool);
    try {
        births_ = new Births;
    } catch (const std::system_error&) {
        // without it, a lowered caller starts user-initiated threads itself
    }
    pools_[0] = new Pool(TaskPriority::userInitiated, limit, start, births_);
    pools_[1] = new Pool(TaskPriority::background, limit, start, nullptr);
}

BlockingExecutor::~BlockingExecutor() {
    for (Pool* pool : pools_) {
        pool->stop();
        delete pool;
    }
    delete births_;
}

BlockingExecutor& BlockingExecutor::shared() {
    // Never destroyed: detached pool threads may outlive main.
    static auto* executor = new BlockingExecutor(defaultThreadsPerPool());
    return *executor;
}

void BlockingExecutor::enqueue(TaskPriority priority, std::function<void()> job) {
    pools_[priority == TaskPriority::background ? 1 : 0]->enqueue(std::move(job));
}

int BlockingExecutor::threadCount(TaskPriority priority) {
    Pool* pool = pools_[priority == TaskPriority::background ? 1 : 0];
    std::lock_guard g(pool->lock);
    return pool->threads;
}

TaskPriority BlockingExecutor::currentPriority() {
    if (!threadPriority) {
        threadPriority = currentNice() > normalNice ? TaskPriority::background : TaskPriority::userInitiated;
    }
    return *threadPriority;
}
bool BlockingExecutor::onExecutorThread() { return executorThread; }

} // namespace korvel
