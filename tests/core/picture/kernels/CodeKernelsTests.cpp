// The table codes' vector loop against its scalar reference, on each
// instruction set compiled in that this processor runs (the baseline too).
#include "Core/Picture/Kernels/CodeKernels.hpp"

#include <gtest/gtest.h>
#include <hwy/tests/hwy_gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace korvel;

namespace {
class CodeTargets : public hwy::TestWithParamTarget {};
HWY_TARGET_INSTANTIATE_TEST_SUITE_P(CodeTargets);

// A curve's table from the least value of each code but the first.
struct Curve {
    std::array<int32_t, CodeKernels::Table::lastRun + 1> firstOfRun{};
    std::array<float, 256> next{};
    template <class Start> explicit Curve(Start start) {
        for (int k = 0; k < 255; ++k) next[static_cast<size_t>(k)] = start(k + 1);
        next[255] = std::numeric_limits<float>::quiet_NaN();
        size_t c = 0;
        for (uint32_t run = 0; run <= CodeKernels::Table::lastRun; ++run) {
            while (next[c] <= std::bit_cast<float>(run << CodeKernels::Table::runBits)) ++c;
            firstOfRun[run] = static_cast<int32_t>(c);
        }
    }
    CodeKernels::Table table() const { return {firstOfRun.data(), next.data()}; }
};
} // namespace

TEST_P(CodeTargets, CodesAreTheReferencesOwn) {
    // A gentle curve, and one whose codes all start within one run, where
    // values climb past two codes and the vector loop hands them on.
    const Curve curves[] = {Curve([](int k) { return std::pow((k - 0.5f) / 255.0f, 2.0f); }),
                            Curve([](int k) { return 0.5f + static_cast<float>(k) * 0x1p-20f; })};
    for (const Curve& curve : curves) {
        const CodeKernels::Table table = curve.table();
        std::vector<float> values = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                     -std::numeric_limits<float>::infinity(), -0.0f, 1e-40f, 1.0f, 3.0f, -1.0f};
        // Each code's start and its neighbours, then values all over.
        for (float start : curve.next) {
            values.insert(values.end(), {start, std::nextafter(start, -1.0f), std::nextafter(start, 2.0f)});
        }
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> any(-0.1f, 1.2f);
        for (int i = 0; i < 100000; ++i) values.push_back(any(rng));
        for (int i = 0; i < 1000; ++i) values.push_back(std::ldexp(any(rng), -(i % 40)));
        // Every length up to a few vectors, then all at once.
        for (int count = 0; count < 70; ++count) {
            std::vector<uint8_t> got(static_cast<size_t>(count)), want(static_cast<size_t>(count));
            CodeKernels::codes(values.data() + count, count, table, got.data());
            CodeKernels::codesReference(values.data() + count, count, table, want.data());
            ASSERT_EQ(got, want) << count << " values";
        }
        std::vector<uint8_t> got(values.size()), want(values.size());
        CodeKernels::codes(values.data(), static_cast<int>(values.size()), table, got.data());
        CodeKernels::codesReference(values.data(), static_cast<int>(values.size()), table, want.data());
        for (size_t i = 0; i < values.size(); ++i) {
            ASSERT_EQ(got[i], want[i]) << values[i];
            // The reference is the count of codes started at or below the value.
            const float l = values[i] > 0 ? values[i] : 0.0f;
            int c = 0;
            while (c < 255 && curve.next[static_cast<size_t>(c)] <= l) ++c;
            ASSERT_EQ(want[i], c) << values[i];
        }
    }
}
