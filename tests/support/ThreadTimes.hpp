#pragma once

// Where a process spends its processor time, thread by thread, and at which
// priority: read from /proc/<pid>/task/<tid>/stat (nice and user plus system
// time). Sampled while work runs, so a thread that ends between two samples
// loses only its last stretch.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace korvel::testing {

struct ThreadTime {
    std::string name;
    int nice = 0;
    int64_t ticks = 0; // user and system time, in clock ticks
};

// One thread's time now; nothing when it has ended.
inline std::optional<ThreadTime> threadTime(int pid, const std::string& tid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + tid + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The name may hold spaces and parentheses: fields count from its end.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    ThreadTime t;
    t.name = line.substr(open + 1, close - open - 1);
    for (int n = 3; fields >> field; ++n) {
        if (n == 14 || n == 15) t.ticks += std::stoll(field);
        if (n == 19) {
            t.nice = std::stoi(field);
            return t;
        }
    }
    return std::nullopt;
}

// Processor time of a process split by the priority it ran at.
class PriorityLedger {
public:
    PriorityLedger(int pid, int normalNice) : pid_(pid), normalNice_(normalNice) { sample(false); }

    // Reads every thread again; the time each spent since the last sample
    // counts at the priority it has now.
    void sample() { sample(true); }

    // Starts counting afresh from the threads as they are now.
    void restart() {
        normal_ = lowered_ = 0;
        spent_.clear();
        sample(false);
    }

    int64_t normalTicks() const { return normal_; }
    int64_t loweredTicks() const { return lowered_; }
    int64_t ticks() const { return normal_ + lowered_; }
    // The threads that spent time since the restart, each as
    // "name/tid nice N: T ticks", for a failure's message.
    std::string threads() const {
        std::string out;
        for (const auto& [key, ticks] : spent_)
            if (ticks > 0) out += key + ": " + std::to_string(ticks) + " ticks\n";
        return out;
    }

private:
    void sample(bool counting) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error)) {
            const std::string tid = entry.path().filename().string();
            auto now = threadTime(pid_, tid);
            if (!now) continue;
            auto& last = seen_[tid];
            if (counting) {
                const int64_t spent = now->ticks - last.ticks;
                (now->nice > normalNice_ ? lowered_ : normal_) += spent;
                spent_[now->name + "/" + tid + " nice " + std::to_string(now->nice)] += spent;
            }
            last = *now;
        }
    }

    const int pid_, normalNice_;
    std::map<std::string, ThreadTime> seen_;
    std::map<std::string, int64_t> spent_;
    int64_t normal_ = 0, lowered_ = 0;
};

// What the threads of a process are doing: the processor time they have
// spent together, in nanoseconds, and whether any is running, waiting for a
// processor or waiting for a disk.
struct Activity {
    int64_t nanoseconds = 0;
    bool busy = false;
};

inline Activity activityOf(int pid) {
    Activity out;
    std::error_code error;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
        const std::string dir = entry.path().string();
        int64_t ran = 0;
        if (std::ifstream(dir + "/schedstat") >> ran) out.nanoseconds += ran;
        std::ifstream stat(dir + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size()) {
            const char state = line[close + 2];
            if (state == 'R' || state == 'D') out.busy = true;
        }
    }
    return out;
}

// Waits until no thread of the process has run for `quiet`: none running,
// waiting to run or for a disk, and under a millisecond of processor time
// among them all, so the work before has wound down, however slowly a busy
// machine let it. False when that never came within `patience`, a guard
// against a hang only.
inline bool waitUntilQuiet(int pid, std::chrono::milliseconds quiet,
                           std::chrono::seconds patience = std::chrono::seconds(180)) {
    using Clock = std::chrono::steady_clock;
    const auto giveUp = Clock::now() + patience;
    Activity start = activityOf(pid);
    auto since = Clock::now();
    while (Clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const Activity now = activityOf(pid);
        // A thread that ended takes its time with it: that too is work.
        const int64_t ran = now.nanoseconds - start.nanoseconds;
        if (now.busy || ran < 0 || ran >= 1'000'000) {
            start = now;
            since = Clock::now();
        } else if (Clock::now() - since >= quiet) {
            return true;
        }
    }
    return false;
}

} // namespace korvel::testing
