/*
 * A counting gate: acquire takes a free slot or queues a waiter and blocks until release or widen
 * admits waiters in arrival order. Cancelling the current task removes a still-queued waiter, and
 * that acquire throws Cancelled. Each narrow stacks a lower limit, the smallest one applies, and
 * widen pops the latest. All state sits under lock_.
 */
#include "Adapters/Concurrency/AsyncGate.hpp"

#include "korvel-engine/Jobs.hpp"

#include <algorithm>
#include <chrono>
#include <stop_token>

namespace korvel {

AsyncGate::AsyncGate(int limit) : limit_(limit) {}

// With limit_ 8 and narrowings {4, 2}, the gate allows 2.
int AsyncGate::effectiveLimit() const {
    if (narrowings_.empty()) return limit_;
    return *std::min_element(narrowings_.begin(), narrowings_.end());
}

// The caller holds lock_. used_ is counted here for each admitted waiter, so its woken acquire
// returns without taking another slot.
void AsyncGate::letIn() {
    bool any = false;
    while (used_ < effectiveLimit() && !waiters_.empty()) {
        used_ += 1;
        waiters_.front()->state = Waiter::State::admitted;
        waiters_.pop_front();
        any = true;
    }
    if (any) resumed_.notify_all();
}

void AsyncGate::acquire() {
    std::unique_lock g(lock_);
    if (used_ < effectiveLimit()) {
        used_ += 1;
        return;
    }
    auto waiter = std::make_shared<Waiter>();
    waiter->id = nextId_++;
    waiters_.push_back(waiter);
    uint64_t id = waiter->id;
    g.unlock();
    // The callback may run at once on this thread when the task is already
    // cancelled, and its destructor waits for a running callback, so it is
    // never installed or removed with the lock held.
    bool abandoned = false;
    {
        std::stop_callback onCancel(Task::currentToken(), [this, id] { abandon(id); });
        std::unique_lock w(lock_);
        // Wakes once letIn admits the waiter or abandon marks it.
        resumed_.wait(w, [&] { return waiter->state != Waiter::State::waiting; });
        abandoned = waiter->state == Waiter::State::abandoned;
        w.unlock();
    }
    if (abandoned) throw Cancelled();
}

bool AsyncGate::acquire(const std::function<bool()>& giveUp) {
    std::unique_lock g(lock_);
    if (used_ < effectiveLimit()) {
        used_ += 1;
        return true;
    }
    auto waiter = std::make_shared<Waiter>();
    waiter->id = nextId_++;
    waiters_.push_back(waiter);
    const uint64_t id = waiter->id;
    g.unlock();
    Waiter::State state;
    {
        std::stop_callback onCancel(Task::currentToken(), [this, id] { abandon(id); });
        std::unique_lock w(lock_);
        while (waiter->state == Waiter::State::waiting) {
            // The wait is capped at 100 ms because nothing signals when giveUp would change its
            // answer. giveUp runs without the lock, so a waiter admitted meanwhile keeps its slot
            // and does not leave.
            resumed_.wait_for(w, std::chrono::milliseconds(100));
            if (waiter->state != Waiter::State::waiting) break;
            w.unlock();
            const bool leave = giveUp();
            w.lock();
            if (leave && waiter->state == Waiter::State::waiting) {
                waiters_.remove(waiter);
                return false;
            }
        }
        state = waiter->state;
    }
    if (state == Waiter::State::abandoned) throw Cancelled();
    return true;
}

void AsyncGate::abandon(uint64_t id) {
    std::lock_guard g(lock_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](const auto& w) { return w->id == id; });
    if (it == waiters_.end()) return; // already admitted: the task keeps its slot
    (*it)->state = Waiter::State::abandoned;
    waiters_.erase(it);
    resumed_.notify_all();
}

void AsyncGate::release() {
    std::lock_guard g(lock_);
    // The freed slot goes straight to the first waiter when the effective limit allows it.
    used_ -= 1;
    letIn();
}

void AsyncGate::narrow(int to) {
    std::lock_guard g(lock_);
    // Existing holders keep their slots, so used_ can stay above the new limit until enough of
    // them release.
    narrowings_.push_back(to);
}

void AsyncGate::widen() {
    std::lock_guard g(lock_);
    if (!narrowings_.empty()) narrowings_.pop_back();
    letIn();
}

int AsyncGate::used() const {
    std::lock_guard g(lock_);
    return used_;
}

int AsyncGate::waiting() const {
    std::lock_guard g(lock_);
    return static_cast<int>(waiters_.size());
}

} // namespace korvel
