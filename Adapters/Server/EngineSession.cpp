#include "Adapters/Server/EngineSession.hpp"

#include "Adapters/Concurrency/BlockingExecutor.hpp"
#include "Adapters/Concurrency/DescriptorBudget.hpp"
#include "Adapters/Concurrency/FrameMemory.hpp"
#include "Adapters/Server/Stderr.hpp"
#include "Core/Shortage.hpp"

#include <cstdio>
#include <mutex>
#include <new>

namespace korvel {

namespace {
thread_local const Wire* writingWire = nullptr;
}

// One writer's hold on the sink, given back on every way out.
class Wire::Turn {
public:
    explicit Turn(Wire& wire) : wire_(wire) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
        if (!held_) return;
        {
            std::lock_guard g(wire_.lock_);
            wire_.writing_ = false;
        }
        wire_.turnEnded_.notify_all();
    }
    void take() {
        std::unique_lock g(wire_.lock_);
        wire_.turnEnded_.wait(g, [&] { return !wire_.writing_; });
        wire_.writing_ = held_ = true;
    }
    // Waits while another line is written, unless that line waits for the
    // reader: false when the reader has no room.
    bool takeWhileReaderKeepsUp() {
        std::unique_lock g(wire_.lock_);
        while (!wire_.turnEnded_.wait_for(g, std::chrono::milliseconds(1), [&] { return !wire_.writing_; })) {
            g.unlock();
            const bool room = wire_.readerHasRoom();
            g.lock();
            if (!room) return false;
        }
        wire_.writing_ = held_ = true;
        return true;
    }

private:
    Wire& wire_;
    bool held_ = false;
};

bool Wire::readerHasRoom() const { return !ready_ || ready_(); }

void Wire::write(std::string bytes) {
    bytes.push_back('\n');
    if (writingWire == this) {
        deferred_.push_back(std::move(bytes));
        return;
    }
    Turn turn(*this);
    turn.take();
    sinkHolding(bytes);
}

bool Wire::offer(std::string bytes) {
    bytes.push_back('\n');
    if (writingWire == this) {
        deferred_.push_back(std::move(bytes));
        return true;
    }
    Turn turn(*this);
    if (!turn.takeWhileReaderKeepsUp() || !readerHasRoom()) return false;
    sinkHolding(bytes);
    return true;
}

void Wire::sinkHolding(std::string& bytes) {
    struct Writing {
        const Wire* outer;
        explicit Writing(const Wire* wire) : outer(writingWire) { writingWire = wire; }
        ~Writing() { writingWire = outer; }
    } writing(this);
    try {
        sink_(bytes);
    } catch (...) {
        deferred_.clear();
        throw;
    }
    // Lines the sink wrote meanwhile; they may defer further lines themselves.
    for (size_t i = 0; i < deferred_.size(); ++i) {
        std::string next = std::move(deferred_[i]);
        try {
            sink_(next);
        } catch (...) {
            // the line that caused it was already delivered; this one is dropped
        }
    }
    deferred_.clear();
}

bool Wire::writingHere() const { return writingWire == this; }

void Wire::sendIgnoringClosedPipe(const RPC::Response& response) {
    std::string bytes;
    try {
        bytes = RPC::encode(response);
    } catch (const std::exception& ex) {
        // A result JSON cannot hold still gets an answer, so the client never waits forever.
        try {
            const auto shortage = Shortage::of(std::current_exception());
            const EngineFailure failure = shortage ? Shortage::failure(*shortage) : EngineFailure::internalError(ex.what());
            bytes = RPC::encode(RPC::Response::failure(response.id, failure.code, failure.message));
        } catch (...) {
            bytes.clear();
        }
    }
    if (bytes.empty()) {
        if (response.id) sendOutOfMemory(*response.id);
        else Stderr::couldNot("answer a request", "out of memory");
        return;
    }
    sendLine(std::move(bytes), response.id);
}

void Wire::sendOutOfMemory(int64_t id) noexcept {
    // Built without the heap's help: the answer the heap refused to make.
    char line[160];
    const int n = std::snprintf(line, sizeof line, R"({"error":{"code":%d,"message":"%s"},"id":%lld,"jsonrpc":"2.0"})",
                                RPC::internalError, Shortage::sentence(Shortage::Kind::memory).data(),
                                static_cast<long long>(id));
    std::string bytes;
    try {
        bytes.reserve(static_cast<size_t>(n) + 1); // and its newline: writing it needs no more
        bytes.assign(line, static_cast<size_t>(n));
    } catch (...) {
        Stderr::couldNot("answer a request", "out of memory");
        return;
    }
    sendLine(std::move(bytes), id, true);
}

