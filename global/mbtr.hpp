// Many-body tensor representation: Gaussian-broadened histograms of one
// geometry function of one, two or three atoms, one grid block per species
// combination, one row per structure (global) or per atom (local).
#pragma once

#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/control.hpp"

namespace zentravolix {

enum MbtrGeometry : int32_t {
    kMbtrAtomicNumber = 0,
    kMbtrDistance = 1,
    kMbtrInverseDistance = 2,
    kMbtrAngle = 3,
    kMbtrCosine = 4,
};

enum MbtrWeighting : int32_t { kMbtrExponential = 1, kMbtrInverseSquare = 2, kMbtrSmoothCutoff = 3 };

struct MbtrParameters {
    std::vector<int32_t> species;
    int32_t geometry = kMbtrDistance;
    int32_t weighting = kMbtrExponential;
    int32_t normalization = 0;
    double grid_min = 0.0;
    double grid_max = 6.0;
    double grid_sigma = 0.1;
    int32_t grid_n = 50;
    bool normalize_gaussians = true;
    double scale = 0.5;
    double threshold = 0.001;
    double r_cut = 6.0;
    double sharpness = 2.0;
    bool local = false;
};

// Columns of one row. 0 for a grid_n below 2 (refused later by
// check_mbtr_parameters, so the batch errors still come first); a width that
// does not fit 64 bits is refused as too large to hold (TooLargeError).
int64_t mbtr_width(const MbtrParameters& p);

// "invalid MBTR grid" (also for any non-finite grid or weighting value),
// "species must not be empty", "species must contain unique positive atomic
// numbers".
void check_mbtr_parameters(const MbtrParameters& p);

// Weight of a pair at distance r.
double mbtr_pair_weight(const MbtrParameters& p, double r);
// Weight of a triplet seen from its centre: r1, r2 the two arms, r3 the
// opposite side. Symmetric in the two arms.
double mbtr_triplet_weight(const MbtrParameters& p, double r1, double r2, double r3);

// Adds value x with weight w, spread over one block of grid_n bins.
void mbtr_broaden(const MbtrParameters& p, double x, double w, double* block);

// Normalises one finished row. `cell` and `species_counts` are read only for
// normalization 3 of a global row with geometry 1 to 4. "MBTR parameters give
// non-finite descriptors" for normalization 1 of a row whose squares sum
// beyond double range.
void mbtr_normalize(const MbtrParameters& p, double* row, int64_t width, int64_t structure_atoms,
                    const double* cell, const std::vector<int64_t>& species_counts);

// Neighbour cut-off of the terms; 0 when no pair or triplet can carry a
// non-zero weight (nothing needs to be searched), +inf when the weighting
// bounds no distance (refused by the neighbour search).
double mbtr_neighbor_cutoff(const MbtrParameters& p);

// The blocks of atoms a global row of a structure of `atoms` atoms sums its
// terms in: one for every 64 atoms (so a structure of fewer than 128 atoms
// adds its terms in atom order, as one block), at most 256, and fewer when
// the blocks' sums would pass 16 MiB. Always 1 for local rows and for
// geometry 0, whose one term per atom is not worth sharing out. A function
// of the atom count and the row width alone, never of the threads.
int64_t mbtr_sum_blocks(const MbtrParameters& p, int64_t atoms, int64_t width);

// All rows on the call's threads: a batch split over its structures; a
// single structure over its atoms (local rows) or over its blocks of atoms
// (global rows, see mbtr_sum_blocks); `out` is zeroed.
// "MBTR parameters give non-finite descriptors" for a finished row that holds
// an infinite or NaN value.
void compute_mbtr_rows(const StructureBatch& batch, ComputeControl& control, const MbtrParameters& p, double* out);

}  // namespace zentravolix
