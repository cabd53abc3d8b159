#pragma once

// Starts the real korvel-engine with pipes and speaks JSON lines to it.

#include "korvel-engine/JSONValue.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvel::testing {

class EngineProcess {
public:
    // A launcher (a program and its arguments, such as setpriv or prlimit)
    // runs the engine when given.
    explicit EngineProcess(std::vector<std::string> arguments = {}, std::vector<std::string> environment = {},
                           bool closeStdout = false, std::vector<std::string> launcher = {});
    ~EngineProcess();

    void send(const std::string& text); // written as it is
    void sendLine(const std::string& line) { send(line + "\n"); }
    void closeInput();
    // Closes the reading end of the engine's standard output.
    void closeOutput();
    // Makes the engine's standard output a pipe of one page, which a few
    // answers fill.
    void shrinkOutput();
    // Bytes the engine wrote that the test has not read yet.
    size_t unreadOutput();

    // The next line on stdout, or nothing at end of output or timeout.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::optional<JSONValue> readJSON(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Reads JSON lines until the response with this id; progress lines are kept.
    std::optional<JSONValue> responseFor(int64_t id, std::vector<JSONValue>* notifications = nullptr,
                                         std::chrono::milliseconds lineTimeout = std::chrono::seconds(20));

    // Waits for exit; the exit status, or -1 on timeout (the process is killed).
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // After wait: the signal that ended the process, 0 when it exited itself.
    int endingSignal() const { return endingSignal_; }
    std::string stderrText(); // everything written to stderr so far (after exit: all)
    // Sends a signal and waits for the process to end.
    void killNow(int signal);
    // Waits until the process stops itself (SIGSTOP); false when it ended or
    // the time ran out first. Lines it writes meanwhile are read and kept,
    // unless `readingOutput` is false (its output is left full).
    bool waitStopped(std::chrono::milliseconds timeout = std::chrono::seconds(120), bool readingOutput = true);

    static std::string request(int64_t id, const std::string& method, const std::string& paramsJSON);
    // For a process whose requests test what the engine lets pass, not what a
    // client sends: its answers stay out of the docs tests' corpus.
    void offTheRecord() { answerLog_.clear(); }
    int pid() const { return pid_; }

private:
    // With KORVEL_ANSWER_LOG naming a folder, every answer to a request this
    // process sent is appended there with its method and params, so that the
    // docs tests can hold the answers to the documented schemas.
    struct Asked {
        std::string method;
        std::string paramsJSON;
        std::string kind; // the params' kind, as JSON (null when none)
    };
    std::string answerLog_;
    std::string sentBuffer_;
    std::map<int64_t, std::deque<Asked>> asked_;
    void noteSent(const std::string& text);
    void noteReceived(const std::string& line);

    int pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string outBuffer_, errBuffer_;
    bool outClosed_ = false;
    std::optional<int> status_;
    int endingSignal_ = 0;
    void drainStderr();
};

// A fresh, empty folder for one test under the build's test-tmp folder.
std::string freshFolder(const std::string& name);

} // namespace korvel::testing
