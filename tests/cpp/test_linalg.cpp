/*
 * Checks inverse_sqrt_overlap, which takes a symmetric SquareMatrix S and returns R with R S R
 * equal to the identity, and refuses inputs with a zero, negative, tiny or NaN eigenvalue by
 * throwing std::invalid_argument with one fixed message. make fills the record directly, and
 * expect_singular checks both that the call throws and that the text matches. The cases run from
 * the empty matrix through 1x1, a 2x2 closed form and a near-diagonal matrix to a random,
 * well-conditioned 6x6.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

#include "core/linalg.hpp"

namespace zv = zentravolix;

namespace {

// No size check is made here, so callers must pass exactly n*n values.
zv::SquareMatrix make(int32_t n, std::vector<double> values) {
    zv::SquareMatrix m;
    m.size = n;
    m.values = std::move(values);
    return m;
}

// FAIL() returns from this helper only when nothing was thrown. An exception of any other type
// escapes the catch and fails the test.
void expect_singular(const zv::SquareMatrix& m) {
    try {
        zv::inverse_sqrt_overlap(m);
        FAIL() << "expected the singular-matrix error";
    } catch (const std::invalid_argument& e) {
        // The text is compared exactly, so rewording the library message breaks this test.
        EXPECT_EQ(std::string(e.what()), "radial overlap matrix is singular, lower max_radial");
    }
}

}  // namespace

TEST(InverseSqrtOverlap, IdentityStaysIdentity) {
    for (int32_t n : {1, 2, 5}) {
        zv::SquareMatrix id = make(n, std::vector<double>(n * n, 0.0));
        for (int32_t i = 0; i < n; ++i) id.at(i, i) = 1.0;
        // Exact equality is required: the identity must come back bit for bit, with no rounding
        // left in it.
        const zv::SquareMatrix r = zv::inverse_sqrt_overlap(id);
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = 0; j < n; ++j) EXPECT_EQ(r.at(i, j), i == j ? 1.0 : 0.0);
    }
}

TEST(InverseSqrtOverlap, EmptyMatrixGivesEmptyResult) {
    // Size 0 is accepted and not treated as singular.
    const zv::SquareMatrix r = zv::inverse_sqrt_overlap(make(0, {}));
    EXPECT_EQ(r.size, 0);
    EXPECT_TRUE(r.values.empty());
}

// 1/sqrt(4) is exactly 0.5.
TEST(InverseSqrtOverlap, OneByOne) { EXPECT_EQ(zv::inverse_sqrt_overlap(make(1, {4.0})).at(0, 0), 0.5); }

TEST(InverseSqrtOverlap, SingularInputsAreRefused) {
    expect_singular(make(1, {0.0}));
    // Positive values this small are still refused, so the floor lies above 2.22e-16.
    expect_singular(make(1, {1e-17}));
    expect_singular(make(1, {2.220446049250313e-16}));
    // The eigenvalues here are 2 and 0.
    expect_singular(make(2, {1.0, 1.0, 1.0, 1.0}));
    // The eigenvalues here are 1 and -1.
    expect_singular(make(2, {1.0, 0.0, 0.0, -1.0}));
    // a NaN eigenvalue would pass a plain "<= floor" test and poison every entry
    expect_singular(make(2, {std::nan(""), 0.0, 0.0, 1.0}));
}

TEST(InverseSqrtOverlap, TwoByTwoClosedForm) {
    // The eigenvalues are 3 and 1, with eigenvectors (1,1)/√2 and (1,-1)/√2. R is therefore
    // (1/√3)·P+ + 1·P-, which gives (1+s)/2 on the diagonal and (s-1)/2 off it.
    const zv::SquareMatrix r = zv::inverse_sqrt_overlap(make(2, {2.0, 1.0, 1.0, 2.0}));
    const double s = 1.0 / std::sqrt(3.0);
    EXPECT_NEAR(r.at(0, 0), (1 + s) / 2, 1e-15);
    EXPECT_NEAR(r.at(1, 1), (1 + s) / 2, 1e-15);
    EXPECT_NEAR(r.at(0, 1), (s - 1) / 2, 1e-15);
    EXPECT_NEAR(r.at(1, 0), (s - 1) / 2, 1e-15);
}

TEST(InverseSqrtOverlap, TinyOffDiagonalIsTreatedAsDiagonal) {
    // The results must be exactly 0.5, 1/3 and 0, so an off-diagonal of 1e-14 is dropped rather
    // than carried into the result as rounding.
    const zv::SquareMatrix r = zv::inverse_sqrt_overlap(make(2, {4.0, 1e-14, 1e-14, 9.0}));
    EXPECT_EQ(r.at(0, 0), 0.5);
    EXPECT_EQ(r.at(1, 1), 1.0 / 3.0);
    EXPECT_EQ(r.at(0, 1), 0.0);
    EXPECT_EQ(r.at(1, 0), 0.0);
}

TEST(InverseSqrtOverlap, SquareOfResultInvertsRandomOverlap) {
    // S = B B^T + n I is well conditioned; R S R must be the identity.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const int32_t n = 6;
    std::vector<double> b(n * n);
    for (double& x : b) x = u(rng);
    zv::SquareMatrix s = make(n, std::vector<double>(n * n, 0.0));
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j) {
            // The n on the diagonal keeps every eigenvalue of S at 6 or more.
            double sum = i == j ? n : 0.0;
            for (int32_t k = 0; k < n; ++k) sum += b[i * n + k] * b[j * n + k];
            s.at(i, j) = sum;
        }
    const zv::SquareMatrix r = zv::inverse_sqrt_overlap(s);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j) {
            double sum = 0.0;
            for (int32_t k = 0; k < n; ++k)
                for (int32_t l = 0; l < n; ++l) sum += r.at(i, k) * s.at(k, l) * r.at(l, j);
            EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, 1e-12);
        }
}
