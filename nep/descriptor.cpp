/*
 * Computes one atom's NEP descriptor row from a neighbour list. Each neighbour inside a
 * pair-specific cutoff adds Chebyshev-based radial functions, weighted by the model's
 * coefficients, to the radial sums. When l_max is above 0, it also adds those weights times
 * polynomial harmonics of its unit direction to per-channel angular sums. The angular sums of each
 * channel are then reduced to degree blocks (weighted sums of squares per l) and to the coupling
 * blocks that the model's flags switch on. The row is the radial sums followed by those blocks,
 * each multiplied by descriptor_scale. NepScratch holds one thread's arrays, and
 * nep_descriptor_row zeroes them on entry, so one scratch can serve atom after atom.
 */
#include "nep/descriptor.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "core/finite.hpp"
#include "core/numbers.hpp"

namespace zentravolix {

namespace {


// Q_lm(z) for l = 1 .. 8, m = 0 .. l, as integer coefficients of z^0 .. z^8.
// The angular component (l, m) is Q_lm(z) times Re or Im of (x + iy)^m.
constexpr int kLegendre[9][9][9] = {
    {},
    {{0, 1}, {1}},
    {{-1, 0, 3}, {0, 1}, {1}},
    {{0, -3, 0, 5}, {-1, 0, 5}, {0, 1}, {1}},
    {{3, 0, -30, 0, 35}, {0, -3, 0, 7}, {-1, 0, 7}, {0, 1}, {1}},
    {{0, 15, 0, -70, 0, 63}, {1, 0, -14, 0, 21}, {0, -1, 0, 3}, {-1, 0, 9}, {0, 1}, {1}},
    {{-5, 0, 105, 0, -315, 0, 231}, {0, 5, 0, -30, 0, 33}, {1, 0, -18, 0, 33}, {0, -3, 0, 11}, {-1, 0, 11},
     {0, 1}, {1}},
    {{0, -35, 0, 315, 0, -693, 0, 429},
     {-5, 0, 135, 0, -495, 0, 429},
     {0, 15, 0, -110, 0, 143},
     {3, 0, -66, 0, 143},
     {0, -3, 0, 13},
     {-1, 0, 13},
     {0, 1},
     {1}},
    {{35, 0, -1260, 0, 6930, 0, -12012, 0, 6435},
     {0, -35, 0, 385, 0, -1001, 0, 715},
     {-1, 0, 33, 0, -143, 0, 143},
     {0, 3, 0, -26, 0, 39},
     {1, 0, -26, 0, 65},
     {0, -1, 0, 5},
     {-1, 0, 15},
     {0, 1},
     {1}},
};

// Three-body weights C_lm, shared by the cos and sin components of one m.
constexpr double kWeights[9][9] = {
    {},
    {0.238732414637843, 0.238732414637844},
    {0.099471839432435, 1.193662073189216, 0.298415518297304},
    {0.139260575205408, 0.208890862808112, 2.088908628081126, 0.348151438013522},
    {0.011190581936149, 0.447623277445956, 0.223811638722978, 3.13336294212169, 0.391670367765212},
    {0.01367737792196, 0.205160668829396, 5.744498727223098, 0.239354113634296, 4.308374045417322,
     0.430837404541732},
    {0.004041043476943, 0.339447652063184, 0.21215478253949, 0.848619130157958, 0.254585739047388,
     5.60088625904252, 0.466740521586876},
    {0.004662742473395, 0.008159799328442, 0.048958795970652, 0.024479397985326, 1.07709351135433,
     0.269273377838582, 7.00110782380315, 0.500079130271654},
    {8.2569397966e-05, 0.011889993307158, 0.208074882875268, 1.525882474418636, 0.228882371162796,
     11.901883300465355, 0.283378173820604, 8.50134521461811, 0.531334075913632},
};

// phi_k = (T_k(x) + 1) / 2 * f_c for k = 0 .. basis, with the cosine cutoff
// f_c and x = 2 (r / rc - 1)^2 - 1. A fixed basis size (the common 8) gets a
// fully unrolled recurrence; the arithmetic is the same either way.
template <int FixedBasis>
inline void radial_functions(double r, double rc, int runtime_basis, double* phi) {
    // With a fixed basis the loop bound below is a compile-time constant; the runtime value is
    // used only for FixedBasis -1.
    const int basis = FixedBasis >= 0 ? FixedBasis : runtime_basis;
    // Cosine cutoff: 1 at r = 0 and 0 at r = rc; for example, r = rc / 2 gives 0.5 * cos(pi / 2) +
    // 0.5 = 0.5.
    const double fc = 0.5 * std::cos(kPi * r / rc) + 0.5;
    const double t = r / rc - 1.0;
    // Maps r in [0, rc] onto [-1, 1], decreasing: r = 0 gives t = -1 and x = 1, while r = rc gives
    // t = 0 and x = -1.
    const double x = 2.0 * (t * t) - 1.0;
    double t_prev = 1.0;
    double t_cur = x;
    // T_0 = 1, so (1 + 1) / 2 leaves fc alone; phi must hold basis + 1 entries.
    phi[0] = fc;
    if (basis >= 1) {
        phi[1] = (x + 1.0) / 2.0 * fc;
    }
    for (int k = 2; k <= basis; ++k) {
        // T_{k+1} = 2x T_k - T_{k-1}; for example, x = 0.5 gives T_2 = 2 * 0.5 * 0.5 - 1 = -0.5
        // and phi[2] = 0.25 * fc.
        const double t_next = 2.0 * x * t_cur - t_prev;
        t_prev = t_cur;
        t_cur = t_next;
        phi[k] = (t_next + 1.0) / 2.0 * fc;
    }
}

inline void radial_functions(double r, double rc, int basis, double* phi) {
    // Only basis 8 takes the unrolled instance; every other size runs the same steps with the
    // runtime bound.
    if (basis == 8) {
        radial_functions<8>(r, rc, basis, phi);
    } else {
        radial_functions<-1>(r, rc, basis, phi);
    }
}

// One row of the coefficient matrix against phi, over basis + 1 terms (k = 0 .. basis inclusive).
inline double dot_row(const double* c, const double* phi, int basis) {
    double g = 0.0;
    for (int k = 0; k <= basis; ++k) {
        g += c[k] * phi[k];
    }
    return g;
}

// a[k] += g * h[k]; l_max 4 (24 components) runs with a fixed length.
template <int FixedCount>
inline void add_scaled(double g, const double* h, double* a, int runtime_count) {
    const int count = FixedCount >= 0 ? FixedCount : runtime_count;
    for (int k = 0; k < count; ++k) {
        a[k] += g * h[k];
    }
}

// Coupling blocks, written with the components of one channel.
double coupling_value(int flag, const double* a) {
    // Degree l starts at l * l - 1: l = 1 at 0, 2 at 3, 3 at 8, 4 at 15, 24 components in all,
    // each degree giving m = 0 and then the cos and sin of each m. Indices up to 23 are read
    // whatever the flag.
    const double a10 = a[0], a11c = a[1], a11s = a[2];
    const double a20 = a[3], a21c = a[4], a21s = a[5], a22c = a[6], a22s = a[7];
    const double a30 = a[8], a31c = a[9], a31s = a[10], a32c = a[11], a32s = a[12], a33c = a[13], a33s = a[14];
    const double a40 = a[15], a41c = a[16], a41s = a[17], a42c = a[18], a42s = a[19], a43c = a[20], a43s = a[21],
                 a44c = a[22], a44s = a[23];
    // Flags 0 to 4 pick their named blocks; any other flag value takes the (1, 3, 4) block.
    switch (flag) {
        case 0:  // degrees (2, 2, 2)
            return -0.007499480826664 * a20 * a20 * a20 - 0.134990654879954 * a20 * (a21c * a21c + a21s * a21s) +
                   0.067495327439977 * a20 * (a22c * a22c + a22s * a22s) +
                   0.404971964639861 * a22c * (a21s * a21s - a21c * a21c) -
                   0.809943929279723 * a21c * a21s * a22s;
        case 1: {  // degrees (1, 1, 1, 1)
            const double s11 = a11c * a11c + a11s * a11s;
            return 0.026596810706114 * (a10 * a10 * a10 * a10) + 0.053193621412227 * (a10 * a10) * s11 +
                   0.026596810706114 * (s11 * s11);
        }
        case 2:  // degrees (1, 1, 2)
            return 0.16496130509308 * a10 * (a11c * a21c + a11s * a21s) + 0.027493550848847 * (a10 * a10) * a20 -
                   0.013746775424423 * a20 * (a11c * a11c + a11s * a11s) +
                   0.04124032627327 * a22c * (a11c * a11c - a11s * a11s) + 0.08248065254654 * a11c * a11s * a22s;
        case 3:  // degrees (1, 2, 3)
            return 0.033672585398469 * a30 * (a11c * a21c + a11s * a21s) -
                   0.008418146349617 *
                       (a11s * a22c * a31s - a11c * a22s * a31s - a11s * a22s * a31c - a11c * a22c * a31c) -
                   0.016836292699234 * a20 * (a10 * a30 + a11c * a31c + a11s * a31s) -
                   0.067345170796937 * a10 * (a21c * a31c + a21s * a31s) -
                   0.042090731748086 *
                       (a11s * a22c * a33s - a11s * a22s * a33c + a11c * a22c * a33c + a11c * a22s * a33s) -
                   0.084181463496172 * a10 * (a22c * a32c + a22s * a32s) -
                   0.168362926992344 *
                       (a11s * a21c * a32s - a11s * a21s * a32c + a11c * a21c * a32c + a11c * a21s * a32s);
        case 4:  // degrees (2, 3, 3)
            return 0.321473273819474 *
                       (a21c * a32c * a33c + a21c * a32s * a33s + a21s * a32c * a33s - a21s * a32s * a33c) +
                   0.192883964291685 *
                       (a21c * a31c * a32c + a21s * a31c * a32s + a21c * a31s * a32s - a21s * a31s * a32c) -
                   0.12858930952779 * a30 * (a22c * a32c + a22s * a32s) +
                   0.038576792858337 * a22s * a31c * a31s +
                   0.032147327381947 *
                       (a22s * a31s * a33c - a22c * a31s * a33s - a22s * a31c * a33s - a22c * a31c * a33c) -
                   0.026789439484956 * a20 * (a33c * a33c + a33s * a33s) +
                   0.025717861905558 * a30 * (a21c * a31c + a21s * a31s) +
                   0.019288396429168 * a22c * (a31c * a31c - a31s * a31s) +
                   0.009644198214584 * a20 * (a31c * a31c + a31s * a31s) + 0.008572620635186 * a20 * (a30 * a30);
        default:  // degrees (1, 3, 4)
            return 0.042526916784005 *
                       (a11c * a33c * a44c + a11c * a33s * a44s - a11s * a33s * a44c + a11s * a33c * a44s) +
                   0.036451642957719 * (a10 * a31c * a41c + a10 * a31s * a41s - a11c * a32c * a41c -
                                        a11c * a32s * a41s - a11s * a32s * a41c + a11s * a32c * a41s) +
                   0.018225821478859 *
                       (a11c * a31c * a42c - a11s * a31s * a42c + a11c * a31s * a42s + a11s * a31c * a42s) +
                   0.006075273826286 *
                       (a11s * a33c * a42s - a11c * a33c * a42c - a11c * a33s * a42s - a11s * a33s * a42c) -
                   0.003645164295772 * a40 * (a11c * a31c + a11s * a31s) + 0.004860219061029 * a10 * a30 * a40 +
                   0.024301095305146 * a30 * (a11c * a41c + a11s * a41s) +
                   0.072903285915437 * a10 * (a32c * a42c + a32s * a42s) +
                   0.08505383356801 * a10 * (a33c * a43c + a33s * a43s) +
                   0.25516150070403 *
                       (a11c * a32c * a43c + a11c * a32s * a43s - a11s * a32s * a43c + a11s * a32c * a43s);
    }
}

// The degree blocks of every channel, then the coupling blocks switched on.
// The common configuration (l_max 4 with the couplings 0 and 1) runs with
// its sizes fixed at compile time; the values are those of the general path.
constexpr std::array<bool, 6> kCommonFlags{true, true, false, false, false, false};

template <int FixedLMax, bool CommonFlags>
void fill_blocks(const NepModel& model, const double* sums, int channels, double* blocks) {
    const int l_max = FixedLMax >= 0 ? FixedLMax : model.l_max;
    for (int n = 0; n < channels; ++n) {
        // Channels are kNepAngularComponents apart in the sums, whatever l_max is.
        const double* a = sums + n * kNepAngularComponents;
        for (int l = 1; l <= l_max; ++l) {
            const double* deg = a + (l * l - 1);
            // C_l0 times the square of the m = 0 component plus C_lm times cos squared plus sin
            // squared for each m; for l = 1 that is 0.2387 * (a10^2 + a11c^2 + a11s^2).
            double b = kWeights[l][0] * (deg[0] * deg[0]);
            for (int m = 1; m <= l; ++m) {
                b += kWeights[l][m] * (deg[2 * m - 1] * deg[2 * m - 1] + deg[2 * m] * deg[2 * m]);
            }
            // Block-major layout: block b of channel n sits at b * channels + n, with the degree
            // blocks taking b = 0 .. l_max - 1.
            blocks[(l - 1) * channels + n] = b;
        }
        if constexpr (CommonFlags) {
            // The same slots the general loop gives when flags 0 and 1 are the only ones set:
            // l_max and l_max + 1.
            blocks[l_max * channels + n] = coupling_value(0, a);
            blocks[(l_max + 1) * channels + n] = coupling_value(1, a);
        } else {
            // Each switched-on flag takes the next slot in flag order; with l_max 4 and flags 0
            // and 3, those are blocks 4 and 5.
            int next = l_max;
            for (int flag = 0; flag < 6; ++flag) {
                if (model.angular_flags[static_cast<std::size_t>(flag)]) {
                    blocks[next * channels + n] = coupling_value(flag, a);
                    ++next;
                }
            }
        }
    }
}

}  // namespace

// radial_sums has n_max_radial + 1 entries, blocks has one entry per block and angular channel,
// and functions serves both radial and angular phi, so it takes the larger basis plus one.
NepScratch::NepScratch(const NepModel& model)
    : radial_sums(static_cast<std::size_t>(model.n_max_radial) + 1),
      // Without angular blocks no angular sum is ever read: a model may then
      // list any number of angular channels, and none gets scratch.
      angular_sums(model.angular_block_count > 0
                       ? (static_cast<std::size_t>(model.n_max_angular) + 1) * kNepAngularComponents
                       : 0),
      blocks(static_cast<std::size_t>(model.angular_block_count) * (static_cast<std::size_t>(model.n_max_angular) + 1)),
      functions(static_cast<std::size_t>(std::max(model.radial_basis_size, model.angular_basis_size)) + 1) {}

// Writes the (l_max + 1)^2 - 1 components in the degree layout coupling_value reads; out must hold
// that many entries.
void nep_angular_components(double x, double y, double z, int l_max, double* out) noexcept {
    double re[9];
    double im[9];
    re[0] = 1.0;
    im[0] = 0.0;
    for (int m = 1; m <= l_max; ++m) {
        // (re + i im) * (x + iy), so re[m] and im[m] are the real and imaginary parts of (x +
        // iy)^m.
        re[m] = re[m - 1] * x - im[m - 1] * y;
        im[m] = re[m - 1] * y + im[m - 1] * x;
    }
    for (int l = 1; l <= l_max; ++l) {
        double* deg = out + (l * l - 1);
        for (int m = 0; m <= l; ++m) {
            const int* c = kLegendre[l][m];
            double q = 0.0;
            // Horner's rule over z^(l-m) .. z^0; for l = 2 and m = 0 the coefficients {-1, 0, 3}
            // give q = 3z^2 - 1.
            for (int p = l - m; p >= 0; --p) {
                q = q * z + static_cast<double>(c[p]);
            }
            if (m == 0) {
                deg[0] = q;
            } else {
                // For l = 2 this fills deg[0..4] with a20, a21c, a21s, a22c, a22s, the names
                // coupling_value gives them.
                deg[2 * m - 1] = q * re[m];
                deg[2 * m] = q * im[m];
            }
        }
    }
}

bool nep_descriptor_row(const NepModel& model, const NeighborList& list, const int32_t* types, int64_t centre,
                        double* row, NepScratch& scratch) noexcept {
    const int n_r = model.n_max_radial;
    const int n_a = model.n_max_angular;
    const int b_r = model.radial_basis_size;
    const int b_a = model.angular_basis_size;
    const int l_max = model.l_max;
    // Components for l = 1 .. l_max: 24 for l_max 4, 0 for l_max 0.
    const int n_components = (l_max + 1) * (l_max + 1) - 1;
    const int64_t n_types = model.num_types;
    double* q = scratch.radial_sums.data();
    double* sums = scratch.angular_sums.data();
    double* blocks = scratch.blocks.data();
    double* phi = scratch.functions.data();
    // The sums accumulate, so they start from zero for each atom; functions is not cleared because
    // radial_functions writes entries 0 .. basis before any is read.
    std::fill(scratch.radial_sums.begin(), scratch.radial_sums.end(), 0.0);
    std::fill(scratch.angular_sums.begin(), scratch.angular_sums.end(), 0.0);
    std::fill(scratch.blocks.begin(), scratch.blocks.end(), 0.0);

    const NeighborView view = neighbors_of(list, centre);
    const int64_t t_centre = types[centre];
    double harmonics[kNepAngularComponents];
    for (int64_t e = 0; e < view.count; ++e) {
        const double d2 = view.squared_distances[e];
        // Written as a negation so that a NaN distance is skipped too.
        if (!(d2 > 0.0)) {
            continue;  // the centre itself, or an image on top of it
        }
        const double r = std::sqrt(d2);
        // Row-major pair index; types is indexed by the list's neighbour indices, so it must cover
        // every atom the list can name.
        const int64_t pair = t_centre * n_types + types[view.neighbors[e]];
        const double rho = model.pair_radial_cutoffs[static_cast<std::size_t>(pair)];
        // Strictly inside the pair's radial cutoff; at r = rho the cutoff factor is already 0.
        if (r < rho) {
            radial_functions(r, rho, b_r, phi);
            // Per pair, n_r + 1 rows of b_r + 1 coefficients, one row per radial channel.
            const double* c = model.radial_coefficients.data() + pair * (n_r + 1) * (b_r + 1);
            for (int n = 0; n <= n_r; ++n) {
                q[n] += dot_row(c + n * (b_r + 1), phi, b_r);
            }
        }
        const double alpha = model.pair_angular_cutoffs[static_cast<std::size_t>(pair)];
        // With l_max 0 no neighbour reaches the angular sums.
        if (l_max > 0 && r < alpha) {
            radial_functions(r, alpha, b_a, phi);
            const double* v = view.vectors + 3 * e;
            nep_angular_components(v[0] / r, v[1] / r, v[2] / r, l_max, harmonics);
            const double* c = model.angular_coefficients.data() + pair * (n_a + 1) * (b_a + 1);
            for (int n = 0; n <= n_a; ++n) {
                const double g = dot_row(c + n * (b_a + 1), phi, b_a);
                double* a = sums + n * kNepAngularComponents;
                // 24 components (l_max 4) take the fixed-length instance.
                if (n_components == 24) {
                    add_scaled<24>(g, harmonics, a, n_components);
                } else {
                    add_scaled<-1>(g, harmonics, a, n_components);
                }
            }
        }
    }

    const int channels = n_a + 1;
    // The compile-time path only when l_max is 4 and the flags match kCommonFlags element by
    // element, that is flags 0 and 1 alone.
    if (l_max == 4 && model.angular_flags == kCommonFlags) {
        fill_blocks<4, true>(model, sums, channels, blocks);
    } else if (model.angular_block_count > 0) {
        fill_blocks<-1, false>(model, sums, channels, blocks);
    }

    // The row is tested once written: a model whose numbers the reader takes
    // can still give sums beyond double range.
    const double* scale = model.descriptor_scale.data();
    for (int j = 0; j <= n_r; ++j) {
        row[j] = q[j] * scale[j];
    }
    const int radial_width = n_r + 1;
    for (int b = 0; b < model.angular_block_count; ++b) {
        for (int n = 0; n < channels; ++n) {
            // For example, n_r = 4 and 5 channels put block 2 of channel 1 at column 5 + 10 + 1 =
            // 16.
            const int col = radial_width + b * channels + n;
            row[col] = blocks[b * channels + n] * scale[col];
        }
    }
    // Checks every written column, radial and angular; false means at least one value is infinite
    // or NaN, and the caller raises.
    return row_is_finite(row, radial_width + static_cast<int64_t>(model.angular_block_count) * channels);
}

}  // namespace zentravolix
