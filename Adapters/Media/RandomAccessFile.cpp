/*
 * Wraps one read-only descriptor of a regular file, with its size taken once at opening. It reads
 * or copies exact byte ranges at given offsets without moving any file position. The movie-layout
 * queries hand MovieFileLayout a reader built on read(), which turns a failed read into
 * SystemError and a short one into false. A disk error therefore stops a walk instead of making
 * the file look like another kind.
 */
#include "Adapters/Media/RandomAccessFile.hpp"

#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Files/SystemError.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace korvel {

RandomAccessFile::RandomAccessFile(const std::filesystem::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        const int e = errno;
        MediaFailure::noteReading(e, path);
        throw SystemError::posix(e, "open " + path.string());
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        // A throwing constructor runs no destructor, so the descriptor is closed here before each
        // throw.
        int e = errno;
        ::close(fd_);
        throw SystemError::posix(e, "examine " + path.string());
    }
    // Directories, pipes and devices are refused, all reported as EISDIR.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd_);
        throw SystemError::posix(EISDIR, "open " + path.string());
    }
    // Growth of the file after it was opened is not seen by size().
    size_ = static_cast<int64_t>(st.st_size);
}

RandomAccessFile::RandomAccessFile(int fd, const std::filesystem::path& path) : path_(path), fd_(fd) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        // The errno is used when it is nonzero, and EINVAL otherwise.
        int e = errno;
        ::close(fd_);
        fd_ = -1;
        throw SystemError::posix(e ? e : EINVAL, "examine " + path.string());
    }
    size_ = static_cast<int64_t>(st.st_size);
}

RandomAccessFile::~RandomAccessFile() {
    if (fd_ >= 0) ::close(fd_);
}

RandomAccessFile::Read RandomAccessFile::read(int64_t offset, size_t count, uint8_t* into, int* error) const {
    // A negative offset answers short_ without a system call.
    if (offset < 0) return Read::short_;
    size_t done = 0;
    while (done < count) {
        // pread may return fewer bytes than asked, so the loop goes on from done: for a 100-byte
        // file, read(90, 20) gets 10 bytes, then 0, and answers short_.
        ssize_t n = ::pread(fd_, into + done, count - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (n < 0) {
            // An interrupted call is retried; any other error is noted and answered as failed,
            // with its errno.
            if (errno == EINTR) continue;
            const int e = errno;
            MediaFailure::noteReading(e, path_);
            if (error) *error = e;
            return Read::failed;
        }
        if (n == 0) return Read::short_;
        done += static_cast<size_t>(n);
    }
    return Read::whole;
}

RandomAccessFile::Read RandomAccessFile::copy(int64_t offset, size_t count, int fd, int64_t at, int* error) const {
    if (offset < 0 || at < 0) return Read::short_;
    auto from = static_cast<off_t>(offset), to = static_cast<off_t>(at);
    size_t done = 0;
    while (done < count) {
        // copy_file_range advances from and to itself, so after a break the buffered path resumes
        // exactly where the kernel stopped.
        ssize_t n = ::copy_file_range(fd_, &from, fd, &to, count - done, 0);
        if (n < 0 && errno == EINTR) continue;
        // Where the kernel can't copy between these two, or failed on one
        // side of the copy it does not name: the buffer tells the sides apart.
        if (n < 0) break;
        if (n == 0) return Read::short_;
        done += static_cast<size_t>(n);
    }
    // The rest through a buffer.
    std::vector<uint8_t> piece(std::min<size_t>(count - done, 1 << 20));
    while (done < count) {
        size_t n = std::min(piece.size(), count - done);
        // A failed or short read of this file returns the read's own answer and error.
        Read r = read(static_cast<int64_t>(from), n, piece.data(), error);
        if (r != Read::whole) return r;
        for (size_t put = 0; put < n;) {
            ssize_t w = ::pwrite(fd, piece.data() + put, n - put, to + static_cast<off_t>(put));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                // A pwrite that writes nothing is reported as EIO.
                if (error) *error = w < 0 ? errno : EIO;
                return Read::unwritten;
            }
            put += static_cast<size_t>(w);
        }
        from += static_cast<off_t>(n);
        to += static_cast<off_t>(n);
        done += n;
    }
    return Read::whole;
}

MovieFileLayout::Reader RandomAccessFile::reader() const {
    // A read the disk refused is no file without a movie box: the readers
    // that would take it for another kind of file are stopped by the error.
    return [this](int64_t offset, size_t count, uint8_t* into) {
        int error = 0;
        const Read r = read(offset, count, into, &error);
        if (r == Read::failed) throw SystemError::posix(error, "read " + path_.string());
        return r == Read::whole;
    };
}

bool RandomAccessFile::isMovieFile() const { return MovieFileLayout::walk(reader(), size_).has_value(); }

bool RandomAccessFile::hasTopLevelBox(std::string_view type) const {
    auto boxes = MovieFileLayout::walk(reader(), size_);
    if (!boxes) return false;
    for (const auto& box : *boxes)
        if (box.type == type) return true;
    return false;
}

std::optional<MovieBox> RandomAccessFile::movieBox() const {
    auto payload = MovieFileLayout::moviePayload(reader(), size_);
    if (!payload) return std::nullopt;
    return MovieBox::parse(std::move(*payload));
}

} // namespace korvel
