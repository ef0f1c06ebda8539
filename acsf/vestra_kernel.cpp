// The Vestra-MLFF rows of one structure. The angular power spectrum of
// degree l is written through the addition theorem as a double sum over
// ordered neighbour pairs (m outer, a inner) of T_l[a][q] T_l[m][p] P_l(cos);
// every entry is summed in that pair order whatever the thread count.
#include <algorithm>
#include <cmath>
#include <vector>

#include "acsf/vestra_mlff.hpp"
#include "core/checked.hpp"
#include "core/finite.hpp"
#include "core/numbers.hpp"
#include "core/spherical_bessel.hpp"

namespace zentravolix {

namespace {

constexpr double kTwoSqrtPi = 3.544907701811032;  // 2 sqrt(pi)
constexpr double kEightPiSquared = 78.95683520871486;  // 8 pi^2
constexpr double kUnitLengthThreshold = 1e-20;
// Weights every check accepts can take a row past double range (the square
// root of a weight near the overflow limit, squared again by the unit-length
// scaling): such a row ends the call instead of coming back as zeros.
constexpr const char* kNonFinite = "Vestra-MLFF parameters give non-finite descriptors";

struct KeptNeighbor {
    double x;
    double y;
    double z;
    double r;
    int32_t species;
};

// What one degree needs, fixed for the call.
struct DegreeLayout {
    int32_t count = 0;        // radial functions of this degree
    int64_t channels = 0;     // S * count
    int64_t entry_start = 0;  // first entry of this degree's triangle among the angular entries
    std::size_t table_start = 0;  // first value of this degree in the per-centre radial table
    double a_factor = 0.0;    // sqrt(8 pi^2 / (2l + 1))
    double b_factor = 0.0;    // (2l + 1) / (4 pi)
};

// Lives as long as its thread; every value a centre reads is written for
// that centre first.
struct VestraScratch {
    std::vector<KeptNeighbor> kept;
    std::vector<double> table;  // per degree, per kept neighbour: its `count` nonzero channels
    std::vector<double> accumulator;
    std::vector<double> sums;   // angular entries before their factor A_l
    std::vector<double> legendre;
    std::vector<DegreeLayout> degrees;
};

VestraScratch& thread_scratch() {
    thread_local VestraScratch scratch;
    return scratch;
}

// Scales values[0..n) to unit length when their squares sum beyond the
// threshold. A sum beyond double range would scale them all to zero.
void scale_to_unit_length(double* values, int64_t n) {
    double sum = 0.0;
    for (int64_t c = 0; c < n; ++c) {
        sum += values[c] * values[c];
    }
    if (!is_finite_value(sum)) {
        throw_invalid(kNonFinite);
    }
    if (sum > kUnitLengthThreshold) {
        const double scale = 1.0 / std::sqrt(sum);
        for (int64_t c = 0; c < n; ++c) {
            values[c] *= scale;
        }
    }
}

// dst[t] += ((src[t] * w) * B) * P: the scratch sums never alias the table.
inline void add_pair_terms(double* __restrict dst, const double* __restrict src, int64_t len, double w, double B,
                           double P) {
    for (int64_t t = 0; t < len; ++t) {
        dst[t] += ((src[t] * w) * B) * P;
    }
}

}  // namespace

double vestra_cutoff(int32_t kind, double r, double r_cut) {
    switch (kind) {
        case 0:
            return (std::cos((r * kPi) / r_cut) + 1.0) * 0.5;
        case 1: {
            const double x = (4.0 * r) / r_cut - 3.0;
            if (x < -1.0) {
                return 1.0;
            }
            if (x < 1.0) {
                return 0.25 * ((x * x * x - x * 3.0) + 2.0);
            }
            return 0.0;
        }
        default: {
            const double t = r_cut > 0.5 ? r_cut - 0.5 : r_cut * 0.5;
            double value = 1.0;
            if (r > t) {
                const double rc2 = r_cut * r_cut;
                const double r2 = r * r;
                const double gap = rc2 - r2;
                value = (((rc2 + 2.0 * r2) - 3.0 * t * t) * (gap * gap)) / std::pow(rc2 - t * t, 3);
            }
            if (kind == 3) {
                value = value / (std::pow(r * 0.5, 7) + 1.0);
            }
            return value;
        }
    }
}

void vestra_compute_atoms(const VestraShared& shared, int64_t first, int64_t last) {
    const VestraMlffCalculator& calc = shared.calculator;
    const VestraMlffOptions& opt = calc.options();
    const VestraRadialBasis& basis = calc.basis();
    const int64_t width = calc.feature_count();
    const int64_t S = static_cast<int64_t>(opt.species.size());
    const double rc = opt.r_cut;
    const int32_t n_degrees = opt.include_angular ? opt.l_max + 1 : 1;
    const int64_t radial_width = S * basis.radial_counts[0];
    const int64_t angular_start = opt.include_radial ? radial_width : 0;

    VestraScratch& scratch = thread_scratch();
    std::vector<DegreeLayout>& degrees = scratch.degrees;
    degrees.assign(static_cast<std::size_t>(n_degrees), DegreeLayout{});
    int64_t angular_width = 0;
    for (int32_t l = 0; l < n_degrees; ++l) {
        DegreeLayout& d = degrees[static_cast<std::size_t>(l)];
        d.count = basis.radial_counts[static_cast<std::size_t>(l)];
        d.channels = S * d.count;
        d.entry_start = angular_width;
        angular_width += d.channels * (d.channels + 1) / 2;
        const double two_l_plus_one = static_cast<double>(2 * l + 1);
        d.a_factor = std::sqrt(kEightPiSquared / two_l_plus_one);
        d.b_factor = two_l_plus_one / kFourPi;
    }

    for (int64_t i = first; i < last; ++i) {
        if (shared.control.cancelled()) {
            continue;
        }
        double* row = shared.rows + i * width;

        // 1. Keep every entry off the centre's own position.
        const NeighborView view = neighbors_of(shared.list, i);
        std::vector<KeptNeighbor>& kept = scratch.kept;
        kept.clear();
        // A centre may have a great many neighbours (a thin cell), and its
        // pairs grow with their square: the cancel is polled inside it too.
        for (int64_t e = 0; e < view.count; ++e) {
            throw_if_cancelled_at(&shared.control, e);
            const double squared = view.squared_distances[e];
            if (squared > 1e-24) {
                const double* v = view.vectors + 3 * e;
                kept.push_back({v[0], v[1], v[2], std::sqrt(squared),
                                shared.atom_species[static_cast<std::size_t>(view.neighbors[e])]});
            }
        }
        const std::size_t n = kept.size();
        if (n == 0) {
            continue;
        }

        // 2. Radial table of every computed degree and the degree-0 accumulator.
        std::size_t table_size = 0;
        for (DegreeLayout& d : degrees) {
            d.table_start = table_size;
            table_size += n * static_cast<std::size_t>(d.count);
        }
        holding({"Vestra-MLFF radial table of one atom", "values", sizeof(double)},
                static_cast<long double>(table_size), [&] { scratch.table.resize(table_size); });
        holding({"Vestra-MLFF row sums", "values", sizeof(double)}, static_cast<long double>(radial_width),
                [&] { scratch.accumulator.assign(static_cast<std::size_t>(radial_width), 0.0); });
        double* accumulator = scratch.accumulator.data();
        const int32_t count0 = basis.radial_counts[0];
        for (std::size_t j = 0; j < n; ++j) {
            throw_if_cancelled_at(&shared.control, static_cast<int64_t>(j));
            const KeptNeighbor& nb = kept[j];
            const bool inside = !(nb.r > rc);
            const double fc = inside ? vestra_cutoff(opt.cutoff_function, nb.r, rc) : 0.0;
            for (int32_t l = 0; l < n_degrees; ++l) {
                const DegreeLayout& d = degrees[static_cast<std::size_t>(l)];
                const std::vector<double>& zeros = basis.bessel_zeros[static_cast<std::size_t>(l)];
                const std::vector<double>& norms = basis.radial_norms[static_cast<std::size_t>(l)];
                double* slot = scratch.table.data() + d.table_start + j * static_cast<std::size_t>(d.count);
                for (int32_t k = 0; k < d.count; ++k) {
                    double v = spherical_bessel_j(l, (nb.r * zeros[static_cast<std::size_t>(k)]) / rc);
                    v = inside ? v * fc : v * 0.0;
                    const double t = v / norms[static_cast<std::size_t>(k)];
                    slot[k] = t;
                    if (l == 0) {
                        accumulator[static_cast<std::size_t>(nb.species) * static_cast<std::size_t>(count0) + static_cast<std::size_t>(k)] += t / kTwoSqrtPi;
                    }
                }
            }
        }

        // 3. Radial block.
        if (opt.include_radial) {
            std::copy(accumulator, accumulator + radial_width, row);
            if (opt.normalize_radial) {
                scale_to_unit_length(row, radial_width);
            }
        }

        // 4. Angular blocks. A pair (m, a) only reaches the entries (p, q)
        // with p of m's species and q of a's species: every other term of the
        // literal double sum is an exact zero, whose addition to a sum that
        // starts at +0 never changes it, so skipping those terms leaves every
        // entry bit-identical. Pairs with species(m) > species(a) reach only
        // the lower triangle, which is not stored.
        if (opt.include_angular) {
            holding({"Vestra-MLFF row sums", "values", sizeof(double)}, static_cast<long double>(angular_width),
                    [&] { scratch.sums.assign(static_cast<std::size_t>(angular_width), 0.0); });
            scratch.legendre.resize(static_cast<std::size_t>(n_degrees));
            double* sums = scratch.sums.data();
            double* legendre = scratch.legendre.data();
            const double* table = scratch.table.data();
            for (std::size_t m = 0; m < n; ++m) {
                throw_if_cancelled(&shared.control);
                const KeptNeighbor& pm = kept[m];
                for (std::size_t a = 0; a < n; ++a) {
                    if (opt.exclude_self_interaction && a == m) {
                        continue;
                    }
                    const KeptNeighbor& pa = kept[a];
                    if (pm.species > pa.species) {
                        continue;
                    }
                    double cosine = ((pm.x * pa.x + pa.y * pm.y) + pm.z * pa.z) / (pm.r * pa.r);
                    if (!(cosine < 1.0)) {
                        cosine = 1.0;  // also NaN
                    } else if (cosine <= -1.0) {
                        cosine = -1.0;
                    }
                    legendre[0] = 1.0;
                    if (n_degrees > 1) {
                        legendre[1] = cosine;
                    }
                    for (int32_t l = 2; l < n_degrees; ++l) {
                        const double lm1 = static_cast<double>(l - 1);
                        legendre[l] = (((2.0 * lm1 + 1.0) * cosine) * legendre[l - 1] - lm1 * legendre[l - 2]) /
                                      static_cast<double>(l);
                    }
                    const bool same_species = pm.species == pa.species;
                    for (int32_t l = 0; l < n_degrees; ++l) {
                        const DegreeLayout& d = degrees[static_cast<std::size_t>(l)];
                        const int64_t C = d.count;
                        const int64_t K = d.channels;
                        const double B = d.b_factor;
                        const double P = legendre[l];
                        const double* tm = table + d.table_start + m * static_cast<std::size_t>(C);
                        const double* ta = table + d.table_start + a * static_cast<std::size_t>(C);
                        double* block = sums + d.entry_start;
                        for (int64_t kp = 0; kp < C; ++kp) {
                            const int64_t p = pm.species * C + kp;
                            const int64_t kq0 = same_species ? kp : 0;
                            const int64_t q0 = pa.species * C + kq0;
                            add_pair_terms(block + (p * K - p * (p - 1) / 2 + (q0 - p)), ta + kq0, C - kq0,
                                           tm[kp], B, P);
                        }
                    }
                }
            }
            double* out = row + angular_start;
            for (int32_t l = 0; l < n_degrees; ++l) {
                const DegreeLayout& d = degrees[static_cast<std::size_t>(l)];
                const int64_t entries = d.channels * (d.channels + 1) / 2;
                for (int64_t e = 0; e < entries; ++e) {
                    out[d.entry_start + e] = sums[d.entry_start + e] * d.a_factor;
                }
            }
            if (opt.normalize_angular) {
                scale_to_unit_length(out, angular_width);
            }
        }

        // 5. Weighted form: both blocks weighted, then the whole row to unit length.
        if (opt.super_vector) {
            if (opt.include_radial) {
                const double wr = std::sqrt(opt.radial_weight);
                for (int64_t c = 0; c < radial_width; ++c) {
                    row[c] *= wr;
                }
            }
            if (opt.include_angular) {
                const double wa = std::sqrt(opt.angular_weight);
                for (int64_t c = angular_start; c < width; ++c) {
                    row[c] *= wa;
                }
            }
            scale_to_unit_length(row, width);
        }
        require_finite_row(row, width, kNonFinite);
    }
}

}  // namespace zentravolix
