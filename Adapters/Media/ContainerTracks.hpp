#pragma once

#include "Core/Container/MovieBox.hpp"
#include "korvel-engine/Jobs.hpp"
#include "Core/Timeline/TrackTimes.hpp"

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace korvel {

class OpenedMedia;

// What a media file's container lists, its tracks and duration: movie files
// (MP4, MOV and their kin) read through the engine's own movie box reader,
// which never reads media data; an allow-list of sound files and of the other
// containers FFmpeg decodes here (Matroska, WebM, Ogg, AVI, MPEG-TS, MPEG
// program streams) through libavformat. Other files (pictures, text, unknown
// containers) do not open.
class ContainerTracks {
public:
    enum class MediaType { video, audio, other };
    struct Track {
        MediaType type = MediaType::other;
        size_t index = 0;  // into movie()->tracks, or the libavformat stream
        uint32_t id = 0;   // the track's own id (movie files) or stream index
    };

    // The file as the library opened it. Throws when it can't be read or
    // its tracks can't be loaded.
    static std::shared_ptr<const ContainerTracks> open(const OpenedMedia& media);

    const std::filesystem::path& path() const { return path_; }
    int64_t fileSize() const { return fileSize_; }
    const std::vector<Track>& tracks() const { return tracks_; }
    std::vector<Track> tracks(MediaType type) const;
    // Nothing when the file does not say.
    const std::optional<TickTime>& duration() const { return duration_; }
    // The movie box of a movie file; null for sound files.
    const MovieBox* movie() const { return movie_.get(); }
    // A movie file without its movie box that is no still picture either:
    // cut before the box was written.
    bool cutShort() const { return cutShort_; }

    // A failure of open() in the user's words: a container FFmpeg knows but
    // the engine does not open (Flash video, MXF, raw DV or DTS) is -32002
    // "<name> is in a format that can't be opened.", as the probe says;
    // anything else is a reading failure of `what` (MediaFailure).
    static EngineFailure openFailure(const std::exception_ptr& error, const std::filesystem::path& path,
                                     std::string_view what);
    // The one wording of a file whose sound can't be read, for every road
    // that reads a source's sound: a still picture is -32602 "<name> has no
    // sound."; anything else as openFailure.
    static EngineFailure soundFailure(const std::exception_ptr& error, const std::filesystem::path& path,
                                      std::string_view what);

    // libavformat demuxers that may open a file, as a whitelist option: sound
    // files and the other decodable containers; those and movie files.
    static const char* decodableFormats();
    static const char* allFormats();

private:
    std::filesystem::path path_;
    int64_t fileSize_ = 0;
    std::vector<Track> tracks_;
    std::optional<TickTime> duration_;
    std::shared_ptr<const MovieBox> movie_;
    bool cutShort_ = false;
};

} // namespace korvel
