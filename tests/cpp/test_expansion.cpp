#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "expansion/expansion.hpp"
#include "expansion/lode.hpp"
#include "expansion/lode_functions.hpp"
#include "expansion/radial.hpp"
#include "core/control.hpp"
#include "owned_batch.hpp"

namespace zv = zentravolix;

namespace {

// The per-call plan evaluates all degrees at once with prepared ratios; it
// must agree with the one-table evaluation on both sides of the switch to
// the large-argument form (z = 30) and at r = 0, up to the rounding that the
// orthonormalising transform amplifies.
TEST(ExpansionRadial, PlanMatchesOneTableEvaluation) {
    for (double width : {0.2, 0.3, 0.7}) {
        const int32_t n_max = 8;
        const int32_t l_max = 6;
        const zv::GtoTableSet tables = zv::build_table_set(n_max + 1, l_max, 5.0);
        const zv::GtoRadialPlan plan(tables, l_max, width);
        std::vector<double> all((l_max + 1) * (n_max + 1));
        std::vector<double> one(n_max + 1);
        std::vector<double> scratch(n_max + 1);
        for (int step = 0; step <= 100; ++step) {
            const double r = 5.0 * step / 100.0;
            plan.evaluate(r, 0.75, all.data());
            for (int32_t l = 0; l <= l_max; ++l) {
                zv::gto_radial_integrals(r, tables[l], width, one.data(), scratch.data());
                double size = 0.0;
                for (double v : one) {
                    size = std::max(size, std::fabs(v));
                }
                for (int32_t n = 0; n <= n_max; ++n) {
                    EXPECT_NEAR(all[l * (n_max + 1) + n], 0.75 * one[n], 1e-11 * size + 1e-300)
                        << "r " << r << " l " << l << " n " << n << " width " << width;
                }
            }
        }
    }
}

TEST(ExpansionRadial, OneFunctionBasis) {
    const zv::GtoTableSet tables = zv::build_table_set(1, 0, 2.0);
    ASSERT_EQ(tables.size(), 1u);
    // sigma_0 = r_b, the overlap is [1] and the transform is the norm N_0.
    EXPECT_DOUBLE_EQ(tables[0].widths[0], 2.0);
    const double n0 = std::sqrt(2.0 / (std::pow(2.0, 3.0) * std::tgamma(1.5)));
    EXPECT_NEAR((*tables[0].transform)[0], n0, 1e-15 * n0);
}

TEST(ExpansionRadial, TransformOrthonormalisesTheRawPrimitives) {
    // sum_{k,k'} T[k][m] T[k'][m'] S~[k][k'] = delta_mm', S~ the overlap of
    // r^n exp(-b_n r^2) in closed form.
    for (int32_t count : {1, 4, 9}) {
        const zv::GtoTableSet tables = zv::build_table_set(count, 1, 4.5);
        const std::vector<double>& t = *tables[0].transform;
        const std::vector<double>& b = tables[0].exponents;
        for (int32_t m = 0; m < count; ++m) {
            for (int32_t m2 = 0; m2 < count; ++m2) {
                double total = 0.0;
                for (int32_t k = 0; k < count; ++k) {
                    for (int32_t k2 = 0; k2 < count; ++k2) {
                        const double w = (k + k2 + 3) / 2.0;
                        const double overlap = std::tgamma(w) / (2.0 * std::pow(b[k] + b[k2], w));
                        total += t[k * count + m] * t[k2 * count + m2] * overlap;
                    }
                }
                EXPECT_NEAR(total, m == m2 ? 1.0 : 0.0, 1e-10) << count << " " << m << " " << m2;
            }
        }
        // Every table of a set shares the one transform.
        EXPECT_EQ(tables[0].transform, tables[1].transform);
    }
}

TEST(ExpansionHarmonics, LowDegreesInClosedForm) {
    const double u[3] = {0.48, -0.6, 0.64};
    std::vector<double> y(16);
    std::vector<double> scratch(10);
    zv::real_spherical_harmonics(u, 3, y.data(), scratch.data());
    const double c1 = std::sqrt(3.0 / (4.0 * M_PI));
    EXPECT_NEAR(y[0], 0.5 / std::sqrt(M_PI), 1e-15);
    EXPECT_NEAR(y[1], c1 * u[1], 1e-15);
    EXPECT_NEAR(y[2], c1 * u[2], 1e-15);
    EXPECT_NEAR(y[3], c1 * u[0], 1e-15);
    const double c2 = 0.5 * std::sqrt(15.0 / M_PI);
    EXPECT_NEAR(y[4], c2 * u[0] * u[1], 1e-15);
    EXPECT_NEAR(y[6], 0.25 * std::sqrt(5.0 / M_PI) * (3 * u[2] * u[2] - 1), 1e-15);
    EXPECT_NEAR(y[8], 0.25 * std::sqrt(15.0 / M_PI) * (u[0] * u[0] - u[1] * u[1]), 1e-15);
    // The z axis: only m = 0 survives.
    const double z[3] = {0.0, 0.0, 1.0};
    zv::real_spherical_harmonics(z, 3, y.data(), scratch.data());
    for (int l = 0; l <= 3; ++l) {
        for (int m = -l; m <= l; ++m) {
            if (m != 0) {
                EXPECT_EQ(y[l * l + l + m], 0.0);
            } else {
                EXPECT_NEAR(y[l * l + l], std::sqrt((2 * l + 1) / (4 * M_PI)), 1e-14);
            }
        }
    }
}

TEST(ExpansionCutoff, TaperShape) {
    EXPECT_EQ(zv::cutoff_function(4.4, 5.0), 1.0);
    EXPECT_NEAR(zv::cutoff_function(4.75, 5.0), 0.5, 1e-15);
    EXPECT_NEAR(zv::cutoff_function(5.0, 5.0), 0.0, 1e-16);
    EXPECT_NEAR(zv::cutoff_function(0.1, 0.4), (std::cos(M_PI * 0.1 / 0.4) + 1) / 2, 1e-15);
}

struct E1Case {
    double x;
    double value;
};

TEST(ExpansionLode, ExponentialIntegralTableValues) {
    // Tabulated E1 values on both sides of the switch at x = 1.
    const E1Case cases[] = {{0.1, 1.8229239584193906}, {0.5, 0.5597735947761608}, {1.0, 0.21938393439552029},
                            {2.0, 0.04890051070806112}, {10.0, 4.156968929685324e-06}};
    for (const E1Case& c : cases) {
        EXPECT_NEAR(zv::exponential_integral_e1(c.x), c.value, 4e-15 * c.value) << c.x;
    }
}

TEST(ExpansionLode, ConfluentFormsAgreeWithTheSeries) {
    // Every branch (direct series, Kummer's transformation with the upward
    // recurrence, the terminating sum) against the direct sum carried out in
    // extended precision, which keeps its cancellation error small for |z| up to 10.
    for (double a : {1.5, 2.0, 2.5, 3.0, 4.5}) {
        for (double beta : {1.5, 2.5, 3.5}) {
            for (double z : {-0.5, -3.0, -7.9, -8.5, -10.0}) {
                long double term = 1.0L;
                long double total = 1.0L;
                for (int j = 1; j < 400; ++j) {
                    term *= (a + j - 1) * static_cast<long double>(z) / ((beta + j - 1) * j);
                    total += term;
                }
                const double sum = static_cast<double>(total);
                const double got = zv::hyp1f1_negative(a, beta, z);
                EXPECT_NEAR(got, sum, 1e-10 * std::fabs(sum) + 1e-13) << a << " " << beta << " " << z;
            }
        }
    }
}

TEST(ExpansionLode, KummerSeriesForLargeArguments) {
    // d = beta - a = -1/2 and z far below -8: e^z 1F1(d; beta; -z), whose
    // terms all share one sign, needs more than 500 terms and values beyond
    // the double range before the factor e^z brings it back.
    for (double beta : {1.5, 2.5, 4.5}) {
        for (double x : {200.0, 900.0, 3000.0}) {
            const double d = -0.5;
            long double term = 1.0L;
            long double total = 1.0L;
            for (int j = 1; j < 40000; ++j) {
                term *= (d + j - 1) * static_cast<long double>(x) / ((beta + j - 1) * j);
                total += term;
                if (fabsl(term) < 1e-25L * fabsl(total)) {
                    break;
                }
            }
            const double want = static_cast<double>(expl(-static_cast<long double>(x)) * total);
            const double got = zv::hyp1f1_negative(beta - d, beta, -x);
            EXPECT_NEAR(got, want, 1e-13 * x * std::fabs(want)) << beta << " " << x;
        }
    }
    // Just above x = beta + 30, where the large-argument form would be off by
    // about 1e-9: e^z 1F1(alpha; beta; x) for alpha = 1/2 (d = 1/2, l - n = 1).
    for (double beta : {5.5, 9.5}) {
        const double x = beta + 32.0;
        long double term = 1.0L;
        long double total = 1.0L;
        for (int j = 1; j < 4000; ++j) {
            term *= (0.5 + j - 1) * static_cast<long double>(x) / ((beta + j - 1) * j);
            total += term;
        }
        const double want = static_cast<double>(expl(-static_cast<long double>(x)) * total);
        EXPECT_NEAR(zv::hyp1f1_negative(beta - 0.5, beta, -x), want, 1e-14 * std::fabs(want)) << beta;
    }
    // Far out: the leading large-argument term Gamma(beta)/Gamma(d) x^(d - beta),
    // negative for d = -1/2.
    const double x = 2e7;
    const double lead = std::tgamma(1.5) / std::tgamma(-0.5) * std::pow(x, -2.0);
    const double far = zv::hyp1f1_negative(2.0, 1.5, -x);
    EXPECT_LT(far, 0.0);
    EXPECT_NEAR(far, lead, 1e-6 * std::fabs(lead));
    // A terminating sum whose terms overflow is refused, not returned as NaN.
    try {
        zv::hyp1f1_negative(3.5, 1.5, -1e300);
        FAIL() << "expected the overflow error";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "expansion radial integral overflow");
    }
}

