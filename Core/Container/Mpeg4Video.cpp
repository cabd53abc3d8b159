/*
 * Finds MPEG-4 video pictures in raw bytes by scanning for 00 00 01 start codes. Layer headers
 * (codes 0x20 to 0x2F) give the bit width of the time increment, and each 0xB6 start gives a
 * picture's type and, when that width is known, whether it is coded. Unpacker keeps the last known
 * width across chunks and counts pictures packed ahead in one chunk. displayPositions and
 * shownAtDecodeTimes then map decode order to display order.
 */
#include "Core/Container/Mpeg4Video.hpp"

#include <algorithm>

namespace korvel {

namespace {

constexpr uint8_t vopCode = 0xB6;

struct Unreadable {};

// Reads most significant bit first and throws Unreadable instead of reading past the end.
class BitReader {
public:
    explicit BitReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    uint32_t bits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            if (position_ >= bytes_.size() * 8) throw Unreadable{};
            v = (v << 1) | ((bytes_[position_ / 8] >> (7 - position_ % 8)) & 1);
            ++position_;
        }
        return v;
    }
    bool flag() { return bits(1) != 0; }

private:
    std::span<const uint8_t> bytes_;
    size_t position_ = 0;
};

// Positions of the start codes (00 00 01 xx) in `bytes`, with their codes.
std::vector<std::pair<size_t, uint8_t>> startCodes(std::span<const uint8_t> bytes) {
    std::vector<std::pair<size_t, uint8_t>> out;
    for (size_t i = 0; i + 3 < bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
            out.emplace_back(i, bytes[i + 3]);
            // With the loop's ++i, scanning resumes after the code byte: 00 00 01 B6 at 0 gives
            // (0, 0xB6), and the next check starts at 4.
            i += 2;
        }
    }
    return out;
}

// Skips the header fields up to the time resolution and returns the fewest bits, at least one,
// whose range reaches it: resolution 30 gives 5, since 2^5 = 32 ≥ 30.
int layerTimeBits(std::span<const uint8_t> layer) {
    BitReader r(layer);
    r.bits(1); // random_accessible_vol
    r.bits(8); // video_object_type_indication
    int verid = 1;
    if (r.flag()) {
        verid = static_cast<int>(r.bits(4));
        r.bits(3); // priority
    }
    if (r.bits(4) == 15) r.bits(16); // extended pixel aspect
    if (r.flag()) {                  // vol_control_parameters
        r.bits(3);                   // chroma_format, low_delay
        if (r.flag()) {              // vbv_parameters
            r.bits(16);
            r.bits(16);
            r.bits(16);
            r.bits(15);
            r.bits(16);
        }
    }
    const uint32_t shape = r.bits(2);
    if (shape == 3 && verid != 1) r.bits(4);
    if (!r.flag()) throw Unreadable{}; // marker
    const uint32_t resolution = r.bits(16);
    if (resolution == 0) throw Unreadable{};
    int bits = 1;
    while ((uint32_t{1} << bits) < resolution) ++bits;
    return bits;
}

// Skips the four start-code bytes. A short or broken header leaves coded at its Vop default.
Mpeg4Video::Vop vopAt(std::span<const uint8_t> vop, std::optional<int> timeBits) {
    Mpeg4Video::Vop out;
    try {
        BitReader r(vop.subspan(4));
        out.type = static_cast<Mpeg4Video::VopType>(r.bits(2));
        if (!timeBits) return out;
        // modulo_time_base: one bit per whole second, closed by a zero.
        for (int seconds = 0; r.flag(); ++seconds) {
            // Caps the run of seconds so a long stream of one bits ends early.
            if (seconds > 64) throw Unreadable{};
        }
        if (!r.flag()) return out; // marker broken: read no further
        r.bits(*timeBits);
        if (!r.flag()) return out;
        out.coded = r.flag();
    } catch (const Unreadable&) {
    }
    return out;
}

} // namespace

std::optional<int> Mpeg4Video::timeIncrementBits(std::span<const uint8_t> bytes) {
    std::optional<int> out;
    const auto codes = startCodes(bytes);
    for (size_t k = 0; k < codes.size(); ++k) {
        const auto [at, code] = codes[k];
        if (code < 0x20 || code > 0x2F) continue;
        // A layer header runs up to the next start code. The last readable header wins, and
        // unreadable ones are skipped.
        const size_t end = k + 1 < codes.size() ? codes[k + 1].first : bytes.size();
        try {
            out = layerTimeBits(bytes.subspan(at + 4, end - at - 4));
        } catch (const Unreadable&) {
        }
    }
    return out;
}

std::vector<Mpeg4Video::Vop> Mpeg4Video::vops(std::span<const uint8_t> chunk, std::optional<int> timeBits) {
    std::vector<size_t> starts;
    for (const auto& [at, code] : startCodes(chunk)) {
        if (code == vopCode) starts.push_back(at);
    }
    std::vector<Vop> out;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : chunk.size();
        Vop v = vopAt(chunk.subspan(starts[k], end - starts[k]), timeBits);
        // The first picture starts at 0 so it takes any bytes before it. Starts at 10 and 50 in 80
        // bytes give (0, 50) and (50, 30).
        v.offset = k == 0 ? 0 : starts[k];
        v.size = end - v.offset;
        out.push_back(v);
    }
    return out;
}

std::vector<Mpeg4Video::Vop> Mpeg4Video::Unpacker::pictures(std::span<const uint8_t> chunk) {
    // A chunk with no readable layer header keeps the width found earlier.
    if (auto bits = timeIncrementBits(chunk)) timeBits_ = bits;
    auto found = vops(chunk, timeBits_);
    // A chunk holding one uncoded picture stands in for a picture an earlier chunk packed ahead,
    // so it yields nothing.
    if (packedAhead_ > 0 && found.size() == 1 && !found.front().coded) {
        --packedAhead_;
        found.clear();
        return found;
    }
    if (found.empty()) found.push_back({0, chunk.size(), VopType::predicted, false});
    // found holds at least one picture here, so size minus one can't wrap.
    packedAhead_ += found.size() - 1;
    return found;
}

// Holds each non-B picture until the next non-B one. B pictures show at once. I P B B P gives 0 3
// 1 2 4.
std::vector<size_t> Mpeg4Video::displayPositions(const std::vector<VopType>& decodeOrder) {
    std::vector<size_t> out(decodeOrder.size());
    std::optional<size_t> held;
    size_t next = 0;
    for (size_t i = 0; i < decodeOrder.size(); ++i) {
        if (decodeOrder[i] == VopType::bidirectional) {
            out[i] = next++;
            continue;
        }
        if (held) out[*held] = next++;
        held = i;
    }
    if (held) out[*held] = next++;
    return out;
}

std::vector<int64_t> Mpeg4Video::shownAtDecodeTimes(const std::vector<VopType>& decodeOrder,
                                                    const std::vector<int64_t>& decodeTimes, int64_t end,
                                                    bool heldBack) {
    const auto shownAt = displayPositions(decodeOrder);
    const bool reordered = std::find(decodeOrder.begin(), decodeOrder.end(), VopType::bidirectional) != decodeOrder.end();
    // When heldBack and any B picture exists, each picture shows one decode slot later. Slots past
    // the list take end.
    const size_t late = heldBack && reordered ? 1 : 0;
    std::vector<int64_t> out(shownAt.size());
    for (size_t i = 0; i < shownAt.size(); ++i) {
        const size_t place = shownAt[i] + late;
        out[i] = place < decodeTimes.size() ? decodeTimes[place] : end;
    }
    return out;
}

} // namespace korvel
