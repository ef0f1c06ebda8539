/*
 * Tests the SOAP building blocks. soap_grid_point writes Gaussian-weighted Bessel values for each
 * degree. RadialCache is bounded and check invalidates it. Hashed keys decide when the GTO and
 * grid tables must be rebuilt. Several forms of real solid harmonics, and the many-vector row
 * form, must agree, and the feature count refuses sizes it cannot form. References come from long
 * double series or from another form of the same quantity, and agreement is judged relative to the
 * reference or scaled by max(r, 1)^l.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "soap/context.hpp"
#include "soap/harmonics.hpp"
#include "soap/radial.hpp"

namespace zv = zentravolix;

namespace {

// exp(-a (rho^2 + r^2)) i_l(2 a rho r) by its power series in long double,
// scaled as exp(-a (rho - r)^2) exp(-z) i_l(z) so nothing overflows.
long double reference_grid_value(long double a, long double rho, long double r, int l) {
    // z is the Bessel argument, and the prefactor z^l / (2l+1)!! is the leading term of i_l(z).
    const long double z = 2.0L * a * rho * r;
    long double prefactor = 1.0L;
    for (int j = 1; j <= l; ++j) {
        prefactor *= z / static_cast<long double>(2 * j + 1);
    }
    long double term = 1.0L;
    long double sum = 1.0L;
    for (int k = 1; k < 20000; ++k) {
        // Each term is the previous one times (z^2/2) / (k (2l + 2k + 1)). That ratio falls as k
        // grows, so once a term drops below 1e-22 of the sum the rest are smaller still.
        term *= (0.5L * z * z) / (static_cast<long double>(k) * static_cast<long double>(2 * l + 2 * k + 1));
        sum += term;
        if (term < 1e-22L * sum) {
            break;
        }
    }
    // Equals exp(-a (rho^2 + r^2)) i_l(z) because z = 2 a rho r; exp(-z) offsets the exponential
    // growth of the series.
    return std::exp(-a * (rho - r) * (rho - r)) * std::exp(-z) * prefactor * sum;
}

zv::SoapOptions gto_options() {
    zv::SoapOptions o;
    // Fills both the GTO fields (alphas, betas) and the grid fields (radial_grid, weights,
    // values), so the keys test can change each one and see which key moves.
    o.species = {1, 8};
    o.species_weights = {1.0, 1.0};
    o.n_max = 2;
    o.l_max = 1;
    o.sigma = 0.5;
    o.alphas = {1.0, 2.0, 1.5, 2.5};
    o.betas = std::vector<double>(8, 0.5);
    o.radial_grid = {0.5, 1.0, 1.5};
    o.radial_weights = {0.3, 0.3, 0.3};
    o.radial_values = {1, 2, 3, 4, 5, 6};
    return o;
}

}  // namespace

TEST(SoapGridTable, BesselValuesAreAccurateForEveryArgument) {
    // Arguments z = 2 a rho r from 1e-6 to about 500 and every degree up to 20:
    // the small-z, high-l corner is where the upward recurrence fails.
    const double a = 2.0;
    std::vector<double> g(21);
    double worst = 0.0;
    for (double rho : {1e-3, 0.05, 0.3, 1.0, 2.5, 5.5}) {
        for (double r : {1e-4, 0.02, 0.2, 0.7, 1.9, 4.0, 6.0}) {
            zv::soap_grid_point(a, rho, r, 20, g.data(), 1);
            for (int l = 0; l <= 20; ++l) {
                const long double expected = reference_grid_value(a, rho, r, l);
                if (expected < 1e-290L) {
                    continue;  // below the double range
                }
                const double rel = static_cast<double>(std::fabs((g[l] - expected) / expected));
                worst = std::max(worst, rel);
                EXPECT_LT(rel, 1e-13) << "rho " << rho << " r " << r << " l " << l;
            }
        }
    }
    EXPECT_LT(worst, 1e-13);
}

TEST(SoapGridTable, BesselValuesKeepDigitsWhenHighDegreesUnderflow) {
    // A neighbour just past the centre-image limit and small grid radii: z is
    // so small that z^l / (2l + 1)!! leaves the normal range at high l, and
    // the low degrees must still be exact.
    const double a = 1.5;
    std::vector<double> g(21);
    // rho = 1.5e-14 with r = 1e-6 gives z = 2 · 1.5 · 1.5e-14 · 1e-6 = 4.5e-20. Then z^20 / 41!!
    // falls far below the smallest double while degree 0 stays near 1.
    for (double rho : {1.5e-14, 3e-14, 1e-13, 1e-12}) {
        for (double r : {1e-6, 1e-4, 1e-3, 0.05, 0.4}) {
            zv::soap_grid_point(a, rho, r, 20, g.data(), 1);
            for (int l = 0; l <= 20; ++l) {
                const long double expected = reference_grid_value(a, rho, r, l);
                if (expected < 1e-290L) {
                    continue;  // below the double range
                }
                const double rel = static_cast<double>(std::fabs((g[l] - expected) / expected));
                EXPECT_LT(rel, 1e-13) << "rho " << rho << " r " << r << " l " << l;
            }
        }
    }
}

TEST(SoapGridTable, CentreImageHasOnlyDegreeZero) {
    std::vector<double> g(5, -1.0);
    zv::soap_grid_point(1.5, 0.0, 0.8, 4, g.data(), 1);
    // With rho = 0, z = 0, so only i_0(0) = 1 survives and the value is exactly exp(-a r^2) for a
    // = 1.5 and r = 0.8.
    EXPECT_EQ(g[0], std::exp(-1.5 * (0.8 * 0.8)));
    for (int l = 1; l <= 4; ++l) {
        EXPECT_EQ(g[l], 0.0);
    }
}

TEST(SoapRadialCache, StaysBoundedAndKeepsValues) {
    zv::RadialCache cache;
    const int64_t width = 1000;
    // check sets the tag and the width of each entry, and the entry bound then follows from the
    // budget: kSoapRadialCacheBudget / 1000.
    cache.check(42, width);
    const std::size_t bound = cache.max_entries();
    EXPECT_EQ(bound, static_cast<std::size_t>(zv::kSoapRadialCacheBudget / width));
    int fills = 0;
    for (int k = 0; k < 5 * static_cast<int>(bound); ++k) {
        const double key = 1.0 + k * 1e-3;
        // Keys are the bit patterns of the doubles; the fill callback writes width values and runs
        // only on a miss.
        const double* v = cache.lookup(zv::double_bits(key), [&](double* out) {
            ++fills;
            for (int64_t i = 0; i < width; ++i) {
                out[i] = key + static_cast<double>(i);
            }
        });
        EXPECT_EQ(v[0], key);
        EXPECT_EQ(v[width - 1], key + static_cast<double>(width - 1));
        // Five times the bound in distinct keys forces entries out, yet the count never exceeds
        // the bound.
        EXPECT_LE(cache.entries(), bound);
    }
    // Every key was new, so each lookup filled exactly once.
    EXPECT_EQ(fills, 5 * static_cast<int>(bound));
    // A hit does not fill again and returns the same values.
    const double last = 1.0 + (5 * static_cast<int>(bound) - 1) * 1e-3;
    // The last key inserted is still held, so this lookup is a hit: no fill, and the stored values
    // come back.
    const double* v = cache.lookup(zv::double_bits(last), [&](double*) { ++fills; });
    EXPECT_EQ(v[3], last + 3.0);
    EXPECT_EQ(fills, 5 * static_cast<int>(bound));
}

TEST(SoapRadialCache, TagOrWidthChangeEmptiesIt) {
    zv::RadialCache cache;
    cache.check(1, 4);
    cache.lookup(7, [](double* out) { std::fill(out, out + 4, 1.0); });
    // The same tag and width keep the entry. A new tag empties the cache, and so does the same tag
    // with a new width.
    cache.check(1, 4);
    EXPECT_EQ(cache.entries(), 1u);
    cache.check(2, 4);
    EXPECT_EQ(cache.entries(), 0u);
    cache.lookup(7, [](double* out) { std::fill(out, out + 4, 2.0); });
    cache.check(2, 5);
    EXPECT_EQ(cache.entries(), 0u);
}

TEST(SoapKeys, OnlyTheValuesThatEnterATableChangeItsKey) {
    const zv::SoapOptions base = gto_options();
    const uint64_t gto = zv::soap_gto_key(base);
    const uint64_t grid = zv::soap_grid_key(base);
    auto changed = [&](auto edit) {
        zv::SoapOptions o = base;
        edit(o);
        return std::pair{zv::soap_gto_key(o) != gto, zv::soap_grid_key(o) != grid};
    };
    // Each edit reports which keys moved. sigma, l_max and n_max move both. alphas move only the
    // GTO key, grid points and values only the grid key. betas, weights, r_cut and species move
    // neither.
    EXPECT_EQ(changed([](auto& o) { o.sigma = 0.6; }), std::pair(true, true));
    EXPECT_EQ(changed([](auto& o) { o.l_max = 2; }), std::pair(true, true));
    EXPECT_EQ(changed([](auto& o) { o.n_max = 3; }), std::pair(true, true));
    EXPECT_EQ(changed([](auto& o) { o.alphas[3] = 2.25; }), std::pair(true, false));
    EXPECT_EQ(changed([](auto& o) { o.radial_grid[1] = 1.1; }), std::pair(false, true));
    EXPECT_EQ(changed([](auto& o) { o.radial_values[5] = 6.5; }), std::pair(false, true));
    EXPECT_EQ(changed([](auto& o) { o.betas[0] = 0.7; }), std::pair(false, false));
    EXPECT_EQ(changed([](auto& o) { o.radial_weights[0] = 0.7; }), std::pair(false, false));
    EXPECT_EQ(changed([](auto& o) { o.r_cut = 3.0; }), std::pair(false, false));
    EXPECT_EQ(changed([](auto& o) { o.species = {6}; }), std::pair(false, false));
    // Both signed zeros hash to 0, so 0.0 and -0.0 give equal keys.
    EXPECT_EQ(zv::soap_hash_double(0.0), 0u);
    EXPECT_EQ(zv::soap_hash_double(-0.0), 0u);
}

TEST(SoapHarmonics, EveryFormAgrees) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    for (int32_t l_max : {0, 1, 2, 3, 4, 5, 6, 7, 10, 20}) {
        const zv::SoapOptions o = [&] {
            zv::SoapOptions x;
            x.species = {1};
            x.l_max = l_max;
            x.n_max = 1;
            return x;
        }();
        // The two-point grid basis makes a valid context; the test uses only its harmonic_norms.
        const zv::SoapContext context = [&] {
            zv::SoapOptions x = o;
            x.radial_basis = 1;
            x.radial_grid = {0.0, 1.0};
            x.radial_weights = {1.0, 1.0};
            x.radial_values = {1.0, 1.0};
            return zv::build_soap_context(x);
        }();
        const int32_t L2 = (l_max + 1) * (l_max + 1);
        // Scratch of exactly the promised sizes, so that a form writing past
        // them shows under the address sanitizer.
        std::vector<double> a(zv::harmonics_scratch_a_size(l_max)), b(zv::harmonics_scratch_b_size(l_max));
        std::vector<double> dispatched(L2), cartesian(L2), spherical(L2), other(L2);
        for (int trial = 0; trial < 20; ++trial) {
            // Trial 0 is the zero vector; its exact values are checked at the end of the loop.
            const double x = trial == 0 ? 0.0 : u(rng);
            const double y = trial == 0 ? 0.0 : u(rng);
            const double z = trial == 0 ? 0.0 : (trial == 1 ? 1.3 : u(rng));  // trial 1 on the z axis
            const double r = std::sqrt(x * x + y * y + z * z);
            zv::soap_solid_harmonics(l_max, context.harmonic_norms.data(), x, y, z, dispatched.data(), a.data(),
                                     b.data());
            zv::soap_harmonics_cartesian(l_max, context.harmonic_norms.data(), x, y, z, cartesian.data(), a.data(),
                                         b.data());
            zv::soap_harmonics_spherical(l_max, context.harmonic_norms.data(), x, y, z, spherical.data(),
                                         a.data());
            for (int32_t l = 0; l <= l_max; ++l) {
                // The tolerance scales with max(r, 1)^l because degree-l solid harmonics grow like
                // r^l; with r = 2 and l = 5 the bound is 32e-12.
                const double scale = std::pow(std::max(r, 1.0), l);
                for (int32_t i = l * l; i < (l + 1) * (l + 1); ++i) {
                    EXPECT_NEAR(cartesian[i], spherical[i], 1e-12 * scale) << l_max << " " << i;
                    EXPECT_NEAR(dispatched[i], spherical[i], 1e-12 * scale) << l_max << " " << i;
                }
            }
            // The polynomial form is compared only up to l_max 6, and the literal form, which
            // takes no norms, only up to 4.
            if (l_max <= 6) {
                zv::soap_harmonics_polynomial(l_max, context.harmonic_norms.data(), x, y, z, other.data());
                for (int32_t i = 0; i < L2; ++i) {
                    EXPECT_NEAR(other[i], spherical[i], 1e-12 * std::pow(std::max(r, 1.0), l_max));
                }
            }
            if (l_max <= 4) {
                zv::soap_harmonics_literal(l_max, x, y, z, other.data());
                for (int32_t i = 0; i < L2; ++i) {
                    EXPECT_NEAR(other[i], spherical[i], 1e-12 * std::pow(std::max(r, 1.0), l_max));
                }
            }
            if (trial == 0) {
                // At the origin only degree 0 survives, and it equals 1/(2 sqrt(pi)), the constant
                // normalised harmonic.
                EXPECT_EQ(dispatched[0], 0.28209479177387814);
                for (int32_t i = 1; i < L2; ++i) {
                    EXPECT_EQ(dispatched[i], 0.0);
                }
            }
        }
    }
}

TEST(SoapHarmonics, RowsOfManyVectorsAreTheBitsOfOneAtATime) {
    // Vectors share vector lanes; counts that leave every remainder, and the
    // zero vector and the z axis among them.
    std::mt19937_64 rng(8);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    for (int32_t l_max : {0, 1, 2, 3, 5, 6, 7}) {
        zv::SoapOptions o;
        o.species = {1};
        o.l_max = l_max;
        o.n_max = 1;
        o.radial_basis = 1;
        o.radial_grid = {0.0, 1.0};
        o.radial_weights = {1.0, 1.0};
        o.radial_values = {1.0, 1.0};
        const zv::SoapContext context = zv::build_soap_context(o);
        const int64_t L2 = static_cast<int64_t>(l_max + 1) * (l_max + 1);
        std::vector<double> a(zv::harmonics_scratch_a_size(l_max)), b(zv::harmonics_scratch_b_size(l_max));
        std::vector<double> one(static_cast<std::size_t>(L2));
        for (int64_t entries : {0, 1, 2, 3, 4, 5, 7, 8, 9, 13}) {
            std::vector<double> x(entries), y(entries), z(entries);
            for (int64_t p = 0; p < entries; ++p) {
                x[p] = p == 0 ? 0.0 : u(rng);
                y[p] = p == 0 ? 0.0 : u(rng);
                z[p] = p == 0 ? 0.0 : (p == 1 ? 1.7 : u(rng));
            }
            // Rows are prefilled with -7, so an untouched output shows when the call declines.
            std::vector<double> rows(static_cast<std::size_t>(L2 * entries), -7.0);
            const bool done = zv::soap_solid_harmonics_rows(l_max, context.harmonic_norms.data(), x.data(), y.data(),
                                                            z.data(), entries, rows.data());
            // Of the degrees tried, the row form accepts 0, 1, 2 and 6 and declines 3, 5 and 7.
            EXPECT_EQ(done, l_max <= 2 || l_max == 6) << l_max;
            if (!done) {
                EXPECT_TRUE(std::all_of(rows.begin(), rows.end(), [](double v) { return v == -7.0; }));
                continue;
            }
            for (int64_t p = 0; p < entries; ++p) {
                zv::soap_solid_harmonics(l_max, context.harmonic_norms.data(), x[p], y[p], z[p], one.data(),
                                         a.data(), b.data());
                for (int64_t lm = 0; lm < L2; ++lm) {
                    // Row lm holds all vectors side by side at lm · entries + p, and each value
                    // must match the one-vector call bit for bit.
                    EXPECT_EQ(rows[lm * entries + p], one[lm]) << l_max << " " << entries << " " << p << " " << lm;
                }
            }
        }
    }
}

TEST(SoapSizes, CountsThatCannotBeFormedAreRefused) {
    zv::SoapOptions o;
    o.species = {1, 8};
    o.n_max = 2147483647;
    // An n_max too large to form a count, or a negative one, throws instead of returning a wrapped
    // size.
    EXPECT_THROW(zv::soap_feature_count(o), std::invalid_argument);
    o.n_max = -1;
    EXPECT_THROW(zv::soap_feature_count(o), std::invalid_argument);
    o.n_max = 8;
    o.l_max = 6;
    // n_max 8 and l_max 6 with two species give 16 · 17 / 2 · 7 = 952 features, and compression 7
    // leaves that unchanged.
    EXPECT_EQ(zv::soap_feature_count(o), 16 * 17 / 2 * 7);
    o.compression = 7;
    EXPECT_EQ(zv::soap_feature_count(o), 16 * 17 / 2 * 7);
}
