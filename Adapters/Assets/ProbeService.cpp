#include "Adapters/Assets/ProbeService.hpp"

#include "Adapters/Audio/AudioDecoder.hpp"
#include "Adapters/Audio/SoundLength.hpp"
#include "Adapters/Audio/TrackDecoder.hpp"
#include "Adapters/Concurrency/BlockingWork.hpp"
#include "Adapters/Files/FileName.hpp"
#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Media/FFmpeg.hpp"
#include "Adapters/Media/ContainerTracks.hpp"
#include "Adapters/Media/OpenedMedia.hpp"
#include "Adapters/Media/StillImages.hpp"
#include "Adapters/Media/VideoIndexer.hpp"
#include "Core/ClientText.hpp"
#include "Core/Time.hpp"

#include <cmath>

namespace korvel {

namespace {

int64_t durationUs(const std::optional<TickTime>& duration) {
    if (!duration || duration->timescale <= 0) return 0;
    double seconds = duration->seconds();
    if (!std::isfinite(seconds)) return 0;
    return Microseconds::of(seconds);
}

// The samples of a movie's sound track that play from `fromSeconds` on must
// lie inside the file: a file cut short loses exactly those.
bool storedTailInFile(const ContainerTracks& asset, const MovieTrack& track, double fromSeconds) {
    if (track.sampleCount() > VideoIndexer::maxSamples) return true; // too many to look at; the decode decides
    std::vector<MovieSample> samples;
    try {
        samples = track.samples(VideoIndexer::maxSamples);
    } catch (const MovieBoxError&) {
        return false;
    }
    double scale = track.mediaTimescale;
    for (const auto& s : samples) {
        if (static_cast<double>(s.presentationTime() + s.duration) / scale < fromSeconds) continue;
        if (s.offset > asset.fileSize() || s.size > asset.fileSize() - s.offset) return false;
    }
    return true;
}

// A track's own length in seconds: its edit list, or its media without one.
// Nothing where the file leaves it open.
std::optional<double> trackLength(const MovieTrack& track, uint32_t movieTimescale) {
    if (track.edits && !track.edits->empty()) {
        if (movieTimescale == 0) return std::nullopt;
        double ticks = 0;
        for (const MovieEdit& edit : *track.edits) {
            if (edit.segmentDuration <= 0) return std::nullopt;
            ticks += static_cast<double>(edit.segmentDuration);
        }
        return ticks / movieTimescale;
    }
    if (track.mediaTimescale == 0 || track.mediaDuration <= 0) return std::nullopt;
    return static_cast<double>(track.mediaDuration) / track.mediaTimescale;
}

// The movie header's length, unless it runs more than a second past the
// longest track: a header the tracks can't fill is damaged, and the longest
// track is the file's length. Rounding and a last frame's length stay well
// inside that second, so sound files answer their header as before.
std::optional<TickTime> movieLength(const ContainerTracks& asset) {
    constexpr double beyondTracksSeconds = 1.0;
    const auto& header = asset.duration();
    const MovieBox* movie = asset.movie();
    // Fragmented movies leave their tracks' lengths to the fragments.
    if (!movie || movie->fragmented || !header || header->timescale <= 0) return header;
    // A length no recording has stays damage, as the picture road refuses it.
    Microseconds::of(header->seconds());
    double longest = 0;
    for (const MovieTrack& track : movie->tracks) {
        const auto length = trackLength(track, movie->timescale);
        if (!length) return header;
        longest = std::max(longest, *length);
    }
    if (movie->tracks.empty() || header->seconds() <= longest + beyondTracksSeconds) return header;
    return TickTime{Microseconds::of(longest), static_cast<int32_t>(Microseconds::perSecond)};
}

// The file through the demuxers its kind opens with, its streams found;
// null when it does not open so.
FFmpeg::Format searched(const OpenedMedia& media, const ContainerTracks& asset) {
    FFmpeg::Format format;
    if (media.demux(asset.movie() ? ContainerTracks::allFormats() : ContainerTracks::decodableFormats(), format) < 0) {
        return nullptr;
    }
    if (FFmpeg::unlessShort(avformat_find_stream_info(format.get(), nullptr)) < 0) return nullptr;
    return format;
}

// A fragmented movie's header leaves its length to the fragments, which
// the demuxer reads; the demuxer that read them is left in `read`.
std::optional<TickTime> soundLength(const OpenedMedia& media, const ContainerTracks& asset, FFmpeg::Format& read) {
    const auto duration = movieLength(asset);
    const MovieBox* movie = asset.movie();
    if (!movie || !movie->fragmented || (duration && duration->value != 0)) return duration;
    read = searched(media, asset);
    if (!read || read->duration == AV_NOPTS_VALUE || read->duration <= 0) return duration;
    return TickTime{read->duration, AV_TIME_BASE};
}

} // namespace

bool ProbeService::endDecodes(const OpenedMedia& media, const ContainerTracks& asset, size_t trackIndex,
                              const std::optional<TickTime>& length, FFmpeg::Format given) {
    FFmpeg::prepare();
    const ContainerTracks::Track& track = asset.tracks().at(trackIndex);
    FFmpeg::Format format = given ? std::move(given) : searched(media, asset);
    if (!format) return false;
    int stream = -1;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        bool match = asset.movie() ? format->streams[i]->id == static_cast<int>(track.id) : i == track.index;
        if (match && stream < 0) stream = static_cast<int>(i);
        else format->streams[i]->discard = AVDISCARD_ALL;
    }
    if (stream < 0) return false;
    AVStream* st = format->streams[stream];
    // Refused as the sound roads refuse it, before its length is looked at.
    if (!AudioDecoder::readableTrack(*st)) throw AudioDecoder::unreadable();

