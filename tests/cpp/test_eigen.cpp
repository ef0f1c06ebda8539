#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "global/eigen.hpp"

namespace zv = zentravolix;

namespace {

std::vector<double> eigenvalues(std::vector<double> matrix, int32_t n) {
    // The size comes from n alone, so an empty vector with n 0 or negative yields no values.
    return zv::symmetric_eigenvalues(matrix.data(), n);
}

std::vector<double> random_symmetric(int32_t n, std::mt19937_64& rng) {
    // Draws the lower triangle with its diagonal from a standard normal and mirrors each draw, so
    // the matrix is exactly symmetric.
    std::normal_distribution<double> normal;
    std::vector<double> m(static_cast<std::size_t>(n) * n);
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t k = 0; k <= i; ++k) {
            m[i * n + k] = m[k * n + i] = normal(rng);
        }
    }
    return m;
}

// (A - lambda I) is singular: its smallest pivot in Gaussian elimination with
// partial pivoting is tiny compared with the matrix's scale.
double smallest_pivot(std::vector<double> a, int32_t n, double lambda) {
    for (int32_t i = 0; i < n; ++i) {
        a[i * n + i] -= lambda;
    }
    double smallest = std::numeric_limits<double>::infinity();
    // Elimination with partial pivoting: each column swaps in the row of largest magnitude on or
    // below the diagonal, and the smallest pivot seen is kept.
    for (int32_t c = 0; c < n; ++c) {
        int32_t p = c;
        for (int32_t r = c + 1; r < n; ++r) {
            if (std::fabs(a[r * n + c]) > std::fabs(a[p * n + c])) {
                p = r;
            }
        }
        for (int32_t k = 0; k < n; ++k) {
            std::swap(a[c * n + k], a[p * n + k]);
        }
        smallest = std::min(smallest, std::fabs(a[c * n + c]));
        // A zero pivot already makes the result 0, and continuing would divide by it.
        if (a[c * n + c] == 0.0) {
            break;
        }
        for (int32_t r = c + 1; r < n; ++r) {
            const double f = a[r * n + c] / a[c * n + c];
            for (int32_t k = c; k < n; ++k) {
                a[r * n + k] -= f * a[c * n + k];
            }
        }
    }
    return smallest;
}

void expect_no_convergence(std::vector<double> matrix, int32_t n) {
    // Passes only if the solver throws std::runtime_error with the convergence message; a normal
    // return fails the test.
    try {
        zv::symmetric_eigenvalues(matrix.data(), n);
        FAIL() << "expected the convergence error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "symmetric eigensolver failed to converge");
    }
}

}  // namespace

TEST(SymmetricEigenvalues, EmptyAndSingleEntry) {
    EXPECT_TRUE(eigenvalues({}, 0).empty());
    EXPECT_TRUE(eigenvalues({}, -3).empty());
    EXPECT_EQ(eigenvalues({-2.5}, 1), std::vector<double>({-2.5}));
    // A single entry is returned as it is, even when it is not a number.
    EXPECT_TRUE(std::isnan(eigenvalues({std::nan("")}, 1)[0]));
}

TEST(SymmetricEigenvalues, DiagonalSortedByMagnitude) {
    // Diagonal entries 1, -7, 3 and -0.5 come back ordered by absolute value, largest first, with
    // their signs kept.
    const std::vector<double> values = eigenvalues({1, 0, 0, 0, 0, -7, 0, 0, 0, 0, 3, 0, 0, 0, 0, -0.5}, 4);
    EXPECT_EQ(values, std::vector<double>({-7, 3, 1, -0.5}));
}

TEST(SymmetricEigenvalues, EqualMagnitudesPutThePositiveValueFirst) {
    // Exactly equal magnitudes (a diagonal input is returned unrounded).
    EXPECT_EQ(eigenvalues({-2, 0, 0, 2}, 2), std::vector<double>({2, -2}));
    // Among 4, 1 and -1, the tie between 1 and -1 puts 1 first.
    EXPECT_EQ(eigenvalues({-1, 0, 0, 0, 4, 0, 0, 0, 1}, 3), std::vector<double>({4, 1, -1}));
    // [[0, 1], [1, 0]] has eigenvalues 1 and -1, which are computed rather than read off, hence
    // the tolerance.
    const std::vector<double> swap = eigenvalues({0, 1, 1, 0}, 2);
    EXPECT_NEAR(swap[0], 1, 1e-15);
    EXPECT_NEAR(swap[1], -1, 1e-15);
    // The off-diagonal 2 couples rows 0 and 2 into +2 and -2, while 5 stands alone on row 1 and
    // comes back exactly.
    const std::vector<double> values = eigenvalues({0, 0, 2, 0, 5, 0, 2, 0, 0}, 3);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_DOUBLE_EQ(values[0], 5);
    EXPECT_NEAR(values[1], 2, 1e-15);
    EXPECT_NEAR(values[2], -2, 1e-15);
}

