/*
 * Turns a batch of structures into per-atom or per-pair numbers read off its neighbour list. The
 * outputs are a table of neighbour pairs, sorted neighbour distances, species counts, and
 * expansions of the neighbour density in real spherical harmonics times radial functions, either
 * per centre or per pair. Most entries first map atomic numbers to species indices, then build the
 * batch neighbour list at the cutoff. They write into caller-provided row-major rows, usually in
 * parallel over structures. They test the ComputeControl for cancellation inside long neighbour
 * loops and report one completed unit per structure.
 */
#include "expansion/expansion.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

#include "core/checked.hpp"
#include "core/finite.hpp"
#include "core/neighbors.hpp"
#include "core/parallel.hpp"
#include "core/species.hpp"
#include "expansion/lode.hpp"

namespace zentravolix {

namespace {

// Labels that the size checks and allocations report for each kind of buffer.
constexpr HeldKind kSortedDistancesRow{"sorted distances row", "values", sizeof(double)};
constexpr HeldKind kExpansionRow{"spherical expansion row", "values", sizeof(double)};
// By pair: nine pair values, then the expansion of the pair.
constexpr HeldKind kPairRow{"spherical expansion row of a pair", "values", sizeof(double)};
constexpr HeldKind kPairValues{"spherical expansion by pair", "values", sizeof(double)};

// Zero or any negative squared value gives distance 0 without calling sqrt.
double pair_distance(double squared) { return squared > 0.0 ? std::sqrt(squared) : 0.0; }

// An all-zero shift means the neighbour lies in the centre's own cell image.
bool zero_shift(const int32_t* shift) { return shift[0] == 0 && shift[1] == 0 && shift[2] == 0; }

// Row layout: centre index, neighbour index, three shift components, three vector components, then
// the distance, all stored as doubles.
void write_pair_values(double* out, int64_t i, const NeighborView& view, int64_t k) {
    out[0] = static_cast<double>(i);
    out[1] = static_cast<double>(view.neighbors[k]);
    for (int d = 0; d < 3; ++d) {
        out[2 + d] = static_cast<double>(view.shifts[3 * k + d]);
        out[5 + d] = view.vectors[3 * k + d];
    }
    out[8] = pair_distance(view.squared_distances[k]);
}

// The direction of a pair, the z axis for a vanishing vector.
void pair_direction(const double* v, double* u) {
    const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // Below a length of 1e-6 the +z axis is used, so the harmonics still get a unit vector.
    if (length < 1e-6) {
        u[0] = 0.0;
        u[1] = 0.0;
        u[2] = 1.0;
        return;
    }
    u[0] = v[0] / length;
    u[1] = v[1] / length;
    u[2] = v[2] / length;
}

// Number of (l, m >= 0) pairs up to l_max, (l_max+1)(l_max+2)/2; l_max = 4 gives 15.
std::size_t legendre_size(int32_t l_max) { return static_cast<std::size_t>(l_max + 1) * (l_max + 2) / 2; }

}  // namespace

void check_expansion_batch(const StructureBatch& batch) {
    require_batch_offsets(batch);
    require_finite_positions(batch);
}

int64_t sorted_distances_width(int32_t max_neighbors, bool separate, int64_t n_species) {
    // A negative count is left to the allocation, which refuses it.
    return separate ? held_product(kSortedDistancesRow, max_neighbors, n_species) : static_cast<int64_t>(max_neighbors);
}

// The leading s is the centre species, which picks the block of the row that is written. Kind 2
// keeps only l = 0 per neighbour species (s*s*n). Kind 3 stores, for each unordered pair of
// neighbour species, one n x n matrix per degree. Any other kind stores all (L+1)^2 = l*l
// harmonics per neighbour species.
int64_t spherical_expansion_width(int32_t kind, int64_t s, int32_t n_max_radial, int32_t n_max_angular) {
    const int64_t n = static_cast<int64_t>(n_max_radial) + 1;
    const int64_t l = static_cast<int64_t>(n_max_angular) + 1;
    if (kind == 2) {
        return held_product(kExpansionRow, s, s, n);
    }
    if (kind == 3) {
        // s(s+1) is always even, so halving is exact; s = 3 gives 6 unordered species pairs.
        const int64_t pairs = held_product(kExpansionRow, s, s + 1) / 2;
        return held_product(kExpansionRow, s, pairs, l, n, n);
    }
    return held_product(kExpansionRow, s, s, l, l, n);
}

int64_t by_pair_width(int32_t n_max_radial, int32_t n_max_angular) {
    const int64_t l = static_cast<int64_t>(n_max_angular) + 1;
    // (L+1)^2 harmonics times the radial count; max_angular 4 and max_radial 6 give 5*5*7 = 175.
    return held_product(kPairRow, l, l, static_cast<int64_t>(n_max_radial) + 1);
}

// build_species_index throws on a repeated species, and any atom whose number is not in the list
// throws here.
std::vector<int32_t> atom_species_indices(const StructureBatch& batch, const std::vector<int32_t>& species) {
    const SpeciesIndexMap index = build_species_index(species);
    std::vector<int32_t> out(to_size(batch.n_atoms));
    for (int64_t i = 0; i < batch.n_atoms; ++i) {
        const auto found = index.find(batch.numbers[i]);
        if (found == index.end()) {
            throw std::invalid_argument("batch contains an atomic number outside calculator species");
        }
        out[i] = found->second;
    }
    return out;
}

// Makes two passes over the neighbour list with the same keep rule. The first counts kept pairs
// per structure; the second writes them straight into memory from allocate, which is called once
// with the total. If the two passes disagreed, the rows would overrun or under-fill that memory.
std::vector<int64_t> neighbor_pair_table(const StructureBatch& batch, ComputeControl& control, double cutoff,
                                         bool full_neighbor_list, bool self_pairs,
                                         const std::function<double*(int64_t rows)>& allocate) {
    const NeighborList list = build_batch_neighbor_list(batch, &control, 0, false, true, cutoff);
    // Distinct atoms: the full list keeps both directions, the half list only j > i, so pair (2,
    // 5) survives in atom 2's list but not in atom 5's. Same atom: a periodic image (nonzero
    // shift) is always kept, and the zero-shift self pair only when self_pairs.
    auto kept = [&](const NeighborView& view, int64_t i, int64_t k) {
        const int64_t j = view.neighbors[k];
        if (j != i) {
            return full_neighbor_list || j > i;
        }
        return !zero_shift(view.shifts + 3 * k) || self_pairs;
    };
    // Count first, so the rows go straight into the result.
    std::vector<int64_t> offsets;
    offsets.reserve(to_size(batch.n_structures) + 1);
    // offsets[s] is the first row of structure s, and the final entry is the total.
    offsets.push_back(0);
    int64_t total = 0;
    for (int64_t s = 0; s < batch.n_structures; ++s) {
        for (int64_t i = batch.offsets[s]; i < batch.offsets[s + 1]; ++i) {
            throw_if_cancelled(&control);
            const NeighborView view = neighbors_of(list, i);
            for (int64_t k = 0; k < view.count; ++k) {
                total += kept(view, i, k) ? 1 : 0;
            }
        }
        offsets.push_back(total);
    }
    double* out = allocate(total);
    for (int64_t s = 0; s < batch.n_structures; ++s) {
        throw_if_cancelled(&control);
        for (int64_t i = batch.offsets[s]; i < batch.offsets[s + 1]; ++i) {
            const NeighborView view = neighbors_of(list, i);
            for (int64_t k = 0; k < view.count; ++k) {
                throw_if_cancelled_at(&control, k);
                if (kept(view, i, k)) {
                    write_pair_values(out, i, view, k);
                    out += 9;
                }
            }
        }
        // One completed unit per structure, once its rows are written.
        control.add_completed();
    }
    return offsets;
}

// For each atom, collects the distances of its neighbours by species, sorts each group ascending,
// keeps the first max_neighbors, and fills the remaining slots with the cutoff. With m = 3,
// distances {2.1, 1.5} and cutoff 5.0, the block becomes 1.5, 2.1, 5.0.
void sorted_distances_rows(const StructureBatch& batch, ComputeControl& control, const ExpansionParameters& p,
                           int32_t max_neighbors, int64_t width, bool separate, double* rows) {
    const std::vector<int32_t> atom_species = atom_species_indices(batch, p.species);
    const NeighborList list = build_batch_neighbor_list(batch, &control, p.num_threads, false, true, p.cutoff);
    const std::size_t n_species = p.species.size();
    const int64_t m = max_neighbors;
    parallel_for_static(batch.n_structures, p.num_threads, &control, {.count_completed = true, .dynamic = true},
                        [&](int64_t s, int, int) {
                            // The lists belong to one structure's task and are cleared for each
                            // atom, so their capacity is reused.
                            std::vector<std::vector<double>> lists(n_species);
                            std::vector<double> merged;
                            for (int64_t i = batch.offsets[s]; i < batch.offsets[s + 1]; ++i) {
                                for (auto& l : lists) {
                                    l.clear();
                                }
                                const NeighborView view = neighbors_of(list, i);
                                for (int64_t k = 0; k < view.count; ++k) {
                                    throw_if_cancelled_at(&control, k);
                                    if (is_self_image(view.neighbors, view.shifts, k, i)) {
                                        continue;
                                    }
                                    // The distance goes into the bucket of the neighbour's species
                                    // index.
                                    lists[atom_species[view.neighbors[k]]].push_back(
                                        pair_distance(view.squared_distances[k]));
                                }
                                double* row = rows + i * width;
                                auto write_block = [&](std::vector<double>& d, double* out) {
                                    // An empty list writes nothing to its block.
                                    if (d.empty()) {
                                        return;
                                    }
                                    std::sort(d.begin(), d.end());
                                    const int64_t kept = std::min<int64_t>(static_cast<int64_t>(d.size()), m);
                                    for (int64_t c = 0; c < m; ++c) {
                                        out[c] = c < kept ? d[c] : p.cutoff;
                                    }
                                };
                                if (separate) {
                                    for (std::size_t t = 0; t < n_species; ++t) {
                                        // Species t occupies columns t*m to t*m + m - 1.
                                        write_block(lists[t], row + static_cast<int64_t>(t) * m);
                                    }
                                } else {
                                    merged.clear();
                                    for (const auto& l : lists) {
                                        merged.insert(merged.end(), l.begin(), l.end());
                                    }
                                    write_block(merged, row);
                                }
                            }
                        });
}

void atomic_composition_rows(const StructureBatch& batch, ComputeControl& control,
                             const std::vector<int32_t>& species, bool per_system, double* rows) {
    const std::vector<int32_t> atom_species = atom_species_indices(batch, species);
    const int64_t width = static_cast<int64_t>(species.size());
    parallel_for_static(batch.n_structures, 0, &control, {.count_completed = true, .dynamic = true},
                        [&](int64_t s, int, int) {
        for (int64_t a = batch.offsets[s]; a < batch.offsets[s + 1]; ++a) {
            const int64_t row = per_system ? s : a;
            // Adds a count rather than storing one, so the rows must start at zero.
            rows[row * width + atom_species[a]] += 1.0;
        }
    });
}

namespace {

// Scratch of one worker for the density expansion of one centre.
struct ExpansionScratch {
    // Per neighbour species t, each harmonic index l^2 + l + m holds n_count radial values; l = 1,
    // m = -1 is index 1.
    std::vector<double> coefficients;  // [t][l^2 + l + m][n]
    std::vector<double> harmonics;
    std::vector<double> legendre;
    std::vector<double> radial;     // (l_max + 1) x n_count: f_c R_nl
    std::vector<double> primitive;

