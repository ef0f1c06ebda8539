// Kernels of the expansion functions: pair table, sorted distances, atomic
// composition, the spherical expansion and its by-pair form. They run without
// the interpreter lock and write into storage the caller owns.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/batch.hpp"
#include "expansion/radial.hpp"
#include "core/control.hpp"

namespace zentravolix {

// Offsets that describe the arrays and finite positions, with the batch
// messages, before any index is formed from them.
void check_expansion_batch(const StructureBatch& batch);

// Result widths in checked arithmetic; an overflow is an allocation failure.
int64_t sorted_distances_width(int32_t max_neighbors, bool separate, int64_t n_species);
int64_t spherical_expansion_width(int32_t kind, int64_t n_species, int32_t n_max_radial, int32_t n_max_angular);
int64_t by_pair_width(int32_t n_max_radial, int32_t n_max_angular);

// Rows of nine values per kept pair, written into the storage that
// allocate(rows) returns (called once, on the calling thread, when the
// count is known); returns the per-structure pair offsets.
std::vector<int64_t> neighbor_pair_table(const StructureBatch& batch, ComputeControl& control, double cutoff,
                                         bool full_neighbor_list, bool self_pairs,
                                         const std::function<double*(int64_t rows)>& allocate);

void sorted_distances_rows(const StructureBatch& batch, ComputeControl& control, const ExpansionParameters& p,
                           int32_t max_neighbors, int64_t width, bool separate, double* rows);

void atomic_composition_rows(const StructureBatch& batch, ComputeControl& control,
                             const std::vector<int32_t>& species, bool per_system, double* rows);

// Every kind; kind 4 is the reciprocal-space expansion.
void spherical_expansion_rows(const StructureBatch& batch, ComputeControl& control, const ExpansionParameters& p,
                              int32_t kind, int64_t width, double* rows);

struct PairExpansion {
    int64_t width = 0;
    int64_t rows = 0;
    std::vector<double> values;  // rows x (9 + width): pair values, then the expansion
    std::vector<int64_t> offsets;
};

PairExpansion spherical_expansion_by_pair(const StructureBatch& batch, ComputeControl& control,
                                          const ExpansionParameters& p);

// Per-atom species positions; atoms must already have passed the species check.
std::vector<int32_t> atom_species_indices(const StructureBatch& batch, const std::vector<int32_t>& species);

}  // namespace zentravolix
