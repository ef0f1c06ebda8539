/*
 * Turns one centre's neighbours into SO(4) bispectrum values. make_bispectrum_plan runs once per
 * parameter set: it picks the (j1, j2, j) triples, tabulates their Clebsch-Gordan coefficients,
 * and lays out the block offsets and square-root ratios that the U_j recursion needs.
 * bispectrum_row then builds each neighbour's U_j matrices by recursion from U_0 = 1, and adds
 * them up with a switching factor and a weight. The centre's own weight goes on the block
 * diagonals. Each triple then couples two of the summed blocks against a third to give one real
 * value per row column.
 */
#include "global/so4_bispectrum.hpp"

#include <algorithm>
#include <cmath>

#include "core/numbers.hpp"

namespace zentravolix {

namespace {


// k! is computed as a double through the gamma function, for example factorial(4) = tgamma(5) =
// 24.
double factorial(int32_t k) { return std::tgamma(static_cast<double>(k) + 1.0); }

}  // namespace

// For twoj 2 without SNAP, the loops give j1 from 0 to 2 with j2 <= j1, and keep j >= j1. That
// leaves (0,0,0), (1,0,1), (1,1,2), (2,0,2) and (2,2,2).
std::vector<BispectrumTriple> bispectrum_index_list(int32_t twoj, int32_t diagonal, bool snap) {
    std::vector<BispectrumTriple> out;
    if (twoj < 0) {
        return out;
    }
    // SNAP diagonal 2 keeps only the fully diagonal triples, twoj + 1 of them.
    if (snap && diagonal == 2) {
        for (int32_t j = 0; j <= twoj; ++j) {
            out.push_back({j, j, j});
        }
        return out;
    }
    for (int32_t j1 = 0; j1 <= twoj; ++j1) {
        for (int32_t j2 = 0; j2 <= j1; ++j2) {
            // Starting at j1 - j2 and stepping by 2 keeps j1 + j2 + j even and j inside the
            // triangle.
            for (int32_t j = j1 - j2; j <= std::min(twoj, j1 + j2); j += 2) {
                bool keep = true;
                // Without SNAP, or with diagonal 3, only j >= j1 is kept. Diagonal 1 keeps j1 ==
                // j2, and any other diagonal keeps every triple.
                if (!snap || diagonal == 3) {
                    keep = j >= j1;
                } else if (diagonal == 1) {
                    keep = j1 == j2;
                }
                if (keep) {
                    out.push_back({j1, j2, j});
                }
            }
        }
    }
    return out;
}

double clebsch_gordan(int32_t j1, int32_t j2, int32_t j, int32_t m1, int32_t m2) {
    // m1 and m2 are indices 0..j, not projections, so negative or oversized indices give 0.
    if (j1 < 0 || j2 < 0 || j < 0 || m1 < 0 || m1 > j1 || m2 < 0 || m2 > j2) {
        return 0.0;
    }
    if (j < std::abs(j1 - j2) || j > j1 + j2 || (j1 + j2 + j) % 2 != 0) {
        return 0.0;
    }
    // a and b are the doubled projections. g/2 is the combined projection's index in 0..j, so an
    // odd g or one outside that range has no coefficient.
    const int32_t a = 2 * m1 - j1;
    const int32_t b = 2 * m2 - j2;
    const int32_t g = a + b + j;
    if (g % 2 != 0 || g < 0 || g / 2 > j) {
        return 0.0;
    }
    const int32_t h = (j1 + j2 - j) / 2;
    const int32_t l = (j1 - a) / 2;
    const int32_t f = (j - j2 + a) / 2;
    const int32_t o = (b + j1 - j) / 2;
    double sum = 0.0;
    // The bounds keep every factorial argument non-negative: z >= o for z - o, z >= -f for f + z,
    // and z at most h, l and m2.
    for (int32_t z = std::max({0, o, -f}); z <= std::min({h, l, m2}); ++z) {
        const double den = factorial(z) * factorial(h - z) * factorial(l - z) * factorial(m2 - z) *
                           factorial(f + z) * factorial(z - o);
        sum += ((z % 2 == 0) ? 1.0 : -1.0) / den;
    }
    const double d = std::sqrt(factorial(h) * factorial((j1 + j - j2) / 2) * factorial((j2 + j - j1) / 2) /
                               factorial((j1 + j2 + j) / 2 + 1));
    // Example: j1 = j2 = 1, j = 2, m1 = m2 = 1 gives a = b = 1, g = 4, h = l = o = 0, f = 1. The
    // sum is 1 and d = sqrt(1/6), and the prefactor is sqrt(6), so the result is 1.
    return std::sqrt(factorial(m1) * factorial(l) * factorial(m2) * factorial(j2 - m2) * factorial(g / 2) *
                     factorial(j - g / 2) * (j + 1.0)) *
           d * sum;
}

BispectrumPlan make_bispectrum_plan(int32_t twoj, int32_t diagonal, bool snap) {
    BispectrumPlan plan;
    plan.twoj = twoj;
    plan.triples = bispectrum_index_list(twoj, diagonal, snap);
    // Each triple's table holds (j1+1)(j2+1) entries. For the five twoj-2 triples, the offsets are
    // 0, 1, 3, 7 and 10, with 19 entries in all.
    int64_t offset = 0;
    for (const BispectrumTriple& t : plan.triples) {
        plan.cg_offset.push_back(offset);
        offset += static_cast<int64_t>(t.j1 + 1) * (t.j2 + 1);
    }
    plan.cg.resize(static_cast<std::size_t>(offset));
    for (std::size_t i = 0; i < plan.triples.size(); ++i) {
        const BispectrumTriple& t = plan.triples[i];
        double* table = plan.cg.data() + plan.cg_offset[i];
        for (int32_t m1 = 0; m1 <= t.j1; ++m1) {
            for (int32_t m2 = 0; m2 <= t.j2; ++m2) {
                table[m1 * (t.j2 + 1) + m2] = clebsch_gordan(t.j1, t.j2, t.j, m1, m2);
            }
        }
    }
    // With twoj < 0 there are no blocks. For twoj 2, block is 0, 1, 5, 14, since block j holds
    // (j+1)^2 entries.
    const int32_t blocks = std::max(twoj, -1) + 1;
    plan.block.assign(static_cast<std::size_t>(blocks) + 1, 0);
    for (int32_t j = 0; j < blocks; ++j) {
        plan.block[j + 1] = plan.block[j] + static_cast<int64_t>(j + 1) * (j + 1);
    }
    const std::size_t side = static_cast<std::size_t>(blocks);
    plan.root.assign(side * side, 0.0);
    for (std::size_t p = 0; p < side; ++p) {
        // Column q = 0 is left at 0. The recursion only ever divides by j - mb >= 1.
        for (std::size_t q = 1; q < side; ++q) {
            plan.root[p * side + q] = std::sqrt(static_cast<double>(p) / static_cast<double>(q));
        }
    }
    return plan;
}

void bispectrum_row(const StructureBatch& batch, const NeighborView& view, int64_t centre,
                    const SoSpectrumParameters& p, const BispectrumPlan& plan, BispectrumWorkspace& work,
                    double* row) {
    const int32_t twoj = plan.twoj;
    const std::size_t total = static_cast<std::size_t>(plan.block.back());
    const std::size_t side = static_cast<std::size_t>(twoj) + 1;
    const int64_t* block = plan.block.data();
    work.u_re.resize(total);
    work.u_im.resize(total);
    // u_re and u_im are fully overwritten for each neighbour, but the totals must start at zero
    // for every centre.
    work.tot_re.assign(total, 0.0);
    work.tot_im.assign(total, 0.0);
    double* ur = work.u_re.data();
    double* ui = work.u_im.data();
    double* tr = work.tot_re.data();
    double* ti = work.tot_im.data();

    const bool atomic = p.kind == kSoKindAtomicWeights;
    const bool radii = !p.neighbor_radii.empty();
    const bool weights = !p.neighbor_weights.empty();
    const double self_weight = atomic ? static_cast<double>(batch.numbers[centre]) : 1.0;
    // The centre contributes the identity in every block, weighted by its atomic number, or by 1
    // when atomic weights are off.
    for (int32_t j = 0; j <= twoj; ++j) {
        for (int32_t m = 0; m <= j; ++m) {
            tr[block[j] + (j + 1) * m + m] = self_weight;
        }
    }

    for (int64_t e = 0; e < view.count; ++e) {
        throw_if_cancelled(work.control);
        if (is_self_image(view.neighbors, view.shifts, e, centre)) {
            continue;
        }
        const double d2 = view.squared_distances[e];
        // A non-positive or NaN squared distance, or one too close to 0, would make the direction
        // cosines below meaningless.
        if (!(d2 > 0.0)) {
            continue;
        }
        const double r = std::sqrt(d2);
        if (!(r > 1e-8)) {
            continue;
        }
        const int32_t k = view.neighbors[e];
        // With per-atom radii the cut-off is pair-specific, (R_centre + R_neighbour) * rcutfac.
        // Otherwise it is the one cutoff.
        const double rc = radii ? (p.neighbor_radii[centre] + p.neighbor_radii[k]) * p.rcutfac : p.cutoff;
        if (r > rc) {
            continue;
        }
        const double* v = view.vectors + 3 * e;
        std::fill(ur, ur + total, 0.0);
        std::fill(ui, ui + total, 0.0);
        // U_0 is the 1 x 1 identity, and every higher block grows from it.
        ur[0] = 1.0;
        if (twoj > 0) {
            // Example: rfac0 = 1, rmin0 = 0 and r = rc/2 give theta0 = pi/2, so c0 = 0 and s0 = 1.
            const double theta0 = kPi * p.rfac0 * (r - p.rmin0) / (rc - p.rmin0);
            const double c0 = std::cos(theta0);
            const double s0 = std::sin(theta0);
            // conj(a) and conj(b) with a = cos - i (z/r) sin, b = ((y - i x)/r) sin.
            const double ar = c0;
            const double ai = (v[2] / r) * s0;
            const double br = (v[1] / r) * s0;
            const double bi = (v[0] / r) * s0;
            for (int32_t j = 1; j <= twoj; ++j) {
                const int64_t cur = block[j];
                const int64_t prev = block[j - 1];
                // Only rows with 2 mb <= j are built from the previous block's j x j entries. The
                // a term feeds column ma and the b term feeds column ma + 1, so each new entry
                // gathers two contributions.
                for (int32_t mb = 0; 2 * mb <= j; ++mb) {
                    for (int32_t ma = 0; ma < j; ++ma) {
                        const int64_t src = prev + static_cast<int64_t>(j) * mb + ma;
                        const double pr = ur[src];
                        const double pi = ui[src];
                        const double fa = plan.root[(j - ma) * side + (j - mb)];
                        const double fb = -plan.root[(ma + 1) * side + (j - mb)];
                        const double car = fa * ar;
                        const double cai = fa * ai;
                        const int64_t dst = cur + static_cast<int64_t>(j + 1) * mb + ma;
                        ur[dst] += car * pr - cai * pi;
                        ui[dst] += car * pi + cai * pr;
                        const double cbr = fb * br;
                        const double cbi = fb * bi;
                        ur[dst + 1] += cbr * pr - cbi * pi;
                        ui[dst + 1] += cbr * pi + cbi * pr;
                    }
                }
                // The other half comes from the symmetry U[j-mb][j-ma] = (-1)^(ma+mb)
                // conj(U[mb][ma]). For even j the middle row maps onto itself, and its second pass
                // restores the first-half values.
                for (int32_t mb = 0; 2 * mb <= j; ++mb) {
                    for (int32_t ma = 0; ma <= j; ++ma) {
                        const int64_t from = cur + static_cast<int64_t>(j + 1) * mb + ma;
                        const int64_t to = cur + static_cast<int64_t>(j + 1) * (j - mb) + (j - ma);
                        const double s = ((ma + mb) % 2 == 0) ? 1.0 : -1.0;
                        const double fr = ur[from];
                        const double fi = ui[from];
                        ur[to] = s * fr;
                        ui[to] = -s * fi;
                    }
                }
            }
        }
        // The factor falls from 1 at rmin0 to 0 at rc. Halfway between them it is 0.5.
        const double switching = r <= p.rmin0 ? 1.0 : 0.5 * (std::cos(kPi * (r - p.rmin0) / (rc - p.rmin0)) + 1.0);
        const double weight = atomic ? static_cast<double>(batch.numbers[k])
                                     : (weights ? p.neighbor_weights[k] : p.weight_scale);
        const double scale = switching * weight;
        for (std::size_t i = 0; i < total; ++i) {
            tr[i] += scale * ur[i];
            ti[i] += scale * ui[i];
        }
    }

    if (p.normalize_u) {
        for (int32_t j = 0; j <= twoj; ++j) {
            // With normalisation, block j is scaled by 4 pi / sqrt(j + 1), which is 4 pi for j =
            // 0.
            const double f = kFourPi / std::sqrt(j + 1.0);
            for (int64_t i = block[j]; i < block[j + 1]; ++i) {
                tr[i] *= f;
                ti[i] *= f;
            }
        }
    }

    // Finite weights the checks accept can still give values beyond double
    // range (a value grows as the cube of the weights): each value is tested
    // as it is written, and such a row is refused rather than returned.
    for (std::size_t t = 0; t < plan.triples.size(); ++t) {
        const BispectrumTriple& tri = plan.triples[t];
        const int32_t j1 = tri.j1;
        const int32_t j2 = tri.j2;
        const int32_t j = tri.j;
        if ((j1 + j2 + j) % 2 != 0) {
            row[t] = 0.0;
            continue;
        }
        // Coefficients are read at m1 (j2+1) + m2, the same layout make_bispectrum_plan wrote.
        const double* cg = plan.cg.data() + plan.cg_offset[t];
        const int32_t w2 = j2 + 1;
        const int64_t b1 = block[j1];
        const int64_t b2 = block[j2];
        const int64_t bj = block[j];
        // Z[ma][mb] times conj(U_j[ma][mb]), real part.
        auto product = [&](int32_t ma, int32_t mb) {
            // These limits keep the partner index ma2 (or mb2) within 0..j2. Projection
            // conservation fixes it as (2ma - j) = (2ma1 - j1) + (2ma2 - j2).
            const int32_t ma_lo = std::max(0, (2 * ma - j - j2 + j1) / 2);
            const int32_t ma_hi = std::min(j1, (2 * ma - j + j2 + j1) / 2);
            const int32_t mb_lo = std::max(0, (2 * mb - j - j2 + j1) / 2);
            const int32_t mb_hi = std::min(j1, (2 * mb - j + j2 + j1) / 2);
            double zr = 0.0;
            double zi = 0.0;
            for (int32_t mb1 = mb_lo; mb1 <= mb_hi; ++mb1) {
                const int32_t mb2 = (2 * mb - j - (2 * mb1 - j1) + j2) / 2;
                double sr = 0.0;
                double si = 0.0;
                for (int32_t ma1 = ma_lo; ma1 <= ma_hi; ++ma1) {
                    const int32_t ma2 = (2 * ma - j - (2 * ma1 - j1) + j2) / 2;
                    const double c = cg[ma1 * w2 + ma2];
                    const int64_t i1 = b1 + static_cast<int64_t>(j1 + 1) * mb1 + ma1;
                    const int64_t i2 = b2 + static_cast<int64_t>(j2 + 1) * mb2 + ma2;
                    const double xr = c * tr[i1];
                    const double xi = c * ti[i1];
                    sr += xr * tr[i2] - xi * ti[i2];
                    si += xr * ti[i2] + xi * tr[i2];
                }
                const double c = cg[mb1 * w2 + mb2];
                zr += c * sr;
                zi += c * si;
            }
            const int64_t iu = bj + static_cast<int64_t>(j + 1) * mb + ma;
            return tr[iu] * zr + ti[iu] * zi;
        };
        double sum = 0.0;
        // By the U symmetry, the full sum over (j+1)^2 entries equals twice the half below. For j
        // = 2 that is row 0 (3 entries) plus middle entry (1,0) plus half of (1,1), doubled: 2 *
        // 4.5 = 9.
        for (int32_t mb = 0; 2 * mb < j; ++mb) {
            for (int32_t ma = 0; ma <= j; ++ma) {
                sum += product(ma, mb);
            }
        }
        if (j % 2 == 0) {
            const int32_t mid = j / 2;
            for (int32_t ma = 0; ma < mid; ++ma) {
                sum += product(ma, mid);
            }
            sum += 0.5 * product(mid, mid);
        }
        // The doubling restores the entries that the half-sum skipped.
        row[t] = 2.0 * sum;
    }
}

}  // namespace zentravolix
