#pragma once

#include "Adapters/Media/ContainerTracks.hpp"
#include "Core/Wire/AssetMethodTypes.hpp"
#include "Core/Container/MovieBox.hpp"
#include "Core/Timeline/PTSTable.hpp"
#include "Core/Picture/RenderSize.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace korvel {

class RandomAccessFile;

// a, b, c, d, tx, ty: x' = a·x + c·y + tx, y' = b·x + d·y + ty.
struct AffineTransform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

    bool operator==(const AffineTransform&) const = default;

    // The size of the rectangle (0, 0, width, height) once transformed: each
    // side rounded half away from zero and made non-negative.
    RenderSize appliedTo(double width, double height) const;
};

namespace Rotation {
// The picture orientation code of a transform (see Orientation): 2 to 8 for
// exact quarter and half turns and mirrors, otherwise 1 (up).
int orientation(const AffineTransform& transform);
} // namespace Rotation

struct PictureSize {
    double width = 0;
    double height = 0;
    bool operator==(const PictureSize&) const = default;
};

// How a track's first frame came out of its decoder: its layout, size and
// colour as the frame itself tags them (FFmpeg's enumerations). What the
// picture road reads its frames as is settled from it before any is drawn.
struct FrameCoding {
    int pixelFormat = -1;
    int width = 0;
    int height = 0;
    int chromaLocation = 0;
    int matrix = 2, transfer = 2, primaries = 2; // unspecified
    int range = 0;
    bool operator==(const FrameCoding&) const = default;
};

// The opened video track: its sample table in decode order and which sample
// each entry of the presentation-time table shows.
struct VideoTrack {
    MovieTrack movie;
    std::vector<MovieSample> samples;
    std::vector<size_t> sampleOfEntry;
    bool hasCursors = false; // the samples came from the stored tables
    // Containers without a movie box name their decoder themselves: the
    // libavcodec codec and its configuration as the container holds it,
    // which the entry's own boxes may not carry.
    struct Codec {
        int id = 0;
        std::vector<uint8_t> extradata;
        // Each sample's bytes are followed by its pictures' alpha as the
        // container adds it to the block (VP8 and VP9 with alpha in WebM), then by
        // that part's length in 4 bytes, little-endian.
        bool alphaAfterSamples = false;
    };
    std::optional<Codec> codec;
    // Where the samples' offsets point when their bytes are not in the
    // source file as they are (copied out of MPEG-TS or Ogg); null for the
    // source file itself.
    std::shared_ptr<const RandomAccessFile> bytes;
    // The source file as its owner opened it, which every reader of the
    // samples shares instead of opening it again; null for a track read by
    // path alone.
    std::shared_ptr<const RandomAccessFile> file;

    const MovieSampleEntry* firstDescription() const {
        return movie.sampleEntries.empty() ? nullptr : &movie.sampleEntries.front();
    }
};

// A video file's picture track indexed once, by VideoIndexer: its samples
// with the presentation times of its frames, its geometry and its colour
// tags. SourceLibrary keeps it; every picture road reads frames through it.
struct IndexedVideo {
    std::filesystem::path path;
    std::shared_ptr<const ContainerTracks> asset;
    std::shared_ptr<const VideoTrack> track;
    PTSTable table;
    // The picture as stored, in square pixels, before the display matrix
    // turns it upright.
    PictureSize storedSize;
    AffineTransform displayMatrix;
    std::optional<AssetColor> color;
    // What its pictures are read as where `color` names nothing: the
    // defaults for untagged video of its size and range.
    AssetColor untaggedColor;
    // Its first frame's coding; nothing for a track made without decoding one.
    std::optional<FrameCoding> coding;

    int orientation() const { return Rotation::orientation(displayMatrix); }
    // The upright picture size.
    RenderSize displaySize() const { return displayMatrix.appliedTo(storedSize.width, storedSize.height); }
};

} // namespace korvel
