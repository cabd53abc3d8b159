#include "Adapters/Server/StdioServer.hpp"

#include "Adapters/Server/Stderr.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace korvel {

namespace {

// An answer that waited for a reader who stopped reading while the process
// ends on a signal.
struct Abandoned : std::runtime_error {
    Abandoned() : std::runtime_error("standard output is not read while the engine stops") {}
};

bool readable(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// Writes a line whole, waiting for the reader; gives up only when the
// process ends on a signal and the reader takes nothing more. The wait is
// always in poll, where the ending reaches it: the descriptor does not wait
// (see ownOutput), or takes PIPE_BUF bytes after poll said it had room.
Wire::Sink descriptorSink(int fd, bool waits, int signals, int abandon) {
    return [fd, waits, signals, abandon](const std::string& line) {
        const char* p = line.data();
        size_t left = line.size();
        bool writable = !waits;
        while (left > 0) {
            if (!writable) {
                pollfd fds[3] = {{fd, POLLOUT, 0}, {signals, POLLIN, 0}, {abandon, POLLIN, 0}};
                if (::poll(fds, 3, -1) < 0) {
                    if (errno == EINTR) continue;
                    throw std::system_error(errno, std::generic_category(), "could not write to standard output");
                }
                writable = fds[0].revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL);
                if (!writable && ((fds[1].revents | fds[2].revents) & POLLIN)) throw Abandoned();
                if (!writable) continue;
            }
            ssize_t n = ::write(fd, p, waits ? std::min<size_t>(left, PIPE_BUF) : left);
            if (n < 0) {
                writable = false;
                if (errno == EINTR || errno == EAGAIN) continue;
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
    auto buffer = std::make_unique<char[]>(readBufferSize);
    for (;;) {
        pollfd fds[2] = {{input_, POLLIN, 0}, {signals_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                ending.cause = Ending::Cause::signal;
                ending.signal = static_cast<int>(info.ssi_signo);
                const uint64_t raised = 1;
                (void)!::write(abandon_, &raised, sizeof raised);
                break;
            }
        }
        if (!fds[0].revents) continue;
        ssize_t n = ::read(input_, buffer.get(), readBufferSize);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            Stderr::write("korvel-engine: could not read stdin: errno " + std::to_string(errno) + "\n");
            break;
        }
        if (n == 0) break;
        try {
            for (const auto& line : splitter.append(std::string_view(buffer.get(), static_cast<size_t>(n)))) {
                session_.receive(line);
            }
        } catch (const std::exception& ex) {
            // A signal came while the answer waited: the next round ends on it.
            if (readable(signals_)) continue;
            Stderr::write(std::string("korvel-engine: ") + ex.what() + "\n");
            ending.cause = Ending::Cause::failure;
            break;
        }
    }
    ending.settled = session_.stop(shutdownGrace);
    return ending;
}

} // namespace korvel
