/*
 * Checks exp_array, which writes the exponential of each input to an output array, against
 * std::exp. Random arguments over several ranges must stay within 2 units in the last place.
 * Zeros, overflow, underflow, infinities and NaN must match the library exactly, wherever they
 * fall in short arrays.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "soap/vector_exp.hpp"

namespace {

// Maps a double's bits to an integer that grows with the value: a negative becomes INT64_MIN minus
// its bits. So -0.0 and +0.0 both map to 0, and adjacent doubles differ by 1.
int64_t ordered_bits(double v) {
    int64_t b = 0;
    std::memcpy(&b, &v, sizeof v);
    return b < 0 ? std::numeric_limits<int64_t>::min() - b : b;
}

int64_t ulp_distance(double a, double b) {
    const int64_t d = ordered_bits(a) - ordered_bits(b);
    return d < 0 ? -d : d;
}

struct ExpRange {
    double lo;
    double hi;
};

class ExpArray : public ::testing::TestWithParam<ExpRange> {};

TEST_P(ExpArray, WithinTwoUlpOfTheLibrary) {
    const auto [lo, hi] = GetParam();
    std::mt19937_64 gen(42);
    std::uniform_real_distribution<double> pick(lo, hi);
    std::vector<double> x(20001);
    for (double& v : x) {
        v = pick(gen);
    }
    // The range ends are forced in so the extremes are always tested.
    x[0] = lo;
    x[1] = hi;
    std::vector<double> y(x.size());
    zentravolix::exp_array(x.data(), y.data(), x.size());
    int64_t worst = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        worst = std::max(worst, ulp_distance(y[i], std::exp(x[i])));
    }
    EXPECT_LE(worst, 2) << "on [" << lo << ", " << hi << "]";
}

INSTANTIATE_TEST_SUITE_P(Ranges, ExpArray,
                         ::testing::Values(ExpRange{-1e-8, 1e-8}, ExpRange{-0.35, 0.35}, ExpRange{-5.0, 0.0},
                                           ExpRange{-60.0, 0.0}, ExpRange{-708.0, -600.0},
                                           ExpRange{-760.0, -700.0}, ExpRange{600.0, 720.0},
                                           ExpRange{-700.0, 700.0}));

TEST(ExpArray, SpecialValuesAsTheLibrary) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> x{0.0, -0.0, 1.0, -1.0, -745.2, -800.0, 710.0, 1e300, -inf, inf};
    std::vector<double> y(x.size());
    zentravolix::exp_array(x.data(), y.data(), x.size());
    // ±0 must give exactly 1; from -745.2 onward each result must equal std::exp bit for bit.
    EXPECT_EQ(y[0], 1.0);
    EXPECT_EQ(y[1], 1.0);
    for (std::size_t i = 4; i < x.size(); ++i) {
        EXPECT_EQ(y[i], std::exp(x[i])) << "x = " << x[i];
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    double out = 0.0;
    zentravolix::exp_array(&nan, &out, 1);
    EXPECT_TRUE(std::isnan(out));
}

TEST(ExpArray, OneArgumentOutOfRangeAnywhereInShortArrays) {
    // Every length that vector bodies and scalar tails split differently,
    // and each position of the lone argument the fast loop cannot handle.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double bad : {-800.0, 710.0, nan}) {
        for (std::size_t n = 1; n <= 17; ++n) {
            for (std::size_t at = 0; at < n; ++at) {
                // The arguments around the bad one, all -1.5, must still be within 2 units in the
                // last place.
                std::vector<double> x(n, -1.5);
                x[at] = bad;
                std::vector<double> y(n, 0.0);
                zentravolix::exp_array(x.data(), y.data(), n);
                for (std::size_t i = 0; i < n; ++i) {
                    // NaN is checked first, since EXPECT_EQ fails on NaN even against NaN.
                    if (std::isnan(x[i])) {
                        EXPECT_TRUE(std::isnan(y[i]));
                    } else if (i == at) {
                        EXPECT_EQ(y[i], std::exp(x[i])) << "n " << n << " at " << at;
                    } else {
                        EXPECT_LE(ulp_distance(y[i], std::exp(x[i])), 2);
                    }
                }
            }
        }
    }
}

}  // namespace
