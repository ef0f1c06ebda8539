// The ACSF pair loops on two lanes and on four give the same bits, and the
// rows of the gradient road are those of compute.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

#include "acsf/acsf.hpp"
#include "core/parallel.hpp"
#include "core/control.hpp"
#include "owned_batch.hpp"

namespace zv = zentravolix;

namespace {

// Random atoms of species 1, 6 and 8 in a skewed cell, then a simple cubic
// crystal whose collinear neighbours put the angle's cosine on +-1.
zv_test::OwnedArrays structures() {
    zv_test::OwnedArrays arrays;
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::array<double, 9> cell{7.5, 0.4, -0.3, 0.2, 7.9, 0.5, -0.6, 0.1, 8.2};
    const int32_t species[3] = {1, 6, 8};
    const int64_t first = static_cast<int64_t>(arrays.numbers.size());
    std::vector<std::array<double, 3>> atoms;
    for (int a = 0; a < 37; ++a) {
        const double f[3] = {unit(rng), unit(rng), unit(rng)};
        atoms.push_back(zv_test::cartesian(cell, f));
    }
    arrays.add(cell, atoms, 1);
    for (int a = 0; a < 37; ++a) {
        arrays.numbers[static_cast<std::size_t>(first + a)] = species[a % 3];
    }
    std::vector<std::array<double, 3>> lattice;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) {
                lattice.push_back({2.1 * i, 2.1 * j, 2.1 * k});
            }
        }
    }
    arrays.add(zv_test::cubic(6.3), lattice, 8);
    return arrays;
}

// G4 and G5 sharing etas and (zeta, lambda) pairs, with integer zetas in and
// past the multiplied range and non-integer ones.
zv::AcsfOptions options(int32_t threads) {
    zv::AcsfOptions o;
    o.species = {1, 6, 8};
    o.r_cut = 5.5;
    o.g2_params = {0.3, 0.0, 1.0, 2.0};
    o.n_g2 = 2;
    o.g3_params = {1.0};
    o.n_g3 = 1;
    o.g4_params = {0.005, 1.0, 1.0, 0.05, 1.0, -1.0, 0.005, 4.0, 1.0, 0.05, 4.0, -1.0, 0.005, 1.5, 1.0,
                   0.05, 70.0, -1.0, 0.005, 0.5, 1.0, 0.05, 1.0, 1.0, 0.005, 3.0, -1.0};
    o.n_g4 = 9;
    o.g5_params = {0.005, 1.0, 1.0, 0.02, 4.0, -1.0, 0.05, 1.5, 1.0, 0.005, 64.0, 1.0, 0.02, 2.0, -1.0};
    o.n_g5 = 5;
    o.num_threads = threads;
    return o;
}

std::vector<double> rows(const zv_test::OwnedArrays& arrays, int32_t threads, bool two_lanes) {
    const zv::AcsfCalculator calculator(options(threads));
    const zv::StructureBatch batch = arrays.view();
    std::vector<double> out(static_cast<std::size_t>(batch.n_atoms * calculator.feature_count()));
    zv::ComputeControl control;
    control.reset(batch.n_atoms);
    const bool before = zv::set_acsf_two_lanes_only(two_lanes);
    calculator.compute_rows(batch, control, out.data());
    zv::set_acsf_two_lanes_only(before);
    return out;
}

class AcsfLanes : public ::testing::TestWithParam<int32_t> {};

TEST_P(AcsfLanes, TwoLanesGiveTheBitsOfFour) {
    const zv_test::OwnedArrays arrays = structures();
    const std::vector<double> four = rows(arrays, GetParam(), false);
    const std::vector<double> two = rows(arrays, GetParam(), true);
    ASSERT_EQ(four.size(), two.size());
    EXPECT_EQ(std::memcmp(four.data(), two.data(), four.size() * sizeof(double)), 0);
    // The angular columns are filled, and nothing is NaN at the clamped
    // cosines of the cubic crystal.
    int nonzero = 0;
    for (double v : four) {
        ASSERT_FALSE(std::isnan(v));
        nonzero += v != 0.0 ? 1 : 0;
    }
    EXPECT_GT(nonzero, static_cast<int>(four.size() / 2));
}

INSTANTIATE_TEST_SUITE_P(Threads, AcsfLanes, ::testing::Values(1, 3));

