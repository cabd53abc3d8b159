#include "Core/Container/WaveHeader.hpp"

#include <cstring>

namespace korvel::WaveHeader {

namespace {

uint64_t little(std::span<const uint8_t> b, size_t at, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<size_t>(i)];
    return v;
}

bool is(std::span<const uint8_t> b, size_t at, const char* tag) { return std::memcmp(b.data() + at, tag, 4) == 0; }

// Writers that don't know the length yet (recording, or writing to a pipe)
// put a stand-in where it goes: 0, all ones, or a value just under 2 GiB
// (0x7FFFF000, 0x7FFFFFFF) that 32-bit readers take as signed. A recording
// of a size within 64 KiB of those is read the same way, to its file's end.
bool placeholder(uint64_t size) {
    constexpr uint64_t near = 0x1'0000;
    return size == 0 || (size > 0x7FFF'FFFF - near && size <= 0x7FFF'FFFF) || size > 0xFFFF'FFFF - near;
}

} // namespace

std::optional<uint64_t> dataBytes(std::span<const uint8_t> head) {
    constexpr uint64_t open = 0xFFFF'FFFF;
    if (head.size() < 12 || !is(head, 8, "WAVE")) return std::nullopt;
    const bool rf64 = is(head, 0, "RF64");
    if (!rf64 && !is(head, 0, "RIFF")) return std::nullopt;
    // An RF64 file keeps the sizes that outgrow 32 bits in its ds64 chunk.
    std::optional<uint64_t> wide;
    uint64_t at = 12;
    while (at + 8 <= head.size()) {
        const uint64_t size = little(head, static_cast<size_t>(at) + 4, 4);
        if (rf64 && is(head, static_cast<size_t>(at), "ds64") && size >= 16 && at + 24 <= head.size()) {
            wide = little(head, static_cast<size_t>(at) + 16, 8);
        }
        if (is(head, static_cast<size_t>(at), "data")) {
            if (rf64 && size == open) return wide && *wide != 0 ? wide : std::nullopt;
            if (placeholder(size)) return std::nullopt;
            return size;
        }
        // Chunks are padded to an even length.
        at += 8 + size + (size & 1);
    }
    return std::nullopt;
}

} // namespace korvel::WaveHeader
