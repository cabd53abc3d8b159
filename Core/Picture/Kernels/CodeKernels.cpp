/*
 * Highway's foreach_target includes this file again for each instruction set, compiling Codes once
 * per target. codes dispatches at run time to the best target. codesReference is the scalar loop
 * for the tail and for any vector whose lanes need more than two steps, so every path returns what
 * CodeKernels::code gives.
 */
#include "Core/Picture/Kernels/CodeKernels.hpp"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "Core/Picture/Kernels/CodeKernels.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace korvel::CodeKernels::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void Codes(const float* HWY_RESTRICT values, int count, const Table& table, uint8_t* HWY_RESTRICT out) {
    const hn::ScalableTag<float> d;
    const hn::RebindToSigned<decltype(d)> di;
    const hn::RebindToUnsigned<decltype(d)> du;
    const hn::Rebind<uint8_t, decltype(d)> d8;
    const int n = static_cast<int>(hn::Lanes(d));
    const auto zero = hn::Zero(d);
    const auto lastRun = hn::Set(du, Table::lastRun);
    int i = 0;
    for (; i + n <= count; i += n) {
        const auto v = hn::LoadU(d, values + i);
        // Gt is false for NaN, so NaN and non-positive lanes become 0, as in code().
        const auto l = hn::IfThenElse(hn::Gt(v, zero), v, zero); // not a number is 0
        // A non-negative float's bits shifted by runBits pick its run; values above 1 clamp to 1's
        // run.
        const auto run = hn::Min(hn::ShiftRight<Table::runBits>(hn::BitCast(du, l)), lastRun);
        auto c = hn::GatherIndex(di, table.firstOfRun, hn::BitCast(di, run));
        // Most values climb a code or none; each step adds one where the
        // next code's start is reached.
        for (int step = 0; step < 2; ++step) {
            const auto reached = hn::RebindMask(di, hn::Le(hn::GatherIndex(d, table.next, c), l));
            // A true mask lane is all ones, which is -1, so subtracting it adds one to that lane's
            // code.
            c = hn::Sub(c, hn::VecFromMask(di, reached));
        }
        // If any lane could still climb, the whole vector is recomputed by the scalar loop.
        if (!hn::AllFalse(d, hn::Le(hn::GatherIndex(d, table.next, c), l))) {
            codesReference(values + i, n, table, out + i);
            continue;
        }
        // Codes never exceed 255, so the narrowing to 8 bits is exact.
        hn::StoreU(hn::DemoteTo(d8, c), d8, out + i);
    }
    // The remaining values, fewer than one vector's worth, go through the scalar loop.
    if (i < count) codesReference(values + i, count - i, table, out + i);
}

} // namespace korvel::CodeKernels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace korvel::CodeKernels {

HWY_EXPORT(Codes);

void codes(const float* values, int count, const Table& table, uint8_t* out) {
    HWY_DYNAMIC_DISPATCH(Codes)(values, count, table, out);
}

void codesReference(const float* values, int count, const Table& table, uint8_t* out) {
    for (int i = 0; i < count; ++i) out[i] = code(table, values[i]);
}

} // namespace korvel::CodeKernels
#endif
