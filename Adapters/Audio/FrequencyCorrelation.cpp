/*
 * Computes cross-correlation with transforms. of() zero-pads both signals to a power of two at
 * least lags plus the longer length, and transforms each forward. It multiplies the conjugate of
 * the reference spectrum by the delayed one, then transforms back. FFT wraps libavutil's
 * double-precision transforms: up to 2^17 points it is one call. Above that it splits the work
 * four-step into row and column transforms of about the square root of the size, joined by twiddle
 * factors.
 */
#include "Adapters/Audio/FrequencyCorrelation.hpp"

extern "C" {
#include <libavutil/tx.h>
}

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>

namespace korvel::FrequencyCorrelation {

namespace {

using Complex = AVComplexDouble;

struct TxFree {
    // av_tx_uninit takes the address of the pointer, so the by-value copy is passed by address.
    void operator()(AVTXContext* context) const { av_tx_uninit(&context); }
};
using TxContext = std::unique_ptr<AVTXContext, TxFree>;

// libavutil's transforms are fast up to 2^17 points and crawl beyond, so a
// longer transform is split into two passes of shorter ones (four-step).
constexpr int longestDirect = 1 << 17;

class FFT {
public:
    FFT(int64_t size, bool inverse) : size_(size), inverse_(inverse) {
        if (size <= longestDirect) {
            first_ = make(size, run1_);
            rows_ = size;
            columns_ = 1;
            return;
        }
        int bits = 0;
        while ((int64_t{1} << bits) < size) ++bits;
        // Rows get the smaller half of the bits: 2^19 points give 512 rows of 1024 columns. The
        // division is exact because of() asks only for powers of two.
        rows_ = int64_t{1} << (bits / 2);
        columns_ = size / rows_;
        first_ = make(rows_, run1_);
        second_ = make(columns_, run2_);
    }

    bool valid() const { return first_ && (columns_ == 1 || second_); }

    // X[k] = Σ x[n] e^(∓2πi nk / N), unnormalised; the sign is + for the inverse.
    void run(const std::vector<Complex>& in, std::vector<Complex>& out) {
        out.resize(static_cast<size_t>(size_));
        if (columns_ == 1) {
            // The library's function takes a non-const input and a stride in bytes.
            run1_(first_.get(), out.data(), const_cast<Complex*>(in.data()), sizeof(Complex));
            return;
        }
        const double sign = inverse_ ? 1.0 : -1.0;
        std::vector<Complex> middle(static_cast<size_t>(size_));
        std::vector<Complex> line(static_cast<size_t>(std::max(rows_, columns_)));
        std::vector<Complex> done(line.size());
        // Transforms of length `rows_` down each column, then twiddles.
        for (int64_t c = 0; c < columns_; ++c) {
            // Input index c + columns·r: column c gathers every columns-th sample, starting at c.
            for (int64_t r = 0; r < rows_; ++r) line[static_cast<size_t>(r)] = in[static_cast<size_t>(c + columns_ * r)];
            run1_(first_.get(), done.data(), line.data(), sizeof(Complex));
            for (int64_t k = 0; k < rows_; ++k) {
                // Reducing c·k modulo the size keeps the angle within one turn, which keeps cos
                // and sin accurate for large indices.
                const double angle = sign * 2.0 * M_PI * static_cast<double>((c * k) % size_) / static_cast<double>(size_);
                const double wr = std::cos(angle), wi = std::sin(angle);
                const Complex v = done[static_cast<size_t>(k)];
                middle[static_cast<size_t>(c * rows_ + k)] = {v.re * wr - v.im * wi, v.re * wi + v.im * wr};
            }
        }
        // Transforms of length `columns_` across.
        for (int64_t k = 0; k < rows_; ++k) {
            for (int64_t c = 0; c < columns_; ++c) line[static_cast<size_t>(c)] = middle[static_cast<size_t>(c * rows_ + k)];
            run2_(second_.get(), done.data(), line.data(), sizeof(Complex));
            // Writing to k + rows·k2 interleaves the row results back into natural frequency
            // order.
            for (int64_t c = 0; c < columns_; ++c) out[static_cast<size_t>(k + rows_ * c)] = done[static_cast<size_t>(c)];
        }
    }

private:
    TxContext make(int64_t length, av_tx_fn& run) const {
        AVTXContext* context = nullptr;
        // A scale of 1 leaves both directions unnormalised; of() divides by the size itself.
        const double scale = 1.0;
        // Unaligned mode is asked for because vector storage promises no alignment beyond the
        // element type.
        if (av_tx_init(&context, &run, AV_TX_DOUBLE_FFT, inverse_ ? 1 : 0, static_cast<int>(length), &scale,
                       AV_TX_UNALIGNED) < 0)
            return nullptr;
        return TxContext(context);
    }

    int64_t size_;
    bool inverse_;
    int64_t rows_ = 0, columns_ = 0;
    TxContext first_, second_;
    av_tx_fn run1_ = nullptr, run2_ = nullptr;
};

} // namespace

std::vector<double> of(const std::vector<double>& r, const std::vector<double>& d, int64_t lags) {
    const int64_t n = static_cast<int64_t>(std::max(r.size(), d.size()));
    int64_t size = 1;
    int bits = 0;
    // Example: 1000 samples and 100 lags need 1100 points, so the size is 2048 (bits 11). The
    // padding keeps the circular transform from wrapping the signal's end into the first lags.
    while (size < lags + n) {
        size <<= 1;
        ++bits;
    }
    // Above 2^30 points the call gives the empty result, as it does when a transform context can't
    // be made.
    if (bits > 30) return {};
    FFT forward(size, false), inverse(size, true);
    if (!forward.valid() || !inverse.valid()) return {};

    std::vector<Complex> in(static_cast<size_t>(size), Complex{0.0, 0.0}), R, D, X;
    for (size_t i = 0; i < r.size(); ++i) in[i] = {r[i], 0.0};
    forward.run(in, R);
    std::fill(in.begin(), in.end(), Complex{0.0, 0.0});
    for (size_t i = 0; i < d.size(); ++i) in[i] = {d[i], 0.0};
    forward.run(in, D);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = {R[i].re * D[i].re + R[i].im * D[i].im, R[i].re * D[i].im - R[i].im * D[i].re};
    inverse.run(in, X);
    std::vector<double> c(static_cast<size_t>(lags));
    // Dividing by the size undoes the unnormalised inverse.
    for (int64_t k = 0; k < lags; ++k) c[static_cast<size_t>(k)] = X[static_cast<size_t>(k)].re / static_cast<double>(size);
    return c;
}

} // namespace korvel::FrequencyCorrelation
