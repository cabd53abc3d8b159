#include "Adapters/Media/TrackFrames.hpp"

#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Media/ColorTags.hpp"
#include "Adapters/Media/FFmpeg.hpp"
#include "Adapters/Media/RandomAccessFile.hpp"
#include "Adapters/Media/StoredSamples.hpp"
#include "Core/Shortage.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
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

// `from`, when earlier, is decoded too, from the key frame before it.
bool decodeUpTo(const RandomAccessFile& file, const VideoTrack& track, size_t target, Wanted wanted,
                VideoDecoder::Tuning tuning, const std::function<void(AVFrame&)>& use,
                const std::function<void()>& checkpoint, int* decoderError, size_t from = SIZE_MAX) {
    const auto& samples = track.samples;
    if (target >= samples.size()) return false;
    const MovieSample& goal = samples[target];
    if (goal.descriptionIndex >= track.movie.sampleEntries.size()) return false;
    size_t start = wanted == Wanted::target ? TrackFrames::decodeStart(samples, target) : target;
    if (from < start) start = TrackFrames::decodeStart(samples, from);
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
        // Shown times of the samples sent whose frames have not come out yet,
        // from the first the lane wants: the decoder's frames come out in
        // that order, so one awaited before a frame that came out never will.
        int64_t wantedFrom = 0;
        std::map<int64_t, size_t> awaited;
        // The key frame of the last group a frame was confirmed damaged in:
        // the rest of it refers to that frame, and is damaged alike.
        std::optional<size_t> damagedGroup;
        // The decoder's errors looked at so far, and the key frame of the
        // last group they were looked at in.
        uint64_t errorsSeen = 0;
        std::optional<size_t> checkedGroup;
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
        r.wantedFrom = samples[lane.from].presentationTime();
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
        r.errorsSeen = r.decoder->errorCount();
        first = std::min(first, r.start);
    }
    if (first >= samples.size()) return;
    auto file = samplesFile(path, track);
    bool stopped = false;
    // A frame the lane's decoder did not give is decoded again before it is
    // taken for damage, as every frame road does: it comes out in its place,
    // or a refusal there is thrown as the shortage, or it is left out as a
    // damaged frame is.
    auto groupOf = [&](size_t sample) {
        while (sample > 0 && !samples[sample].isSync) --sample;
        return sample;
    };
    auto confirm = [&](size_t k, size_t sample) {
        Running& r = running[k];
        const size_t group = groupOf(sample);
        if (r.damagedGroup == group) return;
        auto take = [&](AVFrame& frame) { stopped = !lanes[k].take(frame); };
        if (!confirmFrame(*file, track, sample, take, checkpoint, nullptr, lanes[k].rough)) r.damagedGroup = group;
    };
    // Nor is an error of the lane's decoder taken for the file's before a
    // confirming decoder meets it too: frame threads refused memory lose a
    // picture with no more than that error, and the pictures that refer to
    // it come out made from others, unmarked. When the same samples decode
    // cleanly there, nothing the walk gives from then on can be trusted,
    // and nothing but the shortage explains it.
    size_t sending = 0;
    auto checkErrors = [&](size_t k) {
        Running& r = running[k];
        if (r.decoder->errorCount() == r.errorsSeen) return;
        r.errorsSeen = r.decoder->errorCount();
        // A frame thread's error is told a sample per thread later.
        const size_t reach = static_cast<size_t>(r.decoder->threads()) + 2;
        const size_t from = std::max(r.start, sending > reach ? sending - reach : 0);
        if (r.checkedGroup == groupOf(from)) return;
        r.checkedGroup = groupOf(from);
        int error = 0;
        if (confirmFrame(*file, track, sending, [](AVFrame&) {}, checkpoint, &error, lanes[k].rough, from) &&
            error == 0) {
            MediaFailure::noteShortage(ENOMEM);
            throw Shortage::failure(Shortage::Kind::memory);
        }
    };
    auto confirmBefore = [&](size_t k, std::optional<int64_t> shown) {
        auto& awaited = running[k].awaited;
        while (!stopped && !awaited.empty() && (!shown || awaited.begin()->first < *shown)) {
            const size_t missing = awaited.begin()->second;
            awaited.erase(awaited.begin());
            confirm(k, missing);
        }
    };
    std::vector<std::function<bool(AVFrame&)>> gives;
    gives.reserve(lanes.size());
    for (size_t k = 0; k < lanes.size(); ++k) {
        gives.emplace_back([&, k](AVFrame& frame) {
            checkErrors(k);
            const int64_t shown = timeOf(frame);
            confirmBefore(k, shown);
            running[k].awaited.erase(shown);
            if (!stopped) stopped = !lanes[k].take(frame);
            return stopped;
        });
    }
    for (size_t i = first; i < samples.size() && !stopped; ++i) {
        if (checkpoint) checkpoint();
        sending = i;
        const MovieSample& s = samples[i];
        StoredSamples::Entry entry{s.offset, s.size};
        auto bytes = StoredSamples::read(std::span(&entry, 1), *file);
        for (size_t k = 0; k < lanes.size() && !stopped; ++k) {
            Running& r = running[k];
            if (!r.decoder || i < r.start) continue;
            const bool skipped = lanes[k].skippable && lanes[k].skippable(s);
            if (lanes[k].skippable) r.decoder->skipUnreferenced(skipped);
            // A skipped picture may not come out: nothing is awaited of it.
            if (!skipped && s.presentationTime() >= r.wantedFrom) r.awaited.emplace(s.presentationTime(), i);
            r.decoder->send(bytes, s, gives[k]);
            checkErrors(k);
        }
    }
    for (size_t k = 0; k < lanes.size() && !stopped; ++k) {
        if (!running[k].decoder) continue;
        running[k].decoder->finish(gives[k]);
        checkErrors(k);
        confirmBefore(k, std::nullopt);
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
                               int* decoderError, bool rough, size_t from) {
    return decodeUpTo(file, track, sample, Wanted::target, {.rough = rough, .confirming = true}, use, checkpoint,
                      decoderError, from);
}

} // namespace korvel
