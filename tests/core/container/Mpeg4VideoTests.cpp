#include "Core/Container/Mpeg4Video.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace korvel;
using Mpeg4Video::VopType;

namespace {

using Bytes = std::vector<uint8_t>;

// Writes fields most significant bit first, after a start code.
struct BitWriter {
    Bytes bytes;
    int used = 8;
    explicit BitWriter(uint8_t code) : bytes{0, 0, 1, code} {}
    BitWriter& bits(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            if (used == 8) {
                bytes.push_back(0);
                used = 0;
            }
            bytes.back() |= static_cast<uint8_t>(((v >> i) & 1) << (7 - used));
            ++used;
        }
        return *this;
    }
    // Stuffing as the layer ends: a zero, then ones to the byte, then a
    // byte of ones so no start code is mimicked.
    Bytes done() {
        bits(0, 1);
        while (used != 8) bits(1, 1);
        bytes.push_back(0xFF);
        return bytes;
    }
};

// A video object layer header whose clock has `resolution` ticks a second.
Bytes layer(uint32_t resolution, bool identifier = false, bool controls = false) {
    BitWriter w(0x20);
    w.bits(0, 1).bits(1, 8); // random access, simple object type
    w.bits(identifier, 1);
    if (identifier) w.bits(2, 4).bits(1, 3);
    w.bits(1, 4); // square pixels
    w.bits(controls, 1);
    if (controls) w.bits(1, 2).bits(0, 1).bits(1, 1).bits(0x7FFF, 16).bits(0xFFFF, 16).bits(0xFFFF, 16).bits(7, 15).bits(0xFFFF, 16);
    w.bits(0, 2); // rectangular
    w.bits(1, 1).bits(resolution, 16).bits(1, 1);
    return w.done();
}

