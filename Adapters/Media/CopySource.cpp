/*
 * Decides whether a video's H.264 track can be copied into fragmented MP4 without decoding, and
 * cuts those copies. open checks the sample entry, colour tags and edit list. It moves each
 * sample's times onto the video table's timescale, shifted by the single edit, and passes them to
 * assemble. assemble picks the key frames a copy may start on and counts the bytes before each.
 * fragment takes one such key frame, gathers samples to the window's end, rescales their times to
 * the output grid and writes them with bytes from the track's own store or the opened file.
 */
#include "Adapters/Media/CopySource.hpp"

#include "Adapters/Concurrency/BlockingWork.hpp"
#include "Adapters/Files/FileName.hpp"
#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Media/RandomAccessFile.hpp"
#include "Adapters/Media/OpenedMedia.hpp"
#include "Adapters/Media/StoredSamples.hpp"
#include "Core/Timeline/TrackTimes.hpp"
#include "Core/Time.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <set>

namespace korvel {

namespace {

const std::set<int>& copyableProfiles() {
    static const std::set<int> profiles{66, 77, 88, 100};
    return profiles;
}
const std::set<std::string, std::less<>>& plainPrimaries() {
    static const std::set<std::string, std::less<>> names{"bt709", "unknown"};
    return names;
}
const std::set<std::string, std::less<>>& plainTransfers() {
    static const std::set<std::string, std::less<>> names{"bt709", "iec61966-2-4", "unknown"};
    return names;
}
const std::set<std::string, std::less<>>& plainMatrices() {
    static const std::set<std::string, std::less<>> names{"bt709", "unknown"};
    return names;
}

// Rounds to the nearest step of 1/scale: with scale 65536, 0.5 becomes 32768. A NaN fails both
// comparisons and gives nothing, as does any result outside int32.
std::optional<int32_t> fixed(double value, double scale) {
    double r = std::round(value * scale);
    if (!(r >= INT32_MIN && r <= INT32_MAX)) return std::nullopt;
    return static_cast<int32_t>(r);
}

std::optional<CopiedVideoFormat> copiedFormat(const MovieSampleEntry& entry, const IndexedVideo& video) {
    const auto* avcC = entry.box("avcC");
    if (!avcC || avcC->size() < 2) return std::nullopt;
    // Byte 1 of the avcC record must be one of copyableProfiles; a record shorter than two bytes
    // was refused just before.
    if (!copyableProfiles().count((*avcC)[1])) return std::nullopt;
    // The entry's size must equal the stored size with its fraction dropped, so a stored width of
    // 1919.6 matches an entry width of 1919.
    if (entry.width != static_cast<int64_t>(std::trunc(video.storedSize.width)) ||
        entry.height != static_cast<int64_t>(std::trunc(video.storedSize.height))) {
        return std::nullopt;
    }
    auto m = CopySourceReader::matrix(video.displayMatrix);
    if (!m) return std::nullopt;
    CopiedVideoFormat format;
    format.sampleEntry = "avc1";
    format.configBox = "avcC";
    format.config = *avcC;
    format.width = entry.width;
    format.height = entry.height;
    format.matrix = *m;
    return format;
}

// An absent colour description counts as not plain, so untagged video is never copied; only
// non-HDR, non-full-range tags with listed names pass.
bool plainColor(const std::optional<AssetColor>& color) {
    return color && !color->hdr && !color->fullRange && plainPrimaries().count(color->primaries) &&
           plainTransfers().count(color->transfer) && plainMatrices().count(color->matrix);
}

using Wide = __int128;

// (2·Δ·G + S) ÷ (2·S), truncated: ticks of the output grid, nearest.
Wide onGrid(int64_t delta, int32_t G, int32_t S) { return (2 * static_cast<Wide>(delta) * G + S) / (2 * static_cast<Wide>(S)); }

EngineFailure doesNotFit() { return EngineFailure::internalError("A copied window does not fit the file format."); }

} // namespace

std::optional<std::array<int32_t, 9>> CopySourceReader::matrix(const AffineTransform& t) {
    std::array<double, 6> values{t.a, t.b, t.c, t.d, t.tx, t.ty};
    std::array<int32_t, 6> f{};
    for (size_t i = 0; i < 6; ++i) {
        auto v = fixed(values[i], 65536.0);
        if (!v) return std::nullopt;
        f[i] = *v;
    }
    // a, b, c, d, tx and ty in 16.16 fixed point fill rows {a b 0}{c d 0}{tx ty w}, with w set to
    // 1.0 in the 2.30 fixed point of the last column.
    return std::array<int32_t, 9>{f[0], f[1], 0, f[2], f[3], 0, f[4], f[5], 1073741824};
}

std::optional<CopySource> CopySourceReader::assemble(std::vector<CopySource::Sample> samples, const IndexedVideo& video,
                                                     const CopiedVideoFormat& format, RenderSize display) {
    CopySource source;
    source.path = video.path;
    if (video.track) source.bytes = video.track->bytes;
    source.format = format;
    source.offered.timescale = video.table.timescale;
    source.offered.endTicks = video.table.endTicks;
    source.displayWidth = display.width;
    source.displayHeight = display.height;
    int64_t before = 0;
    for (size_t k = 0; k < samples.size(); ++k) {
        const auto& key = samples[k];
        // A key frame with a negative presentation time is never offered.
        if (key.isSync && key.presentationTicks >= 0) {
            bool shownBefore = false;
            // A key frame is offered only if no later picture before the next key frame is
            // presented earlier than it.
            for (size_t j = k + 1; j < samples.size() && !samples[j].isSync; ++j) {
                if (samples[j].presentationTicks < key.presentationTicks) {
                    shownBefore = true;
                    break;
                }
            }
            if (!shownBefore) {
                source.startIndexes[key.presentationTicks] = k;
                source.offered.syncTicks.push_back(key.presentationTicks);
                source.offered.bytesBefore.push_back(before);
            }
        }
        // Sizes add up over every sample, offered or not. Sizes 10, 5 and 7 with offered key
        // frames at samples 0 and 2 give bytesBefore 0 and 15, and totalBytes 22.
        before += key.size;
    }
    source.offered.totalBytes = before;
    if (source.offered.syncTicks.empty()) return std::nullopt;
    source.samples = std::move(samples);
    return source;
}

std::optional<CopySource> CopySourceReader::open(const IndexedVideo& video) {
    try {
        if (!video.track) return std::nullopt;
        const VideoTrack& track = *video.track;
        const MovieTrack& mt = track.movie;
        if (mt.sampleEntries.size() != 1) return std::nullopt;
        const MovieSampleEntry& entry = mt.sampleEntries.front();
        if (entry.format != "avc1") return std::nullopt;
        auto format = copiedFormat(entry, video);
        if (!format) return std::nullopt;
        if (!plainColor(video.color)) return std::nullopt;

        // A track demuxed from another container has no edit list, and its
        // samples are exact by construction.
        const MovieBox* movie = video.asset ? video.asset->movie() : nullptr;
        const uint32_t movieScale = movie ? movie->timescale : mt.mediaTimescale;
        std::vector<TrackSegment> edits;
        for (const auto& s : TrackTimes::segments(mt, movieScale, TrackTimes::mediaEnd(track.samples)))
            if (!s.empty) edits.push_back(s);
        // Empty edits were dropped first, so a leading gap does not count; anything but one
        // remaining edit is refused.
        if (edits.size() != 1) return std::nullopt;
        if (movie && !track.hasCursors) return std::nullopt;
        const TrackSegment& edit = edits.front();
        double s = edit.sourceDuration.seconds(), t = edit.targetDuration.seconds();
        // The edit must play at its media's speed within 0.1%. DBL_MIN keeps a zero source
        // duration from dividing by zero, and a NaN ratio fails the test.
        if (!(std::abs(t / std::max(s, DBL_MIN) - 1) < 0.001)) return std::nullopt;
        int32_t T = video.table.timescale;
        // Turns media times into presentation times on the table's timescale: an edit at 0 over
        // media from tick 1001 gives shift −1001, so that sample shows at 0.
        int64_t shift = edit.targetStart.in(T) - edit.sourceStart.in(T);
        RenderSize display = video.displaySize();

        return blockingWork([&](StopFlag&) -> std::optional<CopySource> {
            if (track.samples.empty() || !StoredSamples::isStored(mt, track.samples.front())) return std::nullopt;
            std::vector<CopySource::Sample> samples;
            samples.reserve(track.samples.size());
            for (const auto& m : track.samples) {
                // Sizes are stored as int32, so an empty or larger sample leaves the video without
                // a copy view.
                if (m.size < 1 || m.size > static_cast<uint32_t>(INT32_MAX)) return std::nullopt;
                CopySource::Sample sample;
                sample.decodeTicks = TickTime{m.decodeTime, static_cast<int32_t>(mt.mediaTimescale)}.in(T) + shift;
                sample.presentationTicks = TickTime{m.presentationTime(), static_cast<int32_t>(mt.mediaTimescale)}.in(T) + shift;
                sample.offset = m.offset;
                sample.size = static_cast<int32_t>(m.size);
                sample.isSync = m.isSync;
                samples.push_back(sample);
            }
            return assemble(std::move(samples), video, *format, display);
        });
    } catch (...) {
        return std::nullopt;
    }
}

std::vector<uint8_t> CopySource::fragment(const OpenedMedia& media, std::pair<int64_t, int64_t> ticks, const FrameGrid& grid,
                                          int64_t length) const {
    // Only presentation ticks of key frames that assemble offered are found here.
    auto start = startIndexes.find(ticks.first);
    if (start == startIndexes.end()) {
        throw EngineFailure::internalError("A copied window does not start on a keyframe.");
    }
    size_t f = start->second;
    size_t end = f + 1;
    while (end < samples.size()) {
        const Sample& s = samples[end];
        // The window stops at the first sample decoded at or after ticks.second, or at a key frame
        // presented there, whichever comes first in decode order.
        if (s.decodeTicks >= ticks.second || (s.isSync && s.presentationTicks >= ticks.second)) break;
        ++end;
    }
    const int32_t S = offered.timescale, G = grid.timescale;
    if (S <= 0 || G <= 0) throw doesNotFit();
    // Both series are rebased on the first sample, so the fragment's times start at 0 on the grid.
    const int64_t d0 = samples[f].decodeTicks, p0 = samples[f].presentationTicks;
    std::vector<Wide> D, P;
    for (size_t k = f; k < end; ++k) {
        // Rounds to the nearest grid tick: 3003 ticks of scale 90000 on a grid of 30 give (180180
        // + 90000) ÷ 180000 = 1.
        D.push_back(onGrid(samples[k].decodeTicks - d0, G, S));
        P.push_back(onGrid(samples[k].presentationTicks - p0, G, S));
    }
    std::vector<CopiedSample> copied;
    std::vector<StoredSamples::Entry> entries;
    for (size_t i = 0; i < D.size(); ++i) {
        // The last sample lasts until `length`; any duration of zero or less is raised to 1 tick.
        Wide next = i + 1 < D.size() ? D[i + 1] : static_cast<Wide>(length);
        Wide duration = std::max<Wide>(next - D[i], 1);
        // The composition offset for the first sample is always 0, since both series start there.
        Wide offset = P[i] - D[i];
        if (duration > UINT32_MAX || offset > INT32_MAX || offset < INT32_MIN) throw doesNotFit();
        const Sample& s = samples[f + i];
        copied.push_back({static_cast<uint32_t>(duration), static_cast<uint32_t>(s.size), static_cast<int32_t>(offset), s.isSync});
        entries.push_back({s.offset, s.size});
    }
    // A failure to open the request's file is reported against `path`.
    const RandomAccessFile* file = bytes.get();
    if (!file) {
        try {
            file = &media.file();
        } catch (...) {
            throw MediaFailure::sourceFailed(std::current_exception(), path);
        }
    }
    auto payload = StoredSamples::read(entries, *file);
    try {
        return VideoFragmentWriter::fragment(format, static_cast<uint32_t>(G), copied, payload);
    } catch (const std::logic_error&) {
        throw doesNotFit();
    }
}

} // namespace korvel
