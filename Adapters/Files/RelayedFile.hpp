#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <thread>
#include <vector>

namespace korvel {

// A file that a library writes by path, relayed through a pipe into the
// engine's own writer: a library's stream may lose the system's error, or
// never look at what close() says; this writer throws it, so a full disk or
// a refused write is named by its class.
class RelayedFile {
public:
    // Creates (or truncates) the file; throws SystemError (POSIX) when it
    // can't be made.
    explicit RelayedFile(std::filesystem::path file);
    // A relay never finished leaves the file as far as it got.
    ~RelayedFile();
    RelayedFile(const RelayedFile&) = delete;
    RelayedFile& operator=(const RelayedFile&) = delete;

    // What the library is given to write: the pipe, or the file itself where
    // the pipe has no path (no /proc).
    const std::filesystem::path& path() const { return path_; }

    // Once the library is done with path() (it closed what it opened): the
    // rest of its bytes written, then the file closed. Throws the first
    // SystemError (POSIX) a write or the close met.
    void finish();

private:
    void relay() noexcept;
    void stop() noexcept;

    std::filesystem::path file_;
    std::filesystem::path path_;
    int fd_ = -1;
    int pipeIn_ = -1;
    int pipeOut_ = -1;
    std::vector<uint8_t> chunk_;
    std::thread relaying_;
    std::exception_ptr failure_;
};

} // namespace korvel