    // Where the file states its length rather than the demuxer guessing it
    // from a bit rate, sound must reach into the tail: a seek past what a
    // cut file holds lands on its last packets, which decode.
    const std::optional<int64_t> stated =
        asset.movie() ? std::nullopt : SoundLength::statedUs(*format, stream, media);
    const auto duration = stated ? std::optional(TickTime{*stated, 1'000'000}) : length;
    if (!duration || duration->timescale <= 0 || duration->value <= 0) return false;
    const int64_t tail =
        std::min<int64_t>(duration->value, Microseconds::roundedToInt64(0.25 * duration->timescale));
    const int64_t from = duration->value - tail;
    double fromSeconds = static_cast<double>(from) / duration->timescale;
    if (const MovieBox* movie = asset.movie()) {
        if (!storedTailInFile(asset, movie->tracks.at(track.index), fromSeconds)) return false;
    }

    int64_t seekTo = av_rescale_q(from, AVRational{1, duration->timescale}, st->time_base);
    if (av_seek_frame(format.get(), stream, seekTo, AVSEEK_FLAG_BACKWARD) < 0) {
        av_seek_frame(format.get(), stream, 0, AVSEEK_FLAG_BACKWARD);
    }
    bool reached = !stated;
    auto buffer = [&](AVFrame& frame) {
        const int64_t at = frame.best_effort_timestamp;
        const int64_t length =
            av_rescale_q(frame.nb_samples, AVRational{1, std::max(frame.sample_rate, 1)}, st->time_base);
        if (at == AV_NOPTS_VALUE) {
            reached = true;
        } else if (stated) {
            const int64_t endUs = av_rescale_q(at + length, st->time_base, AVRational{1, 1'000'000});
            reached = reached || SoundLength::reaches(endUs, *stated);
        } else if (at + length > seekTo) {
            reached = true;
        }
    };
    // A damaged packet is left out as the sound roads leave it out; a tail
    // that decodes none of them is damaged. A sound file's last packet read
    // short is what its stated length judges; a movie's index already placed
    // it inside the file.
    TrackDecoder::Tally tally;
    try {
        tally = TrackDecoder::run(*format, stream, {.buffer = buffer, .shortPacketFails = asset.movie() != nullptr});
    } catch (const EngineFailure&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        return false;
    }
    return reached && (tally.refused == 0 || tally.buffers > 0);
}

