#include "Adapters/Media/ContainerTracks.hpp"

#include "Adapters/Files/FileName.hpp"
#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Media/FFmpeg.hpp"
#include "Adapters/Media/FileHead.hpp"
#include "Adapters/Media/RandomAccessFile.hpp"
#include "Adapters/Media/OpenedMedia.hpp"
#include "Adapters/Files/SystemError.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <string_view>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace korvel {

namespace {

// The one list of the containers the engine opens: a new one is added here.
constexpr std::string_view soundFormats = "wav,w64,mp3,aiff,caf,aac,flac,ac3,eac3";
constexpr std::string_view movieFormats = "mov,mp4,m4a,3gp,3g2,mj2";
constexpr std::string_view otherFormats = "ogg,matroska,webm,avi,mpegts,mpeg";

ContainerTracks::MediaType typeOfHandler(const std::string& handler) {
    if (handler == "vide") return ContainerTracks::MediaType::video;
    if (handler == "soun") return ContainerTracks::MediaType::audio;
    return ContainerTracks::MediaType::other;
}

// Whether one of a demuxer's names is among the containers the engine opens.
bool opensAsOurs(std::string_view names) {
    const std::string_view ours = ContainerTracks::allFormats();
    while (!names.empty()) {
        const size_t comma = names.find(',');
        const std::string_view name = names.substr(0, comma);
        for (size_t at = 0; at < ours.size();) {
            const size_t end = std::min(ours.find(',', at), ours.size());
            if (ours.substr(at, end - at) == name) return true;
            at = end + 1;
        }
        if (comma == std::string_view::npos) break;
        names.remove_prefix(comma + 1);
    }
    return false;
}

// The first bytes of the file name a container some demuxer is sure of,
// judged by content alone (probing runs no demuxer's reader), and the
// engine opens no such container: a failure to open one of ours is damage.
bool foreignContainer(const std::filesystem::path& path) {
    constexpr size_t probeBytes = 64 * 1024;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        MediaFailure::noteReading(errno, path);
        return false;
    }
    std::vector<uint8_t> bytes(probeBytes + AVPROBE_PADDING_SIZE, 0);
    size_t got = 0;
    while (got < probeBytes) {
        const ssize_t n = ::read(fd, bytes.data() + got, probeBytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) MediaFailure::noteReading(errno, path);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got == 0) return false;
    FFmpeg::prepare();
    AVProbeData probe{};
    probe.filename = "";
    probe.buf = bytes.data();
    probe.buf_size = static_cast<int>(got);
    int score = 0;
    const AVInputFormat* format = av_probe_input_format3(&probe, 1, &score);
    return format && score > AVPROBE_SCORE_RETRY && !opensAsOurs(format->name);
}

} // namespace

// A file that can't be read any more probes as nothing, so the reading
// failure says it is gone; nothing is logged for a file that is fine.
EngineFailure ContainerTracks::openFailure(const std::exception_ptr& error, const std::filesystem::path& path,
                                      std::string_view what) {
    if (!MediaFailure::isEngineFailure(error) && foreignContainer(path)) {
        return MediaFailure::blamingTheFile(
            EngineFailure::unsupportedFormat(nameOf(path) + " is in a format that can't be opened."));
    }
    return MediaFailure::reading(error, what);
}

EngineFailure ContainerTracks::soundFailure(const std::exception_ptr& error, const std::filesystem::path& path,
                                       std::string_view what) {
    if (!MediaFailure::isEngineFailure(error) && FileHead::of(path).looksLikeStill()) {
        return EngineFailure::invalidParams(nameOf(path) + " has no sound.");
    }
    return openFailure(error, path, what);
}

const char* ContainerTracks::decodableFormats() {
    static const std::string list = std::string(soundFormats) + "," + std::string(otherFormats);
    return list.c_str();
}

const char* ContainerTracks::allFormats() {
    static const std::string list =
        std::string(soundFormats) + "," + std::string(movieFormats) + "," + std::string(otherFormats);
    return list.c_str();
}

std::vector<ContainerTracks::Track> ContainerTracks::tracks(MediaType type) const {
    std::vector<Track> out;
    for (const auto& t : tracks_)
        if (t.type == type) out.push_back(t);
    return out;
}

std::shared_ptr<const ContainerTracks> ContainerTracks::open(const OpenedMedia& media) {
    auto asset = std::make_shared<ContainerTracks>();
    FFmpeg::prepare();
    const std::filesystem::path& path = media.path();
    asset->path_ = path;
    const RandomAccessFile& file = media.file();
    asset->fileSize_ = file.size();
    if (file.isMovieFile()) {
        // A movie file without a movie box (a still picture in the same
        // family, or a file cut before its movie box) has no tracks.
        if (auto movie = media.movieBox()) {
            asset->movie_ = std::move(movie);
            const auto& tracks = asset->movie_->tracks;
            for (size_t i = 0; i < tracks.size(); ++i) {
                asset->tracks_.push_back({typeOfHandler(tracks[i].handler), i, tracks[i].trackId});
            }
            asset->duration_ = TickTime{asset->movie_->duration, static_cast<int32_t>(std::min<uint32_t>(
                                                                    asset->movie_->timescale, INT32_MAX))};
        } else {
            // Still pictures of the family keep their items in a meta box.
            asset->cutShort_ = !file.hasTopLevelBox("meta");
        }
        return asset;
    }

    FFmpeg::Format format;
    int status = media.demux(decodableFormats(), format);
    if (status < 0) throw SystemError::ffmpeg(status, "open " + path.string());
    status = avformat_find_stream_info(format.get(), nullptr);
    if (status < 0) throw SystemError::ffmpeg(status, "read the tracks of " + path.string());
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* s = format->streams[i];
        MediaType type = MediaType::other;
        if (s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) type = MediaType::audio;
        // Cover art of a sound file is not a picture track.
        if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(s->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            type = MediaType::video;
        }
        asset->tracks_.push_back({type, i, i});
    }
    if (format->duration != AV_NOPTS_VALUE && format->duration >= 0) {
        asset->duration_ = TickTime{format->duration, AV_TIME_BASE};
    }
    return asset;
}

} // namespace korvel
