/*
 * Checks the SO(3) and SO(4) spectrum helpers against independent references. The scaled modified
 * spherical Bessel values are compared with a long double power series. Clebsch-Gordan
 * coefficients are compared with known values, zero cases and orthonormality. The bispectrum index
 * list, the radial overlap eigen-decomposition and the column counts are checked too.
 * Clebsch-Gordan arguments are doubled momenta j1, j2, j and then projection indices m1 in 0..j1
 * and m2 in 0..j2, with doubled projection 2 m1 - j1.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "global/so3_power.hpp"
#include "global/so4_bispectrum.hpp"
#include "global/so_spectrum.hpp"

namespace zentravolix {
namespace {

// exp(-t) i_l(t) from its power series, every term positive, in long double:
// independent of the forms the kernel switches between.
long double series_reference(int l, long double t) {
    // Starts from the leading term t^l / (2l+1)!!, built one factor at a time; for l = 2 and t = 3
    // that is 3/3 · 3/5 = 0.6.
    long double lead = 1.0L;
    for (int k = 1; k <= l; ++k) {
        lead *= t / (2.0L * k + 1.0L);
    }
    long double term = lead;
    long double sum = lead;
    for (int j = 0; j < 100000; ++j) {
        // Each term is the previous one times t^2 / (2 (j+1) (2l + 2j + 3)), so all terms are
        // positive and no cancellation can cost digits.
        term *= t * t / ((j + 1.0L) * 2.0L * (2.0L * l + 2.0L * j + 3.0L));
        sum += term;
        // Stops only once a term is below 1e-24 of the sum and j has passed t. From there the
        // ratio of successive terms is below t^2 / (4 t^2), a quarter, so the tail is smaller
        // still.
        if (term < 1e-24L * sum && j > t) {
            break;
        }
    }
    return sum * expl(-t);
}

TEST(SoBessel, AgreesWithSeriesForEveryOrderAndArgument) {
    const std::vector<double> args = {1e-300, 1e-8, 0.3, 0.999999, 1.0, 1.5, 3.0, 7.9, 11.999, 12.0,
                                      30.0,  56.0, 100.0, 355.0, 800.0, 3000.0};
    for (int32_t l_max : {0, 1, 2, 3, 5, 8, 12, 20, 40, 85}) {
        std::vector<double> out(static_cast<std::size_t>(l_max) + 1);
        for (double t : args) {
            scaled_modified_spherical_bessel(l_max, t, out.data());
            for (int l = 0; l <= l_max; ++l) {
                const long double ref = series_reference(l, t);
                // References below 1e-290 lie near or under the smallest normal double, so only a
                // tiny nonnegative output is required there, not a relative error.
                if (ref < 1e-290L) {
                    EXPECT_LE(out[l], 1e-289) << l << " " << t;
                    EXPECT_GE(out[l], 0.0);
                    continue;
                }
                const double rel = static_cast<double>(fabsl((out[l] - ref) / ref));
                EXPECT_LT(rel, 1e-12) << "l=" << l << " of " << l_max << " t=" << t;
            }
        }
    }
}

// Orders far beyond those the descriptor takes make the unnormalised
// recurrence grow past 1e250 for t just above 1, where it is rescaled.
TEST(SoBessel, RescaledRecurrenceAtVeryHighOrders) {
    std::vector<double> out(121);
    for (double t : {1.2, 2.0, 5.0}) {
        scaled_modified_spherical_bessel(120, t, out.data());
        for (int l : {0, 1, 7, 60, 119, 120}) {
            const long double ref = series_reference(l, t);
            EXPECT_LT(static_cast<double>(fabsl((out[l] - ref) / ref)), 1e-12) << l << " " << t;
        }
    }
}

TEST(SoBessel, ZeroArgumentGivesOnlyOrderZero) {
    std::vector<double> out(5, -1.0);
    scaled_modified_spherical_bessel(4, 0.0, out.data());
    // At t = 0 only i_0 is nonzero, and exp(0) i_0(0) = 1 exactly.
    EXPECT_EQ(out, (std::vector<double>{1.0, 0.0, 0.0, 0.0, 0.0}));
}

TEST(SoClebschGordan, KnownValues) {
    EXPECT_EQ(clebsch_gordan(0, 0, 0, 0, 0), 1.0);
    const double h = 1.0 / std::sqrt(2.0);
    EXPECT_NEAR(clebsch_gordan(1, 1, 0, 1, 0), h, 1e-15);
    EXPECT_NEAR(clebsch_gordan(1, 1, 0, 0, 1), -h, 1e-15);
    EXPECT_NEAR(clebsch_gordan(1, 1, 2, 0, 1), h, 1e-15);
    EXPECT_NEAR(clebsch_gordan(2, 2, 4, 2, 2), 1.0, 1e-15);
    // <1 0 1 0 | 0 0> = -1/sqrt(3), <1 1 1 -1 | 2 0> = 1/sqrt(6)
    EXPECT_NEAR(clebsch_gordan(2, 2, 0, 1, 1), -1.0 / std::sqrt(3.0), 1e-15);
    EXPECT_NEAR(clebsch_gordan(2, 2, 4, 2, 0), 1.0 / std::sqrt(6.0), 1e-15);
}

TEST(SoClebschGordan, OutOfRangeAndOutsideTriangleAreZero) {
    EXPECT_EQ(clebsch_gordan(2, 2, 2, 3, 0), 0.0);
    EXPECT_EQ(clebsch_gordan(2, 2, 2, -1, 0), 0.0);
    EXPECT_EQ(clebsch_gordan(2, 2, 2, 0, 3), 0.0);
    EXPECT_EQ(clebsch_gordan(2, 2, 6, 1, 1), 0.0);
    EXPECT_EQ(clebsch_gordan(4, 0, 2, 2, 0), 0.0);
    EXPECT_EQ(clebsch_gordan(2, 1, 2, 1, 0), 0.0);  // odd j1 + j2 + j
    EXPECT_EQ(clebsch_gordan(2, 2, 2, 2, 2), 0.0);  // projection beyond j
}

// Orthogonality of the coupling: for every total projection the columns of
// each (j1, j2) block are orthonormal, up to the largest doubled index allowed.
TEST(SoClebschGordan, OrthonormalUpToTheLargestIndex) {
    for (int32_t j1 : {1, 4, 9, 17, 30, kSo4MaxTwoJ}) {
        for (int32_t j2 : {0, 3, j1}) {
            if (j2 > j1) {
                continue;
            }
            // Samples about eight total projections per pair; the step is at least 1, so small j1
            // + j2 visits every one.
            for (int32_t mm = 0; mm <= j1 + j2; mm += std::max(1, (j1 + j2) / 7)) {
                const int32_t total = 2 * mm - j1 - j2;  // doubled projection
                double worst = 0.0;
                // j walks the allowed totals from j1 - j2 to j1 + j2 in steps of 2, and each pair
                // with jp ≥ j is checked once.
                for (int32_t j = j1 - j2; j <= j1 + j2; j += 2) {
                    for (int32_t jp = j; jp <= j1 + j2; jp += 2) {
                        if (std::abs(total) > j || std::abs(total) > jp) {
                            continue;
                        }
                        double dot = 0.0;
                        for (int32_t m1 = 0; m1 <= j1; ++m1) {
                            const int32_t twice_m2 = total - (2 * m1 - j1);
                            if ((twice_m2 + j2) % 2 != 0) {
                                continue;
                            }
                            // Turns the doubled projection back into an index. Values outside
                            // 0..j2 still reach clebsch_gordan, which the test above shows returns
                            // zero for them. With j1 = 1, j2 = 0 and total 1, m1 = 0 gives m2 = 1,
                            // and m1 = 1 gives m2 = 0.
                            const int32_t m2 = (twice_m2 + j2) / 2;
                            dot += clebsch_gordan(j1, j2, j, m1, m2) * clebsch_gordan(j1, j2, jp, m1, m2);
                        }
                        // The dot product must be 1 for equal totals and 0 otherwise; the worst
                        // deviation over all pairs is kept.
                        worst = std::max(worst, std::fabs(dot - (j == jp ? 1.0 : 0.0)));
                    }
                }
                EXPECT_LT(worst, 1e-10) << j1 << " " << j2 << " " << total;
            }
        }
    }
}

// Flattens triples into plain vectors so whole lists compare with EXPECT_EQ and print readably on
// failure.
std::vector<std::vector<int32_t>> as_lists(const std::vector<BispectrumTriple>& triples) {
    std::vector<std::vector<int32_t>> out;
    for (const BispectrumTriple& t : triples) {
        out.push_back({t.j1, t.j2, t.j});
    }
    return out;
}

TEST(SoIndexList, OrdersAndFilters) {
    EXPECT_EQ(as_lists(bispectrum_index_list(2, 3, true)),
              (std::vector<std::vector<int32_t>>{{0, 0, 0}, {1, 0, 1}, {1, 1, 2}, {2, 0, 2}, {2, 2, 2}}));
    const auto snap3 = as_lists(bispectrum_index_list(3, 3, true));
    ASSERT_EQ(snap3.size(), 8u);
    EXPECT_EQ(snap3[6], (std::vector<int32_t>{3, 0, 3}));
    EXPECT_EQ(snap3[7], (std::vector<int32_t>{3, 2, 3}));
    // The second argument narrows the list only while the third is true: 15, 7 and 4 triples for
    // first argument 3. With false, every value tried gives 30 triples for first argument 6.
    EXPECT_EQ(bispectrum_index_list(3, 0, true).size(), 15u);
    EXPECT_EQ(bispectrum_index_list(3, 1, true).size(), 7u);
    EXPECT_EQ(as_lists(bispectrum_index_list(3, 2, true)),
              (std::vector<std::vector<int32_t>>{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}}));
    for (int32_t diagonal : {-4, 0, 1, 2, 3, 9}) {
        EXPECT_EQ(bispectrum_index_list(6, diagonal, false).size(), 30u) << diagonal;
    }
    EXPECT_TRUE(bispectrum_index_list(-1, 3, true).empty());
    EXPECT_TRUE(bispectrum_index_list(-1, 3, false).empty());
}

TEST(SoOverlap, SingleFunctionIsAlreadyOrthonormal) {
    const So3OverlapEigen e = so3_overlap_eigen(1);
    EXPECT_EQ(e.values, std::vector<double>{1.0});
    const So3RadialTables t = so3_radial_tables(1, 0, 2.0, 1.0);
    EXPECT_EQ(t.nq, 20);
}

// W S W = 1 on the exact overlap: the rotations really orthonormalise.
TEST(SoOverlap, EigenvectorsDiagonaliseTheOverlap) {
    for (int32_t n : {2, 4, 6, 8}) {
        const So3OverlapEigen e = so3_overlap_eigen(n);
        for (int32_t a = 0; a < n; ++a) {
            for (int32_t b = 0; b < n; ++b) {
                double vsv = 0.0;
                for (int32_t i = 0; i < n; ++i) {
                    for (int32_t k = 0; k < n; ++k) {
                        // Exact overlap entry S_ik = sqrt(s_i s_k) / ((s+5)(s+6)(s+7)) with s = i
                        // + k + 2. Its diagonal is 1: for i = k = 0 it is 7·8·9 / (7·8·9).
                        const double si = (2.0 * i + 7.0) * (2.0 * i + 8.0) * (2.0 * i + 9.0);
                        const double sk = (2.0 * k + 7.0) * (2.0 * k + 8.0) * (2.0 * k + 9.0);
                        const double s = i + k + 2.0;
                        const double entry = std::sqrt(si * sk) / ((s + 5.0) * (s + 6.0) * (s + 7.0));
                        // Column a of vectors, row-major with stride n, is an eigenvector, so this
                        // forms entry (a, b) of V^T S V. That entry must be the eigenvalue on the
                        // diagonal and zero off it.
                        vsv += e.vectors[i * n + a] * entry * e.vectors[k * n + b];
                    }
                }
                EXPECT_NEAR(vsv, a == b ? e.values[a] : 0.0, 1e-14) << n << " " << a << " " << b;
            }
        }
    }
}

TEST(SoOverlap, SingularFromNineFunctions) {
    EXPECT_NO_THROW(so3_radial_tables(8, 3, 3.5, 2.0));
    // A huge n must meet the same refusal and message as 9.
    for (int32_t n : {9, 10, 16, 17, 1000000000}) {
        try {
            so3_radial_tables(n, 3, 3.5, 2.0);
            FAIL() << n;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "radial overlap matrix is singular, lower n_max");
        }
    }
}

TEST(SoColumns, WidthsAndRefusedSizes) {
    SoSpectrumParameters p;
    EXPECT_EQ(so_spectrum_columns(p), 24);
    p.kind = 3;
    EXPECT_EQ(so_spectrum_columns(p), 8);
    p.twojmax = kSo4MaxTwoJ + 1;
    // A doubled index past kSo4MaxTwoJ is refused with zero columns, not an exception; later edits
    // keep this value in p.
    EXPECT_EQ(so_spectrum_columns(p), 0);
    p.kind = 2;
    p.l_max = kSo4MaxTwoJ / 2 + 1;
    EXPECT_EQ(so_spectrum_columns(p), 0);
    p.kind = 0;
    p.l_max = kSo3MaxL;
    // Kind 0 still gets columns although twojmax is past its limit, so that bound does not apply
    // to it.
    EXPECT_EQ(so_spectrum_columns(p), 6 * (kSo3MaxL + 1));
    p.n_max = 2147483647;
    // An n_max whose column count cannot fit also gives 0 rather than an overflowed width.
    EXPECT_EQ(so_spectrum_columns(p), 0);
}

}  // namespace
}  // namespace zentravolix
