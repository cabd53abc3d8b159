#pragma once

#include "korvel-engine/Picture.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

class OpenedMedia;

// Still pictures read through libvips with an allow-list of loaders: JPEG,
// PNG, HEIF/HEIC, WebP, TIFF and GIF, and bitmaps and the TIFF layouts
// libvips refuses through FFmpeg's decoders for those two formats alone. A
// file another loader would take is no still, so hostile files never reach
// the less careful ones. Every read goes through the library's opening of
// the file, never its path.
namespace StillImages {

// A file whose first bytes begin like a still of a kind the engine reads,
// and the reader that takes it: what SourceLibrary decides once per file.
struct Still {
    std::shared_ptr<const OpenedMedia> media;
    // The allowed libvips loader that takes the file; empty when none does
    // (a bitmap, or a file that only begins like a still).
    std::string loader;
    // A small file's bytes, read once: libvips reads a picture's head several
    // times over as it sniffs, opens and shrinks it, which for a logo is the
    // whole file each time. Null for a larger file, read where libvips asks.
    std::shared_ptr<const std::vector<uint8_t>> bytes;
};
// The largest file a still keeps whole.
inline constexpr int64_t keptBytes = 256 * 1024;

// The still the opened file is, or nothing when its first bytes begin like
// no still the engine reads: libvips never sniffs anything else.
std::optional<Still> still(std::shared_ptr<const OpenedMedia> media);

struct Properties {
    int64_t width = 0;  // pixels of the first picture, as stored
    int64_t height = 0;
    std::optional<int> orientation;
};

// Nothing when the file is not a picture an allowed loader reads.
std::optional<Properties> properties(const Still& still);

// Picture 0, from the full image, turned upright, scaled down so that its
// longer side is at most `longEdge`, in sRGB's codes: a picture tagged with
// another colour profile (a phone's Display P3) is converted, an untagged or
// sRGB-tagged one keeps its codes. Nothing when the file is not a picture.
std::optional<Picture> thumbnail(const Still& still, int64_t longEdge);

} // namespace StillImages
} // namespace korvel
