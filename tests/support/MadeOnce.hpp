#pragma once

// A fixture made once for all the test processes that need it: the first
// takes the lock and makes it while the others wait, so ffmpeg's encoders
// need not make the same bytes twice.

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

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

// A folder of fixtures, `name` under the build's test folder.
inline std::filesystem::path fixtureFolder(const std::string& name) {
    std::filesystem::path f = std::filesystem::path(KORVEL_TEST_TMP) / name;
    std::filesystem::create_directories(f);
    return f;
}

// The fixture `name` in `folder`, made on first use by `make`, which writes
// it at the temporary path it is handed; renamed into place, so no process
// reads one half made. `make` may ask for other fixtures: each has a lock of
// its own.
inline std::filesystem::path madeOnce(const std::filesystem::path& folder, const std::string& name,
                                      const std::function<void(const std::filesystem::path& tmp)>& make) {
    namespace fs = std::filesystem;
    static std::recursive_mutex lock;
    std::lock_guard g(lock);
    const fs::path out = folder / name;
    if (fs::exists(out)) return out;
    const MadeOnce once(folder / ("." + name + ".lock"));
    if (fs::exists(out)) return out;
    const fs::path tmp = folder / (".tmp-" + std::to_string(getpid()) + "-" + name);
    make(tmp);
    fs::rename(tmp, out);
    return out;
}

} // namespace korvel::testing
