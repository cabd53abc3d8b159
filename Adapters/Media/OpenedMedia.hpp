#pragma once

#include "Adapters/Media/FileHead.hpp"
#include "Core/Container/MovieBox.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

struct AVFormatContext;

namespace korvel {

class ContainerTracks;
class RandomAccessFile;
namespace FFmpeg {
struct FormatCloser;
}

// A media file opened once, and what its first bytes say, each read at the
// first ask and kept: its readers (the demuxer, the movie box, the WAV
// header, the video's samples) share the one opening, which SourceLibrary
// hands to every request that names the file. Safe to share between threads.
class OpenedMedia {
public:
    explicit OpenedMedia(std::filesystem::path path);
    // The file as the library opened it.
    explicit OpenedMedia(std::shared_ptr<const RandomAccessFile> file);
    // A file that could not be opened: file() throws `failure`.
    OpenedMedia(std::filesystem::path path, std::exception_ptr failure);
    ~OpenedMedia();
    OpenedMedia(const OpenedMedia&) = delete;
    OpenedMedia& operator=(const OpenedMedia&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The file opened for reads at offsets. Throws SystemError when it can't
    // be opened, the same each time.
    const RandomAccessFile& file() const;
    // The same opening, for readers that outlive this call.
    std::shared_ptr<const RandomAccessFile> sharedFile() const;
    // The file's first bytes; empty when it can't be read. Never throws.
    FileHead head() const;
    // The file's parsed movie box: null when it has none. Throws what
    // file() throws and MovieBoxError, the same each time, and SystemError
    // for a read that failed, which is not kept.
    std::shared_ptr<const MovieBox> movieBox() const;
    // What the file's container lists (ContainerTracks::open), read at the
    // first ask and kept; a failure is not kept, so a file the disk or the
    // system failed is read again next time.
    std::shared_ptr<const ContainerTracks> tracks() const;
    // The length a WAV header states of its data chunk; nothing when the
    // file has no such header or can't be read. Never throws.
    std::optional<uint64_t> waveDataBytes() const;

    // libavformat reading the file through the named demuxers, as
    // FFmpeg::openInput reads it: through the same opening where there is
    // one, else (a pipe, say) by path. Answers libavformat's status.
    int demux(const char* formats, std::unique_ptr<AVFormatContext, FFmpeg::FormatCloser>& into) const;

private:
    std::filesystem::path path_;
    // Held while a fact is read for the first time.
    mutable std::recursive_mutex lock_;
    mutable std::shared_ptr<const RandomAccessFile> file_;
    mutable std::exception_ptr fileFailure_;
    mutable std::optional<std::shared_ptr<const MovieBox>> movie_;
    mutable std::exception_ptr movieFailure_;
    mutable std::optional<std::optional<uint64_t>> wave_;
    mutable std::shared_ptr<const ContainerTracks> tracks_;
};

} // namespace korvel
