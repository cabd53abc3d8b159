#include "Core/Audio/TimeScale.hpp"

#include "Core/Audio/PCMAudio.hpp"
#include "Core/Audio/AudioKernels.hpp"
#include "Core/Audio/PCMSource.hpp"
#include "korvel-engine/Jobs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>

namespace korvel::TimeScale {

namespace {

constexpr int64_t window = 1'920;    // 40 ms
constexpr int64_t hop = 960;         // half a window
constexpr int64_t searchRange = 480; // ± 10 ms
constexpr int64_t decimation = 4;
constexpr int64_t products = window / decimation;
constexpr int64_t candidates = 2 * searchRange / decimation + 1;
constexpr int64_t minimumFrames = 2 * window;
constexpr float weightFloor = 0.001f;

// Stretches of one channel, silence outside it, read a window at a time:
// a stretch reads its input where the output it makes lands, and no more.
class Input {
public:
    using Read = std::function<void(int64_t from, int64_t count, float* out)>;

    // `read` is only asked for frames inside [0, n); `ahead` more are read
    // with each window, for the next ones to come from.
    Input(int64_t n, Read read, int64_t ahead) : n_(n), read_(std::move(read)), ahead_(ahead) {}

    // Samples [from, from + count).
    const float* at(int64_t from, int64_t count) {
        if (from >= base_ && from + count <= base_ + held_) return buffer_.data() + (from - base_);
        base_ = from;
        held_ = count + ahead_;
        buffer_.assign(static_cast<size_t>(held_), 0.0f);
        const int64_t a = std::max<int64_t>(from, 0);
        const int64_t b = std::min(from + held_, n_);
        if (b > a) read_(a, b - a, buffer_.data() + (a - from));
        return buffer_.data();
    }
    float sample(int64_t at) { return *this->at(at, 1); }

private:
    int64_t n_;
    Read read_;
    int64_t ahead_;
    std::vector<float> buffer_;
    int64_t base_ = 0;
    int64_t held_ = 0;
};

// The first `frames` samples of a resampling of n samples to `count`.
template <class Sample> std::vector<float> resampledHead(int64_t n, int64_t count, int64_t frames, Sample&& sample) {
    const size_t m = static_cast<size_t>(std::min(count, frames));
    if (n >= 2 && count >= 2) {
        std::vector<float> out(m);
        for (size_t i = 0; i < m; ++i) {
            const double p = static_cast<double>(n - 1) * static_cast<double>(i) / static_cast<double>(count - 1);
            const int64_t k = static_cast<int64_t>(std::floor(p));
            const int64_t k2 = std::min(n - 1, k + 1);
            const float f = static_cast<float>(p - static_cast<double>(k));
            out[i] = (1.0f - f) * sample(k) + f * sample(k2);
        }
        return out;
    }
    return std::vector<float>(m, n == 0 ? 0.0f : sample(0));
}

// Read past what a hop needs, for the next hops, while they move through the
// input slowly enough to use it: about sixteen hops' worth.
int64_t readAhead(double speed) {
    const double step = speed * static_cast<double>(hop);
    return step < 8'192 ? std::clamp<int64_t>(static_cast<int64_t>(step * 16), window, 32'768) : 0;
}

// The first `frames` samples of the stretch of n samples.
std::vector<float> stretchHead(int64_t n, double speed, int64_t frames, const Input::Read& read) {
    const double length = std::round(static_cast<double>(n) / speed);
    if (!(length <= static_cast<double>(PCMAudio::maximumFrames)))
        throw EngineFailure::invalidParams("The track's speed makes its sound longer than 4 hours.");
    const int64_t d = static_cast<int64_t>(length);
    const int64_t m = std::max<int64_t>(0, std::min(d, frames));
    if (d < 1 || m < 1) return {};
    Input ahead(n, read, readAhead(speed));
    if (n < minimumFrames || d < minimumFrames)
        return resampledHead(n, d, m, [&](int64_t k) { return ahead.sample(k); });

    std::vector<float> w(window);
    for (int64_t i = 0; i < window; ++i)
        w[static_cast<size_t>(i)] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * static_cast<double>(i) / window)));
    // Hops at or past `m` add only to samples past it.
    std::vector<float> output(static_cast<size_t>(m + window), 0.0f);
    std::vector<float> weight(static_cast<size_t>(m + window), 0.0f);
    const int64_t last = n - window;
    // Where the previous segment's input goes on, and where the ideal one starts.
    Input near(n, read, readAhead(speed));

    // Every candidate start shares the ideal start's residue modulo 4, so the
    // decimated candidates form one contiguous sequence and their scores one
    // correlation with the decimated continuation.
    constexpr int64_t paddedCandidates = (candidates + 7) / 8 * 8;
    std::vector<float> sequence(static_cast<size_t>(paddedCandidates + products), 0.0f);
    std::vector<float> reference(static_cast<size_t>(products));
    std::vector<float> scores(static_cast<size_t>(paddedCandidates));

    int64_t previous = 0;
    for (int64_t o = 0; o < m; o += hop) {
        const int64_t h = static_cast<int64_t>(speed * static_cast<double>(o));
        int64_t g = 0;
        if (o > 0) {
            const int64_t c = previous + hop;
            g = std::clamp<int64_t>(h, 0, last);
            if (c <= last) {
                const int64_t lowest = h - searchRange;
                const float* r = near.at(c, window);
                for (int64_t j = 0; j < products; ++j) reference[static_cast<size_t>(j)] = r[decimation * j];
                const float* x = ahead.at(lowest, decimation * (paddedCandidates + products));
                for (int64_t k = 0; k < paddedCandidates + products; ++k)
                    sequence[static_cast<size_t>(k)] = x[decimation * k];
                AudioKernels::correlate(sequence.data(), reference.data(), static_cast<int>(products), scores.data(),
                                        static_cast<int>(paddedCandidates));
                bool found = false;
                float best = 0;
                for (int64_t k = 0; k < candidates; ++k) {
                    const int64_t t = lowest + decimation * k;
                    if (t < 0 || t > last) continue;
                    const float score = scores[static_cast<size_t>(k)];
                    if (!found || score > best) {
                        best = score;
                        g = t;
                        found = true;
                    }
                }
            }
        }
        const float* x = ahead.at(g, window);
        for (int64_t i = 0; i < window && g + i < n; ++i) {
            output[static_cast<size_t>(o + i)] += x[i] * w[static_cast<size_t>(i)];
            weight[static_cast<size_t>(o + i)] += w[static_cast<size_t>(i)];
        }
        previous = g;
    }
    for (int64_t i = 0; i < m; ++i)
        if (weight[static_cast<size_t>(i)] > weightFloor) output[static_cast<size_t>(i)] /= weight[static_cast<size_t>(i)];
    output.resize(static_cast<size_t>(m));
    return output;
}

} // namespace

