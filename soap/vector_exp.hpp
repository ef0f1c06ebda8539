// exp over an array, written so that the compiler vectorises it: range
// reduction by a multiple of ln 2, a Taylor polynomial of degree 13 on
// |r| <= ln 2 / 2 and the power of two put straight into the exponent bits.
// Within 2 ulp of the correctly rounded value; arguments whose result would
// overflow, be subnormal or zero, and NaN, go to std::exp. Every caller on
// every road uses this one routine, and without contraction into FMA any
// vector width performs the same IEEE operations, so results are the same
// bits whatever clone or thread computes them.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zentravolix {

inline void exp_array(const double* x, double* out, std::size_t count) {
    constexpr double kLog2e = 1.4426950408889634;
    constexpr double kLn2Hi = 0.693147180369123816490;  // trailing zeros: n * hi is exact
    constexpr double kLn2Lo = 1.90821492927058770002e-10;
    constexpr double kShifter = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer
    constexpr double kLowest = -708.0;                // 2^n stays a normal number above this
    constexpr double kHighest = 709.0;
    uint64_t shifter_bits = 0;
    std::memcpy(&shifter_bits, &kShifter, sizeof kShifter);
    // Whether every argument is in range, as a mask reduction in the same
    // loop (a test and branch per argument would not vectorise).
    int64_t all_inside = 1;
    for (std::size_t i = 0; i < count; ++i) {
        // No branch in this loop, so that it vectorises: arguments outside
        // the range give garbage here and are replaced below.
        const double v = x[i];
        all_inside &= static_cast<int64_t>(v >= kLowest) & static_cast<int64_t>(v <= kHighest);
        const double t = v * kLog2e + kShifter;
        const double n = t - kShifter;
        const double r = (v - n * kLn2Hi) - n * kLn2Lo;
        double p = 1.0 / 6227020800.0;  // 1 / 13!
        p = p * r + 1.0 / 479001600.0;
        p = p * r + 1.0 / 39916800.0;
        p = p * r + 1.0 / 3628800.0;
        p = p * r + 1.0 / 362880.0;
        p = p * r + 1.0 / 40320.0;
        p = p * r + 1.0 / 5040.0;
        p = p * r + 1.0 / 720.0;
        p = p * r + 1.0 / 120.0;
        p = p * r + 1.0 / 24.0;
        p = p * r + 1.0 / 6.0;
        p = p * r + 0.5;
        p = p * r + 1.0;
        p = p * r + 1.0;
        uint64_t t_bits = 0;
        std::memcpy(&t_bits, &t, sizeof t);
        const uint64_t scale_bits = (t_bits - shifter_bits + 1023U) << 52U;
        double scale = 0.0;
        std::memcpy(&scale, &scale_bits, sizeof scale);
        out[i] = p * scale;
    }
    if (all_inside != 0) {
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (!(x[i] >= kLowest && x[i] <= kHighest)) {
            out[i] = std::exp(x[i]);
        }
    }
}

}  // namespace zentravolix
