/*
 * Checks the grid and weighting pieces of the MBTR code and the EAD term list. These pieces are
 * mbtr_broaden, which spreads one weighted value as a Gaussian over a block of grid bins; the pair
 * and triplet weightings; mbtr_neighbor_cutoff, which turns a weighting into a search distance;
 * and mbtr_width, which sizes the output per geometry. grid fixes species {1, 8} and a chosen
 * grid, and leaves every other parameter at its default. mass sums a block times the grid spacing,
 * so a Gaussian lying wholly on the grid should give back its weight.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "global/ead.hpp"
#include "global/mbtr.hpp"

namespace zentravolix {
namespace {

MbtrParameters grid(double lo, double hi, double sigma, int32_t n) {
    MbtrParameters p;
    p.species = {1, 8};
    p.grid_min = lo;
    p.grid_max = hi;
    p.grid_sigma = sigma;
    p.grid_n = n;
    return p;
}

double mass(const std::vector<double>& block, const MbtrParameters& p) {
    // With grid(0, 6, ..., 61) the spacing is 6/60 = 0.1.
    return std::accumulate(block.begin(), block.end(), 0.0) * (p.grid_max - p.grid_min) / (p.grid_n - 1);
}

TEST(MbtrBroaden, GaussianInsideTheGridKeepsItsWeight) {
    const MbtrParameters p = grid(0.0, 6.0, 0.1, 61);
    // Every x lies at least 8 sigma inside [0, 6], so none of the weight falls off the grid.
    for (double x : {0.8, 2.0, 3.05, 5.2}) {
        std::vector<double> block(61, 0.0);
        mbtr_broaden(p, x, 0.75, block.data());
        EXPECT_NEAR(mass(block, p), 0.75, 1e-12) << x;
    }
}

TEST(MbtrBroaden, UnnormalisedGaussianHasPeakHeightOfItsWeight) {
    MbtrParameters p = grid(0.0, 6.0, 0.5, 6001);
    p.normalize_gaussians = false;
    std::vector<double> block(6001, 0.0);
    mbtr_broaden(p, 3.0, 2.0, block.data());
    // The spacing is 6/6000 = 0.001, so bin 3000 sits at x = 3.0. A sigma of 0.5 is so wide that
    // the bin average there is within 1e-6 of the peak.
    EXPECT_NEAR(block[3000], 2.0, 1e-6);
}

TEST(MbtrBroaden, OutsideTheWindowOrWithoutWeightNothingIsAdded) {
    const MbtrParameters p = grid(1.0, 2.0, 0.05, 11);
    std::vector<double> block(11, 0.0);
    // These positions are just beyond 8 sigma past grid_max and grid_min. Together with the zero
    // weight and the NaN position, the block must stay all zero.
    mbtr_broaden(p, 2.0 + 8 * 0.05 + 1e-9, 1.0, block.data());
    mbtr_broaden(p, 1.0 - 8 * 0.05 - 1e-9, 1.0, block.data());
    mbtr_broaden(p, 1.5, 0.0, block.data());
    mbtr_broaden(p, std::numeric_limits<double>::quiet_NaN(), 1.0, block.data());
    for (double v : block) {
        EXPECT_EQ(v, 0.0);
    }
}

TEST(MbtrBroaden, SkippedBinsAreTheOnesThatWouldReceiveZero) {
    // A narrow Gaussian on a fine grid: every bin far from x is exactly 0,
    // and the bins near it match the bin-integrated share.
    const MbtrParameters p = grid(-3.0, 3.0, 0.01, 2001);
    std::vector<double> block(2001, 0.0);
    mbtr_broaden(p, 0.1234, 1.0, block.data());
    const double dx = 6.0 / 2000;
    const double s = std::sqrt(2.0) * 0.01;
    for (int i = 0; i < 2001; ++i) {
        // Bin i spans [c, c+dx] around grid point -3 + i·dx. The expected value is the Gaussian's
        // share of that bin, taken from erf at both edges with s = √2·sigma, divided by dx.
        const double c = -3.0 - 0.5 * dx + i * dx;
        const double expected = (std::erf((c + dx - 0.1234) / s) - std::erf((c - 0.1234) / s)) * 0.5 / dx;
        EXPECT_NEAR(block[i], expected, 1e-12 * (1.0 + std::fabs(expected))) << i;
        // Bins whose edges both lie more than 8s from x must be exactly zero, not merely tiny.
        if (std::fabs(c - 0.1234) > 8.0 * s && std::fabs(c + dx - 0.1234) > 8.0 * s) {
            EXPECT_EQ(block[i], 0.0) << i;
        }
    }
}

TEST(MbtrWeights, TripletWeightIsSymmetricInItsArms) {
    MbtrParameters p;
    p.r_cut = 4.0;
    p.sharpness = 3.0;
    // Weighting 9 is included along with the listed ones, and swapping the first two arms must
    // give bit-equal results.
    for (int32_t w : {0, 1, 2, 3, 9}) {
        p.weighting = w;
        EXPECT_EQ(mbtr_triplet_weight(p, 1.3, 2.9, 2.1), mbtr_triplet_weight(p, 2.9, 1.3, 2.1)) << w;
    }
}

TEST(MbtrWeights, PairWeights) {
    MbtrParameters p;
    p.r_cut = 4.0;
    p.scale = 0.5;
    p.threshold = 0.1;
    p.weighting = 1;
    // exp(-scale·r) = exp(-0.5·2) = exp(-1). At r = 5 this is exp(-2.5) ≈ 0.082, below the
    // threshold of 0.1, so the weight is 0.
    EXPECT_DOUBLE_EQ(mbtr_pair_weight(p, 2.0), std::exp(-1.0));
    EXPECT_EQ(mbtr_pair_weight(p, 5.0), 0.0);  // below the threshold
    p.weighting = 2;
    // At r = 2 this weighting gives 1/r² = 0.25. Beyond r_cut = 4 it gives 0. The triplet form
    // uses the product of the first two arms, so 1/(2·3) = 1/6.
    EXPECT_DOUBLE_EQ(mbtr_pair_weight(p, 2.0), 0.25);
    EXPECT_EQ(mbtr_pair_weight(p, 4.5), 0.0);
    EXPECT_DOUBLE_EQ(mbtr_triplet_weight(p, 2.0, 3.0, 1.5), 1.0 / 6.0);
    p.weighting = 3;
    p.sharpness = 2.0;
    // With t = r/r_cut = 0.5: 1 + 2t³ - 3t² = 0.5, which reaches 0 at t = 1.
    EXPECT_DOUBLE_EQ(mbtr_pair_weight(p, 2.0), 1.0 + 2.0 * 0.125 - 3.0 * 0.25);
    EXPECT_EQ(mbtr_pair_weight(p, 4.0), 0.0);
    p.weighting = 0;
    EXPECT_EQ(mbtr_pair_weight(p, 40.0), 1.0);
}

struct CutoffCase {
    int32_t geometry, weighting;
    double scale, threshold, r_cut, expected;
};

TEST(MbtrCutoff, DistanceImpliedByTheWeighting) {
    const double inf = std::numeric_limits<double>::infinity();
    // D = -ln(threshold)/scale = ln(100)/2 ≈ 2.303. Geometry 1 takes the larger of D and r_cut,
    // while geometry 3 takes the larger of D/2 and r_cut. A threshold of 0 makes D infinite, as
    // does a negative scale.
    const double d = -std::log(0.01) / 2.0;
    const CutoffCase cases[] = {
        {1, 1, 2.0, 0.01, 1.0, d},          // D beyond r_cut
        {1, 1, 2.0, 0.01, 5.0, 5.0},        // r_cut beyond D
        {3, 1, 2.0, 0.01, 1.5, 1.5},        // half of D for triplets is below r_cut
        {3, 1, 2.0, 0.01, 1.0, 0.5 * d},
        {3, 1, 2.0, 0.01, 0.0, 0.5 * d},
        {1, 1, 2.0, 1.0, 0.0, 0.0},         // nothing reaches the threshold
        {1, 1, 2.0, 1.0, 3.0, 3.0},
        {2, 2, 0.5, 0.001, 0.0, 0.0},       // vanishes beyond r_cut <= 0
        {4, 3, 0.5, 0.001, -1.0, 0.0},
        {2, 2, 0.5, 0.001, 2.5, 2.5},
        {1, 0, 0.5, 0.001, 0.0, 7.5},       // grid_max, a distance
        {2, 0, 0.5, 0.001, 0.0, inf},       // 1/r grid: no distance
        {3, 0, 0.5, 0.001, -1.0, inf},
        {3, 1, -1.0, 0.001, 0.0, inf},      // a growing exponential bounds nothing
        {1, 1, 2.0, 0.0, 3.0, inf},
    };
    for (const CutoffCase& c : cases) {
        MbtrParameters p;
        p.geometry = c.geometry;
        p.weighting = c.weighting;
        p.scale = c.scale;
        p.threshold = c.threshold;
        p.r_cut = c.r_cut;
        // grid_max matters only in the case where the grid itself is a distance.
        p.grid_max = 7.5;
        EXPECT_DOUBLE_EQ(mbtr_neighbor_cutoff(p), c.expected)
            << c.geometry << " " << c.weighting << " " << c.threshold << " " << c.r_cut;
    }
}

TEST(MbtrWidth, BlocksPerGeometryAndOverflow) {
    MbtrParameters p;
    p.species = {1, 6, 8};
    p.grid_n = 10;
    // With 3 species and grid_n 10, dividing each entry by 10 gives the block count. Global
    // settings have 3, 6, 6, 18 and 18 blocks; local settings have 3, 4, 4, 22 and 22.
    const int64_t expected[2][5] = {{30, 60, 60, 180, 180}, {30, 40, 40, 220, 220}};
    for (int local = 0; local < 2; ++local) {
        for (int32_t g = 0; g < 5; ++g) {
            p.local = local != 0;
            p.geometry = g;
            EXPECT_EQ(mbtr_width(p), expected[local][g]) << local << " " << g;
        }
    }
    // local and geometry keep their values from the loop's last pass, which is local geometry 4.
    p.grid_n = 1;
    EXPECT_EQ(mbtr_width(p), 0);
    p.grid_n = 2147483647;
    p.local = false;
    p.geometry = 3;
    // With 3000 species, 3000·3000·3001/2 ≈ 1.35e10 blocks times 2147483647 points is about
    // 2.9e19. That exceeds int64, so the call must throw bad_alloc rather than wrap around.
    p.species.resize(3000);
    std::iota(p.species.begin(), p.species.end(), 1);
    EXPECT_THROW(mbtr_width(p), std::bad_alloc);
}

TEST(EadTerms, OrderByDegreeThenLxThenLy) {
    const std::vector<EadTerm> terms = ead_terms(2);
    const int expected[][4] = {{0, 0, 0, 0}, {0, 0, 1, 1}, {0, 1, 0, 1}, {1, 0, 0, 1}, {0, 0, 2, 2},
                               {0, 1, 1, 2}, {0, 2, 0, 2}, {1, 0, 1, 2}, {1, 1, 0, 2}, {2, 0, 0, 2}};
    // The term count for maximum degree L is (L+1)(L+2)(L+3)/6, which is 10 for L = 2.
    ASSERT_EQ(terms.size(), 10u);
    for (std::size_t t = 0; t < terms.size(); ++t) {
        EXPECT_EQ(terms[t].lx, expected[t][0]);
        EXPECT_EQ(terms[t].ly, expected[t][1]);
        EXPECT_EQ(terms[t].lz, expected[t][2]);
        EXPECT_EQ(terms[t].degree, expected[t][3]);
    }
    // 170 is the largest maximum degree accepted, and 171 is refused below.
    EXPECT_EQ(ead_terms(170).size(), 173u * 172u * 171u / 6u);
}

TEST(EadParameters, RefusedValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EadParameters good{3, 6.0, {1.0}, {0.0}};
    EXPECT_NO_THROW(check_ead_parameters(good));
    EXPECT_EQ(ead_width(good), 4);
    // The rows have a first field of -1 or 171, a second field of 0, an empty list, or a NaN in
    // either list. Each must be refused with the same message.
    const EadParameters bad[] = {
        {-1, 6.0, {1.0}, {0.0}}, {171, 6.0, {1.0}, {0.0}}, {3, 0.0, {1.0}, {0.0}}, {3, 6.0, {}, {0.0}},
        {3, 6.0, {1.0}, {}},     {3, 6.0, {nan}, {0.0}},   {3, 6.0, {1.0}, {nan}},
    };
    for (const EadParameters& p : bad) {
        try {
            check_ead_parameters(p);
            // ADD_FAILURE rather than FAIL, so the loop goes on to the remaining rows.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "invalid EAD parameters");
        }
    }
}

}  // namespace
}  // namespace zentravolix
