#pragma once

// Display matrices written into a movie's track header by hand, as ffmpeg
// writes only turns.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace korvel::testing {

// A copy of the movie whose first track header carries the matrix
// [a b; c d] (x' = a·x + c·y), moved back onto the positive quadrant;
// `width` × `height` is that track's stored size. False when the movie has
// no track header.
inline bool withMatrix(const std::filesystem::path& from, const std::filesystem::path& to, int a, int b, int c, int d,
                       int width, int height) {
    std::ifstream in(from, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t tkhd = bytes.find("tkhd");
    if (tkhd == std::string::npos) return false;
    const bool wide = bytes[tkhd + 4] == 1;
    // version and flags, times, track id, duration; reserved, layer, group, volume
    const size_t matrix = tkhd + 4 + 4 + (wide ? 32 : 20) + 16;
    if (matrix + 36 > bytes.size()) return false;
    const int64_t tx = std::max(0, -a) * width + std::max(0, -c) * height;
    const int64_t ty = std::max(0, -b) * width + std::max(0, -d) * height;
    const int64_t fixed = 1 << 16;
    const int64_t entries[9] = {a * fixed, b * fixed, 0, c * fixed, d * fixed, 0, tx * fixed, ty * fixed, 1 << 30};
    for (size_t i = 0; i < 9; ++i) {
        const auto v = static_cast<uint32_t>(static_cast<int32_t>(entries[i]));
        for (size_t k = 0; k < 4; ++k) bytes[matrix + 4 * i + k] = static_cast<char>(v >> (24 - 8 * k));
    }
    std::ofstream(to, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return true;
}

} // namespace korvel::testing
