#include "Adapters/Files/RelayedFile.hpp"

#include "Adapters/Files/SystemError.hpp"
#include "Adapters/Files/WholeFile.hpp"

#include <cerrno>
#include <string>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

namespace korvel {

namespace {
constexpr size_t chunkBytes = 1 << 20;
} // namespace

RelayedFile::RelayedFile(std::filesystem::path file) : file_(std::move(file)), path_(file_), chunk_(chunkBytes) {
    fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw SystemError::posix(errno, "create " + file_.string());
    static const bool procMounted = ::access("/proc/self/fd", X_OK) == 0;
    int ends[2];
    if (!procMounted || ::pipe2(ends, O_CLOEXEC) != 0) return;
    pipeIn_ = ends[0];
    pipeOut_ = ends[1];
    // Fewer turns between the library's writer and this one; the default serves too.
    ::fcntl(pipeOut_, F_SETPIPE_SZ, static_cast<int>(chunkBytes));
    try {
        relaying_ = std::thread([this] { relay(); });
    } catch (const std::system_error&) {
        ::close(pipeIn_);
        ::close(pipeOut_);
        pipeIn_ = pipeOut_ = -1;
        return;
    }
    // Opened again by the library, this names the pipe's writing end.
    path_ = std::filesystem::path("/proc/self/fd") / std::to_string(pipeOut_);
}

RelayedFile::~RelayedFile() { stop(); }

// Reads until every writer closed the pipe, whatever the file met: a writer
// left blocked on a full pipe would never return.
void RelayedFile::relay() noexcept {
    for (;;) {
        const ssize_t n = ::read(pipeIn_, chunk_.data(), chunk_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && !failure_) failure_ = std::make_exception_ptr(SystemError::posix(errno, "read the pipe to " + file_.string()));
        if (n <= 0) return;
        if (failure_) continue;
        try {
            WholeFile::write(fd_, {chunk_.data(), static_cast<size_t>(n)}, file_);
        } catch (...) {
            failure_ = std::current_exception();
        }
    }
}

void RelayedFile::stop() noexcept {
    if (pipeOut_ >= 0) ::close(pipeOut_);
    pipeOut_ = -1;
    if (relaying_.joinable()) relaying_.join();
    if (pipeIn_ >= 0) ::close(pipeIn_);
    pipeIn_ = -1;
    if (fd_ >= 0 && ::close(fd_) != 0 && !failure_)
        failure_ = std::make_exception_ptr(SystemError::posix(errno, "close " + file_.string()));
    fd_ = -1;
}

void RelayedFile::finish() {
    stop();
    if (failure_) std::rethrow_exception(failure_);
}

} // namespace korvel
