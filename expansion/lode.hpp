// The reciprocal-space (long-distance) kind of the spherical expansion: its
// k vectors and the passes that make its rows (the special functions they
// use are in lode_functions.hpp).
#pragma once

#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "expansion/radial.hpp"
#include "core/control.hpp"

namespace zentravolix {

struct LodeKVector {
    double k[3];
    double u[3];
    double norm;
};

// Half space of reciprocal vectors with |k| < k_cutoff, in a fixed order;
// "cell matrix is singular"; a list too long to hold is an allocation failure.
std::vector<LodeKVector> lode_k_vectors(const double* cell, double k_cutoff);

// Rows of kind 4. `phase_budget_bytes` above 0 replaces the bytes of phases a
// structure may hold at once (the tests' way to cut it into many blocks of k
// vectors; the rows are the same bits).
void lode_rows(const StructureBatch& batch, ComputeControl& control, const ExpansionParameters& p,
               const std::vector<int32_t>& atom_species, int64_t width, double* rows, int64_t phase_budget_bytes = 0);

}  // namespace zentravolix
