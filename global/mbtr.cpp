#include "global/mbtr.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "core/checked.hpp"
#include "core/finite.hpp"
#include "core/neighbors.hpp"
#include "core/numbers.hpp"
#include "core/species.hpp"
#include "global/structure_passes.hpp"

namespace zentravolix {

namespace {

constexpr double kSqrtTwoPi = 2.5066282746310002;  // sqrt(2 pi)
// Entries closer than this to their centre carry no geometry.
constexpr double kMinDistance = 1e-12;
// Parameters every check accepts can still give weights beyond double range
// (a negative scale grows as exp(|scale| l), a negative sharpness as a power
// of r / r_cut below one, which leaves double range for a large enough
// |sharpness|): such a row ends the call instead of coming back.
constexpr const char* kNonFinite = "MBTR parameters give non-finite descriptors";

constexpr HeldKind kMbtrRow{"MBTR row", "values", sizeof(double)};
// The sums of the later blocks of atoms of a global row (mbtr_sum_blocks).
constexpr HeldKind kMbtrSums{"MBTR block sums", "values", sizeof(double)};

bool is_pair_geometry(int32_t g) { return g == kMbtrDistance || g == kMbtrInverseDistance; }
bool is_triplet_geometry(int32_t g) { return g == kMbtrAngle || g == kMbtrCosine; }

// Blocks of one row (the width is blocks * grid_n), in any arithmetic type:
// long double gives the size of a row that 64 bits cannot count.
template <class T>
T mbtr_blocks(const MbtrParameters& p) {
    const T s = static_cast<T>(p.species.size());
    const T pairs = s * (s + 1) / 2;
    if (p.geometry == kMbtrAtomicNumber) {
        return s;
    }
    if (is_pair_geometry(p.geometry)) {
        return p.local ? s + 1 : pairs;
    }
    return p.local ? (s + 1) * (3 * s + 2) / 2 : s * pairs;
}

// Upper-triangle index of the species pair (a, b), in either order.
inline int64_t pair_block(int64_t n, int64_t a, int64_t b) {
    if (a > b) {
        std::swap(a, b);
    }
    return n * a + b - a * (a + 1) / 2;
}

inline double clamp_cosine(double c) { return std::min(1.0, std::max(-1.0, c)); }

inline double smooth_cutoff(const MbtrParameters& p, double r) {
    const double y = std::min(1.0, std::max(0.0, r / p.r_cut));
    const double q = p.sharpness;
    return 1.0 + q * std::pow(y, q + 1.0) - (q + 1.0) * std::pow(y, q);
}

struct Entry {
    int32_t atom;
    double r;
    double v[3];
};

// The centre's usable entries: every entry at a distance above kMinDistance
// (this drops the centre's own entry as well).
void usable_entries(const NeighborView& view, std::vector<Entry>& out) {
    out.clear();
    for (int64_t k = 0; k < view.count; ++k) {
        const double r = std::sqrt(view.squared_distances[k]);
        if (!(r > kMinDistance)) {
            continue;
        }
        out.push_back(Entry{view.neighbors[k], r,
                            {view.vectors[3 * k], view.vectors[3 * k + 1], view.vectors[3 * k + 2]}});
    }
}

inline double side_between(const Entry& a, const Entry& b) {
    const double dx = a.v[0] - b.v[0];
    const double dy = a.v[1] - b.v[1];
    const double dz = a.v[2] - b.v[2];
    return std::sqrt((dx * dx + dy * dy) + dz * dz);
}

// row += each of the `later` sums of `width` values, in their order, value
// by value. The values are shared out over the call's threads in runs; each
// value still adds its sums in block order.
void add_block_sums(double* row, const double* sums, int64_t later, int64_t width) {
    constexpr int64_t kRun = 256;
    const int64_t runs = (width + kRun - 1) / kRun;
    const int64_t work_per_run = std::max<int64_t>(later, 1) * kRun;
    parallel_for_static(runs, 0, nullptr,
                        RegionOptions{.raise_on_cancel = false,
                                      .min_items_per_thread = std::max<int64_t>(1, (int64_t{1} << 15) / work_per_run),
                                      .dynamic = true},
                        [&](int64_t run, int, int) {
                            const int64_t begin = run * kRun;
                            const int64_t end = std::min(width, begin + kRun);
                            for (int64_t b = 0; b < later; ++b) {
                                const double* sum = sums + b * width;
                                for (int64_t c = begin; c < end; ++c) {
                                    row[c] += sum[c];
                                }
                            }
                        });
}

// The angle function of a clamped cosine: degrees or the cosine itself.
inline double angle_value(int32_t geometry, double cosine) {
    return geometry == kMbtrAngle ? std::acos(cosine) * 180.0 / kPi : cosine;
}

}  // namespace

int64_t mbtr_width(const MbtrParameters& p) {
    if (p.grid_n < 2) {
        return 0;
    }
    // Below this bound no step of the integer form overflows (s (s + 1) is
    // at most twice the blocks, and grid_n is at least 2).
    const long double width = mbtr_blocks<long double>(p) * static_cast<long double>(p.grid_n);
    if (!(width <= 9.0e18L)) {
        throw_too_large(kMbtrRow, width);
    }
    return mbtr_blocks<int64_t>(p) * p.grid_n;
}

void check_mbtr_parameters(const MbtrParameters& p) {
    const bool finite = is_finite_value(p.grid_min) && is_finite_value(p.grid_max) &&
                        is_finite_value(p.grid_sigma) && is_finite_value(p.grid_max - p.grid_min) &&
                        is_finite_value(p.scale) && is_finite_value(p.threshold) && is_finite_value(p.r_cut) &&
                        is_finite_value(p.sharpness);
    if (!finite || p.grid_n < 2 || p.grid_min >= p.grid_max || p.grid_sigma <= 0.0) {
        throw_invalid("invalid MBTR grid");
    }
    if (p.species.empty()) {
        throw_invalid("species must not be empty");
    }
    for (int32_t z : p.species) {
        if (z <= 0) {
            throw_invalid("species must contain unique positive atomic numbers");
        }
    }
    try {
        build_species_index(p.species);
    } catch (const std::invalid_argument&) {
        throw_invalid("species must contain unique positive atomic numbers");
    }
}

double mbtr_triplet_weight(const MbtrParameters& p, double r1, double r2, double r3) {
    switch (p.weighting) {
        case kMbtrExponential: {
            const double e = std::exp(-p.scale * (r3 + (r1 + r2)));
            return e >= p.threshold ? e : 0.0;
        }
        case kMbtrInverseSquare:
            // The geometric mean of the two arms: an inverse square distance
            // that does not depend on which arm the neighbour list holds first.
            return (r1 <= p.r_cut && r2 <= p.r_cut) ? 1.0 / std::max(1e-30, r1 * r2) : 0.0;
        case kMbtrSmoothCutoff:
            return (r1 <= p.r_cut && r2 <= p.r_cut) ? smooth_cutoff(p, r1) * smooth_cutoff(p, r2) : 0.0;
        default:
            return 1.0;
    }
}

double mbtr_pair_weight(const MbtrParameters& p, double r) {
    if (p.weighting == kMbtrInverseSquare) {
        return r <= p.r_cut ? 1.0 / std::max(1e-30, r * r) : 0.0;
    }
    // A pair has one arm: its smooth cut-off weight is g(y(r)) alone. (As a
    // triplet of arms r and 0 it would carry the factor g(0), which is 1 for
    // a positive sharpness but 0^p, infinite, for a negative one.)
    if (p.weighting == kMbtrSmoothCutoff) {
        return r <= p.r_cut ? smooth_cutoff(p, r) : 0.0;
    }
    return mbtr_triplet_weight(p, r, 0.0, 0.0);
}

void mbtr_broaden(const MbtrParameters& p, double x, double w, double* block) {
    if (w == 0.0 || !(x >= p.grid_min - 8.0 * p.grid_sigma && x <= p.grid_max + 8.0 * p.grid_sigma)) {
        return;
    }
    const int64_t n = p.grid_n;
    const double dx = (p.grid_max - p.grid_min) / static_cast<double>(n - 1);
    const double s = std::sqrt(2.0) * p.grid_sigma;
    const double start = p.grid_min - 0.5 * dx;
    // Bin i spans [start + i dx, start + (i+1) dx]. Bins whose two edges lie
    // more than 6 s from x receive erf(+-6) - erf(+-6), which is exactly 0 in
    // double precision: only the bins in between are evaluated (with a margin
    // of two bins and half a width for rounding).
    const double first = std::floor((x - 6.5 * s - p.grid_min) / dx) - 2.0;
    const double last = std::ceil((x + 6.5 * s - p.grid_min) / dx) + 2.0;
    const int64_t lo = first <= 0.0 ? 0 : (first >= static_cast<double>(n) ? n : static_cast<int64_t>(first));
    const int64_t hi =
        last < 0.0 ? -1 : (last >= static_cast<double>(n - 1) ? n - 1 : static_cast<int64_t>(last));
    const double factor = p.normalize_gaussians ? 0.5 / dx : 0.5 / dx * (p.grid_sigma * kSqrtTwoPi);
    // Neighbouring bins share an edge, so each edge's erf is taken once.
    double lower = std::erf((start + static_cast<double>(lo) * dx - x) / s);
    for (int64_t i = lo; i <= hi; ++i) {
        const double upper = std::erf((start + static_cast<double>(i + 1) * dx - x) / s);
        block[i] += w * (upper - lower) * factor;
        lower = upper;
    }
}

void mbtr_normalize(const MbtrParameters& p, double* row, int64_t width, int64_t structure_atoms,
                    const double* cell, const std::vector<int64_t>& species_counts) {
    if (p.normalization == 1) {
        double sum = 0.0;
        for (int64_t c = 0; c < width; ++c) {
            sum += row[c] * row[c];
        }
        // Squares beyond double range would scale the whole row to zero.
        if (!is_finite_value(sum)) {
            throw_invalid(kNonFinite);
        }
        const double norm = std::sqrt(sum);
        if (norm > 0.0) {
            for (int64_t c = 0; c < width; ++c) {
                row[c] /= norm;
            }
        }
    } else if (p.normalization == 2) {
        if (structure_atoms > 0) {
            const double count = static_cast<double>(structure_atoms);
            for (int64_t c = 0; c < width; ++c) {
                row[c] /= count;
            }
        }
    } else if (p.normalization == 3 && !p.local && p.geometry >= kMbtrDistance && p.geometry <= kMbtrCosine) {
        const double volume = std::fabs(cell_determinant(cell));
        const int64_t ns = static_cast<int64_t>(p.species.size());
        const int64_t n = p.grid_n;
        auto scale_block = [&](int64_t block, double factor) {
            double* b = row + block * n;
            for (int64_t k = 0; k < n; ++k) {
                b[k] *= factor;
            }
        };
        if (is_pair_geometry(p.geometry)) {
            for (int64_t a = 0; a < ns; ++a) {
                const double na = static_cast<double>(species_counts[a]);
                for (int64_t b = a; b < ns; ++b) {
                    const double nb = static_cast<double>(species_counts[b]);
                    if (a == b && na > 0.0) {
                        scale_block(pair_block(ns, a, a), volume / (4.0 * kPi * 0.5 * (na * na)));
                    } else if (a != b && na * nb > 0.0) {
                        scale_block(pair_block(ns, a, b), volume / (4.0 * kPi * (na * nb)));
                    }
                }
            }
        } else {
            const int64_t pairs = ns * (ns + 1) / 2;
            for (int64_t c = 0; c < ns; ++c) {
                const double nc = static_cast<double>(species_counts[c]);
                for (int64_t a = 0; a < ns; ++a) {
                    for (int64_t b = a; b < ns; ++b) {
                        const double product =
                            nc * static_cast<double>(species_counts[a]) * static_cast<double>(species_counts[b]);
                        if (product > 0.0) {
                            scale_block(pairs * c + pair_block(ns, a, b), volume / product);
                        }
                    }
                }
            }
        }
    }
}

double mbtr_neighbor_cutoff(const MbtrParameters& p) {
    const double f = is_triplet_geometry(p.geometry) ? 0.5 : 1.0;
    const bool decays = p.weighting == kMbtrExponential && p.scale > 0.0;
    const double d = -std::log(p.threshold) * f / p.scale;
    if (p.r_cut > 0.0) {
        if (decays && (std::isnan(d) || d > p.r_cut)) {
            return d;
        }
        return p.r_cut;
    }
    // No positive r_cut: the cut-off is the distance the weighting implies.
    if (decays) {
        // threshold >= 1 leaves every term below the threshold.
        return (std::isnan(d) || d > 0.0) ? d : 0.0;
    }
    if (p.weighting == kMbtrInverseSquare || p.weighting == kMbtrSmoothCutoff) {
        return 0.0;  // both vanish beyond r_cut <= 0
    }
    // A constant weight bounds no distance; only the distance grid itself does.
    return p.geometry == kMbtrDistance ? p.grid_max : std::numeric_limits<double>::infinity();
}

int64_t mbtr_sum_blocks(const MbtrParameters& p, int64_t atoms, int64_t width) {
    if (p.local || p.geometry == kMbtrAtomicNumber) {
        return 1;
    }
    constexpr int64_t kAtomsPerBlock = 64;
    constexpr int64_t kMostBlocks = 256;
    constexpr int64_t kSumValues = int64_t{1} << 21;  // 16 MiB of block sums
    const int64_t by_memory = std::max<int64_t>(1, kSumValues / std::max<int64_t>(width, 1));
    return std::max<int64_t>(1, std::min({atoms / kAtomsPerBlock, kMostBlocks, by_memory}));
}

void compute_mbtr_rows(const StructureBatch& batch, ComputeControl& control, const MbtrParameters& p, double* out) {
    const int64_t width = mbtr_width(p);
    const int64_t n = p.grid_n;
    const int64_t ns = static_cast<int64_t>(p.species.size());
    const SpeciesIndexMap index = build_species_index(p.species);
    std::vector<int32_t> kind(static_cast<std::size_t>(batch.n_atoms));
    for (int64_t i = 0; i < batch.n_atoms; ++i) {
        kind[i] = index.at(batch.numbers[i]);
    }

    StructurePass pass{.search = false, .cutoff = 0.0, .min_items_per_thread = p.local ? 16 : 1};
    if (p.geometry != kMbtrAtomicNumber) {
        const double cutoff = mbtr_neighbor_cutoff(p);
        if (cutoff != 0.0) {
            // Images are not pruned: pruning drops an image whose nearest atom
            // lies exactly at the cut-off, while the weights count r <= r_cut,
            // so a neighbour at the cut-off would count as an atom of the cell
            // and not as an image, and rows would change with the cell chosen.
            pass.search = true;
            pass.cutoff = cutoff;
            // Only a global pair row tells images from atoms of the cell;
            // every other term drops the centre's own entry by its distance.
            pass.shifts = !p.local && is_pair_geometry(p.geometry);
        }
    }
    const bool pair_terms = pass.search && is_pair_geometry(p.geometry);
    const bool triplet_terms = pass.search && is_triplet_geometry(p.geometry);
    const int64_t pairs = ns * (ns + 1) / 2;
    const int64_t symbols = ns + 1;
    const int64_t symbol_pairs = symbols * (symbols + 1) / 2;

    // The terms of centre i, added to `global_row` (its structure's row, or
    // the sum of a block of its atoms) or, for local rows, to its own row.
    const auto centre_terms = [&](int64_t i, const NeighborView& view, std::vector<Entry>& entries,
                                  double* global_row) {
        double* local_row = out + i * width;
        if (p.geometry == kMbtrAtomicNumber) {
            double* row = p.local ? local_row : global_row;
            mbtr_broaden(p, static_cast<double>(batch.numbers[i]), 1.0, row + kind[i] * n);
        } else if (pair_terms) {
            const bool inverse = p.geometry == kMbtrInverseDistance;
            for (int64_t k = 0; k < view.count; ++k) {
                throw_if_cancelled_at(&control, k);
                const double r = std::sqrt(view.squared_distances[k]);
                if (!(r > kMinDistance)) {
                    continue;
                }
                const int32_t j = view.neighbors[k];
                const double x = inverse ? 1.0 / r : r;
                if (p.local) {
                    mbtr_broaden(p, x, mbtr_pair_weight(p, r), local_row + (kind[j] + 1) * n);
                    continue;
                }
                const int32_t* shift = view.shifts + 3 * k;
                const bool image = shift[0] != 0 || shift[1] != 0 || shift[2] != 0;
                if (!image && j <= i) {
                    continue;  // each pair of home atoms once
                }
                const double w = mbtr_pair_weight(p, r) * (image ? 0.5 : 1.0);
                mbtr_broaden(p, x, w, global_row + pair_block(ns, kind[i], kind[j]) * n);
            }
        } else if (triplet_terms) {
            usable_entries(view, entries);
            const int64_t m = static_cast<int64_t>(entries.size());
            for (int64_t a = 0; a < m; ++a) {
                // One atom's pairs grow with the square of its neighbours
                // (a thin cell holds a great many): the cancel is polled
                // inside them too.
                throw_if_cancelled(&control);
                const Entry& ej = entries[a];
                const double rij = ej.r;
                for (int64_t b = a + 1; b < m; ++b) {
                    const Entry& ek = entries[b];
                    const double rik = ek.r;
                    const double rjk = side_between(ej, ek);
                    const double w = mbtr_triplet_weight(p, rij, rik, rjk);
                    if (w == 0.0) {
                        continue;
                    }
                    const double at_centre = clamp_cosine((rik * rik + rij * rij - rjk * rjk) / (2.0 * rij * rik));
                    if (!p.local) {
                        const int64_t block = pairs * kind[i] + pair_block(ns, kind[ej.atom], kind[ek.atom]);
                        mbtr_broaden(p, angle_value(p.geometry, at_centre), w, global_row + block * n);
                        continue;
                    }
                    const int64_t sj = kind[ej.atom];
                    const int64_t sk = kind[ek.atom];
                    const double centre_cos = clamp_cosine((rij * rij + rik * rik - rjk * rjk) / (2.0 * rij * rik));
                    const double dj = 2.0 * rij * rjk;
                    const double dk = 2.0 * rik * rjk;
                    const double j_cos = dj > 0.0 ? clamp_cosine((rij * rij + rjk * rjk - rik * rik) / dj) : 1.0;
                    const double k_cos = dk > 0.0 ? clamp_cosine((rik * rik + rjk * rjk - rij * rij) / dk) : 1.0;
                    mbtr_broaden(p, angle_value(p.geometry, centre_cos), w,
                                 local_row + pair_block(symbols, sj + 1, sk + 1) * n);
                    mbtr_broaden(p, angle_value(p.geometry, j_cos), w,
                                 local_row + (symbol_pairs + symbols * sj + (sk + 1)) * n);
                    mbtr_broaden(p, angle_value(p.geometry, k_cos), w,
                                 local_row + (symbol_pairs + symbols * sk + (sj + 1)) * n);
                }
            }
        }
    };

    // A global row sums its structure's terms in fixed blocks of atoms
    // (mbtr_sum_blocks): block 0 straight into the row, each later block into
    // a sum of its own that starts at zero, and those sums are then added to
    // the row in block order. The blocks depend on the atom count and the
    // width alone, so a row has the same bits on one thread or many, alone
    // or within a batch. A batch of one structure keeps every later block's
    // sum until all are done (its blocks run at the same time); a structure
    // of a larger batch runs its blocks in order on one thread and adds each
    // sum as soon as it is done.
    const bool alone = batch.n_structures == 1;
    const int64_t alone_blocks = alone ? mbtr_sum_blocks(p, batch.n_atoms, width) : 1;
    const long double held = static_cast<long double>(alone_blocks - 1) * static_cast<long double>(width);
    std::vector<double> block_sums = holding_in_memory(
        kMbtrSums, held, [&] { return std::vector<double>(to_size((alone_blocks - 1) * width), 0.0); });

    struct Scratch {
        std::vector<Entry> entries;
        std::vector<double> block_sum;  // a larger batch's later blocks
    };
    std::vector<int64_t> counts(static_cast<std::size_t>(ns), 0);

    run_structure_passes(
        batch, control, pass, [] { return Scratch{}; },
        [&](int64_t atoms) { return p.local ? atoms : mbtr_sum_blocks(p, atoms, width); },
        [&](int64_t s, int64_t k, const StructureNeighbors& neighbours, Scratch& w, bool at_once) {
            const int64_t begin = batch.offsets[s];
            const int64_t atoms = batch.offsets[s + 1] - begin;
            if (p.local) {
                const int64_t i = begin + k;
                centre_terms(i, neighbours.of(i), w.entries, nullptr);
                double* row = out + i * width;
                mbtr_normalize(p, row, width, atoms, batch.cell(s), counts);
                require_finite_row(row, width, kNonFinite);
                return;
            }
            const int64_t blocks = mbtr_sum_blocks(p, atoms, width);
            const StaticBlock block = static_block(atoms, k, blocks);
            double* row = out + s * width;
            double* sum = row;
            if (k > 0 && at_once) {
                sum = block_sums.data() + (k - 1) * width;
            } else if (k > 0) {
                holding_in_memory(kMbtrSums, static_cast<long double>(width),
                                  [&] { w.block_sum.assign(to_size(width), 0.0); });
                sum = w.block_sum.data();
            }
            for (int64_t i = begin + block.begin; i < begin + block.end; ++i) {
                throw_if_cancelled(&control);
                centre_terms(i, neighbours.of(i), w.entries, sum);
            }
            if (k > 0 && !at_once) {
                for (int64_t c = 0; c < width; ++c) {
                    row[c] += sum[c];
                }
            }
        },
        [&](int64_t s, bool at_once) {
            if (p.local) {
                return;
            }
            const int64_t begin = batch.offsets[s];
            const int64_t end = batch.offsets[s + 1];
            double* row = out + s * width;
            if (at_once && alone_blocks > 1) {
                add_block_sums(row, block_sums.data(), alone_blocks - 1, width);
            }
            std::vector<int64_t> species_counts;
            if (p.normalization == 3) {
                species_counts.assign(static_cast<std::size_t>(ns), 0);
                for (int64_t i = begin; i < end; ++i) {
                    ++species_counts[kind[i]];
                }
            }
            mbtr_normalize(p, row, width, end - begin, batch.cell(s), p.normalization == 3 ? species_counts : counts);
            require_finite_row(row, width, kNonFinite);
        });
}

}  // namespace zentravolix
