/*
 * Runs the engine as a child process joined to the test by three pipes, and gives tests
 * line-by-line access to its answers. The constructor forks and execs the engine, behind an
 * optional launcher. send writes requests. readLine, readJSON and responseFor take answer lines
 * from outBuffer_, which poll and read fill, and they drain standard error as they go. When
 * KORVEL_ANSWER_LOG names a folder, noteSent records each request by id and noteReceived pairs
 * answers and notifications with those requests in a JSON-lines log. wait and waitStopped watch or
 * reap the child and keep its status; the destructor kills a child that was never reaped.
 */
#include "EngineProcess.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvel::testing {

namespace fs = std::filesystem;

EngineProcess::EngineProcess(std::vector<std::string> arguments, std::vector<std::string> environment,
                             bool closeStdout, std::vector<std::string> launcher) {
    int inPipe[2], outPipe[2], errPipe[2];
    // O_CLOEXEC keeps every pipe end out of the exec'd engine; dup2 clears that flag on its
    // copies, so only descriptors 0, 1 and 2 survive execv.
    if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC)) {
        throw std::runtime_error("pipe");
    }
    // Launcher words come first, so execv runs the launcher's first word with the engine path as
    // an argument; execv does not search PATH, so that word must be a path.
    std::vector<std::string> argv = launcher;
    argv.push_back(KORVEL_ENGINE_PATH);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(inPipe[0], 0);
        // With closeStdout the engine starts with no descriptor 1 at all, unlike closeOutput,
        // which later closes only the test's reading end.
        if (closeStdout) ::close(1);
        else ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        for (auto& e : environment) ::putenv(e.data());
        ::setenv("GGML_NO_BACKTRACE", "1", 1);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    in_ = inPipe[1];
    out_ = outPipe[0];
    err_ = errPipe[0];
    ::signal(SIGPIPE, SIG_IGN);
    if (const char* folder = std::getenv("KORVEL_ANSWER_LOG"); folder && *folder) {
        fs::create_directories(folder);
        // The name carries both the test's pid and the engine's, so logs of several engines never
        // share a file.
        answerLog_ = (fs::path(folder) / ("answers-" + std::to_string(::getpid()) + "-" + std::to_string(pid_) + ".jsonl")).string();
    }
}

namespace {
// Lines this long are hostile tests of the reader, not answers worth keeping.
constexpr size_t longestLoggedLine = size_t{1} << 20;
// Long enough for the plans of the render tests, which the docs tests hold to
// the params schemas.
constexpr size_t longestLoggedParams = 64 * 1024;

// Returns nothing both for lines over 1 MiB and for lines that fail to parse, so logging never
// throws.
std::optional<JSONValue> parsedOrNothing(std::string_view line) {
    if (line.size() > longestLoggedLine) return std::nullopt;
    try {
        return JSONValue::parsing(line);
    } catch (...) {
        return std::nullopt;
    }
}
} // namespace

void EngineProcess::noteSent(const std::string& text) {
    sentBuffer_ += text;
    size_t start = 0;
    // Only complete lines are parsed; a request split over several send calls waits in sentBuffer_
    // until its newline arrives, and the erase below keeps the unfinished tail.
    for (size_t nl; (nl = sentBuffer_.find('\n', start)) != std::string::npos; start = nl + 1) {
        auto message = parsedOrNothing(std::string_view(sentBuffer_).substr(start, nl - start));
        if (!message) continue;
        const JSONValue* id = message->member("id");
        const JSONValue* method = message->member("method");
        if (!id || !id->intValue() || !method || !method->stringPtr()) continue;
        const JSONValue* params = message->member("params");
        std::string paramsJSON = params ? params->canonical() : "null";
        if (paramsJSON.size() > longestLoggedParams) paramsJSON = "null";
        const JSONValue* kind = params ? params->member("kind") : nullptr;
        // Requests under one id queue in the order sent, so repeated ids are paired with answers
        // first in, first out.
        asked_[*id->intValue()].push_back({*method->stringPtr(), std::move(paramsJSON), kind ? kind->canonical() : "null"});
    }
    sentBuffer_.erase(0, start);
}

