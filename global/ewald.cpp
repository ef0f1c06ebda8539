#include "global/ewald.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "core/checked.hpp"
#include "core/finite.hpp"
#include "core/numbers.hpp"
#include "core/parallel.hpp"

namespace zentravolix {

namespace {

constexpr double kSqrtPi = 1.7724538509055159;  // sqrt(pi)
constexpr double kOneSixth = 0.16666666666666666;

struct Vec3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

struct ReciprocalVector {
    double x;
    double y;
    double z;
    double factor;  // exp(-|G|^2 / (4 eta^2)) / |G|^2
};

double norm3(double x, double y, double z) { return std::sqrt((x * x + y * y) + z * z); }

constexpr double kInt32Max = std::numeric_limits<int32_t>::max();
constexpr double kInt32Min = std::numeric_limits<int32_t>::min();

// Index ranges are enumerated with 32-bit integers; their lists must also fit
// memory. A refusal names the cut-off that asked for them and, when it was
// derived, the parameter it came from.
constexpr HeldKind kReciprocalVectors{"Ewald reciprocal vectors", "vectors", sizeof(ReciprocalVector)};
// One list a thread that sums centres, all held at once.
constexpr HeldKind kTranslations{"Ewald real-space translations", "translations", sizeof(Vec3)};
// The real- and reciprocal-space work matrices.
constexpr HeldKind kWorkMatrices{"Ewald sum matrices", "entries", 2 * sizeof(double)};

std::string cutoff_detail(const char* name, double value, const EwaldParameters& parameters) {
    std::string out = input_detail(name, value);
    if (parameters.r_cut > 0.0 || parameters.g_cut > 0.0) {
        return out;  // given, not derived
    }
    if (parameters.a > 0.0) {
        return out + " from a " + value_text(parameters.a);
    }
    return out + " from w " + value_text(parameters.w);
}

// The fractional-coordinate range [floor(f - margin), ceil(f + margin)) of a
// centre's translations along one axis; atom `atom` of the batch lies too far
// from its cell when its ends leave 32 bits.
void translation_range(double f, double margin, int64_t atom, int32_t& lo, int32_t& hi) {
    const double low = std::floor(f - margin);
    const double high = std::ceil(f + margin);
    if (!(low >= kInt32Min && high <= kInt32Max)) {
        throw_too_large({"lattice shift of atom " + std::to_string(atom), "cells"}, std::fabs(f),
                        limit_detail(kInt32Max, "cells"));
    }
    lo = static_cast<int32_t>(low);
    hi = static_cast<int32_t>(high);
}

std::vector<ReciprocalVector> reciprocal_vectors(const EwaldSetup& setup, const EwaldParameters& parameters) {
    const auto& inv = setup.cell.inverse;
    Vec3 b[3];
    for (int k = 0; k < 3; ++k) {
        b[k] = {kTwoPi * inv[k], kTwoPi * inv[3 + k], kTwoPi * inv[6 + k]};
    }
    const std::array<int32_t, 3>& m = setup.g_range;
    // Checked with the setup: the box fits 64 bits and memory.
    const int64_t box =
        (2 * static_cast<int64_t>(m[0]) + 1) * (2 * static_cast<int64_t>(m[1]) + 1) * (2 * static_cast<int64_t>(m[2]) + 1);
    std::vector<ReciprocalVector> list;
    holding(
        kReciprocalVectors, static_cast<long double>(box), [&] { list.reserve(static_cast<std::size_t>(box)); },
        cutoff_detail("g_cut", setup.g_cut, parameters));
    const double g_cut2 = setup.g_cut * setup.g_cut;
    const double four_eta2 = 4.0 * setup.eta * setup.eta;
    for (int32_t i = -m[0]; i <= m[0]; ++i) {
        for (int32_t j = -m[1]; j <= m[1]; ++j) {
            for (int32_t k = -m[2]; k <= m[2]; ++k) {
                const double di = i;
                const double dj = j;
                const double dk = k;
                const double gx = (di * b[0].x + dj * b[1].x) + dk * b[2].x;
                const double gy = (di * b[0].y + dj * b[1].y) + dk * b[2].y;
                const double gz = (di * b[0].z + dj * b[1].z) + dk * b[2].z;
                const double g2 = (gx * gx + gy * gy) + gz * gz;
                if (g2 > 1e-24 && g2 <= g_cut2) {
                    list.push_back({gx, gy, gz, std::exp(-g2 / four_eta2) / g2});
                }
            }
        }
    }
    return list;
}

}  // namespace

EwaldSetup prepare_ewald_sum(const StructureBatch& batch, int64_t s, const EwaldParameters& parameters) {
    const double* h = batch.cell(s);
    if (cell_is_singular(h)) {
        throw std::invalid_argument("cell matrix is singular");
    }
    EwaldSetup setup;
    setup.cell = invert_cell(h);
    const double det = setup.cell.determinant;
    setup.volume = std::fabs(det);

    const double n = static_cast<double>(batch.structure_atoms(s));
    setup.eta = parameters.a > 0.0 ? parameters.a : kSqrtPi * std::pow(n * parameters.w / (det * det), kOneSixth);

    double r_cut = parameters.r_cut;
    double g_cut = parameters.g_cut;
    if (r_cut > 0.0) {
        if (!(g_cut > 0.0)) {
            throw std::invalid_argument("r_cut and g_cut must be provided together");
        }
    } else if (g_cut > 0.0) {
        throw std::invalid_argument("r_cut and g_cut must be provided together");
    } else {
        const double l = -std::log(parameters.accuracy);
        r_cut = std::sqrt(l) / setup.eta;
        g_cut = 2.0 * setup.eta * std::sqrt(l);
        if (!(r_cut > 0.0) || !(g_cut > 0.0)) {
            throw std::invalid_argument("r_cut and g_cut must be provided together");
        }
    }
    // With explicit cut-offs nothing above looks at the screening parameter;
    // zero or non-finite, it would turn every entry into NaN.
    if (!(setup.eta > 0.0) || !is_finite_value(setup.eta)) {
        throw std::invalid_argument("invalid matrix descriptor parameters");
    }
    setup.r_cut = r_cut;
    setup.g_cut = g_cut;

    // Index k of a kept G is G . a_k / 2 pi, so |k| <= g_cut |a_k| / 2 pi; the
    // bound g_cut / |b_k| alone is too short for oblique cells. The box of
    // indices is reserved whole.
    const auto& inv = setup.cell.inverse;
    long double box = 1.0L;
    bool enumerable = true;
    for (int k = 0; k < 3; ++k) {
        const double b_norm = norm3(kTwoPi * inv[k], kTwoPi * inv[3 + k], kTwoPi * inv[6 + k]);
        const double a_norm = norm3(h[3 * k], h[3 * k + 1], h[3 * k + 2]);
        const double along_b = std::ceil(g_cut / b_norm) + 1.0;
        const double along_a = std::ceil(g_cut * a_norm / kTwoPi) + 1.0;
        const double m = std::max(along_b, along_a);
        box *= 2.0L * static_cast<long double>(m) + 1.0L;
        if (m >= 0.0 && m < kInt32Max) {
            setup.g_range[k] = static_cast<int32_t>(m);
        } else {
            enumerable = false;  // also NaN
        }
    }
    const std::string g_detail = cutoff_detail("g_cut", g_cut, parameters);
    if (!enumerable || !(box <= static_cast<long double>(std::numeric_limits<int64_t>::max()))) {
        throw_too_large(kReciprocalVectors, box, g_detail);
    }
    require_memory(kReciprocalVectors, box, g_detail);

    // Real space: a centre's translations run over ceil(f + margin) -
    // floor(f - margin) <= ceil(2 margin) + 1 indices along each axis.
    long double translations = 1.0L;
    enumerable = true;
    for (int k = 0; k < 3; ++k) {
        setup.margin[k] = norm3(inv[k], inv[3 + k], inv[6 + k]) * r_cut + 0.01;
        const double span = std::ceil(2.0 * setup.margin[k]) + 1.0;
        translations *= static_cast<long double>(span);
        enumerable &= span <= kInt32Max;  // false for NaN
    }
    setup.translation_bound = translations;
    if (!enumerable) {
        throw_too_large(kTranslations, translations, cutoff_detail("r_cut", r_cut, parameters));
    }
    // Every centre's range must be enumerable: positions far outside the
    // cell are refused by atom.
    const int64_t first = batch.offsets[s];
    const int64_t n_atoms = batch.structure_atoms(s);
    for (int64_t j = 0; j < n_atoms; ++j) {
        const double* r = batch.positions + 3 * (first + j);
        for (int k = 0; k < 3; ++k) {
            int32_t lo = 0;
            int32_t hi = 0;
            translation_range(fractional(inv, r, k), setup.margin[k], first + j, lo, hi);
        }
    }
    return setup;
}

std::vector<double> ewald_sum_matrix(const StructureBatch& batch, int64_t s, const EwaldParameters& parameters,
                                     int32_t requested_threads, const ComputeControl* control) {
    const EwaldSetup setup = prepare_ewald_sum(batch, s, parameters);
    const int64_t n64 = batch.structure_atoms(s);
    // Below this many atoms the whole matrix takes about a millisecond, which
    // the passes' threads would not repay (least of all on a busy machine).
    constexpr int64_t kThreadedAtoms = 128;
    const int32_t num_threads = n64 < kThreadedAtoms ? 1 : requested_threads;
    const std::size_t n = static_cast<std::size_t>(n64);
    const double* h = batch.cell(s);
    const auto& inv = setup.cell.inverse;
    const double eta = setup.eta;
    const double r_cut = setup.r_cut;

    // What the structure holds at once, refused before any of it is built:
    // the two work matrices, and a translation list for every thread that
    // sums centres.
    const int64_t centre_cost = std::max<int64_t>(n64, 1);
    const RegionOptions real_space{.min_items_per_thread = std::max<int64_t>(1, 4096 / centre_cost), .dynamic = true};
    const long double lists = threads_of_pass(n64, num_threads, real_space);
    const std::string r_detail = cutoff_detail("r_cut", r_cut, parameters);
    require_memory(kTranslations, setup.translation_bound * lists, r_detail);
    const auto matrix_count = static_cast<long double>(n64) * static_cast<long double>(n64);
    require_memory(kWorkMatrices, matrix_count);
    const std::size_t entries = static_cast<std::size_t>(held_product(kWorkMatrices, n64, n64));

    // Atoms: charges, positions as given and wrapped into the cell.
    const int32_t* numbers = batch.numbers + batch.offsets[s];
    const double* positions = batch.positions + 3 * batch.offsets[s];
    std::vector<double> charge(n);
    std::vector<Vec3> wrapped(n);
    for (std::size_t j = 0; j < n; ++j) {
        charge[j] = static_cast<double>(numbers[j]);
        const double* r = positions + 3 * j;
        double g[3];
        for (int k = 0; k < 3; ++k) {
            const double f = fractional(inv, r, k);
            g[k] = f - std::floor(f);
        }
        wrapped[j] = {(g[0] * h[0] + g[1] * h[3]) + g[2] * h[6], (g[0] * h[1] + g[1] * h[4]) + g[2] * h[7],
                      (g[0] * h[2] + g[1] * h[5]) + g[2] * h[8]};
    }

    const std::vector<ReciprocalVector> g_list = reciprocal_vectors(setup, parameters);

    // Real space: for each centre, the lattice translations that can bring a
    // wrapped partner within r_cut, then the screened pair sums.
    std::vector<double> real = holding(kWorkMatrices, matrix_count, [&] { return std::vector<double>(entries, 0.0); });
    const double* margin = setup.margin.data();
    const double r_cut2 = r_cut * r_cut;
    // Centre i fills column i alone: centres are claimed in chunks, each
    // thread with its own translation list.
    parallel_for_static(n64, num_threads, control, real_space, [&](int64_t centre, int, int) {
        thread_local std::vector<Vec3> translations;
        const std::size_t i = static_cast<std::size_t>(centre);
        const double* ri = positions + 3 * i;
        int32_t lo[3];
        int32_t hi[3];
        int64_t count = 1;
        for (int k = 0; k < 3; ++k) {
            translation_range(fractional(inv, ri, k), margin[k], batch.offsets[s] + centre, lo[k], hi[k]);
            count *= std::max<int64_t>(0, static_cast<int64_t>(hi[k]) - lo[k]);  // within the setup's bound
        }
        translations.clear();
        holding(
            kTranslations, static_cast<long double>(count), [&] { translations.reserve(static_cast<std::size_t>(count)); },
            r_detail);
        for (int32_t u1 = lo[0]; u1 < hi[0]; ++u1) {
            for (int32_t u2 = lo[1]; u2 < hi[1]; ++u2) {
                for (int32_t u3 = lo[2]; u3 < hi[2]; ++u3) {
                    const double t1 = u1;
                    const double t2 = u2;
                    const double t3 = u3;
                    translations.push_back({(t1 * h[0] + t2 * h[3]) + t3 * h[6], (t1 * h[1] + t2 * h[4]) + t3 * h[7],
                                            (t1 * h[2] + t2 * h[5]) + t3 * h[8]});
                }
            }
        }
        for (std::size_t j = 0; j < n; ++j) {
            double sum = 0.0;
            for (const Vec3& t : translations) {
                const double dx = (t.x + wrapped[j].x) - ri[0];
                const double dy = (t.y + wrapped[j].y) - ri[1];
                const double dz = (t.z + wrapped[j].z) - ri[2];
                const double d2 = (dx * dx + dy * dy) + dz * dz;
                if (d2 > 1e-16 && d2 <= r_cut2) {
                    const double d = std::sqrt(d2);
                    sum += std::erfc(eta * d) / d;
                }
            }
            real[j * n + i] = sum * charge[j] * charge[i];
        }
    });

    // Reciprocal space. The G list holds -G at the mirror place of every G
    // (the box of indices and the test on |G|^2 are symmetric, and negating
    // the indices negates G exactly), and the two together add
    // 2 f_G (s_k s_l + c_k c_l) = 2 f_G cos(G . (r_k - r_l)): only the first
    // half is summed, into the upper triangle, which is symmetric. Blocks of
    // G: one sincos per G and atom into a table, then the rows of the
    // triangle, each adding the block's G in list order, so that every entry
    // is summed in the same order for any split over threads and any block
    // size. One pass a block: it adds block b to the rows from its table
    // while it fills the other table with the sines and cosines of block
    // b + 1 (the pass before filled block 0's), so the passes are few and
    // each keeps every thread busy.
    std::vector<double> recip = holding(kWorkMatrices, matrix_count, [&] { return std::vector<double>(entries, 0.0); });
    const std::size_t half = g_list.size() / 2;
    // A quarter of a megabyte a table: each row's pass over it stays in
    // cache, and a small structure does not fault in fresh pages for it.
    const std::size_t block_size =
        std::min(std::clamp<std::size_t>(16384 / std::max<std::size_t>(n, 1), 32, 512), std::max<std::size_t>(half, 1));
    std::vector<double> tables[2][2];  // [buffer][sine, cosine]
    for (auto& table : tables) {
        table[0].resize(block_size * n);
        table[1].resize(block_size * n);
    }
    const auto block_of = [&](std::size_t b) {
        const std::size_t first = b * block_size;
        return std::make_pair(first, std::min(block_size, half - first));
    };
    const auto fill_table = [&](std::size_t b, int64_t atom) {
        const auto [first, count] = block_of(b);
        double* sines = tables[b % 2][0].data();
        double* cosines = tables[b % 2][1].data();
        const double* r = positions + 3 * atom;
        for (std::size_t q = 0; q < count; ++q) {
            const ReciprocalVector& g = g_list[first + q];
            const double t = (g.x * r[0] + g.y * r[1]) + g.z * r[2];
            ::sincos(t, &sines[q * n + static_cast<std::size_t>(atom)], &cosines[q * n + static_cast<std::size_t>(atom)]);
        }
    };
    const auto add_block = [&](std::size_t b, std::size_t k) {
        const auto [first, count] = block_of(b);
        const double* sin_table = tables[b % 2][0].data();
        const double* cos_table = tables[b % 2][1].data();
        double* row = recip.data() + k * n;
        for (std::size_t q = 0; q < count; ++q) {
            const double* sines = sin_table + q * n;
            const double* cosines = cos_table + q * n;
            const double sk = sines[k];
            const double ck = cosines[k];
            const double factor = g_list[first + q].factor;
            for (std::size_t l = k; l < n; ++l) {
                row[l] += (sk * sines[l] + ck * cosines[l]) * factor;
            }
        }
    };
    const std::size_t blocks = (half + block_size - 1) / block_size;
    if (blocks > 0) {
        parallel_for_static(n64, num_threads, control, {.min_items_per_thread = 32, .dynamic = true},
                            [&](int64_t atom, int, int) { fill_table(0, atom); });
    }
    for (std::size_t b = 0; b < blocks; ++b) {
        // Items 0 .. n-1: the rows, longest first; then, but for the last
        // block, the atoms of the next block's table.
        const int64_t items = b + 1 < blocks ? 2 * n64 : n64;
        parallel_for_static(items, num_threads, control, {.min_items_per_thread = 16, .dynamic = true},
                            [&](int64_t item, int, int) {
                                if (item < n64) {
                                    add_block(b, static_cast<std::size_t>(item));
                                } else {
                                    fill_table(b + 1, item - n64);
                                }
                            });
    }
    for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t l = k + 1; l < n; ++l) {
            recip[l * n + k] = recip[k * n + l];
        }
    }

    // Entries, written over the reciprocal work matrix.
    const double volume = setup.volume;
    const double four_pi_over_v = kFourPi / volume;
    const double c = -kPi / (2.0 * volume * eta * eta);
    const double self = eta / kSqrtPi;
    // A screening parameter the checks accept can still put an entry beyond
    // double range (eta^2 underflowing to 0 in the background term, a huge
    // eta in the self term): every row is tested as it is written, and such
    // a matrix is refused rather than returned as inf or NaN.
    for (std::size_t j = 0; j < n; ++j) {
        const double zj = charge[j];
        for (std::size_t k = 0; k < n; ++k) {
            const double zk = charge[k];
            const std::size_t at = j * n + k;
            // The half sums carry the factor 2 of each pair G, -G. zj zk as
            // one product keeps the reciprocal and background parts
            // exactly symmetric.
            const double zz = zj * zk;
            const double b = recip[at] * 2.0 * four_pi_over_v * zz + real[at];
            const double entry =
                j != k ? b + 2.0 * c * zz : 0.5 * b - self * zj * zj + 2.0 * c * zj * zj - c * zj * zj;
            recip[at] = entry;
        }
        require_finite_row(recip.data() + j * n, static_cast<int64_t>(n),
                           "Ewald sum parameters give non-finite descriptors");
    }
    return recip;
}

}  // namespace zentravolix
