/*
 * Gives progress phases and units their wire names, and keeps a per-thread stop token and arrival
 * number that Task::Scope and Task::Arrival install and restore. JobContext bundles the report,
 * give-way and must-give-way callbacks, any of which may be empty; part rescales a child's
 * progress into a slice of the parent's. ProgressPace throttles reports to one per interval, and
 * finish makes sure the final state is still sent.
 */
#include "korvel-engine/Jobs.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace korvel {

namespace {
// name() indexes these arrays by enumerator value, so their order must match Phase and Unit.
constexpr std::array<std::string_view, 4> phaseNames{"analyze", "edit", "render", "export"};
constexpr std::array<std::string_view, 4> unitNames{"microseconds", "frames", "items", "bytes"};

// Each thread sees only the token its innermost Scope installed; a default token never reports a
// stop.
thread_local std::stop_token currentStopToken;
thread_local uint64_t currentArrival = 0;
} // namespace

std::string_view EngineProgress::name(Phase p) { return phaseNames[static_cast<size_t>(p)]; }
std::string_view EngineProgress::name(Unit u) { return unitNames[static_cast<size_t>(u)]; }

std::optional<EngineProgress::Phase> EngineProgress::phaseNamed(std::string_view n) {
    for (size_t i = 0; i < phaseNames.size(); ++i)
        if (phaseNames[i] == n) return static_cast<Phase>(i);
    return std::nullopt;
}

std::optional<EngineProgress::Unit> EngineProgress::unitNamed(std::string_view n) {
    for (size_t i = 0; i < unitNames.size(); ++i)
        if (unitNames[i] == n) return static_cast<Unit>(i);
    return std::nullopt;
}

namespace Task {
// The previous token is saved and restored in the destructor, so nested scopes unwind in reverse
// order.
Scope::Scope(std::stop_token token) : previous_(std::move(currentStopToken)) {
    currentStopToken = std::move(token);
}
Scope::~Scope() { currentStopToken = std::move(previous_); }

Arrival::Arrival(uint64_t order) : previous_(currentArrival) { currentArrival = order; }
Arrival::~Arrival() { currentArrival = previous_; }

std::stop_token currentToken() { return currentStopToken; }
uint64_t arrival() { return currentArrival; }
bool isCancelled() { return currentStopToken.stop_requested(); }
void checkCancellation() {
    // RPC::response turns Cancelled into the cancelled error code.
    if (currentStopToken.stop_requested()) throw Cancelled();
}
} // namespace Task

JobContext::JobContext(Reporter report, Waiter giveWay, Asked mustGiveWay)
    : reporter(std::move(report)), waiter(std::move(giveWay)), asked(std::move(mustGiveWay)) {}

void JobContext::report(const EngineProgress& progress) const {
    if (reporter) reporter(progress);
}

void JobContext::giveWay() const {
    if (waiter) waiter();
}

bool JobContext::mustGiveWay() const { return asked ? asked() : false; }

// Maps a child's done/total fraction onto [from, to] and reports it in thousandths. For example,
// with from 0.5 and to 1.0, a child at 3 of 4 gives 0.5 + 0.75 × 0.5 = 0.875, reported as 875 of
// 1000. Reports without a total, or with a total below 1, are dropped.
JobContext JobContext::part(double from, double to) const {
    Reporter parent = reporter;
    Reporter mapped = [parent, from, to](const EngineProgress& p) {
        if (!p.total || *p.total < 1 || !parent) return;
        double f = static_cast<double>(p.done) / static_cast<double>(*p.total);
        f = std::clamp(f, 0.0, 1.0);
        auto v = static_cast<int64_t>(std::trunc((from + f * (to - from)) * 1000.0));
        parent(EngineProgress{p.phase, EngineProgress::Unit::items, v, 1000});
    };
    return JobContext(std::move(mapped), waiter, asked);
}

JobContext JobContext::quiet() const { return JobContext(Reporter(), waiter, asked); }

ProgressPace::ProgressPace(Clock clock) : clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

// Every report becomes last_. A report is passed on only if it is the first, or if interval has
// passed since the last one passed; lastSent_ records which of these happened.
std::optional<EngineProgress> ProgressPace::admit(const EngineProgress& progress) {
    last_ = progress;
    const auto now = clock_();
    if (sentAt_ && now - *sentAt_ < interval) {
        lastSent_ = false;
        return std::nullopt;
    }
    sentAt_ = now;
    lastSent_ = true;
    return progress;
}

// On success, a last report short of its total is raised to done = total and always returned, so a
// job last seen at 7/10 ends with 10/10. Otherwise the last report is returned only if it was held
// back.
std::optional<EngineProgress> ProgressPace::finish(bool succeeded) {
    if (!last_) return std::nullopt;
    EngineProgress final = *last_;
    if (succeeded && final.total && final.done != *final.total) {
        final.done = *final.total;
        lastSent_ = false;
    }
    if (lastSent_) return std::nullopt;
    // Marking it sent makes a second finish return nothing.
    lastSent_ = true;
    return final;
}

const JobContext& JobContext::silent() {
    // Has no reporter, so report does nothing.
    static const JobContext context{Reporter{}};
    return context;
}

} // namespace korvel