ProbeResult ProbeService::audioFile(const OpenedMedia& media, const ContainerTracks& asset, size_t track,
                                    const std::string& hash) {
    const EngineFailure damaged = MediaFailure::cutShort(asset.path());
    // A fragmented movie is searched for its length once: its end is read
    // through the same demuxer.
    FFmpeg::Format read;
    std::optional<TickTime> length;
    int64_t us = 0;
    try {
        length = soundLength(media, asset, read);
        us = durationUs(length);
    } catch (const TimeOverflow&) {
        // A length no recording has: the header that states it is damaged.
        throw damaged;
    }
    bool ends = blockingWork([&](StopFlag&) { return endDecodes(media, asset, track, length, std::move(read)); });
    if (!ends) throw damaged;
    ProbeResult r;
    r.kind = AssetKind::audio;
    r.contentHash = hash;
    r.durationUs = us;
    r.width = 0;
    r.height = 0;
    r.fps = std::nullopt;
    r.firstPtsUs = 0;
    r.hasAudio = true;
    r.color = std::nullopt;
    return r;
}

ProbeResult ProbeService::probe(const ProbeParams& params) const {
    std::filesystem::path location(params.path);
    // Hashed before anything else is looked at, so every later request can
    // name the file by its content.
    std::string hash = library->contentHash(location);
    // The hash is shared work that runs to its end; a probe cancelled
    // meanwhile ends here.
    Task::checkCancellation();

    // The library's opening, which the video's checks share.
    const auto opened = library->media(location);
    const OpenedMedia& media = *opened;
    std::shared_ptr<const ContainerTracks> asset;
    try {
        asset = media.tracks();
    } catch (const std::bad_alloc&) {
        throw; // the system's, not a file of another kind
    } catch (...) {
        asset = nullptr;
    }
    if (asset) {
        auto videos = asset->tracks(ContainerTracks::MediaType::video);
        auto sounds = asset->tracks(ContainerTracks::MediaType::audio);
        if (!videos.empty()) {
            auto video = library->video(location);
            RenderSize display = video->displaySize();
            ProbeResult r;
            r.kind = AssetKind::video;
            r.contentHash = hash;
            r.durationUs = durationUs(movieLength(*asset));
            // A fragmented movie's header leaves its length to the fragments.
            if (r.durationUs == 0 && asset->movie() && asset->movie()->fragmented) {
                r.durationUs = video->table.us(video->table.endTicks);
            }
            // Other containers' lengths are often guessed from their first
            // and last times, which a clock that starts over defeats: they
            // last at least as long as their frames.
            if (!asset->movie()) r.durationUs = std::max(r.durationUs, video->table.us(video->table.endTicks));
            r.width = display.width;
            r.height = display.height;
            r.fps = video->table.measuredFrameRate();
            r.firstPtsUs = video->table.firstPtsUs();
            r.hasAudio = !sounds.empty();
            // A track that names no colour is answered as it is read.
            r.color = video->color.value_or(video->untaggedColor);
            return r;
        }
        if (!sounds.empty()) {
            size_t index = 0;
            while (asset->tracks()[index].type != ContainerTracks::MediaType::audio) ++index;
            return audioFile(media, *asset, index, hash);
        }
    }
    const auto file = library->still(location);
    if (auto still = file ? StillImages::properties(*file) : std::nullopt) {
        ProbeResult r;
        r.kind = AssetKind::image;
        r.contentHash = hash;
        r.durationUs = 0;
        bool quarterTurn = still->orientation && *still->orientation > 4;
        r.width = quarterTurn ? still->height : still->width;
        r.height = quarterTurn ? still->width : still->height;
        r.fps = std::nullopt;
        r.firstPtsUs = 0;
        r.hasAudio = false;
        r.color = std::nullopt;
        return r;
    }
    throw EngineFailure::unsupportedFormat(nameOf(location) + " is in a format that can't be opened.");
}

} // namespace korvel
