/*
 * Gathers sample bytes in one scratch file by appending at its end and handing back each piece's
 * offset, then turns the descriptor into a RandomAccessFile for reading. Every failure is logged
 * with its system error and then thrown as an EngineFailure worded for the client.
 */
#include "Adapters/Media/SampleStore.hpp"

#include "Adapters/Files/ProcessTempFile.hpp"
#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Media/RandomAccessFile.hpp"
#include "Adapters/Files/SystemError.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace korvel {

namespace {

// Worded here: the client never named these files, so no sentence about its
// paths fits them.
[[noreturn]] void fail(int error, const std::string& doing) {
    // The failure is logged before it is mapped. A full disk or quota becomes diskFull, a
    // read-only or forbidden place gets its own writeFailed sentence, and anything else gets the
    // general one.
    MediaFailure::log(MediaFailure::chain(std::make_exception_ptr(SystemError::posix(error, doing))), doing);
    if (error == ENOSPC || error == EDQUOT) {
        throw EngineFailure::diskFull("There isn't enough room on the disk for the video's scratch files.");
    }
    if (error == EROFS || error == EACCES || error == EPERM) {
        throw EngineFailure::writeFailed("The video's scratch files can't be saved there, because that place can't be written to.");
    }
    throw EngineFailure::writeFailed("The video's scratch files could not be written.");
}

} // namespace

SampleStore::SampleStore() {
    ProcessTempFile::Scoped name(ProcessTempFile::pathFor("samples", "bin", ProcessTempFile::defaultFolder()));
    fd_ = ProcessTempFile::create(name.path());
    if (fd_ < 0) fail(errno, "create " + name.path().string());
}

SampleStore::~SampleStore() {
    if (fd_ >= 0) ::close(fd_);
}

int64_t SampleStore::append(const uint8_t* data, size_t size) {
    // Offsets follow one another: appending 100 bytes and then 50 returns 0 and then 100.
    const int64_t at = end_;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd_, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that writes nothing is treated as a full disk.
        if (n <= 0) fail(n < 0 ? errno : ENOSPC, "write a video's scratch file");
        done += static_cast<size_t>(n);
    }
    end_ += static_cast<int64_t>(size);
    return at;
}

std::shared_ptr<const RandomAccessFile> SampleStore::finish(const std::filesystem::path& path) {
    const int fd = fd_;
    // fd_ is cleared first because the RandomAccessFile now owns the descriptor and closes it even
    // when its constructor throws, so this destructor must not close it.
    fd_ = -1;
    try {
        return std::make_shared<const RandomAccessFile>(fd, path);
    } catch (const SystemError&) {
        fail(EIO, "read a video's scratch file");
    }
}

} // namespace korvel