std::vector<float> resampled(const std::vector<float>& samples, size_t count) {
    const auto n = static_cast<int64_t>(samples.size());
    const auto m = static_cast<int64_t>(count);
    return resampledHead(n, m, m, [&](int64_t k) { return samples[static_cast<size_t>(k)]; });
}

std::vector<float> stretch(const std::vector<float>& samples, double speed) {
    if (speed == 1.0 || !(speed > 0)) return samples;
    const float* x = samples.data();
    return stretchHead(static_cast<int64_t>(samples.size()), speed, PCMAudio::maximumFrames + 1,
                       [x](int64_t from, int64_t count, float* out) { std::copy(x + from, x + from + count, out); });
}

std::vector<float> stretch(const PCMSource& input, int channel, double speed, int64_t frames) {
    const int64_t n = input.frameCount();
    if (speed == 1.0 || !(speed > 0)) {
        const int64_t m = std::clamp<int64_t>(frames, 0, n);
        std::vector<float> out(static_cast<size_t>(m));
        if (m > 0) input.read(channel, 0, m, out.data());
        return out;
    }
    return stretchHead(n, speed, frames, [&input, channel](int64_t from, int64_t count, float* out) {
        input.read(channel, from, count, out);
    });
}

} // namespace korvel::TimeScale