void EngineProcess::noteReceived(const std::string& line) {
    auto message = parsedOrNothing(line);
    if (!message) return;
    // A message with a method is an engine notification; it is tagged with the method and kind of
    // the first request queued under params.id.
    if (const JSONValue* method = message->member("method")) {
        const JSONValue* params = message->member("params");
        // With the request it reports on, so that its unit can be held to the kind of work.
        std::string request;
        const JSONValue* of = params ? params->member("id") : nullptr;
        if (auto found = of && of->intValue() ? asked_.find(*of->intValue()) : asked_.end(); found != asked_.end())
            request = R"(,"request":{"method":)" + JSONValue(found->second.front().method).canonical() + R"(,"kind":)" +
                      found->second.front().kind + "}";
        std::ofstream(answerLog_, std::ios::app) << R"({"notification":)" << method->canonical() << R"(,"params":)"
                                                 << (params ? params->canonical() : "null") << request << "}\n";
        return;
    }
    const JSONValue* id = message->member("id");
    if (!id || !id->intValue()) return;
    auto found = asked_.find(*id->intValue());
    if (found == asked_.end()) return;
    // Ids may repeat: with requests of two methods in flight under one id,
    // the answer can't be told apart, so it is left out of the log.
    auto& waiting = found->second;
    // For example, two asset.probe requests under id 1 are logged, while a probe and a thumbnail
    // under one id are not; the front request is still popped, so later answers stay in step.
    const bool plain = std::all_of(waiting.begin(), waiting.end(),
                                   [&](const Asked& other) { return other.method == waiting.front().method; });
    Asked asked = std::move(waiting.front());
    waiting.pop_front();
    if (waiting.empty()) asked_.erase(found);
    if (!plain) return;
    const JSONValue* result = message->member("result");
    const JSONValue* error = message->member("error");
    std::ofstream log(answerLog_, std::ios::app);
    log << R"({"method":)" << JSONValue(asked.method).canonical() << R"(,"params":)" << asked.paramsJSON
        << (result ? R"(,"result":)" + result->canonical() : "") << (error ? R"(,"error":)" + error->canonical() : "")
        << "}\n";
}

EngineProcess::~EngineProcess() {
    // A set status_ means the child was already reaped; otherwise it is killed and reaped here so
    // no zombie remains.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
        if (fd >= 0) ::close(fd);
}

void EngineProcess::send(const std::string& text) {
    if (!answerLog_.empty()) noteSent(text);
    size_t done = 0;
    while (done < text.size()) {
        // The loop covers short writes and retries on EINTR; any other error, EPIPE included,
        // throws.
        ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("engine's stdin closed");
        }
        done += static_cast<size_t>(n);
    }
}

void EngineProcess::closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

void EngineProcess::closeOutput() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    // outClosed_ makes readLine stop instead of polling a descriptor that is gone.
    outClosed_ = true;
}

void EngineProcess::shrinkOutput() {
    // Shrinks the pipe to one page on Linux, so a few answers fill it; throws once out_ is closed.
    if (::fcntl(out_, F_SETPIPE_SZ, 4096) < 0) throw std::runtime_error("F_SETPIPE_SZ");
}

size_t EngineProcess::unreadOutput() {
    int bytes = 0;
    // FIONREAD counts bytes still in the pipe; adding outBuffer_ also counts bytes already read
    // but not yet taken as lines.
    if (out_ < 0 || ::ioctl(out_, FIONREAD, &bytes) < 0) return 0;
    return outBuffer_.size() + static_cast<size_t>(bytes);
}

void EngineProcess::drainStderr() {
    char buf[4096];
    for (;;) {
        pollfd p{err_, POLLIN, 0};
        // A zero timeout reads only what is ready; the loop stops at end of file or an error.
        if (::poll(&p, 1, 0) <= 0) return;
        ssize_t n = ::read(err_, buf, sizeof buf);
        if (n <= 0) return;
        errBuffer_.append(buf, static_cast<size_t>(n));
    }
}

