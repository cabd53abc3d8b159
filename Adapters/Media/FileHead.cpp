/*
 * Reads up to 32 leading bytes of a file once, then judges from those bytes alone what kind of
 * file it begins like. If the file can't be opened or read, the failure is noted with MediaFailure
 * and the head stays empty or short, so its tests answer false.
 */
#include "Adapters/Media/FileHead.hpp"

#include "Adapters/Files/MediaFailure.hpp"

#include <cerrno>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace korvel {

FileHead FileHead::of(const std::filesystem::path& file) {
    FileHead head;
    std::FILE* f = std::fopen(file.c_str(), "rbe");
    if (!f) {
        MediaFailure::noteReading(errno, file);
        return head;
    }
    errno = 0;
    head.n = std::fread(head.bytes, 1, sizeof head.bytes, f);
    if (std::ferror(f)) MediaFailure::noteReading(errno, file);
    std::fclose(f);
    return head;
}

bool FileHead::starts(std::string_view magic, size_t at) const {
    // A head shorter than the magic plus its offset never matches: a 10-byte head can't start with
    // "WEBP" at 8.
    return n >= at + magic.size() && std::memcmp(bytes + at, magic.data(), magic.size()) == 0;
}

bool FileHead::isBitmap() const {
    if (!starts("BM") || n < 18) return false;
    // This is the info header's size, little-endian at offset 14. The top byte is widened first so
    // that shifting it by 24 can't overflow int.
    const uint32_t info = bytes[14] | bytes[15] << 8 | bytes[16] << 16 | uint32_t{bytes[17]} << 24;
    return info == 12 || info == 40 || info == 52 || info == 56 || info == 64 || info == 108 || info == 124;
}

bool FileHead::isTiff() const {
    return starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4));
}

bool FileHead::looksLikeStill() const {
    if (starts("\xFF\xD8\xFF") || starts("\x89PNG\r\n\x1A\n") || starts("GIF87a") || starts("GIF89a")) return true;
    if (starts("RIFF") && starts("WEBP", 8)) return true;
    if (isTiff() || isBitmap()) return true;
    // This is ISO base media layout: "ftyp" at offset 4, then the major brand at offset 8.
    if (starts("ftyp", 4)) {
        for (std::string_view brand : {"heic", "heix", "heim", "heis", "mif1", "avif"}) {
            if (starts(brand, 8)) return true;
        }
    }
    return false;
}

} // namespace korvel