void Wire::sendLine(std::string bytes, std::optional<int64_t> id, bool fixed) noexcept {
    try {
        write(std::move(bytes));
        return;
    } catch (const std::bad_alloc&) {
        // The line made, the heap refused the room to send it: the fixed one goes instead.
        if (id && !fixed) {
            sendOutOfMemory(*id);
            return;
        }
    } catch (const std::exception& ex) {
        try {
            Stderr::couldNot("answer " + (id ? std::to_string(*id) : std::string("null")), ex.what());
            return;
        } catch (...) {
        }
    } catch (...) {
        Stderr::couldNot("answer a request", "unknown error");
        return;
    }
    Stderr::couldNot("answer a request", "out of memory");
}

void RunningJobs::enter() {
    std::lock_guard g(lock_);
    ++group_;
}

void RunningJobs::leave() {
    std::lock_guard g(lock_);
    if (--group_ == 0) groupEmpty_.notify_all();
}

uint64_t RunningJobs::nextNumber() {
    std::lock_guard g(lock_);
    return ++lastNumber_;
}

void RunningJobs::registerTask(int64_t id, uint64_t number, std::shared_ptr<std::stop_source> task) {
    std::lock_guard g(lock_);
    if (finished_.erase({id, number})) return;
    try {
        tasks_[id][number] = std::move(task);
    } catch (const std::bad_alloc&) {
        // The job runs on, out of a cancel's reach.
    }
}

void RunningJobs::finish(int64_t id, uint64_t number) {
    std::lock_guard g(lock_);
    auto it = tasks_.find(id);
    if (it != tasks_.end() && it->second.erase(number)) {
        if (it->second.empty()) tasks_.erase(it);
        return;
    }
    try {
        finished_.insert({id, number});
    } catch (...) {
        // Out of memory: the task is registered after all, and stays a
        // stopped entry nobody waits for.
    }
}

void RunningJobs::cancel(int64_t id) {
    std::shared_ptr<std::stop_source> task;
    {
        std::lock_guard g(lock_);
        if (auto it = tasks_.find(id); it != tasks_.end()) {
            for (auto at = it->second.rbegin(); at != it->second.rend(); ++at) {
                if (!at->second->stop_requested()) {
                    task = at->second;
                    break;
                }
            }
        }
    }
    if (task) task->request_stop();
}

void RunningJobs::cancelAll() {
    std::vector<std::shared_ptr<std::stop_source>> copy;
    {
        std::lock_guard g(lock_);
        for (auto& [id, numbered] : tasks_)
            for (auto& [number, task] : numbered) copy.push_back(task);
    }
    for (auto& task : copy) task->request_stop();
}

RunningJobs::CallingOut::CallingOut(RunningJobs& jobs, int& writing) : jobs_(jobs), writing_(writing) {
    {
        std::lock_guard g(jobs_.lock_);
        if (writing_++ == 0) ++jobs_.callingOut_;
    }
    jobs_.groupEmpty_.notify_all();
}

RunningJobs::CallingOut::~CallingOut() {
    std::lock_guard g(jobs_.lock_);
    if (--writing_ == 0) --jobs_.callingOut_;
}

bool RunningJobs::waitUntil(std::chrono::steady_clock::time_point deadline, bool exceptCallingOut) {
    std::unique_lock g(lock_);
    return groupEmpty_.wait_until(g, deadline, [this, exceptCallingOut] {
        return group_ == (exceptCallingOut ? callingOut_ : 0);
    });
}

size_t RunningJobs::registeredCount() {
    std::lock_guard g(lock_);
    size_t count = 0;
    for (const auto& [id, numbered] : tasks_) count += numbered.size();
    return count;
}

size_t RunningJobs::finishedCount() {
    std::lock_guard g(lock_);
    return finished_.size();
}

EngineSession::EngineSession(Engine engine, BackgroundGate& gate, Wire::Sink sink)
    : EngineSession(std::move(engine), gate, std::move(sink), BlockingExecutor::shared()) {}

EngineSession::EngineSession(Engine engine, BackgroundGate& gate, Wire::Sink sink, Wire::Ready ready)
    : EngineSession(std::move(engine), gate, std::move(sink), BlockingExecutor::shared(), {}, std::move(ready)) {}

