#pragma once

#include "Adapters/Media/SourceLibrary.hpp"
#include "Core/Wire/AssetMethodTypes.hpp"

#include <memory>

struct AVFormatContext;

namespace korvel {

class ContainerTracks;
class OpenedMedia;
namespace FFmpeg {
struct FormatCloser;
}

// asset.probe: what a media file is, how long, how large, how fast, whether
// it has sound, its colours and its content hash.
struct ProbeService {
    std::shared_ptr<SourceLibrary> library;

    ProbeService() : library(std::make_shared<SourceLibrary>()) {}
    explicit ProbeService(std::shared_ptr<SourceLibrary> library) : library(std::move(library)) {}

    // Throws EngineFailure or the library's failures.
    ProbeResult probe(const ProbeParams& params) const;

    // The branch for files with sound and no picture; `asset` describes `media`.
    static ProbeResult audioFile(const OpenedMedia& media, const ContainerTracks& asset, size_t track,
                                 const std::string& hash);
    // Whether the last 0.25 s of a sound track decode, `length` the file's
    // as audioFile found it where the file states none of its own, read
    // through `searched` when audioFile searched the file for that length.
    // Throws -32002 "This audio track cannot be read." for a track the sound
    // roads refuse.
    static bool endDecodes(const OpenedMedia& media, const ContainerTracks& asset, size_t track,
                           const std::optional<TickTime>& length,
                           std::unique_ptr<AVFormatContext, FFmpeg::FormatCloser> searched);
};

} // namespace korvel
