#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace korvel {

// The first bytes of a file, as many as it has up to 32: what kind of file
// it is, judged by those bytes alone, before any library reads it.
struct FileHead {
    unsigned char bytes[32] = {0};
    size_t n = 0;

    // Empty when the file can't be read.
    static FileHead of(const std::filesystem::path& file);

    bool starts(std::string_view magic, size_t at = 0) const;
    // A Windows bitmap: "BM", then after the file header one of the sizes
    // its info headers have.
    bool isBitmap() const;
    bool isTiff() const;
    // Begins like a still image of a kind the engine reads: JPEG, PNG, GIF,
    // WebP, TIFF, a bitmap, or HEIF/AVIF.
    bool looksLikeStill() const;
};

} // namespace korvel
