#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace korvel {

// Values to the 8-bit codes of a rising curve by table, as vector code
// chosen for the processor at run time like the other kernels. The vector
// loop gives exactly what its scalar reference gives.
namespace CodeKernels {

// A rising curve's codes by the top bits of a value's float: each run of
// values sharing them starts at a known code, and a value climbs from there
// past every next start it reaches.
struct Table {
    static constexpr int runBits = 16;
    // The run of 1.0; larger values share it.
    static constexpr uint32_t lastRun = 0x3F800000u >> runBits;
    const int32_t* firstOfRun = nullptr; // lastRun + 1 codes
    const float* next = nullptr;         // 256: the least value of the code after each; not a number after the last
};

// The code of one value; one not above 0 (or not a number) is 0's.
inline uint8_t code(const Table& table, float v) {
    float l = v > 0 ? v : 0.0f;
    const uint32_t bits = std::bit_cast<uint32_t>(l) >> Table::runBits;
    size_t c = static_cast<size_t>(table.firstOfRun[bits < Table::lastRun ? bits : Table::lastRun]);
    while (table.next[c] <= l) ++c;
    return static_cast<uint8_t>(c);
}

// The codes of `count` values.
void codes(const float* values, int count, const Table& table, uint8_t* out);
void codesReference(const float* values, int count, const Table& table, uint8_t* out);

} // namespace CodeKernels
} // namespace korvel