TEST(ExpansionLode, KVectorsOfACube) {
    const double cell[9] = {5, 0, 0, 0, 5, 0, 0, 0, 5};
    const double b = 2 * M_PI / 5;
    const auto ks = zv::lode_k_vectors(cell, b * (1 + 1e-9));
    ASSERT_EQ(ks.size(), 3u);
    // (0,0,1), (0,1,0), (1,0,0) of the reciprocal basis, in this order.
    EXPECT_NEAR(ks[0].k[2], b, 1e-14);
    EXPECT_NEAR(ks[1].k[1], b, 1e-14);
    EXPECT_NEAR(ks[2].k[0], b, 1e-14);
    EXPECT_NEAR(ks[2].u[0], 1.0, 1e-15);
    EXPECT_NEAR(ks[0].norm, b, 1e-14);
    EXPECT_TRUE(zv::lode_k_vectors(cell, b * (1 - 1e-9)).empty());
    const double singular[9] = {1, 0, 0, 2, 0, 0, 0, 0, 1};
    EXPECT_THROW(zv::lode_k_vectors(singular, 1.0), std::invalid_argument);
    EXPECT_THROW(zv::lode_k_vectors(cell, 1e7), std::bad_alloc);
}

TEST(ExpansionLode, KernelLimits) {
    // p = 3 has P_3 = 2 pi; all p >= 2 forms are positive and decrease with k.
    for (int p = 2; p <= 9; ++p) {
        double previous = std::numeric_limits<double>::infinity();
        for (double k : {0.3, 0.8, 1.5, 2.4}) {
            const double g = zv::lode_kernel(p, k, 0.3);
            EXPECT_GT(g, 0.0) << p;
            EXPECT_LT(g, previous) << p;
            previous = g;
        }
    }
    EXPECT_NEAR(zv::lode_kernel(3, 1.0, 0.5), 2 * M_PI * zv::exponential_integral_e1(0.125), 1e-14);
}


