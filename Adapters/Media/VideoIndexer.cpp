#include "Adapters/Media/VideoIndexer.hpp"

#include "Adapters/Files/FileName.hpp"
#include "Adapters/Files/FileStamp.hpp"
#include "Adapters/Concurrency/BlockingWork.hpp"
#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Media/RandomAccessFile.hpp"
#include "Adapters/Media/OpenedMedia.hpp"
#include "Adapters/Media/StoredSamples.hpp"
#include "Adapters/Media/ColorTags.hpp"
#include "Adapters/Media/DemuxedTrack.hpp"
#include "Adapters/Media/FFmpeg.hpp"
#include "Adapters/Media/TrackFrames.hpp"
#include "Core/Container/Mpeg4Video.hpp"
#include "korvel-engine/Jobs.hpp"
#include "Core/Timeline/TrackTimes.hpp"
#include "Core/Time.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>

namespace korvel {

namespace {

EngineFailure unsupported(const std::filesystem::path& path, std::string_view rest) {
    return EngineFailure::unsupportedFormat(nameOf(path) + std::string(rest));
}

// No recording lasts long enough for its times to leave microseconds: such
// times are damage, refused here so that no later road meets them.
EngineFailure damagedTimes() { return MediaFailure::reading(std::make_exception_ptr(TimeOverflow()), "This video"); }

void checkTimes(const PTSTable& table, const std::optional<TickTime>& movieDuration) {
    try {
        // Ascending: the first and last entries bound every other.
        table.us(table.pts.front());
        table.us(table.pts.back());
        table.us(table.endTicks);
        if (movieDuration && movieDuration->timescale > 0) Microseconds::of(movieDuration->seconds());
    } catch (const TimeOverflow&) {
        throw damagedTimes();
    }
}

// The stored tables, when they can be walked.
std::optional<std::vector<MovieSample>> cursorSamples(const MovieTrack& track) {
    try {
        auto samples = track.samples(VideoIndexer::maxSamples);
        if (samples.empty()) return std::nullopt;
        return samples;
    } catch (const MovieBoxError&) {
        return std::nullopt;
    }
}

PTSTable table(const std::vector<MovieSample>& samples, const std::vector<TrackSegment>& edits, int32_t timescale,
               const std::filesystem::path& path, std::vector<size_t>& sampleOfEntry) {
    std::vector<TrackTimes::Timed> timed;
    timed.reserve(samples.size());
    for (const auto& s : samples) timed.push_back({s.presentationTime(), s.duration});
    TrackTimes::Shown shown;
    try {
        shown = TrackTimes::shown(timed, edits, timescale);
    } catch (const TimeOverflow&) {
        throw damagedTimes();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        throw unsupported(path, " is in a format that can't be opened.");
    }
    if (shown.pts.empty()) throw unsupported(path, " has no frames that can be shown.");
    sampleOfEntry = std::move(shown.sampleOf);
    return PTSTable(timescale, std::move(shown.pts), shown.endTicks);
}

// A picture that repeats the one before it shows that one's frame, as the
// decoder brings nothing out of it; one before any other, the first frame.
void showRepeatsAsBefore(std::vector<size_t>& sampleOfEntry, const std::vector<bool>& notCoded) {
    auto repeats = [&](size_t sample) { return sample < notCoded.size() && notCoded[sample]; };
    const auto firstShown = std::find_if_not(sampleOfEntry.begin(), sampleOfEntry.end(), repeats);
    if (firstShown == sampleOfEntry.end()) return;
    size_t before = *firstShown;
    for (auto& sample : sampleOfEntry) {
        if (repeats(sample)) sample = before;
        else before = sample;
    }
}

// Each sample's pictures, read from its first `room` bytes (the whole
// sample when `room` is 0): taken apart by `unpacker` when one is given,
// else as they are found.
std::vector<std::vector<Mpeg4Video::Vop>> samplePictures(const std::vector<MovieSample>& samples, const RandomAccessFile& file,
                                                         std::optional<int> timeBits, int64_t room,
                                                         Mpeg4Video::Unpacker* unpacker) {
    constexpr size_t batchSamples = 4096;
    constexpr int64_t batchBytes = int64_t{16} << 20;
    std::vector<std::vector<Mpeg4Video::Vop>> out;
    out.reserve(samples.size());
    std::vector<StoredSamples::Entry> entries;
    for (size_t from = 0; from < samples.size();) {
        entries.clear();
        int64_t bytes = 0;
        for (size_t i = from; i < samples.size() && entries.size() < batchSamples && (entries.empty() || bytes < batchBytes); ++i) {
            const int64_t size = room > 0 ? std::min<int64_t>(samples[i].size, room) : samples[i].size;
            entries.push_back({samples[i].offset, size});
            bytes += size;
        }
        from += entries.size();
        const auto read = StoredSamples::read(entries, file);
        size_t at = 0;
        for (const auto& e : entries) {
            const std::span<const uint8_t> chunk(read.data() + at, static_cast<size_t>(e.size));
            at += static_cast<size_t>(e.size);
            if (unpacker) {
                out.push_back(unpacker->pictures(chunk));
                continue;
            }
            if (auto bits = Mpeg4Video::timeIncrementBits(chunk)) timeBits = bits;
            out.push_back(Mpeg4Video::vops(chunk, timeBits));
        }
    }
    return out;
}

// MPEG-4 Part 2 copied from AVI into a movie file keeps AVI's times: each
// picture, B-pictures too, shown at its decode time, with no composition
// offsets to say otherwise, and a copy that was not unpacked keeps AVI's
// packed pictures and place holders. Such a track is taken apart and timed
// by its pictures' types, as the AVI it came from is, and its key pictures
// are those its types say. Answers, per sample, whether it repeats the
// picture before (empty for other tracks); throws as StoredSamples::read
// does, and -32002 when the pictures are more than a track may hold.
std::vector<bool> timeDecodeOrderedPictures(VideoTrack& track, const RandomAccessFile& file) {
    const std::filesystem::path& path = file.path();
    const MovieSampleEntry* entry = track.firstDescription();
    if (!entry || entry->format != "mp4v" || track.samples.empty()) return {};
    std::optional<int> timeBits;
    if (const auto* esds = entry->box("esds")) {
        const auto config = ElementaryStreamDescriptor::decoderConfig(*esds);
        // The same entry carries MPEG-1 and MPEG-2 video, whose codes differ.
        constexpr uint8_t mpeg4Visual = 0x20;
        if (config && config->objectTypeIndication != mpeg4Visual) return {};
        if (config) timeBits = Mpeg4Video::timeIncrementBits(config->specificInfo);
    }
    for (const auto& s : track.samples) {
        if (s.compositionOffset != 0 || !StoredSamples::isStored(track.movie, s)) return {};
    }
    // A picture's type and coded flag lie in its first bytes, after the
    // headers the first sample may carry; only a track with place holders
    // may have packed pictures, and is read whole to find them.
    constexpr int64_t headRoom = 512;
    const auto heads = samplePictures(track.samples, file, timeBits, headRoom, nullptr);
    // One picture per sample; a sample without a picture header shows
    // nothing new, as in AVI.
    std::vector<Mpeg4Video::Vop> each;
    each.reserve(heads.size());
    for (const auto& found : heads) {
        each.push_back(found.empty() ? Mpeg4Video::Vop{0, 0, Mpeg4Video::VopType::predicted, false} : found.front());
    }
    if (std::any_of(each.begin(), each.end(), [](const Mpeg4Video::Vop& v) { return !v.coded; })) {
        Mpeg4Video::Unpacker unpacker(timeBits);
        const auto wholes = samplePictures(track.samples, file, timeBits, 0, &unpacker);
        // Each picture a sample, in the decode slots the samples had.
        std::vector<MovieSample> unpacked;
        each.clear();
        for (size_t i = 0; i < wholes.size(); ++i) {
            for (const auto& picture : wholes[i]) {
                if (unpacked.size() >= VideoIndexer::maxSamples) throw unsupported(path, " is in a format that can't be opened.");
                MovieSample piece = track.samples[i];
                piece.offset += static_cast<int64_t>(picture.offset);
                piece.size = static_cast<uint32_t>(picture.size);
                const size_t slot = unpacked.size();
                if (slot < track.samples.size()) {
                    piece.decodeTime = track.samples[slot].decodeTime;
                    piece.duration = track.samples[slot].duration;
                } else if (__builtin_add_overflow(unpacked.back().decodeTime, unpacked.back().duration, &piece.decodeTime)) {
                    throw damagedTimes();
                }
                unpacked.push_back(piece);
                each.push_back(picture);
            }
        }
        if (unpacked.empty()) return {};
        track.samples = std::move(unpacked);
    }
    std::vector<Mpeg4Video::VopType> types;
    std::vector<bool> notCoded;
    for (const auto& picture : each) {
        types.push_back(picture.type);
        notCoded.push_back(!picture.coded);
    }
    if (std::find(types.begin(), types.end(), Mpeg4Video::VopType::bidirectional) != types.end()) {
        std::vector<int64_t> decodeTimes;
        decodeTimes.reserve(track.samples.size());
        for (const auto& s : track.samples) decodeTimes.push_back(s.decodeTime);
        // Picture k on screen at the k-th time, as its AVI shows it: the
        // times stay within the track's and its edits.
        const auto shown = Mpeg4Video::shownAtDecodeTimes(types, decodeTimes, 0, false);
        for (size_t i = 0; i < shown.size(); ++i) track.samples[i].compositionOffset = shown[i] - decodeTimes[i];
    }
    // Unpacking leaves a key picture's mark on the B-picture that took its
    // place holder's sample: only a picture coded alone starts a decode.
    for (size_t i = 0; i < types.size(); ++i) track.samples[i].isSync = types[i] == Mpeg4Video::VopType::intra;
    return notCoded;
}

// QuickTime movies keep the track header at the coded size and give the
// shape of pixels that are not square in a "pasp" box (spacing across, then
// down): such a picture shows as wide as that makes it. A header that
// already has another shape than the coded picture has the pixels' applied.
PictureSize withPixelShape(PictureSize size, const MovieSampleEntry* description) {
    const auto shape = description ? description->pixelAspect() : std::nullopt;
    if (!shape || description->width <= 0 || description->height <= 0) return size;
    const double across = shape->first, down = shape->second;
    if (across == down || across > 16 * down || down > 16 * across) return size;
    const double codedShapeWidth = size.height * static_cast<double>(description->width) / description->height;
    if (std::fabs(codedShapeWidth - size.width) >= 1) return size;
    return {std::max(1.0, std::round(size.width * across / down)), size.height};
}

// The video track every road shows, of those the file has.
size_t pictureTrack(const std::vector<ContainerTracks::Track>& videos) { return videos.front().index; }

// A container without a movie box: its track as a movie file's, read in one
// pass, shown without edits.
IndexedVideo openDemuxed(const OpenedMedia& media, std::shared_ptr<const ContainerTracks> asset, size_t stream,
                        bool checkEnd) {
    const std::filesystem::path& path = media.path();
    IndexedVideo source;
    source.path = path;
    std::optional<TrackFrames::FirstFrame> first;
    std::optional<AssetColor> containerColor;
    blockingWork([&](StopFlag&) {
        DemuxedTrack demuxed;
        try {
            demuxed = DemuxedTrack::read(media, stream);
        } catch (const TimeOverflow&) {
            throw damagedTimes();
        }
        source.storedSize = demuxed.storedSize;
        source.displayMatrix = demuxed.displayMatrix;
        containerColor = demuxed.color;
        VideoTrack& track = *demuxed.track;
        if (!track.bytes) track.file = media.sharedFile();
        const MovieTrack& mt = track.movie;
        first = TrackFrames::firstFrame(path, track);
        if (!first) throw MediaFailure::blamingTheFile(unsupported(path, " uses a video format that can't be decoded."));
        std::vector<TrackSegment> whole;
        try {
            whole = TrackTimes::segments(mt, mt.mediaTimescale, TrackTimes::mediaEnd(track.samples));
        } catch (const TimeOverflow&) {
            throw damagedTimes();
        }
        source.table = table(track.samples, whole, static_cast<int32_t>(mt.mediaTimescale), path, track.sampleOfEntry);
        showRepeatsAsBefore(track.sampleOfEntry, demuxed.notCoded);
        checkTimes(source.table, asset->duration());
        source.track = std::move(demuxed.track);
    });
    source.asset = std::move(asset);
    // The container's tags first, as a movie file's colr box.
    source.color = containerColor ? containerColor : first->color;
    source.untaggedColor = first->untagged;
    source.coding = first->coding;
    if (checkEnd) VideoIndexer::checkEnd(source);
    return source;
}

} // namespace

std::vector<MovieSample> VideoIndexer::readSamples(const std::filesystem::path& path, const MovieTrack& track) {
    // Raw media times: the edits are applied by the engine itself.
    FFmpeg::Format format;
    int status = FFmpeg::openInput(path, ContainerTracks::allFormats(), format, true);
    if (status < 0) throw unsupported(path, " can't be opened.");
    int stream = -1;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (format->streams[i]->id == static_cast<int>(track.trackId)) stream = static_cast<int>(i);
        else format->streams[i]->discard = AVDISCARD_ALL;
    }
    if (stream < 0) throw unsupported(path, " can't be opened.");
    AVRational base = format->streams[stream]->time_base;
    AVRational media{1, static_cast<int>(track.mediaTimescale)};
    auto inMedia = [&](int64_t t) { return av_rescale_q(t, base, media); };
    std::vector<MovieSample> samples;
    auto packet = FFmpeg::packet();
    for (;;) {
        status = FFmpeg::unlessShort(av_read_frame(format.get(), packet.get()));
        if (status == AVERROR_EOF) break;
        if (status < 0 || (packet->flags & AV_PKT_FLAG_CORRUPT)) {
            throw MediaFailure::cutShort(path);
        }
        if (packet->stream_index == stream && packet->pts != AV_NOPTS_VALUE && packet->pos >= 0) {
            if (samples.size() >= maxSamples) throw unsupported(path, " is in a format that can't be opened.");
            MovieSample s;
            int64_t dts = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
            s.decodeTime = inMedia(dts);
            if (__builtin_sub_overflow(inMedia(packet->pts), s.decodeTime, &s.compositionOffset)) throw damagedTimes();
            s.duration = packet->duration > 0 ? inMedia(packet->duration) : 0;
            s.offset = packet->pos;
            s.size = static_cast<uint32_t>(packet->size);
            s.isSync = packet->flags & AV_PKT_FLAG_KEY;
            samples.push_back(s);
        }
        av_packet_unref(packet.get());
    }
    return samples;
}