std::optional<std::string> EngineProcess::readLine(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered lines come out before any poll, so lines that waitStopped read earlier are not
        // lost.
        if (auto nl = outBuffer_.find('\n'); nl != std::string::npos) {
            std::string line = outBuffer_.substr(0, nl);
            outBuffer_.erase(0, nl + 1);
            if (!answerLog_.empty()) noteReceived(line);
            return line;
        }
        // After end of file, a last fragment with no newline is never returned.
        if (outClosed_) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        // On EINTR the loop goes round again with the time left recomputed.
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return std::nullopt;
        if (fds[1].revents) drainStderr();
        if (fds[0].revents) {
            char buf[65536];
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) outClosed_ = true;
            else outBuffer_.append(buf, static_cast<size_t>(n));
        }
    }
}

std::optional<JSONValue> EngineProcess::readJSON(std::chrono::milliseconds timeout) {
    auto line = readLine(timeout);
    if (!line) return std::nullopt;
    // Unlike the logging path, a malformed line throws here.
    return JSONValue::parsing(*line);
}

std::optional<JSONValue> EngineProcess::responseFor(int64_t id, std::vector<JSONValue>* notifications,
                                                    std::chrono::milliseconds lineTimeout) {
    for (;;) {
        auto message = readJSON(lineTimeout);
        if (!message) return std::nullopt;
        const auto* messageId = message->member("id");
        // Notifications and answers to other ids are either handed to notifications or dropped;
        // later calls cannot read them again.
        if (messageId && messageId->intValue() == id) return message;
        if (notifications) notifications->push_back(*message);
    }
}

// Kills and reaps at once, so status_ is set and a later wait returns without waiting.
void EngineProcess::killNow(int signal) {
    if (status_ || pid_ <= 0) return;
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = status;
}

bool EngineProcess::waitStopped(std::chrono::milliseconds timeout, bool readingOutput) {
    if (status_) return false;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        // WUNTRACED also reports a child stopped by a signal, which is how a test sees the engine
        // stop itself.
        pid_t r = ::waitpid(pid_, &status, WNOHANG | WUNTRACED);
        if (r == pid_ && WIFSTOPPED(status)) return true;
        if (r == pid_) {
            // For example, a child killed by SIGTERM (15) gets status 143.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        drainStderr();
        // Lines it writes meanwhile are kept, so a full pipe never holds it.
        pollfd p{out_, POLLIN, 0};
        if (readingOutput && !outClosed_ && ::poll(&p, 1, 0) > 0) {
            char buf[65536];
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) outClosed_ = true;
            else outBuffer_.append(buf, static_cast<size_t>(n));
        }
        ::usleep(2000);
    }
}

int EngineProcess::wait(std::chrono::milliseconds timeout) {
    if (status_) return *status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // endingSignal_ separates an engine that exited with 143 itself from one that a signal
            // killed.
            endingSignal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            // collect the rest of stderr
            char buf[4096];
            ssize_t n;
            while ((n = ::read(err_, buf, sizeof buf)) > 0) errBuffer_.append(buf, static_cast<size_t>(n));
            return *status_;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            // On timeout the child is killed and -1 is reported.
            status_ = -1;
            return -1;
        }
        drainStderr();
        ::usleep(2000);
    }
}

std::string EngineProcess::stderrText() {
    drainStderr();
    return errBuffer_;
}

std::string EngineProcess::request(int64_t id, const std::string& method, const std::string& paramsJSON) {
    // The method and params are pasted in without escaping, so paramsJSON must already be JSON
    // text; no newline is appended here.
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" +
           paramsJSON + "}";
}

std::string freshFolder(const std::string& name) {
    // The pid suffix keeps concurrent test processes apart, and remove_all clears anything left by
    // an earlier run with the same pid.
    fs::path folder = fs::path(KORVEL_TEST_TMP) / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder.string();
}

} // namespace korvel::testing
