#include "Adapters/Concurrency/Cores.hpp"

#include "Adapters/Concurrency/BlockingExecutor.hpp"

#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sched.h>

namespace korvel::Cores {

namespace {
int affinityCount() {
    // Masks grow with the machine; ask with a larger one while too small.
    for (int cpus = 1024; cpus <= (1 << 16); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) break;
        const size_t size = CPU_ALLOC_SIZE(cpus);
        const int read = ::sched_getaffinity(0, size, set);
        const int n = read == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (read == 0) return n;
        if (errno != EINVAL) break;
    }
    return static_cast<int>(std::thread::hardware_concurrency());
}
} // namespace

int count() {
    static const int cores = std::max(1, affinityCount());
    return cores;
}

namespace {
// Background requests running parallel work at once; more wait for a slot.
constexpr int requestSlots = 4;

// Set on a thread inside the background arena. Entering an arena again
// would drop the isolation of the work around it, and a thread waiting for
// its frame's tiles could then start another frame and wait for a place
// to draw it that only its own frame frees.
thread_local bool inBackground = false;

// Every slot is kept for threads that enter it themselves, so the shared
// workers never join. Helpers sit in the arena, waiting on a group nobody
// finishes: a thread waiting in an arena takes its tasks, and sleeps when
// there are none.
class BackgroundArena {
public:
    BackgroundArena() {
        const int cores = static_cast<int>(std::max<size_t>(
            1, std::min<size_t>(static_cast<size_t>(count()),
                                tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism))));
        const int helpers = cores - 1;
        arena_.initialize(helpers + requestSlots, helpers + requestSlots);
        waits_.reserve(static_cast<size_t>(helpers));
        for (int i = 0; i < helpers; ++i) {
            auto wait = std::make_unique<Wait>();
            wait->never = wait->group.defer([] {});
            try {
                // Born of a background thread, so lowered from the start.
                std::thread([this, group = &wait->group] {
                    BlockingExecutor::adopt(TaskPriority::background);
                    inBackground = true;
                    arena_.execute([group] { group->wait(); });
                }).detach();
            } catch (const std::system_error&) {
                break; // fewer helpers: the request's own thread does the rest
            }
            waits_.push_back(std::move(wait));
        }
    }

    void execute(const std::function<void()>& body) { arena_.execute(body); }
    int helpers() const { return static_cast<int>(waits_.size()); }

private:
    struct Wait {
        tbb::task_group group;
        tbb::task_handle never;
    };
    tbb::task_arena arena_;
    std::vector<std::unique_ptr<Wait>> waits_;
};

BackgroundArena& background() {
    // Never destroyed: its helpers wait in it for the life of the process.
    static auto* arena = new BackgroundArena;
    return *arena;
}
} // namespace

void execute(const std::function<void()>& body) {
    if (inBackground || BlockingExecutor::currentPriority() != TaskPriority::background) return body();
    // The body may run on a helper when every slot is taken.
    background().execute([&] {
        const bool outer = std::exchange(inBackground, true);
        struct Leave {
            bool outer;
            ~Leave() { inBackground = outer; }
        } leave{outer};
        body();
    });
}

int backgroundHelpers() { return background().helpers(); }

} // namespace korvel::Cores
