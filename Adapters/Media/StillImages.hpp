#pragma once

#include "korvel-engine/Picture.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace korvel {

// Still pictures read through libvips with an allow-list of loaders: JPEG,
// PNG, HEIF/HEIC, WebP, TIFF and GIF. A file another loader would take is
// no still, so hostile files never reach the less careful ones.
namespace StillImages {

struct Properties {
    int64_t width = 0;  // pixels of the first picture, as stored
    int64_t height = 0;
    std::optional<int> orientation;
};

// Nothing when the file is not a picture an allowed loader reads.
std::optional<Properties> properties(const std::filesystem::path& file);

// Picture 0, from the full image, turned upright, scaled down so that its
// longer side is at most `longEdge`, in sRGB's codes: a picture tagged with
// another colour profile (a phone's Display P3) is converted, an untagged or
// sRGB-tagged one keeps its codes. Nothing when the file is not a picture.
std::optional<Picture> thumbnail(const std::filesystem::path& file, int64_t longEdge);

} // namespace StillImages
} // namespace korvel