EngineSession::EngineSession(Engine engine, BackgroundGate& gate, Wire::Sink sink, BlockingExecutor& executor,
                             ProgressPace::Clock clock, Wire::Ready ready)
    : engine_(std::move(engine)), wire_(std::move(sink), std::move(ready)), gate_(gate), executor_(executor),
      clock_(std::move(clock)) {
    // Sized by what is free before any request opens anything.
    DescriptorBudget::requestsAtOnce();
}

void EngineSession::receive(std::string_view line) {
    if (line.empty()) return;
    std::optional<RPC::Incoming> decoded;
    try {
        decoded.emplace(RPC::decode(line));
    } catch (const std::bad_alloc&) {
        // A line the heap has no room for is refused alone; the engine goes
        // on reading. Only a failed write ends the reading.
        refuse(RPC::idOf(line));
        return;
    }
    auto& incoming = *decoded;
    if (auto* request = incoming.request()) {
        if (const Method* method = engine_.method(request->method)) {
            start(*method, std::move(*request));
            return;
        }
        wire_.write(RPC::encode(engine_.handle(*request)));
        return;
    }
    if (const auto* malformed = incoming.malformed()) {
        wire_.write(RPC::encode(RPC::Response::failure(std::nullopt, RPC::parseError, malformed->message)));
        return;
    }
    const auto* notification = incoming.notification();
    if (notification->method == "$/cancel") {
        if (const auto* id = notification->params.member("id"); id && id->intValue()) jobs_.cancel(*id->intValue());
    }
}

void EngineSession::refuse(std::optional<int64_t> id) {
    if (id) wire_.sendOutOfMemory(*id);
    else Stderr::couldNot("read a line", "out of memory");
}

void EngineSession::start(const Method& method, const RPC::Request& request) { start(method, RPC::Request(request)); }

// What a job's lines need beyond the session: whether it has answered, its
// own count of threads inside a write, and the pace of its progress.
struct EngineSession::JobLines {
    explicit JobLines(ProgressPace::Clock clock) : pace(std::move(clock)) {}
    std::mutex lock;
    bool answered = false;
    int writing = 0;
    ProgressPace pace;
    // The newest report that could not go out at once; it goes with the
    // next one that can, or before the answer.
    std::optional<EngineProgress> unsent;
};

JobContext EngineSession::progressLines(int64_t id, const std::shared_ptr<JobLines>& lines) {
    // Work shared with other requests may still report for this one after
    // it is answered (a copy of its context in hand): once answered, its
    // progress goes nowhere, and touches nothing of the session's.
    return JobContext([this, id, lines](const EngineProgress& progress) {
        std::lock_guard guard(lines->lock);
        if (lines->answered) return;
        try {
            auto paced = lines->pace.admit(progress);
            if (!paced) return;
            RunningJobs::CallingOut out(jobs_, lines->writing);
            if (wire_.offer(RPC::encode(*paced, id))) lines->unsent.reset();
            else lines->unsent = *paced;
        } catch (...) {
            // a progress line that can't be written is dropped
            lines->unsent.reset();
        }
    });
}

std::optional<RPC::Response> EngineSession::ran(Job& job, const JSONValue& params, int64_t id, uint64_t number,
                                                const std::shared_ptr<std::stop_source>& task,
                                                const std::shared_ptr<JobLines>& lines) {
    try {
        Task::Scope scope(task->get_token());
        Task::Arrival arrival(number);
        JobContext context = progressLines(id, lines);
        try {
            // A job that returned has done its work (its output may be in
            // place): it answers its result, however late a cancel came.
            return RPC::Response::success(id, job(params, context));
        } catch (...) {
            return RPC::response(id, std::current_exception());
        }
    } catch (...) {
        // The job's context or its answer could not be made: the heap
        // refused, and the answer says so.
        return std::nullopt;
    }
}

void EngineSession::answer(int64_t id, JobLines& lines, const std::optional<RPC::Response>& response) {
    {
        std::lock_guard guard(lines.lock);
        try {
            auto last = lines.pace.finish(response && !response->error);
            if (!last) last = lines.unsent;
            if (last) {
                RunningJobs::CallingOut out(jobs_, lines.writing);
                wire_.write(RPC::encode(*last, id));
            }
        } catch (...) {
            // dropped, as any progress line that can't be written
        }
        lines.answered = true;
    }
    RunningJobs::CallingOut out(jobs_, lines.writing);
    if (response) wire_.sendIgnoringClosedPipe(*response);
    else wire_.sendOutOfMemory(id);
}

