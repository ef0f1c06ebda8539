// Ewald sum matrix of one periodic structure: the pairwise electrostatic
// energy of atoms carrying their atomic numbers as point charges, summed over
// all periodic images in a neutralising background.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "global/cell_inverse.hpp"

namespace zentravolix {

struct EwaldParameters {
    double accuracy = 1e-5;  // in (0, 1); checked by the caller
    double w = 1.0;
    double r_cut = 0.0;  // 0 or less: derived from the accuracy
    double g_cut = 0.0;
    double a = 0.0;  // screening parameter; 0 or less: derived
};

// What the structure's cell and the parameters fix before any pair is summed.
struct EwaldSetup {
    CellInverse cell;
    double volume = 0.0;
    double eta = 0.0;
    double r_cut = 0.0;
    double g_cut = 0.0;
    std::array<int32_t, 3> g_range{};  // reciprocal indices run over -g_range .. g_range
    // Real space: fractional margin of the translations along each axis, and
    // the most translations one centre can have.
    std::array<double, 3> margin{};
    long double translation_bound = 0.0L;
};

// The cell, screening and cut-off steps alone, with all their errors
// ("cell matrix is singular", "r_cut and g_cut must be provided together",
// "invalid matrix descriptor parameters" for a zero or non-finite screening
// parameter, a TooLargeError for reciprocal vectors or translations that
// cannot be enumerated or held, naming the cut-off and the parameter it came
// from, or for an atom too far outside the cell).
EwaldSetup prepare_ewald_sum(const StructureBatch& batch, int64_t s, const EwaldParameters& parameters);

// The n x n matrix (row-major) of structure s; n = 0 gives an empty matrix
// only when the setup succeeds, so callers skip empty structures. The work
// of a large structure is split over `num_threads` threads (0: the runtime's
// maximum; called from inside parallel work it runs on its own thread); every
// entry is summed in the same order whatever the split. A cancel of
// `control` ends it with CancelledError; "Ewald sum parameters give
// non-finite descriptors" when an entry is infinite or NaN.
std::vector<double> ewald_sum_matrix(const StructureBatch& batch, int64_t s, const EwaldParameters& parameters,
                                     int32_t num_threads = 0, const ComputeControl* control = nullptr);

}  // namespace zentravolix
