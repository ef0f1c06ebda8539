/*
 * Evaluates the special functions of the reciprocal-space expansion in double precision, and
 * reports any non-finite or unconverged result through throw_radial_overflow. hyp1f1_negative is
 * the centre: it chooses between the direct series, an exact terminating polynomial and the Kummer
 * form e^z 1F1(beta - a; beta; -z). kummer_f builds that last value by upward recurrence from
 * kummer_k. lode_radial_integrals turns the 1F1 into primitive GTO values at one |k| and mixes
 * them with the table's shared transform. lode_kernel and exponential_integral_e1 give the
 * potential's Fourier factor.
 */
#include "expansion/lode_functions.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "core/batch.hpp"
#include "core/numbers.hpp"
#include "expansion/radial.hpp"

namespace zentravolix {

namespace {

// The direct series of 1F1, stopped at 2e-15 relative.
double confluent_series(double a, double beta, double z) {
    double term = 1.0;
    double sum = 1.0;
    for (int j = 1; j <= 9999; ++j) {
        term = term * (a + j - 1) * z / ((beta + j - 1) * j);
        sum += term;
        if (std::fabs(term) <= 2e-15 * std::fabs(sum)) {
            return sum;
        }
        if (!is_finite_value(sum)) {
            break;
        }
    }
    // Reached when 9999 terms pass without the last term falling to 2e-15 of the sum, or once the
    // sum stops being finite.
    throw_radial_overflow();
}

// Up to this argument K is summed as its series, which is well conditioned
// for every alpha used here (after the first few terms all terms share one
// sign); above it the two-sided large-argument form is accurate.
constexpr double kMaxSeriesArgument = 1e4;

// e^z 1F1(alpha; beta; x) with x = -z > 0.
double kummer_k(double alpha, double beta, double x) {
    const double z = -x;
    if (x <= kMaxSeriesArgument) {
        // The series runs until it has converged, however many terms that
        // takes, and the partial sum is rescaled by exact powers of two
        // instead of overflowing; where it needs neither, the arithmetic is
        // the plain series. It also replaces the large-argument form just
        // above x = beta + 30, where that form is only good to about 1e-9.
        const int64_t limit = 500 + static_cast<int64_t>(4.0 * x);
        double term = 1.0;
        double sum = 1.0;
        int scale = 0;
        for (int64_t j = 1; j <= limit; ++j) {
            term = term * (alpha + static_cast<double>(j) - 1) * x / ((beta + static_cast<double>(j) - 1) * j);
            sum += term;
            if (!is_finite_value(sum)) {
                throw_radial_overflow();
            }
            if (sum != 0.0 && std::fabs(term / sum) < 1e-15) {
                // e^z 2^scale in extended precision: the exponent is large.
                const double value =
                    scale == 0 ? std::exp(z) * sum
                               : static_cast<double>(std::exp(static_cast<long double>(z) +
                                                              scale * 0.693147180559945309417232121458176568L)) *
                                     sum;
                if (!is_finite_value(value)) {
                    throw_radial_overflow();
                }
                return value;
            }
            // Dividing term and sum both by 2^900 is exact, and scale counts the removed powers.
            // They are restored only in the final exponent z + scale ln 2, where e^z is small
            // enough to absorb them.
            if (std::fabs(sum) > 0x1p900) {
                term = std::ldexp(term, -900);
                sum = std::ldexp(sum, -900);
                scale += 900;
            }
        }
        throw_radial_overflow();
    }
    // Large-argument form with 31-term partial sums: an e^{-x} branch weighted by
    // Gamma(beta)/Gamma(beta - alpha) and cos(pi alpha), plus a growing branch whose e^x cancels
    // e^z, weighted by Gamma(beta)/Gamma(alpha).
    double p = 1.0;
    double q = 1.0;
    double p_sum = 1.0;
    double q_sum = 1.0;
    for (int j = 1; j <= 30; ++j) {
        p = -p * (alpha + j - 1) * (j + alpha - beta) / (x * j);
        q = -q * (alpha - j) * (j + beta - alpha - 1) / (x * j);
        p_sum += p;
        q_sum += q;
    }
    // 1 / Gamma(alpha) with its sign (negative alpha is never an integer here).
    const double inv_gamma_sign = (alpha < 0.0 && std::tgamma(alpha) < 0.0) ? -1.0 : 1.0;
    const double value =
        std::cos(kPi * alpha) * std::exp(std::lgamma(beta) - std::lgamma(beta - alpha) + z) * std::pow(x, -alpha) *
            p_sum +
        inv_gamma_sign * std::exp(std::lgamma(beta) - std::lgamma(alpha)) * std::pow(x, alpha - beta) * q_sum;
    if (!is_finite_value(value)) {
        throw_radial_overflow();
    }
    return value;
}

// e^z 1F1(d; beta; x), upward from the fractional part of d.
double kummer_f(double d, double beta, double x) {
    if (d < 2.0) {
        return kummer_k(d, beta, x);
    }
    // Example d = 3.5: d0 = 0.5, the loop starts from K(0.5) and K(1.5) and runs twice, giving
    // K(2.5) and then K(3.5).
    const double whole = std::floor(d);
    const double d0 = d - whole;
    const int64_t steps = static_cast<int64_t>(whole);
    double previous = kummer_k(d0, beta, x);
    double current = kummer_k(d0 + 1.0, beta, x);
    double alpha = d0 + 1.0;
    for (int64_t s = 0; s < steps - 1; ++s) {
        // Three-term recurrence (beta - alpha) M(alpha - 1) + (2 alpha - beta + x) M(alpha) -
        // alpha M(alpha + 1) = 0, solved for M(alpha + 1); it is linear, so it holds unchanged for
        // the e^{-x}-scaled values.
        const double next = ((2.0 * alpha - beta + x) * current + (beta - alpha) * previous) / alpha;
        previous = current;
        current = next;
        alpha += 1.0;
    }
    if (!is_finite_value(current)) {
        throw_radial_overflow();
    }
    return current;
}

}  // namespace

double exponential_integral_e1(double x) {
    // For x < 1 the sum E1 = -gamma - ln x - sum over i >= 1 of (-x)^i / (i i!) converges quickly;
    // it stops once a piece is under 2e-16 of max(|sum|, 1).
    if (x < 1.0) {
        double term = 1.0;
        double sum = 0.0;
        for (int i = 1; i <= 199; ++i) {
            term = term * (-x) / i;  // (-x)^i / i!
            const double piece = term / i;
            sum += piece;
            if (std::fabs(piece) < 2e-16 * std::max(std::fabs(sum), 1.0)) {
                break;
            }
        }
        return -0.5772156649015329 - std::log(x) - sum;
    }
    // Continued fraction (modified Lentz), converges quickly for x >= 1.
    const double tiny = 1e-300;
    double b = x + 1.0;
    double c = 1.0 / tiny;
    double d = 1.0 / b;
    double h = d;
    for (int i = 1; i <= 1000; ++i) {
        const double an = -static_cast<double>(i) * i;
        b += 2.0;
        d = 1.0 / (an * d + b);
        c = b + an / c;
        const double delta = c * d;
        h *= delta;
        if (std::fabs(delta - 1.0) <= 1e-16) {
            break;
        }
    }
    return h * std::exp(-x);
}

double lode_kernel(int32_t p, double k, double dw) {
    // x = k^2 dw^2 / 2 is the Gaussian smearing exponent; p = 1 needs no special function.
    const double x = k * k * dw * dw / 2.0;
    if (p == 1) {
        return 4.0 * kPi * std::exp(-x) / (k * k);
    }
    static const double gamma_half[10] = {0.0, 0.0, 1.0, 0.0, 1.0, 1.329340388179137, 2.0, 3.3233509704478426,
                                          6.0, 11.631728396567448};
    const double pi32 = 5.568327996831708;
    const double four_sqrt_pi = 7.0898154036220635;
    // The p = 3 case takes 2 pi without reading the table, so gamma_half[3] is never used.
    const double pp = p == 3 ? 2.0 * kPi : pi32 * std::pow(2.0 * dw * dw, (3.0 - p) / 2.0) / gamma_half[p];
    const double ex = std::exp(-x);
    const double sx = std::sqrt(x);
    switch (p) {
        case 2:
            return pp * std::sqrt(kPi / x) * std::erfc(sx);
        case 3:
            return pp * exponential_integral_e1(x);
        case 4:
            return pp * 2.0 * (ex - std::sqrt(kPi * x) * std::erfc(sx));
        case 5:
            return pp * (ex - x * exponential_integral_e1(x));
        case 6:
            return pp * (four_sqrt_pi * std::pow(x, 1.5) * std::erfc(sx) + (2.0 - 4.0 * x) * ex) / 3.0;
        case 7:
            return pp * ((1.0 - x) * ex + x * x * exponential_integral_e1(x)) / 2.0;
        case 8:
            return pp * (-2.0 / 15.0) *
                   (four_sqrt_pi * std::pow(x, 2.5) * std::erfc(sx) + (2.0 * x - 3.0 - 4.0 * x * x) * ex);
        case 9:
            return pp * ((x * x - x + 2.0) * ex - x * x * x * exponential_integral_e1(x)) / 6.0;
        default:
            throw std::invalid_argument("LODE exponent must be between 1 and 9");
    }
}

double hyp1f1_negative(double a, double beta, double z) {
    const double x = -z;
    const double d = beta - a;
    // d = beta - a is the first parameter after the Kummer transform. For z >= -8 the direct
    // series is short, while below -8 the transformed series, with d > 0 and x > 0, has positive
    // terms and avoids the cancellation of the alternating direct one.
    if (d > 0.0) {
        return z >= -8.0 ? confluent_series(a, beta, z) : kummer_f(d, beta, x);
    }
    // A non-positive integer d = -J makes 1F1(d; beta; x) a polynomial of degree J, summed
    // exactly: J = 2 gives 1 - 2x/beta + x^2/(beta (beta + 1)).
    if (std::fabs(d - std::round(d)) <= 1e-12) {
        const int64_t big_j = static_cast<int64_t>(std::llround(-d));
        double w = 1.0;
        double sum = 1.0;
        for (int64_t j = 1; j <= big_j; ++j) {
            w = w * static_cast<double>(j - big_j - 1) * x / ((beta + static_cast<double>(j) - 1.0) * j);
            sum += w;
        }
        const double value = std::exp(z) * sum;
        if (!is_finite_value(value)) {
            throw_radial_overflow();
        }
        return value;
    }
    return z < -8.0 ? kummer_k(d, beta, x) : confluent_series(a, beta, z);
}

void lode_radial_integrals(double k, const GtoRadialTable& table, double* out, double* primitive) {
    const int32_t n_count = table.n_count;
    const int32_t l = table.l;
    const double beta = l + 1.5;
    for (int32_t n = 0; n < n_count; ++n) {
        const double sigma = table.widths[n];
        const double a = (n + l + 3) / 2.0;
        const double z = -k * k * sigma * sigma / 2.0;
        const double value = 1.2533141373155001 * table.scale[n] * std::pow(k * sigma / std::sqrt(2.0), l) *
                             (table.gamma_radial[n] / table.gamma_angular) * hyp1f1_negative(a, beta, z);
        if (!is_finite_value(value)) {
            throw_radial_overflow();
        }
        primitive[n] = value;
    }
    // out[m] = sum over j of T[j][m] primitive[j] with T row-major, the same mixing
    // gto_radial_integrals applies in real space.
    const double* t = table.transform->data();
    for (int32_t m = 0; m < n_count; ++m) {
        out[m] = 0.0;
    }
    for (int32_t j = 0; j < n_count; ++j) {
        const double* row = t + static_cast<std::size_t>(j) * n_count;
        for (int32_t m = 0; m < n_count; ++m) {
            out[m] += row[m] * primitive[j];
        }
    }
}

}  // namespace zentravolix
