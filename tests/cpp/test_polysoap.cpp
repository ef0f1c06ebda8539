/*
 * These tests check the PolySOAP radial pieces against independent references. The smearing
 * exp(−q)·i_l(q) is checked against a long double power series, and the central Gaussian overlaps
 * against Simpson quadrature. The per-species orthonormaliser is checked against an overlap matrix
 * rebuilt here and passed to inverse_sqrt_overlap. Further tests cover when the radial routine
 * gives no contribution, how option text is normalised, and small compression plans worked out by
 * hand. one_species builds a minimal one-species option set, which the basis and radial tests
 * share.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/linalg.hpp"
#include "soap/polysoap_options.hpp"
#include "soap/polysoap_plan.hpp"
#include "soap/polysoap_radial.hpp"

namespace zv = zentravolix;

namespace {

// exp(-q) i_l(q) by the power series of i_l in long double, multiplied by
// exp(-q); the series is summed until its terms are negligible (q <= 400
// keeps every partial sum finite).
long double reference_smearing(int l, long double q) {
    // The product of q/(2j+1) for j = 1..l gives q^l/(3·5·…·(2l+1)), the leading term of i_l. For
    // example, l = 2 gives q²/15.
    long double prefactor = 1.0L;
    for (int j = 1; j <= l; ++j) {
        prefactor *= q / static_cast<long double>(2 * j + 1);
    }
    long double term = 1.0L;
    long double sum = 1.0L;
    // Each term is the previous one times (q²/2)/(k(2l+2k+1)). For l = 0 the first term is q²/6,
    // matching sinh(q)/q. Summing stops once a term falls below 1e-22 of the sum, which is below
    // long double resolution, or after 100000 terms.
    for (int k = 1; k < 100000; ++k) {
        term *= (0.5L * q * q) / (static_cast<long double>(k) * static_cast<long double>(2 * l + 2 * k + 1));
        sum += term;
        if (term < 1e-22L * sum) {
            break;
        }
    }
    return std::exp(-q) * prefactor * sum;
}

}  // namespace

TEST(PolySoapSmearing, MatchesTheSeriesOverTheWholeRange) {
    const int l_max = 20;
    std::vector<double> f(l_max + 1);
    // Points are packed on both sides of 1e-4, 8 and 100, and reach from 1e-300 up to 400.
    std::vector<double> qs = {0.0, 1e-300, 1e-30, 1e-14, 3e-14, 1e-10, 1e-8, 9.99e-5, 1e-4, 1.01e-4, 3e-4,
                              1e-2, 0.3, 1.0, 2.5, 7.9, 8.0, 8.1, 15.0, 30.0, 64.0, 99.0, 100.0, 101.0, 250.0, 400.0};
    for (double q : qs) {
        zv::poly_soap_smearing(l_max, q, f.data());
        for (int l = 0; l <= l_max; ++l) {
            // At q = 0 only i_0 is non-zero, equal to 1, so the reference is 1 for l = 0 and 0
            // above. Those zeros go through the absolute check below.
            const long double expected = q == 0.0 ? (l == 0 ? 1.0L : 0.0L) : reference_smearing(l, q);
            // Near underflow a relative error has no meaning. For example, at q = 1e-300 and l = 1
            // the value is about 3e-301, so only the magnitude is bounded.
            if (expected < 1e-290L) {
                EXPECT_LE(std::fabs(f[l]), 1e-290) << "q=" << q << " l=" << l;
                continue;
            }
            const double rel = static_cast<double>(std::fabs((static_cast<long double>(f[l]) - expected) / expected));
            EXPECT_LT(rel, 1e-13) << "q=" << q << " l=" << l;
        }
    }
}

// Asking for fewer degrees must not change the lower ones. Any dependence on l_max in how the
// values are built would show up here, to a relative 1e-14.
TEST(PolySoapSmearing, EveryDegreeLimitGivesTheSameValues) {
    std::vector<double> full(21), part(21);
    for (double q : {1e-6, 0.7, 9.5, 40.0, 120.0}) {
        zv::poly_soap_smearing(20, q, full.data());
        for (int l_max = 0; l_max <= 20; ++l_max) {
            zv::poly_soap_smearing(l_max, q, part.data());
            for (int l = 0; l <= l_max; ++l) {
                EXPECT_NEAR(part[l], full[l], 1e-14 * full[l]) << "q=" << q << " l_max=" << l_max;
            }
        }
    }
}

// Overlaps of the central Gaussian with the polynomial functions against
// composite Simpson quadrature in long double.
TEST(PolySoapCentralGaussian, MatchesQuadrature) {
    for (double sigma : {0.05, 0.1, 0.3, 0.6, 1.0, 2.0}) {
        const int M = 11;
        const std::vector<double> v = zv::poly_soap_central_gaussian(M, sigma);
        ASSERT_EQ(v.size(), 11u);
        EXPECT_EQ(v[M - 1], 1.0);
        const int n = 200000;
        // The last entry, k = M − 1, is the central function's own entry and must be exactly 1.
        // Only the first M − 1 entries are integrated.
        for (int k = 0; k + 1 < M; ++k) {
            long double sum = 0.0L;
            for (int i = 0; i <= n; ++i) {
                const long double t = static_cast<long double>(i) / n;
                // This Gaussian has unit norm on the half-line: (2/σ)·π^(−1/2)·∫exp(−t²/σ²)dt =
                // (2/σ)·π^(−1/2)·σ√π/2 = 1.
                const long double g = std::sqrt(2.0L / sigma) * std::pow(3.14159265358979323846L, -0.25L) *
                                      std::exp(-t * t / (2.0L * sigma * sigma));
                // The polynomial also has unit norm: (2k+7)·∫₀¹(1−t)^(2k+6)dt = 1. For k = 0 it is
                // sqrt(7)·(1−t)³.
                const long double phi = std::sqrt(static_cast<long double>(2 * k + 7)) * std::pow(1.0L - t, k + 3);
                // Simpson weights run 1, 4, 2, …, 4, 1 over an even n, and dividing by 3n applies
                // h/3 with h = 1/n.
                const long double w = (i == 0 || i == n) ? 1.0L : (i % 2 == 1 ? 4.0L : 2.0L);
                sum += w * g * phi;
            }
            sum /= 3.0L * n;
            // The 1e-16 floor keeps the bound from shrinking to nothing where the overlap is close
            // to zero.
            EXPECT_NEAR(v[k], static_cast<double>(sum), 1e-13 * std::fabs(static_cast<double>(sum)) + 1e-16)
                << "sigma=" << sigma << " k=" << k;
        }
    }
}

namespace {

// This is one species with cutoff 5 and all scalings set to 0. Only the channel count, the basis
// choice and the radial sigma vary between callers.
zv::PolySoapOptions one_species(int32_t alpha, int32_t basis, double sigma_r) {
    zv::PolySoapOptions o;
    o.species = {8};
    o.alpha_max = {alpha};
    o.basis = basis;
    o.atom_sigma_r = {sigma_r};
    o.atom_sigma_r_scaling = {0.0};
    o.atom_sigma_t = {0.5};
    o.atom_sigma_t_scaling = {0.0};
    o.amplitude_scaling = {0.0};
    o.central_weight = {1.0};
    o.rcut_hard = 5.0;
    o.rcut_soft = 5.0;
    return o;
}

}  // namespace

// W O W = I for the well-conditioned sizes, W symmetric, and W agrees with
// the double-precision routine where that one is accurate.
TEST(PolySoapSpeciesBasis, OrthonormalisesTheOverlap) {
    for (int basis = 0; basis <= 1; ++basis) {
        for (int32_t M = 1; M <= 4; ++M) {
            const zv::PolySoapSpeciesBasis b = zv::build_poly_soap_species_basis(one_species(M, basis, 0.6), 0);
            // With basis 1 the last of the M channels is the central Gaussian, leaving K = M − 1
            // polynomials. With basis 0 all M channels are polynomials, and the central entries
            // are never used.
            const int32_t K = basis == 1 ? M - 1 : M;
            zv::SquareMatrix O;
            O.size = M;
            O.values.assign(static_cast<std::size_t>(M) * M, 0.0);
            for (int32_t i = 0; i < M; ++i) {
                for (int32_t j = 0; j < M; ++j) {
                    if (i < K && j < K) {
                        // The overlap of polynomials i and j is sqrt((2i+7)(2j+7))/(i+j+7). For i
                        // = 0 and j = 1 that is sqrt(63)/8 ≈ 0.992, so the raw functions are
                        // nearly parallel.
                        O.at(i, j) = i == j ? 1.0 : std::sqrt((2.0 * i + 7) * (2.0 * j + 7)) / (i + j + 7);
                    } else {
                        // The last row and column both read central_overlaps[k], where k is the
                        // polynomial index, and the corner reads central_overlaps[M − 1].
                        O.at(i, j) = b.central_overlaps[i == M - 1 ? j : i];
                    }
                }
            }
            const zv::SquareMatrix plain = zv::inverse_sqrt_overlap(O);
            for (int32_t i = 0; i < M; ++i) {
                for (int32_t j = 0; j < M; ++j) {
                    const double w = b.orthonormaliser[static_cast<std::size_t>(i) * M + j];
                    // Symmetry must be exact, not just within a tolerance.
                    EXPECT_EQ(w, b.orthonormaliser[static_cast<std::size_t>(j) * M + i]);
                    EXPECT_NEAR(w, plain.at(i, j), 1e-8 * std::fabs(plain.at(i, j)) + 1e-9);
                    double product = 0.0;
                    for (int32_t k = 0; k < M; ++k) {
                        for (int32_t m = 0; m < M; ++m) {
                            product += b.orthonormaliser[static_cast<std::size_t>(i) * M + k] * O.at(k, m) *
                                       b.orthonormaliser[static_cast<std::size_t>(m) * M + j];
                        }
                    }
                    // Every element of W·O·W is compared with the identity.
                    EXPECT_NEAR(product, i == j ? 1.0 : 0.0, 1e-9) << "M=" << M << " basis=" << basis;
                }
            }
        }
    }
}

TEST(PolySoapSpeciesBasis, SingularOverlapIsRefused) {
    // A narrow central Gaussian with eleven channels is numerically
    // dependent on the ten polynomial functions.
    try {
        // Here there are ten polynomials plus a narrow central Gaussian, with sigma 0.5.
        zv::build_poly_soap_species_basis(one_species(11, 1, 0.5), 0);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "radial overlap matrix is singular, lower max_radial");
    }
    // With basis 0, ten channels are ten polynomials with no central function, and this build
    // succeeds.
    EXPECT_NO_THROW(zv::build_poly_soap_species_basis(one_species(10, 0, 0.5), 0));
}

// A neighbour at exactly the cutoff, beyond it, and the centre with the
// central function contribute nothing.
TEST(PolySoapRadial, ZeroContributions) {
    const zv::PolySoapOptions o = one_species(4, 1, 0.5);
    const zv::PolySoapSpeciesBasis b = zv::build_poly_soap_species_basis(o, 0);
    // R is prefilled with 7.0 so that the zeroing is visible. Each channel needs three work
    // entries, plus eight more.
    std::vector<double> R(4, 7.0), work(3 * 4 + 8);
    // At r = 5, exactly the cutoff, the call returns false and all four entries are 0. The later
    // false cases check only the return value.
    EXPECT_FALSE(zv::poly_soap_radial(o, b, 0, 5.0, false, R.data(), work.data()));
    for (double v : R) EXPECT_EQ(v, 0.0);
    EXPECT_FALSE(zv::poly_soap_radial(o, b, 0, 6.0, false, R.data(), work.data()));
    EXPECT_FALSE(zv::poly_soap_radial(o, b, 0, 0.0, true, R.data(), work.data()));
    // At 4.9, just inside the cutoff, the call reports a contribution.
    EXPECT_TRUE(zv::poly_soap_radial(o, b, 0, 4.9, false, R.data(), work.data()));
}

TEST(PolySoapPlan, TextNormalisation) {
    EXPECT_EQ(zv::normalize_option_text(""), "");
    // "none" and "off" in any case become empty, and other ASCII letters are lowered.
    EXPECT_EQ(zv::normalize_option_text("NONE"), "");
    EXPECT_EQ(zv::normalize_option_text("oFf"), "");
    EXPECT_EQ(zv::normalize_option_text("TriVial"), "trivial");
    // Only an exact match counts: a leading space is neither trimmed nor matched.
    EXPECT_EQ(zv::normalize_option_text(" none"), " none");
    // Bytes above 127 are left alone, whatever their sign as a char.
    const std::string high = "\xC9\xFF\x80" "Ab";
    EXPECT_EQ(zv::normalize_option_text(high), "\xC9\xFF\x80" "ab");
}

TEST(PolySoapPlan, SmallPlansByHand) {
    zv::PolySoapOptions o;
    o.alpha_max = {2};
    o.l_max = 0;
    o.compression = "0_0";
    // begin holds offsets: feature f uses index[begin[f]] to index[begin[f+1] − 1]. With two
    // channels and l_max 0, "0_0" gives one feature over three entries, the middle one weighted by
    // sqrt(2).
    zv::PolySoapCompressionPlan p = zv::build_poly_soap_plan(o);
    ASSERT_EQ(p.features(), 1);
    ASSERT_EQ(p.begin, (std::vector<int64_t>{0, 3}));
    EXPECT_EQ(p.index, (std::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ(p.weight, (std::vector<double>{1.0, 1.4142135623730951, 1.0}));
    // "1_0" gives two features over the shared entries 0,1 and 1,2, with 1/sqrt(2) on entry 1 in
    // each.
    o.compression = "1_0";
    p = zv::build_poly_soap_plan(o);
    ASSERT_EQ(p.begin, (std::vector<int64_t>{0, 2, 4}));
    EXPECT_EQ(p.index, (std::vector<int64_t>{0, 1, 1, 2}));
    EXPECT_EQ(p.weight, (std::vector<double>{1.0, 0.7071067811865475, 0.7071067811865475, 1.0}));
    // "trivial" gives one entry per feature, and its weights are not checked here.
    o.compression = "trivial";
    p = zv::build_poly_soap_plan(o);
    EXPECT_EQ(p.begin, (std::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ(p.index, (std::vector<int64_t>{0, 1}));
}