void EngineSession::start(const Method& method, RPC::Request&& request) {
    const Job& job = method.job;
    const bool foreground = !method.runsInBackground(request.params);
    const int64_t id = request.id;
    std::shared_ptr<std::stop_source> task;
    std::shared_ptr<JobLines> lines;
    try {
        task = std::make_shared<std::stop_source>();
        lines = std::make_shared<JobLines>(clock_);
    } catch (const std::bad_alloc&) {
        wire_.sendOutOfMemory(id);
        return;
    }
    jobs_.enter();
    const uint64_t number = jobs_.nextNumber();
    Launch launch{id, number, foreground, {}};
    try {
        launch.run = [this, job = Job(job), params = std::move(request.params), id, number, task, foreground,
                      lines]() mutable {
            // However the job and its answer end, out of memory included, the
            // session counts it out: nothing waits for it forever.
            struct Counted {
                EngineSession& session;
                bool foreground;
                int64_t id;
                uint64_t number;
                ~Counted() {
                    if (foreground) session.gate_.ended();
                    session.jobs_.finish(id, number);
                    session.turnEnded();
                    session.jobs_.leave();
                }
            } counted{*this, foreground, id, number};
            std::optional<RPC::Response> response = ran(job, params, id, number, task, lines);
            // Release what the job holds while the session still counts it as
            // running: once it is not, the engine may be torn down.
            job = nullptr;
            answer(id, *lines, response);
            // A large plan's tree takes as long to free as to read: the
            // client has its answer first.
            params = JSONValue();
            // Whatever the job was (a render, a transcript, a mix, cancelled or
            // not), the heap's pages it freed go back to the system in a moment.
            try {
                FrameMemory::heapLetGo();
            } catch (...) {
            }
        };
    } catch (...) {
        // The heap had no room for the job's closure.
        answerUnstarted(launch, std::current_exception());
        return;
    }
    jobs_.registerTask(id, number, std::move(task));
    if (auto turn = takeTurn(launch)) this->launch(std::move(*turn));
}

std::optional<EngineSession::Launch> EngineSession::takeTurn(Launch& launch) {
    if (!DescriptorBudget::requestsAtOnce()) return std::move(launch);
    std::lock_guard g(turnsLock_);
    if (!turnsLeft_) turnsLeft_ = *DescriptorBudget::requestsAtOnce();
    if (*turnsLeft_ > 0 && waitingTurns_.empty()) {
        --*turnsLeft_;
        return std::move(launch);
    }
    try {
        waitingTurns_.push_back(std::move(launch));
        return std::nullopt;
    } catch (...) {
        // no room to queue it: it runs now, past the bound
        return std::move(launch);
    }
}

void EngineSession::turnEnded() noexcept {
    if (!DescriptorBudget::requestsAtOnce()) return;
    std::optional<Launch> next;
    {
        std::lock_guard g(turnsLock_);
        if (waitingTurns_.empty()) {
            ++*turnsLeft_;
            return;
        }
        next.emplace(std::move(waitingTurns_.front()));
        waitingTurns_.pop_front();
    }
    launch(std::move(*next));
}

void EngineSession::launch(Launch launch) noexcept {
    // A foreground request counts as waited on from its launch: one waiting
    // for its turn must not hold back background work that holds a turn.
    if (launch.foreground) gate_.began();
    try {
        executor_.enqueue(launch.foreground ? TaskPriority::userInitiated : TaskPriority::background,
                          std::move(launch.run));
    } catch (...) {
        if (launch.foreground) gate_.ended();
        jobs_.finish(launch.id, launch.number);
        answerUnstarted(launch, std::current_exception());
        turnEnded();
    }
}

void EngineSession::answerUnstarted(const Launch& launch, std::exception_ptr error) noexcept {
    // No thread could take the job (the system refused one, or the heap its
    // closure): it is answered here, and the count it entered is left again.
    try {
        wire_.sendIgnoringClosedPipe(RPC::response(launch.id, error));
    } catch (...) {
        wire_.sendOutOfMemory(launch.id);
    }
    jobs_.leave();
}

bool EngineSession::stop(std::chrono::milliseconds grace) {
    jobs_.cancelAll();
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // Inside the sink, jobs that write wait for this thread to leave it.
    if (jobs_.waitUntil(deadline, wire_.writingHere()) && (!engine_.settled || engine_.settled(deadline))) return true;
    Stderr::write("korvel-engine: jobs still running at shutdown\n");
    return false;
}

} // namespace korvel
