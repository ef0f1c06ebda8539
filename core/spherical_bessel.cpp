#include "core/spherical_bessel.hpp"

#include <cmath>
#include <limits>

namespace zentravolix {

namespace {

// (1 - x^2 / (2(2l+3))) x^l / (2l+1)!!, with x^l / (2l+1)!! formed as a
// running product so that large degrees underflow to 0 instead of 0 / inf.
double small_argument_series(int l, double x) {
    const double x2 = x * x;
    if (l == 0) {
        return (1.0 - x2 / 6.0) + (x2 * x2) / 120.0;
    }
    double lead = 1.0;
    for (int k = 1; k <= l; ++k) {
        lead *= x / static_cast<double>(2 * k + 1);
    }
    return (1.0 - x2 / (2.0 * static_cast<double>(2 * l + 3))) * lead;
}

// j_l / j_(l-1) for 0 < x < l from the continued fraction
// j_(n-1)/j_n = b_n - 1/(b_(n+1) - 1/(b_(n+2) - ...)), b_n = (2n+1)/x,
// evaluated by the modified Lentz method. Below the first zero of j_(l-1)
// (which lies beyond l) both functions are positive, so the ratio is too.
double ratio_by_continued_fraction(int l, double x) {
    constexpr double tiny = 1e-300;
    constexpr double eps = std::numeric_limits<double>::epsilon();
    const double inv_x = 1.0 / x;
    double f = static_cast<double>(2 * l + 1) * inv_x;
    double c = f;
    double d = 0.0;
    // The terms grow past b = 2 after at most a few dozen steps for any
    // x < l; the cap only guards against a runaway loop.
    for (long k = 1; k < 1000000L; ++k) {
        const double b = static_cast<double>(2 * (static_cast<long>(l) + k) + 1) * inv_x;
        d = b - d;
        if (d == 0.0) {
            d = tiny;
        }
        c = b - 1.0 / c;
        if (c == 0.0) {
            c = tiny;
        }
        d = 1.0 / d;
        const double delta = c * d;
        f *= delta;
        if (std::fabs(delta - 1.0) < eps) {
            break;
        }
    }
    return 1.0 / f;
}

}  // namespace

double spherical_bessel_j(int l, double x) {
    if (l < 0) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (std::isnan(x)) {
        return x;
    }
    if (x < 0.0) {
        const double v = spherical_bessel_j(l, -x);
        return (l % 2 == 1) ? -v : v;
    }
    if (x < 1e-4) {
        return small_argument_series(l, x);
    }
    const double s = std::sin(x);
    const double c = std::cos(x);
    const double j0 = s / x;
    if (l == 0) {
        return j0;
    }
    const double j1 = s / (x * x) - c / x;
    if (x >= static_cast<double>(l)) {
        // Upward: j_(i+1) = (2i+1)/x j_i - j_(i-1).
        double prev = j0;
        double cur = j1;
        for (int i = 1; i < l; ++i) {
            const double next = (static_cast<double>(2 * i + 1) * cur) / x - prev;
            prev = cur;
            cur = next;
        }
        return cur;
    }
    // Downward from an unnormalised pair (p_l, p_(l-1)) = (1, j_(l-1)/j_l):
    // p_(n-1) = (2n+1)/x p_n - p_(n+1). Values grow towards n = 0 and are
    // rescaled before they overflow; the scale is fixed at the end by j_0 or
    // j_1, whichever is larger (and so accurate) at this x.
    constexpr double big = 1e250;
    constexpr double shrink = 1e-250;
    double target = 1.0;  // p_l, rescaled with the others
    double upper = 1.0;   // p_n
    double lower = 1.0 / ratio_by_continued_fraction(l, x);  // p_(n-1), n = l
    for (int n = l - 1; n >= 1; --n) {
        const double next = (static_cast<double>(2 * n + 1) * lower) / x - upper;
        upper = lower;
        lower = next;
        if (std::fabs(lower) > big) {
            lower *= shrink;
            upper *= shrink;
            target *= shrink;
        }
    }
    // Now upper = p_1 and lower = p_0.
    if (std::fabs(j0) >= std::fabs(j1)) {
        return target * (j0 / lower);
    }
    return target * (j1 / upper);
}

}  // namespace zentravolix
