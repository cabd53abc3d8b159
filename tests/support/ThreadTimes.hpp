#pragma once

// Where a process spends its processor time, thread by thread, and at which
// priority: read from /proc/<pid>/task/<tid>/stat (nice and user plus system
// time). Sampled while work runs, so a thread that ends between two samples
// loses only its last stretch.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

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

} // namespace korvel::testing