TEST(SymmetricEigenvalues, TwoByTwoClosedForm) {
    // [[2, 1], [1, 2]]: 3 and 1.
    const std::vector<double> values = eigenvalues({2, 1, 1, 2}, 2);
    EXPECT_NEAR(values[0], 3, 1e-15);
    EXPECT_NEAR(values[1], 1, 1e-15);
}

TEST(SymmetricEigenvalues, ReadsOnlyTheLowerTriangle) {
    std::mt19937_64 rng(7);
    const int32_t n = 6;
    std::vector<double> m = random_symmetric(n, rng);
    const std::vector<double> reference = eigenvalues(m, n);
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t k = i + 1; k < n; ++k) {
            m[i * n + k] = 1e30;  // garbage above the diagonal
        }
    }
    // Values equal to the bit after writing 1e30 above the diagonal show that only entries on and
    // below it are read.
    EXPECT_EQ(eigenvalues(m, n), reference);
}

TEST(SymmetricEigenvalues, RandomMatricesKeepTraceNormAndSpectrum) {
    std::mt19937_64 rng(2024);
    for (int32_t n : {2, 3, 5, 17, 40}) {
        const std::vector<double> m = random_symmetric(n, rng);
        const std::vector<double> values = eigenvalues(m, n);
        ASSERT_EQ(values.size(), static_cast<std::size_t>(n));
        double trace = 0.0;
        double frobenius = 0.0;
        double scale = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            trace += m[i * n + i];
            for (int32_t k = 0; k < n; ++k) {
                frobenius += m[i * n + k] * m[i * n + k];
            }
        }
        double sum = 0.0;
        double squares = 0.0;
        for (double v : values) {
            sum += v;
            squares += v * v;
            scale = std::max(scale, std::fabs(v));
        }
        // Tolerances grow with n and with the largest magnitude, squared for the sum of squares.
        EXPECT_NEAR(sum, trace, 1e-12 * n * scale) << "n " << n;
        EXPECT_NEAR(squares, frobenius, 1e-12 * n * scale * scale) << "n " << n;
        for (std::size_t k = 1; k < values.size(); ++k) {
            EXPECT_GE(std::fabs(values[k - 1]), std::fabs(values[k])) << "n " << n;
        }
        for (double v : values) {
            // Each value must leave the shifted matrix near singular, so the values are true
            // eigenvalues and not merely numbers with the right sum.
            EXPECT_LT(smallest_pivot(m, n, v), 1e-9 * scale) << "n " << n << " value " << v;
        }
    }
}

TEST(SymmetricEigenvalues, RepeatedEigenvaluesAndZeroRows) {
    // Rank-one matrix of ones: n, then n - 1 zeros.
    const int32_t n = 5;
    std::vector<double> ones(n * n, 1.0);
    const std::vector<double> values = eigenvalues(ones, n);
    EXPECT_NEAR(values[0], 5, 1e-14);
    for (int32_t k = 1; k < n; ++k) {
        EXPECT_NEAR(values[k], 0, 1e-14);
    }
    // All zero: the scale-zero branch of the reduction for every row.
    EXPECT_EQ(eigenvalues(std::vector<double>(9, 0.0), 3), std::vector<double>(3, 0.0));
}

TEST(SymmetricEigenvalues, NonFiniteEntriesFailToConverge) {
    // A NaN on or off the diagonal makes the solver throw, whereas a lone NaN entry in a
    // one-by-one matrix is returned as it is.
    expect_no_convergence({1, std::nan(""), std::nan(""), 1}, 2);
    expect_no_convergence({std::nan(""), 0, 0, 1}, 2);
}

TEST(SymmetricEigenvalues, MagnitudeOrderIsStrictWeak) {
    // a comes before b when its magnitude is larger, or when magnitudes tie and a is the positive
    // one; a NaN comes after any number and never before another NaN, which keeps the order usable
    // by std::sort.
    EXPECT_TRUE(zv::magnitude_descending(-3, 2));
    EXPECT_TRUE(zv::magnitude_descending(2, -2));
    EXPECT_FALSE(zv::magnitude_descending(-2, 2));
    EXPECT_FALSE(zv::magnitude_descending(1, 1));
    EXPECT_TRUE(zv::magnitude_descending(0, std::nan("")));
    EXPECT_FALSE(zv::magnitude_descending(std::nan(""), 0));
    EXPECT_FALSE(zv::magnitude_descending(std::nan(""), std::nan("")));
}
