#pragma once

#include "Adapters/Concurrency/BackgroundGate.hpp"
#include "Adapters/Concurrency/EngineLifetimes.hpp"
#include "Core/Protocol/Engine.hpp"
#include "Core/Protocol/RPC.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace korvel {

// Every output line leaves through here, whole and one at a time.
class Wire {
public:
    using Sink = std::function<void(const std::string& line)>;
    // Whether a short line would go out now without waiting for the reader;
    // without one, the sink never waits.
    using Ready = std::function<bool()>;
    explicit Wire(Sink sink, Ready ready = {}) : sink_(std::move(sink)), ready_(std::move(ready)) {}

    // Appends the newline; rethrows the sink's failure. A line written from
    // inside the sink on the same thread (an in-process host answering a
    // line with a line) goes out after the sink returns, in order.
    void write(std::string bytes);
    // A line that may be left out (progress): written when the reader keeps
    // up, after the line being written; false, and nothing written, when the
    // reader has no room for it. A reader that stopped reading never holds
    // the job that reports.
    bool offer(std::string bytes);
    // Never throws: a failure becomes a diagnostic line.
    void sendIgnoringClosedPipe(const RPC::Response& response);
    // The answer "The system is out of memory." for a request whose own
    // answer could not be made; it needs next to nothing of the heap.
    void sendOutOfMemory(int64_t id) noexcept;
    // True on a thread inside the sink (an in-process host's callback).
    bool writingHere() const;

private:
    void sinkHolding(std::string& bytes); // with lock_ held
    void sendLine(std::string bytes, std::optional<int64_t> id) noexcept;
    std::timed_mutex lock_;
    Sink sink_;
    Ready ready_;
    std::vector<std::string> deferred_; // touched only by the writing thread
};

// Ids are the client's and may repeat while a request still runs, so each
// started job also carries a number of its own (its start order).
class RunningJobs {
public:
    void enter();
    void leave();
    // A fresh number for a job about to start.
    uint64_t nextNumber();
    // Registers a started task unless its job already finished.
    void registerTask(int64_t id, std::shared_ptr<std::stop_source> task) { registerTask(id, 0, std::move(task)); }
    void registerTask(int64_t id, uint64_t number, std::shared_ptr<std::stop_source> task);
    void finish(int64_t id) { finish(id, 0); }
    void finish(int64_t id, uint64_t number);
    // Cancels the latest running request with this id that is not cancelled yet.
    void cancel(int64_t id);
    void cancelAll();
    // Held while a job's thread writes a line: an in-process host's callback
    // may run inside the write, and the job can't end before it returns.
    // `writing` is the job's own count of its threads inside a write.
    class CallingOut {
    public:
        CallingOut(RunningJobs& jobs, int& writing);
        ~CallingOut();
        CallingOut(const CallingOut&) = delete;
        CallingOut& operator=(const CallingOut&) = delete;

    private:
        RunningJobs& jobs_;
        int& writing_;
    };
    // False when the deadline passed with jobs still running; with
    // `exceptCallingOut`, jobs whose threads are writing count as ended.
    bool waitUntil(std::chrono::steady_clock::time_point deadline, bool exceptCallingOut = false);

    size_t registeredCount();
    size_t finishedCount();

private:
    std::mutex lock_;
    std::condition_variable groupEmpty_;
    int64_t group_ = 0;
    uint64_t lastNumber_ = 0;
    std::map<int64_t, std::map<uint64_t, std::shared_ptr<std::stop_source>>> tasks_;
    std::set<std::pair<int64_t, uint64_t>> finished_;
    int64_t callingOut_ = 0; // jobs with a thread inside a write
};

class BlockingExecutor;

class EngineSession {
public:
    EngineSession(Engine engine, BackgroundGate& gate, Wire::Sink sink);
    // Over a sink that may wait for its reader: `ready` tells whether a line
    // goes out at once, and progress waits for nobody.
    EngineSession(Engine engine, BackgroundGate& gate, Wire::Sink sink, Wire::Ready ready);
    // The clock paces each request's progress lines (tests pass their own).
    EngineSession(Engine engine, BackgroundGate& gate, Wire::Sink sink, BlockingExecutor& executor,
                  ProgressPace::Clock clock = {}, Wire::Ready ready = {});

    // An empty line is no message. Throws only when a direct answer cannot be written.
    void receive(std::string_view line);
    // A line the heap had no room for: answered "The system is out of
    // memory." when its id is known, else noted on standard error.
    void refuse(std::optional<int64_t> id);
    // At the priority the method's row gives the request.
    void start(const Method& method, const RPC::Request& request);
    // The same, taking the request's params instead of copying them.
    void start(const Method& method, RPC::Request&& request);
    // Cancels what runs and waits up to the grace; false when jobs still run.
    // From inside the sink (a host's callback) it can't wait for jobs whose
    // threads are writing, its own among them: it waits for the others.
    bool stop(std::chrono::milliseconds grace);
    // True on a thread inside the sink.
    bool insideSink() const { return wire_.writingHere(); }

    RunningJobs& jobs() { return jobs_; }
    const Engine& engine() const { return engine_; }

private:
    // A started job on its way to the executor.
    struct Launch {
        int64_t id;
        uint64_t number;
        bool foreground;
        std::function<void()> run;
    };
    // Under a small descriptor limit (DescriptorBudget) a job waits for its
    // turn here, before it takes a thread: a thread held waiting would be
    // one the work it waits on can't have. Nothing, and nothing waits, when
    // the limit bounds nothing.
    std::optional<Launch> takeTurn(Launch& launch);
    void turnEnded() noexcept;
    void launch(Launch launch) noexcept;
    void answerUnstarted(const Launch& launch, std::exception_ptr error) noexcept;

    // The steps of a started job, on its thread.
    struct JobLines;
    // The context a job reports through: its progress goes out paced, and
    // nowhere once it has answered.
    JobContext progressLines(int64_t id, const std::shared_ptr<JobLines>& lines);
    // The job run to its answer; nothing when the heap refused to make it.
    std::optional<RPC::Response> ran(Job& job, const JSONValue& params, int64_t id, uint64_t number,
                                     const std::shared_ptr<std::stop_source>& task,
                                     const std::shared_ptr<JobLines>& lines);
    // Its last progress, then its answer (out of memory when there is none).
    void answer(int64_t id, JobLines& lines, const std::optional<RPC::Response>& response);

    // First, so that it ends last, after everything of the engine's.
    EngineLifetimes::Hold hold_;
    Engine engine_;
    Wire wire_;
    RunningJobs jobs_;
    BackgroundGate& gate_;
    BlockingExecutor& executor_;
    ProgressPace::Clock clock_;
    std::mutex turnsLock_;
    std::optional<int> turnsLeft_;
    std::deque<Launch> waitingTurns_;
};

} // namespace korvel