    // Sizes every buffer for degrees up to l_max. Only the coefficient buffer, which may be 0 in
    // size, goes through the held-size check.
    void prepare(std::size_t n_coefficients, int32_t l_max, int32_t n_count) {
        holding({"spherical expansion workspace", "values", sizeof(double)}, static_cast<long double>(n_coefficients),
                [&] { coefficients.assign(n_coefficients, 0.0); });
        harmonics.assign(static_cast<std::size_t>(l_max + 1) * (l_max + 1), 0.0);
        legendre.assign(legendre_size(l_max), 0.0);
        radial.assign(static_cast<std::size_t>(l_max + 1) * n_count, 0.0);
        primitive.assign(static_cast<std::size_t>(n_count), 0.0);
    }
};

}  // namespace

void spherical_expansion_rows(const StructureBatch& batch, ComputeControl& control, const ExpansionParameters& p,
                              int32_t kind, int64_t width, double* rows) {
    const std::vector<int32_t> atom_species = atom_species_indices(batch, p.species);
    // Kind 4 is handed to lode_rows before any neighbour list is built.
    if (kind == 4) {
        lode_rows(batch, control, p, atom_species, width, rows);
        return;
    }
    const NeighborList list = build_batch_neighbor_list(batch, &control, p.num_threads, false, true, p.cutoff);
    const GtoTableSet& tables = get_table_set(spherical_table_cache(), p.n_max_radial, p.n_max_angular, p.cutoff);
    const int32_t big_l = p.n_max_angular;
    // Kind 2 expands only to l = 0; the other kinds need every degree up to max_angular.
    const int32_t l_used = kind == 2 ? 0 : big_l;  // degrees the density is expanded to
    const GtoRadialPlan plan(tables, l_used, p.density_width);
    const int64_t n_species = static_cast<int64_t>(p.species.size());
    const int32_t n_count = p.n_max_radial + 1;
    const int64_t lm_used = static_cast<int64_t>(l_used + 1) * (l_used + 1);
    // The width splits into one equal block per centre species; the max keeps the division defined
    // for an empty list.
    const int64_t block = width / std::max<int64_t>(n_species, 1);
    // (-1)^l / sqrt(2l + 1), used only by the kind 3 products; l = 2 gives 1/sqrt(5).
    std::vector<double> signs(static_cast<std::size_t>(big_l) + 1);
    for (int32_t l = 0; l <= big_l; ++l) {
        signs[l] = ((l % 2 == 0) ? 1.0 : -1.0) / std::sqrt(2.0 * l + 1.0);
    }
    const std::size_t n_coefficients = to_size(n_species * lm_used * n_count);

    // One centre's row; the scratch belongs to the calling worker.
    auto centre = [&](int64_t i, ExpansionScratch& scratch) {
        // A scratch is sized on its first centre and reused after that; the fill below clears the
        // previous centre's sums.
        if (scratch.coefficients.size() != n_coefficients) {
            scratch.prepare(n_coefficients, l_used, n_count);
        }
        double* c = scratch.coefficients.data();
        double u[3];
        std::fill(scratch.coefficients.begin(), scratch.coefficients.end(), 0.0);
        const NeighborView view = neighbors_of(list, i);
        for (int64_t k = 0; k < view.count; ++k) {
            // A centre may have a great many neighbours (a thin cell).
            throw_if_cancelled_at(&control, k);
            const double r = pair_distance(view.squared_distances[k]);
            // Neighbours at or beyond the cutoff, and those whose cutoff factor is exactly 0, add
            // nothing.
            if (r >= p.cutoff) {
                continue;
            }
            const double fc = cutoff_function(r, p.cutoff);
            if (fc == 0.0) {
                continue;
            }
            pair_direction(view.vectors + 3 * k, u);
            real_spherical_harmonics(u, l_used, scratch.harmonics.data(), scratch.legendre.data());
            plan.evaluate(r, fc, scratch.radial.data());
            // Sums go into the block of the neighbour's species.
            double* ct = c + atom_species[view.neighbors[k]] * lm_used * n_count;
            for (int32_t l = 0; l <= l_used; ++l) {
                const double* fr = scratch.radial.data() + static_cast<std::size_t>(l) * n_count;
                for (int32_t m = -l; m <= l; ++m) {
                    const int64_t lm = static_cast<int64_t>(l) * l + l + m;
                    const double y = scratch.harmonics[lm];
                    double* out = ct + lm * n_count;
                    for (int32_t n = 0; n < n_count; ++n) {
                        out[n] += fr[n] * y;
                    }
                }
            }
        }
        // Only the centre species' block of the row is written. With kind 0 and a block of 350, a
        // centre of species 1 writes columns 350 to 699.
        double* row = rows + i * width + atom_species[i] * block;
        if (kind != 3) {
            // For kinds other than 3, the coefficients fill the block exactly: s * lm_used *
            // n_count values.
            std::memcpy(row, c, n_coefficients * sizeof(double));
            require_finite_row(row, static_cast<int64_t>(n_coefficients), kExpansionNonFinite);
            return;
        }
        // For each unordered species pair t1 <= t2 and each degree l, element (n, n2) is the sum
        // over m of c1[l,m,n] * c2[l,m,n2], times signs[l]. Pairs of different species are
        // weighted by sqrt(2).
        int64_t pair = 0;
        for (int64_t t1 = 0; t1 < n_species; ++t1) {
            for (int64_t t2 = t1; t2 < n_species; ++t2, ++pair) {
                const double f = t1 == t2 ? 1.0 : std::sqrt(2.0);
                const double* c1 = c + t1 * lm_used * n_count;
                const double* c2 = c + t2 * lm_used * n_count;
                for (int32_t l = 0; l <= big_l; ++l) {
                    const double factor = f * signs[l];
                    // Matrices are laid out by species pair, then degree, each n_count x n_count.
                    double* out = row + (pair * (big_l + 1) + l) * n_count * n_count;
                    for (int32_t n = 0; n < n_count; ++n) {
                        for (int32_t n2 = 0; n2 < n_count; ++n2) {
                            double sum = 0.0;
                            for (int32_t m = -l; m <= l; ++m) {
                                const int64_t lm = static_cast<int64_t>(l) * l + l + m;
                                sum += c1[lm * n_count + n] * c2[lm * n_count + n2];
                            }
                            out[n * n_count + n2] = factor * sum;
                        }
                    }
                }
            }
        }
        require_finite_row(row, block, kExpansionNonFinite);
    };

    // With one structure, each centre is a separate task and each worker uses the scratch at its
    // own thread index. Completion is reported once, by hand, after all centres are done.
    if (batch.n_structures == 1) {
        // One structure: its centres are split over the threads instead, and
        // the structure is counted once when all of them are done.
        // The team never exceeds the number of centres, whatever was asked.
        const int64_t team = std::min<int64_t>(resolve_thread_count(p.num_threads), std::max<int64_t>(batch.n_atoms, 1));
        std::vector<ExpansionScratch> scratch(static_cast<std::size_t>(team));
        parallel_for_static(batch.n_atoms, p.num_threads, &control, {.count_completed = false, .dynamic = true},
                            [&](int64_t i, int thread, int) { centre(i, scratch[thread]); });
        control.add_completed();
        return;
    }
    // With several structures, each structure is one task with its own scratch, and
    // parallel_for_static counts the completions.
    parallel_for_static(batch.n_structures, p.num_threads, &control, {.count_completed = true, .dynamic = true},
                        [&](int64_t s, int, int) {
                            ExpansionScratch scratch;
                            for (int64_t i = batch.offsets[s]; i < batch.offsets[s + 1]; ++i) {
                                centre(i, scratch);
                            }
                        });
}

// Runs serially. It gives every neighbour entry of every centre a row: nine pair values followed
// by that single pair's expansion over all degrees. Entries at or beyond the cutoff keep zeros in
// the expansion.
PairExpansion spherical_expansion_by_pair(const StructureBatch& batch, ComputeControl& control,
                                          const ExpansionParameters& p) {
    const NeighborList list = build_batch_neighbor_list(batch, &control, p.num_threads, false, true, p.cutoff);
    require_radial_count(p.n_max_radial);
    // The radial tables are built fresh here rather than taken from the cache used by
    // spherical_expansion_rows.
    const GtoTableSet tables = build_table_set(p.n_max_radial + 1, p.n_max_angular, p.cutoff);
    const GtoRadialPlan plan(tables, p.n_max_angular, p.density_width);
    const int32_t big_l = p.n_max_angular;
    const int32_t n_count = p.n_max_radial + 1;
    PairExpansion out;
    out.width = by_pair_width(p.n_max_radial, p.n_max_angular);
    const int64_t stride = out.width + 9;
    const int64_t entries = static_cast<int64_t>(list.neighbors.size());
    // The full size of the result, one row of width + 9 values per entry, is checked and reserved
    // up front, so the per-row resize never has to grow the buffer.
    const int64_t total = held_product(kPairValues, entries, stride);
    held_elements<double>(kPairValues, static_cast<long double>(total), total);  // the bytes must be addressable
    holding(kPairValues, static_cast<long double>(total), [&] { out.values.reserve(to_size(total)); });
    out.offsets.reserve(to_size(batch.n_structures) + 1);
    out.offsets.push_back(0);
    ExpansionScratch scratch;
    // A zero-sized coefficient buffer: only the harmonic, Legendre and radial buffers are used
    // here.
    scratch.prepare(0, big_l, n_count);
    double u[3];
    for (int64_t s = 0; s < batch.n_structures; ++s) {
        throw_if_cancelled(&control);
        for (int64_t i = batch.offsets[s]; i < batch.offsets[s + 1]; ++i) {
            const NeighborView view = neighbors_of(list, i);
            for (int64_t k = 0; k < view.count; ++k) {
                throw_if_cancelled_at(&control, k);
                const std::size_t at = out.values.size();
                // resize zero-fills the row, so a skipped entry still has a complete row with zero
                // expansion values.
                out.values.resize(at + to_size(stride), 0.0);
                // The pointer is taken after resize, which keeps it valid even if the vector
                // moved.
                double* row = out.values.data() + at;
                write_pair_values(row, i, view, k);
                ++out.rows;
                // The distance is read back from the pair values just written.
                const double r = row[8];
                const double fc = r < p.cutoff ? cutoff_function(r, p.cutoff) : 0.0;
                if (fc == 0.0) {
                    continue;
                }
                pair_direction(view.vectors + 3 * k, u);
                real_spherical_harmonics(u, big_l, scratch.harmonics.data(), scratch.legendre.data());
                plan.evaluate(r, fc, scratch.radial.data());
                double* values = row + 9;
                for (int32_t l = 0; l <= big_l; ++l) {
                    const double* fr = scratch.radial.data() + static_cast<std::size_t>(l) * n_count;
                    for (int32_t m = -l; m <= l; ++m) {
                        const int64_t lm = static_cast<int64_t>(l) * l + l + m;
                        const double y = scratch.harmonics[lm];
                        for (int32_t n = 0; n < n_count; ++n) {
                            values[lm * n_count + n] = fr[n] * y;
                        }
                    }
                }
                require_finite_row(values, out.width, kExpansionNonFinite);
            }
        }
        // Cumulative row count at the end of structure s, so structure s spans rows offsets[s] to
        // offsets[s+1].
        out.offsets.push_back(out.rows);
        control.add_completed();
    }
    return out;
}

}  // namespace zentravolix
