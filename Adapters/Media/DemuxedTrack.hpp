#pragma once

#include "Adapters/Media/IndexedVideo.hpp"
#include "korvel-engine/TickTime.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace korvel {

class OpenedMedia;

// The video track of a container without a movie box (Matroska, WebM, AVI,
// MPEG-TS, MPEG program streams, Ogg) as the sample table a movie file
// stores, from one libavformat pass that decodes nothing: so that every
// road reads these files as it reads movie files.
struct DemuxedTrack {
    std::shared_ptr<VideoTrack> track;
    PictureSize storedSize;
    AffineTransform displayMatrix;
    // The container's colour tags; nothing when it says nothing.
    std::optional<AssetColor> color;
    // Per sample, when known: the picture repeats the one shown before it
    // (MPEG-4 Part 2's not-coded pictures), so no frame comes out of it.
    std::vector<bool> notCoded;

    // Throws EngineFailure: -32002 "<name> is in a format that can't be
    // opened." when libavformat can't read the file, "<name> is cut short or
    // damaged, so its end can't be read." when its packets stop on damage.
    static DemuxedTrack read(const OpenedMedia& media, size_t stream);
    // Where read() finds the track's first shown frame on the container's
    // clock, from the packets' times alone: the instant the file's sound
    // starts for its picture. Nothing without packets; throws as read()
    // opens the file and as it finds the file cut short, and TimeOverflow.
    static std::optional<TickTime> firstShown(const OpenedMedia& media, size_t stream);
};

} // namespace korvel
