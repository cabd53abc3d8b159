/*
 * Describes a live asset as text lines (its size, frame duration, each video track's edits and the
 * sound track) and reduces them to one fingerprint. Assets that produce the same lines therefore
 * get the same structure string.
 */
#include "Adapters/Live/LiveStructure.hpp"

#include "Core/Analysis/Fingerprint.hpp"

namespace korvel {

namespace LiveStructure {

namespace {
// A time written as value/timescale, for example 1200/600.
std::string time(int64_t value, int32_t timescale) { return std::to_string(value) + "/" + std::to_string(timescale); }
} // namespace

std::vector<std::string> lines(const LiveAsset& asset, RenderSize size, const FrameGrid& grid) {
    std::vector<std::string> out;
    out.push_back(std::to_string(size.width) + "x" + std::to_string(size.height));
    out.push_back(std::to_string(grid.ticksPerFrame) + "/" + std::to_string(grid.timescale));
    const int32_t ts = grid.timescale;
    // The highest video track id seen. The sound track is numbered one past it, so with no video
    // tracks the sound is track 1.
    int32_t lastId = 0;
    if (asset.built) {
        const BuiltComposition& built = *asset.built;
        for (const auto& track : built.composition.tracks) {
            lastId = std::max(lastId, track.trackId);
            out.push_back("track " + std::to_string(track.trackId) + " vide");
            for (const auto& edit : track.edits) {
                // Output times use the grid's timescale and source times use the edit's own,
                // giving a line such as clip.mov track 1 from 0/600 for 1200/600 at 0/24 for
                // 48/24.
                const std::string at = " at " + time(edit.outStart, ts) + " for " + time(edit.outDuration, ts);
                // An edit with no source is a gap and is written as nothing.
                if (!edit.source) {
                    out.push_back("nothing" + at);
                    continue;
                }
                std::string path;
                int64_t sourceTrack = 0;
                // A source missing from built.videos, or one without a track, still gives a line,
                // with an empty path or track 0.
                if (auto it = built.videos.find(*edit.source); it != built.videos.end() && it->second) {
                    path = it->second->path.string();
                    if (it->second->track) sourceTrack = it->second->track->movie.trackId;
                }
                out.push_back(path + " track " + std::to_string(sourceTrack) + " from " +
                              time(edit.sourceStart, edit.sourceTimescale) + " for " +
                              time(edit.sourceDuration, edit.sourceTimescale) + at);
            }
        }
    }
    if (asset.sound) {
        const LiveSoundTrack& s = *asset.sound;
        out.push_back("track " + std::to_string(lastId + 1) + " soun");
        // The sound's from and at times are both taken from its start, so they always match.
        out.push_back(s.asset.string() + " track " + std::to_string(s.track) + " from " +
                      time(s.start.value, s.start.timescale) + " for " + time(s.duration.value, s.duration.timescale) +
                      " at " + time(s.start.value, s.start.timescale) + " for " +
                      time(s.duration.value, s.duration.timescale));
    }
    return out;
}

std::string of(const LiveAsset& asset, RenderSize size, const FrameGrid& grid) {
    auto parts = lines(asset, size, grid);
    return Fingerprint::of(parts);
}

} // namespace LiveStructure
} // namespace korvel
