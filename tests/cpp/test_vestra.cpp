// Spherical Bessel function, zero search, quadrature rule and size checks of
// the Vestra-MLFF family, against references written here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "acsf/vestra_mlff.hpp"
#include "core/spherical_bessel.hpp"

namespace zentravolix {
namespace {

using quad = __float128;

// j_l(x) = x^l / (2l+1)!! sum_k (-x^2/2)^k / (k! (2l+3)(2l+5)...(2l+2k+1)),
// summed in 113-bit arithmetic: at x <= 25 the cancellation costs at most
// about 11 of its 34 digits.
double series_reference(int l, double x) {
    // Builds the leading term x^l / (2l+1)!! one factor at a time, so neither x^l nor the double
    // factorial is formed on its own; for l = 2 and x = 1 the term becomes 1/3 · 1/5 = 1/15.
    quad term = 1;
    for (int k = 1; k <= l; ++k) {
        term *= static_cast<quad>(x) / static_cast<quad>(2 * k + 1);
    }
    quad sum = term;
    // The series runs in powers of x^2/2, so each step needs only this one product.
    const quad half_x2 = static_cast<quad>(x) * static_cast<quad>(x) / 2;
    for (int k = 0; k < 400; ++k) {
        // Turns term k into term k+1 with the ratio -(x^2/2) / ((k+1)(2l+2k+3)); at k = 0 this
        // gives the first correction, -(x^2/2) / (2l+3), times the leading term.
        term *= -half_x2 / (static_cast<quad>(k + 1) * static_cast<quad>(2 * l + 2 * k + 3));
        sum += term;
        // The terms can keep growing while k is below about x, so the loop stops only once k has
        // passed x and the term has dropped under 1e-40 of the running sum; 400 steps is the hard
        // limit.
        if (k > x && (term < 0 ? -term : term) < static_cast<quad>(1e-40) * (sum < 0 ? -sum : sum)) {
            break;
        }
    }
    return static_cast<double>(sum);
}

// j_l(x) for any x > 0: the downward recurrence in 113-bit arithmetic from
// far above both l and x (where j_n is the minimal solution), scaled by
// j_0 = sin(x)/x or j_1 from the 64-bit long double sine and cosine.
double recurrence_reference(int l, double x) {
    // Begins the recurrence 80 degrees above l + floor(x), where the unscaled values shrink fast
    // enough that the arbitrary seed no longer matters by the time n reaches l.
    const int start = l + static_cast<int>(x) + 80;
    const quad qx = static_cast<quad>(x);
    // upper holds the value one degree above lower: zero above the start, and a tiny nonzero seed
    // at the start.
    quad upper = 0;
    quad lower = static_cast<quad>(1e-30);
    // Covers the case where the seed degree is itself l, since the loop only records degrees below
    // start.
    quad at_l = start == l ? lower : 0;
    quad p1 = 0;
    for (int n = start; n >= 1; --n) {
        // Downward step j_{n-1} = (2n+1)/x · j_n - j_{n+1}; after the shift, lower holds degree
        // n-1 and upper holds degree n.
        const quad next = static_cast<quad>(2 * n + 1) / qx * lower - upper;
        upper = lower;
        lower = next;
        if (n - 1 == l) {
            at_l = lower;
        }
        // On the last pass, upper holds the unscaled j_1 and lower holds the unscaled j_0.
        if (n == 1) {
            p1 = upper;
        }
        const quad mag = lower < 0 ? -lower : lower;
        // Every stored value is divided by the same factor, so the ratios used for scaling at the
        // end stay the same while the values stay far from overflow.
        if (mag > static_cast<quad>(1e300)) {
            lower /= static_cast<quad>(1e300);
            upper /= static_cast<quad>(1e300);
            at_l /= static_cast<quad>(1e300);
            p1 /= static_cast<quad>(1e300);
        }
    }
    const long double lx = x;
    const long double j0 = std::sin(lx) / lx;
    const long double j1 = std::sin(lx) / (lx * lx) - std::cos(lx) / lx;
    if (l == 0) {
        return static_cast<double>(j0);
    }
    // Scales against whichever of j_0 and j_1 is larger in size, so the result never rests on
    // dividing by a value close to one of its zeros.
    if (std::fabs(j0) >= std::fabs(j1)) {
        return static_cast<double>(at_l * (static_cast<quad>(j0) / lower));
    }
    return static_cast<double>(at_l * (static_cast<quad>(j1) / p1));
}

// Checks every degree from 0 to 16, then a few larger ones up to 150.
std::vector<int> degrees_to_check() {
    std::vector<int> degrees;
    for (int l = 0; l <= 16; ++l) {
        degrees.push_back(l);
    }
    for (int l : {20, 30, 45, 60, 61, 80, 100, 150}) {
        degrees.push_back(l);
    }
    return degrees;
}

TEST(SphericalBessel, MatchesHighPrecisionSeries) {
    for (int l : degrees_to_check()) {
        for (int i = 0; i <= 2000; ++i) {
            // Dense on a logarithmic scale below 1, then linear up to 25.
            const double x = i < 500 ? std::pow(10.0, -6.0 + 6.0 * i / 500.0) : 1.0 + 24.0 * (i - 500) / 1500.0;
            // At x = 13 (i = 1250, since 1 + 24 · 750/1500 = 13) the series reference is still
            // inside its stated x <= 25 range.
            const double ref = series_reference(l, x);
            const double got = spherical_bessel_j(l, x);
            ASSERT_TRUE(std::isfinite(got)) << "l=" << l << " x=" << x;
            // Where the true value is below 1e-290, for example at high degree and tiny x, only a
            // result of similarly negligible size is required, not relative accuracy.
            if (std::fabs(ref) < 1e-290) {
                EXPECT_LE(std::fabs(got), 1e-280) << "l=" << l << " x=" << x;
                continue;
            }
            // Relative accuracy, and absolute accuracy against the 1/x
            // envelope near the zeros.
            const double tol = 2e-13 * std::fabs(ref) + 1e-15 / std::max(x, 1.0);
            EXPECT_NEAR(got, ref, tol) << "l=" << l << " x=" << x;
        }
    }
}

TEST(SphericalBessel, ClosedFormsForLowDegreesAtLargeArguments) {
    for (double x : {30.0, 77.7, 301.5, 1234.5, 1e4}) {
        const double s = std::sin(x);
        const double c = std::cos(x);
        // Checks against the closed forms for degrees 0 to 2; the tolerances shrink like 1/x, as
        // the functions themselves do.
        EXPECT_NEAR(spherical_bessel_j(0, x), s / x, 1e-17);
        EXPECT_NEAR(spherical_bessel_j(1, x), s / (x * x) - c / x, 1e-16 / x);
        EXPECT_NEAR(spherical_bessel_j(2, x), (3.0 / (x * x) - 1.0) * s / x - 3.0 * c / (x * x), 1e-15 / x);
    }
}

TEST(SphericalBessel, SpecialArguments) {
    EXPECT_EQ(spherical_bessel_j(0, 0.0), 1.0);
    for (int l : {1, 2, 9, 300}) {
        // Every degree above zero vanishes at the origin, including one as large as 300.
        EXPECT_EQ(spherical_bessel_j(l, 0.0), 0.0);
    }
    for (int l : {0, 1, 2, 7, 12}) {
        for (double x : {5e-5, 0.3, 4.0, 17.0}) {
            const double sign = l % 2 == 1 ? -1.0 : 1.0;
            // Parity j_l(-x) = (-1)^l j_l(x) must hold bit for bit, not just within a tolerance.
            EXPECT_EQ(spherical_bessel_j(l, -x), sign * spherical_bessel_j(l, x));
        }
    }
    // A negative degree and a NaN argument must both give NaN rather than throw.
    EXPECT_TRUE(std::isnan(spherical_bessel_j(-1, 1.0)));
    EXPECT_TRUE(std::isnan(spherical_bessel_j(3, std::nan(""))));
    // Degrees far beyond any double factorial: no NaN and no infinity.
    for (int l : {200, 500, 2000}) {
        for (double x : {2e-5, 0.4, 9.0, 150.0, 2500.0, 1e5}) {
            const double v = spherical_bessel_j(l, x);
            EXPECT_TRUE(std::isfinite(v)) << "l=" << l << " x=" << x;
            // |j_l(x)| <= 1 for every real x, so any larger value would show a loss of scale at
            // these extreme degrees.
            EXPECT_LE(std::fabs(v), 1.0);
        }
    }
}

TEST(SphericalBessel, SmallArgumentSeriesJoinsTheRecurrences) {
    for (int l : {0, 1, 2, 5, 10, 40}) {
        // Compares the largest double below 1e-4 with 1e-4 itself, so a change of method at that
        // point would show up as a relative jump above 1e-12.
        const double below = spherical_bessel_j(l, std::nextafter(1e-4, 0.0));
        const double above = spherical_bessel_j(l, 1e-4);
        EXPECT_NEAR(below, above, 1e-12 * std::fabs(above)) << "l=" << l;
    }
}

TEST(SphericalBesselZeros, DegreeZeroZerosAreMultiplesOfPi) {
    const std::vector<double> zeros = spherical_bessel_zeros(0, 30);
    ASSERT_EQ(zeros.size(), 30u);
    for (int k = 1; k <= 30; ++k) {
        // The zeros of j_0 = sin(x)/x are exactly kπ for k >= 1.
        EXPECT_NEAR(zeros[static_cast<std::size_t>(k - 1)], k * M_PI, 1e-13 * k * M_PI);
    }
}

TEST(SphericalBesselZeros, EveryZeroIsASignChangeOfTheReference) {
    for (int l = 0; l <= 20; ++l) {
        const std::vector<double> zeros = spherical_bessel_zeros(l, 8);
        ASSERT_EQ(zeros.size(), 8u);
        for (double z : zeros) {
            // The zeros come in ascending order, and the series reference is used only up to 25,
            // so checking ends at the first zero past it.
            if (z > 25.0) {
                break;
            }
            // A true simple zero flips sign between ±1e-12 relative offsets, so the product of the
            // two sides must be negative.
            const double lo = series_reference(l, z * (1.0 - 1e-12));
            const double hi = series_reference(l, z * (1.0 + 1e-12));
            EXPECT_LT(lo * hi, 0.0) << "l=" << l << " z=" << z;
        }
    }
}

TEST(SphericalBesselZeros, EveryZeroIsASignChangeOfTheRecurrenceReference) {
    for (int l = 0; l <= 90; ++l) {
        const std::vector<double> zeros = spherical_bessel_zeros(l, 10);
        ASSERT_EQ(zeros.size(), 10u);
        for (double z : zeros) {
            // The recurrence reference works at any x > 0, so every returned zero is checked, up
            // to degree 90.
            const double lo = recurrence_reference(l, z * (1.0 - 1e-12));
            const double hi = recurrence_reference(l, z * (1.0 + 1e-12));
            EXPECT_LT(lo * hi, 0.0) << "l=" << l << " z=" << z;
        }
    }
}

TEST(SphericalBessel, MatchesRecurrenceReferenceAtLargeArguments) {
    for (int l : degrees_to_check()) {
        for (int i = 0; i <= 600; ++i) {
            // The 0.01 · l offset moves the grid for each degree; for l = 100 and i = 600 it gives
            // x = 20 + 300 + 1 = 321.
            const double x = 20.0 + 0.5 * i + 0.01 * l;
            const double ref = recurrence_reference(l, x);
            const double tol = 2e-13 * std::fabs(ref) + 1e-15 / x;
            EXPECT_NEAR(spherical_bessel_j(l, x), ref, tol) << "l=" << l << " x=" << x;
        }
    }
}

TEST(SphericalBesselZeros, AscendingMoreThanPiApartAndBeyondTheDegree) {
    // Zeros of J_nu (nu >= 1/2) lie beyond nu and are at least pi apart; a
    // recurrence that breaks down below x = l reports zeros there.
    for (int l = 0; l <= 90; l += 3) {
        const std::vector<double> zeros = spherical_bessel_zeros(l, 10);
        ASSERT_EQ(zeros.size(), 10u);
        // j_l has the same zeros as J_{l+1/2}, so the first one must lie beyond l + 0.5.
        EXPECT_GT(zeros[0], l + 0.5) << "l=" << l;
        for (std::size_t k = 1; k < zeros.size(); ++k) {
            EXPECT_GT(zeros[k] - zeros[k - 1], M_PI * (1.0 - 1e-12)) << "l=" << l << " k=" << k;
        }
    }
}

TEST(GaussLegendre, IntegratesPolynomialsUpToDegree479) {
    const GaussLegendreRule rule = gauss_legendre_240();
    ASSERT_EQ(rule.nodes.size(), 240u);
    for (std::size_t i = 0; i < 240; ++i) {
        // Mirrored nodes must be exact negatives and mirrored weights exactly equal, not just
        // close.
        EXPECT_EQ(rule.nodes[i], -rule.nodes[239 - i]);
        EXPECT_EQ(rule.weights[i], rule.weights[239 - i]);
        if (i > 0) {
            EXPECT_LT(rule.nodes[i - 1], rule.nodes[i]);
        }
        EXPECT_GT(rule.weights[i], 0.0);
    }
    // Odd powers cancel through the symmetry checked above, so only even degrees up to 478 are
    // summed; their exact integral over [-1, 1] is 2/(k+1).
    for (int k = 0; k <= 478; k += 2) {
        double sum = 0.0;
        for (std::size_t i = 0; i < 240; ++i) {
            sum += rule.weights[i] * std::pow(rule.nodes[i], k);
        }
        // Each weight takes the derivative of the step before the last
        // Newton step, which leaves them about 1.5e-14 (relative) off.
        EXPECT_NEAR(sum, 2.0 / (k + 1), 5e-14) << "k=" << k;
    }
}

TEST(VestraBasis, DegreeZeroNormsHaveAClosedForm) {
    // int_0^rc r^2 (sin(k pi r/rc) / (k pi r/rc))^2 dr = rc^3 / (2 k^2 pi^2).
    for (double rc : {0.4, 3.0, 6.0, 11.5}) {
        const VestraRadialBasis basis = build_vestra_radial_basis(rc, 8, 2);
        ASSERT_EQ(basis.radial_counts[0], 8);
        for (int k = 1; k <= 8; ++k) {
            // The norm is the square root of the closed-form integral; for rc = 3 and k = 1 it is
            // sqrt(27 / (2π²)) ≈ 1.17.
            const double expected = std::sqrt(rc * rc * rc / (2.0 * k * k * M_PI * M_PI));
            EXPECT_NEAR(basis.radial_norms[0][static_cast<std::size_t>(k - 1)], expected, 1e-13 * expected);
        }
    }
}

TEST(VestraBasis, ZeroTableHoldsEveryDegree) {
    // Asks for 3 zeros per degree up to degree 40, so the table needs 41 rows.
    const VestraRadialBasis basis = build_vestra_radial_basis(6.0, 3, 40);
    ASSERT_EQ(basis.bessel_zeros.size(), 41u);
    ASSERT_EQ(basis.radial_counts.size(), 41u);
    for (std::size_t l = 0; l < basis.bessel_zeros.size(); ++l) {
        EXPECT_EQ(basis.bessel_zeros[l].size(), 3u);
        // The norms table for each degree is sized by radial_counts, not by the number of zeros.
        EXPECT_EQ(basis.radial_norms[l].size(), static_cast<std::size_t>(basis.radial_counts[l]));
    }
}

// Passes only when fn throws std::invalid_argument with exactly this message; if nothing is
// thrown, a failure is recorded.
void expect_invalid(const std::function<void()>& fn, const std::string& message) {
    try {
        fn();
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()), message);
    }
}

