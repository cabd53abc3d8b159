#include "Adapters/Server/StdioServer.hpp"

#include "Adapters/Server/Stderr.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <optional>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace korvel {

namespace {

// How long an ending engine waits for a reader to make room for a line.
constexpr std::chrono::milliseconds readerGrace{500};
constexpr std::chrono::milliseconds roomWait{10};

// An answer that waited for a reader who stopped reading while the process
// ends.
struct Abandoned : std::runtime_error {
    Abandoned() : std::runtime_error("standard output is not read while the engine stops") {}
};

bool readable(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

bool isPipe(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// Whether the reader has room for the whole line now: a line is given up
// whole rather than cut once the engine ends.
bool roomFor(int fd, bool pipe, size_t bytes) {
    if (!pipe) {
        pollfd p{fd, POLLOUT, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL));
    }
    int queued = 0;
    const int size = ::fcntl(fd, F_GETPIPE_SZ);
    if (size < 0 || ::ioctl(fd, FIONREAD, &queued) < 0) return true;
    return bytes <= static_cast<size_t>(std::max(0, size - queued));
}

// Writes a line whole, waiting for the reader. Once the engine ends (a
// signal, or the read loop raised `ending`), a reader that stopped reading
// holds no job: a line it has no room for within a moment is given up, and
// after a line cut short nothing more is written, so every line the reader
// gets is whole. The wait is always in poll, where the ending reaches it:
// the descriptor does not wait (see ownOutput), or takes PIPE_BUF bytes
// after poll said it had room.
Wire::Sink descriptorSink(int fd, bool waits, int signals, int ending) {
    // Touched only by the thread that holds the wire's lock.
    struct State {
        bool pipe = false;
        bool cut = false;
        std::optional<std::chrono::steady_clock::time_point> givesUpAt;
    };
    auto state = std::make_shared<State>();
    state->pipe = isPipe(fd);
    return [fd, waits, signals, ending, state](const std::string& line) {
        if (state->cut) throw Abandoned();
        const char* p = line.data();
        size_t left = line.size();
        bool writable = !waits;
        for (;;) {
            if (!state->givesUpAt && (readable(signals) || readable(ending))) {
                state->givesUpAt = std::chrono::steady_clock::now() + readerGrace;
            }
            if (!state->givesUpAt || roomFor(fd, state->pipe, left)) break;
            if (std::chrono::steady_clock::now() >= *state->givesUpAt) throw Abandoned();
            pollfd out{fd, POLLOUT, 0};
            ::poll(&out, 1, static_cast<int>(roomWait.count()));
            // A pipe with a free page but not the line's room answers at
            // once: the wait is the poll's timeout then.
            if (state->pipe && (out.revents & POLLOUT) && !roomFor(fd, true, left)) {
                ::poll(nullptr, 0, static_cast<int>(roomWait.count()));
            }
        }
        while (left > 0) {
            if (!writable) {
                int timeout = -1;
                if (state->givesUpAt) {
                    const auto now = std::chrono::steady_clock::now();
                    if (now >= *state->givesUpAt) {
                        state->cut = left < line.size();
                        throw Abandoned();
                    }
                    timeout = static_cast<int>(
                        std::chrono::ceil<std::chrono::milliseconds>(*state->givesUpAt - now).count());
                }
                pollfd fds[3] = {{fd, POLLOUT, 0}, {signals, POLLIN, 0}, {ending, POLLIN, 0}};
                if (::poll(fds, 3, timeout) < 0) {
                    if (errno == EINTR) continue;
                    throw std::system_error(errno, std::generic_category(), "could not write to standard output");
                }
                writable = fds[0].revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL);
                if (!writable && !state->givesUpAt && ((fds[1].revents | fds[2].revents) & POLLIN)) {
                    state->givesUpAt = std::chrono::steady_clock::now() + readerGrace;
                }
                if (!writable) continue;
            }
            ssize_t n = ::write(fd, p, waits ? std::min<size_t>(left, PIPE_BUF) : left);
            if (n < 0) {
                writable = false;
                if (errno == EINTR || errno == EAGAIN) continue;
                state->cut = left < line.size();
                throw std::system_error(errno, std::generic_category(), "could not write to standard output");
            }
            p += n;
            left -= static_cast<size_t>(n);
            writable = !waits;
        }
    };
}

Wire::Ready descriptorReady(int fd) {
    return [fd] {
        pollfd p{fd, POLLOUT, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP | POLLNVAL));
    };
}

// A pipe's own open description that does not wait, so that setting it
// touches nothing of the editor's; -1 for anything but a pipe (a file is
// opened anew at its start, so it is written as it is).
int ownOutput(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
    return ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

int newAbandonFlag() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "could not make the engine's ending flag");
    return fd;
}

} // namespace

StdioServer::StdioServer(Engine engine, int input, int output, BackgroundGate& gate, int signals)
    : input_(input), signals_(signals), abandon_(newAbandonFlag()), ownOutput_(ownOutput(output)),
      session_(std::move(engine), gate,
               descriptorSink(ownOutput_ >= 0 ? ownOutput_ : output, ownOutput_ < 0, signals, abandon_),
               descriptorReady(ownOutput_ >= 0 ? ownOutput_ : output)) {}

StdioServer::~StdioServer() {
    ::close(abandon_);
    if (ownOutput_ >= 0) ::close(ownOutput_);
}

StdioServer::Ending StdioServer::run() {
    Ending ending;
    LineSplitter splitter;
    // On the stack: a heap that refuses this before the first line would
    // end the engine before it could answer anything.
    char buffer[readBufferSize];
    for (;;) {
        pollfd fds[2] = {{input_, POLLIN, 0}, {signals_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                ending.cause = Ending::Cause::signal;
                ending.signal = static_cast<int>(info.ssi_signo);
                break;
            }
        }
        if (!fds[0].revents) continue;
        ssize_t n = ::read(input_, buffer, readBufferSize);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            Stderr::couldNot("read stdin", "errno " + std::to_string(errno));
            break;
        }
        if (n == 0) break;
        try {
            for (const auto& line : splitter.append(std::string_view(buffer, static_cast<size_t>(n)))) {
                session_.receive(line);
            }
            for (const auto& id : splitter.takeRefused()) session_.refuse(id);
        } catch (const std::bad_alloc&) {
            // The lines of this chunk the heap had no room to hand over are
            // lost; the engine reads on.
            Stderr::couldNot("read a line", "out of memory");
        } catch (const std::exception& ex) {
            // A signal came while the answer waited: the next round ends on it.
            if (readable(signals_)) continue;
            Stderr::write(std::string("korvel-engine: ") + ex.what() + "\n");
            ending.cause = Ending::Cause::failure;
            break;
        }
    }
    // From here on a reader that stopped reading holds no job's answer.
    const uint64_t raised = 1;
    (void)!::write(abandon_, &raised, sizeof raised);
    ending.settled = session_.stop(shutdownGrace);
    return ending;
}

} // namespace korvel
