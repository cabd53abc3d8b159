#pragma once

// What every HEVC stream the engine writes asks of libx265 before its own
// settings: exports and mask movies start from the same line.

#include <cstdint>
#include <string>

namespace korvel::X265Settings {

// libx265 3.5's lookahead writes past the end of its rows of block costs
// when the half-size picture it plans on is under four 8x8 blocks wide,
// corrupting the heap (glibc then ends the process). Narrower pictures are
// coded without those costs passed back along the motion (cutree), whose
// gain at such sizes is nil. Every even size from 16 to 128 was tried: the
// writes happen at all widths below this one, at none from it on.
inline constexpr int64_t narrowestWithCuTree = 50;

// The x265-params of a stream `width` pixels wide: its logging off, and the
// cost propagation off below that width; nothing else changes with the size.
std::string params(int64_t width);

// libx265 goes on with a null picture when an allocation fails mid-stream,
// and the process ends. The address space a stream of this size takes as it
// runs (its look-ahead's pictures, at most one pool thread's worth more), as
// measured at 640x360, 1080p and 2160p, with a margin: under an
// address-space limit, a stream opens only when that much can be mapped.
int64_t addressSpace(int64_t width, int64_t height, bool tenBit);

} // namespace korvel::X265Settings
