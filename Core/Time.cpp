/*
 * Converts between microseconds and seconds, frames and timescale ticks. The rounding variants go
 * through doubles and roundedToInt64, while the whole variants go through mulDiv's 128-bit
 * product, truncating toward zero. floorTicks rounds toward the past. Every integer result outside
 * int64 throws TimeOverflow, as does a zero divisor in mulDiv.
 */
#include "Core/Time.hpp"

#include <cmath>

namespace korvel::Microseconds {

int64_t roundedToInt64(double value) {
    double r = std::round(value);
    // The negated comparison also catches NaN. 2^63 itself is excluded because it lies just past
    // INT64_MAX, while −2^63 fits.
    if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) throw TimeOverflow();
    return static_cast<int64_t>(r);
}

int64_t mulDiv(int64_t a, int64_t b, int64_t c) {
    if (c == 0) throw TimeOverflow();
    // Any two int64 values multiply within __int128, so only the quotient can overflow.
    __int128 q = static_cast<__int128>(a) * b / c;
    if (q > INT64_MAX || q < INT64_MIN) throw TimeOverflow();
    return static_cast<int64_t>(q);
}

int64_t of(double seconds) { return roundedToInt64(seconds * 1'000'000.0); }

int64_t wholeOfSeconds(double seconds) {
    double t = std::trunc(seconds * 1'000'000.0);
    if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) throw TimeOverflow();
    return static_cast<int64_t>(t);
}

int64_t frames(int64_t us, int64_t rate) {
    return roundedToInt64(static_cast<double>(us) * static_cast<double>(rate) / 1'000'000.0);
}

int64_t wholeFrames(int64_t us, int64_t rate) { return mulDiv(us, rate, perSecond); }

double framePosition(int64_t us, int64_t rate) {
    return static_cast<double>(us) * static_cast<double>(rate) / 1'000'000.0;
}

int64_t ofFrames(int64_t frames, int64_t rate) {
    return roundedToInt64(static_cast<double>(frames) * 1'000'000.0 / static_cast<double>(rate));
}

int64_t wholeOfFrames(int64_t frames, int64_t rate) { return mulDiv(frames, perSecond, rate); }

int64_t ticks(int64_t us, int32_t timescale) {
    return roundedToInt64(static_cast<double>(us) * static_cast<double>(timescale) / 1'000'000.0);
}

int64_t wholeTicks(int64_t us, int32_t timescale) { return mulDiv(us, timescale, perSecond); }

int64_t floorTicks(int64_t us, int32_t timescale) {
    if (timescale <= 0) throw TimeOverflow();
    const __int128 product = static_cast<__int128>(us) * timescale;
    __int128 q = product / perSecond;
    // Division truncates toward zero, so a negative inexact quotient is stepped down one. −1 µs at
    // timescale 600 is −600/10^6, which truncates to 0 and floors to −1.
    if (product % perSecond != 0 && product < 0) --q;
    if (q > INT64_MAX || q < INT64_MIN) throw TimeOverflow();
    return static_cast<int64_t>(q);
}

int64_t ofTicks(int64_t ticks, int32_t timescale) {
    return roundedToInt64(static_cast<double>(ticks) * 1'000'000.0 / static_cast<double>(timescale));
}

} // namespace korvel::Microseconds
