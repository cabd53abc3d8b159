#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace korvel {

// Work an engine started that may outlive the request that started it (a
// shared run whose askers all left winds down on its own). The engine is
// not torn down, nor said to have stopped, before it has ended.
class WorkInFlight {
public:
    void began() {
        std::lock_guard g(lock_);
        ++count_;
    }
    void ended() {
        std::lock_guard g(lock_);
        if (--count_ == 0) idle_.notify_all();
    }
    // True once none is left; false when the deadline passed first.
    bool waitUntil(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock g(lock_);
        return idle_.wait_until(g, deadline, [&] { return count_ == 0; });
    }

private:
    std::mutex lock_;
    std::condition_variable idle_;
    int count_ = 0;
};

} // namespace korvel
