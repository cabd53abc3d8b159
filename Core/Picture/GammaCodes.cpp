#include "Core/Picture/GammaCodes.hpp"

#include "Core/Picture/Color/ColorMath.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

namespace korvel {

namespace {
// The exact code of a linear value: the curve in full, rounded.
uint8_t exactCode(float v) {
    double l = std::clamp(static_cast<double>(std::isnan(v) ? 0.0f : v), 0.0, 1.0);
    double e = ColorMath::encode709(static_cast<float>(l));
    return static_cast<uint8_t>(std::lround(std::clamp(e, 0.0, 1.0) * 255.0));
}

// The least linear value of each code (the curve rises, so the code of a
// value is the number of these at or below it); infinity for a code that
// nothing in [0, 1] reaches.
const std::array<float, 256>& codeStarts() {
    static const std::array<float, 256> starts = [] {
        std::array<float, 256> t{};
        const uint32_t top = std::bit_cast<uint32_t>(1.0f);
        for (int k = 1; k < 256; ++k) {
            if (exactCode(1.0f) < k) {
                t[static_cast<size_t>(k)] = std::numeric_limits<float>::infinity();
                continue;
            }
            // Non-negative floats sort as their bits.
            uint32_t lo = 0, hi = top;
            while (lo < hi) {
                uint32_t mid = lo + (hi - lo) / 2;
                if (exactCode(std::bit_cast<float>(mid)) >= k) hi = mid;
                else lo = mid + 1;
            }
            t[static_cast<size_t>(k)] = std::bit_cast<float>(lo);
        }
        return t;
    }();
    return starts;
}

// Codes by the top bits of a value's float: the code where each run of
// values sharing them starts. A run spans at most a 128th of its value,
// over which the curve climbs less than a code, so a step or two from
// there finds the code; values above 1 all start at 1's code.
struct CodeTable {
    std::array<int32_t, CodeKernels::Table::lastRun + 1> firstOfRun;
    std::array<float, 256> next;
    CodeKernels::Table view() const { return {firstOfRun.data(), next.data()}; }
};

} // namespace

const CodeKernels::Table& GammaCodes::table() {
    static const CodeTable table = [] {
        const std::array<float, 256>& starts = codeStarts();
        CodeTable t{};
        for (size_t c = 0; c < 255; ++c) t.next[c] = starts[c + 1];
        t.next[255] = std::numeric_limits<float>::quiet_NaN();
        int c = 0;
        for (uint32_t run = 0; run <= CodeKernels::Table::lastRun; ++run) {
            const float from = std::bit_cast<float>(run << CodeKernels::Table::runBits);
            while (t.next[static_cast<size_t>(c)] <= from) ++c;
            t.firstOfRun[run] = c;
        }
        return t;
    }();
    static const CodeKernels::Table view = table.view();
    return view;
}


uint8_t gammaCode(float linear) { return CodeKernels::code(GammaCodes::table(), linear); }
uint8_t exactGammaCode(float linear) { return exactCode(linear); }

} // namespace korvel
