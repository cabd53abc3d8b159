/*
 * Lets FFmpeg read and write local files through descriptors the engine opens with close-on-exec.
 * open() and adopt() both end in wrap(), which ties a File record, a 32768-byte buffer and the
 * read, write and seek callbacks into one AVIOContext. close() undoes that, and owns() recognises
 * these contexts by their read callback. A shared descriptor reads with pread at its own offset
 * `at`, so it never moves the place of the descriptor's other users, nor they its place.
 */
#include "Adapters/Media/FileIO.hpp"

#include "Adapters/Files/MediaFailure.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel::FileIO {

namespace {

constexpr int bufferSize = 32768;

struct File {
    int fd = -1;
    // A descriptor shared with other readers of the file keeps its own
    // place: their reads and seeks move the one offset they share.
    bool shared = false;
    // Used only when shared: where the next pread starts and what seeks set. It starts at 0, the
    // file's start.
    int64_t at = 0;
};

// The file a descriptor reads, asked only when a read failed.
std::string pathOf(int fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

int readFrom(void* opaque, uint8_t* buffer, int size) {
    auto* file = static_cast<File*>(opaque);
    for (;;) {
        const auto count = static_cast<size_t>(size);
        const ssize_t n = file->shared ? ::pread(file->fd, buffer, count, static_cast<off_t>(file->at))
                                       : ::read(file->fd, buffer, count);
        if (n > 0 && file->shared) file->at += n;
        if (n > 0) return static_cast<int>(n);
        // End of file is answered as AVERROR_EOF rather than 0.
        if (n == 0) return AVERROR_EOF;
        if (errno != EINTR) {
            // Copied before pathOf, whose readlink may change errno.
            const int e = errno;
            MediaFailure::noteReading(e, pathOf(file->fd));
            return AVERROR(e);
        }
    }
}

// Whole or an error: the context takes a short count for the whole.
int writeTo(void* opaque, uint8_t* buffer, int size) {
    const int fd = static_cast<File*>(opaque)->fd;
    int done = 0;
    // A short write is continued from where it stopped: if 32768 bytes go out 20000 at first, the
    // next call writes 12768 from buffer + 20000.
    while (done < size) {
        const ssize_t n = ::write(fd, buffer + done, static_cast<size_t>(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AVERROR(errno);
        // A write of nothing is taken for a full disk, so the loop can't spin forever.
        if (n == 0) return AVERROR(ENOSPC);
        done += static_cast<int>(n);
    }
    return done;
}

int64_t seekIn(void* opaque, int64_t offset, int whence) {
    auto* file = static_cast<File*>(opaque);
    whence &= ~AVSEEK_FORCE;
    // A shared descriptor never calls lseek, which would move the offset its other readers use;
    // its end comes from fstat instead. With a size of 1000, SEEK_END with -10 puts it at 990.
    if (whence & AVSEEK_SIZE || (file->shared && whence == SEEK_END)) {
        struct stat info {};
        if (::fstat(file->fd, &info) != 0) return AVERROR(errno);
        if (whence & AVSEEK_SIZE) return static_cast<int64_t>(info.st_size);
        offset += static_cast<int64_t>(info.st_size);
    } else if (file->shared && whence == SEEK_CUR) {
        offset += file->at;
    }
    if (file->shared) {
        // Only the recorded place changes. A place past the end is allowed, and reads there answer
        // end of file.
        if (offset < 0 || (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)) return AVERROR(EINVAL);
        return file->at = offset;
    }
    const off_t at = ::lseek(file->fd, static_cast<off_t>(offset), whence);
    return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

// Further files a format opens come here, so they get the same descriptors and callbacks.
int openNested(AVFormatContext*, AVIOContext** pb, const char* url, int flags, AVDictionary**) {
    return open(pb, url, flags);
}

int closeNested(AVFormatContext*, AVIOContext* pb) { return close(&pb); }

// A context over `fd`, which it owns from here on, closed on failure.
int wrap(AVIOContext** pb, int fd, bool writes, bool shared) {
    auto* file = new (std::nothrow) File{fd, shared};
    auto* buffer = file ? static_cast<unsigned char*>(av_malloc(bufferSize)) : nullptr;
    AVIOContext* context = buffer ? avio_alloc_context(buffer, bufferSize, writes ? 1 : 0, file, readFrom,
                                                       writes ? writeTo : nullptr, seekIn)
                                  : nullptr;
    // Any failed allocation lands here, and what wasn't allocated is null, which the frees ignore.
    // The descriptor is closed, as wrap owns it either way.
    if (!context) {
        av_free(buffer);
        ::close(fd);
        delete file;
        return AVERROR(ENOMEM);
    }
    // A pipe reads once through, as the file protocol takes it.
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode)) context->seekable = 0;
    *pb = context;
    return 0;
}

} // namespace

int open(AVIOContext** pb, const char* url, int flags) {
    *pb = nullptr;
    std::string_view path(url ? url : "");
    if (path.substr(0, 5) == "file:") path.remove_prefix(5);
    // Other protocols are not opened: the engine reads and writes local files only.
    if (path.empty() || path.find("://") != std::string_view::npos) return AVERROR(EINVAL);
    const bool reads = flags & AVIO_FLAG_READ, writes = flags & AVIO_FLAG_WRITE;
    // Reading and writing together creates the file without truncating it; writing alone truncates
    // it to empty.
    const int access = reads && writes ? O_RDWR | O_CREAT : writes ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY;
    const int fd = ::open(std::string(path).c_str(), access | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int e = errno;
        if (writes) MediaFailure::noteShortage(e);
        else MediaFailure::noteReading(e, std::string(path));
        return AVERROR(e);
    }
    return wrap(pb, fd, writes, false);
}

int adopt(AVIOContext** pb, int fd) {
    *pb = nullptr;
    return wrap(pb, fd, false, true);
}

int close(AVIOContext** pb) {
    if (!pb || !*pb) return 0;
    AVIOContext* context = *pb;
    *pb = nullptr;
    if (context->write_flag) avio_flush(context);
    // The context's own error comes first; a failing close counts only when nothing failed before.
    int status = context->error < 0 ? context->error : 0;
    auto* file = static_cast<File*>(context->opaque);
    // The buffer is freed through the context, which may hold a different one than wrap allocated.
    av_freep(&context->buffer);
    avio_context_free(&context);
    if (file) {
        if (::close(file->fd) != 0 && status == 0) status = AVERROR(errno);
        delete file;
    }
    return status;
}

bool owns(const AVIOContext* pb) { return pb && pb->read_packet == readFrom; }

void adopt(AVFormatContext* format) {
    format->io_open = openNested;
    format->io_close2 = closeNested;
}

} // namespace korvel::FileIO