zv::GradientResult gradients(const zv_test::OwnedArrays& arrays, int32_t threads, bool two_lanes, bool summed,
                             std::size_t scratch_budget = 0) {
    const zv::AcsfCalculator calculator(options(threads));
    const std::size_t budget_before = zv::set_acsf_gradient_scratch_budget(scratch_budget);
    zv::ComputeControl control;
    control.reset(arrays.view().n_structures);
    const bool before = zv::set_acsf_two_lanes_only(two_lanes);
    zv::GradientResult out;
    zv::run_with_call_team(threads, 1 << 20,
                           [&] { out = calculator.compute_gradients(arrays.view(), control, summed); });
    zv::set_acsf_two_lanes_only(before);
    zv::set_acsf_gradient_scratch_budget(budget_before);
    return out;
}

template <class V>
bool same_bits(const V& a, const V& b) {
    // (memcmp takes no null pointer, which an empty vector may hold)
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
}

class AcsfGradientLanes : public ::testing::TestWithParam<std::tuple<int32_t, bool>> {};

// The collinear neighbours of the crystal put cos on +-1, where the row kernel
// clamps it: the gradient road's rows must follow it there too.
TEST_P(AcsfGradientLanes, RowsAreThoseOfComputeAndTwoLanesGiveTheBitsOfFour) {
    const auto [threads, summed] = GetParam();
    const zv_test::OwnedArrays arrays = structures();
    const zv::GradientResult four = gradients(arrays, threads, false, summed);
    const zv::GradientResult two = gradients(arrays, threads, true, summed);
    const std::vector<double> computed = rows(arrays, threads, false);
    ASSERT_EQ(four.rows.size(), computed.size());
    EXPECT_EQ(std::memcmp(four.rows.data(), computed.data(), computed.size() * sizeof(double)), 0);
    EXPECT_TRUE(same_bits(four.rows, two.rows));
    EXPECT_TRUE(same_bits(four.gradients, two.gradients));
    EXPECT_TRUE(same_bits(four.strain, two.strain));
    EXPECT_TRUE(same_bits(four.pairs, two.pairs));
    int nonzero = 0;
    for (double v : four.gradients) {
        ASSERT_TRUE(std::isfinite(v));
        nonzero += v != 0.0 ? 1 : 0;
    }
    EXPECT_GT(nonzero, static_cast<int>(four.gradients.size() / 4));
}

INSTANTIATE_TEST_SUITE_P(ThreadsAndLayouts, AcsfGradientLanes,
                         ::testing::Combine(::testing::Values(1, 3), ::testing::Bool()));

// A centre whose derivatives do not fit the scratch takes its entries in
// chunks (here of 2 and of 13 entries): the same rows to the bit, the same
// gradients to rounding, and the same bits for every thread count.
class AcsfGradientChunks : public ::testing::TestWithParam<std::tuple<std::size_t, bool>> {};

TEST_P(AcsfGradientChunks, ChunksGiveTheWholeCentresGradients) {
    const auto [budget, summed] = GetParam();
    const zv_test::OwnedArrays arrays = structures();
    const zv::GradientResult whole = gradients(arrays, 1, false, summed);
    const zv::GradientResult chunks = gradients(arrays, 1, false, summed, budget);
    const zv::GradientResult chunks3 = gradients(arrays, 3, false, summed, budget);
    EXPECT_TRUE(same_bits(whole.rows, chunks.rows));
    EXPECT_TRUE(same_bits(whole.pairs, chunks.pairs));
    EXPECT_TRUE(same_bits(chunks.gradients, chunks3.gradients));
    EXPECT_TRUE(same_bits(chunks.strain, chunks3.strain));
    const auto close = [](const auto& a, const auto& b) {
        double scale = 1.0;
        for (double v : a) {
            scale = std::max(scale, std::fabs(v));
        }
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t k = 0; k < a.size(); ++k) {
            ASSERT_NEAR(a[k], b[k], 1e-12 * scale) << k;
        }
    };
    close(whole.gradients, chunks.gradients);
    close(whole.strain, chunks.strain);
}

INSTANTIATE_TEST_SUITE_P(BudgetsAndLayouts, AcsfGradientChunks,
                         ::testing::Values(std::make_tuple(std::size_t{8000}, false),
                                           std::make_tuple(std::size_t{40000}, true)));

}  // namespace