// The rows are made a block of k vectors at a time, the coefficients of each
// block added to those of the earlier ones. However the k vectors are cut
// into blocks, on however many threads, alone or in a batch, every row is
// the same bits.
TEST(ExpansionLode, RowsKeepTheirBitsForAnyBlockAndThreadCount) {
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::array<double, 9> big{9.3, 0.0, 0.0, 0.8, 8.7, 0.0, -0.6, 0.4, 9.9};
    const std::array<double, 9> small{4.1, 0.2, 0.1, 0.7, 3.9, -0.3, 0.4, 0.5, 4.4};
    auto atoms = [&](const std::array<double, 9>& cell, int count) {
        std::vector<std::array<double, 3>> out;
        for (int i = 0; i < count; ++i) {
            const double f[3] = {unit(rng), unit(rng), unit(rng)};
            out.push_back(zv_test::cartesian(cell, f));
        }
        return out;
    };
    zv_test::OwnedArrays alone;
    alone.add(big, atoms(big, 70));
    for (std::size_t i = 0; i < alone.numbers.size(); ++i) {
        alone.numbers[i] = i % 3 == 0 ? 8 : 1;
    }
    zv_test::OwnedArrays batch;
    batch.add(small, atoms(small, 5), 1);
    batch.add(big, {});
    batch.numbers.insert(batch.numbers.end(), alone.numbers.begin(), alone.numbers.end());
    batch.positions.insert(batch.positions.end(), alone.positions.begin(), alone.positions.end());
    batch.offsets.back() += 70;
    batch.add(small, atoms(small, 4), 8);
    zv::ExpansionParameters p;
    p.species = {1, 8};
    p.cutoff = 3.0;
    p.radius = 3.0;
    p.density_width = 0.7;
    p.n_max_radial = 6;  // seven radial functions: a part of a vector is left
    p.n_max_angular = 3;
    p.k_cutoff = 3.1;
    const int64_t width = zv::spherical_expansion_width(4, 2, p.n_max_radial, p.n_max_angular);
    auto rows = [&](const zv_test::OwnedArrays& arrays, int32_t threads, int64_t budget) {
        const zv::StructureBatch b = arrays.view();
        zv::ComputeControl control;
        p.num_threads = threads;
        std::vector<double> out(static_cast<std::size_t>(b.n_atoms * width), 0.0);
        zv::lode_rows(b, control, p, zv::atom_species_indices(b, p.species), width, out.data(), budget);
        return out;
    };
    auto same_bits = [](const std::vector<double>& a, const std::vector<double>& b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
    };
    const std::vector<double> want = rows(alone, 1, 0);
    const std::vector<double> want_batch = rows(batch, 1, 0);
    ASSERT_EQ(want_batch.size(), (5 + 70 + 4) * static_cast<std::size_t>(width));
    EXPECT_GT(std::count_if(want.begin(), want.end(), [](double v) { return v != 0.0; }), 70 * width / 4);
    EXPECT_EQ(std::memcmp(want.data(), want_batch.data() + 5 * width, want.size() * sizeof(double)), 0);
    // Budgets of one byte (blocks of the least length), of 23 k vectors for
    // the large structure, and the default, which holds every phase.
    for (int64_t budget : {int64_t{1}, int64_t{70 * 16 * 23}, int64_t{0}}) {
        for (int32_t threads : {1, 2, 3, 0}) {
            EXPECT_TRUE(same_bits(rows(alone, threads, budget), want)) << "budget " << budget << " threads " << threads;
            EXPECT_TRUE(same_bits(rows(batch, threads, budget), want_batch))
                << "budget " << budget << " threads " << threads;
        }
    }
}

}  // namespace
