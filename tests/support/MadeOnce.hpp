#pragma once

// A fixture made once for all the test processes that need it: the first
// takes the lock and makes it while the others wait, so ffmpeg's encoders
// need not make the same bytes twice.

#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace korvel::testing {

class MadeOnce {
public:
    explicit MadeOnce(const std::filesystem::path& lockFile)
        : fd_(::open(lockFile.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644)) {
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~MadeOnce() {
        if (fd_ >= 0) ::close(fd_);
    }
    MadeOnce(const MadeOnce&) = delete;
    MadeOnce& operator=(const MadeOnce&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

} // namespace korvel::testing
