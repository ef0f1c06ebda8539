#include "expansion/lode.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <unordered_map>

#include "core/checked.hpp"
#include "core/lanes.hpp"
#include "core/finite.hpp"
#include "core/numbers.hpp"
#include "core/parallel.hpp"
#include "core/uninit_vector.hpp"
#include "expansion/lode_functions.hpp"

namespace zentravolix {

namespace {


// Candidates enumerated per cell at most; beyond this the list (and the
// per-structure tables built from it) could not be held.
constexpr int64_t kMaxKCandidates = int64_t{1} << 27;

// Radial values kept per worker thread before the cache is flushed.
constexpr std::size_t kLodeCacheBudgetBytes = std::size_t{64} << 20;

void cross(const double* a, const double* b, double* out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

double dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

double norm(const double* a) { return std::sqrt(dot(a, a)); }

constexpr HeldKind kKVectors{"LODE k vectors", "k vectors", sizeof(LodeKVector)};
// The radial integral times the harmonic of every (l, m), n and k vector.
constexpr HeldKind kBasisValues{"LODE basis values", "values", sizeof(double)};

// One worker's radial values by |k| for one basis; flushed when full.
struct LodeRadialCache {
    bool valid = false;
    int32_t n_max_radial = 0;
    int32_t n_max_angular = 0;
    double radius = 0.0;
    std::size_t width = 0;
    std::size_t max_entries = 0;
    std::unordered_map<double, std::size_t> index;
    std::vector<double> values;

    void key(int32_t n_max_radial_, int32_t n_max_angular_, double radius_) {
        if (valid && n_max_radial == n_max_radial_ && n_max_angular == n_max_angular_ && radius == radius_) {
            return;
        }
        valid = false;
        n_max_radial = n_max_radial_;
        n_max_angular = n_max_angular_;
        radius = radius_;
        width = static_cast<std::size_t>(n_max_radial + 1) * (static_cast<std::size_t>(n_max_angular) + 1);
        max_entries = std::max<std::size_t>(1, kLodeCacheBudgetBytes / (width * sizeof(double)));
        flush();
        index.reserve(512);
        valid = true;
    }

    void flush() {
        index.clear();
        values.clear();
    }

    // Values of |k|, computed and stored on a miss. The returned pointer is
    // valid until the next lookup.
    const double* lookup(double k, const GtoTableSet& tables, std::vector<double>& primitive) {
        const auto found = index.find(k);
        if (found != index.end()) {
            return values.data() + found->second;
        }
        if (index.size() >= max_entries) {
            flush();
        }
        const std::size_t at = values.size();
        values.resize(at + width);
        const std::size_t n_count = static_cast<std::size_t>(n_max_radial) + 1;
        try {
            for (int32_t l = 0; l <= n_max_angular; ++l) {
                lode_radial_integrals(k, tables[l], values.data() + at + l * n_count, primitive.data());
            }
        } catch (...) {
            values.resize(at);
            throw;
        }
        index.emplace(k, at);
        return values.data() + at;
    }
};

LodeRadialCache& lode_radial_cache() {
    thread_local LodeRadialCache cache;
    return cache;
}

}  // namespace

std::vector<LodeKVector> lode_k_vectors(const double* h, double k_cutoff) {
    const double* h1 = h;
    const double* h2 = h + 3;
    const double* h3 = h + 6;
    double c23[3];
    double c31[3];
    double c12[3];
    cross(h2, h3, c23);
    cross(h3, h1, c31);
    cross(h1, h2, c12);
    const double det = dot(h1, c23);
    if (!is_finite_value(std::fabs(det)) || std::fabs(det) < 1e-14) {
        throw std::invalid_argument("cell matrix is singular");
    }
    double b[3][3];
    for (int d = 0; d < 3; ++d) {
        b[0][d] = 2.0 * kPi * c23[d] / det;
        b[1][d] = 2.0 * kPi * c31[d] / det;
        b[2][d] = 2.0 * kPi * c12[d] / det;
    }
    double b23[3];
    double b31[3];
    double b12[3];
    cross(b[1], b[2], b23);
    cross(b[2], b[0], b31);
    cross(b[0], b[1], b12);
    const double volume = std::fabs(dot(b[0], b23));
    if (!is_finite_value(volume) || !(volume > 0.0)) {
        throw std::invalid_argument("cell matrix is singular");
    }
    // Index ranges e_k = max(1, ceil(k_cutoff |a_k| / 2 pi)) of the half
    // space enumerated below; its candidates are counted in long double
    // first, so ranges of any size are refused with their count.
    long double e[3];
    const double* rows[3] = {b23, b31, b12};
    for (int d = 0; d < 3; ++d) {
        e[d] = std::max(1.0L, std::ceil(static_cast<long double>(k_cutoff * norm(rows[d]) / volume)));
    }
    const long double count = e[2] + e[1] * (2 * e[2] + 1) + e[0] * (2 * e[1] + 1) * (2 * e[2] + 1);
    if (!(count <= static_cast<long double>(kMaxKCandidates))) {  // also NaN
        throw_too_large(kKVectors, count,
                        limit_detail(kMaxKCandidates, "k vectors") + input_detail("k_cutoff", k_cutoff));
    }
    const auto e1 = static_cast<int64_t>(e[0]);
    const auto e2 = static_cast<int64_t>(e[1]);
    const auto e3 = static_cast<int64_t>(e[2]);
    const double limit = k_cutoff * k_cutoff;
    std::vector<LodeKVector> out;
    auto consider = [&](int64_t c1, int64_t c2, int64_t c3) {
        LodeKVector v;
        for (int d = 0; d < 3; ++d) {
            v.k[d] = static_cast<double>(c1) * b[0][d] + static_cast<double>(c2) * b[1][d] +
                     static_cast<double>(c3) * b[2][d];
        }
        const double k2 = dot(v.k, v.k);
        if (!(k2 < limit)) {
            return;
        }
        v.norm = std::sqrt(k2);
        for (int d = 0; d < 3; ++d) {
            v.u[d] = v.k[d] / v.norm;
        }
        out.push_back(v);
    };
    holding(kKVectors, count, [&] {
        for (int64_t c3 = 1; c3 <= e3; ++c3) {
            consider(0, 0, c3);
        }
        for (int64_t c2 = 1; c2 <= e2; ++c2) {
            for (int64_t c3 = -e3; c3 <= e3; ++c3) {
                consider(0, c2, c3);
            }
        }
        for (int64_t c1 = 1; c1 <= e1; ++c1) {
            for (int64_t c2 = -e2; c2 <= e2; ++c2) {
                for (int64_t c3 = -e3; c3 <= e3; ++c3) {
                    consider(c1, c2, c3);
                }
            }
        }
    });
    return out;
}

namespace {

// The rows of a structure are made a block of k vectors at a time: the
// phases of every atom for the block's k vectors, the block's structure
// factors (each a sum over the atoms in their order), then every atom's
// coefficients, which add the block's k vectors to the sums of the earlier
// blocks, kept in the atom's row. Every value is formed by the same
// operations in the same order whichever thread makes it and however the
// passes are cut, so the rows are the same bits on any number of threads.
// Nothing is held per atom and k vector beyond one block of phases, whose
// size is bounded; the rest grows with the atoms or with the k vectors.

// Bytes of phases a structure may hold: the rows' own bytes, or this much
// (shared by the threads of a batch) when it is more. The block of k vectors
// is as long as that allows, so a small structure keeps all its phases and
// a large one needs no more than its rows again; every block adds one pass
// over the rows of the structure.
constexpr int64_t kPhaseBudgetBytes = int64_t{64} << 20;
// k vectors per block at least, while the structure has them.
constexpr int64_t kMinPhaseBlock = 16;
// k vectors per item of the basis pass and of the structure-factor pass.
constexpr int64_t kBasisItem = 16;
constexpr int64_t kFactorItem = 8;
// Atoms per item of the phase pass.
constexpr int64_t kPhaseItem = 64;
// (atom, species) columns a row item aims for: the basis values of a chunk
// of k vectors are read once for all of them.
constexpr int64_t kColumnsPerItem = 32;
// Columns whose sums the innermost loop keeps in registers at once.
constexpr int kChains = 8;
// Bytes of basis values in one chunk of k vectors, about a quarter of a
// core's second-level cache.
constexpr int64_t kChunkBytes = int64_t{256} << 10;

// cos(k . r) and sin(k . r) of every atom for the k vectors of one block.
constexpr HeldKind kPhaseBlock{"LODE phase block", "values", 2 * sizeof(double)};

// What the rows of one structure are made from.
struct LodeStructure {
    int64_t first = 0;
    int64_t n_atoms = 0;
    int64_t nk = 0;
    int64_t npad = 0;                         // radial functions, padded to whole vectors
    std::vector<LodeKVector> ks;
    std::vector<int32_t> present;             // species in order of first occurrence
    std::vector<int64_t> slot;                // species index -> place in `present`, or -1
    std::vector<double> factor_c, factor_s;   // [present][k]
    std::vector<double> g;                    // [k]
    std::vector<double> bvals;                // [lm][k][npad], the padding 0
    // The current block: k vectors q0 .. q0 + len - 1, phases [atom][block].
    int64_t q0 = 0;
    int64_t len = 0;
    int64_t block_k = 0;
    UninitVector<double> cos_kr, sin_kr;
};

struct LodeShared {
    const StructureBatch& batch;
    ComputeControl& control;
    const ExpansionParameters& p;
    const std::vector<int32_t>& atom_species;
    const GtoTableSet& tables;
    int64_t width;     // of a row
    int64_t block;     // of one centre species
    int64_t n_count;   // radial functions
    int64_t lm_count;  // (L + 1)^2
    int64_t lanes;     // doubles per vector of the row pass
    double* rows;
};

const char* const kTooLarge = "invalid expansion descriptor parameters";

void prepare_structure(const LodeShared& sh, int64_t s, LodeStructure& w) {
    w.first = sh.batch.offsets[s];
    w.n_atoms = sh.batch.offsets[s + 1] - w.first;
    w.ks = lode_k_vectors(sh.batch.cell(s), sh.p.k_cutoff);
    w.nk = static_cast<int64_t>(w.ks.size());
    w.npad = (sh.n_count + sh.lanes - 1) / sh.lanes * sh.lanes;
    if (w.n_atoms == 0) {
        return;
    }
    w.slot.assign(sh.p.species.size(), -1);
    for (int64_t a = 0; a < w.n_atoms; ++a) {
        const int32_t t = sh.atom_species[w.first + a];
        if (w.slot[t] < 0) {
            w.slot[t] = static_cast<int64_t>(w.present.size());
            w.present.push_back(t);
        }
    }
    const std::size_t factors = to_size(checked_product(kTooLarge, static_cast<int64_t>(w.present.size()), w.nk));
    w.factor_c.assign(factors, 0.0);
    w.factor_s.assign(factors, 0.0);
}

// g[k] and B[lm][k][n] = R[l][n](|k|) Y_lm(u_k); each thread looks the radial
// values up in its own cache.
void basis_values(const LodeShared& sh, int64_t s, LodeStructure& w) {
    const int64_t nk = w.nk;
    const int32_t big_l = sh.p.n_max_angular;
    const double volume = std::fabs(cell_determinant(sh.batch.cell(s)));
    w.g.resize(to_size(nk));
    const std::size_t basis_size = to_size(checked_product(kTooLarge, sh.lm_count, nk, w.npad));
    holding_in_memory(kBasisValues, static_cast<long double>(basis_size), [&] { w.bvals.assign(basis_size, 0.0); });
    const int64_t items = (nk + kBasisItem - 1) / kBasisItem;
    parallel_for_static(
        items, sh.p.num_threads, &sh.control, {.count_completed = false, .dynamic = true},
        [&](int64_t item, int, int) {
            std::vector<double> harmonics(to_size(sh.lm_count));
            std::vector<double> legendre(to_size((big_l + 1) * (big_l + 2) / 2));
            std::vector<double> primitive(to_size(sh.n_count));
            LodeRadialCache& cache = lode_radial_cache();
            cache.key(sh.p.n_max_radial, sh.p.n_max_angular, sh.p.radius);
            const int64_t q1 = std::min(nk, (item + 1) * kBasisItem);
            for (int64_t q = item * kBasisItem; q < q1; ++q) {
                throw_if_cancelled(&sh.control);  // a new |k| costs a radial integral
                w.g[q] = 2.0 * (4.0 * kPi / volume) * lode_kernel(sh.p.exponent, w.ks[q].norm, sh.p.density_width);
                // A width whose powers leave double range makes the closed
                // forms inf or 0 * inf: refused rather than spread into the rows.
                if (!is_finite_value(w.g[q])) {
                    throw_radial_overflow();
                }
                real_spherical_harmonics(w.ks[q].u, big_l, harmonics.data(), legendre.data());
                const double* radial = cache.lookup(w.ks[q].norm, sh.tables, primitive);
                for (int32_t l = 0; l <= big_l; ++l) {
                    for (int32_t m = -l; m <= l; ++m) {
                        const int64_t lm = static_cast<int64_t>(l) * l + l + m;
                        double* out = w.bvals.data() + (lm * nk + q) * w.npad;
                        for (int64_t n = 0; n < sh.n_count; ++n) {
                            out[n] = radial[l * sh.n_count + n] * harmonics[lm];
                        }
                    }
                }
            }
        });
}

// The phases of the current block, atoms split over the threads.
void block_phases(const LodeShared& sh, LodeStructure& w) {
    const int64_t items = (w.n_atoms + kPhaseItem - 1) / kPhaseItem;
    parallel_for_static(items, sh.p.num_threads, &sh.control, {.count_completed = false, .dynamic = true},
                        [&](int64_t item, int, int) {
                            const int64_t a1 = std::min(w.n_atoms, (item + 1) * kPhaseItem);
                            for (int64_t a = item * kPhaseItem; a < a1; ++a) {
                                throw_if_cancelled(&sh.control);
                                const double* r = sh.batch.positions + 3 * (w.first + a);
                                double* c = w.cos_kr.data() + a * w.block_k;
                                double* sn = w.sin_kr.data() + a * w.block_k;
                                for (int64_t q = 0; q < w.len; ++q) {
                                    const double phase = dot(w.ks[w.q0 + q].k, r);
                                    c[q] = std::cos(phase);
                                    sn[q] = std::sin(phase);
                                }
                            }
                        });
}

// C_t[k] and S_t[k] of the current block: each item takes a few k vectors
// through every atom, in order.
void block_factors(const LodeShared& sh, LodeStructure& w) {
    const int64_t nk = w.nk;
    const int64_t items = (w.len + kFactorItem - 1) / kFactorItem;
    parallel_for_static(items, sh.p.num_threads, &sh.control, {.count_completed = false, .dynamic = true},
                        [&](int64_t item, int, int) {
                            const int64_t b0 = item * kFactorItem;
                            const int64_t b1 = std::min(w.len, b0 + kFactorItem);
                            for (int64_t a = 0; a < w.n_atoms; ++a) {
                                if (a % 256 == 0) {
                                    throw_if_cancelled(&sh.control);
                                }
                                const int64_t sl = w.slot[sh.atom_species[w.first + a]];
                                double* fc = w.factor_c.data() + sl * nk + w.q0;
                                double* fs = w.factor_s.data() + sl * nk + w.q0;
                                const double* c = w.cos_kr.data() + a * w.block_k;
                                const double* sn = w.sin_kr.data() + a * w.block_k;
                                for (int64_t b = b0; b < b1; ++b) {
                                    fc[b] += c[b];
                                    fs[b] += sn[b];
                                }
                            }
                        });
}

// Scratch of one thread of the row pass.
struct RowScratch {
    std::vector<double*> columns;        // where each column's sums are kept
    std::vector<double> even, odd;       // [k of the chunk][column]
};

// acc[c][offset + lane] += sum over the chunk's k vectors of b[k][lane] *
// w[k][c], for C columns and the first `count` lanes: each lane adds its k
// vectors in order, as the scalar sum would.
template <class V, int C>
[[gnu::always_inline]] inline void add_columns(const double* b, int64_t b_stride, const double* w, int64_t w_stride,
                                               int64_t len, double* const* acc, int64_t offset, int64_t count) {
    constexpr int64_t kLanes = sizeof(V) / sizeof(double);
    V sum[C];
    for (int c = 0; c < C; ++c) {
        if (count == kLanes) {
            std::memcpy(&sum[c], acc[c] + offset, sizeof(V));
        } else {
            sum[c] = V{};
            std::memcpy(&sum[c], acc[c] + offset, static_cast<std::size_t>(count) * sizeof(double));
        }
    }
    for (int64_t q = 0; q < len; ++q) {
        V bq;
        std::memcpy(&bq, b + q * b_stride, sizeof bq);
        const double* wq = w + q * w_stride;
        for (int c = 0; c < C; ++c) {
            sum[c] += bq * wq[c];
        }
    }
    for (int c = 0; c < C; ++c) {
        std::memcpy(acc[c] + offset, &sum[c], static_cast<std::size_t>(count) * sizeof(double));
    }
}

template <class V>
[[gnu::always_inline]] inline void add_column_group(int columns, const double* b, int64_t b_stride, const double* w,
                                                    int64_t w_stride, int64_t len, double* const* acc,
                                                    int64_t offset, int64_t count) {
    switch (columns) {
        case 1: add_columns<V, 1>(b, b_stride, w, w_stride, len, acc, offset, count); break;
        case 2: add_columns<V, 2>(b, b_stride, w, w_stride, len, acc, offset, count); break;
        case 3: add_columns<V, 3>(b, b_stride, w, w_stride, len, acc, offset, count); break;
        case 4: add_columns<V, 4>(b, b_stride, w, w_stride, len, acc, offset, count); break;
        case 5: add_columns<V, 5>(b, b_stride, w, w_stride, len, acc, offset, count); break;
        case 6: add_columns<V, 6>(b, b_stride, w, w_stride, len, acc, offset, count); break;
        case 7: add_columns<V, 7>(b, b_stride, w, w_stride, len, acc, offset, count); break;
        default: add_columns<V, 8>(b, b_stride, w, w_stride, len, acc, offset, count); break;
    }
}
static_assert(kChains == 8, "add_column_group handles groups of up to eight columns");

// Adds the current block's k vectors, `chunk` at a time, to the coefficients
// of atoms a0 .. a1-1, kept in their rows (column g P + pt: atom a0 + g
// against present species pt). The first block starts the sums at 0; the
// last gives them their signs and checks the rows.
template <class V>
[[gnu::always_inline]] inline void row_item_body(const LodeShared& sh, const LodeStructure& w, int64_t a0, int64_t a1,
                                                 int64_t chunk, RowScratch& s) {
    constexpr int64_t kLanes = sizeof(V) / sizeof(double);
    const int64_t nk = w.nk;
    const int64_t npad = w.npad;
    const int64_t n_count = sh.n_count;
    const int64_t lm_count = sh.lm_count;
    const int64_t n_present = static_cast<int64_t>(w.present.size());
    const int64_t columns = (a1 - a0) * n_present;
    const int32_t big_l = sh.p.n_max_angular;
    const int64_t column_size = lm_count * n_count;
    s.columns.resize(to_size(columns));
    for (int64_t a = a0; a < a1; ++a) {
        const int64_t i = w.first + a;
        double* row = sh.rows + i * sh.width + sh.atom_species[i] * sh.block;
        for (int64_t pt = 0; pt < n_present; ++pt) {
            double* column = row + w.present[pt] * column_size;
            s.columns[to_size((a - a0) * n_present + pt)] = column;
            if (w.q0 == 0) {
                std::fill(column, column + column_size, 0.0);
            }
        }
    }
    s.even.resize(to_size(chunk * columns));
    s.odd.resize(to_size(chunk * columns));
    for (int64_t b0 = 0; b0 < w.len; b0 += chunk) {
        const int64_t len = std::min(chunk, w.len - b0);
        const int64_t q0 = w.q0 + b0;
        const double* gk = w.g.data() + q0;
        for (int64_t a = a0; a < a1; ++a) {
            throw_if_cancelled(&sh.control);
            const double* ci = w.cos_kr.data() + a * w.block_k + b0;
            const double* si = w.sin_kr.data() + a * w.block_k + b0;
            for (int64_t pt = 0; pt < n_present; ++pt) {
                const double* ct = w.factor_c.data() + pt * nk + q0;
                const double* st = w.factor_s.data() + pt * nk + q0;
                const int64_t column = (a - a0) * n_present + pt;
                for (int64_t q = 0; q < len; ++q) {
                    s.even[to_size(q * columns + column)] = gk[q] * (ct[q] * ci[q] + st[q] * si[q]);
                    s.odd[to_size(q * columns + column)] = gk[q] * (ct[q] * si[q] - st[q] * ci[q]);
                }
            }
        }
        for (int32_t l = 0; l <= big_l; ++l) {
            const double* weights = (l % 2 == 0) ? s.even.data() : s.odd.data();
            for (int64_t lm = static_cast<int64_t>(l) * l; lm < static_cast<int64_t>(l + 1) * (l + 1); ++lm) {
                const double* b = w.bvals.data() + (lm * nk + q0) * npad;
                for (int64_t v = 0; v < n_count; v += kLanes) {
                    const int64_t count = std::min(kLanes, n_count - v);
                    for (int64_t c0 = 0; c0 < columns; c0 += kChains) {
                        add_column_group<V>(static_cast<int>(std::min<int64_t>(kChains, columns - c0)), b + v, npad,
                                            weights + c0, columns, len, s.columns.data() + c0, lm * n_count + v,
                                            count);
                    }
                }
            }
        }
    }
    if (w.q0 + w.len < nk) {
        return;
    }
    for (int64_t c = 0; c < columns; ++c) {
        double* column = s.columns[to_size(c)];
        for (int32_t l = 0; l <= big_l; ++l) {
            const double sign = (l % 4 == 0 || l % 4 == 3) ? 1.0 : -1.0;
            for (int64_t j = static_cast<int64_t>(l) * l * n_count; j < static_cast<int64_t>(l + 1) * (l + 1) * n_count;
                 ++j) {
                column[j] = sign * column[j];
            }
        }
    }
    for (int64_t a = a0; a < a1; ++a) {
        const int64_t i = w.first + a;
        require_finite_row(sh.rows + i * sh.width + sh.atom_species[i] * sh.block, sh.block, kExpansionNonFinite);
    }
}

void row_item_baseline(const LodeShared& sh, const LodeStructure& w, int64_t a0, int64_t a1, int64_t chunk,
                       RowScratch& s) {
    row_item_body<Lanes2>(sh, w, a0, a1, chunk, s);
}

__attribute__((target("avx2"))) void row_item_avx2(const LodeShared& sh, const LodeStructure& w, int64_t a0,
                                                   int64_t a1, int64_t chunk, RowScratch& s) {
    row_item_body<Lanes4>(sh, w, a0, a1, chunk, s);
}

// `phase_budget`: bytes of phases this structure may hold.
void structure_lode(const LodeShared& sh, int64_t s, int64_t phase_budget) {
    LodeStructure w;
    prepare_structure(sh, s, w);
    if (w.n_atoms == 0) {
        return;
    }
    basis_values(sh, s, w);
    const int64_t nk = w.nk;
    w.block_k = std::min(nk, std::max(kMinPhaseBlock, phase_budget / (2 * 8 * w.n_atoms)));
    const int64_t phases = checked_product(kTooLarge, w.n_atoms, w.block_k);
    holding_in_memory(kPhaseBlock, static_cast<long double>(phases), [&] {
        w.cos_kr.resize(to_size(phases));
        w.sin_kr.resize(to_size(phases));
    });
    // Items of a few atoms each: enough of them to share out, and enough
    // columns to reuse each chunk of basis values. A chunk of k vectors for
    // all atoms of an item takes at most about one row's time, and the cancel
    // is polled at every atom of every chunk.
    const int64_t n_present = static_cast<int64_t>(w.present.size());
    const RegionOptions options{.count_completed = false, .dynamic = true};
    const int64_t threads = threads_of_pass(w.n_atoms, sh.p.num_threads, options);
    const int64_t per_item = std::max<int64_t>(
        1, std::min(kColumnsPerItem / std::max<int64_t>(n_present, 1), w.n_atoms / (4 * threads)));
    const int64_t items = (w.n_atoms + per_item - 1) / per_item;
    const int64_t most_chunk = std::max<int64_t>(16, kChunkBytes / (8 * sh.lm_count * w.npad));
    const int64_t chunk = std::min(w.block_k, std::max<int64_t>(16, std::min(most_chunk, nk / per_item)));
    std::vector<RowScratch> scratch(to_size(threads_of_pass(items, sh.p.num_threads, options)));
    const auto row_item = sh.lanes == 4 ? row_item_avx2 : row_item_baseline;
    for (w.q0 = 0; w.q0 < nk; w.q0 += w.block_k) {
        w.len = std::min(w.block_k, nk - w.q0);
        block_phases(sh, w);
        block_factors(sh, w);
        parallel_for_static(items, sh.p.num_threads, &sh.control, options, [&](int64_t item, int thread, int) {
            const int64_t a0 = item * per_item;
            row_item(sh, w, a0, std::min(w.n_atoms, a0 + per_item), chunk, scratch[to_size(thread)]);
        });
    }
}

}  // namespace

void lode_rows(const StructureBatch& batch, ComputeControl& control, const ExpansionParameters& p,
               const std::vector<int32_t>& atom_species, int64_t width, double* rows, int64_t phase_budget_bytes) {
    if (p.exponent > 9) {
        throw std::invalid_argument("LODE exponent must be between 1 and 9");
    }
    for (int64_t s = 0; s < batch.n_structures; ++s) {
        if (lode_k_vectors(batch.cell(s), p.k_cutoff).empty()) {
            throw std::invalid_argument("no LODE reciprocal vectors for the current cell and k_cutoff");
        }
    }
    const GtoTableSet& tables = get_table_set(lode_table_cache(), p.n_max_radial, p.n_max_angular, p.radius);
    const int64_t n_species = static_cast<int64_t>(p.species.size());
    const int64_t lm_count = static_cast<int64_t>(p.n_max_angular + 1) * (p.n_max_angular + 1);
    const LodeShared shared{batch,
                            control,
                            p,
                            atom_species,
                            tables,
                            width,
                            width / std::max<int64_t>(n_species, 1),
                            p.n_max_radial + 1,
                            lm_count,
                            have_four_lanes() ? 4 : 2,
                            rows};
    const RegionOptions options{.count_completed = true, .dynamic = true};
    const int64_t shared_budget =
        batch.n_structures == 1 ? kPhaseBudgetBytes
                                : kPhaseBudgetBytes / threads_of_pass(batch.n_structures, p.num_threads, options);
    auto budget = [&](int64_t s) {
        if (phase_budget_bytes > 0) {
            return phase_budget_bytes;
        }
        const long double rows_bytes = static_cast<long double>(batch.offsets[s + 1] - batch.offsets[s]) *
                                       static_cast<long double>(width) * sizeof(double);
        return std::max(shared_budget, static_cast<int64_t>(std::min(rows_bytes, 0x1p62L)));
    };
    if (batch.n_structures == 1) {
        // One structure: every pass is split over the threads (over k
        // vectors or atoms), and the structure is counted once at the end.
        throw_if_cancelled(&control);
        structure_lode(shared, 0, budget(0));
        control.add_completed();
        return;
    }
    // Structures are split over the threads; the passes of each run on its one.
    parallel_for_static(batch.n_structures, p.num_threads, &control, options,
                        [&](int64_t s, int, int) { structure_lode(shared, s, budget(s)); });
}

}  // namespace zentravolix