// A picture header: its type, a second boundary crossed, its time, whether coded.
Bytes picture(VopType type, int timeBits, bool coded, size_t payload = 8) {
    BitWriter w(0xB6);
    w.bits(static_cast<uint32_t>(type), 2).bits(0b10, 2).bits(1, 1).bits(3, timeBits).bits(1, 1).bits(coded, 1);
    Bytes out = w.done();
    out.insert(out.end(), payload, 0x55);
    return out;
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace

TEST(Mpeg4Video, TimeIncrementWidthComesFromTheLayerHeader) {
    const struct {
        Bytes header;
        std::optional<int> bits;
    } cases[] = {
        {layer(30), 5},
        {layer(25), 5},
        {layer(1), 1},
        {layer(2), 1},
        {layer(24000), 15},
        {layer(65535), 16},
        {layer(30000, true, true), 15},
        {joined({Bytes{0, 0, 1, 0xB0, 1}, layer(25)}), 5},
        {layer(0), std::nullopt},
        {Bytes{0, 0, 1, 0x20, 0x00}, std::nullopt},
        {Bytes{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Mpeg4Video::timeIncrementBits(c.header), c.bits);
}

TEST(Mpeg4Video, ChunksSplitIntoTheirPictures) {
    const Bytes headers = layer(30);
    const Bytes p = picture(VopType::predicted, 5, true);
    const Bytes b = picture(VopType::bidirectional, 5, true);
    const Bytes placeholder = picture(VopType::predicted, 5, false, 0);
    // Headers and a key picture: one picture from the chunk's first byte.
    const Bytes key = joined({headers, picture(VopType::intra, 5, true)});
    EXPECT_EQ(Mpeg4Video::vops(key, 5), (std::vector<Mpeg4Video::Vop>{{0, key.size(), VopType::intra, true}}));
    // A packed chunk: the P-picture, then the B-picture shown before it.
    const Bytes packed = joined({p, b});
    EXPECT_EQ(Mpeg4Video::vops(packed, 5), (std::vector<Mpeg4Video::Vop>{{0, p.size(), VopType::predicted, true},
                                                                          {p.size(), b.size(), VopType::bidirectional, true}}));
    EXPECT_EQ(Mpeg4Video::vops(placeholder, 5), (std::vector<Mpeg4Video::Vop>{{0, placeholder.size(), VopType::predicted, false}}));
    // Without the clock's width a picture can't be told not coded.
    EXPECT_EQ(Mpeg4Video::vops(placeholder, std::nullopt),
              (std::vector<Mpeg4Video::Vop>{{0, placeholder.size(), VopType::predicted, true}}));
    // A wrong width reads the wrong bit, never past the bytes.
    EXPECT_EQ(Mpeg4Video::vops(Bytes{0, 0, 1, 0xB6, 0x40}, 16).size(), 1u);
    EXPECT_TRUE(Mpeg4Video::vops(headers, 5).empty());
    EXPECT_TRUE(Mpeg4Video::vops(Bytes{}, 5).empty());
}

TEST(Mpeg4Video, PicturesAreShownInTheirOrder) {
    const auto I = VopType::intra, P = VopType::predicted, B = VopType::bidirectional, S = VopType::sprite;
    const struct {
        std::vector<VopType> decodeOrder;
        std::vector<size_t> shown;
    } cases[] = {
        {{}, {}},
        {{I}, {0}},
        {{I, P, P, S}, {0, 1, 2, 3}},
        // I0 P2 B1 P4 B3: each reference waits for the next one.
        {{I, P, B, P, B}, {0, 2, 1, 4, 3}},
        {{I, P, B, B, P, B, B}, {0, 3, 1, 2, 6, 4, 5}},
        // An open group: B-pictures after a key picture come before it.
        {{I, P, B, I, B, P}, {0, 2, 1, 4, 3, 5}},
    };
    for (const auto& c : cases) EXPECT_EQ(Mpeg4Video::displayPositions(c.decodeOrder), c.shown);
}

TEST(Mpeg4Video, DecodeOrderedTimesAreHandedOutInShownOrder) {
    const auto I = VopType::intra, P = VopType::predicted, B = VopType::bidirectional;
    const struct {
        std::vector<VopType> decodeOrder;
        std::vector<int64_t> decodeTimes;
        int64_t end;
        bool heldBack;
        std::vector<int64_t> shown;
    } cases[] = {
        {{}, {}, 0, true, {}},
        {{I, P, P}, {0, 500, 1000}, 1500, true, {0, 500, 1000}},
        {{I, P, B, B, P, B, B}, {0, 500, 1000, 1500, 2000, 2500, 3000}, 3500, false, {0, 1500, 500, 1000, 3000, 2000, 2500}},
        // A place later: the last reference is shown where the times end.
        {{I, P, B, B, P, B, B}, {0, 500, 1000, 1500, 2000, 2500, 3000}, 3500, true, {500, 2000, 1000, 1500, 3500, 2500, 3000}},
        // Uneven steps stay where they were: only who is shown there moves.
        {{I, P, B}, {100, 150, 400}, 450, false, {100, 400, 150}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Mpeg4Video::shownAtDecodeTimes(c.decodeOrder, c.decodeTimes, c.end, c.heldBack), c.shown);
}

TEST(Mpeg4Video, PackedPicturesTakeTheirPlaceHoldersSlots) {
    const Bytes key = joined({layer(30), picture(VopType::intra, 5, true)});
    const Bytes p = picture(VopType::predicted, 5, true);
    const Bytes b = picture(VopType::bidirectional, 5, true);
    const Bytes packed = joined({p, b});
    const Bytes placeholder = picture(VopType::predicted, 5, false, 0);
    // Pictures per chunk, in order; the width comes from the first chunk's header.
    const struct {
        std::vector<Bytes> chunks;
        std::vector<size_t> pictures;
    } cases[] = {
        {{key, packed, placeholder, p}, {1, 2, 0, 1}},
        // Two B-pictures in a row: the second in a chunk of its own, the place holder after it.
        {{key, packed, b, placeholder, p}, {1, 2, 1, 0, 1}},
        // A place holder with nothing packed ahead repeats the picture before.
        {{key, placeholder, p}, {1, 1, 1}},
        // A chunk without a picture header still takes its slot.
        {{key, Bytes{1, 2, 3}, p}, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        Mpeg4Video::Unpacker unpacker(std::nullopt);
        std::vector<size_t> counts;
        for (const auto& chunk : c.chunks) counts.push_back(unpacker.pictures(chunk).size());
        EXPECT_EQ(counts, c.pictures);
    }
    Mpeg4Video::Unpacker unpacker(5);
    EXPECT_EQ(unpacker.pictures(placeholder), (std::vector<Mpeg4Video::Vop>{{0, placeholder.size(), VopType::predicted, false}}));
    EXPECT_EQ(unpacker.pictures(Bytes{1, 2, 3}), (std::vector<Mpeg4Video::Vop>{{0, 3, VopType::predicted, false}}));
}