namespace {

std::optional<TickTime> firstShownOf(const OpenedMedia& media) {
    auto asset = media.tracks();
    auto videos = asset->tracks(ContainerTracks::MediaType::video);
    if (videos.empty()) return std::nullopt;
    // A movie's clock starts at 0 and its edits place each track on it: a
    // sound held back by an empty edit starts that much after 0.
    if (asset->movie()) return TickTime{0, 1};
    return DemuxedTrack::firstShown(media, pictureTrack(videos));
}

} // namespace

std::optional<TickTime> VideoIndexer::demuxedStart(const OpenedMedia& media) {
    const std::filesystem::path& path = media.path();
    // Every read of a file's sound asks, and the answer takes a pass over
    // the whole file: kept per file identity, the last few files.
    struct Known {
        std::optional<TickTime> start;
        uint64_t used = 0;
    };
    static std::mutex lock;
    static std::unordered_map<FileStamp, Known> known;
    static uint64_t uses = 0;
    constexpr size_t kept = 64;
    const auto stamp = FileStamp::of(path);
    if (stamp) {
        std::lock_guard g(lock);
        if (auto found = known.find(*stamp); found != known.end()) {
            found->second.used = ++uses;
            return found->second.start;
        }
    }
    std::optional<TickTime> start;
    try {
        start = firstShownOf(media);
    } catch (const Cancelled&) {
        throw;
    } catch (const EngineFailure& failure) {
        // A file cut short is so for its sound too, as its picture says.
        if (failure == MediaFailure::cutShort(path)) throw;
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
    if (stamp) {
        std::lock_guard g(lock);
        if (known.size() >= kept) {
            auto oldest = std::min_element(known.begin(), known.end(),
                                           [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
            known.erase(oldest);
        }
        known[*stamp] = Known{start, ++uses};
    }
    return start;
}

namespace {

// The stored size and display matrix of a movie's picture track, as its
// header states them unless damage makes them mean nothing.
void placePicture(IndexedVideo& source, const MovieTrack& mt, const MovieSampleEntry* description) {
    source.storedSize = {mt.width, mt.height};
    // A track header without a size, or with one no pixel shape explains
    // (damage), leaves it to the picture description.
    auto unlike = [](double shown, int64_t stored) { return shown > 16.0 * stored || 16.0 * shown < stored; };
    if (description && description->width > 0 && description->height > 0 &&
        (mt.width <= 0 || mt.height <= 0 || unlike(mt.width, description->width) ||
         unlike(mt.height, description->height))) {
        source.storedSize = {static_cast<double>(description->width), static_cast<double>(description->height)};
    }
    source.storedSize = withPixelShape(source.storedSize, description);
    const auto& m = mt.transform;
    source.displayMatrix = {m[0], m[1], m[2], m[3], m[4], m[5]};
    // A matrix that flattens the picture or stretches it past any display
    // is damage: the picture is shown as stored.
    const RenderSize shown = source.displaySize();
    const double longest = std::max(source.storedSize.width, source.storedSize.height);
    if (shown.width < 1 || shown.height < 1 || shown.width > 16 * longest || shown.height > 16 * longest)
        source.displayMatrix = AffineTransform{};
}

// The track's samples and when each frame is shown, into `track` and
// `source.table`; answers the first frame, whose decode proves the format.
TrackFrames::FirstFrame indexTimes(IndexedVideo& source, VideoTrack& track, const MovieBox& movie,
                                   const ContainerTracks& asset) {
    const std::filesystem::path& path = source.path;
    const MovieTrack& mt = track.movie;
    auto timescale = static_cast<int32_t>(mt.mediaTimescale);
    auto cursors = cursorSamples(mt);
    std::optional<TrackFrames::FirstFrame> first;
    blockingWork([&](StopFlag&) {
        // Samples first: the decode probes read their bytes. Without walkable
        // tables they are read packet by packet, and a failure there is the
        // timestamps' failure, reported after the first-frame probe.
        std::exception_ptr samplesFailure;
        if (cursors) {
            track.samples = std::move(*cursors);
            track.hasCursors = true;
        } else {
            try {
                track.samples = VideoIndexer::readSamples(path, mt);
            } catch (...) {
                samplesFailure = std::current_exception();
            }
        }
        first = TrackFrames::firstFrame(path, track);
        if (!first) throw MediaFailure::blamingTheFile(unsupported(path, " uses a video format that can't be decoded."));
        if (samplesFailure) std::rethrow_exception(samplesFailure);
        const auto notCoded = timeDecodeOrderedPictures(track, *track.file);
        std::vector<TrackSegment> edits;
        try {
            for (const auto& segment : TrackTimes::segments(mt, movie.timescale, TrackTimes::mediaEnd(track.samples))) {
                if (!segment.empty) edits.push_back(segment);
            }
        } catch (const TimeOverflow&) {
            throw damagedTimes();
        } catch (const std::exception&) {
            throw unsupported(path, " is in a format that can't be opened.");
        }
        source.table = table(track.samples, edits, timescale, path, track.sampleOfEntry);
        showRepeatsAsBefore(track.sampleOfEntry, notCoded);
        checkTimes(source.table, asset.duration());
    });
    return *first;
}

} // namespace

IndexedVideo VideoIndexer::open(const OpenedMedia& media, bool checkEnd) {
    const std::filesystem::path& path = media.path();
    std::shared_ptr<const ContainerTracks> asset;
    try {
        asset = media.tracks();
    } catch (const std::bad_alloc&) {
        throw; // the system's, not the file's
    } catch (...) {
        throw unsupported(path, " is in a format that can't be opened.");
    }
    // A movie file cut before its movie box has no track list to load.
    if (asset->cutShort()) throw unsupported(path, " is in a format that can't be opened.");
    auto videos = asset->tracks(ContainerTracks::MediaType::video);
    if (videos.empty()) throw unsupported(path, " has no video that can be opened.");
    if (!asset->movie()) return openDemuxed(media, std::move(asset), pictureTrack(videos), checkEnd);
    const MovieBox& movie = *asset->movie();

    auto track = std::make_shared<VideoTrack>();
    track->movie = movie.tracks[pictureTrack(videos)];
    track->file = media.sharedFile();
    const MovieTrack& mt = track->movie;
    const MovieSampleEntry* description = track->firstDescription();

    IndexedVideo source;
    source.path = path;
    source.asset = asset;
    placePicture(source, mt, description);
    const TrackFrames::FirstFrame first = indexTimes(source, *track, movie, *asset);
    source.color = ColorTags::read(description);
    // Without a colr box the tags may still be in the bitstream (HLG
    // cameras often write only there).
    if (!source.color) source.color = first.color;
    source.untaggedColor = first.untagged;
    source.coding = first.coding;
    source.track = std::move(track);
    if (checkEnd) VideoIndexer::checkEnd(source);
    return source;
}

void VideoIndexer::checkEnd(const IndexedVideo& video) {
    bool decodes = blockingWork([&](StopFlag&) {
        // Sound the movie's index places past its end is cut off as well:
        // the file is cut short on every road, not only where it is heard.
        if (const MovieBox* movie = video.asset ? video.asset->movie() : nullptr)
            StoredSamples::checkTracksWithin(*movie, *TrackFrames::samplesFile(video.path, *video.track), maxSamples);
        return TrackFrames::decodes(video.path, *video.track, video.track->sampleOfEntry.back());
    });
    if (!decodes) throw MediaFailure::blamingTheFile(MediaFailure::cutShort(video.path));
}

} // namespace korvel
