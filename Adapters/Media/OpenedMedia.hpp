#pragma once

#include "Core/Container/MovieBox.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>

struct AVFormatContext;

namespace korvel {

class MediaFile;
namespace FFmpeg {
struct FormatCloser;
}

// A media file opened once for one request, and what its first bytes say,
// each read at the first ask and kept: the readers of the request (the
// demuxer, the movie box, the WAV header) share the one opening. Belongs to
// one request's thread.
class OpenedMedia {
public:
    explicit OpenedMedia(std::filesystem::path path);
    ~OpenedMedia();
    OpenedMedia(const OpenedMedia&) = delete;
    OpenedMedia& operator=(const OpenedMedia&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The file opened for reads at offsets. Throws SystemError when it can't
    // be opened, the same each time.
    const MediaFile& file() const;
    // The file's parsed movie box: null when it has none. Throws what
    // file() throws and MovieBoxError, the same each time.
    std::shared_ptr<const MovieBox> movieBox() const;
    // The length a WAV header states of its data chunk; nothing when the
    // file has no such header or can't be read. Never throws.
    std::optional<uint64_t> waveDataBytes() const;

    // libavformat reading the file through the named demuxers, as
    // FFmpeg::openInput reads it: through the same opening where there is
    // one, else (a pipe, say) by path. Answers libavformat's status.
    int demux(const char* formats, std::unique_ptr<AVFormatContext, FFmpeg::FormatCloser>& into) const;

private:
    std::filesystem::path path_;
    mutable std::shared_ptr<const MediaFile> file_;
    mutable std::exception_ptr fileFailure_;
    mutable std::optional<std::shared_ptr<const MovieBox>> movie_;
    mutable std::exception_ptr movieFailure_;
    mutable std::optional<std::optional<uint64_t>> wave_;
};

} // namespace korvel