TEST(VestraFeatureCount, OverflowIsAParameterError) {
    VestraMlffOptions options;
    options.species.resize(1u << 20);
    const int32_t huge = std::numeric_limits<int32_t>::max();
    const std::string message = "invalid Vestra-MLFF radial or angular parameters";
    // K = 2^20 (2^31 - 1): K (K + 1) overflows.
    expect_invalid([&] { vestra_feature_count(options, {huge}); }, message);
    // Each degree fits, their sum does not.
    options.species.resize(1u << 14);
    std::vector<int32_t> counts(8, 1 << 17);  // K = 2^31, K(K+1)/2 ~ 2^61
    expect_invalid([&] { vestra_feature_count(options, counts); }, message);
    // With the angular part off, the same counts give 2^31 without error, so the overflow in the
    // call above comes from the angular terms.
    options.include_angular = false;
    EXPECT_EQ(vestra_feature_count(options, counts), int64_t{1} << 31);
}

TEST(VestraCutoff, ClosedValues) {
    // For type 0 the cutoff is 1 at the origin, 0 at rc and exactly 0.5 halfway between.
    EXPECT_EQ(vestra_cutoff(0, 0.0, 5.0), 1.0);
    EXPECT_EQ(vestra_cutoff(0, 5.0, 5.0), 0.0);
    EXPECT_DOUBLE_EQ(vestra_cutoff(0, 2.5, 5.0), 0.5);
    EXPECT_EQ(vestra_cutoff(1, 2.4, 5.0), 1.0);   // below rc / 2
    EXPECT_DOUBLE_EQ(vestra_cutoff(1, 3.75, 5.0), 0.5);  // x = 0
    EXPECT_EQ(vestra_cutoff(1, 5.0, 5.0), 0.0);
    EXPECT_EQ(vestra_cutoff(2, 4.5, 5.0), 1.0);   // t = rc - 0.5
    EXPECT_EQ(vestra_cutoff(2, 0.2, 0.4), 1.0);   // t = rc / 2
    // rc = 0.4, t = 0.2, r = 0.3: (0.16 + 0.18 - 0.12)(0.16 - 0.09)^2 / (0.16 - 0.04)^3
    EXPECT_NEAR(vestra_cutoff(2, 0.3, 0.4), 0.22 * 0.0049 / 0.001728, 1e-14);
    // Type 2 also falls to exactly zero at rc.
    EXPECT_EQ(vestra_cutoff(2, 5.0, 5.0), 0.0);
    EXPECT_NEAR(vestra_cutoff(3, 2.0, 5.0), 1.0 / 2.0, 1e-15);  // (r/2)^7 = 1
}

}  // namespace
}  // namespace zentravolix
