#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvel {

// MPEG-4 Part 2 video as AVI carries it: the pictures (VOPs) a chunk holds
// and the order they are shown in. AVI times chunks, not pictures, and DivX
// and XviD pack a B-picture into the chunk of the picture after it, leaving
// a not-coded picture as a place holder in the next chunk.
namespace Mpeg4Video {

enum class VopType { intra, predicted, bidirectional, sprite };

struct Vop {
    size_t offset = 0; // of its start code in the chunk
    size_t size = 0;   // up to the next picture, or the chunk's end
    VopType type = VopType::intra;
    // False for a picture that repeats the one before (vop_coded 0).
    bool coded = true;

    bool operator==(const Vop&) const = default;
};

// The bits of vop_time_increment, as the last video object layer header in
// `bytes` sets them; nothing without a header that reads whole.
std::optional<int> timeIncrementBits(std::span<const uint8_t> bytes);

// The pictures of a chunk in stored order; whatever precedes the first
// (sequence and layer headers) belongs to it. Without the time increment's
// width a picture counts as coded. Nothing for a chunk without a picture.
std::vector<Vop> vops(std::span<const uint8_t> chunk, std::optional<int> timeIncrementBits);

// Chunks (or samples) taken apart into one picture each, in stored order:
// a chunk packing a B-picture behind the picture after it splits in two, and
// the place holder that comes for it later goes, its slot taken by the
// B-picture (with two B-pictures in a row the second has a chunk of its own
// between). A chunk without a picture header is one picture that shows
// nothing new.
class Unpacker {
public:
    // The time increment's width, from the decoder configuration if known.
    explicit Unpacker(std::optional<int> timeIncrementBits) : timeBits_(timeIncrementBits) {}
    // The next chunk's pictures; none for a place holder that gave way.
    std::vector<Vop> pictures(std::span<const uint8_t> chunk);

private:
    std::optional<int> timeBits_;
    size_t packedAhead_ = 0; // pictures packed ahead of their place holders
};

// Where each picture, given in decode order, is shown: a B-picture at once,
// an I-, P- or S-picture when the next of those is decoded (or at the end).
std::vector<size_t> displayPositions(const std::vector<VopType>& decodeOrder);

// Presentation times for pictures a container times in decode order (AVI,
// and movie files copied from AVI without composition offsets): each picture
// takes the decode time of the place it is shown in. `heldBack` moves every
// picture a place later when B-pictures come before the pictures they refer
// to, so that none is shown before it is decoded; the place after the last
// is `end`.
std::vector<int64_t> shownAtDecodeTimes(const std::vector<VopType>& decodeOrder, const std::vector<int64_t>& decodeTimes,
                                        int64_t end, bool heldBack);

} // namespace Mpeg4Video
} // namespace korvel
