/*
 * Checks WaveHeader::dataBytes against hand-built RIFF and RF64 headers, each a form id, a zero
 * size, WAVE and chunks whose stated size need not match the bytes that follow. Each case expects
 * the data chunk's byte count or nullopt.
 */
#include "Core/Container/WaveHeader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace korvel;

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the low width bytes of v, least significant first, the order RIFF sizes are stored in.
void putLittle(Bytes& b, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The stated size and the zeros after it are set apart, so a chunk can claim more or fewer bytes
// than it holds, as the odd-chunk and past-the-bytes cases need.
Bytes chunk(const std::string& id, uint64_t statedSize, size_t payload) {
    Bytes b(id.begin(), id.end());
    putLittle(b, statedSize, 4);
    b.insert(b.end(), payload, 0);
    return b;
}
// The form's own size field is always zero, so only the form id and the chunks differ between
// cases.
Bytes wave(const std::string& form, std::initializer_list<Bytes> chunks) {
    Bytes b(form.begin(), form.end());
    putLittle(b, 0, 4);
    b.insert(b.end(), {'W', 'A', 'V', 'E'});
    for (const auto& c : chunks) b.insert(b.end(), c.begin(), c.end());
    return b;
}
// The ds64 body in RF64 order: 64-bit RIFF size, 64-bit data size, 64-bit sample count and 32-bit
// table length, 28 bytes; only the data size is set.
Bytes ds64(uint64_t dataSize) {
    Bytes b = chunk("ds64", 28, 0);
    putLittle(b, 0, 8);
    putLittle(b, dataSize, 8);
    putLittle(b, 0, 8);
    putLittle(b, 0, 4);
    return b;
}

} // namespace

// Under RF64 a data size of all ones is read from ds64, giving 5 << 32; without ds64 the size is
// unknown, and under RIFF the same value is a placeholder.
TEST(WaveHeader, DataBytesAreWhatTheHeaderStates) {
    const Bytes fmt = chunk("fmt ", 16, 16);
    struct Case {
        const char* name;
        Bytes head;
        std::optional<uint64_t> bytes;
    } cases[] = {
        {"plain", wave("RIFF", {fmt, chunk("data", 192000, 0)}), 192000},
        // The size is the header's, whatever the file still holds after it.
        {"more than follows", wave("RIFF", {fmt, chunk("data", 384000, 10)}), 384000},
        // An odd chunk before the data is padded to an even length.
        {"odd chunk first", wave("RIFF", {fmt, chunk("LIST", 3, 4), chunk("data", 100, 0)}), 100},
        {"wide", wave("RF64", {ds64(uint64_t{5} << 32), fmt, chunk("data", 0xFFFF'FFFF, 0)}), uint64_t{5} << 32},
        {"wide without ds64", wave("RF64", {fmt, chunk("data", 0xFFFF'FFFF, 0)}), std::nullopt},
        {"left open", wave("RIFF", {fmt, chunk("data", 0xFFFF'FFFF, 0)}), std::nullopt},
        {"left empty", wave("RIFF", {fmt, chunk("data", 0, 0)}), std::nullopt},
        // Stand-ins of writers that can't go back to fill the length in.
        {"just under 2 GiB", wave("RIFF", {fmt, chunk("data", 0x7FFF'F000, 0)}), std::nullopt},
        {"signed all ones", wave("RIFF", {fmt, chunk("data", 0x7FFF'FFFF, 0)}), std::nullopt},
        {"near all ones", wave("RIFF", {fmt, chunk("data", 0xFFFF'F000, 0)}), std::nullopt},
        // Real lengths beside them stand.
        {"2 GiB less a megabyte", wave("RIFF", {fmt, chunk("data", 0x7FF0'0000, 0)}), 0x7FF0'0000},
        {"2 GiB", wave("RIFF", {fmt, chunk("data", 0x8000'0000, 0)}), 0x8000'0000},
        {"no data chunk", wave("RIFF", {fmt}), std::nullopt},
        {"no WAVE", wave("RIFX", {fmt, chunk("data", 100, 0)}), std::nullopt},
        {"a chunk past the bytes", wave("RIFF", {chunk("fmt ", 0xFFFF'FFF0, 0), chunk("data", 100, 0)}), std::nullopt},
        {"too short", Bytes{'R', 'I', 'F', 'F'}, std::nullopt},
    };
    // The case name is printed so a failing case can be told apart.
    for (const auto& c : cases) EXPECT_EQ(WaveHeader::dataBytes(c.head), c.bytes) << c.name;
}
