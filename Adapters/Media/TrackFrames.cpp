#include "Adapters/Media/TrackFrames.hpp"

#include "Adapters/Media/ColorTags.hpp"
#include "Adapters/Media/FFmpeg.hpp"
#include "Adapters/Media/RandomAccessFile.hpp"
#include "Adapters/Media/StoredSamples.hpp"
#include "Core/Shortage.hpp"

#include <algorithm>
#include <optional>
#include <sys/stat.h>
#include <utility>

namespace korvel {

int64_t TrackFrames::timeOf(const AVFrame& frame) {
    return frame.pts != AV_NOPTS_VALUE ? frame.pts : frame.best_effort_timestamp;
}

size_t TrackFrames::decodeStart(const std::vector<MovieSample>& samples, size_t target) {
    size_t start = target;
    while (start > 0 && !samples[start].isSync) --start;
    while (start > 0 && samples[target].presentationTime() < samples[start].presentationTime()) {
        do --start;
        while (start > 0 && !samples[start].isSync);
    }
    return start;
}

namespace {

// Decodes from the sync sample before `target` until `take` accepts a frame.
// `wanted` picks frames: the target's own, or the first to come out.
enum class Wanted { target, first };

bool decodeUpTo(const RandomAccessFile& file, const VideoTrack& track, size_t target, Wanted wanted,
                VideoDecoder::Tuning tuning, const std::function<void(AVFrame&)>& use,
                const std::function<void()>& checkpoint, int* decoderError) {
    const auto& samples = track.samples;
    if (target >= samples.size()) return false;
    const MovieSample& goal = samples[target];
    if (goal.descriptionIndex >= track.movie.sampleEntries.size()) return false;
    size_t start = wanted == Wanted::target ? TrackFrames::decodeStart(samples, target) : target;
    while (start > 0 && !samples[start].isSync) --start;
    // A first frame that has not come out after this many samples never will.
    size_t last = wanted == Wanted::target ? target : std::min(samples.size() - 1, start + 300);
    if (wanted == Wanted::target) tuning.frames = static_cast<int64_t>(last - start + 1);
    auto decoder = VideoDecoder::make(track, goal.descriptionIndex, tuning);
    if (!decoder) return false;
    bool found = false;
    auto take = [&](AVFrame& frame) {
        if (wanted == Wanted::first || TrackFrames::timeOf(frame) == goal.presentationTime()) {
            use(frame);
            found = true;
        }
        return found;
    };
    for (size_t i = start; i <= last; ++i) {
        if (checkpoint) checkpoint();
        const MovieSample& s = samples[i];
        StoredSamples::Entry entry{s.offset, s.size};
        auto bytes = StoredSamples::read(std::span(&entry, 1), file);
        // Nothing refers to the pictures skipped, so the target decodes the same.
        if (wanted == Wanted::target) decoder->skipUnreferenced(i != target);
        if (decoder->send(bytes, s, take)) break;
    }
    if (!found) decoder->finish(take);
    if (decoderError) *decoderError = decoder->lastError();
    return found;
}

// Whether the file at `path` is still the one opened, as long as it was: a
// file cut or replaced since is read as it is now, as by a reader that
// opened it itself.
bool unchanged(const RandomAccessFile& file, const std::filesystem::path& path) {
    struct stat named {}, held {};
    if (::stat(path.c_str(), &named) != 0 || ::fstat(file.descriptor(), &held) != 0) return false;
    return named.st_dev == held.st_dev && named.st_ino == held.st_ino && held.st_size == file.size();
}

} // namespace

std::shared_ptr<const RandomAccessFile> TrackFrames::samplesFile(const std::filesystem::path& path, const VideoTrack& track) {
    if (track.bytes) return track.bytes;
    if (track.file && unchanged(*track.file, path)) return track.file;
    return std::make_shared<const RandomAccessFile>(path);
}

bool TrackFrames::canDecode(const VideoTrack& track) { return VideoDecoder::canDecode(track); }

int TrackFrames::walk(const std::filesystem::path& path, const VideoTrack& track, size_t from,
                      const std::function<bool(const AVFrame&)>& take, const std::function<void()>& checkpoint,
                      bool rough, const std::function<bool(const MovieSample&)>& skippable, KeptDecoder* kept) {
    Lane lane{from, take, rough, skippable, kept};
    walk(path, track, std::span(&lane, 1), checkpoint);
    return lane.error;
}

void TrackFrames::walk(const std::filesystem::path& path, const VideoTrack& track, std::span<Lane> lanes,
                       const std::function<void()>& checkpoint) {
    const auto& samples = track.samples;
    struct Running {
        size_t start = 0;
        size_t description = 0;
        std::optional<VideoDecoder> decoder;
    };
    std::vector<Running> running(lanes.size());
    size_t first = samples.size();
    for (size_t k = 0; k < lanes.size(); ++k) {
        Lane& lane = lanes[k];
        Running& r = running[k];
        lane.error = 0;
        // Past the end: nothing to decode.
        if (lane.from >= samples.size()) continue;
        r.start = decodeStart(samples, lane.from);
        r.description = samples[r.start].descriptionIndex;
        if (r.description >= track.movie.sampleEntries.size()) {
            lane.error = AVERROR_INVALIDDATA;
            return;
        }
        KeptDecoder* kept = lane.kept;
        if (kept && kept->decoder && kept->description == r.description && kept->rough == lane.rough) {
            r.decoder = std::exchange(kept->decoder, std::nullopt);
            r.decoder->restart();
        } else {
            r.decoder = VideoDecoder::make(track, r.description, {.rough = lane.rough});
        }
        if (!r.decoder) {
            lane.error = AVERROR_DECODER_NOT_FOUND;
            return;
        }
        first = std::min(first, r.start);
    }
    if (first >= samples.size()) return;
    auto file = samplesFile(path, track);
    bool stopped = false;
    std::vector<std::function<bool(AVFrame&)>> gives;
    gives.reserve(lanes.size());
    for (Lane& lane : lanes) {
        gives.emplace_back([&stopped, &lane](AVFrame& frame) {
            stopped = !lane.take(frame);
            return stopped;
        });
    }
    for (size_t i = first; i < samples.size() && !stopped; ++i) {
        if (checkpoint) checkpoint();
        const MovieSample& s = samples[i];
        StoredSamples::Entry entry{s.offset, s.size};
        auto bytes = StoredSamples::read(std::span(&entry, 1), *file);
        for (size_t k = 0; k < lanes.size() && !stopped; ++k) {
            Running& r = running[k];
            if (!r.decoder || i < r.start) continue;
            if (lanes[k].skippable) r.decoder->skipUnreferenced(lanes[k].skippable(s));
            r.decoder->send(bytes, s, gives[k]);
        }
    }
    for (size_t k = 0; k < lanes.size() && !stopped; ++k) {
        if (running[k].decoder) running[k].decoder->finish(gives[k]);
    }
    for (size_t k = 0; k < lanes.size(); ++k) {
        Running& r = running[k];
        if (!r.decoder) continue;
        lanes[k].error = r.decoder->lastError();
        if (lanes[k].kept) *lanes[k].kept = {r.description, lanes[k].rough, std::move(r.decoder)};
    }
}

std::optional<TrackFrames::FirstFrame> TrackFrames::firstFrame(const std::filesystem::path& path,
                                                               const VideoTrack& track) {
    if (track.samples.empty()) return std::nullopt;
    try {
        auto file = samplesFile(path, track);
        FirstFrame first;
        auto read = [&](AVFrame& frame) {
            first.untagged = ColorTags::untagged(frame);
            first.coding = {frame.format,         frame.width,     frame.height,          frame.chroma_location,
                            frame.colorspace,     frame.color_trc, frame.color_primaries, frame.color_range};
            if (frame.color_trc == AVCOL_TRC_UNSPECIFIED && frame.color_primaries == AVCOL_PRI_UNSPECIFIED &&
                frame.colorspace == AVCOL_SPC_UNSPECIFIED) {
                return;
            }
            first.color = ColorTags::described(frame.color_primaries, frame.color_trc, frame.colorspace,
                                               frame.color_range == AVCOL_RANGE_JPEG);
        };
        // Only looked at, never shown: no deblocking, and no frame threads
        // that would decode a frame per thread before the first comes out.
        auto decoded = [&](bool confirming) {
            return decodeUpTo(*file, track, 0, Wanted::first,
                              {.rough = true, .noDelay = !confirming, .confirming = confirming}, read, {}, nullptr);
        };
        if (!decoded(false) && !decoded(true)) return std::nullopt;
        return first;
    } catch (const std::bad_alloc&) {
        throw; // the machine's, not the stream's
    } catch (const EngineFailure& failure) {
        if (Shortage::named(failure)) throw;
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

bool TrackFrames::decodes(const std::filesystem::path& path, const VideoTrack& track, size_t sample) {
    try {
        auto file = samplesFile(path, track);
        // Whether it decodes at all does not depend on deblocking, nor on
        // frame threads, each of which would fill pictures of its own for
        // one answer.
        auto decoded = [&](bool confirming) {
            return decodeUpTo(*file, track, sample, Wanted::target,
                              {.rough = true, .noDelay = !confirming, .confirming = confirming}, [](AVFrame&) {}, {},
                              nullptr);
        };
        return decoded(false) || decoded(true);
    } catch (const std::bad_alloc&) {
        throw; // the machine's, not the stream's
    } catch (const EngineFailure& failure) {
        if (Shortage::named(failure)) throw;
        return false;
    } catch (...) {
        return false;
    }
}

bool TrackFrames::decodeFrame(const RandomAccessFile& file, const VideoTrack& track, size_t sample,
                              const std::function<void(AVFrame&)>& use, const std::function<void()>& checkpoint,
                              int* decoderError) {
    return decodeUpTo(file, track, sample, Wanted::target, {}, use, checkpoint, decoderError) ||
           confirmFrame(file, track, sample, use, checkpoint, decoderError);
}

bool TrackFrames::confirmFrame(const RandomAccessFile& file, const VideoTrack& track, size_t sample,
                               const std::function<void(AVFrame&)>& use, const std::function<void()>& checkpoint,
                               int* decoderError) {
    return decodeUpTo(file, track, sample, Wanted::target, {.confirming = true}, use, checkpoint, decoderError);
}

} // namespace korvel
