/*
 * Lazily opens one media file and keeps what its readers ask of it: the opening, the parsed movie
 * box, the WAV data length and the container's tracks, each worked out once under one recursive
 * lock. Every fact reads through file(), so a kept opening failure is rethrown by each of them.
 * Other failures of opening or parsing are kept too. Allocation errors, and SystemError while
 * reading the movie box, pass up unkept, so the next call tries again.
 */
#include "Adapters/Media/OpenedMedia.hpp"

#include "Adapters/Files/SystemError.hpp"
#include "Adapters/Media/ContainerTracks.hpp"
#include "Adapters/Media/FFmpeg.hpp"
#include "Adapters/Media/RandomAccessFile.hpp"
#include "Core/Container/WaveHeader.hpp"

#include <fcntl.h>
#include <vector>

namespace korvel {

namespace {

// Where a WAV's data chunk lies, behind however many chunks come first.
constexpr int64_t waveHeadBytes = 64 * 1024;

} // namespace

OpenedMedia::OpenedMedia(std::filesystem::path path) : path_(std::move(path)) {}

// The opening is given, so sharedFile() never opens the path itself.
OpenedMedia::OpenedMedia(std::shared_ptr<const RandomAccessFile> file) : path_(file->path()), file_(std::move(file)) {}

// With fileFailure_ set here, every file() call rethrows it without touching the disk.
OpenedMedia::OpenedMedia(std::filesystem::path path, std::exception_ptr failure)
    : path_(std::move(path)), fileFailure_(std::move(failure)) {}

OpenedMedia::~OpenedMedia() = default;

const RandomAccessFile& OpenedMedia::file() const { return *sharedFile(); }

std::shared_ptr<const RandomAccessFile> OpenedMedia::sharedFile() const {
    // The lock is recursive because movieBox() and waveDataBytes() call file() while they already
    // hold it.
    std::lock_guard g(lock_);
    if (!file_ && !fileFailure_) {
        try {
            file_ = std::make_shared<const RandomAccessFile>(path_);
        } catch (const std::bad_alloc&) {
            throw; // the system's, which may give the memory next time
        } catch (...) {
            fileFailure_ = std::current_exception();
        }
    }
    if (fileFailure_) std::rethrow_exception(fileFailure_);
    return file_;
}

FileHead OpenedMedia::head() const {
    FileHead head;
    try {
        const RandomAccessFile& f = file();
        // At most the buffer's size is read, so a 10-byte file asks for 10 bytes; n is set only
        // when every asked byte arrives, and any throw leaves the head as it was made.
        const auto count = static_cast<size_t>(std::min<int64_t>(f.size(), sizeof head.bytes));
        if (f.read(0, count, head.bytes) == RandomAccessFile::Read::whole) head.n = count;
    } catch (...) {
    }
    return head;
}

std::shared_ptr<const MovieBox> OpenedMedia::movieBox() const {
    std::lock_guard g(lock_);
    if (!movie_ && !movieFailure_) {
        try {
            auto parsed = file().movieBox();
            movie_ = parsed ? std::make_shared<const MovieBox>(std::move(*parsed)) : nullptr;
        } catch (const SystemError&) {
            throw; // the disk's or the system's, which may give the bytes next time
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            movieFailure_ = std::current_exception();
        }
    }
    if (movieFailure_) std::rethrow_exception(movieFailure_);
    return *movie_;
}

std::shared_ptr<const ContainerTracks> OpenedMedia::tracks() const {
    std::lock_guard g(lock_);
    if (!tracks_) tracks_ = ContainerTracks::open(*this);
    return tracks_;
}

std::optional<uint64_t> OpenedMedia::waveDataBytes() const {
    std::lock_guard g(lock_);
    if (!wave_) {
        // It is emplaced before reading, so a failed or short read is kept as no data length and
        // is not tried again.
        wave_.emplace();
        try {
            const RandomAccessFile& f = file();
            std::vector<uint8_t> head(static_cast<size_t>(std::min(f.size(), waveHeadBytes)));
            if (f.read(0, head.size(), head.data()) == RandomAccessFile::Read::whole) *wave_ = WaveHeader::dataBytes(head);
        } catch (...) {
        }
    }
    return *wave_;
}

int OpenedMedia::demux(const char* formats, FFmpeg::Format& into) const {
    int fd = -1;
    try {
        // The duplicate gives libavformat's reader its own descriptor number for the same opening;
        // if the file can't be opened or the dup fails, fd stays negative and libavformat opens
        // the path itself.
        fd = ::fcntl(file().descriptor(), F_DUPFD_CLOEXEC, 0);
    } catch (...) {
    }
    if (fd < 0) return FFmpeg::openInput(path_, formats, into);
    AVIOContext* pb = nullptr;
    const int status = FileIO::adopt(&pb, fd);
    if (status < 0) return status;
    return FFmpeg::demux(pb, path_, formats, into, false);
}

} // namespace korvel
